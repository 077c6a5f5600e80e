// Software mode end to end: the panel in this process against norixd with a
// virtual device singing a 12 kHz tone into its microphone and recording what
// it plays, and the ASIO driver registered in the registry store. A click on
// "软件" through the X server's mouse sets the driver's software routing, opens
// the ASIO connection and runs the remembered effect, the shipped high-cut
// filter, between the microphone and the device's output; "硬件" restores the
// hardware routing and closes the ASIO connection; unplugging in software mode
// shuts it down and the page goes dark. Both layouts, with a screenshot each.
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>

#include "common/control_device.h"
#include "common/control_records.h"
#include "common/ini_file.h"
#include "common/routing_table.h"
#include "common/wire_format.h"
#include "control_panel/app/main_host_window.h"
#include "control_panel/shell/my_message.h"
#include "control_panel/shell/program_folder.h"
#include "control_panel/app/shell_actions.h"
#include "control_panel/software/soft_panel.h"
#include "control_panel/tests/norixd_fixture.h"
#include "control_panel/tests/panel_fixture.h"
#include "device/wav.h"

extern char** environ;

namespace norix::panel {
namespace {

using testing::pumpFor;
using testing::pumpUntil;

constexpr double kToneRms = 0.5 / M_SQRT2;  // the microphone's -6 dBFS sine

bool xdotool(const std::string& arguments) { return std::system(("xdotool " + arguments).c_str()) == 0; }
bool clickCentre(juce::Component& c) {
  const auto p = c.getScreenBounds().getCentre();
  return xdotool("mousemove --sync " + std::to_string(p.x) + " " + std::to_string(p.y) + " click 1");
}

class SoftModeEndToEnd : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    testing::setPmode(GetParam());
    root = testing::scratchFolder() + "/norixd-" + GetParam();
    std::filesystem::create_directories(root);
    setenv("NORIX_REGISTRY", (root + "/registry.db").c_str(), 1);
    norixd = std::make_unique<testing::Norixd>(
        root, std::vector<std::string>{"--mic", "sine:12000:-6", "--record-output", root + "/out.wav"});
    ASSERT_TRUE(norixd->ready());
    setenv("NORIX_RUNTIME_DIR", norixd->runtimeDir().c_str(), 1);
    ASSERT_EQ(testing::runProgram({NORIX_REGSVR_PATH, NORIX_ASIO_DRIVER_PATH}), 0);
    // The effect the user picked last time: the shipped high-cut filter.
    const std::string settings = programPath(kSettingsFile);
    ini::writeString(settings, "effect", "lastdir", "均衡");
    ini::writeString(settings, "effect", "lasteffect", "高切");
    window = std::make_unique<MainHostWindow>();
    window->toFront(true);
    control = std::make_unique<ControlDevice>(ControlVariant::ControlPanel, norixd->runtimeDir());
    ASSERT_TRUE(control->open());
  }
  void TearDown() override {
    window.reset();
    control.reset();
    norixd.reset();
    unsetenv("NORIX_RUNTIME_DIR");
    unsetenv("NORIX_REGISTRY");
    ini::removeSection(programPath(kSettingsFile), "effect");
    testing::setPmode(nullptr);
  }

  // The driver's table as `norixctl routing dump` writes it.
  RoutingTable dumpedRouting() {
    RoutingTable t{};
    const std::string command = std::string(NORIXCTL_PATH) + " --runtime-dir '" + norixd->runtimeDir() + "' routing dump";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return t;
    uint8_t bytes[kRoutingTableBytes] = {};
    const size_t n = fread(bytes, 1, sizeof bytes, pipe);
    pclose(pipe);
    if (n == sizeof bytes)
      for (size_t i = 0; i < kRoutingCells; ++i) t.cells[i] = loadU32(bytes + 4 * i);
    return t;
  }
  uint32_t statusWord(int word) {
    uint8_t request[kFormatRequestBytes] = {}, reply[kFormatRequestBytes] = {};
    storeI32(request, FORMAT_GET);
    storeI32(request + 4, ITEM_STATUS);
    if (control->sendFormatRequest(request, reply) != 0) return 0xFFFFFFFF;
    return loadU32(reply + 4 * word);
  }
  bool deviceReady() {
    return pumpUntil([&] { return left().level(1).isEnabled(); }, 15000);
  }

