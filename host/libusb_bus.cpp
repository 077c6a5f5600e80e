/*
 * Carries the driver core's USB requests to one real device through libusb. Opening claims the
 * interfaces the driver serves; submit then either performs a selection, pipe reset or abort on
 * the calling thread, or passes the request to submitTransfer, which fills a libusb transfer kept
 * for that request. When libusb finishes a transfer, finish writes the results into the Urb and
 * runs the request's completion routine. Pipe handles resolve only after a configuration or
 * interface selection has filled pipes_ from the configuration descriptor. mutex_ guards the
 * pipes, the flights and the in-flight count, and is not held while a completion routine runs.
 */
#include "host/libusb_bus.h"

#include <libusb.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "host/libusb_host.h"

namespace norix::host {

using namespace norix::platform;

namespace {

// Endpoint 0x81 gets handle 0x181. An address is one byte and includes the direction bit, so
// handles stay distinct between 0x100 and 0x1FF and none is zero.
constexpr PipeHandle kPipeBase = 0x100;  // a pipe's handle is this plus its endpoint address

std::string errorText(int code) { return libusb_strerror(libusb_error(code)); }

// Wording for the claim error in open only; it decides nothing. An audio interface of a subclass
// other than 1 or 2 reads as plain "audio".
const char* interfaceKind(uint8_t cls, uint8_t subclass) {
  if (cls == LIBUSB_CLASS_AUDIO) return subclass == 1 ? "audio control" : subclass == 2 ? "audio streaming" : "audio";
  if (cls == LIBUSB_CLASS_HID) return "HID";
  if (cls == LIBUSB_CLASS_APPLICATION && subclass == 1) return "firmware update";
  return "vendor";
}

// The interfaces the driver serves: audio, the HID reports, and the firmware update
// interface the download tool's requests go to.
bool served(uint8_t cls, uint8_t subclass) {
  return cls == LIBUSB_CLASS_AUDIO || cls == LIBUSB_CLASS_HID || (cls == LIBUSB_CLASS_APPLICATION && subclass == 1);
}

}  // namespace

// Used for a whole transfer and for each isochronous packet alike, as libusb has one set of codes
// for both. LIBUSB_TRANSFER_ERROR takes the default branch.
NtStatus ntStatusOfTransfer(int status) {
  switch (status) {
    case LIBUSB_TRANSFER_COMPLETED:
      return STATUS_SUCCESS;
    case LIBUSB_TRANSFER_CANCELLED:
      return STATUS_CANCELLED;
    case LIBUSB_TRANSFER_STALL:
      return STATUS_DEVICE_DATA_ERROR;  // a STALL handshake, as the USB stack reports it
    case LIBUSB_TRANSFER_NO_DEVICE:
      return STATUS_DEVICE_NOT_CONNECTED;
    case LIBUSB_TRANSFER_TIMED_OUT:
      return STATUS_IO_TIMEOUT;
    case LIBUSB_TRANSFER_OVERFLOW:
      return STATUS_BUFFER_OVERFLOW;
    default:
      return STATUS_UNSUCCESSFUL;
  }
}

// --- one opened device -----------------------------------------------------------

struct LibusbDevice::Flight {
  // The Flight is the transfer's user_data, so its address must not change while libusb holds the
  // transfer; the map therefore keeps it by unique_ptr.
  LibusbDevice* owner = nullptr;
  UsbRequest* request = nullptr;
  libusb_transfer* transfer = nullptr;
  std::vector<uint8_t> control;  // setup packet and data stage of a control transfer
  // True from just before the submission to libusb until finish. Only an active transfer is
  // cancelled, and an active flight refuses a second submission.
  bool active = false;
  ~Flight() {
    if (transfer != nullptr) libusb_free_transfer(transfer);
  }
};

// Takes its own reference on the device, dropped in the destructor, and becomes the owner of the
// open handle.
LibusbDevice::LibusbDevice(libusb_device* device, libusb_device_handle* handle)
    : device_(libusb_ref_device(device)), handle_(handle), location_(LibusbHost::locationOf(device)) {}

std::shared_ptr<LibusbDevice> LibusbDevice::open(libusb_device* device, std::string& why) {
  libusb_device_descriptor d{};
  if (const int r = libusb_get_device_descriptor(device, &d); r != 0) {
    why = "cannot read the device descriptor: " + errorText(r);
    return nullptr;
  }
  char node[64];
  std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", libusb_get_bus_number(device),
                libusb_get_device_address(device));
  libusb_device_handle* handle = nullptr;
  if (const int r = libusb_open(device, &handle); r != 0) {
    why = std::string("cannot open ") + node + ": " + errorText(r) +
          (r == LIBUSB_ERROR_ACCESS ? " (no udev rule gives this user the device: see docs/usb.md)" : "");
    return nullptr;
  }
  // From here on self owns the handle, so each early return below closes it and releases any
  // claims through the destructor.
  std::shared_ptr<LibusbDevice> self(new LibusbDevice(device, handle));
  // libusb hands out the descriptor as a struct in host byte order, so the 18 bytes of the wire
  // format are rebuilt here with the low byte first: a vendor id of 0x1234 becomes 0x34, 0x12.
  const uint8_t raw[18] = {18, LIBUSB_DT_DEVICE, uint8_t(d.bcdUSB), uint8_t(d.bcdUSB >> 8), d.bDeviceClass,
                           d.bDeviceSubClass, d.bDeviceProtocol, d.bMaxPacketSize0, uint8_t(d.idVendor),
                           uint8_t(d.idVendor >> 8), uint8_t(d.idProduct), uint8_t(d.idProduct >> 8),
                           uint8_t(d.bcdDevice), uint8_t(d.bcdDevice >> 8), d.iManufacturer, d.iProduct,
                           d.iSerialNumber, d.bNumConfigurations};
  self->deviceDescriptor_.assign(raw, raw + sizeof raw);

