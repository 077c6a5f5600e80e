#pragma once
// NT status codes the driver and its clients exchange. Values are those of the
// Windows kernel, because clients compare against them.
#include <cstdint>

namespace norix {

using NtStatus = int32_t;

inline constexpr NtStatus STATUS_SUCCESS = 0x00000000;
inline constexpr NtStatus STATUS_TIMEOUT = 0x00000102;
inline constexpr NtStatus STATUS_PENDING = 0x00000103;
inline constexpr NtStatus STATUS_UNSUCCESSFUL = static_cast<NtStatus>(0xC0000001);
inline constexpr NtStatus STATUS_NOT_IMPLEMENTED = static_cast<NtStatus>(0xC0000002);
inline constexpr NtStatus STATUS_INVALID_PARAMETER = static_cast<NtStatus>(0xC000000D);
inline constexpr NtStatus STATUS_NO_SUCH_DEVICE = static_cast<NtStatus>(0xC000000E);
inline constexpr NtStatus STATUS_INVALID_DEVICE_REQUEST = static_cast<NtStatus>(0xC0000010);
inline constexpr NtStatus STATUS_NO_MEMORY = static_cast<NtStatus>(0xC0000017);
inline constexpr NtStatus STATUS_ACCESS_DENIED = static_cast<NtStatus>(0xC0000022);
inline constexpr NtStatus STATUS_BUFFER_TOO_SMALL = static_cast<NtStatus>(0xC0000023);
inline constexpr NtStatus STATUS_OBJECT_NAME_NOT_FOUND = static_cast<NtStatus>(0xC0000034);
inline constexpr NtStatus STATUS_INSUFFICIENT_RESOURCES = static_cast<NtStatus>(0xC000009A);
inline constexpr NtStatus STATUS_DEVICE_NOT_CONNECTED = static_cast<NtStatus>(0xC000009D);
inline constexpr NtStatus STATUS_DEVICE_BUSY = static_cast<NtStatus>(0x80000011);
inline constexpr NtStatus STATUS_DISK_FULL = static_cast<NtStatus>(0xC000007F);
inline constexpr NtStatus STATUS_MEDIA_WRITE_PROTECTED = static_cast<NtStatus>(0xC00000A2);
inline constexpr NtStatus STATUS_IO_TIMEOUT = static_cast<NtStatus>(0xC00000B5);
inline constexpr NtStatus STATUS_NO_MATCH = static_cast<NtStatus>(0xC0000272);
inline constexpr NtStatus STATUS_CANCELLED = static_cast<NtStatus>(0xC0000120);
inline constexpr NtStatus STATUS_BUFFER_OVERFLOW = static_cast<NtStatus>(0x80000005);
// What the USB stack reports for a stalled pipe or a refused control request.
inline constexpr NtStatus STATUS_DEVICE_DATA_ERROR = static_cast<NtStatus>(0xC000009C);

// Success and informational codes are non-negative; warnings and errors are negative.
constexpr bool ntSuccess(NtStatus s) { return s >= 0; }

}  // namespace norix