  left_panel& left() { return window->mainPanel().leftPanel(); }
  soft_panel& page() { return dynamic_cast<soft_panel&>(left().softwarePage()); }
  juce::AudioDeviceManager& audio() { return window->audioDeviceManager(); }
  bool audioOpen() { return audio().getCurrentAudioDevice() != nullptr && audio().getCurrentAudioDevice()->isOpen(); }

  std::string root;
  std::unique_ptr<testing::Norixd> norixd;
  std::unique_ptr<MainHostWindow> window;
  std::unique_ptr<ControlDevice> control;
};

RoutingTable softwareTable() {
  RoutingTable t = RoutingTable::defaults();
  for (const PresetCell& c : kRoutingPresetCells) t.cells[c.cell] = c.software;
  return t;
}

TEST_P(SoftModeEndToEnd, SoftwareButtonRunsTheMicrophoneThroughTheEffectAndHardwareRestores) {
  ASSERT_TRUE(deviceReady());
  EXPECT_EQ(dumpedRouting().cells, RoutingTable::defaults().cells) << "hardware mode at start";

  ASSERT_TRUE(clickCentre(left().softwareButton()));
  EXPECT_TRUE(pumpUntil([&] { return dumpedRouting().cells == softwareTable().cells; }, 5000))
      << "the software preset, effect output on, loopback off";
  EXPECT_TRUE(pumpUntil([&] { return audioOpen() && statusWord(StatusRecord::kAsioState) != 0; }, 8000))
      << "the ASIO connection is open";
  EXPECT_TRUE(page().isVisible());
  EXPECT_TRUE(page().isEnabled());
  EXPECT_TRUE(page().effects().startOn());
  EXPECT_TRUE(pumpUntil([&] { return page().effects().effectLabel() == juce::String::fromUTF8("高切"); }, 5000));
  EXPECT_EQ(audio().getCurrentAudioDevice()->getName(), "norixAudioDriverasioPro");
  // The version report now names the control device and the driver's version code.
  const VersionReportInputs report = gatherVersionReport(window.get());
  EXPECT_EQ(report.friendlyName, page().friendlyName());
  EXPECT_FALSE(report.friendlyName.empty());
  EXPECT_EQ(report.driverVersionCode, std::optional<uint32_t>(kDriverVersionCode));
  pumpFor(1500);  // the tone through the filter for a while
  const std::filesystem::path artifacts(NORIX_TEST_ARTIFACTS);
  std::filesystem::create_directories(artifacts);
  EXPECT_EQ(std::system(("import -window root '" + (artifacts / ("soft_mode_" + std::string(GetParam()) + ".png")).string() + "'").c_str()), 0);

  ASSERT_TRUE(clickCentre(left().hardwareButton()));
  EXPECT_TRUE(pumpUntil([&] { return dumpedRouting().cells == RoutingTable::defaults().cells; }, 5000))
      << "the hardware preset again";
  EXPECT_TRUE(pumpUntil([&] { return !audioOpen() && statusWord(StatusRecord::kAsioState) == 0; }, 5000))
      << "the ASIO connection closed";
  EXPECT_FALSE(page().isVisible());
  pumpFor(300);

  // Software mode again, then the cable goes.
  ASSERT_TRUE(clickCentre(left().softwareButton()));
  ASSERT_TRUE(pumpUntil([&] { return audioOpen(); }, 8000));
  ASSERT_EQ(norixd->admin("unplug").rfind("ok", 0), 0u);
  EXPECT_TRUE(pumpUntil([&] { return !page().isEnabled() && !audioOpen(); }, 5000)) << "shut down, page dark";
  EXPECT_FALSE(page().deviceOpen());
  EXPECT_FALSE(page().effects().startOn());

  // What the device played: silence in hardware mode (no route from the
  // microphone), the filtered tone in software mode: the high cut takes the
  // 12 kHz tone down by more than 20 dB, yet it is there.
  window.reset();
  control->close();
  norixd->stop();
  const auto wav = device::readWav(root + "/out.wav");
  ASSERT_TRUE(wav.has_value());
  const size_t window20ms = size_t(wav->rate / 50);
  double loudest = 0;
  for (size_t start = 0; start + window20ms <= wav->frames(); start += window20ms) {
    double sum = 0;
    for (size_t f = start; f < start + window20ms; ++f) {
      const double v = double(wav->samples[f * wav->channels]) / 2147483648.0;
      sum += v * v;
    }
    loudest = std::max(loudest, std::sqrt(sum / double(window20ms)));
  }
  std::printf("device output: loudest 20 ms RMS %.5f (the tone %.5f)\n", loudest, kToneRms);
  EXPECT_LT(loudest, kToneRms * 0.1) << "filtered";
  EXPECT_GT(loudest, kToneRms * 0.005) << "but played";
}

