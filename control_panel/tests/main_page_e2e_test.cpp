// The main page and the hardware page end to end: the panel in this process
// with the program folder's own hidctrllib.so, norixd with a virtual device of
// each model, and the mouse of a private X server driven by xdotool at the
// controls' places. Every effect is read back from the device through
// norixd's admin socket; a screenshot of the X screen is kept for each model
// and layout.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "control_panel/app/main_host_window.h"
#include "control_panel/shell/program_folder.h"
#include "control_panel/tests/norixd_fixture.h"
#include "control_panel/tests/panel_fixture.h"

namespace norix::panel {
namespace {

using testing::pumpFor;
using testing::pumpUntil;

struct EndToEndCase {
  const char* virtualModel;  // norixd --virtual
  const char* pmode;         // "1" small, "2" normal
  const char* model;         // deviceType the panel reads
  size_t chargeByte;
  bool phantom;
};

std::string caseName(const EndToEndCase& c) {
  std::string name = std::string(c.virtualModel) + "_" + (std::string(c.pmode) == "1" ? "small" : "normal");
  for (char& ch : name)
    if (ch == '-') ch = '_';
  return name;
}

void PrintTo(const EndToEndCase& c, std::ostream* out) { *out << caseName(c); }

// xdotool on this process's X server; true when it ran cleanly.
bool xdotool(const std::string& arguments) { return std::system(("xdotool " + arguments).c_str()) == 0; }

bool clickAt(juce::Point<int> screen) {
  return xdotool("mousemove --sync " + std::to_string(screen.x) + " " + std::to_string(screen.y) + " click 1");
}

bool clickCentre(juce::Component& component) { return clickAt(component.getScreenBounds().getCentre()); }

class MainPageEndToEnd : public ::testing::TestWithParam<EndToEndCase> {
 protected:
  void SetUp() override {
    testing::setPmode(GetParam().pmode);
    norixd_ = std::make_unique<testing::Norixd>(testing::scratchFolder() + "/norixd",
                                                std::vector<std::string>{"--virtual", GetParam().virtualModel});
    ASSERT_TRUE(norixd_->ready());
    setenv("NORIX_RUNTIME_DIR", norixd_->runtimeDir().c_str(), 1);
    window_ = std::make_unique<MainHostWindow>();
    window_->toFront(true);
  }
  void TearDown() override {
    window_.reset();
    norixd_.reset();
    unsetenv("NORIX_RUNTIME_DIR");
    testing::setPmode(nullptr);
  }

  uint8_t deviceByte(size_t byte) const {
    const auto block = norixd_->deviceBlock();
    return block.size() == kUiParaBlockBytes ? block[byte] : uint8_t(0xEE);
  }
  // Waits for the device's byte to read `value`, running the panel meanwhile.
  bool deviceByteBecomes(size_t byte, uint8_t value) {
    return pumpUntil([&] { return deviceByte(byte) == value; }, 8000);
  }
  bool ready() {
    return pumpUntil([&] {
      return page().state().connectionState() == ConnectionState::Ready && page().isEnabled() && left().level(1).isEnabled();
    }, 15000);
  }

  left_panel& left() { return window_->mainPanel().leftPanel(); }
  hard_panel& page() { return window_->hardwarePage(); }

