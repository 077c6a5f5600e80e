/*
 * Converts text between character encodings with iconv and keeps going over input that does not
 * fit. The ANSI helpers read the code page setting and hand it to convert, which drives one
 * Converter over the whole text: run converts as far as it can, and at each stop convert writes a
 * replacement, steps past the offending bytes and resumes. Converters are local to each call, so
 * no conversion state is shared between calls.
 */
#include "common/code_page.h"

#include <iconv.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace norix::codepage {

namespace {

constexpr size_t kChunkBytes = 256;

class Converter {
 public:
  Converter(const char* from, const char* to) : handle_(iconv_open(to, from)) {}
  ~Converter() {
    if (valid()) iconv_close(handle_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  // iconv_open reports failure as (iconv_t)-1, not as null, so the handle is compared with that
  // value before any use or close.
  bool valid() const { return handle_ != reinterpret_cast<iconv_t>(-1); }

  // Appends the conversion of [in, in + length) to `out`; false on an
  // undecodable or unrepresentable sequence at `in` (which then points at it).
  bool run(char*& in, size_t& length, std::string& out) {
    char buffer[kChunkBytes];
    while (length > 0) {
      char* next = buffer;
      size_t room = sizeof buffer;
      const size_t result = iconv(handle_, &in, &length, &next, &room);
      out.append(buffer, size_t(next - buffer));
      if (result != size_t(-1)) continue;
      // E2BIG only means the 256-byte buffer is full; what was produced is already appended, so
      // the loop goes on with an empty buffer.
      if (errno == E2BIG) continue;
      return false;
    }
    flush(out);
    return true;
  }

  void flush(std::string& out) {
    char buffer[kChunkBytes];
    char* next = buffer;
    size_t room = sizeof buffer;
    iconv(handle_, nullptr, nullptr, &next, &room);
    out.append(buffer, size_t(next - buffer));
  }

 private:
  iconv_t handle_;
};

}  // namespace

std::string ansiCodePage() {
  const char* value = std::getenv(kAnsiCodePageVariable);
  if (value == nullptr || *value == '\0') return kDefaultAnsiCodePage;
  return value;
}

std::string convert(std::string_view text, const char* fromEncoding, const char* toEncoding) {
  Converter converter(fromEncoding, toEncoding);
  if (!converter.valid()) return std::string(text);

  // The replacement character in the target encoding.
  std::string replacement;
  {
    Converter ascii("ASCII", toEncoding);
    char question[] = "?";
    char* in = question;
    size_t length = 1;
    if (ascii.valid()) ascii.run(in, length, replacement);
  }

  std::string source(text);
  std::string out;
  char* in = source.data();
  size_t length = source.size();
  const bool fromUtf8 = strcasecmp(fromEncoding, "UTF-8") == 0 || strcasecmp(fromEncoding, "UTF8") == 0;
  while (!converter.run(in, length, out)) {
    // One replacement per character: a UTF-8 sequence is skipped whole.
    out += replacement;
    // run fails only while length is above zero, so this step cannot wrap it.
    ++in;
    --length;
    // The lead byte is already skipped; bytes 80 to BF belong to the same character. C3 A9 thus
    // gives one replacement, not two.
    while (fromUtf8 && length > 0 && (uint8_t(*in) & 0xC0) == 0x80) {
      ++in;
      --length;
    }
    converter.flush(out);
  }
  return out;
}

std::string ansiToUtf8(std::string_view ansi) {
  const std::string page = ansiCodePage();
  return convert(ansi, page.c_str(), "UTF-8");
}

std::string utf8ToAnsi(std::string_view utf8) {
  const std::string page = ansiCodePage();
  return convert(utf8, "UTF-8", page.c_str());
}

std::string ansiFieldToUtf8(const uint8_t* field, size_t size) {
  const void* zero = std::memchr(field, 0, size);
  const size_t length = zero ? size_t(static_cast<const uint8_t*>(zero) - field) : size;
  return ansiToUtf8(std::string_view(reinterpret_cast<const char*>(field), length));
}

}  // namespace norix::codepage
