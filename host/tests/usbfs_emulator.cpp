/*
 * Emulates USB devices for a client of usbfs such as libusb: umockdev hands the client's ioctls to
 * handle(), which answers them from a VirtualDevice and keeps a log for the tests. A submitted URB
 * becomes a model request filed under the client's pointer; its completion, on any thread, queues
 * it, and a later reap copies status and data back. One mutex guards the state that handlers,
 * completions and the reaper thread share, and URBs are submitted and cancelled with it released
 * because completions take it. The node is a FIFO whose writability tells a polling client that a
 * URB waits.
 */
#include "host/tests/usbfs_emulator.h"

#include <fcntl.h>
#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <sys/stat.h>
#include <umockdev.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "device/hid_admin.h"

namespace norix::usbtest {

using namespace norix::platform;

namespace {

// A node's FIFO holds one page: the kernel counts a pipe of one page full once it holds a
// single byte, and then reports it not writable.
constexpr int kNodeFifoBytes = 4096;

std::string hexByte(unsigned value) {
  // Two digits and the terminator fit because the value is masked to one byte: 0x105 gives "05".
  char text[4];
  std::snprintf(text, sizeof text, "%02x", value & 0xFF);
  return text;
}

std::string hexBytes(const uint8_t* data, size_t length) {
  std::string text;
  // The separator goes before all bytes but the first, so 0x21 0x09 gives "21 09" and a zero
  // length gives an empty string.
  for (size_t i = 0; i < length; ++i) text += (i ? " " : "") + hexByte(data[i]);
  return text;
}

// Maps a model status to the negative errno that usbfs stores in a URB or packet. A stalled
// endpoint shows up as -EPIPE; a status without a case of its own becomes -EPROTO.
int usbfsStatus(NtStatus status) {
  if (status == STATUS_SUCCESS) return 0;
  if (status == STATUS_CANCELLED) return -ENOENT;
  if (status == STATUS_DEVICE_NOT_CONNECTED) return -ESHUTDOWN;
  if (status == STATUS_DEVICE_DATA_ERROR) return -EPIPE;
  return -EPROTO;
}

// For requests that the model finishes before submit() returns: the caller reads the status from
// the request itself, so there is nothing to do here.
void noCompletion(UsbRequest&, void*) {}

// The interfaces of a configuration at alternate setting 0: number and class.
std::vector<std::pair<uint8_t, uint8_t>> interfacesOf(const std::vector<uint8_t>& config) {
  std::vector<std::pair<uint8_t, uint8_t>> found;
  // Walks the descriptors by their own length byte, so a 9-byte descriptor at 0 leads to the one
  // at 9. A length below 2 ends the walk; a zero would otherwise keep it at the same place
  // forever. Alternate settings other than 0 are passed over, which leaves one entry per interface
  // number.
  for (size_t at = 0; at + 2 <= config.size() && config[at] >= 2; at += config[at])
    if (config[at + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && config[at] >= 9 && config[at + 3] == 0)
      found.emplace_back(config[at + 2], config[at + 5]);
  return found;
}

gboolean handleIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
  // TRUE tells umockdev that the request was taken, which includes a blocking reap that is kept
  // and answered later by the reaper thread.
  return static_cast<EmulatedDevice*>(self)->handle(client) ? TRUE : FALSE;
}

// Resolves `length` bytes at the pointer stored at `offset` of `data`; nullptr on error.
UMockdevIoctlData* resolve(UMockdevIoctlData* data, size_t offset, size_t length) {
  GError* error = nullptr;
  // The caller owns the returned reference and has to drop it with g_object_unref. Resolving also
  // replaces the pointer held in `data` with a local address, which matters to code that reads
  // that pointer afterwards.
  UMockdevIoctlData* out = umockdev_ioctl_data_resolve(data, offset, length, &error);
  if (error != nullptr) {
    std::fprintf(stderr, "usbfs emulation: cannot read the client's memory: %s\n", error->message);
    g_error_free(error);
    return nullptr;
  }
  return out;
}

}  // namespace

// One URB of the client from submission to reaping. It owns the request and the bytes that the
// model works on, so it has to stay in urbs_ until the model has completed it; both the completion
// context and the request's buffer point into it.
struct EmulatedDevice::Urb {
  // The client's own pointer to its URB: the key in urbs_, and what DISCARDURB names.
  unsigned long address = 0;
  UMockdevIoctlData* data = nullptr;    // the client's usbdevfs_urb with its packets
  UMockdevIoctlData* buffer = nullptr;  // the client's buffer
  uint8_t type = 0;
  uint8_t endpoint = 0;
  // Taken from bit 7 of the endpoint, but for a control transfer from bit 7 of the setup packet's
  // first byte, as endpoint 0 serves both directions.
  bool in = false;
  // Cleared by the model's completion. A URB that is done but not yet reaped is still in urbs_,
  // and this flag keeps DISCARDURB from cancelling it.
  bool inFlight = true;
  int status = 0;
  uint32_t actual = 0;
  UsbRequest request{};
  std::vector<uint8_t> bytes;  // the data stage as the model reads and writes it
  EmulatedDevice* owner = nullptr;
  ~Urb() {
    if (buffer != nullptr) g_object_unref(buffer);
    if (data != nullptr) g_object_unref(data);
  }
};

// The order matters. The reaper is joined first, since it uses the members. The model goes next,
// while urbs_ and the FIFO still exist, because its last completions run through
// onModelCompletion() and may write to the FIFO. The descriptor is closed after that.
EmulatedDevice::~EmulatedDevice() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (reaper_.joinable()) reaper_.join();
  model_.reset();  // completes whatever is still pending
  if (handler_ != nullptr) g_object_unref(handler_);
  if (readiness_ >= 0) close(readiness_);
}

