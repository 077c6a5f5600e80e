#pragma once
// Module-wide state of the in-process server, shared by the exports, the class
// factory and every COM object.
#include <atomic>
#include <cstdint>

namespace norix::asio {

// Live COM objects of this module; every ComObjectBase raises it when made and
// lowers it when destroyed (any thread, so atomic).
extern std::atomic<int32_t> g_liveObjects;
// Outstanding LockServer locks. Apartment threading keeps those calls on one
// thread, so a plain integer.
extern int32_t g_lockCount;
// Recorded at load: the module's base address (its handle) and the platform
// identifier (1 when the version query failed).
extern void* g_moduleHandle;
extern int32_t g_platformId;

}  // namespace norix::asio
