// The console against the driver host: norixd with its virtual R700, the main
// component in this process, and the program itself driven through X with
// xdotool. Screenshots of the three pages go to the test artifacts folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "child_process.h"
#include "fake_console_device.h"
#include "juce_test_support.h"
#include "service_console/main_content_component.h"

namespace norix::console {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;
using testing::readFile;
using testing::runProgram;
using testing::waitFor;

// A ceiling and not a delay: the waits that use it end as soon as their condition holds.
constexpr int kStartLimitMs = 15000;  // for a process to come up under load
const std::string kNorixd = NORIX_NORIXD;
const std::string kNorixctl = NORIX_NORIXCTL;
const std::string kConsole = NORIX_SERVICE_CONSOLE;
const std::string kArtifacts = NORIX_TEST_ARTIFACTS;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A fresh folder for one test: norixd's device directory, registry and logs.
class Workspace {
 public:
  Workspace() {
    // mkdtemp writes the unique suffix over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/norix-console-XXXXXX";
    root_ = ::mkdtemp(pattern);
    ::mkdir(runtimeDir().c_str(), 0700);
  }
  ~Workspace() {
    // The overload that takes an error code does not report file system errors by throwing, which
    // matters inside a destructor.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  std::string runtimeDir() const { return root_ + "/runtime"; }
  std::string path(const std::string& name) const { return root_ + "/" + name; }

 private:
  std::string root_;
};

// Gives each test its own norixd with its own runtime directory and registry, so routes or an
// unplugged device left by one test cannot reach the next.
class WithNorixd : public ::testing::Test {
 protected:
  void SetUp() override {
    norixd_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{kNorixd, "--runtime-dir", work_.runtimeDir(), "--registry", work_.path("registry.db"),
                                 "--no-jack"},
        std::map<std::string, std::string>{}, work_.path("norixd.log"));
    ASSERT_TRUE(norixd_->started());
    // A started process is not yet one that answers requests, so the test waits for the ready line
    // in its log. If that line does not come, the log itself becomes the failure message.
    ASSERT_TRUE(waitFor([&] { return contains(readFile(work_.path("norixd.log")), "norixd: ready"); }, kStartLimitMs))
        << readFile(work_.path("norixd.log"));
  }
  // gtest calls this even after a failed assertion in SetUp. The pointer is already set by then,
  // because it is assigned before the first assertion.
  void TearDown() override { norixd_->stop(); }

  testing::RunResult norixctl(std::vector<std::string> args) {
    // The program and the runtime directory go in front of the caller's arguments, so {"device",
    // "unplug"} acts on this test's norixd and not on another one on the machine.
    args.insert(args.begin(), {kNorixctl, "--runtime-dir", work_.runtimeDir()});
    return runProgram(args);
  }