// The caller holds mutex_, which is not recursive, so this must not lock it again.
void EmulatedDevice::record(const std::string& line) { chat_.push_back(line); }

std::vector<std::string> EmulatedDevice::chat() const {
  // Returns a copy made under the lock, so a test can look at the log while ioctls and completions
  // go on changing it. The accessors below do the same for their members.
  std::lock_guard lock(mutex_);
  return chat_;
}
std::set<int> EmulatedDevice::kernelBound() const {
  std::lock_guard lock(mutex_);
  return bound_;
}
std::set<int> EmulatedDevice::claimed() const {
  std::lock_guard lock(mutex_);
  return claimed_;
}
uint64_t EmulatedDevice::isoSubmitted() const {
  std::lock_guard lock(mutex_);
  return isoSubmitted_;
}

// Second step of a URB's life: stores the outcome and queues the URB for reaping. It takes mutex_,
// so code that can trigger it, such as submitting, cancelling or unplugging, has to release the
// mutex first.
void EmulatedDevice::onModelCompletion(Urb* urb) {
  {
    std::lock_guard lock(mutex_);
    Urb& u = *urb;
    u.inFlight = false;
    u.status = usbfsStatus(u.request.urb.status);
    // Isochronous endpoints have no STALL handshake: a kernel reports a failed transaction.
    if (u.type == USBDEVFS_URB_TYPE_ISO && u.status == -EPIPE) u.status = -EPROTO;
    // On completion the model's bufferLength holds the bytes moved, not the size asked for, so a
    // 64-byte read that brought 8 reports 8.
    u.actual = u.request.urb.bufferLength;
    done_.push_back(urb);
    updateReadiness();
  }
  changed_.notify_all();
}

// The FIFO's one page holds a byte exactly while no URB waits to be reaped, so the node
// polls writable when a reap would find one.
void EmulatedDevice::updateReadiness() {
  const bool ready = !done_.empty();
  // Acts on a change of state alone: a second finished URB finds the byte already taken out, and a
  // second read would find the FIFO empty. The caller holds mutex_.
  if (ready == ready_ || readiness_ < 0) return;
  char byte = 0;
  // Taking the byte out makes the node writable, putting it back makes it full. ready_ follows
  // only when the byte really moved, so a failed transfer is tried again at the next call.
  if ((ready ? read(readiness_, &byte, 1) : write(readiness_, &byte, 1)) == 1) ready_ = ready;
}

// Completion context of the model: any thread, never with the model's lock held.
static void modelDone(UsbRequest&, void* context) {
  auto* urb = static_cast<EmulatedDevice::Urb*>(context);
  urb->owner->onModelCompletion(urb);
}

// Answers the client with the oldest finished URB. True means the client has been answered, even
// if with EFAULT; false means that it has not, and that the caller must answer it or keep it. The
// caller holds mutex_.
bool EmulatedDevice::reapInto(UMockdevIoctlClient* client) {
  if (done_.empty()) return false;
  std::unique_ptr<Urb> urb;
  {
    auto it = urbs_.find(done_.front()->address);
    // The entry leaves the queue before the lookup result is tested, so an address whose URB is
    // gone is dropped and cannot block the ones behind it. Readiness is updated at once, as this
    // may have been the last entry.
    done_.erase(done_.begin());
    updateReadiness();
    if (it == urbs_.end()) return false;
    // Ownership moves out of the map, so the URB and its references to the client's memory are
    // released when this function returns, after the answer has been sent.
    urb = std::move(it->second);
    urbs_.erase(it);
  }
  auto* u = reinterpret_cast<usbdevfs_urb*>(urb->data->data);
  u->status = urb->status;
  const Urb& r = *urb;
  if (r.type == USBDEVFS_URB_TYPE_ISO) {
    u->error_count = 0;
    uint32_t moved = 0;
    for (int i = 0; i < u->number_of_packets; ++i) {
      const IsoPacketDescriptor& p = r.request.urb.packets[i];
      // An IN packet reports what the model delivered; an OUT packet reports the length the client
      // asked for, whatever its status. Three OUT packets of 100, 100 and 50 bytes thus give an
      // actual_length of 250.
      u->iso_frame_desc[i].actual_length = r.in ? p.length : u->iso_frame_desc[i].length;
      u->iso_frame_desc[i].status = unsigned(usbfsStatus(p.status));
      if (p.status != STATUS_SUCCESS) ++u->error_count;
      moved += u->iso_frame_desc[i].actual_length;
    }
    u->actual_length = int(moved);
  } else {
    u->actual_length = int(r.actual);
  }
  // Data the device sent lands in the client's buffer (after the setup packet of a control transfer).
  if (r.in && r.buffer != nullptr) {
    const size_t skip = r.type == USBDEVFS_URB_TYPE_CONTROL ? 8 : 0;
    const size_t have = size_t(r.buffer->data_len);
    // A control buffer starts with the 8-byte setup packet, so 26 bytes leave room for 18 bytes of
    // data. A buffer shorter than the setup packet gives 0 instead of wrapping around.
    const size_t room = have > skip ? have - skip : 0;
    // Copies the whole data stage, not just the bytes moved: isochronous packets sit at their own
    // offsets, and a short packet leaves a gap before the next one.
    std::memcpy(r.buffer->data + skip, r.bytes.data(), std::min(room, r.bytes.size()));
  }
  UMockdevIoctlData* slot = resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(void*));
  if (slot == nullptr) {
    umockdev_ioctl_client_complete(client, -1, EFAULT);
    return true;
  }
  // A reap returns its result through the argument, a pointer to a pointer: the client finds there
  // the URB that it submitted.
  umockdev_ioctl_data_set_ptr(slot, 0, urb->data);
  g_object_unref(slot);
  umockdev_ioctl_client_complete(client, 0, 0);
  return true;
}