using SoftModeStart = SoftModeEndToEnd;

// "start soft" directly: the saved device state, and its three outcomes.
TEST_P(SoftModeStart, OpensOnceWithTheSavedStateAndAlertsOnlyWhenTheDriverFails) {
  ASSERT_TRUE(deviceReady());
  testing::AlertLog alerts;
  main_panel& panel = window->mainPanel();
  // A saved state that asks for the first two inputs and outputs only.
  juce::XmlElement state("DEVICESETUP");
  state.setAttribute("deviceType", "ASIO");
  state.setAttribute("audioOutputDeviceName", kAsioDriverName);
  state.setAttribute("audioInputDeviceName", kAsioDriverName);
  state.setAttribute("audioDeviceInChans", "11");
  state.setAttribute("audioDeviceOutChans", "11");
  userSettings()->setValue(kAudioDeviceStateKey, &state);
  panel.postMessage(new my_message("start soft", {}));
  ASSERT_TRUE(pumpUntil([&] { return audioOpen(); }, 8000));
  EXPECT_TRUE(alerts.texts().empty());
  EXPECT_EQ(audio().getCurrentAudioDevice()->getActiveInputChannels().countNumberOfSetBits(), 2);
  EXPECT_EQ(audio().getCurrentAudioDevice()->getActiveOutputChannels().countNumberOfSetBits(), 2);
  juce::AudioIODevice* first = audio().getCurrentAudioDevice();
  panel.postMessage(new my_message("start soft", {}));
  pumpFor(200);
  EXPECT_EQ(audio().getCurrentAudioDevice(), first) << "a running device is left alone";
  panel.postMessage(new my_message("stop soft", {}));
  ASSERT_TRUE(pumpUntil([&] { return audio().getCurrentAudioDevice() == nullptr; }, 3000));

  // The driver is there but the device is not: the driver's failure is told.
  ASSERT_EQ(norixd->admin("unplug").rfind("ok", 0), 0u);
  pumpFor(300);
  panel.postMessage(new my_message("start soft", {}));
  pumpFor(500);
  EXPECT_FALSE(audioOpen());
  EXPECT_EQ(alerts.texts(), std::vector<juce::String>{juce::String::fromUTF8(kAsioMissingText)});

  // No driver registered at all: no device and nothing to tell.
  alerts.alerts.clear();
  panel.postMessage(new my_message("stop soft", {}));
  ASSERT_EQ(testing::runProgram({NORIX_REGSVR_PATH, "-u", NORIX_ASIO_DRIVER_PATH}), 0);
  audio().getAvailableDeviceTypes()[0]->scanForDevices();
  userSettings()->removeValue(kAudioDeviceStateKey);
  panel.postMessage(new my_message("start soft", {}));
  pumpFor(500);
  EXPECT_FALSE(audioOpen());
  EXPECT_TRUE(alerts.texts().empty());
}

INSTANTIATE_TEST_SUITE_P(Small, SoftModeStart, ::testing::Values("1"));

INSTANTIATE_TEST_SUITE_P(Layouts, SoftModeEndToEnd, ::testing::Values("1", "2"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param) == "1" ? "small" : "normal";
                         });

}  // namespace
}  // namespace norix::panel
