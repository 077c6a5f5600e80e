/*
 * Turns one status record into a text block with one field per line. statusInfoText picks words
 * from the record and hands them to line, which formats each and appends it to the same string.
 */
#include "common/status_text.h"

#include <cstdarg>
#include <cstdio>

namespace norix {

namespace {

// Drivers before this version code report no levels and no dodge switch.
constexpr int32_t kFirstVersionWithLevels = 108;

void line(std::string& text, const char* format, ...) __attribute__((format(printf, 2, 3)));
void line(std::string& text, const char* format, ...) {
  // Text beyond 127 characters is cut off without notice, so pass only short labels and numbers.
  char buffer[128];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  text += buffer;
  text += "\n";
}

}  // namespace

std::string statusInfoText(const StatusRecord& status) {
  const uint32_t* w = status.words;
  // Reads a word as signed: 0xFFFFFFFF becomes -1 and so falls on the "< 1" side of the tests
  // below.
  auto signedWord = [&](int i) { return int32_t(w[i]); };
  std::string text;
  line(text, "Info:");
  line(text, "          VID : 0x%04x", unsigned(w[StatusRecord::kVendorId] & 0xFFFF));
  line(text, "          PID : 0x%04x", unsigned(w[StatusRecord::kProductId] & 0xFFFF));
  const uint32_t release = w[StatusRecord::kUsbRelease];
  // The high byte prints in decimal and the low byte in hex: 0x0210 gives 2.10.
  line(text, "    Audio Ver : %u.%02x", unsigned((release >> 8) & 0xFF), unsigned(release & 0xFF));
  const int32_t version = signedWord(StatusRecord::kVersionCode);
  // The last two decimal digits are separate parts: 108 prints as 1.0.8.
  line(text, " Software Ver : %d.%d.%d", version / 100, version / 10 % 10, version % 10);
  line(text, "  Sample Rate : %d", signedWord(StatusRecord::kSampleRate));
  line(text, "Stream Buffer : %d ms", signedWord(StatusRecord::kUsbBufferMs));
  line(text, "    Voice Cut : %s", signedWord(StatusRecord::kVoiceCut) < 1 ? "Disable" : "Enable");
  line(text, "        Dodge : %s", signedWord(StatusRecord::kDodge) < 1 ? "Disable" : "Enable");
  if (version >= kFirstVersionWithLevels) {
    line(text, "       MicVol : %d", signedWord(StatusRecord::kMicVolume));
    line(text, "     MusicVol : %d", signedWord(StatusRecord::kMusicVolume));
    line(text, "       RecVol : %d", signedWord(StatusRecord::kRecVolume));
  }
  line(text, "  ASIO Buffer : %d samples", signedWord(StatusRecord::kAsioBufferFrames));
  const int32_t asio = signedWord(StatusRecord::kAsioState);
  // A state above 2 leaves the field blank after the colon.
  line(text, "  ASIO Status : %s",
       asio <= 0 ? "Stopped" : asio == 1 ? "Running" : asio == 2 ? "Running + Started" : "");
  // Here a set word means Stopped, the reverse of the switches above.
  line(text, "Device Status : %s", signedWord(StatusRecord::kStreamsStopped) < 1 ? "Running" : "Stopped");
  line(text, "     jiffices : %u", unsigned(w[StatusRecord::kInputTransfers]));
  const uint32_t error = w[StatusRecord::kLastInputStatus];
  // Bytes print lowest first: 0x12345678 shows as 0x78563412.
  line(text, "        error : 0x%02x%02x%02x%02x", unsigned(error & 0xFF), unsigned((error >> 8) & 0xFF),
       unsigned((error >> 16) & 0xFF), unsigned(error >> 24));
  return text;
}

}  // namespace norix