// Answers a blocking reap once a URB is done, or with ENODEV once the device is gone.
void EmulatedDevice::reaperLoop() {
  // The lock is held throughout except inside wait(), as reapInto() and heldReap_ require. State
  // is looked at before waiting, so a URB that finished before the thread got here is not missed.
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (heldReap_ != nullptr) {
      const bool reaped = reapInto(heldReap_);
      if (!reaped && !done_.empty()) continue;  // that one was given back meanwhile: the next
      // Finished URBs are handed out before the departure is reported: ENODEV is sent only when
      // the queue has nothing left to reap.
      if (reaped || unplugged_) {
        if (!reaped) umockdev_ioctl_client_complete(heldReap_, -1, ENODEV);
        // Drops the reference that handle() took when it kept the client. Clearing the pointer
        // lets the next blocking reap be kept.
        g_object_unref(heldReap_);
        heldReap_ = nullptr;
        continue;
      }
    }
    changed_.wait(lock);
  }
  // A client still blocked at shutdown gets an answer here, or its ioctl would never return.
  if (heldReap_ != nullptr) {
    umockdev_ioctl_client_complete(heldReap_, -1, ENODEV);
    g_object_unref(heldReap_);
    heldReap_ = nullptr;
  }
}

void EmulatedDevice::gone() {
  {
    std::lock_guard lock(mutex_);
    // Set before the model is unplugged, so that a submission which takes the mutex from now on is
    // refused with ENODEV. The mutex is then released, because the completions that unplug()
    // causes need it.
    unplugged_ = true;
  }
  model_->unplug();  // what is in flight comes back, given back as -ESHUTDOWN
  changed_.notify_all();
}

