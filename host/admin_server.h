#pragma once
// The admin socket of norixd ("norixd.admin" in the runtime directory, mode
// 0600): what a cable and a firmware update do to the virtual devices, on
// command. One SOCK_SEQPACKET message is one command line; the reply is one
// message, "ok" or "ok TEXT" on success and "error TEXT" otherwise.
//
// Commands (DEVICE: an instance name such as "vdev2" or a cable number; the
// first device when left out):
//   list                         one line per device: cable, model, instance, state
//   plug [MODEL]                 the first device is plugged again (a replug when it is
//                                plugged); with MODEL a new device of that model
//   unplug [DEVICE]              surprise removal
//   firmware [DEVICE]            re-enumerates into the firmware-download state
//   normal [DEVICE]              re-enumerates back into normal operation
//   counters [DEVICE]            the driver's counters, one "NAME VALUE" line each
//                                (host/driver_counters.h)
//   fail-input N [DEVICE]        the next N input transfers fail
//   fail-output N [DEVICE]       the next N output transfers fail
//   stall in|out|int-in|int-out|ADDRESS [DEVICE]
//                                the endpoint stalls until the driver resets its pipe
//   hid-block, hid-info, hid-set, hid-battery, hid-charge, hid-offer, hid-withdraw, hid-sound,
//   hid-update
//                                the device's HID firmware (device/hid_admin.h)
//
// Commands run one at a time on the admin thread, which polls every client: an
// idle client holds up nobody, and one that stays silent for 10 s is dropped. At
// most 64 clients are served at once, 8 of them from one process.
#include <functional>
#include <string>
#include <thread>

namespace norix::host {

// Longest command line, in bytes.
inline constexpr size_t kAdminCommandMaxBytes = 4096;

class AdminServer {
 public:
  using Handler = std::function<std::string(const std::string& command)>;

  explicit AdminServer(Handler handler) : handler_(std::move(handler)) {}
  ~AdminServer() { stop(); }
  AdminServer(const AdminServer&) = delete;
  AdminServer& operator=(const AdminServer&) = delete;

  bool start(const std::string& path, std::string& error);
  // Stops serving and removes the socket.
  void stop();

 private:
  void loop();

  Handler handler_;
  std::string path_;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  std::thread thread_;
};

// The reply to one received message of `bytes` bytes (its whole length, as received):
// a message over kAdminCommandMaxBytes is refused unread (only that many need be at
// `message`); otherwise its trailing line breaks go and the handler answers the rest.
std::string adminReply(const AdminServer::Handler& handler, const char* message, size_t bytes);

}  // namespace norix::host
