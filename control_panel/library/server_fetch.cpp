/*
 * Talks HTTP to the effect server over a POSIX socket and digs the XML out of the answer. An
 * address text becomes host, port and Host header, an escaped path becomes a complete GET request,
 * and exchangeWithServer sends it and collects the raw bytes, headers included. responseBody then
 * strips the headers and joins the pieces of a chunked answer, and bodyText cuts the result at the
 * first zero byte. Nothing is kept between calls, and only the exchange touches the network; the
 * other functions work on the bytes they are given.
 */
#include "control_panel/library/server_fetch.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>

namespace norix::panel {

namespace {

// "Connection: close" matters to the receive loop, which looks at no length header and takes the
// server's close as the end of the answer. The empty line at the end closes the header block.
constexpr std::string_view kFixedHeaders =
    "Cache-Control: max-age=0\r\n"
    "Content-type: application/xml;charset=utf-8\r\n"
    "Accept-Language:zh-CN,zh;q=0.8\r\n"
    "Connection: close\r\n"
    "Accept:text/html,application/xhtml+xml,application/xml;q=0.9,image/webp,*/*;q=0.8\r\n"
    "\r\n";

// How often a waiting call looks at its stop question.
constexpr int kStopPollMs = 100;

// -1 marks a character that is no hex digit, which is how readHex finds the end of a number.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The hexadecimal number at `at`: its value, saturated at SIZE_MAX, and its digit count.
struct HexNumber {
  size_t value = 0;
  size_t digits = 0;
};
HexNumber readHex(std::string_view bytes, size_t at) {
  HexNumber n;
  for (size_t i = at; i < bytes.size(); ++i) {
    const int v = hexValue(bytes[i]);
    if (v < 0) break;
    // "1a" gives 1, then 1 * 16 + 10 = 26. A value whose shift would lose bits becomes SIZE_MAX
    // and stays there, so a huge size cannot wrap round to a small one.
    n.value = n.value > (SIZE_MAX >> 4) ? SIZE_MAX : (n.value << 4) | size_t(v);
    ++n.digits;
  }
  return n;
}

// Start of the last "\r\n" that ends at or before `end`, or npos.
size_t lastLineBreakBefore(std::string_view bytes, size_t end) {
  if (end < 2) return std::string_view::npos;
  // end - 2 is the last place where both bytes fit before end. The index is unsigned, so 0 is
  // tested before the decrement, which would otherwise wrap.
  for (size_t i = end - 2;; --i) {
    if (bytes[i] == '\r' && bytes[i + 1] == '\n') return i;
    if (i == 0) return std::string_view::npos;
  }
}

// Appends up to `size` bytes from `start`; the end of the piece, clamped to the bytes.
size_t appendPiece(std::string& body, std::string_view bytes, size_t start, size_t size) {
  if (start >= bytes.size()) return bytes.size();
  // Clamping before the addition keeps start + take within the bytes, even for a saturated size.
  const size_t take = std::min(size, bytes.size() - start);
  body.append(bytes.substr(start, take));
  return start + take;
}

// Closes the descriptor on every way out of a scope; setting fd to -1 hands it over to someone
// else.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Waits for `events` on fd for up to timeoutMs, asking `stop` between slices:
// >0 ready, 0 timed out, <0 error or stopped.
int waitFor(int fd, short events, int timeoutMs, const std::function<bool()>& stop) {
  for (int waited = 0; waited < timeoutMs;) {
    if (stop && stop()) return -1;
    // A limit of 250 ms is waited in slices of 100, 100 and 50, so a stop request is noticed
    // within about one slice. A limit of 0 returns 0 without polling.
    const int slice = std::min(kStopPollMs, timeoutMs - waited);
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, slice);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r > 0) return 1;
    waited += slice;
  }
  return 0;
}

// A connected socket, or -1: every address of the host is tried until one
// connects; all of them share the one connect limit.
int connectWithin(const ServerAddress& address, int timeoutMs, const std::function<bool()>& stop) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(address.port);
  if (::getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) return -1;
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    FdCloser closer{fd};
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) continue;
      // What is left shrinks with each address tried, so a host with many addresses takes no
      // longer than one limit.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return -1;
      if (waitFor(fd, POLLOUT, int(left.count()), stop) <= 0) return -1;
      int error = 0;
      socklen_t length = sizeof error;
      // A socket also turns writable when its connect has failed; SO_ERROR tells the two apart,
      // and a failure moves on to the next address.
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) continue;
    }
    // Success passes the descriptor to the caller, still non-blocking, so each later send or
    // receive has to wait for readiness first.
    closer.fd = -1;
    return fd;
  }
  return -1;
}

}  // namespace