// Copies the client's URB into a model request, files it and starts it. Each path answers the
// client exactly once and returns true. On an early return the unique_ptr drops the references to
// the client's memory.
bool EmulatedDevice::submitUrb(UMockdevIoctlClient* client) {
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  // Read before resolve() overwrites the pointer in the argument with a local address.
  const unsigned long address = *reinterpret_cast<unsigned long*>(arg->data);
  UMockdevIoctlData* head = resolve(arg, 0, sizeof(usbdevfs_urb));
  if (head == nullptr) {
    umockdev_ioctl_client_complete(client, -1, EFAULT);
    return true;
  }
  const usbdevfs_urb header = *reinterpret_cast<usbdevfs_urb*>(head->data);
  UMockdevIoctlData* data = head;
  if (header.type == USBDEVFS_URB_TYPE_ISO) {
    // The count comes from the client and sizes both the second read and the loops over the
    // request's packets, so it is checked before either.
    if (header.number_of_packets <= 0 || header.number_of_packets > int(kMaxIsoPackets)) {
      g_object_unref(head);
      umockdev_ioctl_client_complete(client, -1, EINVAL);
      return true;
    }
    // Read again with the packet descriptors that follow the header.
    g_object_unref(head);
    GError* error = nullptr;
    umockdev_ioctl_data_reload(arg, &error);
    if (error != nullptr) g_error_free(error);
    // Resolving put a local address in place of the client's; the second read needs the client's.
    *reinterpret_cast<unsigned long*>(arg->data) = address;
    data = resolve(arg, 0, sizeof(usbdevfs_urb) + size_t(header.number_of_packets) * sizeof(usbdevfs_iso_packet_desc));
    if (data == nullptr) {
      umockdev_ioctl_client_complete(client, -1, EFAULT);
      return true;
    }
  }
  auto urb = std::make_unique<Urb>();
  urb->address = address;
  urb->data = data;
  urb->owner = this;
  urb->type = header.type;
  urb->endpoint = header.endpoint;
  // Bit 7 of an endpoint address is its direction: 0x81 is IN, 0x01 is OUT. Control transfers set
  // this again below.
  urb->in = (header.endpoint & 0x80) != 0;
  if (header.buffer_length > 0)
    urb->buffer = resolve(data, offsetof(usbdevfs_urb, buffer), size_t(header.buffer_length));
  const auto* u = reinterpret_cast<const usbdevfs_urb*>(data->data);
  const uint8_t* bytes = urb->buffer != nullptr ? urb->buffer->data : nullptr;
  const size_t length = urb->buffer != nullptr ? size_t(urb->buffer->data_len) : 0;

  std::unique_lock lock(mutex_);
  if (unplugged_) {
    umockdev_ioctl_client_complete(client, -1, ENODEV);
    return true;
  }
  Urb& r = *urb;
  Urb* raw = urb.get();
  r.request.completion = &modelDone;
  r.request.completionContext = raw;
  platform::Urb& pu = r.request.urb;
  std::string line;
  switch (header.type) {
    case USBDEVFS_URB_TYPE_CONTROL: {
      // The setup packet takes the first 8 bytes; the fields below and the subtraction length - 8
      // rely on this check.
      if (length < 8) {
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        return true;
      }
      const uint8_t requestType = bytes[0];
      const uint8_t request = bytes[1];
      // The setup fields are little-endian. In 80 06 00 01 00 00 12 00 the value is 0x0100, which
      // means descriptor type 1 with index 0, and wLength is 18.
      const uint16_t value = uint16_t(bytes[2] | bytes[3] << 8);
      const uint16_t index = uint16_t(bytes[4] | bytes[5] << 8);
      const uint16_t wLength = uint16_t(bytes[6] | bytes[7] << 8);
      r.in = (requestType & 0x80) != 0;
      r.bytes.assign(wLength, 0);
      // Bounded by both sizes: bytes that wLength announces but the client's buffer does not hold
      // stay zero.
      if (!r.in) std::memcpy(r.bytes.data(), bytes + 8, std::min<size_t>(wLength, length - 8));
      line = "control " + hexBytes(bytes, 8);
      if (!r.in && wLength > 0) line += " : " + hexBytes(r.bytes.data(), r.bytes.size());
      // Bits 5 and 6 give the kind (0 standard, 1 class, 2 vendor) and the low five bits the
      // recipient. For 0x21 that is kind 1 and recipient 1, a class request to an interface.
      const unsigned kind = (requestType >> 5) & 3;
      const unsigned recipient = requestType & 0x1F;
      if (kind == 0 && request == 6 && r.in) {
        pu.function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
        pu.descriptorType = uint8_t(value >> 8);
        pu.descriptorIndex = uint8_t(value);
        pu.languageId = index;
      } else if (kind == 1 || kind == 2) {
        static constexpr uint16_t kClass[4] = {URB_FUNCTION_CLASS_DEVICE, URB_FUNCTION_CLASS_INTERFACE,
                                               URB_FUNCTION_CLASS_ENDPOINT, URB_FUNCTION_CLASS_OTHER};
        static constexpr uint16_t kVendor[4] = {URB_FUNCTION_VENDOR_DEVICE, URB_FUNCTION_VENDOR_INTERFACE,
                                                URB_FUNCTION_VENDOR_ENDPOINT, URB_FUNCTION_VENDOR_OTHER};
        // The tables have four entries, for recipients 0 to 3: device, interface, endpoint and
        // other. Higher values are answered like a stalled request.
        if (recipient > 3) {
          record(line + " -> EPIPE");
          umockdev_ioctl_client_complete(client, -1, EPIPE);
          return true;
        }
        pu.function = kind == 1 ? kClass[recipient] : kVendor[recipient];
        pu.request = request;
        pu.value = value;
        pu.index = index;
        pu.transferFlags = r.in ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : 0;
      } else {
        // A standard request other than a descriptor read: the kernel has ioctls of its own for those.
        record(line + " -> EPIPE");
        umockdev_ioctl_client_complete(client, -1, EPIPE);
        return true;
      }
      pu.buffer = r.bytes.empty() ? nullptr : r.bytes.data();
      pu.bufferLength = uint32_t(r.bytes.size());
      break;
    }
    case USBDEVFS_URB_TYPE_INTERRUPT:
    case USBDEVFS_URB_TYPE_BULK: {
      // Pipes are keyed by the full endpoint address, direction bit included. plug() fills the map
      // and SETINTERFACE adds to it, so an endpoint that no selection has brought up gives ENOENT.
      auto pipe = pipes_.find(header.endpoint);
      if (pipe == pipes_.end()) {
        umockdev_ioctl_client_complete(client, -1, ENOENT);
        return true;
      }
      r.bytes.assign(length, 0);
      if (!r.in && length > 0) std::memcpy(r.bytes.data(), bytes, length);
      pu.function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
      pu.pipe = pipe->second;
      pu.transferFlags = r.in ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : 0;
      pu.buffer = r.bytes.empty() ? nullptr : r.bytes.data();
      pu.bufferLength = uint32_t(r.bytes.size());
      // Bulk transfers get the same wording as interrupt ones. The endpoint is in hex and the
      // length in decimal, as in "interrupt-out 02 2 : 01 ff".
      line = std::string(r.in ? "interrupt-in " : "interrupt-out ") + hexByte(header.endpoint) + " " +
             std::to_string(length);
      if (!r.in) line += " : " + hexBytes(r.bytes.data(), r.bytes.size());
      break;
    }
    case USBDEVFS_URB_TYPE_ISO: {
      auto pipe = pipes_.find(header.endpoint);
      if (pipe == pipes_.end()) {
        umockdev_ioctl_client_complete(client, -1, ENOENT);
        return true;
      }
      r.bytes.assign(length, 0);
      if (!r.in && length > 0) std::memcpy(r.bytes.data(), bytes, length);
      pu.function = URB_FUNCTION_ISOCH_TRANSFER;
      pu.pipe = pipe->second;
      pu.transferFlags = (r.in ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : 0) |
                         ((header.flags & USBDEVFS_URB_ISO_ASAP) ? USBD_START_ISO_TRANSFER_ASAP : 0);
      pu.buffer = r.bytes.data();
      pu.bufferLength = uint32_t(length);
      pu.numberOfPackets = uint32_t(header.number_of_packets);
      uint32_t offset = 0;
      for (int i = 0; i < header.number_of_packets; ++i) {
        // usbfs packs packets back to back, while the model wants explicit offsets: lengths of
        // 100, 100 and 50 give offsets 0, 100 and 200. IN lengths start at 0 because the model
        // fills in what it delivers.
        pu.packets[i].offset = offset;
        pu.packets[i].length = r.in ? 0 : u->iso_frame_desc[i].length;
        offset += u->iso_frame_desc[i].length;
      }
      // The packets together must fit the client's buffer, or the model would work past the end of
      // `bytes`.
      if (offset > length) {
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        return true;
      }
      // Counts both directions, whereas the log below takes IN streams alone. A line reads like
      // "iso-in 81 8x192": endpoint, number of packets, and the length of the first.
      ++isoSubmitted_;
      // Stream URBs repeat: only a new shape on an endpoint makes a line.
      std::string shape = std::string(r.in ? "iso-in " : "iso-out ") + hexByte(header.endpoint) + " " +
                          std::to_string(header.number_of_packets) + "x" +
                          std::to_string(header.number_of_packets ? u->iso_frame_desc[0].length : 0);
      if (r.in && shape != lastIso_) {
        lastIso_ = shape;
        record(shape);
      }
      break;
    }
    default:
      umockdev_ioctl_client_complete(client, -1, EINVAL);
      return true;
  }
  // Logged while the mutex is still held and before the model sees the request, so the line comes
  // ahead of anything that the client does in response to the completion.
  if (header.type != USBDEVFS_URB_TYPE_ISO) record(line);
  // Filed before submission because the URB may be finished and looked up by a reap before
  // submit() returns. `urb` is empty from here on; `r` still refers to the object. The mutex is
  // released since a completion inside submit() takes it.
  urbs_[address] = std::move(urb);
  lock.unlock();
  // The model may complete before submit returns (control, written reports); the completion
  // only queues the URB for reaping.
  const NtStatus submitted = model_->submit(r.request);
  // A status other than pending means that the model refused the request and no completion will
  // follow, so the URB is taken out again and the client learns of the failure from the submission
  // itself.
  if (submitted != STATUS_PENDING) {
    std::lock_guard again(mutex_);
    urbs_.erase(address);
    umockdev_ioctl_client_complete(client, -1, submitted == STATUS_DEVICE_NOT_CONNECTED ? ENODEV : EINVAL);
    return true;
  }
  changed_.notify_all();
  umockdev_ioctl_client_complete(client, 0, 0);
  return true;
}

