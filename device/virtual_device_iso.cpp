// Isochronous streams of the virtual device and the clock that moves them: input packets
// generated at the device's rate, output packets played into the sink and the loopback path.
#include <pthread.h>
#include <sanitizer/asan_interface.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "device/virtual_device_impl.h"

namespace norix::device {

namespace detail {

namespace {

struct KeptRings {
  std::mutex mutex;
  std::vector<std::unique_ptr<int32_t[]>> rings;
};

KeptRings& keptRings() {
  static KeptRings* kept = new KeptRings;  // never destroyed: devices may go during exit
  return *kept;
}

constexpr size_t kLoopbackRingBytes = kLoopbackFrames * kMaxChannels * sizeof(int32_t);

}  // namespace

std::unique_ptr<int32_t[]> takeLoopbackRing() {
  KeptRings& kept = keptRings();
  {
    std::lock_guard lock(kept.mutex);
    if (!kept.rings.empty()) {
      std::unique_ptr<int32_t[]> ring = std::move(kept.rings.back());
      kept.rings.pop_back();
      ASAN_UNPOISON_MEMORY_REGION(ring.get(), kLoopbackRingBytes);
      return ring;
    }
  }
  return std::unique_ptr<int32_t[]>(new int32_t[kLoopbackFrames * kMaxChannels]);
}

void keepLoopbackRing(std::unique_ptr<int32_t[]> ring) {
  if (!ring) return;
  KeptRings& kept = keptRings();
  std::lock_guard lock(kept.mutex);
  if (kept.rings.size() >= kKeptLoopbackRings) return;  // freed as it goes
  // Nobody's while kept: a use of it is still reported under AddressSanitizer.
  ASAN_POISON_MEMORY_REGION(ring.get(), kLoopbackRingBytes);
  kept.rings.push_back(std::move(ring));
}

size_t keptLoopbackRings() {
  KeptRings& kept = keptRings();
  std::lock_guard lock(kept.mutex);
  return kept.rings.size();
}

}  // namespace detail

// Moves isochronous transfers through a simulated clock. A submitted transfer is validated and
// queued, each tick spends one packet of the front input and one of the front output transfer, and
// finished transfers wait in done queues for their release tick. Input packets are filled from the
// generators at the device's rate; output packets go to the sink and into a ring that can feed the
// inputs after a fixed delay. The clock thread and the manual stepping calls drive the same state
// under one mutex and deliver completions after releasing it.
uint32_t VirtualDevice::Impl::packetRoom(const Urb& u, uint32_t i) {
  const uint32_t end = i + 1 < u.numberOfPackets ? u.packets[i + 1].offset : u.bufferLength;
  return end - u.packets[i].offset;
}

// Offsets must not go backwards or pass the end of the buffer, which lets packetRoom subtract
// without wrapping. Offsets 0, 192 and 384 with a bufferLength of 576 give three packets of 192
// bytes; two equal offsets give an empty packet and are allowed.
bool VirtualDevice::Impl::layoutValid(const Urb& u) {
  if (u.numberOfPackets == 0 || u.numberOfPackets > kMaxIsoPackets || u.buffer == nullptr) return false;
  for (uint32_t i = 0; i < u.numberOfPackets; ++i) {
    const uint32_t next = i + 1 < u.numberOfPackets ? u.packets[i + 1].offset : u.bufferLength;
    if (u.packets[i].offset > next || next > u.bufferLength) return false;
  }
  return true;
}

// The remainder stays in the accumulator, so no frame is lost over time. At 44100 Hz and 1000
// ticks per second each tick leaves 100 over: nine ticks give 44 frames and the tenth gives 45.
uint32_t VirtualDevice::Impl::nextFrames() {
  accumulator += inputRate;
  const uint32_t frames = uint32_t(accumulator / ticksPerSecond());
  accumulator -= uint64_t(frames) * ticksPerSecond();
  return frames;
}

void VirtualDevice::Impl::pushLoopback(const int32_t* frame) {
  if (!loopback) return;
  // The converter plays at the device's own rate: frames beyond what its
  // buffer holds (a silence transfer carries more than real time) overrun
  // and are lost, so the loopback delay stays the fixed one.
  if (loopFill >= loopCap) {
    ++counters.loopbackOverruns;
    return;
  }
  int32_t* at = &loopback[(loopHead + loopFill) % kLoopbackFrames * kMaxChannels];
  for (uint32_t c = 0; c < kMaxChannels; ++c) at[c] = c < model.outputChannels ? frame[c] : 0;
  ++loopFill;
}

// The played frame that comes back now; nullptr (silence) before the output started.
const int32_t* VirtualDevice::Impl::popLoopback() {
  if (loopFill == 0) {
    // An empty ring counts as an underflow only while an output stream is running.
    if (outputSession) ++counters.loopbackUnderflows;
    return nullptr;
  }
  const int32_t* frame = &loopback[loopHead * kMaxChannels];
  loopHead = (loopHead + 1) % kLoopbackFrames;
  --loopFill;
  return frame;
}

void VirtualDevice::Impl::passLoopback(uint32_t count) {
  if (!loopback) return;
  const size_t pushed = std::min<size_t>(count, loopCap - std::min(loopFill, loopCap));
  // The frames are not written: nothing reads a path nobody listens to, and an input that
  // starts listening silences every frame the path holds first (setSource), so it hears no
  // stale frames.
  loopFill += pushed;
  counters.loopbackOverruns += uint32_t(count - pushed);
}

void VirtualDevice::Impl::silenceLoopback() {
  if (!loopback) return;
  silenceFrames(loopHead, loopFill);
}

void VirtualDevice::Impl::silenceFrames(size_t first, size_t count) {
  // At most the whole ring, in at most two runs: up to its end, then from its start.
  count = std::min(count, kLoopbackFrames);
  first %= kLoopbackFrames;
  const size_t toEnd = std::min(count, kLoopbackFrames - first);
  std::fill_n(&loopback[first * kMaxChannels], toEnd * kMaxChannels, 0);
  std::fill_n(&loopback[0], (count - toEnd) * kMaxChannels, 0);
}

void VirtualDevice::Impl::dropLoopback(uint32_t count) {
  // With 40 frames held and a count of 48, 40 leave the ring and the other 8 count as underflows,
  // as 48 single pops would have it.
  const size_t popped = std::min<size_t>(count, loopFill);
  loopHead = (loopHead + popped) % kLoopbackFrames;
  loopFill -= popped;
  if (outputSession) counters.loopbackUnderflows += uint32_t(count - popped);
}

bool VirtualDevice::Impl::listensToLoopback() const {
  for (uint32_t c = 0; c < model.inputChannels && c < kMaxChannels; ++c)
    if (generators[c].source().kind == Source::Kind::Loopback) return true;
  return false;
}

bool VirtualDevice::Impl::inputsSilent() const {
  for (uint32_t c = 0; c < model.inputChannels && c < kMaxChannels; ++c)
    if (generators[c].source().kind != Source::Kind::Silence) return false;
  return true;
}

// Little-endian. In a two-byte container only the low 16 bits of the value are written.
void VirtualDevice::Impl::writeSample(uint8_t* at, int32_t v) {
  at[0] = uint8_t(v);
  at[1] = uint8_t(v >> 8);
  if (model.containerBytes == 4) {
    at[2] = uint8_t(v >> 16);
    at[3] = uint8_t(v >> 24);
  }
}

int32_t VirtualDevice::Impl::readSample(const uint8_t* at) const {
  // The cast through int16_t extends the sign: the bytes FE FF read as -2, not 65534.
  if (model.containerBytes == 2) return int16_t(uint16_t(at[0] | at[1] << 8));
  return int32_t(le32(at));
}

void VirtualDevice::Impl::fillInputPacket(PendingIso& p, uint32_t i, uint32_t frames) {
  Urb& u = p.request->urb;
  const uint32_t frameBytes = model.inputFrameBytes();
  const Pipe* pipe = findPipe(u.pipe);
  uint32_t fit = frames;
  if (frameBytes == 0) {
    fit = 0;
  } else {
    const uint32_t room = packetRoom(u, i);
    // A pipe that is no longer found leaves no room, so the packet goes out empty.
    const uint32_t maxPacket = pipe != nullptr ? pipe->maxPacket : 0;
    // The packet carries the least of what the clock made, what the host left room for and what
    // the endpoint allows. For 48 frames of 8 bytes, a room of 300 and a maxPacket of 392 the
    // limits are 48, 37 and 49: 37 frames fit and 11 count as truncated.
    fit = std::min({frames, room / frameBytes, maxPacket / frameBytes});
  }
  counters.inputFramesTruncated += frames - fit;
  uint8_t* out = static_cast<uint8_t*>(u.buffer) + u.packets[i].offset;
  // Silent inputs that nobody loops back cost a clear, not a generator call per sample.
  const bool listening = listensToLoopback();
  // The ring is drained even when nobody hears it; otherwise it would fill up to its cap and the
  // delay would be wrong once an input starts to listen.
  if (!listening) dropLoopback(fit);
  if (!listening && inputsSilent()) {
    std::memset(out, 0, size_t(fit) * frameBytes);
  } else {
    for (uint32_t f = 0; f < fit; ++f) {
      // Popped once per frame, not per channel, so that all channels of a frame hear the same
      // played frame.
      const int32_t* back = listening ? popLoopback() : nullptr;
      for (uint32_t c = 0; c < model.inputChannels; ++c)
        writeSample(out + f * frameBytes + c * model.containerBytes,
                    generators[c].next(model.containerBytes, back, model.outputChannels));
    }
  }
  u.packets[i].length = fit * frameBytes;
  u.packets[i].status = STATUS_SUCCESS;
  // Kept with the transfer, because finishInput turns these counts into the record that
  // checkMirror compares output against.
  p.frames[i] = uint16_t(fit);
}

// The transfer leaves the pending queue; its completion waits in the done queue.
void VirtualDevice::Impl::finishInput(NtStatus status) {
  // A copy, because the slot may be reused as soon as it is popped.
  PendingIso p = inPending.front();
  inPending.popFront();
  Urb& u = p.request->urb;
  u.status = status;
  uint32_t total = 0;
  if (status == STATUS_SUCCESS) {
    for (uint32_t i = 0; i < u.numberOfPackets; ++i) total += u.packets[i].length;
    // A transfer that carried no bytes leaves no record, so no output transfer is expected to
    // mirror it.
    if (total > 0) {
      ++counters.inputTransfersCompleted;
      // With 64 records still unmatched the oldest is given up and counted as unmirrored, which
      // makes room for the new one.
      if (inputRecords.full()) {
        inputRecords.popFront();
        ++counters.unmirroredInputTransfers;
      }
      InputRecord& r = inputRecords.push();
      r.packets = u.numberOfPackets;
      std::copy(std::begin(p.frames), std::end(p.frames), r.frames);
    }
  } else {
    for (uint32_t i = 0; i < u.numberOfPackets; ++i) u.packets[i].length = 0;
    ++counters.inputTransfersFailed;
  }
  u.bufferLength = total;
  u.errorCount = 0;
  // A failed transfer uses up an armed delay too. Without one the release tick is the current
  // tick, and the next releaseDue hands the transfer out.
  p.releaseTick = tick + takeLate(LateTarget::Input);
  inDone.push() = p;
}

void VirtualDevice::Impl::finishOutput(NtStatus status) {
  PendingIso p = outPending.front();
  outPending.popFront();
  p.request->urb.status = status;
  // A failed transfer leaves the last played one in place.
  if (status == STATUS_SUCCESS) lastPlayed = p.request->urb;
  p.releaseTick = tick + takeLate(LateTarget::Output);
  outDone.push() = p;
}

void VirtualDevice::Impl::playOutputPacket(PendingIso& p, uint32_t i) {
  const Urb& u = p.request->urb;
  const uint32_t frameBytes = model.outputFrameBytes();
  const uint32_t bytes = packetRoom(u, i);
  const uint32_t frames = frameBytes == 0 ? 0 : bytes / frameBytes;
  const uint8_t* in = static_cast<const uint8_t*>(u.buffer) + u.packets[i].offset;
  // Played into nothing and heard by nobody: only the loopback path's delay moves on.
  if (!sink && !listensToLoopback()) {
    passLoopback(frames);
    return;
  }
  uint32_t done = 0;
  while (done < frames) {
    const uint32_t chunk = std::min<uint32_t>(frames - done, 1024);
    for (uint32_t f = 0; f < chunk; ++f) {
      int32_t* frame = scratch + f * model.outputChannels;
      for (uint32_t c = 0; c < model.outputChannels; ++c)
        frame[c] = readSample(in + (done + f) * frameBytes + c * model.containerBytes);
      pushLoopback(frame);
    }
    if (sink) sink->write(scratch, chunk, model.outputChannels);
    done += chunk;
  }
  // Capture pops the converter first in every tick, so the frame played last waits for every
  // frame held in front of it and its own: the fill, in frames of device time.
  if (frames > 0 && loopback) counters.loopbackDelayFrames = uint32_t(loopFill);
}

// Output packets must carry, packet for packet, the frames of an input transfer the device sent.
void VirtualDevice::Impl::checkMirror(const Urb& u) {
  ++counters.outputTransfersReceived;
  const uint32_t frameBytes = model.outputFrameBytes();
  uint16_t frames[kMaxIsoPackets] = {};
  bool partial = false;
  bool equalPackets = true;
  for (uint32_t i = 0; i < u.numberOfPackets; ++i) {
    const uint32_t bytes = packetRoom(u, i);
    if (frameBytes == 0 || bytes % frameBytes != 0) partial = true;
    frames[i] = uint16_t(frameBytes == 0 ? 0 : bytes / frameBytes);
    if (bytes != packetRoom(u, 0)) equalPackets = false;
  }
  if (partial) ++counters.partialOutputFrames;
  auto matches = [&](const InputRecord& r) {
    // A transfer with a broken frame matches no record, even if its rounded frame counts agree.
    return !partial && r.packets == u.numberOfPackets && std::equal(frames, frames + r.packets, r.frames);
  };
  for (size_t j = 0; j < inputRecords.size(); ++j) {
    if (!matches(inputRecords[j])) continue;
    // The records in front of the match were skipped by the host. A match at index 2 counts two as
    // unmirrored and removes three, so the next search starts with the input transfer that
    // followed.
    counters.unmirroredInputTransfers += uint32_t(j);
    for (size_t k = 0; k <= j; ++k) inputRecords.popFront();
    ++counters.outputTransfersMirrored;
    return;
  }
  const uint8_t* data = static_cast<const uint8_t*>(u.buffer);
  const bool zero = std::all_of(data, data + u.bufferLength, [](uint8_t b) { return b == 0; });
  // Silence in equal packets is not held against the host, and it leaves the input records waiting
  // for a later transfer.
  if (zero && equalPackets) {
    ++counters.silenceTransfersReceived;
    return;
  }
  ++counters.mismatchedOutputTransfers;
  if (inputRecords.empty()) {
    counters.mismatchedOutputPackets += u.numberOfPackets;
    return;
  }
  const InputRecord& r = inputRecords.front();
  const uint32_t common = std::min(r.packets, u.numberOfPackets);
  // Packets that only one side has all count as differing. A record of 8 packets against a
  // transfer of 10 starts at 2, and each shared packet with another frame count adds one; a
  // partial transfer adds all shared packets.
  uint32_t differing = std::max(r.packets, u.numberOfPackets) - common;
  for (uint32_t i = 0; i < common; ++i) differing += frames[i] != r.frames[i] || partial;
  counters.mismatchedOutputPackets += differing;
  // The oldest record is used up by the mismatch, so one bad transfer does not shift the
  // comparison of those after it.
  inputRecords.popFront();
}

TransferView VirtualDevice::Impl::view(const Urb& u, bool input) const {
  TransferView v;
  v.pipe = u.pipe;
  v.transferFlags = u.transferFlags;
  v.numberOfPackets = u.numberOfPackets;
  v.bufferLength = u.bufferLength;
  const uint32_t frameBytes = model.outputFrameBytes();
  for (uint32_t i = 0; i < u.numberOfPackets && i < kMaxIsoPackets; ++i) {
    v.offsets.push_back(u.packets[i].offset);
    const uint32_t bytes = packetRoom(u, i);
    v.packetBytes.push_back(bytes);
    // Frames are counted with the output frame size, so an input view leaves them out.
    if (!input) v.frames.push_back(frameBytes == 0 ? 0 : bytes / frameBytes);
  }
  return v;
}

NtStatus VirtualDevice::Impl::submitIso(UsbRequest& r) {
  Urb& u = r.urb;
  const Pipe* pipe = findPipe(u.pipe);
  const bool in = (u.transferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
  if (pipe == nullptr || pipe->type != PipeType::Isochronous || in != ((pipe->address & 0x80) != 0) ||
      !layoutValid(u)) {
    ++counters.refusedSubmissions;
    return STATUS_INVALID_PARAMETER;
  }
  if (!in) {
    for (uint32_t i = 0; i < u.numberOfPackets; ++i)
      if (packetRoom(u, i) > pipe->maxPacket) {
        ++counters.refusedSubmissions;
        return STATUS_INVALID_PARAMETER;
      }
  }
  auto& queue = in ? inPending : outPending;
  if (queue.full()) {
    ++counters.refusedSubmissions;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  u.status = STATUS_PENDING;
  u.errorCount = 0;
  if (in) {
    for (uint32_t i = 0; i < u.numberOfPackets; ++i) u.packets[i].length = 0;
    inputSession = true;
    inputIdleTicks = 0;
  } else {
    checkMirror(u);
    if (!outputSession) {
      // A new output stream: the loopback path starts with its fixed delay.
      outputSession = true;
      // Sized on the first output stream, so a device that never plays costs nothing.
      if (!loopback) loopback = takeLoopbackRing();
      loopHead = loopFill = 0;
      const size_t delay = std::min<size_t>(options.loopbackDelayFrames, kLoopbackFrames / 2);
      loopCap = std::min<size_t>(kLoopbackFrames, delay + kPlaybackHeadroomMs * (outputRate / 1000 + 1));
      static const int32_t silent[kMaxChannels] = {};
      for (size_t f = 0; f < delay; ++f) pushLoopback(silent);
    }
  }
  PendingIso& p = queue.push();
  p.request = &r;
  p.nextPacket = 0;
  p.releaseTick = 0;
  std::fill(std::begin(p.frames), std::end(p.frames), uint16_t(0));
  kick();
  return STATUS_PENDING;
}

void VirtualDevice::Impl::releaseDue(Completions& out) {
  // The done queues are released strictly from the front: a late transfer holds back those
  // finished after it, which keeps completions in order. One finished at tick 10 with a delay of 5
  // leaves at 15, and one finished at 12 waits behind it.
  while (!inDone.empty() && inDone.front().releaseTick <= tick) {
    out.add(inDone.front().request);
    inDone.popFront();
  }
  while (!outDone.empty() && outDone.front().releaseTick <= tick) {
    out.add(outDone.front().request);
    outDone.popFront();
  }
  // Late control requests each carry their own due tick, so the whole queue is searched and not
  // just its front.
  for (size_t i = 0; i < lateControl.size();) {
    if (lateControl[i].dueTick <= tick) {
      out.add(lateControl[i].request);
      lateControl.erase(i);
    } else {
      ++i;
    }
  }
}

void VirtualDevice::Impl::tickLocked(Completions& out) {
  ++tick;
  ++counters.ticks;
  // Taken even when no input transfer waits, so the device's rate runs on through a gap and the
  // frames of that tick are lost.
  const uint32_t frames = nextFrames();
  const bool outputLive = outputSession;

  if (!inPending.empty()) {
    inputIdleTicks = 0;
    PendingIso& p = inPending.front();
    if (p.nextPacket == 0) {
      if (std::optional<NtStatus> fault = inputFault(p.request->urb)) finishInput(*fault);
    }
    // A fault has popped the transfer, and the front is then another slot or none. The tick that
    // fails a transfer therefore captures nothing for the one behind it.
    if (!inPending.empty() && &inPending.front() == &p) {
      fillInputPacket(p, p.nextPacket, frames);
      // One packet per tick: a transfer of 8 packets finishes on its eighth tick.
      if (++p.nextPacket == p.request->urb.numberOfPackets) finishInput(STATUS_SUCCESS);
    }
  } else if (inputSession) {
    ++counters.inputPacketsMissed;
    // 8 ticks at full speed, 64 at high speed. The output session ends with the input's, so the
    // next output transfer starts the loopback delay afresh.
    if (++inputIdleTicks >= msToTicks(kIdleMs)) {
      inputSession = false;
      outputSession = false;
    }
  }

  if (!outPending.empty()) {
    PendingIso& p = outPending.front();
    std::optional<NtStatus> fault;
    if (p.nextPacket == 0) fault = outputFault(p.request->urb);
    if (fault) {
      finishOutput(*fault);
    } else {
      playOutputPacket(p, p.nextPacket);
      if (++p.nextPacket == p.request->urb.numberOfPackets) finishOutput(STATUS_SUCCESS);
    }
  } else if (outputLive && inputSession) {
    // The output stream has started but has no packet for this tick.
    ++counters.starvedPackets;
  }
  // Comes last, so a transfer that finished in this tick without a delay is also released in it.
  releaseDue(out);
}

// Finishes the whole front transfer at once without moving the tick. It returns false only when
// none is queued; a transfer ended by a fault counts as completed.
bool VirtualDevice::Impl::completeInput(const uint32_t* framesPerPacket, size_t given, Completions& out) {
  if (inPending.empty()) return false;
  PendingIso& p = inPending.front();
  if (p.nextPacket == 0) {
    if (std::optional<NtStatus> fault = inputFault(p.request->urb)) {
      finishInput(*fault);
      releaseDue(out);
      return true;
    }
  }
  const uint32_t packets = p.request->urb.numberOfPackets;
  for (uint32_t i = p.nextPacket; i < packets; ++i) {
    // Drawn even when the caller gives the counts, so the rate accumulator moves on by one packet
    // either way.
    const uint32_t natural = nextFrames();
    // Packets beyond the given counts are empty: two counts for a transfer of 8 packets leave the
    // last six with no frames.
    fillInputPacket(p, i, framesPerPacket == nullptr ? natural : (i < given ? framesPerPacket[i] : 0));
  }
  p.nextPacket = packets;
  finishInput(STATUS_SUCCESS);
  // The tick has not moved, so a transfer with an armed delay stays in the done queue until later
  // ticks release it.
  releaseDue(out);
  return true;
}

void VirtualDevice::Impl::schedule(std::optional<DeviceMode>& outMode) {
  // Moved out and cleared, so a scheduled mode is handed over once.
  outMode = scheduledMode;
  scheduledMode.reset();
}
uint64_t VirtualDevice::Impl::ticksToNextEvent(uint64_t limit) {
  uint64_t next = limit;
  // At least one tick, so something already due still gives the clock a step forward.
  auto atMost = [&](uint64_t ticks) { next = std::min(next, std::max<uint64_t>(ticks, 1)); };
  // A transfer's fate is decided on its first tick: with a fault armed that tick is an event.
  auto streamEvent = [&](const FixedQueue<PendingIso, kQueueCapacity>& pending, bool faultArmed) {
    const PendingIso& p = pending[0];
    const Pipe* pipe = findPipe(p.request->urb.pipe);
    const bool stall = pipe != nullptr && stalled[addressSlot(pipe->address)];
    if (p.nextPacket == 0 && (faultArmed || stall)) atMost(1);
    // Counts what is left: 8 packets with 3 done end in 5 ticks.
    atMost(p.request->urb.numberOfPackets - p.nextPacket);
  };
  if (!inPending.empty())
    streamEvent(inPending, failInputs > 0);
  else if (inputSession)
    atMost(msToTicks(kIdleMs) - std::min(inputIdleTicks, msToTicks(kIdleMs)));
  // An output transfer with another queued behind it completes unseen: the device plays on
  // from the one behind, and the only block that could refill the slot comes from an input
  // completion, which is an event of its own. Its completion is delivered at the next wake, in
  // tick order. The device would run dry when the last queued transfer ends.
  if (!outPending.empty()) {
    const PendingIso& p = outPending[0];
    const Pipe* pipe = findPipe(p.request->urb.pipe);
    const bool stall = pipe != nullptr && stalled[addressSlot(pipe->address)];
    if (p.nextPacket == 0 && (failOutputs > 0 || stall)) atMost(1);
    // Sums the packets left over the whole queue: 3 left in the front transfer and 8 in the next
    // give 11 ticks until the device runs dry.
    uint64_t dry = 0;
    for (size_t i = 0; i < outPending.size(); ++i)
      dry += outPending[i].request->urb.numberOfPackets - outPending[i].nextPacket;
    atMost(dry);
  }
  // The inner min turns a release tick already past into zero instead of a wrapped, huge distance.
  for (size_t i = 0; i < inDone.size(); ++i) atMost(inDone[i].releaseTick - std::min(inDone[i].releaseTick, tick));
  for (size_t i = 0; i < outDone.size(); ++i)
    atMost(outDone[i].releaseTick - std::min(outDone[i].releaseTick, tick));
  for (size_t i = 0; i < lateControl.size(); ++i)
    atMost(lateControl[i].dueTick - std::min(lateControl[i].dueTick, tick));
  return next;
}

// The divisor joins the microseconds in a second with the million parts of the skew, and the
// result rounds down to whole ticks. At 8000 ticks per second, ten seconds give 80000 ticks with
// no skew and 80008 with 100 ppm, if the clamp allows that much.
uint64_t skewedTicks(uint64_t elapsedUs, uint32_t ticksPerSecond, int32_t ppm) {
  // 128-bit: hours of microseconds times the ticks per second times a million overflow 64 bits.
  ppm = std::clamp(ppm, kMinClockPpm, kMaxClockPpm);
  const unsigned __int128 scaled = (unsigned __int128)elapsedUs * ticksPerSecond * uint64_t(1000000 + int64_t(ppm));
  return uint64_t(scaled / 1000000000000ull);
}

// The inverse of skewedTicks. At 8000 ticks per second and 100 ppm, if the clamp allows it, one
// tick takes just under 125 µs; rounded down to 124 it would convert back to 0 ticks, while 125
// gives 1.
uint64_t skewedMicroseconds(uint64_t ticks, uint32_t ticksPerSecond, int32_t ppm) {
  ppm = std::clamp(ppm, kMinClockPpm, kMaxClockPpm);
  const unsigned __int128 scaled = (unsigned __int128)ticks * 1000000000000ull;
  const unsigned __int128 perSecond = (unsigned __int128)ticksPerSecond * uint64_t(1000000 + int64_t(ppm));
  // Rounded up: the clock thread wakes when the tick is due, not just before.
  return ticksPerSecond == 0 ? 0 : uint64_t((scaled + perSecond - 1) / perSecond);
}

void VirtualDevice::Impl::runClock(VirtualDevice& self) {
  Impl& dev = *this;
  using Clock = std::chrono::steady_clock;
  const bool realTime = dev.options.clock == ClockMode::RealTime;
  if (realTime) {
    // A device's clock does not wait for the host's other work: the thread that stands in for it
    // runs real-time where the system allows it, at the pins' workers' priority.
    sched_param param{};
    param.sched_priority = sched_get_priority_max(SCHED_FIFO) - 1;
    (void)pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
  }
  const auto start = Clock::now();
  uint64_t done = 0;
  uint64_t skipped = 0;
  std::unique_lock<std::mutex> lock(dev.mutex);
  while (!dev.stopping) {
    const uint32_t perMs = dev.ticksPerSecond() / 1000;
    uint64_t due = 0;
    if (realTime) {
      const uint64_t elapsedUs =
          uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
      due = skewedTicks(elapsedUs, dev.ticksPerSecond(), dev.options.clockPpm) - skipped;
      // With 8 ticks per millisecond, 1000 done and 2000 due, the gap is over the 800 allowed.
      // Then 992 ticks are written off as skipped and only 8 run; later values of `due` are lower
      // by the same 992.
      if (due > done + uint64_t(kMaxCatchUpMs) * perMs) {
        ++dev.counters.clockSlips;
        skipped += due - done - perMs;
        due = done + perMs;
      }
    } else {
      const bool busy = !dev.inPending.empty() || !dev.outPending.empty();
      // An idle free-running clock waits up to a millisecond for a kick and then ticks anyway, so
      // idle input sessions still end and late requests still come due.
      if (!busy) dev.wake.wait_for(lock, std::chrono::milliseconds(1));
      // The wait gives up the mutex, so a stop may have come in meanwhile.
      if (dev.stopping) break;
      due = done + perMs;
    }
    while (done < due && !dev.stopping) {
      Completions out;
      dev.tickLocked(out);
      ++done;
      // Most ticks complete nothing: they keep the lock and go on.
      if (out.count == 0 && dev.readsAnswered.count == 0) continue;
      Completions reads;
      reads.takeFrom(dev.readsAnswered);
      // Completion routines run unlocked, because one that submits its next transfer needs the
      // mutex. The loop checks `stopping` again after each delivery for the same reason.
      lock.unlock();
      out.deliver();
      reads.deliver();
      lock.lock();
    }
    lock.unlock();
    self.pump();
    lock.lock();
    if (realTime && !dev.stopping) {
      // Asleep until the next tick that completes something, not every millisecond: the ticks
      // in between are caught up on waking, in order, so what they capture and play is the same.
      // A submission or an armed fault ends the sleep early (`kicks`).
      const uint64_t ahead = dev.ticksToNextEvent(uint64_t(kMaxClockSleepMs) * perMs);
      // The deadline counts from `start` in real time, so the skipped ticks are added back to
      // those done. Counting from a fixed start also keeps wake-up delays from adding up.
      const auto next = start + std::chrono::microseconds(
                                    skewedMicroseconds(done + skipped + ahead, dev.ticksPerSecond(), dev.options.clockPpm));
      // Read under the same lock as the estimate above, so a kick that comes after it changes the
      // count and ends the wait.
      const uint64_t kicks = dev.kicks;
      dev.wake.wait_until(lock, next, [&] { return dev.stopping || dev.kicks != kicks; });
    }
  }
}

uint32_t VirtualDevice::inputRate() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->inputRate;
}

uint32_t VirtualDevice::outputRate() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->outputRate;
}

// While no input listened, the loopback path kept its delay but not the frames: one that
// starts listening hears silence for that delay rather than stale frames.
void VirtualDevice::setSource(uint32_t inputChannel, const Source& source) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (inputChannel >= kMaxChannels) return;
  const bool listened = impl_->listensToLoopback();
  impl_->generators[inputChannel].set(source, impl_->inputRate);
  if (!listened && impl_->listensToLoopback()) impl_->silenceLoopback();
}