  // Declared before norixd_ so that it is destroyed after it. The folder then outlives the process
  // that writes its registry and log there.
  Workspace work_;
  std::unique_ptr<ChildProcess> norixd_;
};

// --- the main component in this process ----------------------------------------

class MainContentComponentTest : public WithNorixd {
 protected:
  // The component runs inside the test process, so it is pointed at this test's folder through the
  // process environment. The variables have to be set before a test body constructs a
  // MainContentComponent.
  void SetUp() override {
    WithNorixd::SetUp();
    ::setenv("NORIX_RUNTIME_DIR", work_.runtimeDir().c_str(), 1);
    ::setenv("NORIX_DEBUG_LOG", work_.path("debug.log").c_str(), 1);
  }
  // The component is a local of the test body and is already gone here, so nothing of it still
  // needs the variables. They are removed because they would otherwise stay set for later tests in
  // the same process.
  void TearDown() override {
    ::unsetenv("NORIX_RUNTIME_DIR");
    ::unsetenv("NORIX_DEBUG_LOG");
    WithNorixd::TearDown();
  }
  std::string debugLog() const { return readFile(work_.path("debug.log")); }
};

// The first checks run straight after construction with no message pumping, so connecting, loading
// the routes and filling the format page must all be finished when the constructor returns.
TEST_F(MainContentComponentTest, ConnectsAtStartAndDropsTheDeviceWhenItLeaves) {
  MainContentComponent main;
  EXPECT_EQ(main.statusText(), "Connect to norix device success.");
  EXPECT_TRUE(main.deviceOpen());
  EXPECT_EQ(main.wirePage().statusText(), "Connect Device Success");
  EXPECT_EQ(main.wirePage().wires().size(), 6) << "the driver's six default routes";
  EXPECT_TRUE(main.wirePage().isVisible());
  EXPECT_FALSE(main.formatPage().isVisible());
  EXPECT_FALSE(main.infoPage().isVisible());
  EXPECT_EQ(main.formatPage().combo(kSampleRateSetting).getText(), "48000");
  EXPECT_TRUE(contains(debugLog(), "Open Device success\n\n")) << "the console's line break after the text's own";

  // Removal stops the streams (status word 6 = 1); the watchdog then closes the handle.
  ASSERT_EQ(norixctl({"device", "unplug"}).status, 0);
  ASSERT_TRUE(testing::pumpUntil([&] { return !main.deviceOpen(); }));
  // Measured after the close so that only newer text is searched, since the same message could
  // already be in the log. The substr below relies on the log only growing: a start position past
  // the end would throw.
  const auto logSize = debugLog().size();
  ASSERT_TRUE(testing::pumpUntil([&] { return contains(debugLog().substr(logSize), "xmos device handle is NULL"); }))
      << "requests after the close find no handle";
  // The page's label changes separately from the handle being closed, so it gets a wait of its
  // own.
  ASSERT_TRUE(testing::pumpUntil([&] { return main.wirePage().statusText() == "Connect Device Failed"; }));
}

// Here the device stays plugged in and only its streams stop, which shows that the stopped streams
// alone are enough for the watchdog to close the handle.
TEST_F(MainContentComponentTest, TheWatchdogClosesWhenTheStreamsAreStopped) {
  MainContentComponent main;
  ASSERT_TRUE(main.deviceOpen());
  ASSERT_EQ(norixctl({"stop-streams"}).status, 0);
  ASSERT_TRUE(testing::pumpUntil([&] { return !main.deviceOpen(); }));
  EXPECT_EQ(norixctl({"status", "--raw"}).status, 0) << "the driver is still there; only the console let go";
}

TEST(MainContentComponentAlone, WithoutADeviceTheLabelSaysSoAndThePagesFollowTheButtons) {
  // The folder has a runtime directory but no norixd is started for it, so there is no device to
  // find.
  Workspace work;
  ::setenv("NORIX_RUNTIME_DIR", work.runtimeDir().c_str(), 1);
  ::setenv("NORIX_DEBUG_LOG", work.path("debug.log").c_str(), 1);
  {
    // The inner scope destroys the component before the log is read and the variables are removed.
    MainContentComponent main;
    EXPECT_EQ(main.statusText(), "Connect to norix device failed.");
    EXPECT_FALSE(main.deviceOpen());
    EXPECT_FALSE(main.wirePage().isPolling());
    EXPECT_EQ(main.getBounds(), juce::Rectangle<int>(0, 0, 900, 400));

    const char* names[] = {"Wire", "Format", "Info"};
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(names[i]);
      EXPECT_EQ(main.pageButton(i).getButtonText(), names[i]);
      // The buttons form a column 100 wide below the top 30 pixels, at y = 30, 60 and 90.
      EXPECT_EQ(main.pageButton(i).getBounds(), juce::Rectangle<int>(0, 30 + 30 * i, 100, 30));
      main.pageButton(i).triggerClick();  // clicks arrive as messages
      juce::Component* pages[] = {&main.wirePage(), &main.formatPage(), &main.infoPage()};
      // The result is not checked here, because after a timeout the three expectations below fail
      // and show which page is wrong.
      testing::pumpUntil([&] { return pages[i]->isVisible(); });
      EXPECT_EQ(main.wirePage().isVisible(), i == 0);
      EXPECT_EQ(main.formatPage().isVisible(), i == 1);
      EXPECT_EQ(main.infoPage().isVisible(), i == 2);
    }
    // The window is 900 by 400. Taking off the 100 pixel button column and the 30 pixels at the
    // top leaves 800 by 370. Hidden pages must have that size as well, not just the one showing.
    for (juce::Component* page : {static_cast<juce::Component*>(&main.wirePage()),
                                  static_cast<juce::Component*>(&main.formatPage()),
                                  static_cast<juce::Component*>(&main.infoPage())})
      EXPECT_EQ(page->getBounds(), juce::Rectangle<int>(100, 30, 800, 370)) << "every page fills the rest";
  }
  EXPECT_TRUE(contains(readFile(work.path("debug.log")), "xmos device handle is NULL"));
  ::unsetenv("NORIX_RUNTIME_DIR");
  ::unsetenv("NORIX_DEBUG_LOG");
}