// Entry point for the client's ioctls. Reaping, discarding and submitting come first because they
// handle the mutex themselves; the rest runs under one lock further down. Reaping and discarding
// thus still work after an unplug, while the later requests give ENODEV.
bool EmulatedDevice::handle(UMockdevIoctlClient* client) {
  const unsigned long request = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  auto answer = [&](long result, int error) {
    umockdev_ioctl_client_complete(client, result, error);
    return true;
  };
  // Resolves the argument as a structure of `size` bytes.
  auto argument = [&](size_t size) -> UMockdevIoctlData* { return resolve(arg, 0, size); };

  switch (request) {
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY: {
      std::lock_guard lock(mutex_);
      if (reapInto(client)) return true;
      // Nothing is done: REAPURBNDELAY answers at once, as on a kernel (libusb reaps with a
      // lock held that libusb_open and libusb_close need; it waits in poll(), not here).
      if (request == USBDEVFS_REAPURBNDELAY || unplugged_ || heldReap_ != nullptr)
        return answer(-1, unplugged_ ? ENODEV : EAGAIN);
      // A blocking reap is answered by the reaper when a URB is done.
      heldReap_ = static_cast<UMockdevIoctlClient*>(g_object_ref(client));
      changed_.notify_all();
      return true;
    }
    case USBDEVFS_DISCARDURB: {
      const unsigned long address = *reinterpret_cast<unsigned long*>(arg->data);
      UsbRequest* pending = nullptr;
      {
        std::lock_guard lock(mutex_);
        auto it = urbs_.find(address);
        if (it != urbs_.end() && it->second->inFlight) pending = &it->second->request;
      }
      // An unknown address and a URB that has already completed are answered alike. The completed
      // one stays queued and is reaped with its real status.
      if (pending == nullptr) return answer(-1, EINVAL);
      // Called with the mutex released, because the cancellation comes back through
      // onModelCompletion(), which takes it.
      model_->cancel(*pending);  // completes it with STATUS_CANCELLED: reaped as -ENOENT
      return answer(0, 0);
    }
    case USBDEVFS_SUBMITURB:
      return submitUrb(client);
    default:
      break;
  }

  // Held for all the requests below: they read or change the interface sets and pipes, and
  // record() needs it.
  std::lock_guard lock(mutex_);
  if (unplugged_) return answer(-1, ENODEV);
  switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
      UMockdevIoctlData* d = argument(sizeof(uint32_t));
      if (d == nullptr) return answer(-1, EFAULT);
      *reinterpret_cast<uint32_t*>(d->data) = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                               USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
      g_object_unref(d);
      return answer(0, 0);
    }
    case USBDEVFS_GETDRIVER: {
      UMockdevIoctlData* d = argument(sizeof(usbdevfs_getdriver));
      if (d == nullptr) return answer(-1, EFAULT);
      auto* g = reinterpret_cast<usbdevfs_getdriver*>(d->data);
      const int number = int(g->interface);
      const bool held = bound_.count(number) != 0;
      const bool ours = claimed_.count(number) != 0;
      // A claimed interface reports "usbfs", a bound one the name of a kernel driver chosen by its
      // class, and one with neither gives ENODATA.
      if (held || ours) {
        std::memset(g->driver, 0, sizeof g->driver);
        const auto classes = interfacesOf(model_->descriptors().configuration);
        std::string name = ours ? "usbfs" : "usbhid";
        for (const auto& [n, cls] : classes)
          if (n == number && cls == USB_CLASS_AUDIO && !ours) name = "snd-usb-audio";
        // Copies at most one byte less than the field holds; the memset above has already put the
        // terminator in the last one.
        std::strncpy(g->driver, name.c_str(), sizeof g->driver - 1);
      }
      g_object_unref(d);
      return held || ours ? answer(0, 0) : answer(-1, ENODATA);
    }
    case USBDEVFS_IOCTL: {
      UMockdevIoctlData* d = argument(sizeof(usbdevfs_ioctl));
      if (d == nullptr) return answer(-1, EFAULT);
      const usbdevfs_ioctl command = *reinterpret_cast<usbdevfs_ioctl*>(d->data);
      g_object_unref(d);
      if (command.ioctl_code == int(USBDEVFS_DISCONNECT)) {
        // Removing the interface from bound_ is what lets a later claim succeed. Detaching one
        // that has no driver gives ENODATA and leaves no line in the log.
        if (bound_.erase(command.ifno) == 0) return answer(-1, ENODATA);
        record("detach " + std::to_string(command.ifno));
        return answer(0, 0);
      }
      if (command.ioctl_code == int(USBDEVFS_CONNECT)) {
        // A driver cannot come back while the client holds the interface, so the working order is
        // detach, claim, release, attach.
        if (claimed_.count(command.ifno) != 0) return answer(-1, EBUSY);
        bound_.insert(command.ifno);
        record("attach " + std::to_string(command.ifno));
        return answer(0, 0);
      }
      return answer(-1, ENOTTY);
    }
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE: {
      UMockdevIoctlData* d = argument(sizeof(unsigned int));
      if (d == nullptr) return answer(-1, EFAULT);
      const int number = int(*reinterpret_cast<unsigned int*>(d->data));
      g_object_unref(d);
      if (request == USBDEVFS_RELEASEINTERFACE) {
        if (claimed_.erase(number) == 0) return answer(-1, EINVAL);
        record("release " + std::to_string(number));
        return answer(0, 0);
      }
      // An interface is refused if the test marked it busy or a kernel driver still holds it. The
      // two look the same to the client, but detaching the driver cures just the second. Claiming
      // an interface twice succeeds, as claimed_ is a set.
      if (options_.busyInterfaces.count(number) != 0 || bound_.count(number) != 0) {
        record("claim " + std::to_string(number) + " -> EBUSY");
        return answer(-1, EBUSY);
      }
      claimed_.insert(number);
      record("claim " + std::to_string(number));
      return answer(0, 0);
    }
    case USBDEVFS_SETINTERFACE: {
      UMockdevIoctlData* d = argument(sizeof(usbdevfs_setinterface));
      if (d == nullptr) return answer(-1, EFAULT);
      const usbdevfs_setinterface set = *reinterpret_cast<usbdevfs_setinterface*>(d->data);
      g_object_unref(d);
      // Logged before the checks, so the log shows the attempt even when it is refused because the
      // interface was not claimed.
      record("setinterface " + std::to_string(set.interface) + " " + std::to_string(set.altsetting));
      if (claimed_.count(int(set.interface)) == 0) return answer(-1, EINVAL);
      UsbInterfaceInfo info{};
      info.interfaceNumber = uint8_t(set.interface);
      info.alternateSetting = uint8_t(set.altsetting);
      UsbRequest select{};
      select.urb.function = URB_FUNCTION_SELECT_INTERFACE;
      select.urb.interfaces = &info;
      select.urb.interfaceCount = 1;
      select.completion = &noCompletion;
      // Selections complete before submit returns.
      if (model_->submit(select) != STATUS_PENDING || !ntSuccess(select.urb.status)) return answer(-1, EINVAL);
      // The selection returns new pipe handles. Later URBs find them by endpoint address, so the
      // map must be updated before the client is answered.
      for (uint32_t i = 0; i < info.numberOfPipes; ++i) pipes_[info.pipes[i].endpointAddress] = info.pipes[i].handle;
      return answer(0, 0);
    }
    case USBDEVFS_CLEAR_HALT: {
      UMockdevIoctlData* d = argument(sizeof(unsigned int));
      if (d == nullptr) return answer(-1, EFAULT);
      const unsigned endpoint = *reinterpret_cast<unsigned int*>(d->data);
      g_object_unref(d);
      record("clear-halt " + hexByte(endpoint));
      auto pipe = pipes_.find(uint8_t(endpoint));
      if (pipe == pipes_.end()) return answer(-1, ENOENT);
      // The request can live on the stack because it is finished when submit() returns: pending is
      // the expected return value, and the real outcome is in the URB's status.
      UsbRequest reset{};
      reset.urb.function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
      reset.urb.pipe = pipe->second;
      reset.completion = &noCompletion;
      if (model_->submit(reset) != STATUS_PENDING || !ntSuccess(reset.urb.status)) return answer(-1, EPIPE);
      return answer(0, 0);
    }
    case USBDEVFS_SETCONFIGURATION: {
      UMockdevIoctlData* d = argument(sizeof(unsigned int));
      if (d == nullptr) return answer(-1, EFAULT);
      // Recorded and accepted without touching the model, which plug() has already configured;
      // pipes and claims stay as they are. The same goes for a reset below.
      record("setconfiguration " + std::to_string(*reinterpret_cast<unsigned int*>(d->data)));
      g_object_unref(d);
      return answer(0, 0);
    }
    case USBDEVFS_RESET:
      record("reset");
      return answer(0, 0);
    default: {
      char text[32];
      // An unsupported request leaves its number in the log, so a test that fails on it shows
      // which ioctl the client tried.
      std::snprintf(text, sizeof text, "ioctl %08lx -> ENOTTY", request);
      record(text);
      return answer(-1, ENOTTY);
    }
  }
}