  libusb_config_descriptor* config = nullptr;
  // A device that is in no configuration fails here, since there is then no active descriptor to
  // read interfaces from.
  if (const int r = libusb_get_active_config_descriptor(device, &config); r != 0) {
    why = "cannot read the active configuration: " + errorText(r);
    return nullptr;
  }
  for (uint8_t i = 0; i < config->bNumInterfaces; ++i) {
    if (config->interface[i].num_altsetting < 1) continue;
    // Alternate setting 0 alone decides whether the interface is served; a claim covers the
    // interface in all its alternate settings.
    const libusb_interface_descriptor& alt = config->interface[i].altsetting[0];
    if (!served(alt.bInterfaceClass, alt.bInterfaceSubClass)) continue;
    std::string reason;
    if (!self->claim(alt.bInterfaceNumber, reason)) {
      // The message is put together before the descriptor is freed, because alt points into it.
      why = "cannot claim interface " + std::to_string(alt.bInterfaceNumber) + " (" +
            interfaceKind(alt.bInterfaceClass, alt.bInterfaceSubClass) + "): " + reason;
      libusb_free_config_descriptor(config);
      return nullptr;  // the destructor gives back what was claimed so far
    }
  }
  libusb_free_config_descriptor(config);
  return self;
}

// Takes one interface, moving a kernel driver out of the way first. claims_ gets an entry only on
// success, so the destructor releases exactly what was claimed. After a failed claim the detached
// kernel driver is attached again here, as no entry remembers it.
bool LibusbDevice::claim(int number, std::string& why) {
  bool detached = false;
  const int active = libusb_kernel_driver_active(handle_, number);
  // 0 means no kernel driver, and a negative result is an error such as a platform without this
  // query; both go straight to the claim, which gives the final answer.
  if (active == 1) {
    // LIBUSB_ERROR_NOT_FOUND means the driver went away between the query and the detach, which
    // leaves the interface just as free.
    if (const int r = libusb_detach_kernel_driver(handle_, number); r != 0 && r != LIBUSB_ERROR_NOT_FOUND) {
      why = "cannot detach its kernel driver: " + errorText(r);
      return false;
    }
    detached = true;
  }
  if (const int r = libusb_claim_interface(handle_, number); r != 0) {
    why = r == LIBUSB_ERROR_BUSY ? "busy, another program holds it" : errorText(r);
    if (detached) libusb_attach_kernel_driver(handle_, number);
    return false;
  }
  claims_.push_back({number, detached});
  return true;
}

