/*
 * Turns the command line into a RenderOptions and words the reason when it cannot. parseArguments
 * walks the arguments once for help and once for everything else, handing text to small parsers
 * that accept a value only when the whole string fits. parseRoute splits a route at its arrow and
 * has parseEnd look up each side in the routing labels, giving indexes from 0. Checks that involve
 * two options wait until the walk is over, so options can come in any order. A failed parse can
 * leave the output partly filled, so callers use it only after true.
 */
#include "tools/norix-render/render_options.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "common/routing_table.h"

namespace norix::render {

namespace {

std::string upper(std::string_view text) {
  std::string out(text);
  // toupper is defined only for values of unsigned char and EOF; a plain char above 127 may be
  // negative, hence the cast.
  for (char& c : out) c = char(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string trim(std::string_view text) {
  // Both ends move inward and stop where they meet, so text made of spaces alone gives an empty
  // string.
  size_t first = 0, last = text.size();
  while (first < last && std::isspace(static_cast<unsigned char>(text[first]))) ++first;
  while (last > first && std::isspace(static_cast<unsigned char>(text[last - 1]))) --last;
  return std::string(text.substr(first, last - first));
}

// Accepts the text only when strtol consumes it to the end and the value lies within min and max,
// both included: "12" passes, "12x" stops at the x and fails. out keeps its old value on failure.
bool parseInteger(std::string_view text, long min, long max, long& out) {
  // strtol needs a terminating zero, which a string_view does not promise, so the text is copied
  // first.
  const std::string s(text);
  if (s.empty()) return false;
  char* end = nullptr;
  // strtol reports overflow through errno and never clears it, so an old error has to be wiped
  // before the call.
  errno = 0;
  const long value = std::strtol(s.c_str(), &end, 10);
  if (errno != 0 || end == s.c_str() || *end != '\0' || value < min || value > max) return false;
  out = value;
  return true;
}

bool parseNumber(std::string_view text, double& out) {
  const std::string s(text);
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(s.c_str(), &end);
  // strtod also reads "inf" and "nan"; the finite test turns them away, which lets callers get by
  // with plain range comparisons.
  if (errno != 0 || end == s.c_str() || *end != '\0' || !std::isfinite(value)) return false;
  out = value;
  return true;
}

// "LABEL:CH" against one label set; the channel counts from 1.
bool parseEnd(std::string_view text, const char* const* labels, int& group, int& channel) {
  // Splits at the last colon: "win out : 3" gives the label WIN OUT and channel 3, stored as 2.
  // Upper case and trimming make the match independent of case and outer spaces.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string label = upper(trim(text.substr(0, colon)));
  long ch = 0;
  if (!parseInteger(trim(text.substr(colon + 1)), 1, kRoutingChannels, ch)) return false;
  // The group number is the label's position in the given set, so the order of the labels decides
  // what a route's source and destination mean.
  for (int g = 0; g < kRoutingGroups; ++g)
    if (label == labels[g]) {
      group = g;
      channel = int(ch) - 1;
      return true;
    }
  return false;
}

}  // namespace

bool parseRoute(const std::string& text, RouteSpec& route, std::string& error) {
  // "WIN OUT:1>DEVICE OUT:2" is cut at the first arrow and gives channels 0 and 1. The test for a
  // missing arrow has to come first, because both cuts below depend on its position.
  const size_t arrow = text.find('>');
  if (arrow == std::string::npos ||
      !parseEnd(std::string_view(text).substr(0, arrow), kSourceLabels, route.source, route.sourceChannel) ||
      !parseEnd(std::string_view(text).substr(arrow + 1), kDestinationLabels, route.destination,
                route.destinationChannel)) {
    error = "bad route \"" + text + "\": want SRC:CH>DST:CH, SRC one of WIN OUT, ASIO OUT, DEVICE IN, "
            "DST one of WIN IN, ASIO IN, DEVICE OUT, CH 1 to 8";
    return false;
  }
  return true;
}

bool parseArguments(int argc, const char* const* argv, RenderOptions& o, std::string& error) {
  // A pass of its own lets help win over mistakes that stand before it, and even over its use as a
  // value: "--model --help" shows the help.
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h") {
      o.help = true;
      return true;
    }

  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Moves i past the value, so the outer loop does not read it as an option. The next argument
    // is taken as it stands, dashes included.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) {
        error = arg + " needs a value";
        return false;
      }
      out = argv[++i];
      return true;
    };
    // Matches the prefix plus exactly one digit from 1 to kPairs and yields an index from 0:
    // "--render3" gives 2. "--render5" and "--render10" do not match and end up as unknown
    // options.
    auto pairOf = [&](const char* prefix, int& pair) {
      const std::string_view p(prefix);
      if (arg.size() != p.size() + 1 || arg.compare(0, p.size(), p) != 0) return false;
      const char digit = arg.back();
      if (digit < '1' || digit > '0' + kPairs) return false;
      pair = digit - '1';
      return true;
    };
    std::string text;
    long number = 0;
    int pair = 0;

