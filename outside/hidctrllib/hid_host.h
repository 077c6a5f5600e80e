#pragma once
// The host side of the HID report protocol (device/hid_protocol.h): commands
// with their answers, records read chunk by chunk, parameter writes as runs of
// changed bytes, and the streamed data of an effect-sound download.
//
// Calling context: the library's event thread only.
#include <array>
#include <cstdint>
#include <span>

#include "device/hid_protocol.h"
#include "outside/hidctrllib/report_channel.h"

namespace norix::hidctrl {

struct PollAnswer {
  uint8_t flags = 0;
  uint8_t battery = 0;
  uint8_t charge = 0;
  int progress = 0;
  uint8_t activity = hid::kIdle;
};

class HidHost {
 public:
  explicit HidHost(ReportChannel& channel) : channel_(channel) {}

  // Each false: the device did not answer (the report did not go out, or no
  // matching answer came after one repeat).
  bool hello();
  bool poll(PollAnswer& answer);
  bool readPara(std::array<uint8_t, hid::kParaBlockBytes>& block);
  bool readInfo(std::array<uint8_t, hid::kDeviceInfoBytes>& info);
  bool readUpdate(std::array<uint8_t, hid::kUpdateTextBytes>& texts);
  // Writes the bytes of `wanted` that differ from `known` (the device's block
  // as last read) and commits them; nothing at all when none differ.
  bool writePara(const std::array<uint8_t, hid::kParaBlockBytes>& wanted,
                 const std::array<uint8_t, hid::kParaBlockBytes>& known);

  // Effect-sound download. `status` is the device's answer (hid::Status).
  bool texiaoBegin(int slot, uint32_t size, std::span<const uint8_t> ansiName, uint8_t& status);
  // Streams the next data reports: 6 bytes each, so every piece but the last
  // must be a multiple of 6 bytes long. false when one did not go out.
  bool texiaoData(std::span<const uint8_t> bytes);
  bool texiaoEnd(uint32_t byteSum, uint8_t& status);

 private:
  // Sends `request` with the next sequence number and waits for its answer.
  bool exchange(hid::Report request, hid::Report& answer);
  // exchange() for a command answered with a status.
  bool status(const hid::Report& request, uint8_t& status);
  template <size_t N>
  bool readRecord(uint8_t command, std::array<uint8_t, N>& record);

  ReportChannel& channel_;
  uint8_t sequence_ = 0;
  uint8_t dataSequence_ = 0;
};

}  // namespace norix::hidctrl
