// The control channel's records are a wire format: sizes, offsets and the
// routing cell numbers are fixed by what clients send.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "common/control_records.h"
#include "common/routing_table.h"

namespace norix {
namespace {

// Pins down what both ends of the control channel must agree on: the cells set in the default
// routing table, the numbering of its cells, and the checked copying of records to and from raw
// buffers. The whole table is walked in both routing tests, so a stray or missing cell fails and
// not just the listed ones.
TEST(RoutingTable, DefaultsHoldExactlyTheSixDocumentedCells) {
  const RoutingTable table = RoutingTable::defaults();
  const std::set<size_t> expected = {16, 41, 384, 386, 409, 411};
  for (size_t cell = 0; cell < kRoutingCells; ++cell)
    EXPECT_EQ(table.cells[cell], expected.count(cell) ? 1u : 0u) << "cell " << cell;
}

TEST(RoutingTable, CellIndexCoversEveryCellOnce) {
  std::vector<int> seen(kRoutingCells, 0);
  for (int d = 0; d < kRoutingGroups; ++d)
    for (int dc = 0; dc < kRoutingChannels; ++dc)
      for (int s = 0; s < kRoutingGroups; ++s)
        for (int sc = 0; sc < kRoutingChannels; ++sc) ++seen[RoutingTable::cellIndex(d, dc, s, sc)];
  // A count of 1 everywhere means that no two combinations share a cell and none is left out.
  for (size_t cell = 0; cell < kRoutingCells; ++cell) EXPECT_EQ(seen[cell], 1) << "cell " << cell;
}

TEST(Records, CheckedAccessRefusesShortBuffers) {
  uint8_t buffer[sizeof(FormatRequest)] = {3, 0, 0, 0, 1, 0, 0, 0, 0x80, 0xBB, 0, 0};
  FormatRequest request{};
  EXPECT_FALSE(readRecord(buffer, sizeof buffer - 1, request));
  // A null buffer is refused even though the length given would be enough.
  EXPECT_FALSE(readRecord<FormatRequest>(nullptr, 64, request));
  ASSERT_TRUE(readRecord(buffer, sizeof buffer, request));
  EXPECT_EQ(request.command, FORMAT_SET);
  EXPECT_EQ(request.item, ITEM_SAMPLE_RATE);
  // The bytes 80 BB 00 00, low byte first, are 0xBB80 = 48000.
  EXPECT_EQ(request.value, 48000);

  StatusRecord status{};
  status.words[StatusRecord::kVersionCode] = kDriverVersionCode;
  uint8_t reply[64];
  std::memset(reply, 0xEE, sizeof reply);
  EXPECT_FALSE(writeRecord(reply, 63, status));
  EXPECT_EQ(reply[0], 0xEE) << "a refused write leaves the buffer untouched";
  ASSERT_TRUE(writeRecord(reply, sizeof reply, status));
  // The version code starts at byte 32 of the record, low byte first.
  EXPECT_EQ(reply[32], 109);
}

}  // namespace
}  // namespace norix
