// The library's seven exports over one process-wide encoder. Paths arrive in
// the system ANSI code page, as the panel converts them, and are opened as
// this system's (UTF-8) paths.
#include <mutex>
#include <type_traits>

#include "common/code_page.h"
#include "outside/mp3/mp3_encoder.h"
#include "outside/mp3/mpge.h"

namespace {

// The encoder itself does no locking, so each export holds the lock for its whole call. The flag
// lets files be named only between MPGE_initializeWork and MPGE_endCoder.
struct Work {
  std::mutex lock;
  bool initialised = false;
  norix::mp3::Mp3Encoder encoder;
};

// Created on first use, which the language makes thread-safe. Its destructor releases an encoder
// that was never ended.
Work& work() {
  static Work instance;
  return instance;
}

}  // namespace

#define NORIX_EXPORT __attribute__((visibility("default")))

extern "C" {

// May also be called in the middle of a conversion: it drops that one and clears both paths, so no
// old file name carries over.
NORIX_EXPORT int MPGE_initializeWork() {
  Work& w = work();
  std::lock_guard guard(w.lock);
  w.encoder.release();
  w.encoder.setInput({});
  w.encoder.setOutput({});
  w.initialised = true;
  return 0;
}

// Paths are fixed once detection has succeeded. The value is a pointer passed as an integer, and
// the text is converted before the call returns.
NORIX_EXPORT int MPGE_setConfigure(uint32_t item, uint32_t, uintptr_t value) {
  Work& w = work();
  std::lock_guard guard(w.lock);
  if (!w.initialised || w.encoder.detected()) return kMpgeErrorOrder;
  const char* text = reinterpret_cast<const char*>(value);
  if (item != kMpgeInputFile && item != kMpgeOutputFile) return kMpgeErrorItem;
  if (text == nullptr || *text == '\0') return kMpgeErrorItem;
  std::string path = norix::codepage::ansiToUtf8(text);
  if (item == kMpgeInputFile)
    w.encoder.setInput(std::move(path));
  else
    w.encoder.setOutput(std::move(path));
  return 0;
}

NORIX_EXPORT int MPGE_detectConfigure() {
  Work& w = work();
  std::lock_guard guard(w.lock);
  if (!w.initialised) return kMpgeErrorOrder;
  return w.encoder.detect();
}

// Still answers after MPGE_closeCoder, because the encoder counts as detected until it is
// released.
NORIX_EXPORT int MPGE_getConfigure(uint32_t item, void* value) {
  Work& w = work();
  std::lock_guard guard(w.lock);
  if (!w.encoder.detected()) return kMpgeErrorOrder;
  if (item != kMpgeFrameCount || value == nullptr) return kMpgeErrorItem;
  *static_cast<uint64_t*>(value) = w.encoder.frames();
  return 0;
}

// Needs no check of the flag: without a successful detection the encoder itself returns
// kMpgeErrorOrder.
NORIX_EXPORT int MPGE_processFrame() {
  Work& w = work();
  std::lock_guard guard(w.lock);
  return w.encoder.process();
}

NORIX_EXPORT int MPGE_closeCoder() {
  Work& w = work();
  std::lock_guard guard(w.lock);
  return w.encoder.close();
}

// The paths stay in the encoder but are out of reach: going on takes MPGE_initializeWork, which
// clears them.
NORIX_EXPORT int MPGE_endCoder() {
  Work& w = work();
  std::lock_guard guard(w.lock);
  w.encoder.release();
  w.initialised = false;
  return 0;
}

}  // extern "C"

// The exports keep the types the panel looks them up with.
static_assert(std::is_same_v<decltype(&MPGE_initializeWork), MpgeInitializeWorkFunction>);
static_assert(std::is_same_v<decltype(&MPGE_setConfigure), MpgeSetConfigureFunction>);
static_assert(std::is_same_v<decltype(&MPGE_detectConfigure), MpgeDetectConfigureFunction>);
static_assert(std::is_same_v<decltype(&MPGE_getConfigure), MpgeGetConfigureFunction>);
static_assert(std::is_same_v<decltype(&MPGE_processFrame), MpgeProcessFrameFunction>);
static_assert(std::is_same_v<decltype(&MPGE_closeCoder), MpgeCloseCoderFunction>);
static_assert(std::is_same_v<decltype(&MPGE_endCoder), MpgeEndCoderFunction>);