  std::unique_ptr<testing::Norixd> norixd_;
  std::unique_ptr<MainHostWindow> window_;
};

TEST_P(MainPageEndToEnd, MouseWorksTheDeviceAndTheDeviceShows) {
  const EndToEndCase& c = GetParam();
  ASSERT_TRUE(ready()) << "the virtual device found through hidctrllib.so";
  EXPECT_EQ(left().statusText(), juce::String::fromUTF8("找到Velmo") + c.model);
  EXPECT_EQ(deviceType(), c.model);
  pumpFor(300);

  // The device turns a knob itself: the panel shows it after its refresh.
  // First, while no send of the panel's is on its way: blocks travel whole,
  // so one still in flight would carry the old values back.
  ASSERT_EQ(norixd_->admin("hid-set 16 6"), "ok");
  ASSERT_EQ(norixd_->admin("hid-set 14 3"), "ok");
  EXPECT_TRUE(pumpUntil([&] { return int(left().level(2).getValue()) == 6 && page().sceneButton(3).getToggleState(); }))
      << "level 2 and scene 直播 from the device";

  // A scene: "原声" first, then "流行".
  ASSERT_TRUE(clickCentre(page().sceneButton(0)));
  ASSERT_TRUE(deviceByteBecomes(para::kScene, 0)) << "原声";
  EXPECT_FALSE(page().settingsButton(SettingsWindow::Reverb).isEnabled());
  ASSERT_TRUE(clickCentre(page().sceneButton(1)));
  ASSERT_TRUE(deviceByteBecomes(para::kScene, 1)) << "流行";
  EXPECT_TRUE(page().settingsButton(SettingsWindow::Reverb).isEnabled());

  // A fader clicked near its top jumps there: level control 3 writes byte 17.
  levelControl& fader = left().level(3);
  const juce::Rectangle<int> track = fader.getScreenBounds();
  ASSERT_TRUE(clickAt({track.getCentreX(), track.getY() + 4}));
  ASSERT_TRUE(deviceByteBecomes(17, 9)) << "fader 3 at its top";
  ASSERT_TRUE(clickAt({track.getCentreX(), track.getBottom() - 4}));
  ASSERT_TRUE(deviceByteBecomes(17, 0)) << "fader 3 at its bottom";

  // A knob dragged upwards turns up: level control 1 writes byte 15.
  const uint8_t knobBefore = deviceByte(15);
  const juce::Point<int> knob = left().level(1).getScreenBounds().getCentre();
  ASSERT_TRUE(xdotool("mousemove --sync " + std::to_string(knob.x) + " " + std::to_string(knob.y) +
                      " mousedown 1 mousemove --sync " + std::to_string(knob.x) + " " + std::to_string(knob.y - 150) +
                      " mouseup 1"));
  EXPECT_TRUE(pumpUntil([&] { return deviceByte(15) > knobBefore; }, 8000)) << "knob 1 turned up from " << int(knobBefore);

  // A switch of the model's own: "充电" on its model's byte, "48V" where it shows.
  ASSERT_TRUE(clickCentre(page().switchToggle(6)));
  EXPECT_TRUE(deviceByteBecomes(c.chargeByte, page().switchToggle(6).getToggleState() ? 1 : 0));
  EXPECT_EQ(page().phantomToggle().isVisible(), c.phantom);
  if (c.phantom) {
    ASSERT_TRUE(clickCentre(page().phantomToggle()));
    EXPECT_TRUE(deviceByteBecomes(para::kPhantom, 1)) << "48V";
  }

  ASSERT_EQ(norixd_->admin("hid-battery 195"), "ok");
  EXPECT_TRUE(pumpUntil([&] { return left().batteryIcon().isVisible() && left().batteryIcon().level() == 5; }));
  pumpFor(300);
  const std::filesystem::path artifacts(NORIX_TEST_ARTIFACTS);
  std::filesystem::create_directories(artifacts);
  const std::string shot = (artifacts / ("main_page_" + caseName(c) + ".png")).string();
  EXPECT_EQ(std::system(("import -window root '" + shot + "'").c_str()), 0);

  // Unplugged: the page and the level controls go dark.
  ASSERT_EQ(norixd_->admin("unplug"), "ok");
  EXPECT_TRUE(pumpUntil([&] { return left().statusText() == juce::String::fromUTF8("未找到Velmo声卡"); }));
  EXPECT_FALSE(page().isEnabled());
  for (int n = 1; n <= 5; ++n) EXPECT_FALSE(left().level(n).isEnabled()) << n;
  // A click on a dark page changes nothing.
  ASSERT_TRUE(clickCentre(page().sceneButton(0)));
  pumpFor(200);

  // Plugged again: back, with the device's own block.
  ASSERT_EQ(norixd_->admin("plug"), "ok");
  ASSERT_TRUE(ready()) << "found again";
  EXPECT_EQ(left().statusText(), juce::String::fromUTF8("找到Velmo") + c.model);
  EXPECT_EQ(deviceByte(para::kScene), 1) << "the click on the dark page did not reach the device";
  EXPECT_TRUE(page().sceneButton(1).getToggleState());
}

INSTANTIATE_TEST_SUITE_P(
    ModelsAndLayouts, MainPageEndToEnd,
    ::testing::Values(EndToEndCase{"r700-old", "1", "R700", para::kChargeOlderR700, false},
                      EndToEndCase{"r700-old", "2", "R700", para::kChargeOlderR700, false},
                      EndToEndCase{"r700", "1", "R700", para::kCharge, false},
                      EndToEndCase{"r700", "2", "R700", para::kCharge, false},
                      EndToEndCase{"r7s", "1", "R7S", para::kCharge, true},
                      EndToEndCase{"r7s", "2", "R7S", para::kCharge, true},
                      EndToEndCase{"r6s", "1", "R6S", para::kCharge, true},
                      EndToEndCase{"r6s", "2", "R6S", para::kCharge, true}),
    [](const ::testing::TestParamInfo<EndToEndCase>& info) { return caseName(info.param); });

}  // namespace
}  // namespace norix::panel
