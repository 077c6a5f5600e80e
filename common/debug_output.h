#pragma once
// Debug output of the user-mode programs: what the debugger output is on
// Windows, invisible unless someone listens. One line per message appended to
// the file named by NORIX_DEBUG_LOG, or on standard error when it is "-";
// nowhere when it is unset or empty (or the file cannot be opened). A message
// that does not end with a line break gets one, so a text that ends with "\n"
// of its own is followed by an empty line.
//
// Any ordinary thread; messages of concurrent threads do not mix.
#include <string_view>

namespace norix {

void debugOutput(std::string_view text);
// printf-style form of debugOutput.
void debugPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace norix
