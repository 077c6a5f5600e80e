#include "device/virtual_device.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "driver/platform/kernel.h"

namespace norix::device {

using namespace norix::platform;

namespace {

// Setup-packet request types.
constexpr uint8_t kDirectionIn = 0x80;
constexpr uint8_t kTypeClass = 0x20;
constexpr uint8_t kTypeVendor = 0x40;

// Audio class requests.
constexpr uint8_t kCur = 0x01;
constexpr uint8_t kRange = 0x02;
constexpr uint8_t kGetCurAudio10 = 0x81;
constexpr uint16_t kSamplingFrequencyControl = 0x0100;

// Firmware-update (DFU) class requests and states.
constexpr uint8_t kDfuDetach = 0;
constexpr uint8_t kDfuDownload = 1;
constexpr uint8_t kDfuGetStatus = 3;
constexpr uint8_t kDfuClearStatus = 4;
constexpr uint8_t kDfuGetState = 5;
constexpr uint8_t kDfuAbort = 6;
constexpr uint8_t kDfuAppIdle = 0;
constexpr uint8_t kDfuIdle = 2;
constexpr uint8_t kDfuDownloadIdle = 5;
constexpr uint8_t kDfuManifest = 7;
constexpr uint32_t kDfuStatusBytes = 6;
constexpr uint32_t kDfuPollTimeoutMs = 5;
constexpr size_t kMaxFirmwareBytes = 4u << 20;

constexpr size_t kQueueCapacity = 32;
constexpr size_t kInputRecords = 64;
constexpr size_t kReadCapacity = 16;
constexpr size_t kReportQueueCapacity = 256;
constexpr size_t kControlLogCapacity = 4096;
constexpr uint32_t kMaxReportBytes = 64;
constexpr uint32_t kMaxChannels = 8;
constexpr size_t kLoopbackFrames = 16384;
// What the output converter buffers beyond the loopback delay, in ms of frames:
// mirrored packets keep the fill within a packet of the delay.
constexpr size_t kPlaybackHeadroomMs = 2;
// An input stream with no transfer queued for this long has ended.
constexpr uint32_t kIdleMs = 8;
// The real-time clock catches up at most this much at once; beyond it ticks are skipped.
constexpr uint32_t kMaxCatchUpMs = 100;
constexpr size_t kMaxCompletions = 6 * kQueueCapacity;

// Bounded FIFO that never allocates after construction.
template <typename T, size_t N>
class FixedQueue {
 public:
  bool full() const { return size_ == N; }
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  T& operator[](size_t i) { return items_[(head_ + i) % N]; }
  const T& operator[](size_t i) const { return items_[(head_ + i) % N]; }
  T& front() { return items_[head_]; }
  T& push() {
    T& slot = items_[(head_ + size_) % N];
    ++size_;
    return slot;
  }
  void popFront() {
    head_ = (head_ + 1) % N;
    --size_;
  }
  void erase(size_t i) {
    for (size_t k = i; k + 1 < size_; ++k) (*this)[k] = (*this)[k + 1];
    --size_;
  }
  void clear() { head_ = size_ = 0; }

 private:
  T items_[N];
  size_t head_ = 0;
  size_t size_ = 0;
};

struct PendingIso {
  UsbRequest* request = nullptr;
  uint32_t nextPacket = 0;
  uint64_t releaseTick = 0;
  uint16_t frames[kMaxIsoPackets] = {};
};

struct InputRecord {
  uint32_t packets = 0;
  uint16_t frames[kMaxIsoPackets] = {};
};

struct LateRequest {
  UsbRequest* request = nullptr;
  uint64_t dueTick = 0;
};

// Completions gathered under the lock and delivered after it is released.
struct Completions {
  UsbRequest* items[kMaxCompletions];
  size_t count = 0;
  void add(UsbRequest* r) {
    if (count < kMaxCompletions) items[count++] = r;
  }
  void deliver() {
    for (size_t i = 0; i < count; ++i) {
      RaisedLevelScope raised;
      UsbRequest& r = *items[i];
      r.completion(r, r.completionContext);
    }
    count = 0;
  }
};

struct Pipe {
  bool open = false;
  PipeHandle handle = 0;
  uint8_t address = 0;
  PipeType type = PipeType::Control;
  uint16_t maxPacket = 0;
  uint8_t interval = 0;
  uint8_t interfaceNumber = 0;
};

int addressSlot(uint8_t address) { return (address & 0x0F) + ((address & 0x80) ? 16 : 0); }

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

}  // namespace

struct VirtualDevice::Impl {
  Impl(const Model& m, const DeviceOptions& o) : model(m), options(o) {}

  const Model& model;
  DeviceOptions options;
  mutable std::mutex mutex;
  std::condition_variable wake;

  // Identity and enumeration.
  bool hid = true;
  uint16_t usbRelease = 0;
  bool highSpeed = false;
  DeviceMode mode = DeviceMode::Normal;
  bool attached = true;
  uint32_t generation = 1;
  std::optional<DeviceMode> scheduledMode;
  DescriptorSet descriptors;
  ParsedConfiguration parsed;
  std::function<void(const PlugEvent&)> plugListener;

  // Configuration.
  bool configured = false;
  int currentAlternate[256];
  Pipe pipes[32];
  uint32_t pipeOpens = 0;
  bool stalled[32] = {};
  std::function<void(UsbInterfaceInfo&)> selectHook;
  std::function<void(Urb&)> controlHook;
  VirtualDevice::ReportResponder reportResponder;

  // Clock.
  uint64_t tick = 0;
  uint32_t inputRate = 48000;
  uint32_t outputRate = 48000;
  uint32_t inputRateCode = 48000;
  uint32_t outputRateCode = 48000;
  uint64_t accumulator = 0;

  // Streams.
  FixedQueue<PendingIso, kQueueCapacity> inPending, inDone, outPending, outDone;
  FixedQueue<InputRecord, kInputRecords> inputRecords;
  bool inputSession = false;
  uint32_t inputIdleTicks = 0;
  bool outputSession = false;
  std::optional<TransferView> lastPlayed;
  ChannelGenerator generators[kMaxChannels];
  std::shared_ptr<OutputSink> sink;
  std::vector<int32_t> loopback;  // kLoopbackFrames frames of kMaxChannels
  size_t loopHead = 0;
  size_t loopFill = 0;
  size_t loopCap = kLoopbackFrames;
  int32_t scratch[kMaxChannels * 1024];

