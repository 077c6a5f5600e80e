// norixctl: the driver's control channel from the command line. Every request
// goes through ControlDevice, as the programs' requests do; device commands go
// to norixd's admin socket.
//
// Exit status: 0 success, 1 the device was not found or refused (one line on
// standard error names the NT status), 2 usage error.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/control_device.h"
#include "common/control_records.h"
#include "common/device_interfaces.h"
#include "common/routing_table.h"
#include "common/status_text.h"
#include "common/wire_format.h"

namespace {

using namespace norix;

// Printed on standard output with exit status 0 by --help, -h and help. Some numbers are repeated
// here from the code: the 300 ms of the watch, the default of 20 seconds, the 2304 bytes of a
// table, the limit of 64 on LENGTH. A change to one of them in the code has to be made here too.
constexpr const char kUsage[] =
    "usage: norixctl [--runtime-dir DIR] [--timeout SECONDS] COMMAND\n"
    "\n"
    "commands:\n"
    "  devices                     the devices found: instance, service, friendly name, control path,\n"
    "                              where norixd publishes the audio endpoints (PipeWire nodes, JACK clients)\n"
    "  status [--raw] [--watch]    the driver's status; --raw: the 16 words in decimal on one line;\n"
    "                              --watch: again every 300 ms until interrupted\n"
    "  set rate|asiobuf|usbbuf|voicecut|dodge|mic|music|rec VALUE\n"
    "  stop-streams | reset-asio\n"
    "  routing show                one line per routed cell, e.g. \"DEVICE IN 1 -> WIN IN 1\"\n"
    "  routing dump | routing load FILE\n"
    "                              the 2304-byte table to standard output / from a file\n"
    "  routing connect SRC CH DST CH | routing disconnect SRC CH DST CH | routing clear\n"
    "                              SRC: WIN OUT, ASIO OUT, DEVICE IN; DST: WIN IN, ASIO IN, DEVICE OUT\n"
    "                              (any case; spaces, '-' or '_' between the words, or quoted); CH 1 to 8\n"
    "  report read | report write HEX | pipe-status\n"
    "                              8-byte reports of the HID interrupt pipes\n"
    "  control-transfer KIND REQUEST VALUE INDEX LENGTH in|out [HEX]\n"
    "                              a control request passed through to the device (LENGTH at most 64)\n"
    "  device plug|unplug|firmware|fail-input N|fail-output N\n"
    "                              the first virtual device, through norixd's admin socket;\n"
    "                              plug plugs it again (unplugging it first when it is plugged),\n"
    "                              firmware re-enumerates into the firmware state, or back out of it\n"
    "  device counters [DEVICE]    the driver's counters, one \"NAME VALUE\" line each, e.g.\n"
    "                              \"blocks-mixed 1234\"; DEVICE: an instance (vdev2) or cable number\n"
    "\n"
    "The device directory is DIR, else $NORIX_RUNTIME_DIR, else $XDG_RUNTIME_DIR/norix.\n"
    "Every request waits at most SECONDS (default 20) for norixd to answer.\n"
    "The device directory, its sockets and the norixd answering must be this user's own;\n"
    "anything else is refused (exit status 1).\n"
    "Exit status: 0 success, 1 the device was not found or refused the request, 2 usage error.\n";

// Waited in slices of 10 ms, so 30 slices make one period.
constexpr int kStatusWatchPeriodMs = 300;

// Thrown by usage() from any depth and caught in main, which turns it into exit status 2. Failures
// that are not the command line's fault don't use it; they go through failure() and return 1.
struct UsageError {
  std::string message;
};

// Being noreturn, it may end a function that returns a value, as in set() and routing(), and the
// code after a failed check can rely on that check having passed.
[[noreturn]] void usage(const std::string& message) { throw UsageError{message}; }

// Returns 1 in every case, so a caller can print the reason and leave with the right exit status
// in one statement: return failure(...).
int failure(const std::string& message) {
  std::fprintf(stderr, "norixctl: %s\n", message.c_str());
  return 1;
}

// The cast to unsigned prints the bit pattern, so a status with its top bit set appears as eight
// hex digits starting with 8 or higher and not as a negative number.
std::string statusText(NtStatus status) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%08X", unsigned(status));
  return text;
}

// Base 0 lets strtoll take decimal, 0x hex and octal with a leading 0: "16", "0x10" and "020" all
// give 16. The whole text must be used up, so "12x" fails. Empty text is refused first, because
// strtoll would stop on its terminator and pass as 0. errno is cleared beforehand since strtoll
// sets it only on overflow and leaves it alone on success.
bool parseInt(const std::string& text, long long& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  value = std::strtoll(text.c_str(), &end, 0);
  return errno == 0 && *end == '\0';
}

