#pragma once
// The status record as the service console's info page shows it: one line per
// field, each ending in a line break. Shared by the consoles and norixctl.
#include <string>

#include "common/control_records.h"

namespace norix {

std::string statusInfoText(const StatusRecord& status);

}  // namespace norix