  // Faults.
  uint32_t failInputs = 0;
  NtStatus failInputStatus = 0;
  uint32_t failOutputs = 0;
  NtStatus failOutputStatus = 0;
  uint32_t lateCount[3] = {};
  uint32_t lateTicks[3] = {};
  FixedQueue<LateRequest, kQueueCapacity> lateControl;

  // Reports.
  FixedQueue<UsbRequest*, kReadCapacity> reads;
  std::vector<std::vector<uint8_t>> inputReports;  // queued for reads, oldest first
  std::vector<std::vector<uint8_t>> writtenReports;

  // Firmware download.
  uint8_t dfuState = kDfuAppIdle;
  std::vector<uint8_t> firmware;

  std::vector<ControlRecord> log;
  DeviceCounters counters;

  // Clock thread.
  std::thread thread;
  bool stopping = false;

  uint32_t ticksPerSecond() const { return highSpeed ? 8000 : 1000; }
  uint32_t msToTicks(uint32_t ms) const { return ms * (ticksPerSecond() / 1000); }

  // --- enumeration ---------------------------------------------------------------

  void resetDeviceState() {
    configured = false;
    std::fill(std::begin(currentAlternate), std::end(currentAlternate), -1);
    for (Pipe& p : pipes) p = Pipe{};
    std::fill(std::begin(stalled), std::end(stalled), false);
    inputRate = outputRate = inputRateCode = outputRateCode = options.initialRate;
    if (model.shiftedInputRateCodes) inputRateCode = shiftedCode(options.initialRate);
    accumulator = 0;
    inputSession = outputSession = false;
    inputRecords.clear();
    dfuState = mode == DeviceMode::Firmware ? kDfuIdle : kDfuAppIdle;
    for (uint32_t c = 0; c < kMaxChannels; ++c) generators[c].setRate(inputRate);
  }

  void build() {
    descriptors = buildDescriptors(model, mode, hid, usbRelease);
    parsed = parseConfiguration(descriptors.configuration.data(), descriptors.configuration.size());
  }

  static uint32_t shiftedCode(uint32_t hz) { return hz == 48000 ? 49000 : hz == 44100 ? 42000 : hz; }
  static uint32_t unshiftedRate(uint32_t code) { return code == 49000 ? 48000 : code == 42000 ? 44100 : 0; }

  void completeAll(NtStatus status, Completions& out) {
    auto drain = [&](auto& queue) {
      while (!queue.empty()) {
        UsbRequest* r = queue.front().request;
        r->urb.status = status;
        out.add(r);
        queue.popFront();
      }
    };
    drain(inPending);
    drain(inDone);
    drain(outPending);
    drain(outDone);
    drain(lateControl);
    while (!reads.empty()) {
      reads.front()->urb.status = status;
      reads.front()->urb.bufferLength = 0;
      out.add(reads.front());
      reads.popFront();
    }
  }

  // --- pipes --------------------------------------------------------------------------

  Pipe* findPipe(PipeHandle handle) {
    Pipe& p = pipes[addressSlot(uint8_t(handle & 0xFF))];
    return p.open && p.handle == handle ? &p : nullptr;
  }

  PipeHandle openPipe(const ParsedEndpoint& ep, uint8_t interfaceNumber, Completions& out) {
    Pipe& p = pipes[addressSlot(ep.address)];
    if (p.open) closePipe(p, out);
    p.open = true;
    p.address = ep.address;
    p.type = PipeType(ep.attributes & 0x03);
    p.maxPacket = ep.maxPacket;
    p.interval = ep.interval;
    p.interfaceNumber = interfaceNumber;
    ++pipeOpens;
    p.handle = (generation & 0xFF) << 24 | (pipeOpens & 0xFFFF) << 8 | ep.address;
    if (p.type == PipeType::Isochronous && (ep.address & 0x80)) accumulator = 0;
    return p.handle;
  }

  // Ends every transfer on the pipe with STATUS_CANCELLED.
  void cancelOnPipe(PipeHandle handle, Completions& out) {
    auto sweep = [&](auto& queue) {
      for (size_t i = 0; i < queue.size();) {
        UsbRequest* r = queue[i].request;
        if (r->urb.pipe == handle) {
          r->urb.status = STATUS_CANCELLED;
          out.add(r);
          queue.erase(i);
        } else {
          ++i;
        }
      }
    };
    sweep(inPending);
    sweep(inDone);
    sweep(outPending);
    sweep(outDone);
    for (size_t i = 0; i < reads.size();) {
      if (reads[i]->urb.pipe == handle) {
        reads[i]->urb.status = STATUS_CANCELLED;
        reads[i]->urb.bufferLength = 0;
        out.add(reads[i]);
        reads.erase(i);
      } else {
        ++i;
      }
    }
    if (inPending.empty() && inDone.empty()) inputSession = false;
    if (outPending.empty()) outputSession = false;
  }

  void closePipe(Pipe& p, Completions& out) {
    cancelOnPipe(p.handle, out);
    p.open = false;
  }

  void closeInterfacePipes(uint8_t number, Completions& out) {
    for (Pipe& p : pipes)
      if (p.open && p.interfaceNumber == number) closePipe(p, out);
  }

  void fillInterface(UsbInterfaceInfo& info, const ParsedInterface& pi, Completions& out) {
    info.interfaceClass = pi.interfaceClass;
    info.interfaceSubClass = pi.subClass;
    info.interfaceProtocol = pi.protocol;
    const size_t count = std::min<size_t>(pi.endpoints.size(), kMaxPipesPerInterface);
    info.numberOfPipes = uint8_t(count);
    for (size_t j = 0; j < count; ++j) {
      const ParsedEndpoint& ep = pi.endpoints[j];
      UsbPipeInfo& pipe = info.pipes[j];
      pipe.endpointAddress = ep.address;
      pipe.type = PipeType(ep.attributes & 0x03);
      pipe.maximumPacketSize = ep.maxPacket;
      pipe.interval = ep.interval;
      pipe.handle = openPipe(ep, pi.number, out);
      // The requested maximum transfer size and pipe flags are kept as asked.
    }
    currentAlternate[pi.number] = pi.alternate;
    if (selectHook) selectHook(info);
  }