// Accepts both the signed and the unsigned 32-bit range, and values above INT32_MAX wrap to
// negative: 0xFFFFFFFF comes back as -1. Callers that need a narrower range must therefore test
// for negative values too, as controlTransfer does.
int32_t intArgument(const std::string& text, const char* what) {
  long long value = 0;
  if (!parseInt(text, value) || value < INT32_MIN || value > UINT32_MAX) usage(std::string(what) + " must be a number: " + text);
  return int32_t(value);
}

// Hex bytes: pairs of hex digits, optionally after "0x", with spaces or ':' between them.
std::vector<uint8_t> hexArgument(const std::string& text) {
  // Separators are dropped first, so the prefix test and the digit count see digits alone:
  // "0x01:02 03" becomes "010203" and then the bytes 1, 2, 3. Only one leading 0x is removed; a
  // second one further on leaves an x behind and is refused as not hex.
  std::string digits;
  for (char c : text)
    if (c != ' ' && c != ':') digits.push_back(c);
  if (digits.rfind("0x", 0) == 0 || digits.rfind("0X", 0) == 0) digits.erase(0, 2);
  for (char c : digits)
    if (!std::isxdigit(static_cast<unsigned char>(c))) usage("not hex: " + text);
  // Checked before the loop below, which reads two digits at a time and would run past the end on
  // an odd count.
  if (digits.size() % 2 != 0) usage("hex bytes need an even number of digits: " + text);
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < digits.size(); i += 2) {
    const char pair[3] = {digits[i], digits[i + 1], 0};
    bytes.push_back(uint8_t(std::strtoul(pair, nullptr, 16)));
  }
  return bytes;
}

// Writes lower-case pairs with one space between them, e.g. "01 ff". The four characters of pair
// are exactly a space, two digits and the terminator. hexArgument reads this form back.
std::string hexBytes(const uint8_t* bytes, size_t count) {
  std::string text;
  char pair[4];
  for (size_t i = 0; i < count; ++i) {
    std::snprintf(pair, sizeof pair, i == 0 ? "%02x" : " %02x", bytes[i]);
    text += pair;
  }
  return text;
}

// How long norixctl waits for norixd to take a request and answer it (--timeout), on
// the admin socket and the device's control socket alike; a replug or
// re-enumeration takes well under a second.
int gAdminTimeoutMs = 20000;

// The division loses nothing: the time-out is 20000 or a whole number of seconds times 1000.
std::string timedOutText() { return "norixd did not answer within " + std::to_string(gAdminTimeoutMs / 1000) + " s"; }

// A failed request: a time-out, a refused device, or the driver's status.
int requestFailure(NtStatus status) {
  // A time-out gets the same wording as one on the admin socket, without a status number.
  if (status == STATUS_IO_TIMEOUT) return failure(timedOutText());
  // The statuses a setting that could not be stored comes back with.
  const char* why = status == STATUS_DISK_FULL               ? " (the settings store is full)"
                    : status == STATUS_MEDIA_WRITE_PROTECTED ? " (the settings store is read-only)"
                    : status == STATUS_DEVICE_BUSY           ? " (the settings store is busy)"
                                                             : "";
  return failure("request failed with status " + statusText(status) + why);
}

// --- the control device ------------------------------------------------------------------

class Client {
 public:
  // The time-out is copied into the device here, so --timeout must have been read before a Client
  // is made; run() keeps that order. Nothing is opened yet.
  explicit Client(std::string runtimeDir) : device_(ControlVariant::ServiceConsole, std::move(runtimeDir)) {
    device_.setRequestTimeout(gAdminTimeoutMs);
  }

  // The device is opened by the first request, so that every argument was
  // checked before anything is looked for.
  int ensureOpen() {
    // Opens on first use and returns 0 at once when already open. After a failed open, a refusal
    // text tells a device that was found but turned down from one that isn't there.
    if (device_.isOpen() || reopen()) return 0;
    if (!device_.refusal().empty()) return failure("refused: " + device_.refusal());
    return failure("device not found");
  }

  // For a watch: a device that was removed or replaced by a new appearance (its control
  // socket gone or made anew) is dropped, so the next request opens the one there now.
  void followReplacement() {
    // With nothing open there is no earlier socket to compare with, and the next request opens the
    // device anyway.
    if (!device_.isOpen()) return;
    struct stat now {};
    // Inode and device number are compared together, because an inode number is unique only within
    // one file system. A socket made anew under the same path normally differs here although the
    // path is unchanged.
    if (::stat(device_.devicePath().c_str(), &now) != 0 || now.st_ino != opened_.st_ino ||
        now.st_dev != opened_.st_dev)
      device_.close();
  }

  // Without a message: true when the device is open or could be opened now.
  bool tryOpen() { return device_.isOpen() || reopen(); }

