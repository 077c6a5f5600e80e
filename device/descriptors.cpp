/*
 * Writes the device, configuration and string descriptors of a USB audio device as raw bytes, and
 * reads a configuration back into interfaces and endpoints. The builder picks the audio class
 * layout by USB release, or a single firmware-update interface in firmware mode, and appends each
 * descriptor to one growing buffer. Total lengths are written as zero first and patched once the
 * bytes they cover exist, so the order of appending matters. The parser shares no state with the
 * builder and relies only on the length and type bytes at the head of each descriptor.
 */
#include "device/descriptors.h"

namespace norix::device {

namespace {

constexpr uint8_t kDeviceType = 0x01;
constexpr uint8_t kConfigurationType = 0x02;
constexpr uint8_t kStringType = 0x03;
constexpr uint8_t kInterfaceType = 0x04;
constexpr uint8_t kEndpointType = 0x05;
constexpr uint8_t kAssociationType = 0x0B;
constexpr uint8_t kClassInterfaceType = 0x24;
constexpr uint8_t kClassEndpointType = 0x25;
constexpr uint8_t kFunctionalType = 0x21;  // HID descriptor and DFU functional descriptor

constexpr uint8_t kAudioClass = 0x01;
constexpr uint8_t kAudioControl = 0x01;
constexpr uint8_t kAudioStreaming = 0x02;
constexpr uint8_t kAudio20Protocol = 0x20;
constexpr uint8_t kHidClass = 0x03;
constexpr uint8_t kApplicationClass = 0xFE;
constexpr uint8_t kDfuSubClass = 0x01;
constexpr uint8_t kDfuRuntimeProtocol = 0x01;
constexpr uint8_t kDfuModeProtocol = 0x02;

// Bits 0-1 give the transfer type, 1 for isochronous and 3 for interrupt. For isochronous
// endpoints bits 2-3 give the synchronisation, so 0x05 is asynchronous and 0x0D is synchronous.
constexpr uint8_t kIsoAsync = 0x05;
constexpr uint8_t kIsoSync = 0x0D;
constexpr uint8_t kInterrupt = 0x03;

// A minimal HID report descriptor: vendor page, 8-byte input and output reports.
constexpr uint8_t kReportDescriptor[] = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF,
                                         0x00, 0x75, 0x08, 0x95, 0x08, 0x09, 0x01, 0x81, 0x02, 0x95, 0x08,
                                         0x09, 0x01, 0x91, 0x02, 0xC0};

// Append-only buffer that stores values low byte first, as USB requires. Each call returns the
// buffer, so one chain spells out one descriptor in field order.
class Bytes {
 public:
  // Keeps only the low 8 bits, which the wider writers rely on: u16(0x0110) appends 0x10 and then
  // 0x01.
  Bytes& u8(uint32_t v) {
    out.push_back(uint8_t(v));
    return *this;
  }
  Bytes& u16(uint32_t v) { return u8(v).u8(v >> 8); }
  Bytes& u24(uint32_t v) { return u16(v).u8(v >> 16); }
  Bytes& u32(uint32_t v) { return u16(v).u16(v >> 16); }
  size_t size() const { return out.size(); }
  // Overwrites two bytes that were already appended, so at + 1 must lie inside the buffer.
  void patch16(size_t at, uint32_t v) {
    out[at] = uint8_t(v);
    out[at + 1] = uint8_t(v >> 8);
  }
  std::vector<uint8_t> out;
};

// The endpoint count must match the endpoint descriptors appended after this one, because a host
// uses it to know how many to expect. The closing zero means the interface has no name string.
void interfaceDescriptor(Bytes& b, uint8_t number, uint8_t alternate, uint8_t endpoints, uint8_t cls, uint8_t sub,
                         uint8_t protocol) {
  b.u8(9).u8(kInterfaceType).u8(number).u8(alternate).u8(endpoints).u8(cls).u8(sub).u8(protocol).u8(0);
}

void dfuFunctional(Bytes& b) {
  // bitCanDnload | bitManifestationTolerant | bitWillDetach.
  b.u8(9).u8(kFunctionalType).u8(0x0B).u16(kDetachTimeoutMs).u16(kFirmwareTransferBytes).u16(0x0110);
}

// Appends interfaces 3 and 4, so it has to run after the audio functions have written interfaces 0
// to 2.
void hidInterfaces(Bytes& b, bool highSpeed) {
  interfaceDescriptor(b, kFirmwareUpdateInterface, 0, 0, kApplicationClass, kDfuSubClass, kDfuRuntimeProtocol);
  dfuFunctional(b);
  interfaceDescriptor(b, kHidInterface, 0, 2, kHidClass, 0, 0);
  // The report descriptor length comes from sizeof, currently 27 bytes, so edits to the array
  // carry over here by themselves.
  b.u8(9).u8(kFunctionalType).u16(0x0111).u8(0).u8(1).u8(0x22).u16(sizeof kReportDescriptor);
  // Every millisecond: 2^(4-1) microframes at high speed, 1 frame at full speed.
  const uint8_t interval = highSpeed ? 4 : 1;
  b.u8(7).u8(kEndpointType).u8(kReportInEndpoint).u8(kInterrupt).u16(kReportPacketBytes).u8(interval);
  b.u8(7).u8(kEndpointType).u8(kReportOutEndpoint).u8(kInterrupt).u16(kReportPacketBytes).u8(interval);
}

// USB Audio 2.0, high speed: one clock source (entity 0x29) behind both directions.
void audio20(Bytes& b, const Model& m) {
  // Groups three interfaces starting at number 0 into one audio function, and must come before the
  // first of them.
  b.u8(8).u8(kAssociationType).u8(0).u8(3).u8(kAudioClass).u8(0).u8(kAudio20Protocol).u8(0);
  interfaceDescriptor(b, 0, 0, 0, kAudioClass, kAudioControl, kAudio20Protocol);
  // Remembers where the class header starts, since its total covers the header and all the clock
  // and terminal descriptors after it.
  const size_t header = b.size();
  b.u8(9).u8(kClassInterfaceType).u8(0x01).u16(0x0200).u8(0x08).u16(0).u8(0);
  b.u8(8).u8(kClassInterfaceType).u8(0x0A).u8(kClockSourceId).u8(0x03).u8(0x07).u8(0).u8(0);
  // Host playback: USB streaming terminal 1 -> speaker terminal 2.
  b.u8(17).u8(kClassInterfaceType).u8(0x02).u8(1).u16(0x0101).u8(0).u8(kClockSourceId).u8(m.outputChannels).u32(0).u8(0).u16(0).u8(0);
  b.u8(12).u8(kClassInterfaceType).u8(0x03).u8(2).u16(0x0301).u8(0).u8(1).u8(kClockSourceId).u16(0).u8(0);
  // Host capture: microphone terminal 3 -> USB streaming terminal 4.
  b.u8(17).u8(kClassInterfaceType).u8(0x02).u8(3).u16(0x0201).u8(0).u8(kClockSourceId).u8(m.inputChannels).u32(0).u8(0).u16(0).u8(0);
  b.u8(12).u8(kClassInterfaceType).u8(0x03).u8(4).u16(0x0101).u8(0).u8(3).u8(kClockSourceId).u16(0).u8(0);
  // The total sits at offset 6, after the category byte. Here it is 9 + 8 + 17 + 12 + 17 + 12 = 75
  // bytes.
  b.patch16(header + 6, uint32_t(b.size() - header));

  // A two-byte sample container means 16-bit samples; any other size is announced as 24-bit.
  const uint8_t bits = m.containerBytes == 2 ? 16 : 24;
  // The terminal is the USB side of each path, 1 for playback and 4 for capture, and must match
  // the terminal numbers written above.
  struct Stream {
    uint8_t number, terminal, channels, endpoint, attributes;
    uint16_t maxPacket;
  } streams[] = {{1, 1, m.outputChannels, kOutputEndpoint, kIsoSync, m.outputMaxPacket},
                 {2, 4, m.inputChannels, kInputEndpoint, kIsoAsync, m.inputMaxPacket}};
  for (const Stream& s : streams) {
    // Alternate 0 has no endpoint and so reserves no bus bandwidth while idle; the host selects
    // alternate 1 to start streaming.
    interfaceDescriptor(b, s.number, 0, 0, kAudioClass, kAudioStreaming, kAudio20Protocol);
    interfaceDescriptor(b, s.number, 1, 1, kAudioClass, kAudioStreaming, kAudio20Protocol);
    b.u8(16).u8(kClassInterfaceType).u8(0x01).u8(s.terminal).u8(0).u8(0x01).u32(0x00000001).u8(s.channels).u32(0).u8(0);
    b.u8(6).u8(kClassInterfaceType).u8(0x02).u8(0x01).u8(m.containerBytes).u8(bits);
    b.u8(7).u8(kEndpointType).u8(s.endpoint).u8(s.attributes).u16(s.maxPacket).u8(1);
    b.u8(8).u8(kClassEndpointType).u8(0x01).u8(0).u8(0).u8(0).u16(0);
  }
}

// USB Audio 1.0, full speed: each streaming endpoint takes its own sampling-frequency request.
void audio10(Bytes& b, const Model& m) {
  interfaceDescriptor(b, 0, 0, 0, kAudioClass, kAudioControl, 0);
  const size_t header = b.size();
  // The last three bytes say that two streaming interfaces follow, numbers 1 and 2.
  b.u8(10).u8(kClassInterfaceType).u8(0x01).u16(0x0100).u16(0).u8(2).u8(1).u8(2);
  b.u8(12).u8(kClassInterfaceType).u8(0x02).u8(1).u16(0x0101).u8(0).u8(m.outputChannels).u16(0).u8(0).u8(0);
  b.u8(9).u8(kClassInterfaceType).u8(0x03).u8(2).u16(0x0301).u8(0).u8(1).u8(0);
  b.u8(12).u8(kClassInterfaceType).u8(0x02).u8(3).u16(0x0201).u8(0).u8(m.inputChannels).u16(0).u8(0).u8(0);
  b.u8(9).u8(kClassInterfaceType).u8(0x03).u8(4).u16(0x0101).u8(0).u8(3).u8(0);
  // This header has no category byte, so the total is at offset 5: 10 + 12 + 9 + 12 + 9 = 52
  // bytes.
  b.patch16(header + 5, uint32_t(b.size() - header));

  // Zero entries in the rate table are unused. The count must skip them exactly as the writing
  // loop below does, or the descriptor length would not match its content.
  uint8_t rateCount = 0;
  for (uint32_t rate : m.rates) rateCount += rate != 0;
  const uint8_t bits = m.containerBytes == 2 ? 16 : 24;
  struct Stream {
    uint8_t number, terminal, channels, endpoint, attributes;
    uint16_t maxPacket;
  } streams[] = {{1, 1, m.outputChannels, kOutputEndpoint, kIsoSync, m.outputMaxPacket},
                 {2, 4, m.inputChannels, kInputEndpoint, kIsoAsync, m.inputMaxPacket}};
  for (const Stream& s : streams) {
    interfaceDescriptor(b, s.number, 0, 0, kAudioClass, kAudioStreaming, 0);
    interfaceDescriptor(b, s.number, 1, 1, kAudioClass, kAudioStreaming, 0);
    b.u8(7).u8(kClassInterfaceType).u8(0x01).u8(s.terminal).u8(1).u16(0x0001);
    // Each rate adds three bytes, so four rates give a length of 20. The length is a single byte,
    // which limits the table to 82 rates.
    b.u8(8 + 3 * rateCount).u8(kClassInterfaceType).u8(0x02).u8(0x01).u8(s.channels).u8(m.containerBytes).u8(bits).u8(rateCount);
    for (uint32_t rate : m.rates)
      if (rate != 0) b.u24(rate);
    // Audio-class endpoints are 9 bytes: bRefresh and bSynchAddress follow bInterval.
    b.u8(9).u8(kEndpointType).u8(s.endpoint).u8(s.attributes).u16(s.maxPacket).u8(1).u8(0).u8(0);
    // The 0x01 after the subtype announces sampling-frequency control on this endpoint.
    b.u8(7).u8(kClassEndpointType).u8(0x01).u8(0x01).u8(0).u16(0);
  }
}

}  // namespace

