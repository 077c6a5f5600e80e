// Binding the HID library by path: every export found by name, a missing one
// left empty, and a library that does not load named in the debug output.
#include "control_panel/hardware/hid_binding.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

namespace norix::panel {
namespace {

TEST(HidBinding, ExportsAreFoundByNameAndMissingOnesStayEmpty) {
  const HidExports full = bindHidLibrary(HIDCTRLLIB_PATH);
  EXPECT_NE(full.initHIDCtrl, nullptr);
  EXPECT_NE(full.SendUIPara, nullptr);
  EXPECT_NE(full.getUIPara, nullptr);
  EXPECT_NE(full.getDeviceInfo, nullptr);
  EXPECT_NE(full.getUpdateInfo, nullptr);
  EXPECT_NE(full.updateTexiao, nullptr);

  // This library offers only part of the exports, so the test shows that one missing name neither
  // fails the binding nor empties the entries that were found.
  const HidExports partial = bindHidLibrary(PARTIAL_LIBRARY_PATH);
  EXPECT_NE(partial.initHIDCtrl, nullptr);
  ASSERT_NE(partial.getUIPara, nullptr);
  unsigned char block[197] = {};
  partial.getUIPara(block);
  EXPECT_EQ(block[0], 42) << "the export of that library, not another's";
  EXPECT_EQ(partial.SendUIPara, nullptr);
  EXPECT_EQ(partial.getDeviceInfo, nullptr);
  EXPECT_EQ(partial.getUpdateInfo, nullptr);
  EXPECT_EQ(partial.updateTexiao, nullptr);
}

TEST(HidBinding, ALibraryThatDoesNotLoadIsReported) {
  // mkdtemp replaces the X characters in place, so the pattern has to be a writable array;
  // afterwards it holds the folder's name.
  char pattern[] = "/tmp/hid-binding-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string log = std::string(pattern) + "/debug.log";
  // Set before the binding so that its message lands in this file, and removed right after it so
  // that later tests in the process are not redirected.
  setenv("NORIX_DEBUG_LOG", log.c_str(), 1);
  const HidExports none = bindHidLibrary(std::string(pattern) + "/hidctrllib.so");
  unsetenv("NORIX_DEBUG_LOG");
  EXPECT_EQ(none.initHIDCtrl, nullptr);
  EXPECT_EQ(none.getUIPara, nullptr);
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "load hidctrllib fail\n");
  // rmdir removes only an empty folder, so the log has to go first.
  std::remove(log.c_str());
  rmdir(pattern);
}

}  // namespace
}  // namespace norix::panel
