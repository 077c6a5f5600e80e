#pragma once
// The requests the console's pages and threads send to the driver. In the
// program it is the main component's ControlDevice; page tests put a
// scripted device behind it. Results are ControlDevice's: 0 success,
// -2 the request failed, -1 no handle.
//
// Called from the message thread, the info page's status thread and the
// watchdog thread at once.
#include <cstdint>

#include "common/control_device.h"
#include "common/control_records.h"

namespace norix::console {

class ConsoleDevice {
 public:
  virtual ~ConsoleDevice() = default;
  // kWireRequestBytes in and out.
  virtual int sendWireRequest(const uint8_t* request, uint8_t* reply) = 0;
  // kFormatRequestBytes in and out.
  virtual int sendFormatRequest(const uint8_t* request, uint8_t* reply) = 0;
};

class ControlDeviceRequests : public ConsoleDevice {
 public:
  explicit ControlDeviceRequests(ControlDevice& device) : device_(device) {}
  int sendWireRequest(const uint8_t* request, uint8_t* reply) override {
    return device_.sendWireRequest(request, reply);
  }
  int sendFormatRequest(const uint8_t* request, uint8_t* reply) override {
    return device_.sendFormatRequest(request, reply);
  }

 private:
  ControlDevice& device_;
};

// FORMAT_GET ITEM_STATUS; true with the record filled when the request succeeded.
bool readStatus(ConsoleDevice& device, StatusRecord& status);
// FORMAT_SET of one item; the send result.
int setFormat(ConsoleDevice& device, int32_t item, int32_t value);

}  // namespace norix::console
