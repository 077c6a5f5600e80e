#include "device/models.h"

namespace norix::device {

namespace {

// Endpoint sizes: a packet must hold the frames of one (micro)frame at the
// highest rate the model clocks, and the output endpoint also the silence
// packets a host sends while it has nothing queued (144 bytes at high speed,
// 192 at full speed). The 32-bit models report 384-byte input packets, which
// is what lets a host size its input packets for 96000 Hz.
constexpr Model kModels[] = {
    // name        vendor  product release   in out  bytes inMax outMax hid    fw     shift  rates
    {"r700", 0x0416, 0x129B, kUsb20Release, 2, 2, 2, 192, 192, true, false, false, {44100, 48000, 96000}, "R700"},
    {"r700-4ch", 0x0416, 0x129B, kUsb11Release, 4, 2, 2, 384, 192, true, false, true, {44100, 48000, 0}, "R700"},
    // The first R700s: hardware 3.x.
    {"r700-old", 0x0416, 0x129B, kUsb20Release, 2, 2, 2, 192, 192, true, false, false, {44100, 48000, 96000}, "R700",
     "3.2.0"},
    {"r7s", 0x0416, 0x12A4, kUsb20Release, 2, 2, 2, 192, 192, true, false, false, {44100, 48000, 96000}, "R7S"},
    {"r6s", 0x0C45, 0x1C7D, kUsb20Release, 2, 2, 2, 192, 192, true, false, false, {44100, 48000, 96000}, "R6S"},
    {"xmos6", 0x20B1, 0x0008, kUsb20Release, 6, 6, 4, 384, 384, false, false, false, {44100, 48000, 96000},
     "XMOS 6x6"},
    {"xmos8", 0x0416, 0x0003, kUsb20Release, 8, 8, 4, 384, 384, false, false, false, {44100, 48000, 96000},
     "XMOS 8x8"},
    {"fullspeed", 0x0416, 0x129D, kUsb11Release, 2, 2, 2, 192, 192, true, false, false, {44100, 48000, 0},
     "R700 FS"},
    // An R700 that starts in its firmware-download state and returns as an R700.
    {"firmware", 0x0416, 0x129B, kUsb20Release, 2, 2, 2, 192, 192, true, true, false, {44100, 48000, 96000}, "R700"},
};

}  // namespace

bool Model::supportsRate(uint32_t hz) const {
  if (hz == 0) return false;
  for (uint32_t rate : rates)
    if (rate == hz) return true;
  return false;
}

std::span<const Model> models() { return kModels; }

const Model* findModel(std::string_view name) {
  for (const Model& model : kModels)
    if (model.name == name) return &model;
  return nullptr;
}

}  // namespace norix::device
