/*
 * Turns a SOURCE text into a MicSource by testing the plain words first and the prefixed forms
 * after. A failure sets error and returns nullopt. A WAV file is read here, once, and copies of
 * the result share its data.
 */
#include "host/mic_source.h"

#include <cstdlib>

namespace norix::host {

std::optional<MicSource> parseMicSource(const std::string& text, std::string& error) {
  MicSource source;
  if (text == "silence") return source;
  if (text == "loopback") {
    source.kind = MicSource::Kind::Loopback;
    return source;
  }
  if (text.rfind("sine:", 0) == 0) {
    source.kind = MicSource::Kind::Sine;
    const std::string rest = text.substr(5);
    char* end = nullptr;
    source.hz = std::strtod(rest.c_str(), &end);
    // Written as !(hz > 0) so that NaN is refused along with zero and negative numbers.
    if (end == rest.c_str() || !(source.hz > 0)) {
      error = "sine needs a frequency in Hz: " + text;
      return std::nullopt;
    }
    // For "sine:440:-6" the first strtod stops at the colon and the level reads -6; "sine:440"
    // keeps the default of -12.
    if (*end == ':') {
      const char* level = end + 1;
      source.dbfs = std::strtod(level, &end);
      if (end == level || *end != '\0' || source.dbfs > 0) {
        error = "sine level must be dBFS at most 0: " + text;
        return std::nullopt;
      }
    } else if (*end != '\0') {
      error = "not a sine source: " + text;
      return std::nullopt;
    }
    return source;
  }
  if (text.rfind("wav:", 0) == 0) {
    std::string why;
    auto wav = device::readWav(text.substr(4), &why);
    if (!wav || wav->channels == 0) {
      error = "cannot use " + text.substr(4) + ": " + (why.empty() ? "no channels" : why);
      return std::nullopt;
    }
    source.kind = MicSource::Kind::Wav;
    source.wav = std::make_shared<const device::WavData>(std::move(*wav));
    return source;
  }
  error = "unknown source (silence, sine:HZ[:DBFS], wav:FILE, loopback): " + text;
  return std::nullopt;
}

}  // namespace norix::host
