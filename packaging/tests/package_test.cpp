// The Debian package as a user gets it: CPack builds it from this build tree
// into a scratch folder and `dpkg -x` unpacks it into a scratch root. Debian's
// own tools judge it (lintian, desktop-file-validate, systemd-analyze), and the
// installed programs run from that root with a fresh HOME: norix-regsvr
// registers the installed ASIO driver, the installed norixd serves a virtual
// R700, and the installed control panel, driven by clicks under a private X
// server, saves a sound-pad hotkey and a preset into the user's XDG folders
// while nothing under the installed tree changes. One process for all, so the
// package is built once. A copy-on-write view of this machine installs, removes
// and purges it with dpkg.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "common/tests/dies_with_test.h"
#include "control_panel/shell/layout.h"
#include "control_panel/shell/ui_images.h"
#include "control_panel/soundpad/hotkey_code.h"

extern char** environ;

namespace norix::packaging {
using namespace norix::panel;
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string gScratch;  // everything this test writes
std::string gDeb;      // the package
std::string gRoot;     // the package unpacked

struct Output {
  int status = -1;
  std::string text;
};

// A shell command with its standard output and error.
Output shell(const std::string& command) {
  Output out;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.text.append(buffer, n);
  const int status = pclose(pipe);
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class PackageEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    char pattern[] = "/tmp/norix-package-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    gScratch = pattern;
    const Output built =
        shell("cpack -G DEB --config '" NORIX_BUILD_DIR "/CPackConfig.cmake' -B '" + gScratch + "/out'");
    ASSERT_EQ(built.status, 0) << built.text;
    for (const auto& entry : fs::directory_iterator(gScratch + "/out"))
      if (entry.path().extension() == ".deb") gDeb = entry.path().string();
    ASSERT_FALSE(gDeb.empty()) << built.text;
    gRoot = gScratch + "/root";
    const Output unpacked = shell("dpkg -x '" + gDeb + "' '" + gRoot + "'");
    ASSERT_EQ(unpacked.status, 0) << unpacked.text;
    std::printf("package: %s, %ju bytes\n", gDeb.c_str(), uintmax_t(fs::file_size(gDeb)));
  }
  void TearDown() override {
    if (!gScratch.empty()) fs::remove_all(gScratch);
  }
};

const auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new PackageEnvironment);

TEST(Package, DeclaresWhatItLinksAndWhatItNeedsBesides) {
  ASSERT_FALSE(gDeb.empty());
  const Output depends = shell("dpkg-deb -f '" + gDeb + "' Depends");
  ASSERT_EQ(depends.status, 0) << depends.text;
  struct Case {
    const char* dependency;
    const char* why;
  };
  const Case cases[] = {
      {"libjack-jackd2-0", "norixd's endpoint bridge and libmp3.so link JACK"},
      {"libsqlite3-0", "the registry store"},
      {"libmp3lame0", "mp3.so encodes with LAME"},
      {"libmpg123-0", "libmp3.so decodes with mpg123"},
      {"libzita-resampler1", "the JACK edge and the player resample"},
      {"libxtst6", "the global hotkeys watch the display"},
      {"jackd2 | pipewire-jack", "a JACK server, not linked"},
      {"invada-studio-plugins-lv2", "the shipped effects are its LV2 plug-ins"},
      {"fonts-wqy-microhei", "the looks draw Chinese text with it"},
  };
  for (const Case& c : cases) EXPECT_NE(depends.text.find(c.dependency), std::string::npos) << c.why << "\n" << depends.text;

  // The device family's udev rules, once the checkout has them, where udev reads them.
  if (fs::exists(NORIX_SOURCE_DIR "/packaging/udev/60-norix-audio.rules")) {
    EXPECT_TRUE(fs::exists(gRoot + "/usr/lib/udev/rules.d/60-norix-audio.rules"));
  }

  // What the build tree writes for itself and what users write stays out of the package.
  for (const auto& entry : fs::recursive_directory_iterator(gRoot)) {
    const std::string path = entry.path().string().substr(gRoot.size());
    EXPECT_NE(entry.path().extension(), ".stamp") << path;
    EXPECT_EQ((path + "/").rfind("/usr/", 0), 0u) << path << " lies outside the package's prefix";
    for (const char* userFolder : {"/usr/share/norix/setting", "/usr/share/norix/wav", "/usr/share/norix/log.log"})
      EXPECT_NE(path.rfind(userFolder, 0), 0u) << path << " is the user's";
  }
}

