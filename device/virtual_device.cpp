// The virtual device as the driver sees it: the bus seam (submit, cancel) and plugging.
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include <pthread.h>

#include "device/virtual_device_impl.h"

namespace norix::device {

// Guards the device state in Impl with one mutex and lets the driver reach it through submit() and
// cancel(). Methods that end requests collect them in a local Completions under the mutex and
// deliver them after releasing it, so a completion can call back into the device; plug events go
// out the same way. Time moves on a clock thread, except in Manual mode, where none is started.
// unplug() ends one appearance of the device, and plug() begins the next under a new generation
// number.
VirtualDevice::VirtualDevice(const Model& model, DeviceOptions options)
    : model_(model), impl_(std::make_unique<Impl>(model, options)) {
  Impl& d = *impl_;
  d.hid = options.hid.value_or(model.hid);
  d.usbRelease = options.usbRelease.value_or(model.usbRelease);
  // Derived from the release just settled, so an override in options changes the speed too. The
  // mode and these fields are set before build() and resetDeviceState(), the order plug() also
  // keeps.
  d.highSpeed = d.usbRelease >= kUsb20Release;
  d.mode = model.firmwareState ? DeviceMode::Firmware : DeviceMode::Normal;
  if (!model.supportsRate(options.initialRate) && model.rates[0] != 0) d.options.initialRate = model.rates[0];
  d.build();
  d.resetDeviceState();
  if (options.clock == ClockMode::Manual) return;
  // Started last, because the code above fills the state without the mutex.
  d.thread = std::thread([this] { impl_->runClock(*this); });
  // Named, so that a look at the host's threads tells the device's own cost from the driver's.
  pthread_setname_np(d.thread.native_handle(), "device clock");
  if (options.clock == ClockMode::RealTime) {
    // A real device's clock is its crystal: the host's load never holds it back. Where the
    // system allows, the clock thread runs at real-time priority, below the pin workers; it
    // sleeps between ticks. Refused, it runs on at normal priority.
    sched_param param{};
    param.sched_priority = sched_get_priority_max(SCHED_FIFO) - 2;
    pthread_setschedparam(d.thread.native_handle(), SCHED_FIFO, &param);
  }
}

// The order matters: stopping is set under the mutex, the thread is joined with the mutex free so
// that it can still take it, and the remaining requests are completed when the clock thread can no
// longer run beside them.
VirtualDevice::~VirtualDevice() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->stopping = true;
    impl_->kick();
  }
  if (impl_->thread.joinable()) impl_->thread.join();
  // Whatever the host left pending learns that the device is gone.
  Completions out;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->completeAll(STATUS_DEVICE_NOT_CONNECTED, out);
  }
  out.deliver();
  keepLoopbackRing(std::move(impl_->loopback));
}

// For control and interrupt requests, an error returned here means refused: the request is not
// completed and stays with the caller. STATUS_PENDING means queued or already completed, with the
// real result in urb.status, so the completion may come before this method returns.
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
        // The list lives in Impl and outlasts this call; left uncleared, the next finished
        // transfer would complete the same reads again.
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
        // Runs with the mutex held, so a hook that calls a device method that locks would
        // deadlock. It may change the URB, but rec.status is already copied, so the log keeps the
        // device's own result.
        if (d.controlHook) d.controlHook(u);
        if (d.log.size() == kControlLogCapacity) d.log.pop_front();
        d.log.push_back(std::move(rec));
        if (d.scheduledMode) d.kick();
        const uint32_t late = d.takeLate(LateTarget::Control);
        // The work is done and logged; just the completion waits. At tick 100 with late = 5 it is
        // due at tick 105, and until then cancel() can find it. If the queue is full, it completes
        // at once. The break still reaches deliver(), so requests ended by an abort are not held
        // back with it.
        if (late > 0 && !d.lateControl.full()) {
          d.lateControl.push() = LateRequest{&request, d.tick + late};
          d.kick();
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

// A request is completed here only if it is still found in a queue, and it is removed under the
// mutex first, which keeps it from completing twice. If it is not found, nothing is changed.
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
      // The packet count comes from the host, so the loop is bounded by kMaxIsoPackets as well.
      for (uint32_t i = 0; i < request.urb.numberOfPackets && i < kMaxIsoPackets; ++i) request.urb.packets[i].length = 0;
      const bool in = (request.urb.transferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
      // A host that cancels its transfers has stopped that stream.
      if (in && d.inPending.empty()) d.inputSession = false;
      // One cancelled OUT transfer ends the output session, while input lasts until inPending is
      // empty: with three IN transfers pending, the third cancel clears inputSession.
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

// unplug() and plug() copy the listener under the mutex and call the copy after releasing it. An
// event on its way can thus reach the old listener after this returns, so what it captured must
// still be alive.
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
  // Called before locking, since unplug() takes the same non-recursive mutex. If the device was
  // attached at generation 1, the listener hears Left with 1, then Arrived with 2; if it was
  // absent, just Arrived.
  unplug();
  std::function<void(const PlugEvent&)> listener;
  PlugEvent event{PlugEvent::Kind::Arrived, 0, mode};
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    ++d.generation;
    d.mode = mode;
    // Otherwise a mode change scheduled in the last appearance would still be pending in the new
    // one.
    d.scheduledMode.reset();
    // Injected faults belong to the appearance they were set for.
    d.clearFaults();
    d.build();
    d.resetDeviceState();
    d.attached = true;
    event.generation = d.generation;
    listener = d.plugListener;
    d.kick();
  }
  if (listener) listener(event);
}

DescriptorSet VirtualDevice::descriptors() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->descriptors;
}

void VirtualDevice::setDescriptors(std::vector<uint8_t> device, std::vector<uint8_t> configuration) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->descriptors.device = std::move(device);
  impl_->descriptors.configuration = std::move(configuration);
  // Parsed under the same lock, so no reader sees new bytes with the old parse. It reads the
  // stored vector because the argument has been moved from.
  impl_->parsed = parseConfiguration(impl_->descriptors.configuration.data(), impl_->descriptors.configuration.size());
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
  // plug() locks the mutex itself, so it has to wait for the block to end. Requests already due
  // are delivered first, before the device leaves.
  if (next) plug(*next);
}

void VirtualDevice::setSelectHook(std::function<void(UsbInterfaceInfo&)> hook) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->selectHook = std::move(hook);
}

void VirtualDevice::setControlCompletionHook(std::function<void(Urb&)> hook) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->controlHook = std::move(hook);
}

std::vector<uint8_t> VirtualDevice::firmwareImage() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->firmware;
}

// Copies the log, oldest first. A request is logged on submission even if its completion is late,
// and beyond kControlLogCapacity the oldest records are dropped.
std::vector<ControlRecord> VirtualDevice::controlRequests() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return std::vector<ControlRecord>(impl_->log.begin(), impl_->log.end());
}

void VirtualDevice::clearControlRequests() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->log.clear();
}

DeviceCounters VirtualDevice::counters() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->counters;
}

bool VirtualDevice::pipeOpen(uint8_t endpointAddress) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->pipes[addressSlot(endpointAddress)].open;
}

}  // namespace norix::device
