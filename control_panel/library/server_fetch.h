#pragma once
// The effect server's transfer: a minimal HTTP/1.1 client of our own over one
// TCP connection. One GET with a fixed header block, "Connection: close", and
// the answer read into a fixed buffer until the server closes. The body is
// either everything from the XML declaration on, or, when the answer says
// "chunked" anywhere, the chunks joined by the decoder below.
//
// No JUCE here: the decoder is what the fuzz targets run. Any ordinary thread
// (the effect library's download thread calls it).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace norix::panel {

inline constexpr int kServerPort = 80;
inline constexpr int kConnectTimeoutMs = 3000;
// A server that stays silent this long while answering counts as a failed read.
inline constexpr int kReceiveIdleTimeoutMs = 3000;
inline constexpr size_t kReceiveBufferBytes = 0x500000;  // 5,242,880
// The whole exchange after the connection is made: a server that trickles its
// answer a byte at a time is never silent for kReceiveIdleTimeoutMs, and
// would keep the network tab busy for as long as it liked. 30 s carries the
// largest answer the buffer takes even over a slow link.
inline constexpr int kExchangeDeadlineMs = 30000;

// The server address of the settings: a host name (port 80), or "host:port"
// for a local mirror on an unprivileged port.
struct ServerAddress {
  std::string host;
  int port = kServerPort;
  std::string hostHeader;  // what follows "Host: "
};
ServerAddress parseServerAddress(std::string_view address);

// Every space of the path as "%20"; nothing else is escaped (UTF-8 goes out raw).
std::string escapeServerPath(std::string_view path);

// The request bytes for an already escaped path.
std::string buildServerRequest(const ServerAddress& address, std::string_view escapedPath);

// Offset of the first "<?" in the bytes, or npos.
size_t findXmlStart(std::string_view bytes);

// The chunked body: pieces named by the size lines, joined in order. Every
// position stays inside `bytes`: a size pointing past their end ends the body
// with what is there, a size line that does not start with a hexadecimal digit
// ends it, and a size line starting with "0" is the last.
std::string decodeChunkedBody(std::string_view bytes);

// The body of a received answer: chunked when "chunked" occurs anywhere in the
// bytes, else everything from the first "<?" (everything when there is none).
struct ResponseBody {
  bool chunked = false;
  std::string body;
};
ResponseBody responseBody(std::string_view bytes);

// The body as the XML parser takes it: up to its first zero byte.
std::string_view bodyText(std::string_view body);

// Sends `request` to `address` and returns what came back until the server
// closed, an error, a silence of kReceiveIdleTimeoutMs, kReceiveBufferBytes or
// `deadlineMs` after the connection was made. nullopt when the connection could
// not be made within kConnectTimeoutMs. `stop`, when given, is asked every
// 100 ms: true ends the wait early as an error.
std::optional<std::string> exchangeWithServer(const ServerAddress& address, std::string_view request,
                                              const std::function<bool()>& stop = {},
                                              int deadlineMs = kExchangeDeadlineMs);

}  // namespace norix::panel