// Lintian's warning that stays, with its reason:
// - initial-upload-closes-no-bugs: the package is not uploaded to Debian, so no ITP bug exists.
TEST(Package, LintianFindsNoErrorAndOnlyTheWarningsKeptOnPurpose) {
  ASSERT_FALSE(gDeb.empty());
  const Output lintian = shell("lintian --no-cfg '" + gDeb + "'");
  const std::set<std::string> kept = {"initial-upload-closes-no-bugs"};
  std::istringstream lines(lintian.text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("E: ", 0) == 0) ADD_FAILURE() << line;
    if (line.rfind("W: ", 0) == 0) {
      // "W: norix-audio: TAG [details]"
      const size_t tagAt = line.find(": ", 3) + 2;
      const std::string tag = line.substr(tagAt, line.find(' ', tagAt) - tagAt);
      EXPECT_TRUE(kept.count(tag)) << line;
    }
  }
  EXPECT_EQ(lintian.text.find("E: "), std::string::npos) << lintian.text;
}

// Width and height from a PNG's header.
std::pair<int, int> pngSize(const std::string& path) {
  const std::string bytes = readFile(path);
  if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0) return {0, 0};
  auto be32 = [&](size_t at) {
    return int((uint8_t(bytes[at]) << 24) | (uint8_t(bytes[at + 1]) << 16) | (uint8_t(bytes[at + 2]) << 8) |
               uint8_t(bytes[at + 3]));
  };
  return {be32(16), be32(20)};
}

std::string keyOf(const std::string& text, const std::string& key) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line))
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  return {};
}

TEST(Package, DesktopEntriesAreValidAndNameAnInstalledProgramAndIcon) {
  ASSERT_FALSE(gRoot.empty());
  for (const char* entry : {"norix-control-panel", "norix-service-console"}) {
    const std::string file = gRoot + "/usr/share/applications/" + entry + ".desktop";
    const Output valid = shell("desktop-file-validate '" + file + "'");
    EXPECT_EQ(valid.status, 0) << valid.text;
    EXPECT_EQ(valid.text, "") << "no hint either";
    const std::string text = readFile(file);
    const std::string exec = keyOf(text, "Exec");
    EXPECT_EQ(access((gRoot + "/usr/bin/" + exec).c_str(), X_OK), 0) << exec;
    const std::string icon = keyOf(text, "Icon");
    for (int size : {16, 22, 24, 32, 48, 64}) {
      const std::string png = gRoot + "/usr/share/icons/hicolor/" + std::to_string(size) + "x" + std::to_string(size) +
                              "/apps/" + icon + ".png";
      EXPECT_EQ(pngSize(png), std::make_pair(size, size)) << png;
    }
  }
}

TEST(Package, UserUnitVerifies) {
  ASSERT_FALSE(gRoot.empty());
  if (shell("command -v systemd-analyze").status != 0) GTEST_SKIP() << "no systemd-analyze on this machine";
  // systemd-analyze checks that the commands exist: the unit as installed, its
  // /usr/ read inside the unpacked root.
  const std::string unit = readFile(gRoot + "/usr/lib/systemd/user/norixd.service");
  ASSERT_NE(unit.find("ExecStart=/usr/bin/norixd "), std::string::npos) << unit;
  std::string rooted;
  for (size_t at = 0; at < unit.size();) {
    const size_t found = unit.find("/usr/", at);
    const size_t end = found == std::string::npos ? unit.size() : found;
    rooted += unit.substr(at, end - at);
    if (found == std::string::npos) break;
    const bool command = found > 0 && (unit[found - 1] == '=' || unit[found - 1] == '-' || unit[found - 1] == ' ');
    rooted += command ? gRoot + "/usr/" : "/usr/";
    at = found + 5;
  }
  const std::string folder = gScratch + "/unit";
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::owner_all);
  std::ofstream(folder + "/norixd.service") << rooted;
  const Output verified =
      shell("XDG_RUNTIME_DIR='" + folder + "' systemd-analyze --user verify '" + folder + "/norixd.service'");
  EXPECT_EQ(verified.status, 0) << verified.text;
  EXPECT_EQ(verified.text, "") << "systemd-analyze reports what it ignores on standard error";
}