  // --- control requests -------------------------------------------------------------------

  NtStatus copyOut(Urb& u, const uint8_t* bytes, size_t length, ControlRecord& rec) {
    if (u.bufferLength > 0 && u.buffer == nullptr) return STATUS_INVALID_PARAMETER;
    const uint32_t n = uint32_t(std::min<size_t>(u.bufferLength, length));
    if (n > 0) std::memcpy(u.buffer, bytes, n);
    u.bufferLength = n;
    rec.data.assign(bytes, bytes + n);
    return STATUS_SUCCESS;
  }

  NtStatus getDescriptor(Urb& u, ControlRecord& rec) {
    rec.descriptorType = u.descriptorType;
    rec.descriptorIndex = u.descriptorIndex;
    rec.deviceToHost = true;
    rec.requestType = kDirectionIn;
    rec.request = 0x06;
    rec.value = uint16_t(u.descriptorType << 8 | u.descriptorIndex);
    rec.index = u.languageId;
    rec.length = u.bufferLength;
    switch (u.descriptorType) {
      case USB_DEVICE_DESCRIPTOR_TYPE:
        return copyOut(u, descriptors.device.data(), descriptors.device.size(), rec);
      case USB_CONFIGURATION_DESCRIPTOR_TYPE:
        if (u.descriptorIndex != 0) return STATUS_DEVICE_DATA_ERROR;
        return copyOut(u, descriptors.configuration.data(), descriptors.configuration.size(), rec);
      case 3: {
        const std::vector<uint8_t> s = stringDescriptor(descriptors, u.descriptorIndex);
        if (s.empty()) return STATUS_DEVICE_DATA_ERROR;
        return copyOut(u, s.data(), s.size(), rec);
      }
      default:
        return STATUS_DEVICE_DATA_ERROR;
    }
  }

  NtStatus selectConfiguration(Urb& u, ControlRecord& rec, Completions& out) {
    rec.interfaceCount = u.interfaceCount;
    for (Pipe& p : pipes)
      if (p.open) closePipe(p, out);
    std::fill(std::begin(currentAlternate), std::end(currentAlternate), -1);
    if (u.configurationDescriptor == nullptr) {
      configured = false;
      return STATUS_SUCCESS;
    }
    if (u.interfaceCount > kMaxConfigInterfaces || (u.interfaceCount > 0 && u.interfaces == nullptr))
      return STATUS_INVALID_PARAMETER;
    for (uint32_t i = 0; i < u.interfaceCount; ++i) {
      UsbInterfaceInfo& info = u.interfaces[i];
      const ParsedInterface* pi = parsed.find(info.interfaceNumber, info.alternateSetting);
      if (pi == nullptr) return STATUS_INVALID_PARAMETER;
      if (i == 0) {
        rec.requestedMaxTransfer = info.pipes[0].maximumTransferSize;
        rec.requestedPipeFlags = info.pipes[0].pipeFlags;
      }
      fillInterface(info, *pi, out);
    }
    configured = true;
    return STATUS_SUCCESS;
  }

  NtStatus selectInterface(Urb& u, ControlRecord& rec, Completions& out) {
    if (u.interfaces == nullptr) return STATUS_INVALID_PARAMETER;
    UsbInterfaceInfo& info = u.interfaces[0];
    rec.interfaceNumber = info.interfaceNumber;
    rec.alternateSetting = info.alternateSetting;
    rec.requestedMaxTransfer = info.pipes[0].maximumTransferSize;
    rec.requestedPipeFlags = info.pipes[0].pipeFlags;
    rec.value = info.alternateSetting;
    rec.index = info.interfaceNumber;
    if (!configured || currentAlternate[info.interfaceNumber] < 0) return STATUS_INVALID_PARAMETER;
    const ParsedInterface* pi = parsed.find(info.interfaceNumber, info.alternateSetting);
    if (pi == nullptr) return STATUS_INVALID_PARAMETER;
    closeInterfacePipes(info.interfaceNumber, out);
    fillInterface(info, *pi, out);
    return STATUS_SUCCESS;
  }

  void setInputRate(uint32_t hz, uint32_t code) {
    inputRate = hz;
    inputRateCode = code;
    accumulator = 0;
    for (ChannelGenerator& g : generators) g.setRate(hz);
  }

  NtStatus audio20Request(Urb& u, bool in, ControlRecord& rec) {
    if (u.value != kSamplingFrequencyControl) return STATUS_DEVICE_DATA_ERROR;
    if (u.request == kCur && !in) {
      if (u.bufferLength != 4 || u.buffer == nullptr) return STATUS_DEVICE_DATA_ERROR;
      const uint32_t hz = le32(static_cast<const uint8_t*>(u.buffer));
      if (!model.supportsRate(hz)) return STATUS_DEVICE_DATA_ERROR;
      outputRate = outputRateCode = hz;
      setInputRate(hz, hz);
      return STATUS_SUCCESS;
    }
    if (u.request == kCur && in) {
      const uint8_t v[4] = {uint8_t(inputRate), uint8_t(inputRate >> 8), uint8_t(inputRate >> 16), uint8_t(inputRate >> 24)};
      return copyOut(u, v, sizeof v, rec);
    }
    if (u.request == kRange && in) {
      std::vector<uint8_t> v{0, 0};
      uint16_t ranges = 0;
      for (uint32_t hz : model.rates) {
        if (hz == 0) continue;
        ++ranges;
        for (uint32_t field : {hz, hz, 0u})
          for (int b = 0; b < 4; ++b) v.push_back(uint8_t(field >> (8 * b)));
      }
      v[0] = uint8_t(ranges);
      v[1] = uint8_t(ranges >> 8);
      return copyOut(u, v.data(), v.size(), rec);
    }
    return STATUS_DEVICE_DATA_ERROR;
  }

