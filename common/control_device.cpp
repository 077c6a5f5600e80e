#include "common/control_device.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "common/control_connection.h"
#include "common/control_records.h"
#include "common/debug_output.h"
#include "common/device_interfaces.h"

namespace norix {

using devices::DeviceInfoData;
using devices::DeviceInfoSet;
using devices::DeviceInterfaceData;
using devices::DeviceProperty;

// Debug texts of each variant; nullptr: the variant says nothing there.
struct ControlDevice::Messages {
  // message adds the line break even to a text that already ends in one.
  bool lineBreakAfterEach;
  const char* invalidSet;
  const char* noMatch;
  const char* searchFailed[2];
  const char* pathFailed[2];
  const char* instanceBufferFailed;
  const char* noInterfaceZero;
  const char* opened;
  const char* openFailed;  // printf format with the system error code
  const char* noHandle;
  size_t serviceBufferBytes;
  bool readsFriendlyName;
  // Chooses begin instead of call in sendRequest, so a request the driver leaves pending returns
  // at once instead of being waited for.
  bool overlapped;
  // When set, a failed open leaves the object closed; otherwise the earlier connection stays in
  // use until a new one replaces it.
  bool closesBeforeOpen;
};

namespace {

constexpr size_t kFriendlyNameBufferBytes = 256;

constexpr ControlDevice::Messages kServiceConsole = {
    true,
    "Invalid handle info value",
    "get info  really fail",
    {"Get device info fail", "Open Device Fail\n"},
    {"Get device detail fail", "Open Device Fail\n"},
    nullptr,
    nullptr,
    "Open Device success\n",
    "Can't open asio device %08X\n",
    "xmos device handle is NULL",
    256,
    false,
    false,
    true,
};

constexpr ControlDevice::Messages kControlPanel = {
    false,
    nullptr,
    nullptr,
    {"Open kernel device fail.", nullptr},
    {"Open kernel device fail.", nullptr},
    "get device info detail 4",
    "get device info detail 9",
    "open device success.",
    "can't open device, last err: %08X",
    "xmos device handle is NULL",
    256,
    true,
    true,
    false,
};

constexpr ControlDevice::Messages kAsioDriver = {
    false, nullptr, nullptr, {nullptr, nullptr}, {nullptr, nullptr}, nullptr, nullptr, nullptr, nullptr, nullptr,
    128,   false,   true,    false,
};

const ControlDevice::Messages& messagesOf(ControlVariant variant) {
  switch (variant) {
    case ControlVariant::ServiceConsole:
      return kServiceConsole;
    case ControlVariant::ControlPanel:
      return kControlPanel;
    case ControlVariant::AsioDriver:
      break;
  }
  return kAsioDriver;
}

}  // namespace

std::optional<std::string> controlDevicePath(std::string_view interfacePath) {
  char path[kDevicePathChars] = {};
  // The strict limit leaves at least one zero after the copied text, which strrchr and the final
  // string depend on.
  if (interfacePath.size() >= kDevicePathChars) return std::nullopt;
  std::memcpy(path, interfacePath.data(), interfacePath.size());
  // Everything through the last slash is kept: "/a/bc" has it at index 2, so keep is 3 and
  // kControlReference follows "/a/".
  const char* separator = std::strrchr(path, '/');
  // Without a separator the reference string is taken to start after the first character.
  const size_t keep = separator != nullptr ? size_t(separator - path) + 1 : (path[0] != '\0' ? 1 : 0);
  const size_t suffix = std::strlen(kControlReference);
  if (keep + suffix + 1 > kDevicePathChars) return std::nullopt;
  std::memcpy(path + keep, kControlReference, suffix + 1);
  return std::string(path);
}

ControlDevice::ControlDevice(ControlVariant variant) : variant_(variant), messages_(messagesOf(variant)) {}

ControlDevice::ControlDevice(ControlVariant variant, std::string runtimeDir)
    : variant_(variant), messages_(messagesOf(variant)), runtimeDir_(std::move(runtimeDir)) {}

ControlDevice::~ControlDevice() = default;

std::string ControlDevice::runtimeDir() const { return runtimeDir_ ? *runtimeDir_ : devices::defaultRuntimeDir(); }

void ControlDevice::message(const char* text) const {
  if (text == nullptr) return;
  if (messages_.lineBreakAfterEach)
    debugOutput(std::string(text) + "\n");
  else
    debugOutput(text);
}

bool ControlDevice::search(std::string& instanceId) {
  // A search that finds nothing leaves no name of an earlier device behind.
  friendlyName_.clear();
  std::unique_ptr<DeviceInfoSet> set =
      DeviceInfoSet::getClassDevices(runtimeDir(), devices::kAudioCategory, {},
                                     devices::DIGCF_PRESENT | devices::DIGCF_DEVICEINTERFACE, &refusal_);
  if (!set) {
    message(messages_.invalidSet);
    return false;
  }
  std::vector<char> service(messages_.serviceBufferBytes);
  DeviceInfoData device;
  for (uint32_t index = 0; set->enumDeviceInfo(index, device); ++index) {
    std::fill(service.begin(), service.end(), '\0');
    // A device whose service cannot be read ends the search: later devices are not looked at.
    if (!set->getDeviceRegistryProperty(device, DeviceProperty::Service, service.data(), service.size(), nullptr))
      return false;
    if (!devices::equalsIgnoringCase(service.data(), kServiceName)) continue;
    friendlyName_.clear();
    if (messages_.readsFriendlyName) {
      char name[kFriendlyNameBufferBytes] = {};
      if (set->getDeviceRegistryProperty(device, DeviceProperty::FriendlyName, name, sizeof name, nullptr))
        friendlyName_ = name;
    }
    size_t size = 0;
    set->getDeviceInstanceId(device, nullptr, 0, &size);
    std::unique_ptr<char[]> id(new (std::nothrow) char[size == 0 ? 1 : size]());
    if (!id) {
      message(messages_.instanceBufferFailed);
      return false;
    }
    set->getDeviceInstanceId(device, id.get(), size, nullptr);
    instanceId = id.get();
    matchedDevice_ = device.index;
    infoSet_ = std::move(set);
    return true;
  }
  message(messages_.noMatch);
  return false;
}

// Starts a second lookup limited to the instance id that search found, and takes only the first
// interface there. It also needs mutex_ held, as it writes interfaceDetail_.
bool ControlDevice::derivePath(const std::string& instanceId, std::string& path) {
  std::unique_ptr<DeviceInfoSet> set =
      DeviceInfoSet::getClassDevices(runtimeDir(), devices::kAudioCategory, instanceId, devices::DIGCF_DEVICEINTERFACE);
  DeviceInterfaceData interface;
  if (!set || !set->enumDeviceInterfaces(nullptr, devices::kAudioCategory, 0, interface)) {
    message(messages_.noInterfaceZero);
    return false;
  }
  size_t size = 0;
  set->getDeviceInterfaceDetail(interface, nullptr, 0, &size);
  if (size == 0) return false;
  std::vector<char> detail(size, '\0');
  if (!set->getDeviceInterfaceDetail(interface, detail.data(), detail.size(), nullptr)) return false;
  interfaceDetail_ = detail.data();
  path = interfaceDetail_;
  return true;
}

bool ControlDevice::open() {
  std::lock_guard lock(mutex_);
  if (messages_.closesBeforeOpen) handle_.reset();
  refusal_.clear();
  std::string instanceId;
  if (!search(instanceId)) {
    // A refused directory is said in so many words, whatever else the variant says.
    if (!refusal_.empty()) debugOutput("refused: " + refusal_ + "\n");
    infoSet_.reset();
    message(messages_.searchFailed[0]);
    message(messages_.searchFailed[1]);
    return false;
  }
  std::string interfacePath;
  if (!derivePath(instanceId, interfacePath)) {
    interfaceDetail_.clear();
    message(messages_.pathFailed[0]);
    message(messages_.pathFailed[1]);
    return false;
  }
  int error = ENAMETOOLONG;
  std::unique_ptr<transport::ControlConnection> connection;
  if (std::optional<std::string> controlPath = controlDevicePath(interfacePath)) {
    path_ = *controlPath;
    connection = transport::ControlConnection::connect(path_, error, &refusal_, requestTimeoutMs_);
  }
  if (!connection) {
    if (!refusal_.empty()) debugOutput("refused: " + refusal_ + "\n");
    if (messages_.openFailed != nullptr) {
      char text[128];
      std::snprintf(text, sizeof text, messages_.openFailed, unsigned(error));
      message(text);
    }
    return false;
  }
  handle_ = std::move(connection);
  message(messages_.opened);
  return true;
}

void ControlDevice::close() {
  std::shared_ptr<transport::ControlConnection> last;
  {
    std::lock_guard lock(mutex_);
    // Moving out empties handle_, so isOpen is false at once, while the destructor, which closes
    // the socket, runs after the lock is released.
    last = std::move(handle_);
  }
  // `last` goes here, or with the last request still in progress on another thread.
}

bool ControlDevice::isOpen() const {
  std::lock_guard lock(mutex_);
  return handle_ != nullptr;
}

int ControlDevice::sendRequest(uint32_t code, const uint8_t* request, uint8_t* reply, uint32_t bytes, NtStatus* status) {
  std::shared_ptr<transport::ControlConnection> connection;
  {
    std::lock_guard lock(mutex_);
    connection = handle_;
  }
  if (!connection) {
    message(messages_.noHandle);
    if (status != nullptr) *status = STATUS_INVALID_PARAMETER;
    return -1;
  }
  const transport::ControlConnection::Result result =
      messages_.overlapped ? connection->begin(code, request, bytes, reply, bytes)
                           : connection->call(code, request, bytes, reply, bytes);
  if (status != nullptr)
    *status = result.delivered ? result.status : result.timedOut ? STATUS_IO_TIMEOUT : STATUS_DEVICE_NOT_CONNECTED;
  // The caller's reply buffer is its own again once this returns.
  if (result.delivered && result.status == STATUS_PENDING) connection->abandon(result.requestId);
  // On an overlapped handle a request left pending is a false result of the call.
  return result.delivered && ntSuccess(result.status) && result.status != STATUS_PENDING ? 0 : -2;
}

// Request and reply are both fixed at kWireRequestBytes; the caller passes no length, so each
// buffer must be at least that long.
int ControlDevice::sendWireRequest(const uint8_t* request, uint8_t* reply, NtStatus* status) {
  return sendRequest(IOCTL_WIRE_CHANNEL, request, reply, uint32_t(kWireRequestBytes), status);
}

int ControlDevice::sendFormatRequest(const uint8_t* request, uint8_t* reply, NtStatus* status) {
  return sendRequest(IOCTL_FORMAT_CHANNEL, request, reply, uint32_t(kFormatRequestBytes), status);
}

// Unlike the wire and format requests, the length is the caller's, and it applies to both buffers.
int ControlDevice::sendAsioRequest(const uint8_t* request, uint8_t* reply, uint32_t bytes, NtStatus* status) {
  return sendRequest(IOCTL_ASIO_CHANNEL, request, reply, bytes, status);
}

void ControlDevice::setRequestTimeout(int milliseconds) {
  std::lock_guard lock(mutex_);
  requestTimeoutMs_ = milliseconds;
}

std::string ControlDevice::refusal() const {
  std::lock_guard lock(mutex_);
  return refusal_;
}

// Empty unless the variant reads the name and the last search matched a device.
std::string ControlDevice::friendlyName() const {
  std::lock_guard lock(mutex_);
  return friendlyName_;
}

std::string ControlDevice::devicePath() const {
  std::lock_guard lock(mutex_);
  return path_;
}

}  // namespace norix
