// The info page: its thread's text reaches the editor; failed polls keep it.
#include "service_console/status_panel.h"

#include <gtest/gtest.h>

#include "common/status_text.h"
#include "fake_console_device.h"
#include "juce_test_support.h"

namespace norix::console {
namespace {

using testing::FakeConsoleDevice;

// The initializer zeroes the words that are not set here, so two records with the same version
// give the same text.
StatusRecord withVersion(uint32_t version) {
  StatusRecord status{};
  status.words[StatusRecord::kVendorId] = 0x20B1;
  status.words[StatusRecord::kSampleRate] = 48000;
  status.words[StatusRecord::kVersionCode] = version;
  return status;
}

// The panel's thread reads the fake device while the test runs, so the counter is read under the
// device's mutex.
int reads(FakeConsoleDevice& device) {
  std::lock_guard lock(device.mutex);
  return device.statusReads;
}

TEST(StatusPanelTest, TheThreadsTextReplacesTheEditorsText) {
  FakeConsoleDevice device;
  device.status = withVersion(109);
  StatusPanel panel(device);
  ASSERT_TRUE(testing::pumpUntil([&] { return panel.text().isNotEmpty(); }));
  EXPECT_EQ(panel.text(), juce::String(statusInfoText(withVersion(109))));

  {
    // The lock is held only for the change. Keeping it while pumping would block the thread whose
    // new text is being awaited.
    std::lock_guard lock(device.mutex);
    device.status = withVersion(107);
  }
  ASSERT_TRUE(testing::pumpUntil([&] { return panel.text().contains(" Software Ver : 1.0.7"); }));
  EXPECT_EQ(panel.text(), juce::String(statusInfoText(withVersion(107)))) << "replaced whole, not appended";
}

TEST(StatusPanelTest, FailedRequestsLeaveTheTextAsItWas) {
  FakeConsoleDevice device;
  device.status = withVersion(109);
  StatusPanel panel(device);
  ASSERT_TRUE(testing::pumpUntil([&] { return panel.text().isNotEmpty(); }));
  const auto shown = panel.text();
  int failedFrom = 0;
  {
    // The failure flag, the new version and the count change under one lock, so each read counted
    // after failedFrom is a failing one. Version 107 would alter the text if it got through.
    std::lock_guard lock(device.mutex);
    device.failStatus = true;
    device.status = withVersion(107);
    failedFrom = device.statusReads;
  }
  // A second failing read shows that the thread has finished with the first one. The short pump
  // after it delivers any text update still queued, which would otherwise escape the comparison.
  ASSERT_TRUE(testing::pumpUntil([&] { return reads(device) >= failedFrom + 2; }));
  testing::pumpBriefly();
  EXPECT_EQ(panel.text(), shown);
}

}  // namespace
}  // namespace norix::console