// Firmware mode ignores the hid flag and yields one interface without audio. Otherwise the release
// alone decides between the two audio layouts.
DescriptorSet buildDescriptors(const Model& model, DeviceMode mode, bool hid, uint16_t usbRelease) {
  DescriptorSet set;
  const bool highSpeed = usbRelease >= kUsb20Release;
  const bool firmware = mode == DeviceMode::Firmware;
  // Interface association descriptors need the miscellaneous device class.
  const bool association = !firmware && highSpeed;
  Bytes d;
  d.u8(18).u8(kDeviceType).u16(usbRelease);
  if (association)
    d.u8(0xEF).u8(0x02).u8(0x01);
  else
    d.u8(0).u8(0).u8(0);
  // The 1, 2, 3 near the end are string indexes for manufacturer, product and serial number, and
  // the final 1 is the number of configurations.
  d.u8(64).u16(model.vendorId).u16(model.productId).u16(firmware ? 0x0001 : 0x0100).u8(1).u8(2).u8(3).u8(1);
  set.device = std::move(d.out);

  Bytes c;
  // Must equal the number of distinct interfaces appended below, with alternates not counted:
  // three for audio, plus two with HID.
  const uint8_t interfaces = firmware ? 1 : (hid ? 5 : 3);
  c.u8(9).u8(kConfigurationType).u16(0).u8(interfaces).u8(1).u8(0).u8(0x80).u8(250);
  if (firmware) {
    interfaceDescriptor(c, 0, 0, 0, kApplicationClass, kDfuSubClass, kDfuModeProtocol);
    dfuFunctional(c);
  } else {
    if (highSpeed)
      audio20(c, model);
    else
      audio10(c, model);
    if (hid) hidInterfaces(c, highSpeed);
  }
  // Fills in the total length left as zero above, and so has to follow the last append. Firmware
  // mode gives 9 + 9 + 9 = 27 bytes.
  c.patch16(2, uint32_t(c.size()));
  set.configuration = std::move(c.out);

  // The order must follow the string indexes in the device descriptor, since index 1 reads the
  // first entry.
  set.strings = {"norix", std::string(model.productName) + (firmware ? " firmware update" : ""), "NRX-0001"};
  return set;
}

