#pragma once
// The ASIO driver interface: the method table a host calls, the records passed
// through it, the error codes, sample types, `future` selectors and host
// message selectors. Plain C layout, written from the published method order
// and constants.
//
// Width notes for this x86-64 build (the original driver is a 32-bit module):
// - The original's `long` is 32 bits; here C `long` is 64, so every such field
//   and argument is int32_t (ASIOBool, ASIOError, ASIOSampleType, channel
//   numbers, counts). Records of integers only keep their 32-bit layout
//   (ASIOChannelInfo 52 bytes, ASIOClockSource 48, ASIOSamples/ASIOTimeStamp 8).
// - Pointers are 8 bytes: ASIOBufferInfo is 24 bytes (16 on 32-bit: the two
//   buffer pointers now start at offset 8 after 4 bytes of padding) and
//   ASIOCallbacks 32 bytes (16 on 32-bit); table slots are 8 bytes each.
// - One calling convention (System V) instead of the 32-bit thiscall; each
//   method takes the interface pointer first, as a C++ virtual call does.
#include <cstddef>
#include <cstdint>

#include "common/com_abi.h"

extern "C" {

typedef int32_t ASIOBool;
typedef int32_t ASIOError;
typedef int32_t ASIOSampleType;
typedef double ASIOSampleRate;

enum : ASIOBool { ASIOFalse = 0, ASIOTrue = 1 };

enum : ASIOError {
  ASE_OK = 0,
  ASE_SUCCESS = 0x3F4847A0,  // answer of `future` for a selector that is understood
  ASE_NotPresent = -1000,
  ASE_HWMalfunction = -999,
  ASE_InvalidParameter = -998,
  ASE_InvalidMode = -997,
  ASE_SPNotAdvancing = -996,
  ASE_NoClock = -995,
  ASE_NoMemory = -994,
};

// Little-endian sample types (the only ones this device uses) by their codes.
enum : ASIOSampleType {
  ASIOSTInt16LSB = 16,
  ASIOSTInt24LSB = 17,  // packed 3 bytes
  ASIOSTInt32LSB = 18,
};

// Selectors of IAsioDriver::future.
enum : int32_t {
  kAsioEnableTimeCodeRead = 1,
  kAsioDisableTimeCodeRead = 2,
  kAsioSetInputMonitor = 3,
  kAsioCanInputMonitor = 9,
  kAsioCanTimeInfo = 10,
  kAsioCanTimeCode = 11,
};

// Selectors of ASIOCallbacks::asioMessage (driver to host).
enum : int32_t {
  kAsioResetRequest = 3,  // the host should dispose and re-create the driver
};

// A 64-bit count as two 32-bit words: value = hi * 2^32 + lo.
struct ASIOSamples {
  uint32_t hi;
  uint32_t lo;
};
// Nanoseconds, same split.
struct ASIOTimeStamp {
  uint32_t hi;
  uint32_t lo;
};

struct ASIOClockSource {
  int32_t index;
  int32_t associatedChannel;
  int32_t associatedGroup;
  ASIOBool isCurrentSource;
  char name[32];
};

struct ASIOChannelInfo {
  int32_t channel;  // in: channel index
  ASIOBool isInput;  // in
  ASIOBool isActive;  // out
  int32_t channelGroup;  // out
  ASIOSampleType type;  // out
  char name[32];  // out
};

struct ASIOBufferInfo {
  ASIOBool isInput;  // in
  int32_t channelNum;  // in
  void* buffers[2];  // out: the two halves of the double buffer
};

// Time-info record of bufferSwitchTimeInfo; this driver never calls that, so
// the record stays opaque.
struct ASIOTime;

struct ASIOCallbacks {
  void (*bufferSwitch)(int32_t doubleBufferIndex, ASIOBool directProcess);
  void (*sampleRateDidChange)(ASIOSampleRate rate);
  int32_t (*asioMessage)(int32_t selector, int32_t value, void* message, double* opt);
  ASIOTime* (*bufferSwitchTimeInfo)(ASIOTime* params, int32_t doubleBufferIndex, ASIOBool directProcess);
};

struct IAsioDriver;
// Slot order is the interface: IUnknown's three, then the driver's 21.
struct IAsioDriverVtbl {
  HRESULT (*QueryInterface)(IAsioDriver* self, const IID* iid, void** object);
  ULONG (*AddRef)(IAsioDriver* self);
  ULONG (*Release)(IAsioDriver* self);
  ASIOBool (*init)(IAsioDriver* self, void* sysHandle);
  void (*getDriverName)(IAsioDriver* self, char* name);  // at least 32 bytes
  int32_t (*getDriverVersion)(IAsioDriver* self);
  void (*getErrorMessage)(IAsioDriver* self, char* text);  // at least 124 bytes
  ASIOError (*start)(IAsioDriver* self);
  ASIOError (*stop)(IAsioDriver* self);
  ASIOError (*getChannels)(IAsioDriver* self, int32_t* inputs, int32_t* outputs);
  ASIOError (*getLatencies)(IAsioDriver* self, int32_t* input, int32_t* output);
  ASIOError (*getBufferSize)(IAsioDriver* self, int32_t* minimum, int32_t* maximum, int32_t* preferred,
                             int32_t* granularity);
  ASIOError (*canSampleRate)(IAsioDriver* self, ASIOSampleRate rate);
  ASIOError (*getSampleRate)(IAsioDriver* self, ASIOSampleRate* rate);
  ASIOError (*setSampleRate)(IAsioDriver* self, ASIOSampleRate rate);
  ASIOError (*getClockSources)(IAsioDriver* self, ASIOClockSource* clocks, int32_t* count);
  ASIOError (*setClockSource)(IAsioDriver* self, int32_t reference);
  ASIOError (*getSamplePosition)(IAsioDriver* self, ASIOSamples* position, ASIOTimeStamp* timeStamp);
  ASIOError (*getChannelInfo)(IAsioDriver* self, ASIOChannelInfo* info);
  ASIOError (*createBuffers)(IAsioDriver* self, ASIOBufferInfo* infos, int32_t count, int32_t bufferSize,
                             ASIOCallbacks* callbacks);
  ASIOError (*disposeBuffers)(IAsioDriver* self);
  ASIOError (*controlPanel)(IAsioDriver* self);
  ASIOError (*future)(IAsioDriver* self, int32_t selector, void* parameter);
  ASIOError (*outputReady)(IAsioDriver* self);
};
struct IAsioDriver {
  const IAsioDriverVtbl* lpVtbl;
};

}  // extern "C"

