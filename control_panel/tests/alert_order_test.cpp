// Alert, then action: wherever the panel warns or asks before it acts, the act
// waits for the user's answer, and a message about the act comes only once the
// alert before it is closed. The panel's main window in this process, norixd
// with a virtual device, the program folder's HID library; every alert is held
// open (as a box waits for its user) and closed by the test when it chooses.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/control_device.h"
#include "common/control_records.h"
#include "common/wire_format.h"
#include "control_panel/app/main_host_window.h"
#include "control_panel/recorder/mp3_converter.h"
#include "control_panel/recorder/rec_panel.h"
#include "control_panel/recorder/recorder_device.h"
#include "control_panel/shell/alerts.h"
#include "control_panel/shell/program_folder.h"
#include "control_panel/software/format_panel.h"
#include "control_panel/software/soft_panel.h"
#include "control_panel/tests/norixd_fixture.h"
#include "control_panel/tests/panel_fixture.h"
#include "host/tests/jack_test_support.h"

namespace norix::panel {
namespace {

namespace fs = std::filesystem;
using testing::pumpFor;
using testing::pumpUntil;

juce::String u(const char* text) { return juce::String::fromUTF8(text); }

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every alert and question, held open until the test closes it.
struct HeldAlerts {
  struct Held {
    juce::String text;
    std::function<void(bool)> close;
  };
  std::vector<Held> open;
  HeldAlerts() {
    setHeldAlertObserver([this](const juce::String&, const juce::String& text, std::function<void(bool)> close) {
      open.push_back({text, std::move(close)});
    });
  }
  ~HeldAlerts() { setHeldAlertObserver({}); }
  std::vector<juce::String> texts() const {
    std::vector<juce::String> t;
    for (const Held& h : open) t.push_back(h.text);
    return t;
  }
  // Closes the oldest with `ok`.
  void closeFirst(bool ok) {
    Held first = std::move(open.front());
    open.erase(open.begin());
    first.close(ok);
  }
};

// One place where the alert must come before the act.
struct AlertThenAction {
  const char* name;
  std::function<void()> act;            // what the user does
  const char* first;                    // the alert or question shown first, alone
  std::function<void()> whileOpen;      // what else happens while it is open (may be empty)
  std::function<bool()> acted;          // whether the act has been done (empty: only its message waits)
  bool answer;                          // "确定" or "取消"
  bool actsOnceAnswered;                // whether the act is then done
  std::vector<const char*> after;       // the alerts that then follow, in order
};

class AlertThenActionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testing::scratchFolder() + "/norixd";
    setenv("NORIX_REGISTRY", (testing::scratchFolder() + "/registry.db").c_str(), 1);
    // A JACK server the recorder looks for, started only when a case says so.
    setenv("JACK_DEFAULT_SERVER", jack_.name().c_str(), 1);
    norixd_ = std::make_unique<testing::Norixd>(root_, std::vector<std::string>{"--virtual", "r700"});
    ASSERT_TRUE(norixd_->ready());
    setenv("NORIX_RUNTIME_DIR", norixd_->runtimeDir().c_str(), 1);
    ASSERT_EQ(testing::runProgram({NORIX_REGSVR_PATH, NORIX_ASIO_DRIVER_PATH}), 0);
    window_ = std::make_unique<MainHostWindow>();
    ASSERT_TRUE(pumpUntil([&] { return window_->hardwarePage().state().connectionState() == ConnectionState::Ready; }))
        << "the virtual device is found";
    ASSERT_TRUE(pumpUntil([&] { return soft().deviceOpen() && soft().isEnabled(); })) << "the software page is active";
    control_ = std::make_unique<ControlDevice>(ControlVariant::ControlPanel, norixd_->runtimeDir());
    ASSERT_TRUE(control_->open());
    soft().formats().unlockButton().triggerClick();
    pumpFor(30);
    desktop_ = testing::scratchFolder() + "/saved";
    fs::create_directories(desktop_);
  }
  void TearDown() override {
    window_.reset();
    releaseRecorderDevice();
    control_.reset();
    norixd_.reset();
    jack_.stop();
    unsetenv("NORIX_RUNTIME_DIR");
    unsetenv("NORIX_REGISTRY");
    unsetenv("JACK_DEFAULT_SERVER");
  }

  soft_panel& soft() { return dynamic_cast<soft_panel&>(window_->mainPanel().leftPanel().softwarePage()); }
  recPanel& recorder() { return window_->mainPanel().leftPanel().recorderPage().recorder(); }
  uint32_t statusWord(int word) {
    uint8_t request[kFormatRequestBytes] = {}, reply[kFormatRequestBytes] = {};
    storeI32(request, FORMAT_GET);
    storeI32(request + 4, ITEM_STATUS);
    EXPECT_EQ(control_->sendFormatRequest(request, reply), 0);
    return loadU32(reply + 4 * word);
  }

