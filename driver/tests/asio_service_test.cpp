// The ASIO buffer service against the mixer: which blocks the USB input stream takes from the
// playback FIFO and appends to the capture FIFO, and how start, flush and the open-but-not-
// started state shape what the client reads. Each input transfer is completed by hand.
#include <gtest/gtest.h>

#include <algorithm>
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
  // `handle`: the open handle its requests come through.
  explicit AsioClient(DriverFixture& fx, uint64_t handle = 0) : fx_(fx), handle_(handle) {}

  NtStatus open() {
    Bytes out(256, 0);
    const NtStatus status = fx_.send(IOCTL_ASIO_CHANNEL, request({ASIO_OPEN}, 256), out, handle_);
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
    std::copy(audio.begin(), audio.end(), in.begin() + 12);  // an empty write has no data() to copy from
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
  uint64_t handle_ = 0;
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
    // One block and the most a client that keeps up has queued beyond it: the second transfer
    // finds less than a block and mixes silence.
    const uint32_t frameBytes = block / kFramesPerTransfer;
    const uint32_t beyond =
        asioPlaybackQueueLimitFrames(kFramesPerTransfer, uint32_t(fx.context().asio.bufferFrames), 48000) *
            frameBytes - block;
    ASSERT_GT(beyond, 0u);
    Bytes audio = numbered(block + beyond, 7);
    if (fx.context().containerBits == 32)
      for (uint32_t i = 0; i < audio.size(); i += 4) audio[i] = 0;  // 24-bit audio, left-justified
    client.write(audio);
    mixOneBlock(fx);
    EXPECT_EQ(fx.context().asio.playbackFifo().fill(), beyond);
    EXPECT_EQ(client.read(), Bytes(audio.begin(), audio.begin() + block)) << "echoed sample for sample";
    mixOneBlock(fx);
    EXPECT_EQ(fx.context().asio.playbackFifo().fill(), beyond) << "the part block stays queued";
    EXPECT_EQ(client.read(), Bytes(block, 0)) << "and the block is silent";
  }
}

// A client that keeps up has between one transfer and the transfer and its lead queued in front
// of a take, and nothing is lost; output that missed its transfer piles up beyond that, and the
// oldest of it goes, so the output latency stays what the client reports. Table over ASIO blocks
// that divide the transfer (no lead) and that do not (a lead of the block less the gcd).
TEST(AsioMixerSide, PlaybackBeyondTheClientsLeadIsTrimmedBeforeATake) {
  struct Case {
    int32_t asioBlock;
    uint32_t leadFrames;  // at 4 ms transfers of 192 frames
  } cases[] = {{64, 0}, {128, 64}, {256, 192}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asioBlock);
    DriverFixture fx("r700");
    echoRoutes(fx);
    fx.context().asio.bufferFrames = c.asioBlock;
    AsioClient client(fx);
    ASSERT_EQ(client.open(), STATUS_SUCCESS);
    ASSERT_EQ(client.start(), STATUS_SUCCESS);
    EXPECT_TRUE(client.read().empty());
    const uint32_t block = blockBytes(fx);
    const uint32_t frameBytes = block / kFramesPerTransfer;
    ASSERT_EQ(asioPlaybackLeadFrames(kFramesPerTransfer, uint32_t(c.asioBlock), 48000), c.leadFrames);
    const uint32_t lead = c.leadFrames * frameBytes;
    BlockFifo& fifo = fx.context().asio.playbackFifo();

    // Keeping up: the lead in silence and a transfer's worth per transfer; the take finds the
    // transfer and the lead, and leaves the lead.
    client.write(Bytes(lead, 0));
    for (int i = 0; i < 4; ++i) {
      client.write(numbered(block, uint8_t(i)));
      mixOneBlock(fx);
      EXPECT_EQ(fifo.fill(), lead) << "the fill stays at the lead";
    }
    EXPECT_EQ(fifo.trimmedBytes.load(), 0u);
    EXPECT_EQ(fifo.shortTakes.load(), 0u);

    // A transfer's output that missed its take arrives together with the next: the excess
    // beyond the transfer, the lead and the slack goes before the next take.
    client.write(numbered(block, 40));
    client.write(numbered(block, 41));
    mixOneBlock(fx);
    EXPECT_EQ(fifo.trimmedBytes.load(), block - kAsioLeadSlackFrames * frameBytes) << "all but the slack";
    EXPECT_EQ(fifo.fill(), lead + kAsioLeadSlackFrames * frameBytes);
  }
}

