#pragma once
// An input sink that does with each block what the mixer does with the device's
// own path: the output block carries the first output-frame bytes of every input
// frame, its packet lengths are the input lengths scaled from input to output
// frame size, and it goes to the filled packet list before the output stream is
// asked to send. Used where the real mixer is not under test.
#include <atomic>
#include <cstdint>
#include <cstring>

#include "driver/mixer.h"
#include "driver/usb_device.h"
#include "driver/usb_stream.h"

namespace norix::driver::testing {

class MirrorSink final : public InputSink {
 public:
  MirrorSink(uint32_t inputFrameBytes, uint32_t outputFrameBytes, OutPacketList& filled, OutPacketList& free)
      : inFrame_(inputFrameBytes), outFrame_(outputFrameBytes), filled_(filled), free_(free) {}

  void attach(UsbDevice& device) { device_ = &device; }

  void processInput(const uint8_t* data, uint32_t bytes, const uint32_t* packetLengths,
                    uint32_t packetCount) override {
    // Completion context.
    ++blocks;
    const uint32_t frames = bytes / inFrame_;
    lastBytes = bytes;
    lastFrames = frames;
    lastPacketCount = packetCount;
    std::memcpy(lastLengths, packetLengths, sizeof lastLengths);
    if (bytes > kGatherBytes || packetCount > kMaxPacketsPerTransfer) ++outOfRange;

    if (OutPacket* packet = free_.pop()) {
      // Locals: each use of a member of this polymorphic sink would be a type check of its
      // own under the undefined-behaviour sanitizer, in loops over every frame and packet.
      const uint32_t in = inFrame_, out = outFrame_;
      const uint32_t fit = frames < kMixBufferBytes / out ? frames : kMixBufferBytes / out;
      uint8_t* to = packet->data;
      if (in == out) {
        std::memcpy(to, data, size_t(fit) * out);  // frame by frame, at once
      } else if (out < in) {
        for (uint32_t f = 0; f < fit; ++f) std::memcpy(to + size_t(f) * out, data + size_t(f) * in, out);
      } else {
        // Wider output frames: the whole block is silence, then each input frame over its start.
        std::memset(to, 0, size_t(fit) * out);
        for (uint32_t f = 0; f < fit; ++f) std::memcpy(to + size_t(f) * out, data + size_t(f) * in, in);
      }
      packet->byteCount = frames * out;
      packet->packetCount = packetCount;
      if (in == out) {
        std::memcpy(packet->packetLengths, packetLengths, sizeof packet->packetLengths);
      } else {
        for (int i = 0; i < kOutPacketMaxPackets; ++i) packet->packetLengths[i] = packetLengths[i] * out / in;
      }
      filled_.push(packet);
    } else {
      ++lost;
    }
    if (device_ != nullptr) device_->sendQueuedOutput();
  }

  std::atomic<uint32_t> blocks{0};
  std::atomic<uint32_t> lost{0};
  std::atomic<uint32_t> outOfRange{0};
  uint32_t lastBytes = 0;
  uint32_t lastFrames = 0;
  uint32_t lastPacketCount = 0;
  uint32_t lastLengths[kOutPacketMaxPackets] = {};

 private:
  const uint32_t inFrame_;
  const uint32_t outFrame_;
  OutPacketList& filled_;
  OutPacketList& free_;
  UsbDevice* device_ = nullptr;
};

}  // namespace norix::driver::testing
