#include "device/hid_admin.h"

#include <chrono>
#include <cstdlib>

namespace norix::device {

namespace {

// Uses the steady clock so that changes to the system time cannot disturb the protocol. Reports
// and update commands both take their time from here and so share one timeline.
uint64_t steadyMs() {
  return uint64_t(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

template <typename Bytes>
std::string hex(const Bytes& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  for (uint8_t b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

// Base 0 accepts prefixes, so "0x10" is 16 and "010" is 8. A leading minus is refused because
// strtoul would wrap it to a large number. The value is written even on some failures, so use it
// only after true.
bool parseNumber(const std::string& text, unsigned long limit, unsigned long& value) {
  if (text.empty() || text[0] == '-') return false;
  char* end = nullptr;
  value = std::strtoul(text.c_str(), &end, 0);
  return *end == '\0' && value <= limit;
}

std::string withLineBreaks(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Turns a typed backslash and n into CR LF; a lone backslash at the end is kept.
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
      out += "\r\n";
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Number of arguments before the optional DEVICE word.
int argumentsOf(const std::string& verb) {
  if (verb == "hid-set") return 2;
  if (verb == "hid-battery" || verb == "hid-charge" || verb == "hid-sound" || verb == "hid-update") return 1;
  return 0;
}

}  // namespace

std::shared_ptr<hid::HidProtocol> attachHidProtocol(VirtualDevice& device, uint32_t serialSeed) {
  hid::Identity identity = hid::defaultIdentity(device.model().productName, serialSeed);
  identity.hardware = std::string(device.model().hardwareVersion);
  auto protocol = std::make_shared<hid::HidProtocol>(identity);
  // The responder holds only a weak reference, so the caller must keep the returned pointer. Once
  // it is released, reports get no answer.
  std::weak_ptr<hid::HidProtocol> weak = protocol;
  device.setReportResponder([weak](std::span<const uint8_t> report, std::vector<uint8_t>& answer) {
    auto p = weak.lock();
    if (!p) return;
    if (const auto reply = p->handle(report, steadyMs())) answer.assign(reply->begin(), reply->end());
  });
  return protocol;
}

// A new verb must be added here first, and then handled before the hid-sound code that ends
// hidCommand.
bool isHidCommand(const std::string& verb) {
  return verb == "hid-block" || verb == "hid-info" || verb == "hid-set" || verb == "hid-battery" ||
         verb == "hid-charge" || verb == "hid-offer" || verb == "hid-withdraw" || verb == "hid-sound" ||
         verb == "hid-update";
}

std::string hidCommand(const std::vector<std::string>& words, const HidResolver& resolve) {
  if (words.empty() || !isHidCommand(words[0])) return "error unknown command";
  const std::string& verb = words[0];
  std::string error;

  if (verb == "hid-offer") {
    if (words.size() < 3) return "error hid-offer needs FIRMWARE HARDWARE [TEXT...]";
    std::string text;
    for (size_t i = 3; i < words.size(); ++i) text += (i > 3 ? " " : "") + words[i];
    auto protocol = resolve("", error);
    if (!protocol) return "error " + error;
    if (!protocol->offerUpdate(words[1], words[2], withLineBreaks(text))) return "error an update is running";
    return "ok";
  }

  const size_t arguments = size_t(argumentsOf(verb));
  if (words.size() < 1 + arguments) return "error " + verb + " needs " + std::to_string(arguments) + " arguments";
  if (words.size() > 2 + arguments) return "error too many words for " + verb;
  auto protocol = resolve(words.size() == 2 + arguments ? words.back() : std::string(), error);
  if (!protocol) return "error " + error;

  unsigned long a = 0, b = 0;
  if (verb == "hid-block") return "ok " + hex(protocol->paraBlock());
  if (verb == "hid-info") return "ok " + hex(protocol->deviceInfo());
  if (verb == "hid-withdraw") return protocol->withdrawUpdate() ? "ok" : "error an update is running";
  if (verb == "hid-update") {
    const std::string& what = words[1];
    bool done = false;
    if (what == "stall" || what == "resume")
      done = protocol->stallUpdate(what == "stall", steadyMs());
    else if (what == "fail")
      done = protocol->failUpdate(steadyMs());
    else
      return "error hid-update takes stall, resume or fail";
    return done ? "ok" : "error no update is running";
  }
  if (verb == "hid-set") {
    if (!parseNumber(words[1], hid::kParaBlockBytes - 1, a)) return "error byte must be 0..196";
    if (!parseNumber(words[2], 255, b)) return "error value must be 0..255";
    protocol->setParaByte(a, uint8_t(b));
    return "ok";
  }
  if (verb == "hid-battery" || verb == "hid-charge") {
    if (!parseNumber(words[1], 255, a)) return "error value must be 0..255";
    if (verb == "hid-battery")
      protocol->setBattery(uint8_t(a));
    else
      protocol->setCharge(uint8_t(a));
    return "ok";
  }
  // hid-sound
  if (!parseNumber(words[1], hid::kEffectSlots, a) || a < 1) return "error slot must be 1..9";
  const std::vector<uint8_t> sound = protocol->effectSound(int(a));
  uint32_t sum = 0;
  for (uint8_t byte : sound) sum += byte;
  return "ok " + std::to_string(sound.size()) + " " + std::to_string(sum);
}

}  // namespace norix::device
