// The ASIO buffer service against the mixer: which blocks the USB input stream takes from the
// playback FIFO and appends to the capture FIFO, and how start, flush and the open-but-not-
// started state shape what the client reads. Each input transfer is completed by hand.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "common/control_records.h"
#include "common/routing_table.h"
#include "common/wire_format.h"
#include "driver/tests/driver_fixture.h"

namespace norix::driver {
namespace {

using testing::DriverFixture;
using Bytes = std::vector<uint8_t>;

// 4 ms transfers at 48000 Hz: 192 frames of 8 channels.
constexpr uint32_t kFramesPerTransfer = 192;

class AsioClient {
 public:
  explicit AsioClient(DriverFixture& fx) : fx_(fx) {}

  NtStatus open() {
    Bytes out(256, 0);
    const NtStatus status = fx_.send(IOCTL_ASIO_CHANNEL, request({ASIO_OPEN}, 256), out);
    token = loadI32(out.data());
    return status;
  }
  NtStatus start() {
    Bytes out(256, 0);
    return fx_.send(IOCTL_ASIO_CHANNEL, request({ASIO_START, token}, 256), out);
  }
  NtStatus close() {
    Bytes out(256, 0);
    return fx_.send(IOCTL_ASIO_CHANNEL, request({ASIO_CLOSE, token}, 256), out);
  }
  // The audio bytes one read returned.
  Bytes read() {
    Bytes out(kAsioDataRequestBytes, 0);
    EXPECT_EQ(fx_.send(IOCTL_ASIO_CHANNEL, request({ASIO_READ, token}, 256), out), STATUS_SUCCESS);
    const int32_t n = loadI32(out.data());
    return Bytes(out.begin() + 4, out.begin() + 4 + n);
  }
  void write(const Bytes& audio) {
    Bytes in = request({ASIO_WRITE, token, int32_t(audio.size())}, kAsioDataRequestBytes);
    std::memcpy(in.data() + 12, audio.data(), audio.size());
    Bytes out(256, 0);
    EXPECT_EQ(fx_.send(IOCTL_ASIO_CHANNEL, in, out), STATUS_SUCCESS);
  }

  int32_t token = 0;