  NtStatus audio10Request(Urb& u, bool in, ControlRecord& rec) {
    if (u.value != kSamplingFrequencyControl) return STATUS_DEVICE_DATA_ERROR;
    const uint8_t endpoint = uint8_t(u.index);
    if (endpoint != kOutputEndpoint && endpoint != kInputEndpoint) return STATUS_DEVICE_DATA_ERROR;
    if (u.request == kCur && !in) {
      if (u.bufferLength != 3 || u.buffer == nullptr) return STATUS_DEVICE_DATA_ERROR;
      const uint8_t* p = static_cast<const uint8_t*>(u.buffer);
      const uint32_t code = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
      if (endpoint == kOutputEndpoint) {
        if (!model.supportsRate(code)) return STATUS_DEVICE_DATA_ERROR;
        outputRate = outputRateCode = code;
        return STATUS_SUCCESS;
      }
      const uint32_t hz = model.shiftedInputRateCodes ? unshiftedRate(code) : code;
      if (!model.supportsRate(hz)) return STATUS_DEVICE_DATA_ERROR;
      setInputRate(hz, code);
      return STATUS_SUCCESS;
    }
    if (u.request == kGetCurAudio10 && in) {
      const uint32_t code = endpoint == kOutputEndpoint ? outputRateCode : inputRateCode;
      const uint8_t v[3] = {uint8_t(code), uint8_t(code >> 8), uint8_t(code >> 16)};
      return copyOut(u, v, sizeof v, rec);
    }
    return STATUS_DEVICE_DATA_ERROR;
  }

  NtStatus dfuStatus(Urb& u, ControlRecord& rec) {
    const uint8_t v[kDfuStatusBytes] = {0, uint8_t(kDfuPollTimeoutMs), 0, 0, dfuState, 0};
    return copyOut(u, v, sizeof v, rec);
  }

  NtStatus dfuRequest(Urb& u, bool in, ControlRecord& rec) {
    const bool runtime = mode == DeviceMode::Normal;
    switch (u.request) {
      case kDfuDetach:
        if (!runtime || in) return STATUS_DEVICE_DATA_ERROR;
        scheduledMode = DeviceMode::Firmware;
        return STATUS_SUCCESS;
      case kDfuDownload:
        if (runtime || in) return STATUS_DEVICE_DATA_ERROR;
        if (u.bufferLength == 0) {
          // The zero-length download ends it: manifest, then come back as the audio device.
          dfuState = kDfuManifest;
          scheduledMode = DeviceMode::Normal;
          return STATUS_SUCCESS;
        }
        if (u.buffer == nullptr || firmware.size() + u.bufferLength > kMaxFirmwareBytes) return STATUS_DEVICE_DATA_ERROR;
        firmware.insert(firmware.end(), static_cast<const uint8_t*>(u.buffer),
                        static_cast<const uint8_t*>(u.buffer) + u.bufferLength);
        dfuState = kDfuDownloadIdle;
        return STATUS_SUCCESS;
      case kDfuGetStatus:
        if (!in) return STATUS_DEVICE_DATA_ERROR;
        return dfuStatus(u, rec);
      case kDfuGetState: {
        if (!in) return STATUS_DEVICE_DATA_ERROR;
        const uint8_t v[1] = {dfuState};
        return copyOut(u, v, 1, rec);
      }
      case kDfuClearStatus:
      case kDfuAbort:
        if (runtime || in) return STATUS_DEVICE_DATA_ERROR;
        dfuState = kDfuIdle;
        return STATUS_SUCCESS;
      default:
        return STATUS_DEVICE_DATA_ERROR;
    }
  }

