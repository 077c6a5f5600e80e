/*
 * Starts from an all-zero matrix and sets single cells to 1, finding each through cellIndex so the
 * layout stays defined in one place.
 */
#include "common/routing_table.h"

namespace norix {

RoutingTable RoutingTable::defaults() {
  RoutingTable table;
  table.cells[cellIndex(kWinIn, 0, kDeviceIn, 0)] = 1;
  table.cells[cellIndex(kWinIn, 1, kDeviceIn, 1)] = 1;
  table.cells[cellIndex(kDeviceOut, 0, kWinOut, 0)] = 1;
  table.cells[cellIndex(kDeviceOut, 0, kWinOut, 2)] = 1;
  table.cells[cellIndex(kDeviceOut, 1, kWinOut, 1)] = 1;
  table.cells[cellIndex(kDeviceOut, 1, kWinOut, 3)] = 1;
  return table;
}

}  // namespace norix
