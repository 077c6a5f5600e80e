/*
 * Collects facts about the kernel, the distribution and single text files, and lays them out as a
 * plain-text report. readSystemVersion feeds the results of uname() and os-release through the
 * small parsers here, while composeVersionReport touches no files and formats only what its caller
 * has gathered. A missing fact comes back as an empty string, a zero or kUnknownSystem, not as an
 * error.
 */
#include "control_panel/shell/version_report.h"

#include <sys/utsname.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "control_panel/shell/program_folder.h"

namespace norix::panel {

namespace {

// Must keep the order of VersionReportInputs::device, since one index picks both label and value.
constexpr const char* kDeviceLabels[5] = {"  名字:", "  型号:", "  固件版本:", "  硬件版本:", "  序列号:"};

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The value of KEY=value in an os-release text, quotes removed.
std::string osReleaseValue(const std::string& text, const std::string& key) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // Matching from position 0 with the "=" included keeps NAME from hitting PRETTY_NAME=; the
    // first matching line wins.
    if (line.rfind(key + "=", 0) != 0) continue;
    std::string value = line.substr(key.size() + 1);
    if (!value.empty() && value.back() == '\r') value.pop_back();
    // The size check keeps a lone quote from counting as both ends of a pair.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    return value;
  }
  return {};
}

}  // namespace

std::string composeVersionReport(const VersionReportInputs& in) {
  std::string text = "控制面板:" + in.panelVersion + "\r\n\r\n";
  text += "设备信息:\r\n";
  for (size_t i = 0; i < 5; ++i) text += std::string(kDeviceLabels[i]) + in.device[i] + "\r\n";
  text += "\r\n驱动信息:\r\n";
  text += "  驱动版本:" + in.driverVer + "\r\n";
  text += "  设备名字:" + in.friendlyName + "\r\n";
  if (in.driverVersionCode) text += "  驱动版号:" + std::to_string(*in.driverVersionCode) + "\r\n";
  char version[32];
  std::snprintf(version, sizeof version, "%d.%d", in.system.major, in.system.minor);
  text += "\r\n系统信息:\r\n";
  text += std::string("  系统版本:") + version + "\r\n";
  text += "  对应系统:" + in.system.name + "\r\n";
  text += std::string("  系统位数:") + (in.system.is64Bit ? "64位系统" : "32位系统") + "\r\n";
  return text;
}

bool parseKernelRelease(const std::string& release, int& major, int& minor) {
  // "6.1.0-18-amd64" gives 6 and 1; a bare "6" returns false, yet major is already set by then.
  return std::sscanf(release.c_str(), "%d.%d", &major, &minor) == 2;
}

std::string osReleaseName(const std::string& osRelease) {
  std::string name = osReleaseValue(osRelease, "PRETTY_NAME");
  if (!name.empty()) return name;
  name = osReleaseValue(osRelease, "NAME");
  const std::string version = osReleaseValue(osRelease, "VERSION_ID");
  // NAME=Debian with VERSION_ID=12 becomes "Debian 12".
  if (!name.empty()) return version.empty() ? name : name + " " + version;
  return kUnknownSystem;
}

bool machineIs64Bit(const std::string& machine) {
  for (const char* wide : {"x86_64", "amd64", "aarch64", "arm64", "ppc64", "ppc64le", "s390x", "riscv64", "mips64",
                           "loongarch64", "sparc64", "ia64"})
    if (machine == wide) return true;
  return false;
}

SystemVersion readSystemVersion() {
  SystemVersion version;
  utsname names{};
  // If uname() fails, the defaults stay: version 0.0 and not 64-bit.
  if (uname(&names) == 0) {
    parseKernelRelease(names.release, version.major, version.minor);
    version.is64Bit = machineIs64Bit(names.machine);
  }
  std::string osRelease = readText("/etc/os-release");
  if (osRelease.empty()) osRelease = readText("/usr/lib/os-release");
  version.name = osReleaseName(osRelease);
  return version;
}

const char* driverInfFor(int systemMajor) { return systemMajor < 10 ? kDriverInf : kWin10DriverInf; }

std::string firstLineOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  // getline removes only the "\n", so a file with "\r\n" line ends leaves this behind.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // A UTF-8 byte-order mark is not part of the version.
  if (line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
  return line;
}

}  // namespace norix::panel
