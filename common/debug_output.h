#pragma once
// Debug output of the user-mode programs: what the debugger output is on
// Windows. One line per message on standard error, or appended to the file
// named by NORIX_DEBUG_LOG. A message that does not end with a line break gets
// one, so a text that ends with "\n" of its own is followed by an empty line.
//
// Any ordinary thread; messages of concurrent threads do not mix.
#include <string_view>

namespace norix {

void debugOutput(std::string_view text);
// printf-style form of debugOutput.
void debugPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace norix
