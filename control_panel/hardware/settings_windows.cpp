/*
 * Pairs eight SettingsWindow values with window classes, so that the page can create a settings
 * window from its value alone, without including the class. No window is made here; an opener
 * creates a new one each time it is run.
 */
#include "control_panel/hardware/settings_windows.h"

#include "control_panel/hardware/deviceinfo_set.h"
#include "control_panel/hardware/eq2_set.h"
#include "control_panel/hardware/eq_set.h"
#include "control_panel/hardware/highmode_set.h"
#include "control_panel/hardware/reb_set.h"
#include "control_panel/hardware/texiao_set.h"
#include "control_panel/hardware/tone_set.h"
#include "control_panel/hardware/update_set.h"

namespace norix::panel {

void installSettingsWindows(hard_panel& page) {
  // The value given here should be the one the class passes to its SettingsWindowFrame, as Tone
  // and Texiao do, because which() reports that one.
  page.setWindowOpener(SettingsWindow::Reverb, openerOf<sub_window_reb_set>());
  page.setWindowOpener(SettingsWindow::Eq, openerOf<sub_window_eq_set>());
  page.setWindowOpener(SettingsWindow::BassTreble, openerOf<sub_window_eq2_set>());
  page.setWindowOpener(SettingsWindow::Tone, openerOf<sub_window_tone_set>());
  page.setWindowOpener(SettingsWindow::Texiao, openerOf<sub_window_texiao_set>());
  page.setWindowOpener(SettingsWindow::Advanced, openerOf<sub_window_highmode_set>());
  page.setWindowOpener(SettingsWindow::DeviceInfo, openerOf<sub_window_deviceinfo_set>());
  page.setWindowOpener(SettingsWindow::Update, openerOf<sub_window_update_set>());
}

}  // namespace norix::panel
