/*
 * Derives display values from the raw device records: version numbers, texts, a battery image
 * index and the custom scene's name. The functions keep no state of their own; customSceneName is
 * the one that may write to the record it is given.
 */
#include "control_panel/hardware/para_block.h"

#include <algorithm>

#include "common/code_page.h"

namespace norix::panel {

int versionNumber(const DeviceInfoRecord& record, size_t offset) {
  return 100 * int(record[offset]) + 10 * int(record[offset + 2]) + int(record[offset + 4]) - 5328;
}

std::string infoText(const DeviceInfoRecord& record, size_t offset) {
  return codepage::ansiFieldToUtf8(record.data() + offset, info::kFieldBytes);
}

bool isOlderR700(std::string_view deviceType, int hardwareVersionNumber) {
  return deviceType == "R700" && hardwareVersionNumber < kNewerR700HardwareVersion;
}

int batteryLevel(uint8_t batteryByte) {
  if (batteryByte == 0) return 0;
  // Added as int, so the sum does not wrap at 255: byte 173 gives 373 and level 2, byte 174 gives
  // 374 and level 3.
  const int v = int(batteryByte) + 200;
  if (v >= 401) return 6;
  if (v >= 390) return 5;
  if (v >= 378) return 4;
  if (v >= 374) return 3;
  if (v >= 361) return 2;
  return 1;
}

// The clamp goes into the caller's block, so a block sent on afterwards carries the length 20 as
// well.
std::string customSceneName(UiParaBlock& block) {
  if (block[para::kCustomNameLength] > para::kCustomNameShownMax)
    block[para::kCustomNameLength] = para::kCustomNameShownMax;
  // Up to 20 bytes from byte 55: a length above ten reads on into the first effect name.
  const size_t length = std::min<size_t>(block[para::kCustomNameLength], kUiParaBlockBytes - para::kCustomName);
  return codepage::ansiToUtf8(std::string_view(reinterpret_cast<const char*>(block.data() + para::kCustomName), length));
}

}  // namespace norix::panel