    if (arg == "--model") {
      if (!value(o.model)) return false;
    } else if (arg == "--rate") {
      if (!value(text)) return false;
      // Range and list are both tested here, so number is known to fit when it is narrowed to
      // uint32_t below.
      if (!parseInteger(text, 1, 1000000, number) || (number != 44100 && number != 48000 && number != 96000)) {
        error = "--rate must be 44100, 48000 or 96000";
        return false;
      }
      o.rate = uint32_t(number);
    } else if (arg == "--usbbuf") {
      if (!value(text)) return false;
      if (!parseInteger(text, 1, 8, number)) {
        error = "--usbbuf must be 1 to 8 (milliseconds)";
        return false;
      }
      o.usbBufferMs = int32_t(number);
    } else if (arg == "--seconds") {
      if (!value(text)) return false;
      if (!parseNumber(text, o.seconds) || o.seconds <= 0 || o.seconds > kMaxSeconds) {
        error = "--seconds must be above 0 and at most 3600";
        return false;
      }
    } else if (arg == "--device-in") {
      if (!value(o.deviceIn)) return false;
    } else if (arg == "--device-in-sine") {
      if (!value(text)) return false;
      double hz = 0;
      if (!parseNumber(text, hz) || hz <= 0) {
        error = "--device-in-sine needs a frequency above 0 Hz";
        return false;
      }
      // Only the lower bound can be tested here; the upper one depends on the rate, and --rate may
      // still follow.
      o.deviceInSineHz = hz;
    } else if (pairOf("--render", pair)) {
      if (!value(o.render[pair])) return false;
    } else if (pairOf("--capture", pair)) {
      if (!value(o.capture[pair])) return false;
    } else if (arg == "--routing") {
      if (!value(o.routingFile)) return false;
    } else if (arg == "--route") {
      if (!value(text)) return false;
      RouteSpec route;
      if (!parseRoute(text, route, error)) return false;
      // Routes pile up in the order given, whereas repeating a single-valued option replaces its
      // earlier value.
      o.routes.push_back(route);
    } else if (arg == "--voice-cut") {
      o.voiceCut = true;
    } else if (arg == "--dodge") {
      o.dodge = true;
    } else if (arg == "--mic-volume" || arg == "--music-volume" || arg == "--rec-volume") {
      if (!value(text)) return false;
      // The three volumes share one branch, and the conditional at its end picks the field to
      // assign. A volume of 0 is a set value and differs from an absent one.
      if (!parseInteger(text, 0, 100, number)) {
        error = arg + " must be 0 to 100";
        return false;
      }
      (arg == "--mic-volume" ? o.micVolume : arg == "--music-volume" ? o.musicVolume : o.recVolume) = int32_t(number);
    } else if (arg == "--asio-loopback") {
      o.asioLoopback = true;
    } else if (arg == "--device-out") {
      if (!value(o.deviceOut)) return false;
    } else if (arg == "--asio-in") {
      if (!value(o.asioIn)) return false;
    } else {
      error = "unknown option " + arg + " (see --help)";
      return false;
    }
  }

  if (o.model.empty()) {
    error = "--model is required (see --help)";
    return false;
  }
  // The default of 0 doubles as "not given", as the option itself refuses 0.
  if (o.seconds <= 0) {
    error = "--seconds is required (see --help)";
    return false;
  }
  if (!o.deviceIn.empty() && o.deviceInSineHz) {
    error = "--device-in and --device-in-sine exclude each other";
    return false;
  }
  // A tone at or above half the rate cannot be represented. At 44100 Hz the limit is 22050: 22050
  // itself is refused, 22049 passes.
  if (o.deviceInSineHz && *o.deviceInSineHz >= o.rate / 2.0) {
    error = "--device-in-sine must be below half the rate";
    return false;
  }
  return true;
}

