#pragma once
// One offline rendering: a virtual device plugged into the driver core, settings sent as
// control requests, render files played through render pins, capture pins, the device's
// output and an optional in-process ASIO client recorded, and the results written as WAV.
//
// The device clock is stepped by the renderer itself, one USB transfer at a time, as fast as
// the machine goes; around every transfer the pin workers get their passes, so a rendering is
// the same on every run.
#include <string>

#include "tools/norix-render/render_options.h"

namespace norix::render {

enum ExitStatus : int { kExitOk = 0, kExitDriverFailed = 1, kExitBadInput = 2 };

// Ordinary thread. Returns the exit status; `error` is one line when it is not kExitOk. With
// kExitBadInput nothing has been written.
int runRender(const RenderOptions& options, std::string& error);

}  // namespace norix::render
