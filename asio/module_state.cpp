/*
 * Defines the module's shared state with its values before loading.
 */
#include "asio/module_state.h"

namespace norix::asio {

std::atomic<int32_t> g_liveObjects{0};
int32_t g_lockCount = 0;
void* g_moduleHandle = nullptr;
int32_t g_platformId = 1;

}  // namespace norix::asio