LibusbDevice::~LibusbDevice() {
  {
    // Cancelling only asks; each transfer still ends in finish on the event thread, which lowers
    // inFlight_ and wakes this wait. The wait gives up the lock meanwhile, which finish needs.
    std::unique_lock lock(mutex_);
    for (auto& [request, flight] : flights_)
      if (flight->active) libusb_cancel_transfer(flight->transfer);
    // A device that left completes its transfers with an error; the bound keeps a
    // kernel that never gives them back from holding norixd.
    if (!idle_.wait_for(lock, std::chrono::seconds(5), [&] { return inFlight_ == 0; })) {
      for (auto& [request, flight] : flights_)
        if (flight->active) flight.release()->transfer = nullptr;  // libusb still owns it
    }
  }
  // An interface has to be released before its kernel driver can bind to it again. For a device
  // that has left the bus there is nothing to bind to, so the attach is skipped.
  for (auto it = claims_.rbegin(); it != claims_.rend(); ++it) {
    libusb_release_interface(handle_, it->number);
    if (it->detached && !gone_.load()) libusb_attach_kernel_driver(handle_, it->number);
  }
  libusb_close(handle_);
  libusb_unref_device(device_);
}

// Stores the status before the routine runs, because the routine reads it there. The request must
// not be touched afterwards: the routine may have submitted it again or freed it.
void LibusbDevice::completeNow(UsbRequest& request, NtStatus status) {
  request.urb.status = status;
  if (request.completion != nullptr) request.completion(request, request.completionContext);
}

// STATUS_PENDING means the completion routine runs, or has already run, and the outcome is in
// urb.status; this holds for the synchronous functions too, even when they fail. Another return
// value means the request was refused and its routine is not called.
NtStatus LibusbDevice::submit(UsbRequest& request) {
  if (gone_.load(std::memory_order_acquire)) return STATUS_DEVICE_NOT_CONNECTED;
  Urb& urb = request.urb;
  NtStatus status;
  switch (urb.function) {
    case URB_FUNCTION_SELECT_CONFIGURATION:
      status = selectConfiguration(urb);
      break;
    case URB_FUNCTION_SELECT_INTERFACE:
      status = selectInterface(urb);
      break;
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
      status = resetPipe(urb);
      break;
    case URB_FUNCTION_ABORT_PIPE:
      status = abortPipe(urb);
      break;
    default:
      return submitTransfer(request);
  }
  completeNow(request, status);
  return STATUS_PENDING;
}

// Walks the descriptor chain by each entry's length byte. The caller holds mutex_, since
// configDescriptor_ is replaced under it. An interface or alternate setting that is not found
// gives an empty list and, with info, zero pipes.
std::vector<LibusbDevice::Endpoint> LibusbDevice::endpointsOf(uint8_t number, uint8_t alternate,
                                                               UsbInterfaceInfo* info) const {
  std::vector<Endpoint> endpoints;
  const std::vector<uint8_t>& c = configDescriptor_;
  bool inside = false;
  for (size_t at = 0; at + 2 <= c.size();) {
    const uint8_t length = c[at];
    // A length below 2 would keep the walk from moving past the header, and a length beyond the
    // end would read outside the vector; the endpoints found so far are kept.
    if (length < 2 || at + length > c.size()) break;
    const uint8_t type = c[at + 1];
    if (type == LIBUSB_DT_INTERFACE && length >= 9) {
      // Endpoint descriptors follow the interface descriptor they belong to, so each interface
      // descriptor switches collection on or off for the entries after it.
      inside = c[at + 2] == number && c[at + 3] == alternate;
      if (inside && info != nullptr) {
        info->interfaceClass = c[at + 5];
        info->interfaceSubClass = c[at + 6];
        info->interfaceProtocol = c[at + 7];
      }
    } else if (type == LIBUSB_DT_ENDPOINT && length >= 7 && inside) {
      // The low two bits of the attributes are the transfer type: 0x05, asynchronous isochronous,
      // gives 1. The packet size is low byte first, so 0x00, 0x14 reads as 0x1400.
      endpoints.push_back({c[at + 2], uint8_t(c[at + 3] & 3), uint16_t(c[at + 4] | c[at + 5] << 8), c[at + 6], number});
    }
    at += length;
  }
  if (info != nullptr) {
    info->numberOfPipes = 0;
    for (const Endpoint& e : endpoints) {
      // info has a fixed number of pipe entries; the returned list is not cut, so the caller still
      // registers the remaining endpoints in pipes_.
      if (info->numberOfPipes == kMaxPipesPerInterface) break;
      UsbPipeInfo& pipe = info->pipes[info->numberOfPipes++];
      pipe.endpointAddress = e.address;
      pipe.type = PipeType(e.type);
      // Bits 11 and up hold the extra transactions per microframe of a high-speed endpoint, not
      // size: 0x1400 becomes 0x400, or 1024 bytes.
      pipe.maximumPacketSize = uint16_t(e.maxPacket & 0x7FF);
      pipe.interval = e.interval;
      pipe.handle = kPipeBase + e.address;
    }
  }
  return endpoints;
}