ServerAddress parseServerAddress(std::string_view address) {
  ServerAddress a;
  a.host = std::string(address);
  a.hostHeader = a.host + ":" + std::to_string(kServerPort);
  const size_t colon = address.rfind(':');
  // Without exactly one colon that has text before it, the whole text stays the host and the
  // header gets kServerPort; this covers IPv6 texts with their several colons.
  if (colon == std::string_view::npos || colon == 0 || address.find(':') != colon) return a;
  const std::string_view digits = address.substr(colon + 1);
  // Five digits reach at most 99999, so the sum below cannot overflow an int; the range check
  // after the loop rejects values above 65535.
  if (digits.empty() || digits.size() > 5) return a;
  int port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return a;
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) return a;
  a.host = std::string(address.substr(0, colon));
  a.port = port;
  a.hostHeader = std::string(address);
  return a;
}

// A bare space would end the path inside the request line, so "my hall" is sent as "my%20hall".
std::string escapeServerPath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == ' ')
      out += "%20";
    else
      out += c;
  }
  return out;
}

std::string buildServerRequest(const ServerAddress& address, std::string_view escapedPath) {
  std::string request = "GET ";
  request += escapedPath;
  request += " HTTP/1.1\r\nHost: ";
  request += address.hostHeader;
  request += "\r\n";
  request += kFixedHeaders;
  return request;
}

size_t findXmlStart(std::string_view bytes) { return bytes.find("<?"); }

std::string decodeChunkedBody(std::string_view bytes) {
  std::string body;
  const size_t n = bytes.size();
  size_t p = findXmlStart(bytes);
  if (p == std::string_view::npos) p = 0;
  // For "\r\n1a\r\n<?xml", e is the break just before the declaration and s the one before "1a",
  // so the size is read at s + 2 and the data starts at e + 2.
  size_t e = lastLineBreakBefore(bytes, p);
  if (e == std::string_view::npos) e = 0;
  size_t s = lastLineBreakBefore(bytes, e);
  if (s == std::string_view::npos) s = 0;

  // The first size line stands before the line that holds the XML declaration.
  const HexNumber first = readHex(bytes, s + 2);
  if (first.digits == 0 || first.value == 0) return body;
  size_t pieceEnd = appendPiece(body, bytes, e + 2, first.value);
  // The size promises more than has arrived, so the answer was cut short and what is there is
  // returned.
  if (e + 2 >= n || first.value > n - (e + 2)) return body;

  for (;;) {
    // The 2 skips the line break that closes the previous piece; a size line starting with 0 ends
    // the body.
    const size_t line = pieceEnd + 2;
    if (line >= n || bytes[line] == '0') return body;
    const HexNumber size = readHex(bytes, line);
    if (size.digits == 0) return body;
    const size_t start = line + size.digits + 2;
    if (start >= n) return body;
    pieceEnd = appendPiece(body, bytes, start, size.value);
    if (size.value > n - start) return body;
  }
}

ResponseBody responseBody(std::string_view bytes) {
  ResponseBody r;
  r.chunked = bytes.find("chunked") != std::string_view::npos;
  if (r.chunked) {
    r.body = decodeChunkedBody(bytes);
  } else {
    // Cutting at the declaration drops the headers; without one, the bytes are returned whole.
    const size_t start = findXmlStart(bytes);
    r.body = std::string(start == std::string_view::npos ? bytes : bytes.substr(start));
  }
  return r;
}

// The result is a view into body and must not outlive it.
std::string_view bodyText(std::string_view body) {
  const size_t zero = body.find('\0');
  return zero == std::string_view::npos ? body : body.substr(0, zero);
}

// No value means no connection was made; an empty string means the request could not be sent in
// full or nothing came back. A receive that stops early still returns the bytes read so far.
std::optional<std::string> exchangeWithServer(const ServerAddress& address, std::string_view request,
                                              const std::function<bool()>& stop, int deadlineMs) {
  const int fd = connectWithin(address, kConnectTimeoutMs, stop);
  if (fd < 0) return std::nullopt;
  FdCloser closer{fd};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs);
  // The idle limit, or less as the deadline nears; 0 once it has passed.
  const auto waitLimitMs = [&] {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return int(std::clamp<long long>(left, 0, kReceiveIdleTimeoutMs));
  };
  for (size_t sent = 0; sent < request.size();) {
    if (waitFor(fd, POLLOUT, waitLimitMs(), stop) <= 0) return std::string();
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it, SIGPIPE
    // would by default end the process.
    const ssize_t w = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (w < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (w <= 0) return std::string();
    sent += size_t(w);
  }
  // The fixed receive buffer: the answer is read in place, whatever its size.
  std::string received(kReceiveBufferBytes, '\0');
  size_t n = 0;
  // A full buffer ends the reading too; this also keeps recv from being asked for 0 bytes, whose
  // result of 0 would look like a close.
  while (n < received.size()) {
    if (waitFor(fd, POLLIN, waitLimitMs(), stop) <= 0) break;
    const ssize_t r = ::recv(fd, received.data() + n, received.size() - n, 0);
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (r <= 0) break;  // closed by the server, or an error
    n += size_t(r);
  }
  received.resize(n);
  return received;
}

}  // namespace norix::panel
