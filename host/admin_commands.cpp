// The admin socket's command interpreter: plugging, re-enumerating and faulting the
// virtual devices, and their counters.
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "device/descriptors.h"
#include "device/hid_admin.h"
#include "host/driver_counters.h"
#include "host/plug_instance.h"
#include "host/plug_manager.h"

namespace norix::host {

using namespace norix::platform;

namespace {

// What an injected transfer fault completes with: what the USB stack reports
// for a transfer that failed on the bus.
constexpr NtStatus kInjectedFaultStatus = STATUS_UNSUCCESSFUL;

// Words are split on whitespace with no quoting, so an argument cannot contain a space. A blank
// line gives no words.
std::vector<std::string> splitWords(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// Base 0 accepts decimal, 0x hexadecimal and 0-prefixed octal: 0x81 gives 129 and 010 gives 8. The
// whole word must be a number, a minus sign is refused because strtoul would wrap it, and value is
// left untouched on failure.
bool parseCount(const std::string& text, uint32_t& value) {
  char* end = nullptr;
  const unsigned long n = std::strtoul(text.c_str(), &end, 0);
  if (text.empty() || *end != '\0' || n > 0xFFFFFFFFul || text[0] == '-') return false;
  value = uint32_t(n);
  return true;
}

}  // namespace

// Takes mutex_ itself, so callers come without it. The returned shared pointer keeps the cable
// alive after the lock is gone. An empty selector means the first cable; otherwise the first one
// whose current instance name or number matches, so a cable with no current instance is reached by
// number only.
std::shared_ptr<PlugManager::Cable> PlugManager::findCable(const std::string& selector, std::string& error) {
  std::lock_guard lock(mutex_);
  if (cables_.empty()) {
    error = "no virtual device";
    return nullptr;
  }
  if (selector.empty()) return cables_.front();
  for (const auto& cable : cables_)
    if ((cable->current && cable->current->name == selector) || std::to_string(cable->number) == selector)
      return cable;
  error = "no device " + selector;
  return nullptr;
}

// Tests the verbs in turn and answers with one text. mutex_ is held while cables_ or a cable's
// current instance is read, and released before the calls into a device, plugCable or drain.
std::string PlugManager::command(const std::string& line) {
  const std::vector<std::string> words = splitWords(line);
  if (words.empty()) return "error empty command";
  const std::string& verb = words[0];
  std::string error;

  if (verb == "list") {
    std::string text = "ok";
    std::lock_guard lock(mutex_);
    for (const auto& cable : cables_) {
      text += "\n" + std::to_string(cable->number) + " " + std::string(cable->options.model->name) + " ";
      if (!cable->current) {
        text += "unplugged";
        continue;
      }
      text += cable->current->name + " " +
              (cable->current->mode == device::DeviceMode::Firmware ? "firmware" : "normal");
    }
    return text;
  }

  if (verb == "plug") {
    // "plug": the first device is plugged again (unplugged first when it is plugged: a
    // replug); "plug MODEL": a new device.
    if (words.size() >= 2) {
      const device::Model* model = device::findModel(words[1]);
      if (model == nullptr) return "error unknown model " + words[1];
      CableOptions options;
      {
        std::lock_guard lock(mutex_);
        // A new device takes over the first cable's options and then gets its own model;
        // recordPath is cleared so that the two do not share one.
        if (!cables_.empty()) options = cables_.front()->options;
      }
      options.model = model;
      options.recordPath.clear();
      if (!plugCable(options, error)) return "error " + error;
      return "ok";
    }
    std::shared_ptr<Cable> first;
    {
      std::lock_guard lock(mutex_);
      if (!cables_.empty()) first = cables_.front();
    }
    // With no cable yet, a bare plug creates an r700 with otherwise default options.
    if (!first) {
      CableOptions options;
      options.model = device::findModel("r700");
      if (!plugCable(options, error)) return "error " + error;
      return "ok";
    }
    first->device->plug(first->options.model->firmwareState ? device::DeviceMode::Firmware
                                                             : device::DeviceMode::Normal);
    drain();
    return "ok";
  }

  // These verbs are handled before the selector below is worked out, because hidCommand gets all
  // the words and asks for the device through the callback. A cable without HID yields null with
  // its own reason in why.
  if (device::isHidCommand(verb)) {
    return device::hidCommand(words, [this](const std::string& selector, std::string& why) {
      std::shared_ptr<Cable> cable = findCable(selector, why);
      if (cable && !cable->hid) why = "the device has no HID interface";
      return cable ? cable->hid : nullptr;
    });
  }

  // The device follows the verb, or the verb's argument when it takes one: "unplug vdev2" reads
  // words[1], "stall in vdev2" reads words[2]. A missing word gives an empty selector, hence the
  // first device.
  const std::string selector = [&] {
    const size_t at = verb == "fail-input" || verb == "fail-output" || verb == "stall" ? 2 : 1;
    return words.size() > at ? words[at] : std::string();
  }();

  if (verb == "unplug" || verb == "firmware" || verb == "normal") {
    std::shared_ptr<Cable> cable = findCable(selector, error);
    if (!cable) return "error " + error;
    if (verb == "unplug") {
      if (!cable->device->attached()) return "error device is not plugged";
      cable->device->unplug();
    } else {
      if (!cable->device->attached()) return "error device is not plugged";
      cable->device->reenumerate(verb == "firmware" ? device::DeviceMode::Firmware : device::DeviceMode::Normal);
    }
    drain();
    return "ok";
  }

  if (verb == "counters") {
    std::shared_ptr<Cable> cable = findCable(selector, error);
    if (!cable) return "error " + error;
    std::shared_ptr<Instance> instance;
    {
      std::lock_guard lock(mutex_);
      instance = cable->current;
    }
    // Holding the instance keeps its context alive while the counters are read.
    if (!instance) return "error device is not plugged";
    if (instance->context == nullptr) return "error the driver did not add " + instance->name;
    std::string text = counterLines(*instance->context);
    // The device's side of the cable: what its own loopback holds, so that a round trip
    // measured through it can be told from the driver's part.
    text += "device-loopback-delay " + std::to_string(cable->device->counters().loopbackDelayFrames) + "\n";
    if (endpoints_ != nullptr) text += endpoints_->counterLines(instance->name);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return "ok\n" + text;
  }

  if (verb == "fail-input" || verb == "fail-output") {
    uint32_t count = 0;
    // The count is required and comes first: "fail-input vdev2" is refused, because vdev2 is not a
    // number.
    if (words.size() < 2 || !parseCount(words[1], count)) return "error " + verb + " needs a count";
    std::shared_ptr<Cable> cable = findCable(selector, error);
    if (!cable) return "error " + error;
    if (verb == "fail-input")
      cable->device->failNextInputTransfers(count, kInjectedFaultStatus);
    else
      cable->device->failNextOutputTransfers(count, kInjectedFaultStatus);
    return "ok";
  }

  if (verb == "stall") {
    if (words.size() < 2) return "error stall needs an endpoint (in, out, int-in, int-out or an address)";
    std::shared_ptr<Cable> cable = findCable(selector, error);
    if (!cable) return "error " + error;
    uint32_t address = 0;
    // A number is taken as the address as it stands, without looking it up in the descriptors; a
    // word such as int-in fails to parse and is searched for by type and direction.
    if (!parseCount(words[1], address)) {
      const device::DescriptorSet set = cable->device->descriptors();
      const device::ParsedConfiguration config =
          device::parseConfiguration(set.configuration.data(), set.configuration.size());
      const bool wantIn = words[1] == "in" || words[1] == "int-in";
      const uint8_t wantType = words[1] == "in" || words[1] == "out" ? 1 : 3;  // isochronous or interrupt
      if (words[1] != "in" && words[1] != "out" && words[1] != "int-in" && words[1] != "int-out")
        return "error unknown endpoint " + words[1];
      // 0x100 is one above the largest address byte, so it marks nothing found and lets the first
      // matching endpoint win. For "in", an isochronous endpoint at 0x81 matches: its type bits
      // are 1 and bit 0x80 is set.
      address = 0x100;
      for (const auto& interface : config.interfaces)
        for (const auto& endpoint : interface.endpoints)
          if (address == 0x100 && (endpoint.attributes & 3) == wantType && bool(endpoint.address & 0x80) == wantIn)
            address = endpoint.address;
      if (address == 0x100) return "error the device has no " + words[1] + " endpoint";
    }
    // Catches typed numbers such as 0x100, which the cast to uint8_t would turn into endpoint 0.
    if (address > 0xFF) return "error endpoint address out of range";
    cable->device->stallEndpoint(uint8_t(address));
    char text[16];
    std::snprintf(text, sizeof text, "ok 0x%02X", address);
    return text;
  }

  return "error unknown command " + verb;
}

}  // namespace norix::host
