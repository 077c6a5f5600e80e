/*
 * Holds one unowned host pointer, null until set; each later call replaces it.
 */
#include "control_panel/software/software_mode_host.h"

namespace norix::panel {

namespace {
SoftwareModeHost* g_host = nullptr;
}

void setSoftwareModeHost(SoftwareModeHost* host) { g_host = host; }
SoftwareModeHost* softwareModeHost() { return g_host; }

}  // namespace norix::panel
