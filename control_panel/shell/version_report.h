#pragma once
// The version report ("导出版本信息"): what the panel, the device, the driver
// and the system are, written to the user's desktop for customer support.
//
// On this platform the system lines name the real system: the version is the
// kernel release's major.minor, the name the distribution's os-release name,
// the bitness the machine's.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace norix::panel {

inline constexpr char kVersionReportFile[] = "版本信息.txt";
// The alert after the export: "版本信息保存在" + where the file went + the request.
inline constexpr char kVersionReportSavedAt[] = "版本信息保存在";
inline constexpr char kVersionReportSendIt[] = "，请把此文件发给Velmo客服！";
inline constexpr char kVersionReportNotSaved[] = "版本信息未能保存到";
inline constexpr char kUnknownSystem[] = "未知版本";

struct SystemVersion {
  int major = 0;
  int minor = 0;
  std::string name;  // the system's own name
  bool is64Bit = false;
};

struct VersionReportInputs {
  std::string panelVersion;  // first line of current_version.txt
  // The device's name, model, firmware, hardware version and serial (UTF-8);
  // all empty without a hardware page or a device.
  std::array<std::string, 5> device;
  std::string driverVer;     // DriverVer of the INF
  std::string friendlyName;  // of the control device, as the device control client read it
  std::optional<uint32_t> driverVersionCode;  // status word 8, once the software page has read the status
  SystemVersion system;
};

// The report's text ("\r\n" line ends).
std::string composeVersionReport(const VersionReportInputs& inputs);

// major.minor of a kernel release such as "6.1.0-18-amd64"; false when it has none.
bool parseKernelRelease(const std::string& release, int& major, int& minor);
// PRETTY_NAME of an os-release text, else NAME and VERSION_ID, else "未知版本".
std::string osReleaseName(const std::string& osRelease);
bool machineIs64Bit(const std::string& machine);
// This system: uname() and /etc/os-release (else /usr/lib/os-release).
SystemVersion readSystemVersion();

// The INF whose DriverVer the report names: "drv/64/..." for a system major
// version below 10, else "win10_driver/64/...", relative to the program folder.
const char* driverInfFor(int systemMajor);
// The first line of a text file, without its line end; "" when missing or empty.
std::string firstLineOf(const std::string& path);

}  // namespace norix::panel