std::string usage() {
  // Limits, rates and the table size are typed out in this text, so changing one in the parser or
  // the constants means changing it here too.
  return R"(usage: norix-render --model MODEL --seconds S [options]

Runs the driver core on a virtual device, clocked as fast as the machine goes, and renders
files through it: settings go to the driver as control requests, render files enter through
the driver's render pins, capture files come out of its capture pins.

Device and timing:
  --model MODEL          virtual device: r700, r700-4ch, r7s, r6s, xmos6, xmos8, fullspeed
  --rate HZ              sample rate: 44100, 48000 (default) or 96000; the model must clock it
  --usbbuf MS            milliseconds per USB transfer, 1 to 8 (default 4)
  --seconds S            length of the rendering, above 0 and at most 3600

Inputs (WAV files must match: channels, the rate, and 16 bits on 16-bit models or 24 bits
on 24-bit models (xmos6, xmos8)):
  --device-in FILE.wav   what the device captures; one channel per device input
  --device-in-sine HZ    instead, a sine of HZ at -6 dBFS on device input 1, the rest silent
  --render1 FILE.wav     stereo played on render pair 1 (also --render2, --render3, --render4,
                         as far as the model's filter has render pairs); silence after its end

Routing (without these the driver's default routes apply):
  --routing FILE         the whole routing table: 2304 bytes, 576 little-endian 32-bit cells
  --route "SRC:CH>DST:CH"
                         one route at unity gain, repeatable; added to the --routing table, or
                         to an empty table without one. SRC: "WIN OUT", "ASIO OUT",
                         "DEVICE IN"; DST: "WIN IN", "ASIO IN", "DEVICE OUT"; CH 1 to 8

Effects and levels (sent as control requests):
  --voice-cut            voice cut on render pair 1
  --dodge                duck render pair 1 under the microphone (16-bit models)
  --mic-volume N         microphone volume 0 to 100 (16-bit models)
  --music-volume N       render pair 1 volume 0 to 100 (16-bit models)
  --rec-volume N         capture pair 1 volume 0 to 100 (16-bit models)

ASIO:
  --asio-loopback        an in-process ASIO client that writes every "ASIO IN" block it reads
                         back as "ASIO OUT" (one transfer later)

Outputs (written only when the whole rendering succeeded):
  --capture1 OUT.wav     stereo recorded from capture pair 1 (also --capture2, --capture3,
                         --capture4, as far as the model's filter has capture pairs), in the
                         pin's format: 16 bits, or 24 bits on 24-bit models
  --device-out OUT.wav   every frame the device played, from the first on, including the
                         silence transfer the driver sends in front of its first block (a
                         render file so comes out whole, delayed by that transfer's frames);
                         16 bits, or 24 bits on 24-bit models
  --asio-in OUT.wav      the 8 channels the ASIO client read (implies a client that opens and
                         starts a connection): 16 bits, or 32-bit containers on 24-bit models
  --help                 this text

Exit status: 0 done, 1 the driver failed, 2 bad arguments or unusable files (one line on
standard error, nothing written).
)";
}

}  // namespace norix::render