void VirtualDevice::setSourceAll(const Source& source) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  const bool listened = impl_->listensToLoopback();
  for (ChannelGenerator& g : impl_->generators) g.set(source, impl_->inputRate);
  if (!listened && impl_->listensToLoopback()) impl_->silenceLoopback();
}

void VirtualDevice::setSink(std::shared_ptr<OutputSink> sink) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->sink = std::move(sink);
}

void VirtualDevice::advance(uint64_t ticks) {
  Impl& d = *impl_;
  // Locks and delivers tick by tick, so a transfer resubmitted from a completion is queued in time
  // for the next tick.
  for (uint64_t t = 0; t < ticks; ++t) {
    Completions out;
    Completions reads;
    {
      std::lock_guard<std::mutex> lock(d.mutex);
      d.tickLocked(out);
      reads = d.readsAnswered;
      d.readsAnswered.count = 0;
    }
    out.deliver();
    reads.deliver();
  }
  pump();
}

bool VirtualDevice::completeNextInput() {
  Completions out;
  bool done = false;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    done = impl_->completeInput(nullptr, 0, out);
  }
  out.deliver();
  return done;
}

bool VirtualDevice::completeNextInput(std::span<const uint32_t> framesPerPacket) {
  Completions out;
  bool done = false;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    done = impl_->completeInput(framesPerPacket.data(), framesPerPacket.size(), out);
  }
  out.deliver();
  return done;
}

