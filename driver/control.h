#pragma once
// The control channel: dispatch of the three request codes to their commands.
#include "common/ntstatus.h"
#include "driver/platform/ks.h"

namespace norix::driver {

class DeviceContext;

// Ordinary thread (the client's). Runs one request; returns its status. Every
// length is checked before a byte of the caller's buffers is touched: a buffer
// shorter than the fields the command reads or writes gives
// STATUS_BUFFER_TOO_SMALL and changes nothing; a byte count beyond what the
// command allows gives STATUS_INVALID_PARAMETER. A code that is none of the
// three goes to the class driver unchanged.
NtStatus dispatchControl(DeviceContext& context, platform::IoRequest& request);

}  // namespace norix::driver