  // Each returns 0 or the failure's exit status after printing it.
  int format(int32_t command, int32_t item, int32_t value, uint8_t (&reply)[kFormatRequestBytes]) {
    // Three 32-bit words at offsets 0, 4 and 8: command, item, value. The rest of the request
    // stays zero. The reply is cleared before opening is tried, so a caller never sees
    // uninitialized bytes, even after a failure.
    uint8_t request[kFormatRequestBytes] = {};
    storeI32(request, command);
    storeI32(request + 4, item);
    storeI32(request + 8, value);
    std::memset(reply, 0, sizeof reply);
    if (int rc = ensureOpen()) return rc;
    NtStatus status = STATUS_SUCCESS;
    if (device_.sendFormatRequest(request, reply, &status) != 0) return requestFailure(status);
    return 0;
  }

  // The array references fix both buffers to the full request size at compile time; a shorter
  // buffer does not compile.
  int wire(uint8_t (&request)[kWireRequestBytes], uint8_t (&reply)[kWireRequestBytes]) {
    if (int rc = ensureOpen()) return rc;
    NtStatus status = STATUS_SUCCESS;
    if (device_.sendWireRequest(request, reply, &status) != 0) return requestFailure(status);
    return 0;
  }

  // Takes plain pointers, so the compiler doesn't check sizes: both buffers must hold
  // kWireControlRequestBytes, the length passed to sendRequest.
  int controlTransfer(const uint8_t* request, uint8_t* reply) {
    if (int rc = ensureOpen()) return rc;
    NtStatus status = STATUS_SUCCESS;
    if (device_.sendRequest(IOCTL_WIRE_CHANNEL, request, reply, uint32_t(kWireControlRequestBytes), &status) != 0)
      return requestFailure(status);
    return 0;
  }

  // The record is filled only on success. On a non-zero return it still holds what the caller put
  // there, so test the result first.
  int readStatus(StatusRecord& record) {
    uint8_t reply[kFormatRequestBytes];
    if (int rc = format(FORMAT_GET, ITEM_STATUS, 0, reply)) return rc;
    readRecord(reply, sizeof reply, record);
    return 0;
  }

  // In the reply the cells start at offset 0, while the request of writeRouting has its command
  // word there. Cell 1 is thus read from offset 4 here but written at offset 8 there.
  int readRouting(RoutingTable& table) {
    uint8_t request[kWireRequestBytes] = {};
    uint8_t reply[kWireRequestBytes] = {};
    storeI32(request, WIRE_GET_ROUTING);
    if (int rc = wire(request, reply)) return rc;
    for (size_t i = 0; i < kRoutingCells; ++i) table.cells[i] = loadU32(reply + 4 * i);
    return 0;
  }

  // The command word takes the first four bytes, so cell i goes to offset 4 + 4 * i. The table is
  // sent whole: a caller that wants to change one cell must fill in the others from readRouting
  // first.
  int writeRouting(const RoutingTable& table) {
    uint8_t request[kWireRequestBytes] = {};
    uint8_t reply[kWireRequestBytes] = {};
    storeI32(request, WIRE_SET_ROUTING);
    for (size_t i = 0; i < kRoutingCells; ++i) storeU32(request + 4 + 4 * i, table.cells[i]);
    return wire(request, reply);
  }

 private:
  // Remembers the identity of the control socket right after opening, for followReplacement to
  // compare with. If stat fails, the zeroed identity won't match a real socket, so the next check
  // of a watch drops the device and opens it again.
  bool reopen() {
    if (!device_.open()) return false;
    if (::stat(device_.devicePath().c_str(), &opened_) != 0) opened_ = {};
    return true;
  }

  ControlDevice device_;
  struct stat opened_ {};  // the control socket as it was when opened
};

// --- commands ------------------------------------------------------------------------------

int listDevices(const std::string& runtimeDir) {
  // A refusal is reported ahead of an empty result, so the user learns that something was found
  // and turned down instead of reading "device not found".
  std::string refusal;
  auto set = devices::DeviceInfoSet::getClassDevices(runtimeDir, devices::kAudioCategory, {},
                                                     devices::DIGCF_PRESENT | devices::DIGCF_DEVICEINTERFACE, &refusal);
  if (!refusal.empty()) return failure("refused: " + refusal);
  if (!set || set->devices().empty()) return failure("device not found");
  // Where norixd publishes the devices' audio endpoints ("PipeWire nodes", "JACK clients", ...).
  std::string endpoints;
  // One line for the whole runtime directory, repeated for every device. A missing or empty file
  // leaves the string empty and is shown as "-".
  std::getline(std::ifstream(runtimeDir + "/norixd.endpoints"), endpoints);
  if (endpoints.empty()) endpoints = "-";
  // One line of five tab-separated fields per device. Absent values are printed as "-", so the
  // number of fields stays the same for a script that splits on tabs.
  for (uint32_t d = 0; d < set->devices().size(); ++d) {
    const devices::DeviceRecord& record = set->devices()[d];
    devices::DeviceInfoData info{d};
    devices::DeviceInterfaceData interface;
    std::string control = "-";
    // Only the first interface of the device, index 0, is asked for. The control path stays "-" if
    // any step fails: no interface, no detail, or no control path derived from it.
    if (set->enumDeviceInterfaces(&info, devices::kAudioCategory, 0, interface)) {
      char path[kDevicePathChars] = {};
      if (set->getDeviceInterfaceDetail(interface, path, sizeof path, nullptr))
        control = controlDevicePath(path).value_or("-");
    }
    std::printf("%s\t%s\t%s\t%s\t%s\n", record.instanceId.c_str(), record.hasService ? record.service.c_str() : "-",
                record.hasFriendlyName ? record.friendlyName.c_str() : "-", control.c_str(), endpoints.c_str());
  }
  return 0;
}