NtStatus LibusbDevice::selectConfiguration(Urb& urb) {
  if (urb.configurationDescriptor == nullptr) return STATUS_SUCCESS;  // unconfigure: the kernel keeps it
  if (urb.configurationDescriptorLength < 9) return STATUS_INVALID_PARAMETER;
  // Byte 5 of a configuration descriptor is its configuration value; the length check above makes
  // sure the 9-byte header is there.
  const int wanted = urb.configurationDescriptor[5];
  int current = 0;
  if (const int r = libusb_get_configuration(handle_, &current); r != 0)
    return r == LIBUSB_ERROR_NO_DEVICE ? STATUS_DEVICE_NOT_CONNECTED : STATUS_UNSUCCESSFUL;
  // The kernel configured the device when it arrived; setting the same configuration
  // again would reset it under the claimed interfaces.
  if (current != wanted) {
    if (const int r = libusb_set_configuration(handle_, wanted); r != 0)
      return r == LIBUSB_ERROR_NO_DEVICE ? STATUS_DEVICE_NOT_CONNECTED : STATUS_UNSUCCESSFUL;
  }
  // The descriptor must be in place before endpointsOf reads it. The pipe table is rebuilt from
  // nothing, so handles of interfaces the Urb does not list stop resolving.
  std::lock_guard lock(mutex_);
  configDescriptor_.assign(urb.configurationDescriptor, urb.configurationDescriptor + urb.configurationDescriptorLength);
  pipes_.clear();
  for (uint32_t i = 0; i < urb.interfaceCount; ++i) {
    UsbInterfaceInfo& info = urb.interfaces[i];
    for (const Endpoint& e : endpointsOf(info.interfaceNumber, info.alternateSetting, &info))
      pipes_[kPipeBase + e.address] = e;
  }
  return STATUS_SUCCESS;
}

// Acts on the first interface of the Urb only. An interface that open passed over is claimed here,
// because its alternate setting can be changed only while it is claimed. If the device refuses the
// setting, the pipe table stays as it was.
NtStatus LibusbDevice::selectInterface(Urb& urb) {
  if (urb.interfaces == nullptr || urb.interfaceCount < 1) return STATUS_INVALID_PARAMETER;
  UsbInterfaceInfo& info = urb.interfaces[0];
  bool claimed = false;
  for (const Claim& c : claims_) claimed = claimed || c.number == info.interfaceNumber;
  std::string why;
  if (!claimed && !claim(info.interfaceNumber, why)) return STATUS_UNSUCCESSFUL;  // another program's interface
  if (const int r = libusb_set_interface_alt_setting(handle_, info.interfaceNumber, info.alternateSetting); r != 0)
    return r == LIBUSB_ERROR_NO_DEVICE ? STATUS_DEVICE_NOT_CONNECTED
           : r == LIBUSB_ERROR_PIPE    ? STATUS_DEVICE_DATA_ERROR
                                       : STATUS_UNSUCCESSFUL;
  std::lock_guard lock(mutex_);
  // The interface's old pipes go before the new ones are added. Going from a setting with endpoint
  // 0x01 to one without endpoints thus removes handle 0x101, while other interfaces keep theirs.
  for (auto it = pipes_.begin(); it != pipes_.end();)
    it = it->second.interfaceNumber == info.interfaceNumber ? pipes_.erase(it) : std::next(it);
  for (const Endpoint& e : endpointsOf(info.interfaceNumber, info.alternateSetting, &info))
    pipes_[kPipeBase + e.address] = e;
  return STATUS_SUCCESS;
}

