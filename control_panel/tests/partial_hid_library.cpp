// A HID library with two of the six exports, for the binding's test.
#include "outside/hidctrllib/hidctrllib.h"

extern "C" {
__attribute__((visibility("default"))) void initHIDCtrl(HidEventCallback) {}
__attribute__((visibility("default"))) int getUIPara(unsigned char* block) {
  block[0] = 42;
  return 0;
}
}
