#pragma once
// parameterLock: the process-wide critical section around every
// read-modify-send of the shared parameter block. Created first at start so
// that every page can use it; recursive, as a critical section is.
#include <mutex>

namespace norix::panel {

// Start-up step 1; later calls keep the lock that exists.
void createParameterLock();
// The lock (created on first use should a test not start the application).
std::recursive_mutex& parameterLock();

}  // namespace norix::panel