NtStatus LibusbDevice::resetPipe(Urb& urb) {
  uint8_t address = 0;
  {
    // Only the address is copied under the lock. Clearing the halt blocks on the device, and
    // holding mutex_ through it would stall finish on the event thread.
    std::lock_guard lock(mutex_);
    auto pipe = pipes_.find(urb.pipe);
    if (pipe == pipes_.end()) return STATUS_INVALID_PARAMETER;
    address = pipe->second.address;
  }
  const int r = libusb_clear_halt(handle_, address);
  return r == 0 ? STATUS_SUCCESS : r == LIBUSB_ERROR_NO_DEVICE ? STATUS_DEVICE_NOT_CONNECTED : STATUS_UNSUCCESSFUL;
}

// Asks for the cancellation of the pipe's transfers and returns without waiting for them. Each one
// still completes through its own request, so the abort may complete before they do.
NtStatus LibusbDevice::abortPipe(Urb& urb) {
  std::lock_guard lock(mutex_);
  auto pipe = pipes_.find(urb.pipe);
  if (pipe == pipes_.end()) return STATUS_INVALID_PARAMETER;
  for (auto& [request, flight] : flights_)
    if (flight->active && flight->transfer->endpoint == pipe->second.address) libusb_cancel_transfer(flight->transfer);
  return STATUS_SUCCESS;
}

