// The eleven exports of libmp3.so over one process-wide player, made at the
// first call and ended by Cleanup.
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "outside/libmp3/libmp3.h"
#include "outside/libmp3/mp3_player.h"

namespace {

std::mutex gMutex;
std::unique_ptr<norix::mp3::Mp3Player> gPlayer;

void endPlayer();

norix::mp3::Mp3Player& player() {
  std::lock_guard lock(gMutex);
  if (!gPlayer) {
    gPlayer = std::make_unique<norix::mp3::Mp3Player>();
    // A host that exits without Cleanup: the player ends among the exit
    // handlers, while its threads and JACK still run. Left to the unload
    // destructor, which the exit runs after the threads are gone, joining the
    // decoding thread waits for ever. Registered from this library, the
    // handler also runs (and leaves nothing to do) when the library is closed.
    static const bool registered = std::atexit(endPlayer) == 0;
    (void)registered;
  }
  return *gPlayer;
}

void endPlayer() {
  std::unique_ptr<norix::mp3::Mp3Player> ended;
  {
    std::lock_guard lock(gMutex);
    ended = std::move(gPlayer);
  }
}

// A wide-character path as the file system's UTF-8; characters that are not
// Unicode scalar values give U+FFFD.
std::string utf8Of(const wchar_t* text) {
  std::string out;
  for (; *text != 0; ++text) {
    uint32_t c = uint32_t(*text);
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | (c >> 18));
      out += char(0x80 | ((c >> 12) & 0x3F));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace

#define NORIX_EXPORT extern "C" __attribute__((visibility("default")))

NORIX_EXPORT int Load(const wchar_t* path) {
  if (path == nullptr) {
    player().load({});
    return -1;
  }
  return player().load(utf8Of(path));
}

NORIX_EXPORT void Cleanup(void) { endPlayer(); }

NORIX_EXPORT int Play(void) { return player().play(); }
NORIX_EXPORT int Pause(void) { return player().pause(); }
NORIX_EXPORT int Stop(void) { return player().stop(); }
NORIX_EXPORT int WaitForCompletion(int32_t timeoutMs) { return player().waitForCompletion(timeoutMs); }
NORIX_EXPORT int SetVolume(int32_t hundredthsOfDb) { return player().setVolume(hundredthsOfDb); }
NORIX_EXPORT int32_t GetVolume(void) { return player().volume(); }
NORIX_EXPORT int64_t GetDuration(void) { return player().durationMs(); }
NORIX_EXPORT int64_t GetCurrentPosition(void) { return player().positionMs(); }
NORIX_EXPORT int SetPositions(int64_t positionMs) { return player().setPosition(positionMs); }

// dlclose of the library: the player's thread must end before its code goes.
__attribute__((destructor)) static void endPlayerAtUnload() { Cleanup(); }