  NtStatus classOrVendorRequest(Urb& u, ControlRecord& rec) {
    const bool in = (u.transferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
    uint8_t type = 0;
    uint8_t recipient = 0;
    switch (u.function) {
      case URB_FUNCTION_VENDOR_DEVICE: type = kTypeVendor; recipient = 0; break;
      case URB_FUNCTION_VENDOR_INTERFACE: type = kTypeVendor; recipient = 1; break;
      case URB_FUNCTION_VENDOR_ENDPOINT: type = kTypeVendor; recipient = 2; break;
      case URB_FUNCTION_VENDOR_OTHER: type = kTypeVendor; recipient = 3; break;
      case URB_FUNCTION_CLASS_DEVICE: type = kTypeClass; recipient = 0; break;
      case URB_FUNCTION_CLASS_INTERFACE: type = kTypeClass; recipient = 1; break;
      case URB_FUNCTION_CLASS_ENDPOINT: type = kTypeClass; recipient = 2; break;
      default: type = kTypeClass; recipient = 3; break;
    }
    rec.requestType = uint8_t((in ? kDirectionIn : 0) | type | recipient | u.requestTypeReservedBits);
    rec.deviceToHost = in;
    rec.request = u.request;
    rec.value = u.value;
    rec.index = u.index;
    rec.length = u.bufferLength;
    rec.dataStage = u.bufferLength != 0 && u.buffer != nullptr;
    if (u.bufferLength > 0 && u.buffer == nullptr) return STATUS_INVALID_PARAMETER;
    if (!in && rec.dataStage) {
      const uint8_t* p = static_cast<const uint8_t*>(u.buffer);
      rec.data.assign(p, p + u.bufferLength);
    }
    if (type == kTypeVendor) return STATUS_DEVICE_DATA_ERROR;

    if (mode == DeviceMode::Firmware) {
      if (u.function == URB_FUNCTION_CLASS_INTERFACE && (u.index & 0xFF) == 0) return dfuRequest(u, in, rec);
      return STATUS_DEVICE_DATA_ERROR;
    }
    if (u.function == URB_FUNCTION_CLASS_INTERFACE) {
      const uint8_t interfaceNumber = uint8_t(u.index & 0xFF);
      if (highSpeed && interfaceNumber == 0 && (u.index >> 8) == kClockSourceId) return audio20Request(u, in, rec);
      if (hid && interfaceNumber == kFirmwareUpdateInterface) return dfuRequest(u, in, rec);
      return STATUS_DEVICE_DATA_ERROR;
    }
    if (u.function == URB_FUNCTION_CLASS_ENDPOINT && !highSpeed) return audio10Request(u, in, rec);
    return STATUS_DEVICE_DATA_ERROR;
  }

  NtStatus resetPipe(Urb& u, ControlRecord& rec) {
    rec.pipe = u.pipe;
    Pipe* p = findPipe(u.pipe);
    if (p == nullptr) return STATUS_INVALID_PARAMETER;
    stalled[addressSlot(p->address)] = false;
    return STATUS_SUCCESS;
  }

  // --- isochronous transfers --------------------------------------------------------------------

  static uint32_t packetRoom(const Urb& u, uint32_t i) {
    const uint32_t end = i + 1 < u.numberOfPackets ? u.packets[i + 1].offset : u.bufferLength;
    return end - u.packets[i].offset;
  }

  static bool layoutValid(const Urb& u) {
    if (u.numberOfPackets == 0 || u.numberOfPackets > kMaxIsoPackets || u.buffer == nullptr) return false;
    for (uint32_t i = 0; i < u.numberOfPackets; ++i) {
      const uint32_t next = i + 1 < u.numberOfPackets ? u.packets[i + 1].offset : u.bufferLength;
      if (u.packets[i].offset > next || next > u.bufferLength) return false;
    }
    return true;
  }

  uint32_t nextFrames() {
    accumulator += inputRate;
    const uint32_t frames = uint32_t(accumulator / ticksPerSecond());
    accumulator -= uint64_t(frames) * ticksPerSecond();
    return frames;
  }

  void pushLoopback(const int32_t* frame) {
    if (loopback.empty()) return;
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
  const int32_t* popLoopback() {
    if (loopFill == 0) {
      if (outputSession) ++counters.loopbackUnderflows;
      return nullptr;
    }
    const int32_t* frame = &loopback[loopHead * kMaxChannels];
    loopHead = (loopHead + 1) % kLoopbackFrames;
    --loopFill;
    return frame;
  }

  void writeSample(uint8_t* at, int32_t v) {
    at[0] = uint8_t(v);
    at[1] = uint8_t(v >> 8);
    if (model.containerBytes == 4) {
      at[2] = uint8_t(v >> 16);
      at[3] = uint8_t(v >> 24);
    }
  }

  int32_t readSample(const uint8_t* at) const {
    if (model.containerBytes == 2) return int16_t(uint16_t(at[0] | at[1] << 8));
    return int32_t(le32(at));
  }

  void fillInputPacket(PendingIso& p, uint32_t i, uint32_t frames) {
    Urb& u = p.request->urb;
    const uint32_t frameBytes = model.inputFrameBytes();
    const Pipe* pipe = findPipe(u.pipe);
    uint32_t fit = frames;
    if (frameBytes == 0) {
      fit = 0;
    } else {
      const uint32_t room = packetRoom(u, i);
      const uint32_t maxPacket = pipe != nullptr ? pipe->maxPacket : 0;
      fit = std::min({frames, room / frameBytes, maxPacket / frameBytes});
    }
    counters.inputFramesTruncated += frames - fit;
    uint8_t* out = static_cast<uint8_t*>(u.buffer) + u.packets[i].offset;
    for (uint32_t f = 0; f < fit; ++f) {
      const int32_t* back = popLoopback();
      for (uint32_t c = 0; c < model.inputChannels; ++c)
        writeSample(out + f * frameBytes + c * model.containerBytes,
                    generators[c].next(model.containerBytes, back, model.outputChannels));
    }
    u.packets[i].length = fit * frameBytes;
    u.packets[i].status = STATUS_SUCCESS;
    p.frames[i] = uint16_t(fit);
  }

  // The transfer leaves the pending queue; its completion waits in the done queue.
  void finishInput(NtStatus status) {
    PendingIso p = inPending.front();
    inPending.popFront();
    Urb& u = p.request->urb;
    u.status = status;
    uint32_t total = 0;
    if (status == STATUS_SUCCESS) {
      for (uint32_t i = 0; i < u.numberOfPackets; ++i) total += u.packets[i].length;
      if (total > 0) {
        ++counters.inputTransfersCompleted;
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
    p.releaseTick = tick + takeLate(LateTarget::Input);
    inDone.push() = p;
  }

  void finishOutput(NtStatus status) {
    PendingIso p = outPending.front();
    outPending.popFront();
    p.request->urb.status = status;
    if (status == STATUS_SUCCESS) lastPlayed = view(p.request->urb, false);
    p.releaseTick = tick + takeLate(LateTarget::Output);
    outDone.push() = p;
  }

  uint32_t takeLate(LateTarget target) {
    const int t = int(target);
    if (lateCount[t] == 0) return 0;
    --lateCount[t];
    return lateTicks[t];
  }

  // A fault or a stall decides the transfer's fate before its first packet.
  std::optional<NtStatus> inputFault(const Urb& u) {
    const Pipe* pipe = findPipe(u.pipe);
    if (pipe != nullptr && stalled[addressSlot(pipe->address)]) return STATUS_DEVICE_DATA_ERROR;
    if (failInputs > 0) {
      --failInputs;
      return failInputStatus;
    }
    return std::nullopt;
  }

  std::optional<NtStatus> outputFault(const Urb& u) {
    const Pipe* pipe = findPipe(u.pipe);
    if (pipe != nullptr && stalled[addressSlot(pipe->address)]) return STATUS_DEVICE_DATA_ERROR;
    if (failOutputs > 0) {
      --failOutputs;
      return failOutputStatus;
    }
    return std::nullopt;
  }

  void playOutputPacket(PendingIso& p, uint32_t i) {
    const Urb& u = p.request->urb;
    const uint32_t frameBytes = model.outputFrameBytes();
    const uint32_t bytes = packetRoom(u, i);
    const uint32_t frames = frameBytes == 0 ? 0 : bytes / frameBytes;
    const uint8_t* in = static_cast<const uint8_t*>(u.buffer) + u.packets[i].offset;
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
  }

  // Output packets must carry, packet for packet, the frames of an input transfer the device sent.
  void checkMirror(const Urb& u) {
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
      return !partial && r.packets == u.numberOfPackets && std::equal(frames, frames + r.packets, r.frames);
    };
    for (size_t j = 0; j < inputRecords.size(); ++j) {
      if (!matches(inputRecords[j])) continue;
      counters.unmirroredInputTransfers += uint32_t(j);
      for (size_t k = 0; k <= j; ++k) inputRecords.popFront();
      ++counters.outputTransfersMirrored;
      return;
    }
    const uint8_t* data = static_cast<const uint8_t*>(u.buffer);
    const bool zero = std::all_of(data, data + u.bufferLength, [](uint8_t b) { return b == 0; });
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
    uint32_t differing = std::max(r.packets, u.numberOfPackets) - common;
    for (uint32_t i = 0; i < common; ++i) differing += frames[i] != r.frames[i] || partial;
    counters.mismatchedOutputPackets += differing;
    inputRecords.popFront();
  }

  TransferView view(const Urb& u, bool input) const {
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
      if (!input) v.frames.push_back(frameBytes == 0 ? 0 : bytes / frameBytes);
    }
    return v;
  }

  NtStatus submitIso(UsbRequest& r) {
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
        if (loopback.empty()) loopback.assign(kLoopbackFrames * kMaxChannels, 0);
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
    wake.notify_all();
    return STATUS_PENDING;
  }

  // --- interrupt transfers ------------------------------------------------------------------

  void answerRead(UsbRequest& r) {
    Urb& u = r.urb;
    const std::vector<uint8_t>& report = inputReports.front();
    const uint32_t n = uint32_t(std::min<size_t>(u.bufferLength, report.size()));
    if (n > 0) std::memcpy(u.buffer, report.data(), n);
    u.bufferLength = n;
    u.status = STATUS_SUCCESS;
    inputReports.erase(inputReports.begin());
  }

  // STATUS_PENDING when the request waits for a report; any other value is its final status.
  NtStatus submitInterrupt(UsbRequest& r, bool& refused) {
    Urb& u = r.urb;
    const Pipe* pipe = findPipe(u.pipe);
    const bool in = (u.transferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
    if (pipe == nullptr || pipe->type != PipeType::Interrupt || in != ((pipe->address & 0x80) != 0) ||
        (u.bufferLength > 0 && u.buffer == nullptr)) {
      refused = true;
      ++counters.refusedSubmissions;
      return STATUS_INVALID_PARAMETER;
    }
    if (stalled[addressSlot(pipe->address)]) {
      u.bufferLength = 0;
      return STATUS_DEVICE_DATA_ERROR;
    }
    if (!in) {
      const uint8_t* p = static_cast<const uint8_t*>(u.buffer);
      if (reportResponder) {
        std::vector<uint8_t> answer;
        reportResponder(std::span<const uint8_t>(p, std::min(u.bufferLength, kMaxReportBytes)), answer);
        if (!answer.empty() && inputReports.size() < kReportQueueCapacity) inputReports.push_back(std::move(answer));
        answerQueuedReads();
        return STATUS_SUCCESS;
      }
      std::vector<uint8_t> report(p, p + std::min(u.bufferLength, kMaxReportBytes));
      if (options.echoReports && inputReports.size() < kReportQueueCapacity) inputReports.push_back(report);
      writtenReports.push_back(std::move(report));
      answerQueuedReads();
      return STATUS_SUCCESS;
    }
    if (!inputReports.empty()) {
      answerRead(r);
      return STATUS_SUCCESS;
    }
    if (reads.full()) {
      refused = true;
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    reads.push() = &r;
    return STATUS_PENDING;
  }

  Completions readsAnswered;  // under the lock; delivered by the caller
  void answerQueuedReads() {
    while (!reads.empty() && !inputReports.empty()) {
      UsbRequest* r = reads.front();
      reads.popFront();
      answerRead(*r);
      readsAnswered.add(r);
    }
  }

  // --- the clock ------------------------------------------------------------------------------

  void releaseDue(Completions& out) {
    while (!inDone.empty() && inDone.front().releaseTick <= tick) {
      out.add(inDone.front().request);
      inDone.popFront();
    }
    while (!outDone.empty() && outDone.front().releaseTick <= tick) {
      out.add(outDone.front().request);
      outDone.popFront();
    }
    for (size_t i = 0; i < lateControl.size();) {
      if (lateControl[i].dueTick <= tick) {
        out.add(lateControl[i].request);
        lateControl.erase(i);
      } else {
        ++i;
      }
    }
  }

  void tickLocked(Completions& out) {
    ++tick;
    ++counters.ticks;
    const uint32_t frames = nextFrames();
    const bool outputLive = outputSession;

    if (!inPending.empty()) {
      inputIdleTicks = 0;
      PendingIso& p = inPending.front();
      if (p.nextPacket == 0) {
        if (std::optional<NtStatus> fault = inputFault(p.request->urb)) finishInput(*fault);
      }
      if (!inPending.empty() && &inPending.front() == &p) {
        fillInputPacket(p, p.nextPacket, frames);
        if (++p.nextPacket == p.request->urb.numberOfPackets) finishInput(STATUS_SUCCESS);
      }
    } else if (inputSession) {
      ++counters.inputPacketsMissed;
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
      ++counters.starvedPackets;
    }
    releaseDue(out);
  }

  bool completeInput(const uint32_t* framesPerPacket, size_t given, Completions& out) {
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
      const uint32_t natural = nextFrames();
      fillInputPacket(p, i, framesPerPacket == nullptr ? natural : (i < given ? framesPerPacket[i] : 0));
    }
    p.nextPacket = packets;
    finishInput(STATUS_SUCCESS);
    releaseDue(out);
    return true;
  }

  void schedule(std::optional<DeviceMode>& outMode) {
    outMode = scheduledMode;
    scheduledMode.reset();
  }
};

// --- public ------------------------------------------------------------------------------------

VirtualDevice::VirtualDevice(const Model& model, DeviceOptions options)
    : model_(model), impl_(std::make_unique<Impl>(model, options)) {
  Impl& d = *impl_;
  d.hid = options.hid.value_or(model.hid);
  d.usbRelease = options.usbRelease.value_or(model.usbRelease);
  d.highSpeed = d.usbRelease >= kUsb20Release;
  d.mode = model.firmwareState ? DeviceMode::Firmware : DeviceMode::Normal;
  if (!model.supportsRate(options.initialRate) && model.rates[0] != 0) d.options.initialRate = model.rates[0];
  d.build();
  d.resetDeviceState();
  if (options.clock == ClockMode::Manual) return;
  d.thread = std::thread([this] {
    Impl& dev = *impl_;
    using Clock = std::chrono::steady_clock;
    const bool realTime = dev.options.clock == ClockMode::RealTime;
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
        due = elapsedUs * dev.ticksPerSecond() / 1000000 - skipped;
        if (due > done + uint64_t(kMaxCatchUpMs) * perMs) {
          ++dev.counters.clockSlips;
          skipped += due - done - perMs;
          due = done + perMs;
        }
      } else {
        const bool busy = !dev.inPending.empty() || !dev.outPending.empty();
        if (!busy) dev.wake.wait_for(lock, std::chrono::milliseconds(1));
        if (dev.stopping) break;
        due = done + perMs;
      }
      while (done < due && !dev.stopping) {
        Completions out;
        dev.tickLocked(out);
        Completions reads = dev.readsAnswered;
        dev.readsAnswered.count = 0;
        ++done;
        lock.unlock();
        out.deliver();
        reads.deliver();
        lock.lock();
      }
      lock.unlock();
      pump();
      lock.lock();
      if (realTime && !dev.stopping) {
        const auto next = start + std::chrono::microseconds((done + skipped + perMs) * 1000000 / dev.ticksPerSecond());
        dev.wake.wait_until(lock, next, [&] { return dev.stopping; });
      }
    }
  });
}

VirtualDevice::~VirtualDevice() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->stopping = true;
    impl_->wake.notify_all();
  }
  if (impl_->thread.joinable()) impl_->thread.join();
  // Whatever the host left pending learns that the device is gone.
  Completions out;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->completeAll(STATUS_DEVICE_NOT_CONNECTED, out);
  }
  out.deliver();
}

