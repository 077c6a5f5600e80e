#pragma once
// How norixd's log lines write a status and a name, the same in every part of the host.
#include <cstdio>
#include <string>

#include "common/ntstatus.h"

namespace norix::host {

// An NT status as its eight hexadecimal digits ("C000009A").
inline std::string statusText(NtStatus status) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", unsigned(status));
  return text;
}

// A client's or a node's name as the log quotes it.
inline std::string quoted(const std::string& text) { return "\"" + text + "\""; }

}  // namespace norix::host
