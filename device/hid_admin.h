#pragma once
// The virtual device's HID firmware on its bus, and the admin commands that
// work it as the buttons and the battery of a real device would.
//
// Admin commands (DEVICE as the driver host's admin socket takes it; the first
// device when left out):
//   hid-block [DEVICE]              "ok HEX": the 197-byte parameter block
//   hid-info [DEVICE]               "ok HEX": the 250-byte device information
//   hid-set BYTE VALUE [DEVICE]     a byte of the block changes on the device
//   hid-battery VALUE [DEVICE]      battery byte (0 none; level = VALUE + 200 against the panel's scale)
//   hid-charge VALUE [DEVICE]       charge byte (2 charging)
//   hid-offer FIRMWARE HARDWARE [TEXT...]
//                                   offers a firmware update to the first device; "\n" in
//                                   TEXT is a line break of the description; an error
//                                   while an update runs (it keeps its offer)
//   hid-withdraw [DEVICE]           drops an offer that has not started (an error while
//                                   an update runs)
//   hid-update stall|resume|fail [DEVICE]
//                                   a running update stalls (no progress), goes on, or
//                                   fails: the device restarts (silent for 2 s, so the
//                                   library loses it) and offers the update again
//   hid-sound SLOT [DEVICE]         "ok BYTES SUM": the effect sound in slot 1..9
// Texts are UTF-8 on the command line.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device/hid_protocol.h"
#include "device/virtual_device.h"

namespace norix::device {

// Gives the device its HID firmware: every report written to its interrupt-out
// pipe is answered by the returned protocol, which lives as long as the caller
// keeps it and the device (across unplugging and plugging, as the device's
// memory does). Time for the protocol is the steady clock.
std::shared_ptr<hid::HidProtocol> attachHidProtocol(VirtualDevice& device, uint32_t serialSeed);

// Finds the protocol of the device a selector names ("" for the first); nullptr with `error`.
using HidResolver = std::function<std::shared_ptr<hid::HidProtocol>(const std::string& selector, std::string& error)>;

// true when `verb` is one of the commands above.
bool isHidCommand(const std::string& verb);
// Runs one command given as words (the verb first); the reply text, "ok ..." or "error ...".
std::string hidCommand(const std::vector<std::string>& words, const HidResolver& resolve);

}  // namespace norix::device