// --- the program, driven through X ----------------------------------------------

class ServiceConsoleProgramTest : public WithNorixd {
 protected:
  // Where a point of the routing page lies on the screen.
  juce::Point<int> onScreen(juce::Point<float> inPage) const {
    // Adds the window's place on the screen and the page's place in the window. With pages at 100,
    // 30, a window at 190, 200 puts page point 400, 200 at screen point 690, 430.
    return origin_ + juce::Point<int>(MainContentComponent::kButtonWidth, MainContentComponent::kPagesTop) +
           inPage.roundToInt();
  }
  void screenshot(const std::string& name) {
    fs::create_directories(kArtifacts);
    // Captures the root window instead of the program's own, so a popup that is a separate window
    // is in the picture too.
    const auto result = runProgram({"import", "-window", "root", kArtifacts + "/" + name});
    EXPECT_EQ(result.status, 0) << result.output;
  }
  void click(juce::Point<int> at) {
    // Moving and clicking in a single xdotool run keeps other commands of the test from coming
    // between them.
    runProgram({"xdotool", "mousemove", std::to_string(at.x), std::to_string(at.y), "click", "1"});
  }
  std::string debugLog() const { return readFile(work_.path("debug.log")); }

  juce::Point<int> origin_;
};

// Parses "X=190\nY=200\n..." from xdotool getwindowgeometry --shell.
juce::Point<int> windowOrigin(const std::string& shell) {
  // Lines with other keys are skipped, and a coordinate that is missing stays 0. For "X=190" the
  // first two characters are dropped and 190 is parsed.
  juce::StringArray lines;
  lines.addLines(juce::String(shell));
  juce::Point<int> origin;
  for (const auto& line : lines) {
    if (line.startsWith("X=")) origin.x = line.substring(2).getIntValue();
    if (line.startsWith("Y=")) origin.y = line.substring(2).getIntValue();
  }
  return origin;
}