NtStatus VirtualDevice::submit(UsbRequest& request) {
  Impl& d = *impl_;
  Urb& u = request.urb;
  Completions out;
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    if (!d.attached) {
      ++d.counters.refusedSubmissions;
      return STATUS_DEVICE_NOT_CONNECTED;
    }
    switch (u.function) {
      case URB_FUNCTION_ISOCH_TRANSFER:
        return d.submitIso(request);
      case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: {
        bool refused = false;
        const NtStatus status = d.submitInterrupt(request, refused);
        if (refused) return status;
        if (status == STATUS_PENDING) return STATUS_PENDING;
        u.status = status;
        out.add(&request);
        // A written report may answer reads that were waiting for it (echo).
        for (size_t i = 0; i < d.readsAnswered.count; ++i) out.add(d.readsAnswered.items[i]);
        d.readsAnswered.count = 0;
        break;
      }
      case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
      case URB_FUNCTION_SELECT_CONFIGURATION:
      case URB_FUNCTION_SELECT_INTERFACE:
      case URB_FUNCTION_ABORT_PIPE:
      case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
      case URB_FUNCTION_VENDOR_DEVICE:
      case URB_FUNCTION_VENDOR_INTERFACE:
      case URB_FUNCTION_VENDOR_ENDPOINT:
      case URB_FUNCTION_VENDOR_OTHER:
      case URB_FUNCTION_CLASS_DEVICE:
      case URB_FUNCTION_CLASS_INTERFACE:
      case URB_FUNCTION_CLASS_ENDPOINT:
      case URB_FUNCTION_CLASS_OTHER: {
        ControlRecord rec;
        rec.function = u.function;
        NtStatus status = STATUS_SUCCESS;
        switch (u.function) {
          case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
            status = d.getDescriptor(u, rec);
            break;
          case URB_FUNCTION_SELECT_CONFIGURATION:
            status = d.selectConfiguration(u, rec, out);
            break;
          case URB_FUNCTION_SELECT_INTERFACE:
            status = d.selectInterface(u, rec, out);
            break;
          case URB_FUNCTION_ABORT_PIPE:
            rec.pipe = u.pipe;
            if (d.findPipe(u.pipe) == nullptr)
              status = STATUS_INVALID_PARAMETER;
            else
              d.cancelOnPipe(u.pipe, out);
            break;
          case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
            status = d.resetPipe(u, rec);
            break;
          default:
            status = d.classOrVendorRequest(u, rec);
            break;
        }
        if (!ntSuccess(status) && u.function != URB_FUNCTION_SELECT_CONFIGURATION &&
            u.function != URB_FUNCTION_SELECT_INTERFACE)
          u.bufferLength = 0;
        u.status = status;
        rec.status = status;
        if (d.controlHook) d.controlHook(u);
        if (d.log.size() == kControlLogCapacity) d.log.erase(d.log.begin());
        d.log.push_back(std::move(rec));
        if (d.scheduledMode) d.wake.notify_all();
        const uint32_t late = d.takeLate(LateTarget::Control);
        if (late > 0 && !d.lateControl.full()) {
          d.lateControl.push() = LateRequest{&request, d.tick + late};
          break;
        }
        out.add(&request);
        break;
      }
      default:
        ++d.counters.refusedSubmissions;
        return STATUS_INVALID_PARAMETER;
    }
  }
  out.deliver();
  return STATUS_PENDING;
}