// Set by the signal handler and polled by the loops in status(). volatile sig_atomic_t is the type
// a handler may portably write.
volatile sig_atomic_t gInterrupted = 0;

// Without --watch the body runs once and its result is the exit status. With it the loop goes on
// until SIGINT or SIGTERM, which count as a normal end with status 0. A request that fails on an
// open device ends the watch with status 1.
int status(Client& client, const std::vector<std::string>& args) {
  bool raw = false;
  bool watch = false;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--raw")
      raw = true;
    else if (args[i] == "--watch")
      watch = true;
    else
      usage("unknown status option " + args[i]);
  }
  if (watch) {
    // Installed only for a watch; a single status keeps the default action, so Ctrl-C stops it at
    // once even while it waits for an answer.
    struct sigaction action {};
    action.sa_handler = [](int) { gInterrupted = 1; };
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
  }
  // True while the device is missing, so the waiting message appears once per absence and not on
  // every attempt.
  bool away = false;
  do {
    StatusRecord record{};
    if (watch) {
      // Follow the device: a removed one is left, and the one that comes back is watched.
      client.followReplacement();
      if (!client.tryOpen()) {
        if (!away) std::fprintf(stderr, "norixctl: device not found, waiting for it\n");
        away = true;
        for (int waited = 0; !gInterrupted && waited < kStatusWatchPeriodMs; waited += 10)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // In a do-while loop, continue goes to the condition, so an interrupt during the wait
        // still ends the loop.
        continue;
      }
      // Armed again, so the next removal prints its message anew.
      away = false;
    }
    if (int rc = client.readStatus(record)) return rc;
    if (raw) {
      for (int i = 0; i < StatusRecord::kWordCount; ++i) std::printf(i == 0 ? "%u" : " %u", record.words[i]);
      std::printf("\n");
    } else {
      std::fputs(statusInfoText(record).c_str(), stdout);
      if (watch) std::printf("\n");
    }
    // Standard output is fully buffered when it goes to a pipe or a file; without the flush a
    // reader of a watch would get the records late and in large lumps.
    std::fflush(stdout);
    // Sleeping in 10 ms slices lets an interrupt take effect within about one slice instead of a
    // whole period.
    for (int waited = 0; watch && !gInterrupted && waited < kStatusWatchPeriodMs; waited += 10)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (watch && !gInterrupted);
  return 0;
}

int set(Client& client, const std::vector<std::string>& args) {
  if (args.size() != 3) usage("set needs a setting and a value");
  // One row per setting: its name on the command line, the item sent to the driver, the test a
  // value must pass and the wording of that range. A new setting needs a row here and its name in
  // kUsage.
  struct Setting {
    const char* name;
    FormatItem item;
    bool (*valid)(int32_t);
    const char* range;  // named in the refusal
  };
  static constexpr Setting kSettings[] = {
      {"rate", ITEM_SAMPLE_RATE, validRate, "44100, 48000 or 96000"},
      {"asiobuf", ITEM_ASIO_BUFFER, validAsioBuffer, "32, 64, 128, 256 or 512"},
      {"usbbuf", ITEM_USB_BUFFER, validUsbBuffer, "1 to 8"},
      {"voicecut", ITEM_VOICE_CUT, [](int32_t v) { return v == 0 || v == 1; }, "on, off, 1 or 0"},
      {"dodge", ITEM_DODGE, [](int32_t v) { return v == 0 || v == 1; }, "on, off, 1 or 0"},
      {"mic", ITEM_MIC_VOLUME, validLevel, "0 to 100"},
      {"music", ITEM_MUSIC_VOLUME, validLevel, "0 to 100"},
      {"rec", ITEM_REC_VOLUME, validLevel, "0 to 100"},
  };
  for (const Setting& setting : kSettings) {
    if (args[1] != setting.name) continue;
    // The driver leaves a setting unchanged for a value outside its range and
    // still succeeds, so such a value is refused here, before anything is sent.
    const std::string& text = args[2];
    const bool isSwitch = setting.item == ITEM_VOICE_CUT || setting.item == ITEM_DODGE;
    // Parsed as long long and range-checked before the cast, because a cast could turn a wrong
    // number into a valid one: 4294967297 would become 1 and pass for voicecut. Numbers may be
    // hex, so "rate 0xBB80" sets 48000.
    long long number = 0;
    int32_t value = 0;
    if (isSwitch && (text == "on" || text == "off"))
      value = text == "on" ? 1 : 0;
    else if (parseInt(text, number) && number >= INT32_MIN && number <= INT32_MAX && setting.valid(int32_t(number)))
      value = int32_t(number);
    else
      usage(std::string(setting.name) + " must be " + setting.range + ": " + text);
    uint8_t reply[kFormatRequestBytes];
    return client.format(FORMAT_SET, setting.item, value, reply);
  }
  usage("unknown setting " + args[1]);
}

