/*
 * Starts JUCE for a GUI test process, then drives and photographs its windows. Input goes out
 * through xdotool, and waiting is done in pumpUntil, which keeps the message loop turning so that
 * the windows can react. Clicks and drags go through xdo, which pumps after each command. The
 * pumping calls need a living GuiSession, since the message manager comes from it.
 */
#include "control_panel/tests/gui_session.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "control_panel/shell/image_looks.h"
#include "control_panel/shell/user_folders.h"

namespace norix::panel::testing {

namespace fs = std::filesystem;

GuiSession::GuiSession() {
  // JUCE sets up X for threads and installs its X error handlers only in a
  // program with an application object; without them a window property JUCE
  // sets on a server with no window manager (an atom that does not exist
  // there) ends the process. The factory is never called.
  juce::JUCEApplicationBase::createInstance = [] { return static_cast<juce::JUCEApplicationBase*>(nullptr); };
  juce_ = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
  look_ = std::make_unique<dialog_lookfeel>();
  juce::LookAndFeel::setDefaultLookAndFeel(look_.get());
  installDialogTexts();
}

GuiSession::~GuiSession() {
  // JUCE holds the default look without owning it, so the pointer is cleared before the look is
  // destroyed, and the look goes before JUCE itself shuts down.
  juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
  look_.reset();
  juce_.reset();
}

bool pumpUntil(const std::function<bool()>& done, int limitMs) {
  const auto end = juce::Time::getMillisecondCounter() + juce::uint32(limitMs);
  // The condition is tested before the clock, so one that already holds succeeds even with a limit
  // of 0.
  while (!done()) {
    if (juce::Time::getMillisecondCounter() >= end) return false;
    juce::MessageManager::getInstance()->runDispatchLoopUntil(10);
  }
  return true;
}

juce::AlertWindow* openAlert(int limitMs) {
  juce::AlertWindow* box = nullptr;
  pumpUntil([&] {
    box = dynamic_cast<juce::AlertWindow*>(juce::Component::getCurrentlyModalComponent());
    return box != nullptr && box->isShowing();
  }, limitMs);
  return box;
}

void xdo(const std::string& arguments) {
  ASSERT_EQ(std::system(("xdotool " + arguments).c_str()), 0) << arguments;
  pumpFor(80);
}

std::string at(juce::Point<int> p) { return std::to_string(p.x) + " " + std::to_string(p.y); }

void click(juce::Point<int> p, int button) { xdo("mousemove " + at(p) + " click " + std::to_string(button)); }

void click(const juce::Component& c, int button) { click(c.getScreenBounds().getCentre(), button); }

void drag(juce::Point<int> from, juce::Point<int> to) {
  xdo("mousemove " + at(from) + " mousedown 1");
  // From (100, 200) to (100, 260) this stops at (100, 230); x keeps its start value until the last
  // move.
  xdo("mousemove " + at(from.translated(0, (to.y - from.y) / 2)));
  xdo("mousemove " + at(to) + " mouseup 1");
}

std::string makeProgramFolder(const std::string& where, std::initializer_list<const char*> items) {
  fs::create_directories(where + "/setting");
  // create_symlink throws when the name already exists, so `where` must not hold these items yet.
  for (const char* item : items) fs::create_symlink(std::string(NORIX_APP_DIR) + "/" + item, where + "/" + item);
  return where;
}

void saveScreenshot(juce::Component& component, const std::string& name) {
  const fs::path folder = fs::path(NORIX_TEST_ARTIFACTS);
  fs::create_directories(folder);
  const juce::Image shot = component.createComponentSnapshot(component.getLocalBounds());
  const juce::File file(juce::String((folder / name).string()));
  // FileOutputStream appends to an existing file, so an old picture has to go first.
  file.deleteFile();
  juce::FileOutputStream out(file);
  ASSERT_TRUE(out.openedOk()) << file.getFullPathName();
  juce::PNGImageFormat().writeImageToStream(shot, out);
}

void saveScreen(const std::string& name) {
  pumpFor(150);
  fs::create_directories(NORIX_TEST_ARTIFACTS);
  const std::string path = std::string(NORIX_TEST_ARTIFACTS) + "/" + name;
  // With the old file gone, a failed import cannot leave an earlier picture that passes for this
  // run's.
  fs::remove(path);
  EXPECT_EQ(std::system(("import -window root '" + path + "'").c_str()), 0);
}

}  // namespace norix::panel::testing