std::vector<uint8_t> stringDescriptor(const DescriptorSet& set, uint8_t index) {
  if (index == 0) return {4, kStringType, 0x09, 0x04};
  if (index > set.strings.size()) return {};
  const std::string& text = set.strings[index - 1];
  // Two header bytes plus two per character, so "norix" gives 12. The length byte limits text to
  // 126 characters.
  std::vector<uint8_t> out{uint8_t(2 + 2 * text.size()), kStringType};
  // Widens each byte to UTF-16 with a zero high byte, which is right for ASCII text.
  for (char ch : text) {
    out.push_back(uint8_t(ch));
    out.push_back(0);
  }
  return out;
}

// Returns the first match, or null. The pointer refers into the interface list and lasts only as
// long as that list is unchanged.
const ParsedInterface* ParsedConfiguration::find(uint8_t number, uint8_t alternate) const {
  for (const ParsedInterface& i : interfaces)
    if (i.number == number && i.alternate == alternate) return &i;
  return nullptr;
}

ParsedConfiguration parseConfiguration(const uint8_t* bytes, size_t length) {
  ParsedConfiguration parsed;
  if (bytes == nullptr || length < 9) {
    parsed.truncated = true;
    return parsed;
  }
  parsed.announcedInterfaces = bytes[4];
  size_t offset = 0;
  // Points into a vector that may reallocate, so it is set again after every insertion.
  ParsedInterface* current = nullptr;
  while (offset + 2 <= length) {
    const uint8_t descLength = bytes[offset];
    const uint8_t type = bytes[offset + 1];
    // A length below 2 cannot cover its own header, and zero would keep the walk in place forever.
    if (descLength < 2 || offset + descLength > length) {
      parsed.truncated = true;
      break;
    }
    const uint8_t* d = bytes + offset;
    if (type == kInterfaceType && descLength >= 9) {
      if (parsed.interfaces.size() == kMaxParsedInterfaces) {
        // Past the limit, endpoints must not be credited to the last stored interface, so they are
        // dropped along with their own.
        current = nullptr;
      } else {
        parsed.interfaces.push_back({d[2], d[3], d[5], d[6], d[7], {}});
        current = &parsed.interfaces.back();
      }
    } else if (type == kEndpointType && descLength >= 7 && current != nullptr &&
               current->endpoints.size() < kMaxParsedEndpoints) {
      // The mask removes the extra-transaction bits: 0x1400 becomes 0x0400, or 1024 bytes.
      current->endpoints.push_back({d[2], d[3], uint16_t((d[4] | d[5] << 8) & 0x07FF), d[6]});
    }
    offset += descLength;
  }
  return parsed;
}

}  // namespace norix::device