// "DEVICE IN", "device-in", "DeviceIn": the label's letters, any case.
int groupIndex(const std::string& text, const char* const (&labels)[kRoutingGroups]) {
  // Applied to both sides, so the labels themselves may contain spaces: "device-in" and "DEVICE
  // IN" both become "DEVICEIN".
  auto letters = [](const std::string& s) {
    std::string out;
    for (char c : s)
      if (c != ' ' && c != '-' && c != '_') out.push_back(char(std::toupper(static_cast<unsigned char>(c))));
    return out;
  };
  for (int i = 0; i < kRoutingGroups; ++i)
    if (letters(text) == letters(labels[i])) return i;
  // Also the result for empty text, which parseRoute gets when a channel number stands where a
  // label should.
  return -1;
}

// Reads "SRC CH DST CH", where a label may span several words.
void parseRoute(const std::vector<std::string>& args, size_t from, int& source, int& sourceChannel,
                int& destination, int& destinationChannel) {
  // Shared by both lambdas, which move it forward as they consume arguments, so the four calls
  // below must stay in the order of the command line. For "routing connect DEVICE IN 1 WIN IN 2"
  // it starts at 2, stands at 4 after the source label, at 5 after its channel, and ends at 8, the
  // argument count.
  size_t i = from;
  auto label = [&](const char* const (&labels)[kRoutingGroups], const char* what) {
    // Words are joined until one parses as a number, which is left for channel() to read. A label
    // can therefore never contain a word that is a number by itself.
    std::string text;
    long long number;
    while (i < args.size() && !parseInt(args[i], number)) text += (text.empty() ? "" : " ") + args[i++];
    const int index = groupIndex(text, labels);
    if (index < 0) usage(std::string("unknown ") + what + " \"" + text + "\"");
    return index;
  };
  auto channel = [&]() {
    long long number = 0;
    if (i >= args.size() || !parseInt(args[i], number) || number < 1 || number > kRoutingChannels)
      usage("channels are 1 to 8");
    ++i;
    // Channels are 1 to 8 for the user and 0 to 7 in the table; routing show adds the 1 back.
    return int(number) - 1;
  };
  source = label(kSourceLabels, "source");
  sourceChannel = channel();
  destination = label(kDestinationLabels, "destination");
  destinationChannel = channel();
  if (i != args.size()) usage("too many arguments");
}

