#pragma once
// The user's own folders the panel offers in its file choosers and writes
// its reports to, as the desktop names them (XDG user directories), and the
// file choosers themselves: JUCE's own browser with the panel's Chinese texts.
// Message thread.
#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace norix::panel {

// The user's desktop folder (XDG_DESKTOP_DIR, else ~/Desktop).
juce::File desktopFolder();
// Where sounds and recordings are found and kept: the music folder
// (XDG_MUSIC_DIR) where it exists, else the documents folder, else home.
juce::File soundsFolder();

// Chinese texts for what JUCE's own dialogs say (file browser, overwrite
// question); installed once by the application, before any chooser opens.
void installDialogTexts();

// A chooser that opens in `folder` with `name` proposed (empty: none), drawn
// by JUCE in the panel's look, whatever the desktop offers.
std::unique_ptr<juce::FileChooser> makeFileChooser(const juce::String& title, const juce::File& folder,
                                                   const juce::String& name, const juce::String& patterns);

}  // namespace norix::panel
