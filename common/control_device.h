#pragma once
// ControlDevice: the user-mode client of the driver's control device. Finds the
// device among the audio-category device interfaces by the driver's service
// name, opens its "xmosctl" interface and sends fixed-size requests. Built into
// the service console, the control panel and (its search and open steps) the
// ASIO driver; the variants differ as the Variant rows below say.
//
// Send results: 0 when the request succeeded, -2 when it failed (the driver
// refused it, the connection broke, or on an overlapped handle the driver left
// it pending), -1 without calling the device when no handle is held.
//
// Threads: open, close and the sends may be called from several threads at
// once on one object (the consoles' GUI, polling and watchdog threads share
// one). A close never waits for, and never cuts short, a request another
// thread is making: every send takes its own reference to the open connection
// under a short lock, so the connection's socket is closed only when the last
// request in progress on it has returned; requests that start after the close
// find no handle and return -1.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/ntstatus.h"

namespace norix {

namespace devices {
class DeviceInfoSet;
}
namespace transport {
class ControlConnection;
}

// Size of the buffer the device path is built in, in characters with the terminator.
inline constexpr size_t kDevicePathChars = 1024;

// The control device's path derived from an audio interface's path: the last
// component (after the last '/') replaced by "xmosctl"; without a separator the
// suffix goes after the first character. nullopt when the result would not fit
// kDevicePathChars.
std::optional<std::string> controlDevicePath(std::string_view interfacePath);

enum class ControlVariant {
  // Non-overlapped handle, closes a held handle at open, debug messages each with
  // a line break of its own.
  ServiceConsole,
  // Overlapped handle, reads and keeps the friendly name, its own debug messages.
  ControlPanel,
  // Overlapped handle, a 128-byte service-name buffer, no messages.
  AsioDriver,
};

class ControlDevice {
 public:
  // What differs between the variants: texts, buffer sizes, open mode.
  struct Messages;

  // The device directory is the default one (devices::defaultRuntimeDir()) read at each open.
  explicit ControlDevice(ControlVariant variant);
  ControlDevice(ControlVariant variant, std::string runtimeDir);
  ~ControlDevice();
  ControlDevice(const ControlDevice&) = delete;
  ControlDevice& operator=(const ControlDevice&) = delete;

  // Searches, derives the path and opens it. true when the device was found and opened.
  bool open();
  // Drops the handle; requests in progress on other threads finish first on the
  // connection, which closes after them.
  void close();
  bool isOpen() const;

  // IOCTL_WIRE_CHANNEL with 4096 bytes in and out.
  int sendWireRequest(const uint8_t* request, uint8_t* reply, NtStatus* status = nullptr);
  // IOCTL_FORMAT_CHANNEL with 128 bytes in and out.
  int sendFormatRequest(const uint8_t* request, uint8_t* reply, NtStatus* status = nullptr);
  // IOCTL_ASIO_CHANNEL with `bytes` (256, 16 or 61440) in and out; the ASIO driver's form.
  int sendAsioRequest(const uint8_t* request, uint8_t* reply, uint32_t bytes, NtStatus* status = nullptr);
  // Any of the three codes with `bytes` in and out, for the forms above do not
  // cover (the 256-byte WIRE_CONTROL_TRANSFER request).
  int sendRequest(uint32_t code, const uint8_t* request, uint8_t* reply, uint32_t bytes,
                  NtStatus* status = nullptr);

  // Every request waits at most this long for its reply (and an open as long for a
  // server that takes no connections); one that runs out of time fails with
  // STATUS_IO_TIMEOUT and is cancelled. Takes effect at the next open.
  static constexpr int kDefaultRequestTimeoutMs = 10000;
  void setRequestTimeout(int milliseconds);

  // Why the last open refused the device directory or the device's socket (not this
  // user's own, open to others' writes, served by another user); "" when it did not.
  std::string refusal() const;

  // Control panel: the matched device's friendly name ("" when not read).
  std::string friendlyName() const;
  // The path opened last ("" before a successful open).
  std::string devicePath() const;

  ControlVariant variant() const { return variant_; }

 private:
  bool search(std::string& instanceId);
  bool derivePath(const std::string& instanceId, std::string& path);
  void message(const char* text) const;
  std::string runtimeDir() const;

  const ControlVariant variant_;
  const Messages& messages_;
  std::optional<std::string> runtimeDir_;

  mutable std::mutex mutex_;  // guards every field below; never held across a request
  std::unique_ptr<devices::DeviceInfoSet> infoSet_;
  uint32_t matchedDevice_ = 0;
  std::string interfaceDetail_;
  std::string path_;
  std::string friendlyName_;
  std::string refusal_;
  int requestTimeoutMs_ = kDefaultRequestTimeoutMs;
  std::shared_ptr<transport::ControlConnection> handle_;
};

}  // namespace norix