int routing(Client& client, const std::vector<std::string>& args) {
  if (args.size() < 2) usage("routing needs show, dump, load, connect, disconnect or clear");
  const std::string& what = args[1];
  // Filled by readRouting or from a file in the branches that need its contents; clear sends it
  // just as constructed.
  RoutingTable table;
  if (what == "show" || what == "dump") {
    if (args.size() != 2) usage("routing " + what + " takes no arguments");
    if (int rc = client.readRouting(table)) return rc;
    if (what == "dump") {
      // Converted cell by cell with storeU32, the counterpart of the loadU32 in routing load, so a
      // dumped file can be loaded again.
      uint8_t bytes[kRoutingTableBytes];
      for (size_t c = 0; c < kRoutingCells; ++c) storeU32(bytes + 4 * c, table.cells[c]);
      std::fwrite(bytes, 1, sizeof bytes, stdout);
      return std::fflush(stdout) == 0 ? 0 : failure("cannot write the table");
    }
    // Destinations are the outer loops, so the sources mixed into one destination channel are
    // listed on consecutive lines, although each line names its source first.
    for (int d = 0; d < kRoutingGroups; ++d)
      for (int dc = 0; dc < kRoutingChannels; ++dc)
        for (int s = 0; s < kRoutingGroups; ++s)
          for (int sc = 0; sc < kRoutingChannels; ++sc)
            if (table.routed(d, dc, s, sc))
              std::printf("%s %d -> %s %d\n", kSourceLabels[s], sc + 1, kDestinationLabels[d], dc + 1);
    return 0;
  }
  if (what == "load") {
    if (args.size() != 3) usage("routing load needs a file");
    // Only a regular file is read, opened without waiting (a FIFO with no writer would
    // block the open for ever), and one byte more than a table at most: a longer file
    // is refused without reading it all.
    const int fd = ::open(args[2].c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return failure("cannot read " + args[2] + ": " + std::strerror(errno));
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
      ::close(fd);
      return failure("cannot read " + args[2] + ": not a regular file");
    }
    // The spare byte tells a table of the right size from a longer file: 2304 bytes read means an
    // exact fit, 2305 means there is more.
    uint8_t bytes[kRoutingTableBytes + 1];
    size_t read = 0;
    // Kept apart because close may overwrite errno before the message is made.
    int readErrno = 0;
    // read may return less than asked for, so it is repeated until the buffer is full, the file
    // ends or an error occurs. A call interrupted by a signal is simply tried again.
    while (read < sizeof bytes) {
      const ssize_t n = ::read(fd, bytes + read, sizeof bytes - read);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) readErrno = errno;
      if (n <= 0) break;
      read += size_t(n);
    }
    ::close(fd);
    if (readErrno != 0) return failure("cannot read " + args[2] + ": " + std::strerror(readErrno));
    if (read > kRoutingTableBytes)
      return failure(args[2] + " holds more than 2304 bytes, not a 2304-byte routing table");
    if (read != kRoutingTableBytes)
      return failure(args[2] + " holds " + std::to_string(read) + " bytes, not a 2304-byte routing table");
    for (size_t c = 0; c < kRoutingCells; ++c) table.cells[c] = loadU32(bytes + 4 * c);
    return client.writeRouting(table);
  }
  if (what == "clear") {
    if (args.size() != 2) usage("routing clear takes no arguments");
    return client.writeRouting(table);
  }
  if (what == "connect" || what == "disconnect") {
    int s, sc, d, dc;
    // Arguments are checked before the device is touched, so a mistyped label ends with status 2
    // even when no device is there.
    parseRoute(args, 2, s, sc, d, dc);
    if (int rc = client.readRouting(table)) return rc;
    // Only this cell changes; the others go back as they were just read. Connecting a routed cell
    // or disconnecting an unrouted one writes the same state again and succeeds.
    table.cells[RoutingTable::cellIndex(d, dc, s, sc)] = what == "connect" ? 1 : 0;
    return client.writeRouting(table);
  }
  usage("unknown routing command " + what);
}

// Serves two commands, told apart by args[0]: pipe-status, which stands alone, and report with
// read or write after it.
int report(Client& client, const std::vector<std::string>& args) {
  uint8_t request[kWireRequestBytes] = {};
  uint8_t reply[kWireRequestBytes] = {};
  if (args[0] == "pipe-status") {
    if (args.size() != 1) usage("pipe-status takes no arguments");
    storeI32(request, WIRE_PIPE_STATUS);
    if (int rc = client.wire(request, reply)) return rc;
    std::printf("%u\n", loadU32(reply));
    return 0;
  }
  if (args.size() >= 2 && args[1] == "read" && args.size() == 2) {
    storeI32(request, WIRE_REPORT_READ);
    if (int rc = client.wire(request, reply)) return rc;
    std::printf("%s\n", hexBytes(reply, kReportBytes).c_str());
    return 0;
  }
  if (args.size() == 3 && args[1] == "write") {
    const std::vector<uint8_t> bytes = hexArgument(args[2]);
    // The size must match exactly; a shorter report isn't padded.
    if (bytes.size() != kReportBytes) usage("a report is 8 bytes (16 hex digits)");
    storeI32(request, WIRE_REPORT_WRITE);
    // The driver takes the report from the reply buffer.
    std::memcpy(reply, bytes.data(), bytes.size());
    return client.wire(request, reply);
  }
  usage("report needs read, or write HEX");
}

