#pragma once
// The control transport: how a device-control request and its reply travel over
// one SOCK_SEQPACKET Unix socket between a client (ControlConnection) and the
// driver host's control server. One definition for both sides.
//
// A request message is RequestHeader, then `inputLength` input bytes, then
// `outputLength` bytes of the caller's output buffer as it is (the driver may
// read from it and may leave it untouched). A cancel message is a RequestHeader
// of kind kCancel naming the id of a pending request, with both lengths 0.
//
// Replies are ReplyHeader followed by the output buffer as the driver left it.
// A request the driver leaves pending first gets an interim reply (kind
// kPendingReply, status STATUS_PENDING, no output bytes); its final reply comes
// when it is completed, in practice when it is cancelled by id or when its
// connection closes. The information value is what the driver completed the
// request with; this driver always completes with 0.
//
// Every length is checked before a byte is used; a message that fails a check
// is malformed and the server closes that connection.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/ntstatus.h"

namespace norix::transport {

// "NRXC" little-endian in requests, "NRXR" in replies.
inline constexpr uint32_t kRequestMagic = 0x4358524E;
inline constexpr uint32_t kReplyMagic = 0x5258524E;

// Largest input or output buffer one request may carry, in bytes.
inline constexpr uint32_t kMaxBufferBytes = 1u << 20;

enum RequestKind : uint32_t {
  kDeviceControl = 1,
  kCancel = 2,
};

enum ReplyKind : uint32_t {
  kFinalReply = 1,
  kPendingReply = 2,
};

struct RequestHeader {
  uint32_t magic;
  uint32_t kind;
  uint32_t requestId;
  uint32_t controlCode;
  uint32_t inputLength;
  uint32_t outputLength;
};
static_assert(sizeof(RequestHeader) == 24);
static_assert(offsetof(RequestHeader, magic) == 0);
static_assert(offsetof(RequestHeader, kind) == 4);
static_assert(offsetof(RequestHeader, requestId) == 8);
static_assert(offsetof(RequestHeader, controlCode) == 12);
static_assert(offsetof(RequestHeader, inputLength) == 16);
static_assert(offsetof(RequestHeader, outputLength) == 20);

struct ReplyHeader {
  uint32_t magic;
  uint32_t kind;
  uint32_t requestId;
  NtStatus status;
  uint32_t information;
  uint32_t outputLength;
};
static_assert(sizeof(ReplyHeader) == 24);
static_assert(offsetof(ReplyHeader, requestId) == 8);
static_assert(offsetof(ReplyHeader, status) == 12);
static_assert(offsetof(ReplyHeader, information) == 16);
static_assert(offsetof(ReplyHeader, outputLength) == 20);

// Largest message either side sends, in bytes.
inline constexpr size_t kMaxRequestMessageBytes = sizeof(RequestHeader) + 2 * size_t(kMaxBufferBytes);
inline constexpr size_t kMaxReplyMessageBytes = sizeof(ReplyHeader) + size_t(kMaxBufferBytes);

// A request message whose checks passed: pointers into the received bytes.
struct ParsedRequest {
  RequestHeader header;
  const uint8_t* input;
  uint8_t* output;  // the output buffer travels in the message; the reply sends it back
};

// Checks a received request message of `bytes` bytes (its full length, also when
// the receive buffer was too small for it) and splits it. false: malformed.
inline bool parseRequest(uint8_t* message, size_t bytes, size_t received, ParsedRequest& out) {
  if (bytes != received || bytes < sizeof(RequestHeader)) return false;
  std::memcpy(&out.header, message, sizeof(RequestHeader));
  const RequestHeader& h = out.header;
  if (h.magic != kRequestMagic) return false;
  if (h.inputLength > kMaxBufferBytes || h.outputLength > kMaxBufferBytes) return false;
  if (bytes != sizeof(RequestHeader) + size_t(h.inputLength) + size_t(h.outputLength)) return false;
  if (h.kind == kCancel) {
    if (h.inputLength != 0 || h.outputLength != 0) return false;
  } else if (h.kind != kDeviceControl) {
    return false;
  }
  out.input = message + sizeof(RequestHeader);
  out.output = message + sizeof(RequestHeader) + h.inputLength;
  return true;
}

// A reply message whose checks passed.
struct ParsedReply {
  ReplyHeader header;
  const uint8_t* output;
};

inline bool parseReply(const uint8_t* message, size_t bytes, size_t received, ParsedReply& out) {
  if (bytes != received || bytes < sizeof(ReplyHeader)) return false;
  std::memcpy(&out.header, message, sizeof(ReplyHeader));
  const ReplyHeader& h = out.header;
  if (h.magic != kReplyMagic || h.outputLength > kMaxBufferBytes) return false;
  if (bytes != sizeof(ReplyHeader) + size_t(h.outputLength)) return false;
  if (h.kind == kPendingReply) {
    if (h.outputLength != 0 || h.status != STATUS_PENDING) return false;
  } else if (h.kind != kFinalReply) {
    return false;
  }
  out.output = message + sizeof(ReplyHeader);
  return true;
}

}  // namespace norix::transport