// --- the bus -----------------------------------------------------------------------------

EmulatedUsb::EmulatedUsb() {
  testbed_ = umockdev_testbed_new();
  if (testbed_ == nullptr) throw std::runtime_error("umockdev: no testbed");
  // The root directory is a string allocated by GLib; it is copied and then freed here.
  gchar* root = umockdev_testbed_get_root_dir(testbed_);
  root_ = root;
  g_free(root);
}

EmulatedUsb::~EmulatedUsb() {
  // Handlers are detached first because they carry a raw pointer to their device. After that the
  // devices can be destroyed, and the testbed goes last.
  for (auto& device : devices_) {
    GError* error = nullptr;
    umockdev_testbed_detach_ioctl(testbed_, device->node_.c_str(), &error);
    if (error != nullptr) g_error_free(error);
  }
  devices_.clear();
  g_object_unref(testbed_);
}

std::vector<std::string> EmulatedUsb::childEnvironment() const {
  // What a child process needs to see the emulated bus: the preload library redirects its file
  // accesses and ioctls, and the directory tells it which testbed to use.
  return {"UMOCKDEV_DIR=" + root_, "LD_PRELOAD=libumockdev-preload.so.0"};
}

// Builds the model, configures it, makes the node and only then adds the sysfs entry, so a client
// that finds the device can open it at once. A failing step throws, and the unique_ptr cleans up
// the device. The returned reference stays valid for the life of this object.
EmulatedDevice& EmulatedUsb::plug(const EmulatedDeviceOptions& options) {
  static int nextAddress = 2;  // each appearance gets a new address, as on a real bus
  auto device = std::unique_ptr<EmulatedDevice>(new EmulatedDevice());
  EmulatedDevice& d = *device;
  d.options_ = options;
  const device::Model* model = options.model != nullptr ? options.model : device::findModel("r700");
  device::DeviceOptions deviceOptions;
  deviceOptions.clock = device::ClockMode::RealTime;
  d.model_ = std::make_shared<device::VirtualDevice>(*model, deviceOptions);
  // Stops at the shorter of the two: surplus sources are ignored, and channels without one are
  // left as the model made them.
  for (size_t channel = 0; channel < options.sources.size() && channel < model->inputChannels; ++channel)
    d.model_->setSource(uint32_t(channel), options.sources[channel]);
  if (model->hid) d.hid_ = device::attachHidProtocol(*d.model_, options.port);

  // The kernel configures a device when it arrives, with every interface at setting 0.
  const device::DescriptorSet descriptors = d.model_->descriptors();
  const auto interfaces = interfacesOf(descriptors.configuration);
  std::vector<UsbInterfaceInfo> infos(interfaces.size());
  for (size_t i = 0; i < interfaces.size(); ++i) infos[i].interfaceNumber = interfaces[i].first;
  UsbRequest select{};
  select.urb.function = URB_FUNCTION_SELECT_CONFIGURATION;
  select.urb.configurationDescriptor = descriptors.configuration.data();
  select.urb.configurationDescriptorLength = uint32_t(descriptors.configuration.size());
  select.urb.interfaces = infos.data();
  select.urb.interfaceCount = uint32_t(infos.size());
  select.completion = &noCompletion;
  if (d.model_->submit(select) != STATUS_PENDING || !ntSuccess(select.urb.status))
    throw std::runtime_error("the model refused its configuration");
  // Collects the pipes of each interface's setting 0. Endpoints that exist only in other settings
  // join the map through SETINTERFACE.
  for (const UsbInterfaceInfo& info : infos)
    for (uint32_t p = 0; p < info.numberOfPipes; ++p) d.pipes_[info.pipes[p].endpointAddress] = info.pipes[p].handle;
  if (options.kernelDrivers)
    for (const auto& [number, cls] : interfaces)
      if (cls == USB_CLASS_AUDIO || cls == USB_CLASS_HID) d.bound_.insert(number);

  const int address = nextAddress++;
  char node[64];
  std::snprintf(node, sizeof node, "/dev/bus/usb/001/%03d", address);
  d.node_ = node;
  d.sysfs_ = "/devices/pci0000:00/0000:00:14.0/usb1/1-" + std::to_string(options.port);

  d.handler_ = umockdev_ioctl_base_new();
  // The handler receives the device's address, which stays the same when the unique_ptr moves into
  // devices_ below.
  g_signal_connect(d.handler_, "handle-ioctl", G_CALLBACK(handleIoctl), &d);
  GError* error = nullptr;
  if (!umockdev_testbed_attach_ioctl(testbed_, node, d.handler_, &error)) {
    const std::string why = error != nullptr ? error->message : "?";
    if (error != nullptr) g_error_free(error);
    throw std::runtime_error("umockdev: cannot attach the ioctl handler: " + why);
  }
  // The node is a FIFO of one page, which the emulator keeps full while no URB is done
  // (see the header); umockdev would make it a plain file, which always polls ready.
  const std::string fifo = root_ + node;
  g_mkdir_with_parents((root_ + "/dev/bus/usb/001").c_str(), 0755);
  if (mkfifo(fifo.c_str(), 0600) != 0)
    throw std::runtime_error("cannot make the node " + fifo + ": " + std::strerror(errno));
  // Opening for both reading and writing succeeds without a peer and lets the emulator put the
  // byte in and take it out. Non-blocking mode keeps either call from hanging while mutex_ is
  // held.
  d.readiness_ = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  // The kernel returns the size it really set. A larger pipe would still poll writable with one
  // byte in it, so anything but one page is an error.
  if (d.readiness_ < 0 || fcntl(d.readiness_, F_SETPIPE_SZ, kNodeFifoBytes) != kNodeFifoBytes)
    throw std::runtime_error("cannot size the node " + fifo + " to one page: " + std::strerror(errno));
  {
    std::lock_guard lock(d.mutex_);
    d.updateReadiness();
  }
  // Started after the FIFO is ready. If a later step throws, the device's destructor stops and
  // joins the thread.
  d.reaper_ = std::thread([&d] { d.reaperLoop(); });

  std::string hex;
  // The device descriptor comes first and the configuration follows it, the layout of the sysfs
  // "descriptors" file that the H: line creates.
  for (uint8_t b : descriptors.device) hex += hexByte(b);
  for (uint8_t b : descriptors.configuration) hex += hexByte(b);
  const uint8_t* dd = descriptors.device.data();
  char product[32];
  // Vendor, product and release are little-endian at offsets 8, 10 and 12 of the device
  // descriptor: bytes 34 12 print as "1234". PRODUCT uses hex without leading zeros. In the record
  // below, node + 17 skips "/dev/bus/usb/001/" and leaves the three digits, such as "002".
  std::snprintf(product, sizeof product, "%x/%x/%x", unsigned(dd[8] | dd[9] << 8), unsigned(dd[10] | dd[11] << 8),
                unsigned(dd[12] | dd[13] << 8));
  // No "N:" line: umockdev would put a plain file in place of the FIFO made above.
  const std::string record = "P: " + d.sysfs_ +
                             "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\nE: BUSNUM=001\nE: DEVNUM=" +
                             std::string(node + 17) + "\nE: DEVNAME=" + node + "\nE: PRODUCT=" + product +
                             "\nA: busnum=1\\n\nA: devnum=" + std::to_string(address) +
                             "\\n\nA: speed=" + (model->highSpeed() ? "480" : "12") +
                             "\\n\nA: bConfigurationValue=1\\n\nH: descriptors=" + hex + "\n";
  error = nullptr;
  if (!umockdev_testbed_add_from_string(testbed_, record.c_str(), &error)) {
    const std::string why = error != nullptr ? error->message : "?";
    if (error != nullptr) g_error_free(error);
    throw std::runtime_error("umockdev: cannot add the device: " + why);
  }
  // Sets the mode exactly, which mkfifo does not do because of the umask. The emulator opened the
  // node earlier, so a mode that shuts the client out does not affect it.
  chmod((root_ + node).c_str(), options.nodeMode);
  devices_.push_back(std::move(device));
  return d;
}

void EmulatedUsb::unplug(EmulatedDevice& device) {
  // The device leaves first, so that its URBs are already coming back when the client hears of the
  // removal. The object itself stays in devices_, which lets the client go on reaping and a test
  // go on reading the log.
  device.gone();
  const std::string syspath = "/sys" + device.sysfs_;
  // umockdev 0.17 removes the entry without the "remove" event a kernel sends (later versions
  // send it themselves; then libusb sees the departure twice and ignores the second).
  umockdev_testbed_uevent(testbed_, syspath.c_str(), "remove");
  umockdev_testbed_remove_device(testbed_, syspath.c_str());
}

}  // namespace norix::usbtest