void VirtualDevice::cancel(UsbRequest& request) {
  Impl& d = *impl_;
  Completions out;
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    auto take = [&](auto& queue) {
      for (size_t i = 0; i < queue.size(); ++i) {
        if (queue[i].request == &request) {
          queue.erase(i);
          return true;
        }
      }
      return false;
    };
    bool found = take(d.inPending) || take(d.inDone) || take(d.outPending) || take(d.outDone) || take(d.lateControl);
    if (!found) {
      for (size_t i = 0; i < d.reads.size(); ++i) {
        if (d.reads[i] == &request) {
          d.reads.erase(i);
          found = true;
          break;
        }
      }
    }
    if (!found) return;
    request.urb.status = STATUS_CANCELLED;
    if (request.urb.function == URB_FUNCTION_ISOCH_TRANSFER) {
      for (uint32_t i = 0; i < request.urb.numberOfPackets && i < kMaxIsoPackets; ++i) request.urb.packets[i].length = 0;
      const bool in = (request.urb.transferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
      // A host that cancels its transfers has stopped that stream.
      if (in && d.inPending.empty()) d.inputSession = false;
      if (!in) d.outputSession = false;
    }
    if (request.urb.function != URB_FUNCTION_SELECT_CONFIGURATION &&
        request.urb.function != URB_FUNCTION_SELECT_INTERFACE)
      request.urb.bufferLength = 0;
    out.add(&request);
  }
  out.deliver();
}

DeviceMode VirtualDevice::mode() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->mode;
}

bool VirtualDevice::attached() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->attached;
}

uint32_t VirtualDevice::generation() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->generation;
}

uint32_t VirtualDevice::ticksPerSecond() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->ticksPerSecond();
}

void VirtualDevice::setPlugListener(std::function<void(const PlugEvent&)> listener) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->plugListener = std::move(listener);
}

