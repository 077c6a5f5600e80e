#pragma once
// Installs the opener of every settings window this folder builds in the
// hardware page: reverb, EQ, bass/treble, electric voice, special effects,
// advanced, device information and firmware update. The main window calls it
// once while it builds its content. Message thread.
#include "control_panel/hardware/hard_panel.h"

namespace norix::panel {

void installSettingsWindows(hard_panel& page);

}  // namespace norix::panel
