#pragma once
// Command line of norix-render: what to render, through which settings, into which files.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace norix::render {

inline constexpr int kPairs = 4;
inline constexpr double kMaxSeconds = 3600;
// Level of the --device-in-sine tone on input channel 1.
inline constexpr double kSineLevelDbfs = -6.0;

// One cell of the routing table, channels counted from 0.
struct RouteSpec {
  int source = 0;       // RoutingSource
  int sourceChannel = 0;
  int destination = 0;  // RoutingDestination
  int destinationChannel = 0;
};

struct RenderOptions {
  std::string model;
  uint32_t rate = 48000;
  int32_t usbBufferMs = 4;
  double seconds = 0;

  std::string deviceIn;                 // WAV played into the device's inputs
  std::optional<double> deviceInSineHz;  // or a sine on input channel 1
  std::string render[kPairs];           // WAV files played on render pairs 1 to 4

  std::string routingFile;  // a 2304-byte routing table
  std::vector<RouteSpec> routes;

  bool voiceCut = false;
  bool dodge = false;
  std::optional<int32_t> micVolume, musicVolume, recVolume;
  bool asioLoopback = false;

  std::string capture[kPairs];  // WAV files recorded from capture pairs 1 to 4
  std::string deviceOut;        // what the device played
  std::string asioIn;           // what the ASIO client read

  bool help = false;

  bool customRouting() const { return !routingFile.empty() || !routes.empty(); }
  bool asioClient() const { return asioLoopback || !asioIn.empty(); }
};

// false with a one-line reason for anything the command line gets wrong on its own (files
// are looked at later). `--help` anywhere sets `help` and stops there.
bool parseArguments(int argc, const char* const* argv, RenderOptions& options, std::string& error);

// "SRC:CH>DST:CH" with the routing labels ("DEVICE IN", "WIN OUT", ..., any case), channels 1 to 8.
bool parseRoute(const std::string& text, RouteSpec& route, std::string& error);

// The --help text: every option, one per line or two.
std::string usage();

}  // namespace norix::render
