#pragma once
// The seven exports of the MP3 encoder library, as the control panel looks them
// up by name in "mp3.so" of its program folder. The panel includes this header
// for the function types only; it never links the library.
//
// The encoder is one per process (the functions take no context). A
// conversion runs in this order:
//   MPGE_initializeWork();
//   MPGE_setConfigure(kMpgeInputFile, 0, path);   path: WAV file, system ANSI code page
//   MPGE_setConfigure(kMpgeOutputFile, 0, path);  path: MP3 file to write, same code page
//   MPGE_detectConfigure() == 0                   the input is a readable WAV and the output was created
//   MPGE_getConfigure(kMpgeFrameCount, &value);   optional: uint64_t value, the input's length in frames
//   while (MPGE_processFrame() == 0) {}           kMpgeDone once all is encoded; anything else is failure
//   MPGE_closeCoder();                            finishes the file; 0 when it is complete
//   MPGE_endCoder();
// Every function returns 0 on success and a non-zero code otherwise; calls
// made out of this order fail with kMpgeErrorOrder and change nothing.
#include <cstdint>

extern "C" {

// Configuration items.
inline constexpr uint32_t kMpgeInputFile = 1;
inline constexpr uint32_t kMpgeOutputFile = 2;
inline constexpr uint32_t kMpgeFrameCount = 15;  // read only, a uint64_t: frames (samples per channel) of the input

// Results beyond 0.
inline constexpr int kMpgeDone = 1;              // MPGE_processFrame: everything is encoded
inline constexpr int kMpgeErrorOrder = -1;       // a call out of order
inline constexpr int kMpgeErrorItem = -2;        // an unknown configuration item or a missing value
inline constexpr int kMpgeErrorInput = -3;       // the input cannot be opened or is not a WAV file we read
inline constexpr int kMpgeErrorFormat = -4;      // a WAV format the encoder does not take
inline constexpr int kMpgeErrorOutput = -5;      // the output cannot be created or written
inline constexpr int kMpgeErrorEncoder = -6;     // the MP3 encoder refused the configuration or failed

typedef int (*MpgeInitializeWorkFunction)();
typedef int (*MpgeSetConfigureFunction)(uint32_t item, uint32_t reserved, uintptr_t value);
typedef int (*MpgeDetectConfigureFunction)();
typedef int (*MpgeGetConfigureFunction)(uint32_t item, void* value);
typedef int (*MpgeProcessFrameFunction)();
typedef int (*MpgeCloseCoderFunction)();
typedef int (*MpgeEndCoderFunction)();

}  // extern "C"
