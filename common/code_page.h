#pragma once
// The system ANSI code page and conversions to and from it: text from or to the
// device is in that code page, display text inside the programs is UTF-8.
//
// The code page is a setting: NORIX_ANSI_CODEPAGE names it (an iconv encoding
// name such as "CP936" or "CP1252"); unset or empty it is "CP936" (GBK), the
// code page of the systems the device family is sold for. Conversion goes
// through iconv. As the system conversions do, a byte sequence the source
// encoding does not allow, or a character the target cannot represent, becomes
// "?" and conversion goes on with the next byte.
//
// Stands alone; any thread.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace norix::codepage {

inline constexpr char kDefaultAnsiCodePage[] = "CP936";
inline constexpr char kAnsiCodePageVariable[] = "NORIX_ANSI_CODEPAGE";

// The iconv name of the system ANSI code page, read at each call.
std::string ansiCodePage();

// Converts between two iconv encodings. An encoding iconv does not know gives
// the text unchanged (a wrong code page setting must not lose the text).
std::string convert(std::string_view text, const char* fromEncoding, const char* toEncoding);

std::string ansiToUtf8(std::string_view ansi);
std::string utf8ToAnsi(std::string_view utf8);

// A fixed-size, zero-terminated ANSI field of a device record as UTF-8: the
// bytes up to the first zero, or all `size` when there is none.
std::string ansiFieldToUtf8(const uint8_t* field, size_t size);

}  // namespace norix::codepage
