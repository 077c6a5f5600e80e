#pragma once
// The COM-style binary interface between an in-process server and its host:
// GUIDs, HRESULT values, and the IUnknown and IClassFactory method tables.
//
// Interfaces are plain C structures whose first (and, as far as the other side
// is concerned, only) member points at a table of function pointers; every
// method takes the interface pointer as its first argument. That is the layout
// a C++ class of pure virtual methods has under the Itanium ABI, so either side
// may be written in C or C++.
//
// This build is x86-64 with the System V calling convention. The original
// platform's 32-bit driver had 4-byte pointers and the stdcall/thiscall
// conventions; here every table slot is 8 bytes and there is one convention.
// Integer widths keep their 32-bit meaning: the original's LONG/ULONG/BOOL are
// 32 bits even where C `long` is 64 here, so they are int32_t/uint32_t.
#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" {

typedef int32_t HRESULT;
typedef int32_t BOOL;
typedef uint32_t ULONG;

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
typedef GUID IID;
typedef GUID CLSID;

struct IUnknown;
struct IUnknownVtbl {
  HRESULT (*QueryInterface)(IUnknown* self, const IID* iid, void** object);
  ULONG (*AddRef)(IUnknown* self);
  ULONG (*Release)(IUnknown* self);
};
struct IUnknown {
  const IUnknownVtbl* lpVtbl;
};

struct IClassFactory;
struct IClassFactoryVtbl {
  HRESULT (*QueryInterface)(IClassFactory* self, const IID* iid, void** object);
  ULONG (*AddRef)(IClassFactory* self);
  ULONG (*Release)(IClassFactory* self);
  HRESULT (*CreateInstance)(IClassFactory* self, IUnknown* outer, const IID* iid, void** object);
  HRESULT (*LockServer)(IClassFactory* self, BOOL lock);
};
struct IClassFactory {
  const IClassFactoryVtbl* lpVtbl;
};

// The exported entry points of an in-process server, as a host looks them up by name.
typedef HRESULT (*DllGetClassObjectFn)(const CLSID* clsid, const IID* iid, void** object);
typedef HRESULT (*DllCanUnloadNowFn)();
typedef HRESULT (*DllRegisterServerFn)();
typedef HRESULT (*DllUnregisterServerFn)();

}  // extern "C"

static_assert(sizeof(GUID) == 16);
static_assert(offsetof(GUID, Data2) == 4);
static_assert(offsetof(GUID, Data3) == 6);
static_assert(offsetof(GUID, Data4) == 8);
static_assert(sizeof(IUnknown) == sizeof(void*));
static_assert(sizeof(IUnknownVtbl) == 3 * sizeof(void*));
static_assert(offsetof(IClassFactoryVtbl, CreateInstance) == 3 * sizeof(void*));
static_assert(offsetof(IClassFactoryVtbl, LockServer) == 4 * sizeof(void*));

namespace norix::com {

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111);

constexpr bool succeeded(HRESULT hr) { return hr >= 0; }

// {00000000-0000-0000-C000-000000000046}
inline constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// {00000001-0000-0000-C000-000000000046}
inline constexpr IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

inline bool equalGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

// Registry form of a GUID: upper-case hex in braces, 38 characters,
// e.g. "{239B3333-C547-11E2-363A-00A0C99F5D19}". `text` must hold 39 bytes.
// Returns the length written (38), or 0 when the buffer is too small.
inline size_t formatGuid(const GUID& g, char* text, size_t capacity) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  constexpr size_t kLength = 38;
  if (text == nullptr || capacity < kLength + 1) return 0;
  size_t at = 0;
  auto put = [&](uint64_t value, int digits) {
    for (int i = digits - 1; i >= 0; --i) text[at++] = kHex[(value >> (4 * i)) & 0xF];
  };
  text[at++] = '{';
  put(g.Data1, 8);
  text[at++] = '-';
  put(g.Data2, 4);
  text[at++] = '-';
  put(g.Data3, 4);
  text[at++] = '-';
  put(g.Data4[0], 2);
  put(g.Data4[1], 2);
  text[at++] = '-';
  for (int i = 2; i < 8; ++i) put(g.Data4[i], 2);
  text[at++] = '}';
  text[at] = '\0';
  return at;
}

// Reads that form (either letter case). false for anything else.
inline bool parseGuid(const char* text, GUID& out) {
  if (text == nullptr || std::strlen(text) != 38 || text[0] != '{' || text[37] != '}') return false;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  size_t at = 1;
  bool ok = true;
  auto take = [&](int digits) {
    uint64_t value = 0;
    for (int i = 0; i < digits; ++i) {
      const int d = hex(text[at++]);
      if (d < 0) ok = false;
      value = value << 4 | uint64_t(d < 0 ? 0 : d);
    }
    return value;
  };
  auto dash = [&] {
    if (text[at++] != '-') ok = false;
  };
  GUID g{};
  g.Data1 = uint32_t(take(8));
  dash();
  g.Data2 = uint16_t(take(4));
  dash();
  g.Data3 = uint16_t(take(4));
  dash();
  g.Data4[0] = uint8_t(take(2));
  g.Data4[1] = uint8_t(take(2));
  dash();
  for (int i = 2; i < 8; ++i) g.Data4[i] = uint8_t(take(2));
  if (!ok) return false;
  out = g;
  return true;
}

}  // namespace norix::com
