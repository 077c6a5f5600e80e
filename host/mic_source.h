#pragma once
// The capture source of the virtual devices norixd plugs. Calling context: any thread.
#include <memory>
#include <optional>
#include <string>

#include "device/wav.h"

namespace norix::host {

// What the capture side of every virtual device plays, parsed from the command
// line's SOURCE: "silence", "sine:HZ[:DBFS]", "wav:FILE" or "loopback".
struct MicSource {
  enum class Kind { Silence, Sine, Wav, Loopback } kind = Kind::Silence;
  double hz = 0;
  double dbfs = -12;
  std::shared_ptr<const device::WavData> wav;
};
// nullopt with `error` for text that names no source or a file that cannot be read.
std::optional<MicSource> parseMicSource(const std::string& text, std::string& error);

}  // namespace norix::host
