#pragma once
// A scripted driver behind the console's pages: it keeps a routing matrix and
// a status record, answers GET and FORMAT_GET from them, and records every
// table and format setting sent.
#include <cstring>
#include <mutex>
#include <vector>

#include "common/control_records.h"
#include "common/routing_table.h"
#include "service_console/console_device.h"

namespace norix::console::testing {

class FakeConsoleDevice : public ConsoleDevice {
 public:
  int sendWireRequest(const uint8_t* request, uint8_t* reply) override {
    std::lock_guard lock(mutex);
    int32_t command = 0;
    std::memcpy(&command, request, sizeof command);
    if (command == WIRE_GET_ROUTING) {
      ++gets;
      if (failGet) return -2;
      std::memcpy(reply, table.cells.data(), kRoutingTableBytes);
      return 0;
    }
    if (command == WIRE_SET_ROUTING) {
      RoutingTable sent;
      std::memcpy(sent.cells.data(), request + 4, kRoutingTableBytes);
      sets.push_back(sent);
      if (failSet) return -2;
      table = sent;
      return 0;
    }
    return -2;
  }

  int sendFormatRequest(const uint8_t* request, uint8_t* reply) override {
    std::lock_guard lock(mutex);
    FormatRequest format{};
    std::memcpy(&format, request, sizeof format);
    if (format.command == FORMAT_GET && format.item == ITEM_STATUS) {
      ++statusReads;
      if (failStatus) return -2;
      std::memcpy(reply, status.words, sizeof status.words);
      return 0;
    }
    formatSets.push_back(format);
    return 0;
  }

  std::mutex mutex;  // the info page's thread reads the status concurrently
  RoutingTable table;
  bool failGet = false, failSet = false, failStatus = false;
  int gets = 0;
  std::vector<RoutingTable> sets;
  StatusRecord status{};
  int statusReads = 0;
  std::vector<FormatRequest> formatSets;
};

}  // namespace norix::console::testing
