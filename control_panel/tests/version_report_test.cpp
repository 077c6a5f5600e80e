// The version report's text for given inputs, and how the inputs are read
// from this system.
#include "control_panel/shell/version_report.h"

#include <gtest/gtest.h>

namespace norix::panel {
namespace {

// Checks the version report from both ends: the exact text composed from filled-in inputs, and the
// helpers that read those inputs from system strings. The first two tests fill the input struct by
// hand and compare the composed text, so they depend on nothing installed on the machine. The last
// one feeds sample strings straight to the parsers and the INF path chooser. Labels, indentation
// and CRLF line ends are all part of the expected text.
TEST(VersionReport, LinesForGivenInputs) {
  VersionReportInputs in;
  in.panelVersion = "1.0.0";
  in.device = {"Velmo直播声卡", "R700", "1.0.6", "4.1.0", "VMR70000000001"};
  in.driverVer = "12/18/2024,1.0.9.0";
  in.friendlyName = "norix R700";
  in.driverVersionCode = 109;
  in.system = {10, 0, "Windows 10", true};
  EXPECT_EQ(composeVersionReport(in),
            "控制面板:1.0.0\r\n\r\n"
            "设备信息:\r\n  名字:Velmo直播声卡\r\n  型号:R700\r\n  固件版本:1.0.6\r\n  硬件版本:4.1.0\r\n"
            "  序列号:VMR70000000001\r\n"
            "\r\n驱动信息:\r\n  驱动版本:12/18/2024,1.0.9.0\r\n  设备名字:norix R700\r\n  驱动版号:109\r\n"
            "\r\n系统信息:\r\n  系统版本:10.0\r\n  对应系统:Windows 10\r\n  系统位数:64位系统\r\n");
}

TEST(VersionReport, NoDeviceLeavesTheLabelsAndNoStatusLeavesTheCode) {
  VersionReportInputs in;
  in.system = {6, 1, "Debian GNU/Linux 12 (bookworm)", false};
  const std::string text = composeVersionReport(in);
  // Each needle starts and ends with a line break, so a label matches only when it fills its line
  // and any stray value after it fails the test.
  for (const char* line : {"\r\n  名字:\r\n", "\r\n  型号:\r\n", "\r\n  固件版本:\r\n", "\r\n  硬件版本:\r\n",
                           "\r\n  序列号:\r\n", "\r\n  系统版本:6.1\r\n", "\r\n  系统位数:32位系统\r\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  EXPECT_EQ(text.find("驱动版号"), std::string::npos) << "no status read: no driver code line";
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix check.
  EXPECT_EQ(text.rfind("控制面板:\r\n", 0), 0u) << "a missing version file gives an empty version";
}

TEST(VersionReport, SystemFacts) {
  const struct {
    const char* release;
    bool ok;
    int major, minor;
  } releases[] = {{"6.1.0-18-amd64", true, 6, 1}, {"10.0", true, 10, 0}, {"5.15.153.1-microsoft", true, 5, 15},
                  {"weird", false, 0, 0}};
  for (const auto& r : releases) {
    int major = 0, minor = 0;
    EXPECT_EQ(parseKernelRelease(r.release, major, minor), r.ok) << r.release;
    // The numbers are compared only after a successful parse, so a failed parse may leave anything
    // in them.
    if (r.ok) {
      EXPECT_EQ(major, r.major) << r.release;
      EXPECT_EQ(minor, r.minor) << r.release;
    }
  }
  const struct {
    const char* text;
    const char* name;
  } releasesFiles[] = {
      {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"NAME=Arch\nVERSION_ID=rolling\n", "Arch rolling"},
      {"NAME='Alpine'\n", "Alpine"},
      {"", "未知版本"},
  };
  // PRETTY_NAME wins when present, otherwise NAME and VERSION_ID are joined by a space, and empty
  // text gives the fallback name.
  for (const auto& r : releasesFiles) EXPECT_EQ(osReleaseName(r.text), r.name);
  EXPECT_TRUE(machineIs64Bit("x86_64"));
  EXPECT_TRUE(machineIs64Bit("aarch64"));
  EXPECT_FALSE(machineIs64Bit("i686"));
  EXPECT_FALSE(machineIs64Bit("armv7l"));
  EXPECT_STREQ(driverInfFor(6), "drv/64/norixAudioDriverPro.inf");
  EXPECT_STREQ(driverInfFor(10), "win10_driver/64/norixAudioDriverPro.inf") << "a 10.x system reads the win10 INF";
}

}  // namespace
}  // namespace norix::panel
