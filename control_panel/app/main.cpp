// The control panel's entry: it needs a display (without one the framework
// would end silently with status 0), and runs once per program folder.
#include <cstdio>

#include "control_panel/app/plugin_host_app.h"
#include "control_panel/shell/program_folder.h"
#include "control_panel/shell/single_instance.h"
#include "juce/display.h"

namespace {

juce::JUCEApplicationBase* createApplication() { return new norix::panel::PluginHostApp(); }

// The listening thread of the single-instance guard: hand the request to the message thread.
void showRunningInstance() {
  if (juce::MessageManager::getInstanceWithoutCreating() == nullptr) return;
  juce::MessageManager::callAsync([] {
    if (auto* app = juce::JUCEApplicationBase::getInstance()) app->anotherInstanceStarted({});
  });
}

}  // namespace

int main(int argc, char* argv[]) {
  std::string why;
  if (!norix::gui::displayAvailable(why)) {
    std::fprintf(stderr, "control_panel: %s; the control panel needs a display\n", why.c_str());
    return 1;
  }
  bool otherRunning = false;
  auto instance = norix::panel::SingleInstance::claim(
      norix::panel::SingleInstance::keyFor(norix::panel::programFolder()), &showRunningInstance, otherRunning);
  if (otherRunning) {
    std::fprintf(stderr, "control_panel: already running; its window is shown\n");
    return 0;
  }
  juce::JUCEApplicationBase::createInstance = &createApplication;
  const int status = juce::JUCEApplicationBase::main(argc, const_cast<const char**>(argv));
  instance.reset();
  return status;
}
