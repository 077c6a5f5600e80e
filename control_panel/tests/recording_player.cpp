// A player library for the sound pad's tests: each call the pad makes is one
// line appended to the file NORIX_TEST_PLAYER_LOG names ("Stop", "Load PATH",
// "SetVolume LEVEL", "Play"). Built twice: complete, and without "Stop" and
// "SetVolume" (RECORDING_PLAYER_PARTIAL), which the pad must skip.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void append(const std::string& line) {
  const char* path = std::getenv("NORIX_TEST_PLAYER_LOG");
  if (path == nullptr) return;
  if (std::FILE* file = std::fopen(path, "a")) {
    std::fprintf(file, "%s\n", line.c_str());
    std::fclose(file);
  }
}

std::string utf8Of(const wchar_t* text) {
  std::string out;
  for (; *text != 0; ++text) {
    const uint32_t c = uint32_t(*text);
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += {char(0xC0 | (c >> 6)), char(0x80 | (c & 0x3F))};
    } else if (c < 0x10000) {
      out += {char(0xE0 | (c >> 12)), char(0x80 | ((c >> 6) & 0x3F)), char(0x80 | (c & 0x3F))};
    } else {
      out += {char(0xF0 | (c >> 18)), char(0x80 | ((c >> 12) & 0x3F)), char(0x80 | ((c >> 6) & 0x3F)),
              char(0x80 | (c & 0x3F))};
    }
  }
  return out;
}

}  // namespace

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT int Load(const wchar_t* path) {
  append("Load " + utf8Of(path));
  return 0;
}
EXPORT int Play() {
  append("Play");
  return 0;
}
#ifndef RECORDING_PLAYER_PARTIAL
EXPORT int Stop() {
  append("Stop");
  return 0;
}
EXPORT int SetVolume(int32_t level) {
  append("SetVolume " + std::to_string(level));
  return 0;
}
#endif
