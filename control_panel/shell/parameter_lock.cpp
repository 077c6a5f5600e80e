#include "control_panel/shell/parameter_lock.h"

namespace norix::panel {

namespace {
// Never destroyed: the HID library's thread may outlive the application object.
std::recursive_mutex* gLock = nullptr;
std::once_flag gOnce;
}  // namespace

void createParameterLock() {
  std::call_once(gOnce, [] { gLock = new std::recursive_mutex(); });
}

std::recursive_mutex& parameterLock() {
  createParameterLock();
  return *gLock;
}

}  // namespace norix::panel
