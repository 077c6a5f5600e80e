/*
 * Shows the recorder's controls over a background drawn unscaled from the top left corner, or none
 * if the image is invalid.
 */
#include "control_panel/recorder/record_panel.h"

#include "control_panel/shell/image_looks.h"

namespace norix::panel {

record_panel::record_panel() { addAndMakeVisible(recorder_); }

void record_panel::paint(juce::Graphics& g) {
  const juce::Image image = uiImage(images::kRecorderBackground, images::Role::Only);
  if (image.isValid()) g.drawImageAt(image, 0, 0);
}

}  // namespace norix::panel