TEST_F(ServiceConsoleProgramTest, AWireDraggedWithTheMouseReachesTheDriver) {
  // The program is a separate process, so its variables are passed to it directly and the test's
  // own environment stays as it was.
  ChildProcess console({kConsole},
                       {{"NORIX_RUNTIME_DIR", work_.runtimeDir()}, {"NORIX_DEBUG_LOG", work_.path("debug.log")}},
                       work_.path("console.log"));
  ASSERT_TRUE(console.started());
  std::string window;
  ASSERT_TRUE(waitFor(
      [&] {
        const auto found = runProgram({"xdotool", "search", "--onlyvisible", "--name", "^norix panel$"});
        // xdotool prints one window id per line, so the first line is taken. Until a window is
        // visible the result is empty and the wait goes on.
        window = juce::String(found.output).trim().upToFirstOccurrenceOf("\n", false, false).toStdString();
        return found.status == 0 && !window.empty();
      },
      kStartLimitMs))
      << readFile(work_.path("console.log"));
  origin_ = windowOrigin(runProgram({"xdotool", "getwindowgeometry", "--shell", window}).output);
  // Checked without waiting, so the device must already be open by the time the window can be
  // seen.
  ASSERT_TRUE(contains(debugLog(), "Open Device success"));
  // A condition that is never true turns waitFor into a plain pause of the given length.
  waitFor([] { return false; }, 500);  // let the first paint land before the picture
  screenshot("service_console_wire.png");

  // The pins as the console lays them out: the same page at the same size.
  testing::FakeConsoleDevice layoutOnly;
  // This panel is never shown. It only works out pin and block positions, which match the running
  // program as long as its size equals that of the real page, 800 by 370.
  GraphEditorPanel layout(layoutOnly);
  layout.setSize(800, 370);
  // The last argument selects the side of the block: false for the output pin where the wire
  // starts, true for the input pin where it ends.
  const auto from = onScreen(layout.getPinPosition({NodeID(kAsioOutNode), 1}, false));
  const auto to = onScreen(layout.getPinPosition({NodeID(kDeviceOutNode), 0}, true));
  // The whole drag is collected into one xdotool command line. The sleeps between the events give
  // the program time to handle the press before the pointer moves.
  std::vector<std::string> drag{"xdotool", "mousemove", std::to_string(from.x), std::to_string(from.y),
                                "sleep", "0.1", "mousedown", "1", "sleep", "0.1"};
  for (int step = 1; step <= 10; ++step) {
    // Multiplying before dividing keeps short distances from rounding to zero: 7 pixels at step 5
    // give 35 / 10 = 3. Step 10 lands exactly on the target pin.
    const auto at = from + (to - from) * step / 10;
    drag.insert(drag.end(), {"mousemove", std::to_string(at.x), std::to_string(at.y), "sleep", "0.05"});
  }
  drag.insert(drag.end(), {"sleep", "0.1", "mouseup", "1"});
  ASSERT_EQ(runProgram(drag).status, 0);

  std::string routing;
  EXPECT_TRUE(waitFor(
      [&] {
        routing = norixctl({"routing", "show"}).output;
        // norixctl counts channels from 1 and the console's log counts from 0, so this is the same
        // wire as "ASIO OUT:1->DEVICE OUT:0" below.
        return contains(routing, "ASIO OUT 2 -> DEVICE OUT 1");
      },
      kStartLimitMs))
      << routing;
  EXPECT_TRUE(contains(routing, "DEVICE IN 1 -> WIN IN 1")) << "the whole table went, defaults included";
  EXPECT_TRUE(contains(debugLog(), "ASIO OUT:1->DEVICE OUT:0\n"));
  EXPECT_TRUE(contains(debugLog(), "set wire success\n"));
  waitFor([] { return false; }, 700);  // the next poll redraws the wire from the device's table
  screenshot("service_console_wire_dragged.png");

  // The block menu, whose one item is Chinese text drawn with the CJK typeface.
  const auto block = onScreen(layout.findBlock(kDeviceInNode)->getBounds().getCentre().toFloat());
  // Button 3 is the right mouse button, which opens the block's menu.
  runProgram({"xdotool", "mousemove", std::to_string(block.x), std::to_string(block.y), "click", "3"});
  waitFor([] { return false; }, 300);
  screenshot("service_console_block_menu.png");
  click(onScreen({400.0f, 200.0f}));  // a click outside closes the menu without choosing
  waitFor([] { return false; }, 200);
  // Closing the menu must leave the routes of the clicked block, DEVICE IN, as they were.
  EXPECT_TRUE(contains(norixctl({"routing", "show"}).output, "DEVICE IN 1 -> WIN IN 1"));

  // The middle of the Format button, which covers y = 60 to 90. The later clicks at 105 and 45 hit
  // Info and Wire in the same way.
  click(origin_ + juce::Point<int>(50, 75));
  waitFor([] { return false; }, 300);
  screenshot("service_console_format.png");
  click(origin_ + juce::Point<int>(50, 105));
  waitFor([] { return false; }, 700);  // one status poll of the info page
  screenshot("service_console_info.png");
  click(origin_ + juce::Point<int>(50, 45));

  // Unplugging stops the streams; the watchdog drops the handle and later requests find none.
  const auto logSize = debugLog().size();
  ASSERT_EQ(norixctl({"device", "unplug"}).status, 0);
  EXPECT_TRUE(waitFor([&] { return contains(debugLog().substr(logSize), "xmos device handle is NULL"); },
                      kStartLimitMs));
  // Losing the device must not end the program, so it has to be still running when the test stops
  // it.
  EXPECT_TRUE(console.running());
  console.stop();
}

TEST(ServiceConsoleProgram, WithoutADisplayItSaysSoAndFails) {
  // An empty DISPLAY makes opening the X display fail even when the test itself runs under one.
  const auto result = runProgram({kConsole}, {{"DISPLAY", ""}});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(contains(result.output, "service_console: no display")) << result.output;
}

}  // namespace
}  // namespace norix::console
