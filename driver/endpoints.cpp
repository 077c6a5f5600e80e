#include "driver/endpoints.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "driver/context.h"

namespace norix::driver {

using namespace norix::platform;

namespace {

// Render pairs and capture pairs each family publishes.
struct FamilyPins {
  int renderPairs;
  int capturePairs;
  uint32_t bits;
};
// One row per family, in the order build() indexes them. The name tables below hold four entries
// per direction, so a pair count above 4 would read past them.
constexpr FamilyPins kFamilyPins[kFilterFamilies] = {{2, 1, 16}, {3, 3, 24}, {4, 4, 24}};

// Name identifiers, indexed by pair - 1.
constexpr uint8_t kRenderNames[4] = {0x01, 0x02, 0x03, 0x07};
constexpr uint8_t kCaptureNames[4] = {0x04, 0x05, 0x06, 0x08};

// Minimum and maximum are equal for both sample size and rate, so a pin offers exactly one stereo
// format; the two ranges differ only in their specifier.
KsPinDescriptor streamingPin(uint32_t id, bool render, int pair, uint32_t bits, uint32_t hz) {
  KsPinDescriptor pin{};
  pin.id = id;
  pin.streaming = true;
  pin.dataFlow = render ? KsDataFlow::In : KsDataFlow::Out;
  pin.communication = render ? KsCommunication::Sink : KsCommunication::Both;
  pin.category = render || pair == 1 ? guids::KSCATEGORY_AUDIO : guids::KSCATEGORY_RENDER;
  pin.name = guids::pinName(render ? kRenderNames[pair - 1] : kCaptureNames[pair - 1]);
  pin.flags = render ? kRenderPinFlags : kCapturePinFlags;
  pin.instancesPossible = 1;
  pin.instancesNecessary = 0;
  pin.dispatch = &kStreamingPinDispatch;
  pin.properties.push_back({guids::KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, kAudioPositionPropertyBytes,
                            kAudioPositionDataBytes, &getAudioPosition, &setAudioPosition});
  for (const Guid& specifier : {guids::KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, guids::KSDATAFORMAT_SPECIFIER_DSOUND})
    pin.dataRanges.push_back({guids::KSDATAFORMAT_TYPE_AUDIO, guids::KSDATAFORMAT_SUBTYPE_PCM, specifier, 2, bits,
                              bits, hz, hz});
  return pin;
}

// The bridge is the analog side of a streaming pin: same name, next id, opposite flow. It can have
// no instances and carries no dispatch table or properties.
KsPinDescriptor bridgePin(const KsPinDescriptor& streaming, bool capturePairOne) {
  KsPinDescriptor pin{};
  pin.id = streaming.id + 1;
  pin.streaming = false;
  pin.dataFlow = streaming.dataFlow == KsDataFlow::In ? KsDataFlow::Out : KsDataFlow::In;
  pin.communication = capturePairOne ? KsCommunication::None : KsCommunication::Bridge;
  pin.category = guids::KSNODETYPE_LINE_CONNECTOR;
  pin.name = streaming.name;
  pin.instancesPossible = 0;
  pin.instancesNecessary = 0;
  pin.dataRanges.push_back({guids::KSDATAFORMAT_TYPE_AUDIO, guids::KSDATAFORMAT_SUBTYPE_ANALOG,
                            guids::KSDATAFORMAT_SPECIFIER_NONE, 0, 0, 0, 0, 0});
  return pin;
}

// Walks the pairs up to the larger of the two counts, render before capture, and skips the
// direction that has run out. With 2 render pairs and 1 capture pair, pair 2 gets only its render
// pins.
KsFilterDescriptor audioFilter(const FamilyPins& family, uint32_t hz) {
  KsFilterDescriptor filter;
  filter.categories = {guids::KSCATEGORY_AUDIO, guids::KSCATEGORY_CAPTURE, guids::KSCATEGORY_RENDER};
  const int pairs = family.renderPairs > family.capturePairs ? family.renderPairs : family.capturePairs;
  for (int pair = 1; pair <= pairs; ++pair) {
    for (bool render : {true, false}) {
      if (pair > (render ? family.renderPairs : family.capturePairs)) continue;
      const uint32_t id = render ? renderPin(pair) : capturePin(pair);
      KsPinDescriptor pin = streamingPin(id, render, pair, family.bits, hz);
      // Must be built before the push_back below moves from pin, because the bridge copies its id,
      // flow and name.
      KsPinDescriptor bridge = bridgePin(pin, !render && pair == 1);
      const uint32_t node = id / 2;  // node m serves streaming pin 2m
      filter.pins.push_back(std::move(pin));
      filter.pins.push_back(std::move(bridge));
      // Nodes are placed by index, not appended, so that the index always agrees with the one used
      // in the connections, whatever order the ids come in.
      if (filter.nodes.size() <= node) filter.nodes.resize(node + 1);
      filter.nodes[node].type = render ? guids::KSNODETYPE_DAC : guids::KSNODETYPE_ADC;
      if (render) {
        // Node pin 1 is the converter's input and node pin 0 its output. Render runs streaming
        // pin, DAC, bridge; capture below runs bridge, ADC, streaming pin.
        filter.connections.push_back({kFilterNode, id, node, 1});
        filter.connections.push_back({node, 0, kFilterNode, id + 1});
      } else {
        filter.connections.push_back({kFilterNode, id + 1, node, 1});
        filter.connections.push_back({node, 0, kFilterNode, id});
      }
    }
  }
  return filter;
}

}  // namespace

// Friendly name plus a rate suffix; a rate other than 44100 or 96000 gets " 48K". The stereo
// layout at 96000 gives "2in 4out  Audio Pro 96K".
std::string audioReferenceString(Layout layout, int32_t hz) {
  // The 96 kHz filter of the stereo layout carries a second space in its name.
  return audioFriendlyName(layout, hz) + (hz == 44100 ? " 44K" : hz == 96000 ? " 96K" : " 48K");
}

std::string audioFriendlyName(Layout layout, int32_t hz) {
  if (layout == Layout::TwoByTwo && hz == 96000) return "2in 4out  Audio Pro";
  return layoutInfo(layout).filterName;
}

// Assigns every entry anew, so a repeated call gives the same sets. The control filter gets a
// category but no pins, since no audio streams through it.
void FilterDescriptorSets::build() {
  for (int family = 0; family < kFilterFamilies; ++family)
    for (int rate = 0; rate < kRates; ++rate) audio[family][rate] = audioFilter(kFamilyPins[family], uint32_t(kRateTable[rate]));
  control = KsFilterDescriptor{};
  control.categories = {guids::KSCATEGORY_AUDIO};
}

const FilterDescriptorSets& FilterDescriptorSets::shared() {
  static const FilterDescriptorSets sets = [] {
    FilterDescriptorSets built;
    built.build();
    return built;
  }();
  return sets;
}

// --- streaming pins ----------------------------------------------------------------------

namespace {

NtStatus pinProcess(KsPin&) {
  // The worker thread moves the data; frames wait in the queue until it comes by.
  return STATUS_PENDING;
}

// Nothing is stored here: the worker passes choose between 16-bit and packed 24-bit handling from
// the device's containerBits, not from the format set on the pin.
NtStatus pinSetDataFormat(KsPin&, const KsDataRange&) { return STATUS_SUCCESS; }

void workerLoop(PinContext& context) {
  // Pin worker thread (ordinary thread, real-time priority): a pass every 2 ms until close.
  Kernel& kernel = context.device->kernel;
  while (context.exit.load(std::memory_order_acquire) == 0) {
    kernel.delay(kPinPass100ns);
    // Checked again after the sleep, so a close that arrives during the delay does not cost
    // another pass.
    if (context.exit.load(std::memory_order_acquire) != 0) break;
    pinWorkerPass(context);
  }
}

// Object-bag destructor (pin close, ordinary thread): stop and join the worker, then free.
void freePinContext(void* item) {
  auto* context = static_cast<PinContext*>(item);
  // Taken before the destructor runs, since the context can no longer be read when its memory is
  // freed.
  Kernel& kernel = context->device->kernel;
  context->exit.store(1, std::memory_order_release);
  // The worker uses the context and its buffers, so both must outlive it. The thread is empty when
  // pinCreate failed before starting it, and then there is nothing to join.
  if (context->thread) context->thread->join();
  context->~PinContext();
  kernel.freeNonPaged(context);
}

// Pin worker, capture: fill the leading frame from the pair's capture FIFO, as far as the FIFO
// goes. A frame stays queued until it is full.
void capturePass(PinContext& context) {
  DeviceContext& device = *context.device;
  BlockFifo& fifo = device.captureFifos[context.pair - 1];
  const bool packed24 = device.containerBits.load(std::memory_order_relaxed) != 16;
  KsStreamPointer* pointer = context.pin->leadingEdge();
  if (pointer == nullptr) return;
  const uint32_t remaining = pointer->remaining();
  if (remaining == 0) {
    pointer->unlock();
    return;
  }
  // FIFO bytes the frame's remaining room takes: 4 container bytes per 3 packed bytes.
  const uint64_t wanted = packed24 ? uint64_t(remaining) * 32 / 24 : remaining;
  // Only this worker takes from its capture FIFO, so what it holds now it still holds below.
  const uint32_t fill = fifo.fill();
  uint32_t taken = 0;
  uint32_t copied = 0;
  if (fill >= wanted) {
    taken = uint32_t(wanted);
    copied = remaining;
  } else if (fill > 0) {
    taken = fill;
    copied = packed24 ? fill / 4 * 3 : fill;
  }
  // If the take fails, the pointer is not advanced and no bytes are counted; the frame is only
  // unlocked and tried again on the next pass.
  if (taken > 0 && fifo.take(context.take.data(), taken)) {
    const uint8_t* source = context.take.data();
    if (packed24) {
      packSamples24(context.take.data(), taken, context.packing.data());
      source = context.packing.data();
    }
    std::memcpy(pointer->data(), source, copied);
    context.bytesMoved.fetch_add(copied, std::memory_order_relaxed);
    pointer->advance(copied);
  }
  pointer->unlock();
}

// Pin worker, render: move the leading frame (or the next piece of a large one) into the pair's
// render FIFO, unless the FIFO is already full enough.
void renderPass(PinContext& context) {
  DeviceContext& device = *context.device;
  BlockFifo& fifo = device.renderFifos[context.pair - 1];
  const bool packed24 = device.containerBits.load(std::memory_order_relaxed) != 16;
  // Tested before the leading edge is fetched, so this return has no stream pointer to unlock.
  if (fifo.fill() >= (packed24 ? kRenderQueueLimit32 : kRenderQueueLimit16)) return;
  KsStreamPointer* pointer = context.pin->leadingEdge();
  if (pointer == nullptr) return;
  const uint32_t remaining = pointer->remaining();
  if (remaining == 0) {
    pointer->unlock();
    return;
  }
  uint32_t bytes = remaining;
  // Once a frame has been split, the flag keeps its rest in pieces even when that rest has dropped
  // below the one-go limit.
  if (context.piecing || bytes > (packed24 ? kRenderConvertMax24 : kRenderConvertMax16)) {
    const uint32_t piece = packed24 ? kRenderPiece24 : kRenderPiece16;
    if (bytes > piece) bytes = piece;
  }
  // Cleared by the piece that finishes the frame, so the next frame is judged by its own size.
  context.piecing = bytes < remaining;
  uint32_t block = bytes;
  if (packed24)
    block = unpackSamples24(pointer->data(), bytes, context.conversion.data());
  else
    std::memcpy(context.conversion.data(), pointer->data(), bytes);
  // Counts the client's bytes, before any widening to 32-bit containers, so the reported position
  // is in units of the stream format.
  context.bytesMoved.fetch_add(bytes, std::memory_order_relaxed);
  // The data has already been copied to the conversion buffer, so the frame can be released before
  // the effects run and is not held locked during the filtering.
  pointer->advance(bytes);
  pointer->unlock();

  if (context.pair == 1) {
    // Ducking first, so voice cut filters the lowered music.
    if (device.dodge.load(std::memory_order_relaxed) != 0) device.effects.applyDodge(context.conversion.data(), block);
    if (device.voiceCut.load(std::memory_order_relaxed) != 0)
      device.effects.applyVoiceCut(context.conversion.data(), block);
  }
  // The frame is already consumed here, so a block the FIFO refuses is lost and only counted, not
  // retried.
  if (!fifo.append(context.conversion.data(), block)) context.droppedBlocks.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

const KsPinDispatch kStreamingPinDispatch = {
    &pinCreate, &pinSetDeviceState, &pinProcess, &pinSetDataFormat, &intersectAudioRange,
};

// Builds the context in non-paged memory and starts its worker. Each failure after construction
// goes through freePinContext, which copes with a missing thread. Once the object bag accepts the
// context, the bag owns it and frees it at close.
NtStatus pinCreate(KsPin& pin) {
  if (pin.id() % 2 != 0) return STATUS_SUCCESS;  // bridge pins carry no data
  auto* device = static_cast<DeviceContext*>(pin.deviceContext());
  Kernel& kernel = device->kernel;
  void* memory = kernel.allocateNonPaged(sizeof(PinContext));
  if (memory == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(memory, 0, sizeof(PinContext));
  auto* context = new (memory) PinContext;
  context->pin = &pin;
  // Set before the first possible failure, because freePinContext reaches the kernel through it.
  context->device = device;
  context->capture = pin.dataFlow() == KsDataFlow::Out;
  context->pair = int(pin.id() / 4) + 1;
  context->conversion = PoolBlock(kernel, kPinBufferBytes);
  context->take = PoolBlock(kernel, kPinBufferBytes);
  context->packing = PoolBlock(kernel, kPinBufferBytes);
  if (context->conversion && context->take && context->packing) {
    char name[16];
    std::snprintf(name, sizeof name, "norix pin %u", unsigned(pin.id()));
    context->thread = kernel.createThread(name, ThreadPriority::RealTime, [context] { workerLoop(*context); });
  }
  if (!context->thread) {
    freePinContext(context);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  const NtStatus status = pin.addToObjectBag(context, &freePinContext);
  if (!ntSuccess(status)) {
    freePinContext(context);
    return status;
  }
  // Published last, so a failed create never leaves the pin pointing at freed memory.
  pin.context = context;
  return STATUS_SUCCESS;
}

// Applies one state change by table lookup. Pairs without a row, such as Stop to Run or Run to
// Stop, are refused and change nothing. Run to Pause leaves the running flag set, so passes go on
// until Pause to Acquire clears it.
NtStatus pinSetDeviceState(KsPin& pin, KsState to, KsState from) {
  PinContext* context = pinContext(pin);
  if (context == nullptr) return STATUS_SUCCESS;
  // Rows of the table: from, to, the running flag afterwards (-1: unchanged).
  struct Transition {
    KsState from, to;
    int running;
  };
  static constexpr Transition kTable[] = {
      {KsState::Stop, KsState::Stop, -1},       {KsState::Stop, KsState::Acquire, -1},
      {KsState::Acquire, KsState::Stop, 0},     {KsState::Acquire, KsState::Acquire, -1},
      {KsState::Acquire, KsState::Pause, -1},   {KsState::Acquire, KsState::Run, 1},
      {KsState::Pause, KsState::Acquire, 0},    {KsState::Pause, KsState::Pause, -1},
      {KsState::Pause, KsState::Run, 1},        {KsState::Run, KsState::Pause, -1},
      {KsState::Run, KsState::Run, -1},
  };
  for (const Transition& row : kTable) {
    if (row.from != from || row.to != to) continue;
    // The mixer fills a capture FIFO whether or not a pin drains it, and a full
    // FIFO keeps its oldest blocks: a capture pin that starts running would hand
    // out audio recorded long before. It starts from what comes next instead.
    if (row.running == 1 && context->capture && context->running.load(std::memory_order_acquire) == 0)
      context->device->captureFifos[context->pair - 1].clear();
    // Stored after the clear above, with release order, so a pass that sees the flag set also
    // finds the old blocks gone.
    if (row.running >= 0) context->running.store(uint8_t(row.running), std::memory_order_release);
    context->state.store(uint32_t(to), std::memory_order_release);
    return STATUS_SUCCESS;
  }
  return STATUS_INVALID_DEVICE_REQUEST;
}

// Picks the highest format both ranges allow by taking the smaller of the two maxima for channels,
// rate and sample size. A caller range of 8000 to 96000 Hz against a pin fixed at 48000 gives
// 48000. dataSize stays 0 on every failure except the size query.
NtStatus intersectAudioRange(const KsDataRange& caller, const KsDataRange& pinRange, uint8_t* buffer,
                             uint32_t bufferSize, uint32_t& dataSize) {
  dataSize = 0;
  // An empty buffer is a size query: the caller learns the needed size and is expected to call
  // again with room for it.
  if (bufferSize == 0) {
    dataSize = kIntersectionBytes;
    return STATUS_BUFFER_OVERFLOW;
  }
  if (buffer == nullptr || bufferSize < kIntersectionBytes) return STATUS_BUFFER_TOO_SMALL;

  KsAudioDataFormat format{};
  format.header.formatSize = kIntersectionBytes;
  format.header.majorFormat = pinRange.majorFormat;
  format.header.subFormat = pinRange.subFormat;
  format.header.specifier = pinRange.specifier;
  const uint32_t channels =
      caller.maximumChannels < pinRange.maximumChannels ? caller.maximumChannels : pinRange.maximumChannels;
  if (caller.maximumSampleFrequency < pinRange.minimumSampleFrequency ||
      pinRange.maximumSampleFrequency < caller.minimumSampleFrequency)
    return STATUS_NO_MATCH;
  const uint32_t rate = caller.maximumSampleFrequency < pinRange.maximumSampleFrequency
                            ? caller.maximumSampleFrequency
                            : pinRange.maximumSampleFrequency;
  if (caller.maximumBitsPerSample < pinRange.minimumBitsPerSample ||
      pinRange.maximumBitsPerSample < caller.minimumBitsPerSample)
    return STATUS_NO_MATCH;
  const uint32_t bits = caller.maximumBitsPerSample < pinRange.maximumBitsPerSample ? caller.maximumBitsPerSample
                                                                                    : pinRange.maximumBitsPerSample;
  // The smaller maximum must be exactly stereo: a caller allowing 8 channels gets 2, one allowing
  // only 1 finds no match.
  if (channels != 2) return STATUS_NO_MATCH;

  // Sample bytes are packed: 2 channels of 24 bits make 6 bytes per frame, and 288000 bytes per
  // second at 48000 Hz.
  const uint32_t blockAlign = channels * bits / 8;
  format.wave.formatTag = WAVE_FORMAT_EXTENSIBLE;
  format.wave.channels = uint16_t(channels);
  format.wave.samplesPerSec = rate;
  format.wave.avgBytesPerSec = rate * blockAlign;
  format.wave.blockAlign = uint16_t(blockAlign);
  format.wave.bitsPerSample = uint16_t(bits);
  // Size of the extension fields that follow: 2 bytes of valid bits, 4 of channel mask and 16 of
  // subformat GUID.
  format.wave.extraSize = 22;
  format.wave.validBitsPerSample = uint16_t(bits);
  format.wave.channelMask = SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
  format.wave.subFormat = guids::KSDATAFORMAT_SUBTYPE_PCM;
  format.header.sampleSize = blockAlign;
  std::memcpy(buffer, &format, sizeof format);
  dataSize = kIntersectionBytes;
  return STATUS_SUCCESS;
}

// Reports the worker's byte count as both offsets, so the position advances in steps of whole
// passes. The required size is set even when the call fails.
NtStatus getAudioPosition(KsPin* pin, uint8_t* data, uint32_t dataLength, uint32_t& dataSize) {
  dataSize = kAudioPositionDataBytes;
  PinContext* context = pin != nullptr ? pinContext(*pin) : nullptr;
  if (context == nullptr) return STATUS_UNSUCCESSFUL;
  if (data == nullptr || dataLength < kAudioPositionDataBytes) return STATUS_BUFFER_TOO_SMALL;
  const uint64_t moved = context->bytesMoved.load(std::memory_order_relaxed);
  const KsAudioPosition position{moved, moved};
  std::memcpy(data, &position, sizeof position);
  return STATUS_SUCCESS;
}

// Accepts and ignores the new position; getAudioPosition goes on reporting the worker's count.
NtStatus setAudioPosition(KsPin*, const uint8_t*, uint32_t, uint32_t& dataSize) {
  dataSize = 0;
  return STATUS_SUCCESS;
}

// One pass handles at most one leading frame. The acquire load pairs with the release store in
// pinSetDeviceState.
void pinWorkerPass(PinContext& context) {
  // Pin worker: no allocation, no lock but the FIFO's and the stream pointer's.
  if (context.running.load(std::memory_order_acquire) == 0) return;
  if (context.capture)
    capturePass(context);
  else
    renderPass(context);
}

// Drops the low byte of each container and writes the other three, low byte first: 0x12345600
// becomes 56 34 12. Leftover bytes short of a container are ignored; the return value is the
// packed size.
uint32_t packSamples24(const uint8_t* containers, uint32_t bytes, uint8_t* packed) {
  const uint32_t samples = bytes / 4;
  for (uint32_t i = 0; i < samples; ++i) {
    int32_t s;
    std::memcpy(&s, containers + 4 * i, 4);
    // Division truncates toward zero where a shift would round down: −1 gives 0, not −1.
    const int32_t v = s / 256;
    packed[3 * i] = uint8_t(v);
    packed[3 * i + 1] = uint8_t(v >> 8);
    packed[3 * i + 2] = uint8_t(v >> 16);
  }
  return samples * 3;
}

// Inverse of packSamples24: FF FF FF becomes 0xFFFFFF00, which is −256 and packs back to −1. The
// output is a third larger than the input, so containers needs 4 bytes for every 3 read.
uint32_t unpackSamples24(const uint8_t* packed, uint32_t bytes, uint8_t* containers) {
  const uint32_t samples = bytes / 3;
  for (uint32_t i = 0; i < samples; ++i) {
    const uint32_t raw = uint32_t(packed[3 * i]) | uint32_t(packed[3 * i + 1]) << 8 | uint32_t(packed[3 * i + 2]) << 16;
    // Sign-extend from bit 23, then left-justify in the container.
    const int32_t value = int32_t(raw << 8);
    std::memcpy(containers + 4 * i, &value, 4);
  }
  return samples * 4;
}

}  // namespace norix::driver