bool VirtualDevice::completeNextInputRaw(const RawInputCompletion& raw) {
  Impl& d = *impl_;
  Completions out;
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    if (d.inPending.empty()) return false;
    // Taken straight off the queue, past finishInput: no armed fault or delay is used, no counter
    // moves and no record is left for the mirror check.
    PendingIso p = d.inPending.front();
    d.inPending.popFront();
    Urb& u = p.request->urb;
    for (uint32_t i = 0; i < u.numberOfPackets; ++i) {
      // Packets beyond the given list report a length of zero.
      const uint32_t reported = i < raw.reportedLengths.size() ? raw.reportedLengths[i] : 0;
      // Bytes are written only inside the host's packet, whatever length is reported.
      const uint32_t written = std::min(reported, Impl::packetRoom(u, i));
      uint8_t* at = static_cast<uint8_t*>(u.buffer) + u.packets[i].offset;
      // Content repeats over the packet, so 3 bytes fill 8 as 0 1 2 0 1 2 0 1 by index. Without
      // content the bytes count up and wrap after 255.
      for (uint32_t b = 0; b < written; ++b) at[b] = raw.content.empty() ? uint8_t(b) : raw.content[b % raw.content.size()];
      u.packets[i].length = reported;
      u.packets[i].status = STATUS_SUCCESS;
    }
    // Applied after the loop, because the loop and packetRoom still need the submitted length and
    // packet count.
    if (raw.reportedBufferLength) u.bufferLength = *raw.reportedBufferLength;
    if (raw.reportedPackets) u.numberOfPackets = *raw.reportedPackets;
    u.status = raw.status;
    out.add(p.request);
  }
  out.deliver();
  return true;
}

