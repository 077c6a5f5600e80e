// service_console: the engineering console of the norix driver (routing
// matrix, format settings, driver status). The device directory comes from
// NORIX_RUNTIME_DIR, debug output goes where NORIX_DEBUG_LOG says (a file, or - for standard error).
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdio>
#include <memory>
#include <string>

#include "juce/cjk_look_and_feel.h"
#include "juce/display.h"
#include "service_console/main_window.h"

namespace norix::console {

class ServiceConsoleApplication : public juce::JUCEApplication {
 public:
  const juce::String getApplicationName() override { return "norix panel"; }
  const juce::String getApplicationVersion() override { return "1.0.0"; }

  void initialise(const juce::String&) override {
    juce::LookAndFeel::setDefaultLookAndFeel(&lookAndFeel_);
    mainWindow_ = std::make_unique<MainWindow>(getApplicationName());
  }

  void shutdown() override {
    mainWindow_.reset();
    juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
  }

 private:
  gui::CjkLookAndFeel lookAndFeel_;
  std::unique_ptr<MainWindow> mainWindow_;
};

}  // namespace norix::console

juce::JUCEApplicationBase* juce_CreateApplication();
juce::JUCEApplicationBase* juce_CreateApplication() { return new norix::console::ServiceConsoleApplication(); }

int main(int argc, char* argv[]) {
  // Without a display JUCE would end at once with status 0.
  std::string why;
  if (!norix::gui::displayAvailable(why)) {
    std::fprintf(stderr, "service_console: %s\n", why.c_str());
    return 1;
  }
  juce::JUCEApplicationBase::createInstance = &juce_CreateApplication;
  return juce::JUCEApplicationBase::main(argc, const_cast<const char**>(argv));
}