  std::string root_;
  norix::testing::JackServer jack_;
  std::unique_ptr<testing::Norixd> norixd_;
  std::unique_ptr<ControlDevice> control_;
  std::unique_ptr<MainHostWindow> window_;
  std::string desktop_;
};

TEST_F(AlertThenActionTest, TheActWaitsForTheAnswerAndItsMessageForTheAlertBeforeIt) {
  const std::string existing = desktop_ + "/take.mp3";
  const char* const earlier = "the earlier export";
  const AlertThenAction cases[] = {
      {"a USB buffer below 4 ms: the warning, then the request, then its message",
       [&] { soft().formats().usbBufferBox().setSelectedId(2, juce::sendNotificationSync); },
       kLowBufferWarning, {},
       [&] { return statusWord(StatusRecord::kUsbBufferMs) == 2u; }, true, true, {kSetOk}},
      {"the ASIO buffer with the effects on: the driver's alert on reopening, then the setting's message",
       [&] {
         // The driver, loaded anew on reopening, finds no device where the page's own handle
         // still reaches it: it fails as with a device gone.
         const std::string nowhere = testing::scratchFolder() + "/no-device";
         fs::create_directories(nowhere);
         setenv("NORIX_RUNTIME_DIR", nowhere.c_str(), 1);
         soft().effects().setStart(true, juce::dontSendNotification);
         soft().formats().asioBufferBox().setSelectedId(3, juce::sendNotificationSync);
         setenv("NORIX_RUNTIME_DIR", norixd_->runtimeDir().c_str(), 1);
       },
       kAsioMissingText, {}, {}, true, true, {kSetOk}},
      {"the recorder's device does not open: tried once more after the box, when the user may have mended it",
       [&] { recorder().recordClicked(); },
       kDeviceOpenFailed, [&] { ASSERT_TRUE(jack_.start()) << jack_.log(); },
       [] { return recorderDeviceManager().getCurrentAudioDevice() != nullptr; }, true, true, {}},
      {"saving by a name without its ending over an existing MP3, declined: the file stays",
       [&] {
         std::ofstream(existing) << earlier;
         recorder().saveTo(juce::String::fromUTF8((desktop_ + "/take").c_str()));
       },
       nullptr, {},
       [&] { return readText(existing) != earlier; }, false, false, {}},
      {"the same, agreed: only then converted (this take fails, and the earlier file is kept)",
       [&] {
         std::ofstream(existing) << earlier;
         recorder().saveTo(juce::String::fromUTF8((desktop_ + "/take").c_str()));
       },
       nullptr, {},
       [&] { return fs::exists(programPath(kConversionLogFile)); }, true, true, {kMp3SaveFailed}},
  };
  const juce::String replaceQuestion = u(kReplaceFileQuestion) + juce::String::fromUTF8(existing.c_str()) + u(kReplaceFileAsk);
  for (const AlertThenAction& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(programPath(kConversionLogFile));
    HeldAlerts alerts;
    c.act();
    pumpFor(100);
    const auto closeAll = [&] {
      while (!alerts.open.empty()) alerts.closeFirst(true);
      pumpFor(50);
    };
    EXPECT_EQ(alerts.texts(), std::vector<juce::String>{c.first != nullptr ? u(c.first) : replaceQuestion})
        << "the alert first, and alone";
    if (alerts.open.size() != 1) {
      closeAll();
      continue;
    }
    if (c.whileOpen) c.whileOpen();
    pumpFor(300);
    if (c.acted) {
      EXPECT_FALSE(c.acted()) << "nothing done while it is open";
    }
    EXPECT_EQ(alerts.open.size(), 1u) << "nothing stacked on it";

    alerts.closeFirst(c.answer);
    if (c.acted && c.actsOnceAnswered) {
      EXPECT_TRUE(pumpUntil(c.acted, 5000)) << "done once answered";
    } else if (c.acted) {
      EXPECT_FALSE(pumpUntil(c.acted, 300)) << "not done when declined";
    }
    pumpFor(100);
    std::vector<juce::String> after;
    for (const char* text : c.after) after.push_back(u(text));
    EXPECT_EQ(alerts.texts(), after) << "what follows, only now";
    closeAll();
  }
  EXPECT_EQ(readText(existing), earlier) << "the earlier export was never replaced";
}

}  // namespace
}  // namespace norix::panel
