#pragma once
// Device-interface discovery over the device directory: what SetupAPI's device
// information sets are to the programs on Windows.
//
// The driver host publishes one folder per device instance under the runtime
// directory. Each folder holds a properties file and one socket per enabled
// device interface, named by the interface's reference string. The properties
// file is lines of "key=value":
//
//   seq=3                              enumeration order among the devices
//   instance=USB\VID_0416&PID_129B\vdev3
//   service=vlr700prosrv
//   friendly=norix R700
//   hardware_id=USB\VID_0416&PID_129B&REV_0200     (one line per id, most specific first)
//   interface={6994AD04-93EF-11D0-A3CC-00A0C9223196},{...} xmosctl
//                                      categories, a space, the reference string
//
// A device's properties are read when its set is made; a property that is not
// in the file cannot be read. Calling context: any ordinary thread.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace norix::devices {

inline constexpr char kPropertiesFileName[] = "properties";
inline constexpr char kAudioCategory[] = "{6994AD04-93EF-11D0-A3CC-00A0C9223196}";

// NORIX_RUNTIME_DIR when set, else $XDG_RUNTIME_DIR/norix, else /tmp/norix-<uid>.
std::string defaultRuntimeDir();

// What a client trusts before it talks to a device: the folder it found the device
// in and the socket it connects to belong to its own user and nobody else may write
// to them, and the process answering on the socket runs as that user. Each check
// returns false with a one-line `why` naming the path (or peer) and the reason.
//
// A folder (followed when a link: the folder itself is what counts), and its owner and mode.
bool isPrivateFolder(const std::string& path, std::string& why);
// A socket (never followed as a link), its owner and mode, and the folder it is in.
bool isPrivateSocket(const std::string& path, std::string& why);
// The peer of a connected Unix socket runs as this user (SO_PEERCRED).
bool peerIsOwnUser(int fd, const std::string& path, std::string& why);

// Flags of getClassDevices.
inline constexpr uint32_t DIGCF_PRESENT = 0x02;
inline constexpr uint32_t DIGCF_DEVICEINTERFACE = 0x10;

enum class DeviceProperty { Service, FriendlyName, HardwareIds };

// One device of a set, by its position.
struct DeviceInfoData {
  uint32_t index = 0;
};

// One device interface of a set.
struct DeviceInterfaceData {
  uint32_t device = 0;  // index of its device in the set
  uint32_t interface = 0;
};

// What a properties file says about one device.
struct DeviceRecord {
  std::string folder;  // full path of the device's folder
  uint64_t sequence = 0;
  bool hasService = false;
  std::string instanceId;
  std::string service;
  std::string friendlyName;
  bool hasFriendlyName = false;
  std::vector<std::string> hardwareIds;
  struct Interface {
    std::vector<std::string> categories;
    std::string referenceString;
  };
  std::vector<Interface> interfaces;
};

// Reads and writes the properties file's text. parseProperties ignores lines it
// does not know; false when the text names no instance.
bool parseProperties(std::string_view text, DeviceRecord& out);
std::string formatProperties(const DeviceRecord& record);

class DeviceInfoSet {
 public:
  // The devices of the runtime directory that have an interface of `category`
  // (a GUID in braces, any letter case), in enumeration order; with a non-empty
  // `instanceId`, only that device. DIGCF_DEVICEINTERFACE must be set. nullptr
  // for an invalid set: a missing or unreadable directory, or no flag; and for a
  // directory that is not this user's alone (isPrivateFolder), whose reason then
  // goes to `refusal` when given.
  static std::unique_ptr<DeviceInfoSet> getClassDevices(const std::string& runtimeDir, std::string_view category,
                                                        std::string_view instanceId, uint32_t flags,
                                                        std::string* refusal = nullptr);

  // false past the last device.
  bool enumDeviceInfo(uint32_t index, DeviceInfoData& data) const;

  // Copies the property, terminated, into `buffer`. false when the device has no
  // such property or the buffer is too small; `requiredSize` (when given) then
  // holds the size needed, terminator included (0 for a missing property).
  // Hardware ids come as a list of terminated strings ending with an empty one.
  bool getDeviceRegistryProperty(const DeviceInfoData& device, DeviceProperty property, char* buffer,
                                 size_t bufferSize, size_t* requiredSize) const;

  // The instance identifier, with the same buffer rules.
  bool getDeviceInstanceId(const DeviceInfoData& device, char* buffer, size_t bufferSize,
                           size_t* requiredSize) const;

  // The index-th interface of `category` over the whole set (device == nullptr)
  // or of one device. false past the last one.
  bool enumDeviceInterfaces(const DeviceInfoData* device, std::string_view category, uint32_t index,
                            DeviceInterfaceData& data) const;

  // The interface's device path (its socket in the device folder), with the same
  // buffer rules.
  bool getDeviceInterfaceDetail(const DeviceInterfaceData& data, char* buffer, size_t bufferSize,
                                size_t* requiredSize) const;

  const std::vector<DeviceRecord>& devices() const { return devices_; }

 private:
  std::vector<DeviceRecord> devices_;
  std::string category_;
};

// Case-insensitive comparison of ASCII text (GUIDs, service names).
bool equalsIgnoringCase(std::string_view a, std::string_view b);

}  // namespace norix::devices
