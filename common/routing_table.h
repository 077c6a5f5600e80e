#pragma once
// The routing matrix the mixer mixes by: 576 cells, one per (destination channel,
// source channel) pair; a non-zero cell routes at unity gain.
#include <array>
#include <cstddef>
#include <cstdint>

namespace norix {

enum RoutingDestination : int { kWinIn = 0, kAsioIn = 1, kDeviceOut = 2 };
enum RoutingSource : int { kWinOut = 0, kAsioOut = 1, kDeviceIn = 2 };

inline constexpr int kRoutingGroups = 3;
inline constexpr int kRoutingChannels = 8;
inline constexpr size_t kRoutingCells = 576;
inline constexpr size_t kRoutingTableBytes = kRoutingCells * 4;

// Labels of the destination blocks and source groups, shown wherever routing is.
inline constexpr const char* kDestinationLabels[kRoutingGroups] = {"WIN IN", "ASIO IN", "DEVICE OUT"};
inline constexpr const char* kSourceLabels[kRoutingGroups] = {"WIN OUT", "ASIO OUT", "DEVICE IN"};

struct RoutingTable {
  std::array<uint32_t, kRoutingCells> cells{};

  // Channels count from 0 here; the labels shown to users count from 1.
  static constexpr size_t cellIndex(int destination, int destinationChannel, int source, int sourceChannel) {
    return size_t(((destination * kRoutingChannels + destinationChannel) * kRoutingGroups + source) *
                      kRoutingChannels +
                  sourceChannel);
  }

  bool routed(int destination, int destinationChannel, int source, int sourceChannel) const {
    return cells[cellIndex(destination, destinationChannel, source, sourceChannel)] != 0;
  }

  // The six routes every new device starts with: device inputs 1-2 to Windows
  // capture pair 1; Windows playback pairs 1 and 2 summed onto device outputs 1-2.
  static RoutingTable defaults();
};
static_assert(sizeof(RoutingTable) == kRoutingTableBytes);

static_assert(RoutingTable::cellIndex(kWinIn, 0, kDeviceIn, 0) == 16);
static_assert(RoutingTable::cellIndex(kWinIn, 1, kDeviceIn, 1) == 41);
static_assert(RoutingTable::cellIndex(kDeviceOut, 0, kWinOut, 0) == 384);
static_assert(RoutingTable::cellIndex(kDeviceOut, 0, kWinOut, 2) == 386);
static_assert(RoutingTable::cellIndex(kDeviceOut, 1, kWinOut, 1) == 409);
static_assert(RoutingTable::cellIndex(kDeviceOut, 1, kWinOut, 3) == 411);

}  // namespace norix