void VirtualDevice::unplug() {
  Impl& d = *impl_;
  Completions out;
  std::function<void(const PlugEvent&)> listener;
  PlugEvent event{PlugEvent::Kind::Left, 0, DeviceMode::Normal};
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    if (!d.attached) return;
    d.completeAll(STATUS_DEVICE_NOT_CONNECTED, out);
    d.attached = false;
    d.resetDeviceState();
    event = {PlugEvent::Kind::Left, d.generation, d.mode};
    listener = d.plugListener;
  }
  out.deliver();
  if (listener) listener(event);
}

void VirtualDevice::plug(DeviceMode mode) {
  Impl& d = *impl_;
  unplug();
  std::function<void(const PlugEvent&)> listener;
  PlugEvent event{PlugEvent::Kind::Arrived, 0, mode};
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    ++d.generation;
    d.mode = mode;
    d.scheduledMode.reset();
    d.build();
    d.resetDeviceState();
    d.attached = true;
    event.generation = d.generation;
    listener = d.plugListener;
    d.wake.notify_all();
  }
  if (listener) listener(event);
}

uint32_t VirtualDevice::inputRate() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->inputRate;
}

uint32_t VirtualDevice::outputRate() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->outputRate;
}

DescriptorSet VirtualDevice::descriptors() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->descriptors;
}

void VirtualDevice::setDescriptors(std::vector<uint8_t> device, std::vector<uint8_t> configuration) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->descriptors.device = std::move(device);
  impl_->descriptors.configuration = std::move(configuration);
  impl_->parsed = parseConfiguration(impl_->descriptors.configuration.data(), impl_->descriptors.configuration.size());
}

void VirtualDevice::setSource(uint32_t inputChannel, const Source& source) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (inputChannel < kMaxChannels) impl_->generators[inputChannel].set(source, impl_->inputRate);
}

void VirtualDevice::setSourceAll(const Source& source) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  for (ChannelGenerator& g : impl_->generators) g.set(source, impl_->inputRate);
}

void VirtualDevice::setSink(std::shared_ptr<OutputSink> sink) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->sink = std::move(sink);
}

void VirtualDevice::advance(uint64_t ticks) {
  Impl& d = *impl_;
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
    PendingIso p = d.inPending.front();
    d.inPending.popFront();
    Urb& u = p.request->urb;
    for (uint32_t i = 0; i < u.numberOfPackets; ++i) {
      const uint32_t reported = i < raw.reportedLengths.size() ? raw.reportedLengths[i] : 0;
      // Bytes are written only inside the host's packet, whatever length is reported.
      const uint32_t written = std::min(reported, Impl::packetRoom(u, i));
      uint8_t* at = static_cast<uint8_t*>(u.buffer) + u.packets[i].offset;
      for (uint32_t b = 0; b < written; ++b) at[b] = raw.content.empty() ? uint8_t(b) : raw.content[b % raw.content.size()];
      u.packets[i].length = reported;
      u.packets[i].status = STATUS_SUCCESS;
    }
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
    if (p.nextPacket == 0) fault = d.outputFault(p.request->urb);
    if (fault) {
      d.finishOutput(*fault);
    } else {
      for (uint32_t i = p.nextPacket; i < p.request->urb.numberOfPackets; ++i) d.playOutputPacket(p, i);
      p.nextPacket = p.request->urb.numberOfPackets;
      d.finishOutput(STATUS_SUCCESS);
    }
    d.releaseDue(out);
  }
  out.deliver();
  return true;
}

void VirtualDevice::pump() {
  Impl& d = *impl_;
  std::optional<DeviceMode> next;
  Completions out;
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    d.releaseDue(out);
    d.schedule(next);
  }
  out.deliver();
  if (next) plug(*next);
}

void VirtualDevice::failNextInputTransfers(uint32_t count, NtStatus status) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->failInputs = count;
  impl_->failInputStatus = status;
}

void VirtualDevice::failNextOutputTransfers(uint32_t count, NtStatus status) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->failOutputs = count;
  impl_->failOutputStatus = status;
}

void VirtualDevice::stallEndpoint(uint8_t endpointAddress) {
  Impl& d = *impl_;
  Completions out;
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    d.stalled[addressSlot(endpointAddress)] = true;
    // A report read waiting on a stalled pipe ends now.
    for (size_t i = 0; i < d.reads.size();) {
      UsbRequest* r = d.reads[i];
      const Pipe* pipe = d.findPipe(r->urb.pipe);
      if (pipe != nullptr && pipe->address == endpointAddress) {
        r->urb.status = STATUS_DEVICE_DATA_ERROR;
        r->urb.bufferLength = 0;
        out.add(r);
        d.reads.erase(i);
      } else {
        ++i;
      }
    }
  }
  out.deliver();
}

void VirtualDevice::delayNextCompletions(LateTarget target, uint32_t count, uint32_t ms) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->lateCount[int(target)] = count;
  impl_->lateTicks[int(target)] = impl_->msToTicks(ms);
}

void VirtualDevice::setSelectHook(std::function<void(UsbInterfaceInfo&)> hook) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->selectHook = std::move(hook);
}

void VirtualDevice::setControlCompletionHook(std::function<void(Urb&)> hook) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->controlHook = std::move(hook);
}

void VirtualDevice::setReportResponder(ReportResponder responder) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->reportResponder = std::move(responder);
}

void VirtualDevice::queueInputReport(std::span<const uint8_t> report) {
  Impl& d = *impl_;
  Completions reads;
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    if (d.inputReports.size() < kReportQueueCapacity) d.inputReports.emplace_back(report.begin(), report.end());
    d.answerQueuedReads();
    reads = d.readsAnswered;
    d.readsAnswered.count = 0;
  }
  reads.deliver();
}

std::vector<std::vector<uint8_t>> VirtualDevice::writtenReports() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->writtenReports;
}

std::vector<uint8_t> VirtualDevice::firmwareImage() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->firmware;
}

std::vector<ControlRecord> VirtualDevice::controlRequests() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->log;
}

void VirtualDevice::clearControlRequests() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->log.clear();
}

DeviceCounters VirtualDevice::counters() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->counters;
}

std::vector<TransferView> VirtualDevice::pendingInput() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::vector<TransferView> v;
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
  return impl_->lastPlayed;
}

bool VirtualDevice::pipeOpen(uint8_t endpointAddress) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->pipes[addressSlot(endpointAddress)].open;
}

}  // namespace norix::device