TEST(Package, InstallsRemovesAndPurgesCleanlyWithDpkg) {
  ASSERT_FALSE(gDeb.empty());
  if (geteuid() != 0) GTEST_SKIP() << "a private mount namespace and an overlay need root";
  const Output run = shell("unshare -m '" NORIX_SOURCE_DIR "/packaging/tests/install_and_remove.sh' '" + gDeb + "' '" +
                           gScratch + "'");
  if (run.status == 77) GTEST_SKIP() << run.text;
  EXPECT_EQ(run.status, 0) << run.text;
  EXPECT_NE(run.text.find("installed, removed and purged cleanly"), std::string::npos) << run.text;
}

// --- the installed programs -------------------------------------------------------------------

// Every file and folder below `root` with its size and modification time.
std::map<std::string, std::pair<uintmax_t, long long>> treeOf(const std::string& root) {
  std::map<std::string, std::pair<uintmax_t, long long>> tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    std::error_code error;
    const uintmax_t size = entry.is_regular_file() ? entry.file_size() : 0;
    const auto time = fs::last_write_time(entry.path(), error).time_since_epoch().count();
    tree[entry.path().string()] = {size, static_cast<long long>(time)};
  }
  return tree;
}

// Starts an installed program with the user's environment (HOME, no XDG or norix
// overrides but the runtime folder) and its output in `log`.
pid_t start(const std::vector<std::string>& program, const std::string& log) {
  const std::string home = gScratch + "/home";
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool dropped = false;
    for (const char* name : {"HOME=", "XDG_CONFIG_HOME=", "XDG_DATA_HOME=", "NORIX_PROGRAM_DIR=", "NORIX_REGISTRY=",
                             "NORIX_RUNTIME_DIR=", "NORIX_DEBUG_LOG="})
      dropped |= entry.rfind(name, 0) == 0;
    if (!dropped) environment.push_back(entry);
  }
  environment.push_back("HOME=" + home);
  environment.push_back("NORIX_RUNTIME_DIR=" + gScratch + "/run");
  environment.push_back("NORIX_DEBUG_LOG=" + gScratch + "/debug.log");
  std::vector<std::string> args = testing::diesWithTest(program);
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int waitFor(pid_t pid, std::chrono::milliseconds limit) {
  for (auto waited = 0ms; waited <= limit; waited += 20ms) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(20ms);
  }
  return -1;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  if (waitFor(pid, 5000ms) < 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  for (auto waited = 0ms; waited <= limit; waited += 50ms) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

struct Point {
  int x, y;
};

// The top-left corner of the largest visible window that `search` (xdotool search
// arguments) finds, when one is found.
std::optional<Point> windowAt(const std::string& search) {
  const Output found = shell("xdotool search --onlyvisible " + search);
  if (found.status != 0) return std::nullopt;
  std::optional<Point> best;
  long bestArea = -1;
  std::istringstream ids(found.text);
  std::string id;
  while (ids >> id) {
    if (id.find_first_not_of("0123456789") != std::string::npos) continue;
    const Output geometry = shell("xdotool getwindowgeometry --shell " + id);
    const std::string x = keyOf(geometry.text, "X"), y = keyOf(geometry.text, "Y");
    const std::string w = keyOf(geometry.text, "WIDTH"), h = keyOf(geometry.text, "HEIGHT");
    if (geometry.status != 0 || x.empty() || y.empty() || w.empty() || h.empty()) continue;
    const long area = std::stol(w) * std::stol(h);
    if (area > bestArea) {
      bestArea = area;
      best = Point{std::stoi(x), std::stoi(y)};
    }
  }
  return best;
}

void click(Point at, int button = 1) {
  const Output clicked =
      shell("xdotool mousemove " + std::to_string(at.x) + " " + std::to_string(at.y) + " click " + std::to_string(button));
  EXPECT_EQ(clicked.status, 0) << clicked.text;
  std::this_thread::sleep_for(150ms);
}

// The screen, or with `crop` ("WxH+X+Y") the part of it a window covers, as PNG in the test artifacts.
void saveScreen(const std::string& name, const std::string& crop = "") {
  fs::create_directories(NORIX_TEST_ARTIFACTS);
  const std::string shot = std::string(NORIX_TEST_ARTIFACTS) + "/" + name;
  EXPECT_EQ(shell("import -window root " + (crop.empty() ? "" : "-crop " + crop + " +repage ") + "'" + shot + "'").status, 0);
}

// The centre of a layout rectangle of a page, on the screen: the main window's
// content lies below its title bar, left_panel at its layout place in it, the
// page at its own.
Point onPage(Point window, int page, int control) {
  const LayoutTable& t = smallLayoutTable();
  const LayoutRect left = layoutRect(t, layout::kLeftPanel);
  const LayoutRect onLeft = page < 0 ? LayoutRect{0, 0, 0, 0} : layoutRect(t, page);
  const LayoutRect c = layoutRect(t, control);
  return {window.x + left.x + onLeft.x + c.x + c.width / 2,
          window.y + t[layout::kTitleBarHeight] + left.y + onLeft.y + c.y + c.height / 2};
}

TEST(Package, InstalledProgramsKeepEachUsersFilesInTheirXdgFolders) {
  ASSERT_FALSE(gRoot.empty());
  ASSERT_NE(std::getenv("DISPLAY"), nullptr);
  const std::string bin = gRoot + "/usr/bin/";
  const std::string home = gScratch + "/home";
  fs::create_directories(home);
  fs::create_directories(gScratch + "/run");
  const auto installedBefore = treeOf(gRoot);

  // The installed ASIO driver, registered without naming it, is what ASIO hosts find.
  const std::string regsvrLog = gScratch + "/regsvr.log";
  const pid_t regsvr = start({bin + "norix-regsvr"}, regsvrLog);
  EXPECT_EQ(waitFor(regsvr, 10000ms), 0) << readFile(regsvrLog);
  EXPECT_NE(readFile(regsvrLog).find(gRoot + "/usr/lib/norix/libnorixAudioDriverasioPro.so"), std::string::npos)
      << readFile(regsvrLog);
  const std::string listLog = gScratch + "/asio-host.log";
  const pid_t list = start({bin + "asio-host", "list"}, listLog);
  EXPECT_EQ(waitFor(list, 10000ms), 0) << readFile(listLog);
  EXPECT_NE(readFile(listLog).find("norixAudioDriverasioPro"), std::string::npos) << readFile(listLog);

  const std::string norixdLog = gScratch + "/norixd.log";
  const pid_t norixd = start({bin + "norixd", "--virtual", "r700", "--no-jack"}, norixdLog);
  ASSERT_GT(norixd, 0);
  ASSERT_TRUE(eventually([&] { return readFile(norixdLog).find("norixd: ready") != std::string::npos; }, 10000ms))
      << readFile(norixdLog);

  const std::string panelLog = gScratch + "/panel.log";
  const pid_t panel = start({bin + "norix-control-panel"}, panelLog);
  ASSERT_GT(panel, 0);
  std::optional<Point> window;
  ASSERT_TRUE(eventually([&] { return (window = windowAt("--pid " + std::to_string(panel))).has_value(); }, 15000ms))
      << readFile(panelLog);
  std::this_thread::sleep_for(2000ms);  // the library's first events and the first paint

  // A dock groups the window with its menu entry by the entry's StartupWMClass.
  const std::string wmClass = keyOf(readFile(gRoot + "/usr/share/applications/norix-control-panel.desktop"), "StartupWMClass");
  std::string escaped;  // as xprop shows a STRING: bytes above 127 in octal
  for (unsigned char c : wmClass) {
    char octal[8];
    std::snprintf(octal, sizeof octal, "\\%03o", c);
    escaped += c < 128 ? std::string(1, char(c)) : std::string(octal);
  }
  const Output classes = shell("for w in $(xdotool search --onlyvisible --pid " + std::to_string(panel) +
                               "); do xprop -id $w WM_CLASS; done");
  EXPECT_NE(classes.text.find("\"" + escaped + "\""), std::string::npos) << wmClass << "\n" << classes.text;
  // The main window alone (the README shows it as docs/panel.png).
  const LayoutTable& small = smallLayoutTable();
  saveScreen("package_installed_panel.png", std::to_string(small[layout::kWindowWidth]) + "x" +
                                                std::to_string(small[layout::kWindowHeight]) + "+" +
                                                std::to_string(window->x) + "+" + std::to_string(window->y));

  // A hotkey: the sound pad ("特效声音"), the first sound's hotkey menu, "小键盘 1" by the keyboard.
  click(onPage(*window, -1, layout::kSoundEffectButton));
  const LayoutTable& t = smallLayoutTable();
  const LayoutRect grid = layoutRect(t, layout::kSoundGridViewport);
  Point menuButton = onPage(*window, layout::kSoundPadPage, layout::kSoundGridViewport);
  // The first sound button's menu button: (110, 20) of the button, 5 below the grid's top, 20 x 20.
  menuButton.x += -grid.width / 2 + 110 + 10;
  menuButton.y += -grid.height / 2 + 5 + 20 + 10;
  const std::string hotkeys = home + "/.config/norix/setting/hotkey.xml";
  const std::string keypad1 = "key=\"" + std::to_string(norix::panel::hotkeyOf(norix::panel::kVkNumpad1, false, false, false)) + "\"";
  for (int attempt = 0; attempt < 3 && readFile(hotkeys).find(keypad1) == std::string::npos; ++attempt) {
    click(menuButton);
    std::this_thread::sleep_for(400ms);
    shell("xdotool key Down Down Return");
    eventually([&] { return readFile(hotkeys).find(keypad1) != std::string::npos; }, 2000ms);
  }
  saveScreen("package_installed_hotkey.png");
  EXPECT_NE(readFile(hotkeys).find(keypad1), std::string::npos) << readFile(hotkeys) << readFile(panelLog);

  // A preset: the hardware page's "常用效果设置", "保存当前效果", the name "KTV", confirmed.
  click(onPage(*window, -1, layout::kHardwareModeButton));
  std::optional<Point> presets;
  for (int attempt = 0; attempt < 10 && !presets; ++attempt) {
    click(onPage(*window, layout::kHardwarePage, layout::kCommonEffectButton));
    eventually([&] { return (presets = windowAt("--name 常用效果设置")).has_value(); }, 1000ms);
  }
  ASSERT_TRUE(presets) << "the common-effect window opens once the device is found\n" << readFile(panelLog);
  std::this_thread::sleep_for(300ms);
  const int presetTitle = norix::panel::images::kTitleCommonEffect.size.height;
  click({presets->x + 12 + 114 / 2, presets->y + presetTitle + 62 + 46 / 2});  // "保存当前效果" at (12, 62), 114 x 46
  std::optional<Point> names;
  ASSERT_TRUE(eventually([&] { return (names = windowAt("--name 输入效果名字")).has_value(); }, 3000ms));
  std::this_thread::sleep_for(300ms);
  const int nameTitle = norix::panel::images::kTitleEffectName.size.height;
  click({names->x + 110 + 130 / 2, names->y + nameTitle + 80 + 30 / 2});  // the name's editor at (110, 80), 130 x 30
  shell("xdotool type KTV");
  saveScreen("package_installed_preset_name.png");
  click({names->x + 93 + 114 / 2, names->y + nameTitle + 130 + 46 / 2});  // "确定" at (93, 130), 114 x 46
  const std::string presetFile = home + "/.config/norix/setting/para.bin";
  const std::string ktv("K\0T\0V\0", 6);
  EXPECT_TRUE(eventually([&] { return readFile(presetFile).find(ktv) != std::string::npos; }, 3000ms))
      << "para.bin holds the preset named in UTF-16\n" << readFile(panelLog);
  saveScreen("package_installed_preset_saved.png");

  stop(panel);
  stop(norixd);

  // Everything the user has lies in the XDG folders: settings in ~/.config/norix,
  // the effect library and the sounds, copied from the shipped ones, in ~/.local/share/norix.
  EXPECT_TRUE(fs::exists(home + "/.config/norix/registry.db"));
  EXPECT_TRUE(fs::exists(home + "/.local/share/norix/effect/default.filtergraph"));
  EXPECT_FALSE(fs::is_empty(home + "/.local/share/norix/sound"));
  EXPECT_EQ(treeOf(gRoot), installedBefore) << "nothing written under the installed tree";
}

}  // namespace
}  // namespace norix::packaging
