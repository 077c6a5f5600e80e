/*
 * Carries one audio device through its life in the driver, from building its context to freeing
 * it. Adding allocates the buffers before the USB side is built; starting then identifies the
 * device, picks its layout, loads the stored settings, creates the streams and publishes the
 * filters. Stop, removal and shutdown only halt the streams, and memory is released in destroy.
 * These transitions hold the state lock, while the rate change and the status report do not take
 * it themselves. Rate and buffer settings exist as reported values and as values in use, and start
 * copies the first to the second.
 */
#include "driver/context.h"

#include <cstdio>
#include <new>

#include "driver/usb_stream.h"

namespace norix::driver {

using namespace norix::platform;

namespace {

// Searched from the top, and both ids must match. The flag marks devices whose layout also depends
// on the packet size class, see layoutFor.
constexpr DeviceIdentity kIdentities[] = {
    {0x0416, 0x129B, Layout::TwoByTwo, true, "norix R700"},
    {0x0416, 0x129D, Layout::TwoByTwo, true, "norix R700"},
    {0x0416, 0x129E, Layout::TwoByTwo, true, "norix R700"},
    {0x0416, 0x12A1, Layout::TwoByTwo, true, "norix R700"},
    {0x0416, 0x12A4, Layout::TwoByTwo, false, "norix R7S"},
    {0x0416, 0x12A5, Layout::TwoByTwo, false, "norix R7S"},
    {0x0416, 0x12A6, Layout::TwoByTwo, false, "norix R6S"},
    {0x0416, 0x12A7, Layout::TwoByTwo, false, "norix R6S"},
    {0x0C45, 0x1C7D, Layout::TwoByTwo, false, "norix R6S"},
    {0x0C45, 0x1C7F, Layout::TwoByTwo, false, "norix R6S"},
    {0x20B1, 0x0008, Layout::SixBySix, false, "norix 6in 6out"},
    {0x0416, 0x0003, Layout::EightByEight, false, "norix 8in 8out"},
};
constexpr DeviceIdentity kUnknownIdentity = {0, 0, Layout::TwoByTwo, false, "norix USB Audio"};

std::string hardwareKeyPath(const char* root, const std::string& hardwareId, const std::string& keyName) {
  return std::string(root) + "\\" + hardwareId + "\\" + keyName;
}

}  // namespace

// The reference points to static data, so callers may keep it, and a device without a row still
// gets a usable identity.
const DeviceIdentity& identityFor(uint16_t vendorId, uint16_t productId) {
  for (const DeviceIdentity& identity : kIdentities)
    if (identity.vendorId == vendorId && identity.productId == productId) return identity;
  return kUnknownIdentity;
}

Layout layoutFor(uint16_t vendorId, uint16_t productId, uint16_t packetSizeClass) {
  const DeviceIdentity& identity = identityFor(vendorId, productId);
  // The size class counts only for flagged rows: 0x0416/0x129B with class 4 is FourByTwo, while
  // 0x0416/0x12A4 with class 4 stays TwoByTwo.
  if (identity.largePacketsGiveFourByTwo && packetSizeClass == 4) return Layout::FourByTwo;
  return identity.layout;
}

// --- driver-wide -------------------------------------------------------------------

NtStatus Driver::entry(Kernel& kernel, std::string_view registryPath) {
  kernel_ = &kernel;
  // Copied, because the view need not outlive this call and settings are read much later, at
  // device start.
  registryPath_.assign(registryPath);
  kernel.setTimerResolution(kTimerResolution100ns);
  return STATUS_SUCCESS;
}

void Driver::unload() { registryPath_.clear(); }

// --- add and teardown ----------------------------------------------------------------

DeviceContext::DeviceContext(Driver& d, KsDevice& device)
    : driver(d), kernel(d.kernel()), ksDevice(device), routing(RoutingTable::defaults()) {}

bool DeviceContext::allocateBuffers() {
  // One failure does not end the sequence: `&=` still evaluates its right side, so every buffer is
  // tried and the caller gets a single verdict to act on.
  bool ok = true;
  for (BlockFifo& fifo : captureFifos) ok &= fifo.allocate(kernel, kEndpointFifoBytes);
  for (BlockFifo& fifo : renderFifos) ok &= fifo.allocate(kernel, kEndpointFifoBytes);
  for (PoolBlock& buffer : mixBuffers) {
    buffer = PoolBlock(kernel, kMixBufferBytes);
    ok &= bool(buffer);
  }
  asioBlock = PoolBlock(kernel, kMixBufferBytes);
  ok &= bool(asioBlock);
  for (OutPacket& packet : outPackets) {
    packet.storage = PoolBlock(kernel, kMixBufferBytes);
    // The packet keeps a raw pointer into its own storage, so replacing the storage later means
    // setting this pointer again.
    packet.data = packet.storage.data();
    ok &= bool(packet.storage);
    freePackets.push(&packet);
  }
  ok &= asio.allocate(kernel);
  return ok;
}

NtStatus DeviceContext::add(Driver& driver, KsDevice& device, DeviceContext*& context) {
  // Stays null on each failure path; the caller gets a context only together with STATUS_SUCCESS.
  context = nullptr;
  void* memory = driver.kernel().allocateNonPaged(sizeof(DeviceContext));
  if (memory == nullptr) return STATUS_NO_MEMORY;
  // Placement new in kernel pool memory: the object must be ended through destroy, which runs the
  // destructor and returns the block to the same pool, and not with delete.
  auto* self = new (memory) DeviceContext(driver, device);
  // The audio path dereferences every buffer without a check, so a device whose
  // buffers could not all be had does not go on.
  if (!self->allocateBuffers()) {
    // The USB device does not exist yet at this point, which is why destroy checks the pointer
    // before tearing down streams.
    destroy(self);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  self->usb = std::make_unique<UsbDevice>(self->kernel, device.usb(), *self, self->filledPackets,
                                          self->freePackets, self->msPerTransfer);
  self->reportPort = std::make_unique<ReportPort>(self->kernel, device.usb());
  context = self;
  return STATUS_SUCCESS;
}

void DeviceContext::destroy(DeviceContext* context) {
  if (context == nullptr) return;
  // Taken out first because the context's own member can no longer be read once the destructor has
  // run, and the kernel is still needed to free the memory.
  Kernel& kernel = context->kernel;
  if (context->shutdownRegistered_) context->ksDevice.unregisterShutdownNotification();
  // Streams go while the context is still whole, since the USB device was built with its packet
  // queues.
  if (context->usb) context->usb->destroyStreams();
  context->~DeviceContext();
  kernel.freeNonPaged(context);
}

// --- start -------------------------------------------------------------------------

void DeviceContext::writeDisplayName(const DeviceIdentity& identity) {
  const std::string keyName = ksDevice.hardwareKeyName();
  bool first = true;
  // Iterates by value because the identifier may be cut. If the first is "A,B" its key is looked
  // up as "A", while a later "C,D" is used unchanged.
  for (std::string id : ksDevice.hardwareIds()) {
    // Only the first identifier may carry a suffix after a comma; the others name their keys whole.
    if (const size_t comma = id.find(','); first && comma != std::string::npos) id.resize(comma);
    first = false;
    std::string path = hardwareKeyPath("\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum", id, keyName);
    // Only keys that already exist get the name. The second location is tried when the first is
    // missing, and an identifier found in neither is skipped without failing the start.
    if (!kernel.keyExists(path)) {
      path = hardwareKeyPath("\\Registry\\Machine\\Enum", id, keyName);
      if (!kernel.keyExists(path)) continue;
    }
    kernel.setString(path, kDisplayNameValue, identity.displayName);
  }
}

void DeviceContext::readSettings() {
  const std::string& key = driver.registryPath();
  kernel.createKey(key);
  // Defaults go in before the queries, so a value that is missing, unreadable or out of range
  // leaves its default standing.
  reportedRate = kDefaultRate;
  reportedUsbBufferMs = kDefaultUsbBufferMs;
  reportedAsioBuffer = kDefaultAsioBufferFrames;
  // Each value on its own: a setting stored alone (the rate is stored only once it
  // changes) must not be lost for want of another.
  uint32_t value = 0;
  // The range check runs only after a successful query; otherwise it could judge the number left
  // in `value` by the setting before it.
  if (ntSuccess(kernel.queryDword(key, kRateValue, value)) && validRate(int32_t(value)))
    reportedRate = int32_t(value);
  if (ntSuccess(kernel.queryDword(key, kUsbBufferValue, value)) && validUsbBuffer(int32_t(value)))
    reportedUsbBufferMs = int32_t(value);
  if (ntSuccess(kernel.queryDword(key, kAsioBufferValue, value)) && validAsioBuffer(int32_t(value)))
    reportedAsioBuffer = int32_t(value);
}

NtStatus DeviceContext::start() {
  std::lock_guard lock(stateLock);
  uint8_t descriptor[kDeviceDescriptorBytes];
  // A failed descriptor read skips configuration but does not fail the start; the steps below go
  // on with whatever ids the USB device holds.
  if (ntSuccess(usb->readDeviceDescriptor(descriptor))) usb->configure();

  const DeviceIdentity& identity = identityFor(usb->vendorId, usb->productId);
  layout = layoutFor(usb->vendorId, usb->productId, usb->packetSizeClass);
  const LayoutInfo& info = layoutInfo(layout);
  inputChannels = info.inputChannels;
  outputChannels = info.outputChannels;
  if (containerBits.exchange(info.containerBits) != info.containerBits) asio.bits = info.containerBits;
  effects.setSampleMode(info.containerBits == 16);

  writeDisplayName(identity);
  readSettings();
  // From here the stored settings are the ones in use. This has to follow readSettings and precede
  // the setRate call and the creation of the streams.
  msPerTransfer = reportedUsbBufferMs.load();
  sampleRate = reportedRate.load();

  if (!controlOnly()) {
    usb->setRate(uint32_t(sampleRate.load()));
    // A changed rate ends the ASIO connection: reset clears the token, so a client still working
    // with the old format fails its next token check and learns the new one by opening again. An
    // unchanged rate leaves the connection alone across a restart. The buffer size below follows
    // the same rule.
    if (sampleRate != asio.rate) {
      asio.reset();
      asio.rate = sampleRate;
    }
    if (reportedAsioBuffer != asio.bufferFrames) {
      asio.reset();
      asio.bufferFrames = reportedAsioBuffer;
    }
  }
  // Streams are created in control-only mode too; only starting them is left out.
  usb->createStreams();
  if (!controlOnly()) usb->startStreams();
  reportPort->setPipes(usb->interruptInPipe, usb->interruptOutPipe);
  if (!controlOnly()) publishAudioFilter();
  publishControlFilter();
  // Start can run more than once on the same context. The flag keeps the registration single and
  // tells destroy whether there is one to undo.
  if (!shutdownRegistered_) {
    ksDevice.registerShutdownNotification();
    shutdownRegistered_ = true;
  }
  return STATUS_SUCCESS;
}

NtStatus DeviceContext::publish(const KsFilterDescriptor& descriptor, std::string_view reference,
                                std::string_view friendlyName, FilterFactoryHandle& factory) {
  NtStatus status = ksDevice.createFilterFactory(descriptor, reference, factory);
  if (!ntSuccess(status)) {
    // A zero handle means "not published", which the publish and withdraw methods test, so after a
    // failure a later start tries again.
    factory = 0;
    return status;
  }
  // The values are stored before the interfaces are enabled, so that whoever sees an interface
  // appear finds its class and name in place.
  ksDevice.setInterfaceValue(factory, "CLSID", kKsProxyClsid);
  ksDevice.setInterfaceValue(factory, "FriendlyName", friendlyName);
  return ksDevice.setInterfacesEnabled(factory, true);
}

void DeviceContext::publishAudioFilter() {
  // A second start of the same device keeps the filter it already published.
  if (audioFactory != 0) return;
  // Read once, so that the descriptor, the reference string and the friendly name all describe the
  // same rate even if the member changes meanwhile.
  const int32_t hz = sampleRate;
  publish(filterSets.audioFor(layoutInfo(layout).family, hz), audioReferenceString(layout, hz),
          audioFriendlyName(layout, hz), audioFactory);
}

void DeviceContext::withdrawAudioFilter() {
  if (audioFactory == 0) return;
  ksDevice.setInterfacesEnabled(audioFactory, false);
  ksDevice.freeFactory(audioFactory);
  // Clearing the handle is what lets publishAudioFilter create a filter again.
  audioFactory = 0;
}

void DeviceContext::publishControlFilter() {
  // A rate change leaves this filter alone, so programs using the control interface are not cut
  // off by it.
  if (controlFactory != 0) return;
  publish(filterSets.control, kControlReference, kControlReference, controlFactory);
}

// --- stopping, power, rate ------------------------------------------------------------

void DeviceContext::stopStreams() {
  // Reported as a status word. Powering down stops the USB streams directly and so does not set
  // this mark.
  streamsStopped = 1;
  usb->stopStreams();
}

void DeviceContext::stop() {
  std::lock_guard lock(stateLock);
  stopStreams();
}

void DeviceContext::remove() {
  std::lock_guard lock(stateLock);
  // From now on neither a return to D0 nor a rate change starts the streams again.
  removed_ = true;
  stopStreams();
}

void DeviceContext::surpriseRemoval() {
  std::lock_guard lock(stateLock);
  removed_ = true;
  stopStreams();
}

NtStatus DeviceContext::shutdown() {
  std::lock_guard lock(stateLock);
  stopStreams();
  return STATUS_SUCCESS;
}

void DeviceContext::setPower(PowerState state) {
  std::lock_guard lock(stateLock);
  if (controlOnly()) return;
  if (state == PowerState::D0) {
    if (removed_) return;
    // The rate is set before the streams start, the same order as in start and changeRate.
    usb->setRate(uint32_t(sampleRate.load()));
    usb->startStreams();
  } else {
    usb->stopStreams();
  }
}

void DeviceContext::changeRate(int32_t hz) {
  // The new rate must already be in `sampleRate` when this is called: `hz` goes only to the USB
  // device, while the filter published below takes its rate from the member.
  if (controlOnly() || removed_) return;
  usb->stopStreams();
  usb->setRate(uint32_t(hz));
  usb->startStreams();
  ksDevice.acquireDevice();
  // Withdrawing comes first because publishing returns early while a filter exists, which would
  // leave the one for the old rate in place. Both happen with the device acquired.
  withdrawAudioFilter();
  publishAudioFilter();
  ksDevice.releaseDevice();
}

StatusRecord DeviceContext::status() const {
  // Each word is loaded on its own, so a report taken during a change can mix old and new values.
  // Rate and buffer sizes are the reported settings, which may differ from those in use, and the
  // voice cut and dodge words are reduced to 0 or 1.
  StatusRecord record{};
  record.words[StatusRecord::kVendorId] = usb->vendorId;
  record.words[StatusRecord::kProductId] = usb->productId;
  record.words[StatusRecord::kUsbRelease] = usb->usbRelease;
  record.words[StatusRecord::kSampleRate] = uint32_t(reportedRate.load());
  record.words[StatusRecord::kUsbBufferMs] = uint32_t(reportedUsbBufferMs.load());
  record.words[StatusRecord::kAsioBufferFrames] = uint32_t(reportedAsioBuffer.load());
  record.words[StatusRecord::kStreamsStopped] = streamsStopped.load();
  record.words[StatusRecord::kAsioState] = asio.stateWord();
  record.words[StatusRecord::kVersionCode] = kDriverVersionCode;
  record.words[StatusRecord::kVoiceCut] = voiceCut.load() != 0;
  record.words[StatusRecord::kInputTransfers] = inputTransfers.load();
  record.words[StatusRecord::kLastInputStatus] = uint32_t(usb->lastInputStatus());
  record.words[StatusRecord::kDodge] = dodge.load() != 0;
  record.words[StatusRecord::kMicVolume] = uint32_t(micVolume.load());
  record.words[StatusRecord::kMusicVolume] = uint32_t(musicVolume.load());
  record.words[StatusRecord::kRecVolume] = uint32_t(recVolume.load());
  return record;
}

}  // namespace norix::driver
