// The host kernel's non-paged memory: every block handed out is zero, a freed one
// comes back from the lookaside list zeroed again, and the list stays within its bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "host/linux_kernel.h"

namespace norix::host {
namespace {

bool allZero(const void* block, size_t bytes) {
  const auto* p = static_cast<const unsigned char*>(block);
  return std::all_of(p, p + bytes, [](unsigned char b) { return b == 0; });
}

TEST(NonPagedMemory, ARecycledBlockComesBackZeroed) {
  LinuxKernel kernel(nullptr);
  constexpr size_t kBytes = 40000;
  void* first = kernel.allocateNonPaged(kBytes);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(allZero(first, kBytes));
  std::memset(first, 0xA5, kBytes);
  kernel.freeNonPaged(first);
  EXPECT_EQ(kernel.lookasideBytes(), kBytes);

  // Another size is not served from the list.
  void* other = kernel.allocateNonPaged(kBytes / 2);
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other, first);
  EXPECT_TRUE(allZero(other, kBytes / 2));

  void* again = kernel.allocateNonPaged(kBytes);
  EXPECT_EQ(again, first) << "the freed block is recycled";
  EXPECT_TRUE(allZero(again, kBytes)) << "and zeroed again";
  EXPECT_EQ(kernel.lookasideBytes(), 0u);
  kernel.freeNonPaged(again);
  kernel.freeNonPaged(other);
  EXPECT_EQ(kernel.lookasideBytes(), kBytes + kBytes / 2);
}

TEST(NonPagedMemory, TheListKeepsNoMoreThanItsBound) {
  LinuxKernel kernel(nullptr);
  constexpr size_t kBytes = 1 << 20;
  std::vector<void*> blocks;
  for (size_t i = 0; i < LinuxKernel::kLookasideBytes / kBytes + 2; ++i) blocks.push_back(kernel.allocateNonPaged(kBytes));
  for (void* block : blocks) kernel.freeNonPaged(block);
  EXPECT_EQ(kernel.lookasideBytes(), LinuxKernel::kLookasideBytes);
  // What it keeps is handed out again, each block once.
  std::vector<void*> again;
  for (size_t i = 0; i < blocks.size(); ++i) again.push_back(kernel.allocateNonPaged(kBytes));
  std::sort(again.begin(), again.end());
  EXPECT_EQ(std::adjacent_find(again.begin(), again.end()), again.end());
  for (void* block : again) {
    EXPECT_TRUE(allZero(block, kBytes));
    kernel.freeNonPaged(block);
  }
}

TEST(NonPagedMemory, InjectedFailuresCountRecycledBlocksToo) {
  LinuxKernel kernel(nullptr);
  kernel.freeNonPaged(kernel.allocateNonPaged(64));
  kernel.failAllocationsFrom(2);  // the first allocation above was number 0
  void* served = kernel.allocateNonPaged(64);
  EXPECT_NE(served, nullptr);
  EXPECT_EQ(kernel.allocateNonPaged(64), nullptr);
  kernel.failAllocationsFrom(-1);
  kernel.freeNonPaged(served);
  EXPECT_EQ(kernel.lookasideBytes(), 64u);
}

}  // namespace
}  // namespace norix::host