static_assert(sizeof(ASIOSamples) == 8 && offsetof(ASIOSamples, lo) == 4);
static_assert(sizeof(ASIOTimeStamp) == 8 && offsetof(ASIOTimeStamp, lo) == 4);
static_assert(sizeof(ASIOClockSource) == 48);
static_assert(offsetof(ASIOClockSource, isCurrentSource) == 12 && offsetof(ASIOClockSource, name) == 16);
static_assert(sizeof(ASIOChannelInfo) == 52);
static_assert(offsetof(ASIOChannelInfo, isActive) == 8 && offsetof(ASIOChannelInfo, channelGroup) == 12);
static_assert(offsetof(ASIOChannelInfo, type) == 16 && offsetof(ASIOChannelInfo, name) == 20);
static_assert(sizeof(void*) == 8, "the layouts below are those of the 64-bit build");
static_assert(sizeof(ASIOBufferInfo) == 24 && offsetof(ASIOBufferInfo, channelNum) == 4);
static_assert(offsetof(ASIOBufferInfo, buffers) == 8);
static_assert(sizeof(ASIOCallbacks) == 32 && offsetof(ASIOCallbacks, asioMessage) == 16);
static_assert(offsetof(IAsioDriverVtbl, init) == 3 * sizeof(void*));
static_assert(offsetof(IAsioDriverVtbl, start) == 7 * sizeof(void*));
static_assert(offsetof(IAsioDriverVtbl, getChannelInfo) == 18 * sizeof(void*));
static_assert(offsetof(IAsioDriverVtbl, createBuffers) == 19 * sizeof(void*));
static_assert(offsetof(IAsioDriverVtbl, outputReady) == 23 * sizeof(void*));
static_assert(sizeof(IAsioDriverVtbl) == 24 * sizeof(void*));