 private:
  static Bytes request(std::initializer_list<int32_t> words, size_t size) {
    Bytes bytes(size, 0);
    size_t offset = 0;
    for (int32_t w : words) {
      storeI32(bytes.data() + offset, w);
      offset += 4;
    }
    return bytes;
  }
  DriverFixture& fx_;
};

uint32_t blockBytes(DriverFixture& fx) { return kFramesPerTransfer * 8 * uint32_t(fx.context().containerBits / 8); }

void mixOneBlock(DriverFixture& fx) { ASSERT_TRUE(fx.device().completeNextInput()); }

// "ASIO OUT" channel k into "ASIO IN" channel k, nothing else.
void echoRoutes(DriverFixture& fx) {
  RoutingTable table{};
  for (int c = 0; c < kRoutingChannels; ++c) table.cells[RoutingTable::cellIndex(kAsioIn, c, kAsioOut, c)] = 1;
  fx.context().routing = table;
}

Bytes numbered(uint32_t bytes, uint8_t seed) {
  Bytes out(bytes);
  for (uint32_t i = 0; i < bytes; ++i) out[i] = uint8_t(seed + i * 13);
  // Keep every 16-bit sample far from the clamp so an echo is exact.
  for (uint32_t i = 1; i < bytes; i += 2) out[i] &= 0x3F;
  return out;
}

TEST(AsioMixerSide, StartThenReadReturnsNothingEvenWhenABlockArrivedBetween) {
  DriverFixture fx("r700");
  AsioClient client(fx);
  ASSERT_EQ(client.open(), STATUS_SUCCESS);
  ASSERT_EQ(client.start(), STATUS_SUCCESS);
  mixOneBlock(fx);
  ASSERT_EQ(fx.context().asio.captureFifo().fill(), blockBytes(fx)) << "the mixer appended one block";
  EXPECT_TRUE(client.read().empty());
  EXPECT_EQ(fx.context().asio.captureFifo().fill(), 0u) << "the flush emptied it";
  mixOneBlock(fx);
  EXPECT_EQ(client.read().size(), blockBytes(fx)) << "the next block is read";
}

TEST(AsioMixerSide, OpenButNotStartedNeitherTakesNorProduces) {
  DriverFixture fx("r700");
  AsioClient client(fx);
  ASSERT_EQ(client.open(), STATUS_SUCCESS);
  ASSERT_EQ(client.start(), STATUS_SUCCESS);
  EXPECT_TRUE(client.read().empty());  // consumes the flush
  mixOneBlock(fx);
  ASSERT_EQ(client.close(), STATUS_SUCCESS);

  // A new connection finds the last one's block still queued.
  ASSERT_EQ(client.open(), STATUS_SUCCESS);
  const Bytes playback = numbered(blockBytes(fx), 1);
  client.write(playback);
  mixOneBlock(fx);
  mixOneBlock(fx);
  EXPECT_EQ(fx.context().asio.playbackFifo().fill(), blockBytes(fx)) << "nothing taken";
  EXPECT_EQ(client.read().size(), blockBytes(fx)) << "only what was left over";
  mixOneBlock(fx);
  EXPECT_TRUE(client.read().empty()) << "nothing produced";
}

TEST(AsioMixerSide, PlaybackComesBackThroughTheRoutesOneWholeBlockPerTransfer) {
  for (const char* model : {"r700", "xmos8"}) {
    SCOPED_TRACE(model);
    DriverFixture fx(model);
    echoRoutes(fx);
    AsioClient client(fx);
    ASSERT_EQ(client.open(), STATUS_SUCCESS);
    ASSERT_EQ(client.start(), STATUS_SUCCESS);
    EXPECT_TRUE(client.read().empty());  // consumes the flush, which empties both FIFOs
    const uint32_t block = blockBytes(fx);
    // One and a half blocks: the second transfer finds half a block and mixes silence.
    Bytes audio = numbered(block + block / 2, 7);
    if (fx.context().containerBits == 32)
      for (uint32_t i = 0; i < audio.size(); i += 4) audio[i] = 0;  // 24-bit audio, left-justified
    client.write(audio);
    mixOneBlock(fx);
    EXPECT_EQ(fx.context().asio.playbackFifo().fill(), block / 2);
    EXPECT_EQ(client.read(), Bytes(audio.begin(), audio.begin() + block)) << "echoed sample for sample";
    mixOneBlock(fx);
    EXPECT_EQ(fx.context().asio.playbackFifo().fill(), block / 2) << "half a block stays queued";
    EXPECT_EQ(client.read(), Bytes(block, 0)) << "and the block is silent";
  }
}

// A client that keeps up never has more than its lead queued in front of a take, and nothing
// is lost; output that missed its transfer piles up beyond the lead, and the oldest of it goes,
// so the output latency stays the lead's.
TEST(AsioMixerSide, PlaybackBeyondTheClientsLeadIsTrimmedBeforeATake) {
  DriverFixture fx("r700");
  echoRoutes(fx);
  AsioClient client(fx);
  ASSERT_EQ(client.open(), STATUS_SUCCESS);
  ASSERT_EQ(client.start(), STATUS_SUCCESS);
  EXPECT_TRUE(client.read().empty());
  const uint32_t block = blockBytes(fx);
  const uint32_t frameBytes = block / kFramesPerTransfer;
  const uint32_t asioBlock = uint32_t(fx.context().asio.bufferFrames);
  const uint32_t lead = asioPlaybackLeadFrames(kFramesPerTransfer, asioBlock, 48000) * frameBytes;
  BlockFifo& fifo = fx.context().asio.playbackFifo();

  // Keeping up: the lead in silence, then a transfer's worth per transfer.
  client.write(Bytes(lead, 0));
  for (int i = 0; i < 4; ++i) {
    mixOneBlock(fx);
    client.write(numbered(block, uint8_t(i)));
    EXPECT_EQ(fifo.fill(), lead) << "the fill stays at the lead";
  }
  EXPECT_EQ(fifo.trimmedBytes.load(), 0u);

  // A transfer's output that missed its take arrives together with the next: the excess beyond
  // the lead (and its slack) goes before the next take.
  client.write(numbered(block, 40));
  mixOneBlock(fx);
  EXPECT_EQ(fifo.trimmedBytes.load(), block - kAsioLeadSlackFrames * frameBytes) << "all but the slack";
  EXPECT_EQ(fifo.fill(), lead + kAsioLeadSlackFrames * frameBytes - block);
}

TEST(AsioMixerSide, ACaptureBlockThatDoesNotFitIsDroppedWhole) {
  DriverFixture fx("r700");
  AsioClient client(fx);
  ASSERT_EQ(client.open(), STATUS_SUCCESS);
  ASSERT_EQ(client.start(), STATUS_SUCCESS);
  EXPECT_TRUE(client.read().empty());
  BlockFifo& capture = fx.context().asio.captureFifo();
  const Bytes filler(kAsioFifoBytes - blockBytes(fx) + 16);
  ASSERT_TRUE(capture.append(filler.data(), uint32_t(filler.size())));
  mixOneBlock(fx);
  EXPECT_EQ(capture.fill(), filler.size());
}

}  // namespace
}  // namespace norix::driver