// Finds or makes the flight of this request, fills its transfer according to the Urb function and
// submits it, all under mutex_. A request refused during the checks leaves its flight inactive in
// the map, ready for the next submission.
NtStatus LibusbDevice::submitTransfer(UsbRequest& request) {
  Urb& urb = request.urb;
  std::unique_lock lock(mutex_);
  std::unique_ptr<Flight>& slot = flights_[&request];
  if (!slot) {
    slot = std::make_unique<Flight>();
    slot->owner = this;
    slot->request = &request;
    // Room for the largest isochronous transfer is reserved at once, so the same transfer can
    // serve whatever this request carries later.
    slot->transfer = libusb_alloc_transfer(int(kMaxIsoPackets));
    if (slot->transfer == nullptr) {
      flights_.erase(&request);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  Flight& flight = *slot;
  if (flight.active) return STATUS_INVALID_DEVICE_REQUEST;  // submitted twice
  libusb_transfer* t = flight.transfer;
  const bool in = (urb.transferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;

  auto fillControl = [&](uint8_t requestType, uint8_t code, uint16_t value, uint16_t index) {
    // libusb wants the 8-byte setup packet and the data in one buffer, so control data goes
    // through flight.control: 4 bytes out make a 12-byte buffer with the data at offset 8. Data
    // coming in is copied back by finish. The final 0 in the fill call means no timeout.
    const uint16_t length = uint16_t(urb.buffer == nullptr ? 0 : urb.bufferLength);
    flight.control.assign(LIBUSB_CONTROL_SETUP_SIZE + length, 0);
    libusb_fill_control_setup(flight.control.data(), requestType, code, value, index, length);
    if (!(requestType & LIBUSB_ENDPOINT_IN) && length > 0)
      std::memcpy(flight.control.data() + LIBUSB_CONTROL_SETUP_SIZE, urb.buffer, length);
    libusb_fill_control_transfer(t, handle_, flight.control.data(), &LibusbDevice::transferDone, &flight, 0);
  };

  switch (urb.function) {
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
      // The length field of a setup packet has 16 bits; without this check 0x10000 would be cut to
      // 0.
      if (urb.bufferLength > 0xFFFF) return STATUS_INVALID_PARAMETER;
      // The value field carries the descriptor type in its high byte and the index in its low
      // byte: type 2, index 0 gives 0x0200.
      fillControl(uint8_t(int(LIBUSB_ENDPOINT_IN) | int(LIBUSB_REQUEST_TYPE_STANDARD) | int(LIBUSB_RECIPIENT_DEVICE)),
                  LIBUSB_REQUEST_GET_DESCRIPTOR, uint16_t(urb.descriptorType << 8 | urb.descriptorIndex),
                  urb.languageId);
      break;
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_VENDOR_OTHER:
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT:
    case URB_FUNCTION_CLASS_OTHER: {
      if (urb.bufferLength > 0xFFFF) return STATUS_INVALID_PARAMETER;
      // The range ends at the endpoint function, so URB_FUNCTION_VENDOR_OTHER is tested separately
      // where kind is chosen.
      const bool vendor = urb.function >= URB_FUNCTION_VENDOR_DEVICE && urb.function <= URB_FUNCTION_VENDOR_ENDPOINT;
      uint8_t recipient = LIBUSB_RECIPIENT_OTHER;
      switch (urb.function) {
        case URB_FUNCTION_VENDOR_DEVICE:
        case URB_FUNCTION_CLASS_DEVICE:
          recipient = LIBUSB_RECIPIENT_DEVICE;
          break;
        case URB_FUNCTION_VENDOR_INTERFACE:
        case URB_FUNCTION_CLASS_INTERFACE:
          recipient = LIBUSB_RECIPIENT_INTERFACE;
          break;
        case URB_FUNCTION_VENDOR_ENDPOINT:
        case URB_FUNCTION_CLASS_ENDPOINT:
          recipient = LIBUSB_RECIPIENT_ENDPOINT;
          break;
        default:
          break;
      }
      const int direction = in ? LIBUSB_ENDPOINT_IN : LIBUSB_ENDPOINT_OUT;
      const int kind = vendor || urb.function == URB_FUNCTION_VENDOR_OTHER ? LIBUSB_REQUEST_TYPE_VENDOR
                                                                           : LIBUSB_REQUEST_TYPE_CLASS;
      // Direction, kind and recipient share one byte: a vendor read from the device gives 0xC0, a
      // class write to an interface 0x21. The mask lets the caller set only bits 2 to 4, so it
      // cannot alter direction or kind.
      const uint8_t type = uint8_t(direction | kind | (urb.requestTypeReservedBits & 0x1C) | recipient);
      fillControl(type, urb.request, urb.value, urb.index);
      break;
    }
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
    case URB_FUNCTION_ISOCH_TRANSFER: {
      auto pipe = pipes_.find(urb.pipe);
      if (pipe == pipes_.end()) return STATUS_INVALID_PARAMETER;
      const Endpoint& e = pipe->second;
      auto* buffer = static_cast<unsigned char*>(urb.buffer);
      if (urb.function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
        // Bulk and interrupt share one Urb function, so the endpoint's own type picks the fill
        // call. The transfer works directly on urb.buffer, which must stay valid until completion.
        if (e.type == LIBUSB_TRANSFER_TYPE_INTERRUPT)
          libusb_fill_interrupt_transfer(t, handle_, e.address, buffer, int(urb.bufferLength),
                                         &LibusbDevice::transferDone, &flight, 0);
        else if (e.type == LIBUSB_TRANSFER_TYPE_BULK)
          libusb_fill_bulk_transfer(t, handle_, e.address, buffer, int(urb.bufferLength), &LibusbDevice::transferDone,
                                    &flight, 0);
        else
          return STATUS_INVALID_PARAMETER;
        break;
      }
      if (e.type != LIBUSB_TRANSFER_TYPE_ISOCHRONOUS || urb.numberOfPackets == 0 ||
          urb.numberOfPackets > kMaxIsoPackets)
        return STATUS_INVALID_PARAMETER;
      // usbfs lays the packets back to back: each one's room runs to the next one's offset.
      if (urb.packets[0].offset != 0) return STATUS_INVALID_PARAMETER;
      libusb_fill_iso_transfer(t, handle_, e.address, buffer, int(urb.bufferLength), int(urb.numberOfPackets),
                               &LibusbDevice::transferDone, &flight, 0);
      for (uint32_t i = 0; i < urb.numberOfPackets; ++i) {
        // With offsets 0, 96 and 200 in a 300-byte buffer the lengths are 96, 104 and 100. Offsets
        // that go backwards or past the buffer are refused, as the subtraction would wrap or the
        // packet overrun.
        const uint32_t end = i + 1 < urb.numberOfPackets ? urb.packets[i + 1].offset : urb.bufferLength;
        if (end < urb.packets[i].offset || end > urb.bufferLength) return STATUS_INVALID_PARAMETER;
        t->iso_packet_desc[i].length = end - urb.packets[i].offset;
      }
      break;
    }
    default:
      return STATUS_NOT_IMPLEMENTED;
  }
  // Marked and counted before the submission, because the event thread may finish the transfer
  // before libusb_submit_transfer returns; finish then waits for mutex_ and finds the count
  // already raised.
  flight.active = true;
  ++inFlight_;
  const int r = libusb_submit_transfer(t);
  // Nothing was started, so the marks are undone and the error is returned in place of a
  // completion.
  if (r != 0) {
    flight.active = false;
    --inFlight_;
    idle_.notify_all();
    if (r == LIBUSB_ERROR_NO_DEVICE) return STATUS_DEVICE_NOT_CONNECTED;
    if (r == LIBUSB_ERROR_PIPE) return STATUS_DEVICE_DATA_ERROR;
    return STATUS_UNSUCCESSFUL;
  }
  return STATUS_PENDING;
}

// Completion context (the libusb event thread): allocates nothing, holds the device's lock
// only to mark the transfer done, and runs the request's completion without it.
void LibusbDevice::transferDone(libusb_transfer* t) {
  // user_data is the Flight that the fill calls in submitTransfer passed in.
  auto& flight = *static_cast<Flight*>(t->user_data);
  flight.owner->finish(flight);
}

void LibusbDevice::finish(Flight& flight) {
  libusb_transfer* t = flight.transfer;
  UsbRequest& request = *flight.request;
  Urb& urb = request.urb;
  NtStatus status = ntStatusOfTransfer(t->status);
  // Byte 0 of the setup packet tells the direction; only a read has data to copy back.
  // actual_length leaves out the setup packet, and the copy is held to the caller's buffer length
  // before that field becomes the count moved.
  if (t->type == LIBUSB_TRANSFER_TYPE_CONTROL) {
    const uint32_t moved = t->actual_length > 0 ? uint32_t(t->actual_length) : 0;
    if (moved > 0 && (flight.control[0] & LIBUSB_ENDPOINT_IN) && urb.buffer != nullptr)
      std::memcpy(urb.buffer, flight.control.data() + LIBUSB_CONTROL_SETUP_SIZE, std::min(moved, urb.bufferLength));
    urb.bufferLength = std::min(moved, urb.bufferLength);
  } else if (t->type == LIBUSB_TRANSFER_TYPE_ISOCHRONOUS) {
    // Isochronous results are per packet: received sizes of 96, 0 and 96 add up to 192. The data
    // stays at each packet's own offset and is not closed up. A transfer can complete while single
    // packets failed, which errorCount shows.
    uint32_t moved = 0;
    urb.errorCount = 0;
    for (int i = 0; i < t->num_iso_packets; ++i) {
      const libusb_iso_packet_descriptor& p = t->iso_packet_desc[i];
      urb.packets[i].length = p.actual_length;
      urb.packets[i].status = ntStatusOfTransfer(p.status);
      if (p.status != LIBUSB_TRANSFER_COMPLETED) ++urb.errorCount;
      moved += p.actual_length;
    }
    if (status == STATUS_SUCCESS) urb.bufferLength = moved;
    else urb.bufferLength = 0;
  } else {
    urb.bufferLength = t->actual_length > 0 ? uint32_t(t->actual_length) : 0;
  }
  {
    // The flight must be inactive and the lock free before the completion routine runs; otherwise
    // submitting the same request from it would be refused as a duplicate or would deadlock on
    // mutex_.
    std::lock_guard lock(mutex_);
    flight.active = false;
    --inFlight_;
  }
  idle_.notify_all();
  // The completion may submit the same request again, or let its owner go.
  completeNow(request, status);
}

// Does nothing for a request that is unknown or already finished. Otherwise the completion routine
// still runs, with STATUS_CANCELLED or, if the transfer ended first, with its real result.
void LibusbDevice::cancel(UsbRequest& request) {
  std::lock_guard lock(mutex_);
  auto it = flights_.find(&request);
  if (it != flights_.end() && it->second->active) libusb_cancel_transfer(it->second->transfer);
}

}  // namespace norix::host