int controlTransfer(Client& client, const std::vector<std::string>& args) {
  if (args.size() != 7 && args.size() != 8) usage("control-transfer needs KIND REQUEST VALUE INDEX LENGTH in|out [HEX]");
  const int32_t kind = intArgument(args[1], "KIND");
  const int32_t requestCode = intArgument(args[2], "REQUEST");
  const int32_t value = intArgument(args[3], "VALUE");
  const int32_t index = intArgument(args[4], "INDEX");
  const int32_t length = intArgument(args[5], "LENGTH");
  // These range checks must come before the narrowing casts below, which would otherwise drop the
  // upper bits without notice. The tests for negative values also catch large unsigned input that
  // intArgument wrapped.
  if (kind < 0 || kind > 0xFF || requestCode < 0 || requestCode > 0xFF) usage("KIND and REQUEST are bytes");
  if (value < 0 || value > 0xFFFF || index < 0 || index > 0xFFFF) usage("VALUE and INDEX are 16-bit");
  if (length < 0 || uint32_t(length) > kWireControlMaxData) usage("LENGTH is 0 to 64");
  if (args[6] != "in" && args[6] != "out") usage("direction is in or out");
  const bool in = args[6] == "in";
  std::vector<uint8_t> data;
  if (args.size() == 8) {
    if (in) usage("data goes with out only");
    data = hexArgument(args[7]);
    // HEX may be shorter than LENGTH: the record starts zeroed, so "out" with LENGTH 4 and HEX
    // "0102" sends 01 02 00 00. This limit also keeps the copy below within the 64 data bytes.
    if (data.size() > uint32_t(length)) usage("more data than LENGTH");
  }
  WireControlTransferRequest record{};
  record.command = WIRE_CONTROL_TRANSFER;
  record.requestKind = uint8_t(kind);
  record.request = uint8_t(requestCode);
  record.value = uint16_t(value);
  record.index = uint16_t(index);
  record.length = length;
  record.direction = in ? 1 : 0;
  std::memcpy(record.data, data.data(), data.size());
  uint8_t request[kWireControlRequestBytes] = {};
  uint8_t reply[kWireControlRequestBytes] = {};
  writeRecord(request, sizeof request, record);
  return client.controlTransfer(request, reply);
}

// --- admin socket -------------------------------------------------------------------------------