bool VirtualDevice::completeNextOutput() {
  Impl& d = *impl_;
  Completions out;
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    if (d.outPending.empty()) return false;
    PendingIso& p = d.outPending.front();
    std::optional<NtStatus> fault;
    // A transfer the clock has already begun is past its fault check and plays to its end.
    if (p.nextPacket == 0) fault = d.outputFault(p.request->urb);
    if (fault) {
      d.finishOutput(*fault);
    } else {
      // Starts at nextPacket, so packets already played by ticks are not played twice.
      for (uint32_t i = p.nextPacket; i < p.request->urb.numberOfPackets; ++i) d.playOutputPacket(p, i);
      p.nextPacket = p.request->urb.numberOfPackets;
      d.finishOutput(STATUS_SUCCESS);
    }
    d.releaseDue(out);
  }
  out.deliver();
  return true;
}

std::vector<TransferView> VirtualDevice::pendingInput() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::vector<TransferView> v;
  // Oldest first, including a front transfer whose packets are partly filled.
  for (size_t i = 0; i < impl_->inPending.size(); ++i) v.push_back(impl_->view(impl_->inPending[i].request->urb, true));
  return v;
}

std::vector<TransferView> VirtualDevice::pendingOutput() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::vector<TransferView> v;
  for (size_t i = 0; i < impl_->outPending.size(); ++i)
    v.push_back(impl_->view(impl_->outPending[i].request->urb, false));
  return v;
}

std::optional<TransferView> VirtualDevice::lastPlayedOutput() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // Empty until an output transfer has finished with success.
  if (!impl_->lastPlayed) return std::nullopt;
  return impl_->view(*impl_->lastPlayed, false);
}

}  // namespace norix::device