// A transfer that played silence because the client's output was late owes its frames: when the
// late output comes it is dropped, and what follows plays at its time instead of a transfer late.
// Before the client's stream has begun (nothing taken since the start) nothing is owed.
TEST(AsioMixerSide, OutputThatMissedItsTransferIsDroppedWhenItComes) {
  DriverFixture fx("r700");
  echoRoutes(fx);
  AsioClient client(fx);
  ASSERT_EQ(client.open(), STATUS_SUCCESS);
  ASSERT_EQ(client.start(), STATUS_SUCCESS);
  EXPECT_TRUE(client.read().empty());
  const uint32_t block = blockBytes(fx);  // a transfer: the default ASIO block divides it, no lead
  BlockFifo& fifo = fx.context().asio.playbackFifo();

  mixOneBlock(fx);  // the client has written nothing yet
  client.read();
  const Bytes first = numbered(block, 1);
  client.write(first);
  mixOneBlock(fx);
  EXPECT_EQ(client.read(), first) << "the first output is not taken for owed";

  mixOneBlock(fx);  // the client is late: this transfer plays silence
  EXPECT_EQ(client.read(), Bytes(block, 0));
  const Bytes late = numbered(block, 2);
  const Bytes onTime = numbered(block, 3);
  client.write(late);
  client.write(onTime);
  mixOneBlock(fx);
  EXPECT_EQ(client.read(), onTime) << "the late output went, the next plays at its time";
  EXPECT_EQ(fifo.fill(), 0u);
  EXPECT_EQ(fifo.trimmedBytes.load(), block);

  const Bytes after = numbered(block, 4);
  client.write(after);
  mixOneBlock(fx);
  EXPECT_EQ(client.read(), after) << "nothing more is owed";

  // A take short for want of output, followed by no more than a transfer: that transfer plays,
  // nothing is dropped (dropping it would leave the next take short again, and so on).
  mixOneBlock(fx);
  EXPECT_EQ(client.read(), Bytes(block, 0));
  const Bytes resumed = numbered(block, 5);
  client.write(resumed);
  mixOneBlock(fx);
  EXPECT_EQ(client.read(), resumed);
  const Bytes next = numbered(block, 6);
  client.write(next);
  mixOneBlock(fx);
  EXPECT_EQ(client.read(), next);
  EXPECT_EQ(fifo.trimmedBytes.load(), block) << "only the late transfer went";
}

// The ASIO round trip counts on the device output staying one transfer behind the mixer. A
// block still waiting for an output slot when the next one is mixed (after a change of the
// transfer length, say) would make it and every later block play a transfer late; it goes.
TEST(DeviceOutput, ABlockStillWaitingWhenTheNextIsMixedGoesInsteadOfDelayingEveryLaterOne) {
  DriverFixture fx("r700");
  DeviceContext& context = fx.context();
  ASSERT_TRUE(fx.device().completeNextInput());  // the first block starts the output
  ASSERT_EQ(fx.device().pendingOutput().size(), 2u) << "both output slots in flight";
  ASSERT_TRUE(fx.device().completeNextInput());  // the next block waits for a slot, as it should
  EXPECT_EQ(context.filledPackets.count(), 1u);
  const uint32_t dropped = context.droppedBlocks.load();
  ASSERT_TRUE(fx.device().completeNextInput());  // and is still waiting when the third is mixed
  EXPECT_EQ(context.filledPackets.count(), 1u) << "only the newest block waits";
  EXPECT_EQ(context.droppedBlocks.load(), dropped + 1) << "the stale one is counted as lost";
  ASSERT_TRUE(fx.device().completeNextOutput());  // a slot frees: the newest block goes out
  EXPECT_EQ(context.filledPackets.count(), 0u);
  ASSERT_TRUE(fx.device().completeNextInput());
  EXPECT_EQ(context.droppedBlocks.load(), dropped + 1) << "in step again, nothing more is lost";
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

// A host that dies (or exits without ASIO_CLOSE) closes its handle; the connection it
// opened ends with it, and only that one.
TEST(AsioConnection, AClosedHandleEndsTheConnectionItOpenedAndNoOther) {
  const struct {
    uint64_t closed;         // the handle that closes (the host's is 7)
    bool kernelResetFirst;   // a format change ended the host's connection and handle 8 opened anew
    uint32_t stateAfter;     // status word 7
    bool hostTokenWorks;
    const char* why;
  } cases[] = {
      {7, false, 0, false, "the host's own handle: its connection ends as ASIO_CLOSE would"},
      {8, false, 2, true, "another handle (a panel's control device) leaves the host's connection"},
      {0, false, 2, true, "a request without a handle names no connection"},
      {7, true, 1, false, "the host's connection already ended; the newer one of handle 8 stays"},
  };
  for (const auto& c : cases) {
    DriverFixture fx("r700");
    AsioClient host(fx, 7);
    ASSERT_EQ(host.open(), STATUS_SUCCESS) << c.why;
    ASSERT_EQ(host.start(), STATUS_SUCCESS) << c.why;
    AsioClient next(fx, 8);
    if (c.kernelResetFirst) {
      ASSERT_EQ(fx.format(FORMAT_SET, ITEM_RESET_ASIO, 0), STATUS_SUCCESS);
      ASSERT_EQ(next.open(), STATUS_SUCCESS) << c.why;
    }
    fx.context().handleClosed(c.closed);
    EXPECT_EQ(fx.status().words[StatusRecord::kAsioState], c.stateAfter) << c.why;
    EXPECT_EQ(host.start() == STATUS_SUCCESS, c.hostTokenWorks) << c.why;
    if (!c.hostTokenWorks && !c.kernelResetFirst) {
      EXPECT_EQ(next.open(), STATUS_SUCCESS) << c.why << ": another host opens at once";
    }
  }
}

}  // namespace
}  // namespace norix::driver