int admin(const std::string& runtimeDir, const std::string& command, std::string& reply) {
  // One connection carries one command and one answer. The result is 0 only for an answer
  // beginning with "ok", and reply then holds all of it, including that word, for the caller to
  // take apart.
  const std::string path = runtimeDir + "/norixd.admin";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Equal length is refused too, since the terminator copied below needs one byte more than the
  // path.
  if (path.size() >= sizeof address.sun_path) return failure("admin socket path too long: " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // A single deadline covers connecting, sending and receiving, so the waits together stay within
  // the time-out instead of each having its own.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(gAdminTimeoutMs);
  const auto msLeft = [&] {
    // Clamped at 0 because poll takes a negative time-out as "wait for ever". At 0 it only looks
    // and returns.
    return int(std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count()));
  };
  const std::string timedOut = timedOutText();
  // The admin socket plugs and unplugs this user's devices: it must be this user's own.
  std::string why;
  // lstat looks at the path itself and doesn't follow a symbolic link. A path that doesn't exist
  // skips this check and is reported by connect below.
  if (struct stat info {}; lstat(path.c_str(), &info) == 0 && !devices::isPrivateSocket(path, why))
    return failure("refused: " + why);
  // SOCK_SEQPACKET keeps message boundaries, so one send is one command and one recv is one
  // answer, with no length or terminator to parse.
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return failure(std::string("socket: ") + std::strerror(errno));
  // A full backlog refuses a non-blocking connect at once; it is tried again until the deadline.
  for (;;) {
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) break;
    // Saved at once, because the clock and close calls that follow may change errno.
    const int error = errno;
    if (error != EAGAIN || msLeft() == 0) {
      close(fd);
      if (error == EAGAIN) return failure(timedOut);
      return failure("norixd not reachable at " + path + ": " + std::strerror(error));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Done after connecting, when there is a peer to ask about, and before sending, so a refused
  // peer is never given the command.
  if (!devices::peerIsOwnUser(fd, path, why)) {
    close(fd);
    return failure("refused: " + why);
  }
  // A signal restarts the poll with the time that is left, not the full time-out. False means the
  // deadline passed or poll failed.
  const auto waitFor = [&](short events) {
    pollfd p{fd, events, 0};
    int ready;
    do {
      ready = poll(&p, 1, msLeft());
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
  };
  // MSG_NOSIGNAL turns a connection closed by the other side into an error return; otherwise
  // SIGPIPE would end the program without a message.
  if (!waitFor(POLLOUT) || send(fd, command.data(), command.size(), MSG_NOSIGNAL) != ssize_t(command.size())) {
    close(fd);
    return failure(msLeft() == 0 ? timedOut : "cannot send to norixd");
  }
  std::vector<char> buffer(65536);
  if (!waitFor(POLLIN)) {
    close(fd);
    return failure(timedOut);
  }
  const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
  close(fd);
  // 0 means that the connection was closed without an answer.
  if (n <= 0) return failure("no answer from norixd");
  reply.assign(buffer.data(), size_t(n));
  if (reply.rfind("ok", 0) == 0) return 0;
  // The "error " prefix is cut off, so "error no such device" is printed as "no such device". An
  // answer of another form is shown whole.
  return failure(reply.rfind("error ", 0) == 0 ? reply.substr(6) : reply);
}

int device(const std::string& runtimeDir, const std::vector<std::string>& args) {
  if (args.size() < 2) usage("device needs plug, unplug, firmware, counters, fail-input N or fail-output N");
  const std::string& what = args[1];
  std::string reply;
  if (what == "plug" || what == "unplug") {
    if (args.size() != 2) usage("device " + what + " takes no arguments");
    return admin(runtimeDir, what, reply);
  }
  if (what == "firmware") {
    if (args.size() != 2) usage("device firmware takes no arguments");
    if (int rc = admin(runtimeDir, "list", reply)) return rc;
    // The first device line: "CABLE MODEL INSTANCE STATE".
    const size_t first = reply.find('\n');
    const std::string line = first == std::string::npos ? "" : reply.substr(first + 1, reply.find('\n', first + 1) - first - 1);
    // The state is the last word of the line, and the leading space in the comparison makes it
    // match as a whole word. With no device line the text is empty, and "firmware" is sent.
    const bool inFirmware = line.size() >= 9 && line.compare(line.size() - 9, 9, " firmware") == 0;
    if (int rc = admin(runtimeDir, inFirmware ? "normal" : "firmware", reply)) return rc;
    std::printf("%s\n", inFirmware ? "normal" : "firmware");
    return 0;
  }
  if (what == "fail-input" || what == "fail-output") {
    if (args.size() != 3) usage("device " + what + " needs a count");
    long long count = 0;
    if (!parseInt(args[2], count) || count < 0 || count > UINT32_MAX) usage("the count is a number");
    // Sent in decimal whatever the user typed: "fail-input 0x10" becomes "fail-input 16".
    return admin(runtimeDir, what + " " + std::to_string(count), reply);
  }
  if (what == "counters") {
    if (args.size() > 3) usage("device counters takes at most a device");
    if (int rc = admin(runtimeDir, args.size() == 3 ? "counters " + args[2] : "counters", reply)) return rc;
    // The reply is "ok" and one line per counter.
    const size_t first = reply.find('\n');
    if (first != std::string::npos) std::printf("%s\n", reply.c_str() + first + 1);
    return 0;
  }
  usage("unknown device command " + what);
}

// Options come first, then the command. Only devices and device are handled without a Client, as
// they use the device list and the admin socket; every other command gets one through a common
// handler signature.
int run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::optional<std::string> runtimeDir;
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // Each round removes an option and its value from the front, so args[0] ends up as the command
  // and the handlers can count from there. A repeated option takes its last value.
  while (!args.empty() && (args[0] == "--runtime-dir" || args[0] == "--timeout")) {
    if (args[0] == "--runtime-dir") {
      if (args.size() < 2) usage("--runtime-dir needs a folder");
      runtimeDir = args[1];
    } else {
      long long seconds = 0;
      // The upper limit also keeps the product in milliseconds within an int: 3600 seconds are
      // 3600000.
      if (args.size() < 2 || !parseInt(args[1], seconds) || seconds < 1 || seconds > 3600)
        usage("--timeout needs seconds, 1 to 3600");
      gAdminTimeoutMs = int(seconds * 1000);
    }
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) usage("no command");
  const std::string dir = runtimeDir.value_or(devices::defaultRuntimeDir());
  const std::string& command = args[0];
  if (command == "--help" || command == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (command == "devices") {
    if (args.size() != 1) usage("devices takes no arguments");
    return listDevices(dir);
  }
  if (command == "device") return device(dir, args);

  using Handler = int (*)(Client&, const std::vector<std::string>&);
  Handler handler = nullptr;
  if (command == "status") handler = status;
  else if (command == "set") handler = set;
  else if (command == "routing") handler = routing;
  else if (command == "report" || command == "pipe-status") handler = report;
  else if (command == "control-transfer") handler = controlTransfer;
  else if (command == "stop-streams" || command == "reset-asio") {
    if (args.size() != 1) usage(command + " takes no arguments");
    // Both commands are a FORMAT_SET with value 0 and differ only in the item, which is chosen
    // from a[0], the command name.
    handler = [](Client& client, const std::vector<std::string>& a) {
      uint8_t reply[kFormatRequestBytes];
      return client.format(FORMAT_SET, a[0] == "stop-streams" ? ITEM_STOP_STREAMS : ITEM_RESET_ASIO, 0, reply);
    };
  } else {
    usage("unknown command " + command);
  }
  if (command == "set" && args.size() != 3) usage("set needs a setting and a value");
  Client client(dir);
  return handler(client, args);
}

}  // namespace

// The one place where a usage error becomes an exit status; every other status is returned up
// through run().
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const UsageError& error) {
    std::fprintf(stderr, "norixctl: %s\n(norixctl --help lists the commands)\n", error.message.c_str());
    return 2;
  }
}
