// The driver core with a virtual device plugged in: identities and layouts,
// settings, every control command and its result codes, and the refusal of
// buffers that are too short or counts that are too large.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>

#include <algorithm>
#include <chrono>
#include <thread>
#include <atomic>
#include <cstring>
#include <optional>
#include <vector>

#include "common/control_records.h"
#include "common/wire_format.h"
#include "driver/tests/driver_fixture.h"
#include "driver/usb_stream.h"

namespace norix::driver {
namespace {

using testing::DriverFixture;
using Bytes = std::vector<uint8_t>;

// Builds a request buffer: `size` zero bytes with the values laid from offset 0, four bytes apart.
// words({ASIO_START, token}, 256) puts the command at bytes 0..3, the token at 4..7 and leaves 248
// zeros. `size` must be at least four times the number of values, since the stores are not bounded
// by it; a buffer shorter than one word is therefore made as Bytes(3), not through here.
Bytes words(std::initializer_list<int32_t> values, size_t size) {
  Bytes bytes(size, 0);
  size_t offset = 0;
  for (int32_t v : values) {
    storeI32(bytes.data() + offset, v);
    offset += 4;
  }
  return bytes;
}

// --- identities and layouts -------------------------------------------------------

struct LayoutCase {
  const char* model;
  Layout layout;
  int32_t inputs, outputs, bits;
  // The reference string expected at the default 48000 Hz. Its counts are part of the text and
  // need not equal the channel fields: the FourByTwo row has 2 outputs but is published as "4in
  // 6out".
  const char* filter;
};

// GoogleTest finds this by the parameter's namespace and prints the model name in its messages.
// Without it a failing row would be shown as the raw bytes of the struct.
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.model; }

class Identity : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(Identity, PicksItsLayoutAndPublishesItsFilter) {
  const LayoutCase& c = GetParam();
  DriverFixture fx(c.model);
  EXPECT_EQ(fx.context().layout, c.layout);
  EXPECT_EQ(fx.context().inputChannels, c.inputs);
  EXPECT_EQ(fx.context().outputChannels, c.outputs);
  EXPECT_EQ(fx.context().containerBits, c.bits);
  EXPECT_EQ(fx.context().asio.bits, c.bits) << "the ASIO service follows the container width";
  // An exact comparison, order included: the audio filter is published first and the control
  // filter "xmosctl" second, and nothing else may be there.
  EXPECT_EQ(fx.publishedReferences(), (std::vector<std::string>{c.filter, "xmosctl"}));
}

INSTANTIATE_TEST_SUITE_P(
    Models, Identity,
    ::testing::Values(LayoutCase{"r700", Layout::TwoByTwo, 2, 2, 16, "2in 4out Audio Pro 48K"},
                      LayoutCase{"r700-4ch", Layout::FourByTwo, 4, 2, 16, "4in 6out Audio Pro 48K"},
                      LayoutCase{"r7s", Layout::TwoByTwo, 2, 2, 16, "2in 4out Audio Pro 48K"},
                      LayoutCase{"r6s", Layout::TwoByTwo, 2, 2, 16, "2in 4out Audio Pro 48K"},
                      LayoutCase{"xmos6", Layout::SixBySix, 6, 6, 32, "6in 6out Audio Pro 48K"},
                      LayoutCase{"xmos8", Layout::EightByEight, 8, 8, 32, "8in 8out Audio Pro 48K"},
                      LayoutCase{"fullspeed", Layout::TwoByTwo, 2, 2, 16, "2in 4out Audio Pro 48K"}),
    [](const auto& info) {
      // GoogleTest accepts only letters, digits and underscores in a parameter's test name, so
      // "r700-4ch" becomes "r700_4ch". The names must stay distinct after this replacement, or the
      // suite cannot be registered.
      std::string name = info.param.model;
      for (char& ch : name)
        if (ch == '-') ch = '_';
      return name;
    });

// The packet class matters only for some products: 0x0416/0x129B is FourByTwo in class 4 but
// TwoByTwo in class 2, while 0x12A4 stays TwoByTwo even in class 4. A known vendor is not enough
// either, as 0x20B1/0x0009 shows: a pair with no entry of its own ends in TwoByTwo.
TEST(IdentityTable, LayoutFollowsIdsAndPacketSize) {
  struct Case {
    uint16_t vid, pid, packetClass;
    Layout expected;
  } cases[] = {
      {0x20B1, 0x0008, 2, Layout::SixBySix},     {0x0416, 0x0003, 2, Layout::EightByEight},
      {0x0416, 0x129B, 4, Layout::FourByTwo},    {0x0416, 0x129B, 2, Layout::TwoByTwo},
      {0x0416, 0x12A1, 4, Layout::FourByTwo},    {0x0416, 0x12A4, 4, Layout::TwoByTwo},
      {0x0C45, 0x1C7F, 2, Layout::TwoByTwo},     {0x1234, 0x5678, 4, Layout::TwoByTwo},
      {0x20B1, 0x0009, 2, Layout::TwoByTwo},
  };
  for (const Case& c : cases)
    EXPECT_EQ(layoutFor(c.vid, c.pid, c.packetClass), c.expected)
        << std::hex << c.vid << "/" << c.pid << " class " << c.packetClass;
}

TEST(Identity, UnknownIdsStartInLayoutOne) {
  // The device is the r700 in everything but its two ids, so the layout can only come from the
  // fallback. The status record must still report the ids as the device gave them.
  DriverFixture fx("r700", {}, /*vendorId=*/0x1234, /*productId=*/0x5678);
  EXPECT_EQ(fx.context().layout, Layout::TwoByTwo);
  EXPECT_EQ(fx.status().words[StatusRecord::kVendorId], 0x1234u);
  EXPECT_EQ(fx.status().words[StatusRecord::kProductId], 0x5678u);
}

TEST(Identity, DisplayNameIsWrittenUnderTheHardwareKey) {
  DriverFixture fx("r700");
  std::string name;
  ASSERT_EQ(fx.registry().getString(RegistryHive::LocalMachine, fx.hardwareKey(), kDisplayNameValue, name),
            RegStatus::Ok);
  EXPECT_EQ(name, "norix R700");
}

// Plug and play's first identifier may carry a suffix after a comma; the others are used whole.
TEST(Identity, OnlyTheFirstHardwareIdIsCutAtItsComma) {
  DriverFixture fx("r700");
  // The replugged device is expected under a key named one higher than the current one, so the
  // paths below are built from that number. This needs a decimal key name: std::stoi throws on
  // anything that does not start with a number.
  const std::string next = std::to_string(std::stoi(fx.hardwareKeyName()) + 1);
  const std::string enumKey = "SYSTEM\\CurrentControlSet\\Enum\\";
  fx.replugWithHardwareIds({"USB\\VID_0416&PID_129B,first", "USB\\VID_0416,second"},
                           {enumKey + "USB\\VID_0416&PID_129B\\" + next, enumKey + "USB\\VID_0416,second\\" + next,
                            enumKey + "USB\\VID_0416\\" + next});
  struct Case {
    std::string key;
    bool named;
  };
  // The first identifier, "USB\VID_0416&PID_129B,first", must be looked up without ",first". The
  // second keeps ",second". The last row is the key the second identifier would lead to if it were
  // cut as well, and it must get no name.
  const Case cases[] = {
      {enumKey + "USB\\VID_0416&PID_129B\\" + next, true},
      {enumKey + "USB\\VID_0416,second\\" + next, true},
      {enumKey + "USB\\VID_0416\\" + next, false},
  };
  for (const Case& c : cases) {
    std::string name;
    const RegStatus status = fx.registry().getString(RegistryHive::LocalMachine, c.key, kDisplayNameValue, name);
    EXPECT_EQ(status == RegStatus::Ok, c.named) << c.key;
    if (c.named) {
      EXPECT_EQ(name, "norix R700") << c.key;
    }
  }
}

TEST(ControlOnly, SingleInterfacePublishesOnlyTheControlFilterAndRefusesAsio) {
  DriverFixture fx("firmware");
  EXPECT_TRUE(fx.context().controlOnly());
  EXPECT_EQ(fx.publishedReferences(), (std::vector<std::string>{"xmosctl"}));
  EXPECT_EQ(fx.isochronousSubmitted(), 0u) << "no stream runs in control-only mode";
  Bytes out(256, 0);
  // With no stream there is no ASIO service, so the command is not even looked at: an open and the
  // unknown command 99 fail alike. On a device with audio an unknown ASIO command succeeds without
  // effect, as ConnectionStatesAndWordSeven checks with 77.
  EXPECT_EQ(fx.send(IOCTL_ASIO_CHANNEL, words({ASIO_OPEN}, 256), out), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(fx.send(IOCTL_ASIO_CHANNEL, words({99}, 256), out), STATUS_UNSUCCESSFUL);
  // The format channel still answers.
  EXPECT_EQ(fx.status().words[StatusRecord::kVersionCode], kDriverVersionCode);
}

TEST(Add, FailedContextAllocationFailsWithOutOfMemory) {
  // The argument says from which allocation on the pool refuses, counted from 0, and -1 lets them
  // all succeed. Failure at the very first, the context itself, has its own code; a failure
  // further on is reported as STATUS_INSUFFICIENT_RESOURCES.
  EXPECT_EQ(DriverFixture::addWithAllocationsFailingFrom(0), STATUS_NO_MEMORY);
  EXPECT_EQ(DriverFixture::addWithAllocationsFailingFrom(3), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(DriverFixture::addWithAllocationsFailingFrom(-1), STATUS_SUCCESS);
}

// --- settings ------------------------------------------------------------------------

struct SettingsCase {
  const char* why;
  // An empty optional leaves the value out of the registry, which is a different case from storing
  // one that is out of range. Both end in the default, but along different paths through the
  // reading code.
  std::optional<uint32_t> rate, usbbuf, asiobuf;
  uint32_t expectRate, expectUsb, expectAsio;
};

void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.why; }

class Settings : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(Settings, AreReadEachOnItsOwnAndOutOfRangeKeepsTheDefault) {
  const SettingsCase& c = GetParam();
  // The callback fills the store before the driver reads its settings; a value written after the
  // fixture is built would not be seen by this device. Only the values a row names are written, so
  // a missing one is really absent.
  DriverFixture fx("r700", [&](RegistryStore& store) {
    const std::string key = DriverFixture::serviceKey();
    if (c.rate) store.setDword(RegistryHive::LocalMachine, key, "rate", *c.rate);
    if (c.usbbuf) store.setDword(RegistryHive::LocalMachine, key, "usbbuf", *c.usbbuf);
    if (c.asiobuf) store.setDword(RegistryHive::LocalMachine, key, "asiobuf", *c.asiobuf);
  });
  const StatusRecord s = fx.status();
  EXPECT_EQ(s.words[StatusRecord::kSampleRate], c.expectRate) << c.why;
  EXPECT_EQ(s.words[StatusRecord::kUsbBufferMs], c.expectUsb) << c.why;
  EXPECT_EQ(s.words[StatusRecord::kAsioBufferFrames], c.expectAsio) << c.why;
  // The status record is not the only place a setting goes. The stream takes its transfer length
  // from the context, and the ASIO service keeps its own rate and buffer length, so each copy is
  // compared with the same expected number.
  EXPECT_EQ(fx.context().msPerTransfer, int32_t(c.expectUsb)) << c.why;
  EXPECT_EQ(fx.context().asio.rate, int32_t(c.expectRate)) << c.why;
  EXPECT_EQ(fx.context().asio.bufferFrames, int32_t(c.expectAsio)) << c.why;
}

// One bad or missing value must not stop the reading of the others. In the "usbbuf 9" row, 96000
// is taken, 9 lies outside 1..8 and leaves the default 4, and asiobuf 128 is still read after it.
// The rate is chosen from a set, not a range: 88200 lies between 44100 and 96000 and still falls
// back to 48000.
INSTANTIATE_TEST_SUITE_P(
    EachOnItsOwn, Settings,
    ::testing::Values(
        SettingsCase{"nothing stored", {}, {}, {}, 48000, 4, 64},
        SettingsCase{"rate missing (never changed): usbbuf and asiobuf are still read", {}, 8u, 256u, 48000, 8, 256},
        SettingsCase{"usbbuf 9 keeps 4, asiobuf still read", 96000u, 9u, 128u, 96000, 4, 128},
        SettingsCase{"rate out of range is read, keeps the default", 88200u, 2u, 32u, 48000, 2, 32},
        SettingsCase{"usbbuf missing: asiobuf still read", 44100u, {}, 512u, 44100, 4, 512},
        SettingsCase{"asiobuf out of range", 48000u, 8u, 100u, 48000, 8, 64},
        SettingsCase{"all in range", 44100u, 1u, 512u, 44100, 1, 512}));

// A setting the store cannot take (its file may not grow: a full disk) fails its request
// and changes nothing, and the store's reason is said once, not at every try.
TEST(SettingsStore, AWriteThatFailsFailsTheRequestAndIsSaidOnce) {
  DriverFixture fx("r700");
  std::vector<std::string> said;
  fx.kernel().log = [&](const std::string& line) { said.push_back(line); };
  // From here on no file of this process may grow: the store's next change cannot be written.
  std::error_code ec;
  // The log's present size becomes the limit below, so an append to it fails while the bytes
  // already there stay readable.
  const auto walBytes = std::filesystem::file_size(fx.registry().path() + "-wal", ec);
  ASSERT_FALSE(ec) << "the store keeps a write-ahead log";
  // Growing a file past RLIMIT_FSIZE raises SIGXFSZ, whose default action ends the process. With
  // the signal ignored, the write itself fails with an error instead, which is what the store has
  // to handle here.
  struct sigaction ignore {}, before {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &before);
  rlimit limit{}, saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  limit = saved;
  // Only the soft limit is lowered. The hard limit keeps its saved value, so an unprivileged
  // process may raise the soft one again afterwards.
  limit.rlim_cur = rlim_t(walBytes);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  // The results are kept and checked only after the limit and the signal handler are restored.
  // Both belong to the whole process, and an assertion that returned from here would leave them in
  // force for the tests that follow.
  const NtStatus first = fx.format(FORMAT_SET, ITEM_ASIO_BUFFER, 256);
  const NtStatus second = fx.format(FORMAT_SET, ITEM_USB_BUFFER, 2);
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &before, nullptr);

  EXPECT_FALSE(ntSuccess(first));
  EXPECT_FALSE(ntSuccess(second));
  const StatusRecord s = fx.status();
  EXPECT_EQ(s.words[StatusRecord::kAsioBufferFrames], 64u) << "nothing changed that a restart would not read";
  EXPECT_EQ(s.words[StatusRecord::kUsbBufferMs], 4u);
  // The two requests concern different items, yet one line is expected: the message is held back
  // per store failure, not per setting.
  ASSERT_EQ(said.size(), 1u) << "said once for both tries";
  EXPECT_NE(said[0].find("a setting could not be stored: registry store"), std::string::npos) << said[0];

  // Room again: the change is stored, and a later failure would be said anew.
  EXPECT_EQ(fx.format(FORMAT_SET, ITEM_ASIO_BUFFER, 256), STATUS_SUCCESS);
  uint32_t stored = 0;
  EXPECT_EQ(fx.registry().getDword(RegistryHive::LocalMachine, DriverFixture::serviceKey(), kAsioBufferValue, stored),
            RegStatus::Ok);
  EXPECT_EQ(stored, 256u);
}

// --- format channel --------------------------------------------------------------------

struct FormatCase {
  const char* why;
  int32_t item, value;
  int word;          // status word that shows the item, -1 none
  uint32_t expect;   // its value afterwards
  const char* stored;  // registry value written, or nullptr
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.why; }

class FormatItems : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatItems, SetChangesOnlyWhatIsInRange) {
  const FormatCase& c = GetParam();
  DriverFixture fx("r700");
  const StatusRecord before = fx.status();
  // A pattern other than zero, so that even zeros written into the reply would show.
  Bytes reply(128, 0xA5);
  ASSERT_EQ(fx.format(FORMAT_SET, c.item, c.value, &reply), STATUS_SUCCESS) << c.why;
  EXPECT_EQ(reply, Bytes(128, 0xA5)) << "FORMAT_SET writes no reply";
  const StatusRecord after = fx.status();
  // Every word but the row's own must be as it was. For "asio buffer 256" the buffer word must
  // read 256 and the rest match `before`; with word -1 no index matches, so the whole record must
  // be unchanged. The two input stream words are left out because they follow the running stream,
  // not the settings.
  for (int w = 0; w < StatusRecord::kWordCount; ++w) {
    if (w == StatusRecord::kInputTransfers || w == StatusRecord::kLastInputStatus) continue;
    const uint32_t expected = w == c.word ? c.expect : before.words[w];
    EXPECT_EQ(after.words[w], expected) << c.why << ": word " << w;
  }
  // The store of a new fixture holds none of the three values, so a value found here was written
  // by this request. That is how "rate equal to current" shows that nothing was stored, although
  // the status looks the same either way.
  for (const char* name : {"rate", "usbbuf", "asiobuf"}) {
    uint32_t value = 0;
    const bool present =
        fx.registry().getDword(RegistryHive::LocalMachine, DriverFixture::serviceKey(), name, value) == RegStatus::Ok;
    const bool expectPresent = c.stored != nullptr && std::strcmp(c.stored, name) == 0;
    EXPECT_EQ(present, expectPresent) << c.why << ": registry value " << name;
    if (present && expectPresent) {
      EXPECT_EQ(value, c.expect) << c.why;
    }
  }
}

// Switches keep only whether the value was nonzero: voice cut 5 and dodge -1 both read back as 1.
// Volumes accept 0 to 100, with -1 and 101 as the first refused values on each side. Switches and
// volumes have no registry name in their rows because they live only as long as the device does.
INSTANTIATE_TEST_SUITE_P(
    Items, FormatItems,
    ::testing::Values(
        FormatCase{"rate 96000", ITEM_SAMPLE_RATE, 96000, StatusRecord::kSampleRate, 96000, "rate"},
        FormatCase{"rate 44100", ITEM_SAMPLE_RATE, 44100, StatusRecord::kSampleRate, 44100, "rate"},
        FormatCase{"rate 88200 ignored", ITEM_SAMPLE_RATE, 88200, -1, 0, nullptr},
        FormatCase{"rate equal to current ignored, not stored", ITEM_SAMPLE_RATE, 48000, -1, 0, nullptr},
        FormatCase{"asio buffer 256", ITEM_ASIO_BUFFER, 256, StatusRecord::kAsioBufferFrames, 256, "asiobuf"},
        FormatCase{"asio buffer 100 ignored", ITEM_ASIO_BUFFER, 100, -1, 0, nullptr},
        FormatCase{"asio buffer equal ignored", ITEM_ASIO_BUFFER, 64, -1, 0, nullptr},
        FormatCase{"usb buffer 8", ITEM_USB_BUFFER, 8, StatusRecord::kUsbBufferMs, 8, "usbbuf"},
        FormatCase{"usb buffer 1", ITEM_USB_BUFFER, 1, StatusRecord::kUsbBufferMs, 1, "usbbuf"},
        FormatCase{"usb buffer 0 ignored", ITEM_USB_BUFFER, 0, -1, 0, nullptr},
        FormatCase{"usb buffer 9 ignored", ITEM_USB_BUFFER, 9, -1, 0, nullptr},
        FormatCase{"stop streams", ITEM_STOP_STREAMS, 0, StatusRecord::kStreamsStopped, 1, nullptr},
        FormatCase{"voice cut on", ITEM_VOICE_CUT, 5, StatusRecord::kVoiceCut, 1, nullptr},
        FormatCase{"voice cut off stays off", ITEM_VOICE_CUT, 0, StatusRecord::kVoiceCut, 0, nullptr},
        FormatCase{"dodge on with a negative value", ITEM_DODGE, -1, StatusRecord::kDodge, 1, nullptr},
        FormatCase{"mic 0", ITEM_MIC_VOLUME, 0, StatusRecord::kMicVolume, 0, nullptr},
        FormatCase{"mic -1 ignored", ITEM_MIC_VOLUME, -1, -1, 0, nullptr},
        FormatCase{"mic 101 ignored", ITEM_MIC_VOLUME, 101, -1, 0, nullptr},
        FormatCase{"music 50", ITEM_MUSIC_VOLUME, 50, StatusRecord::kMusicVolume, 50, nullptr},
        FormatCase{"rec 100 equal", ITEM_REC_VOLUME, 100, StatusRecord::kRecVolume, 100, nullptr},
        FormatCase{"rec 7", ITEM_REC_VOLUME, 7, StatusRecord::kRecVolume, 7, nullptr},
        FormatCase{"unknown item", 42, 1, -1, 0, nullptr},
        FormatCase{"status is not a set item", ITEM_STATUS, 1, -1, 0, nullptr}));

TEST(FormatChannel, UnknownCommandAndGetOfOtherItemsLeaveTheReplyUntouched) {
  DriverFixture fx("r700");
  // STATUS_SUCCESS does not mean that the reply was filled: only a get of ITEM_STATUS writes it. A
  // client that asks for another item must not read its buffer as an answer.
  for (int32_t item : {0, 1, 2, 3, 5, 12, -4}) {
    Bytes reply(128, 0x5A);
    EXPECT_EQ(fx.format(FORMAT_GET, item, 0, &reply), STATUS_SUCCESS) << "item " << item;
    EXPECT_EQ(reply, Bytes(128, 0x5A)) << "item " << item;
  }
  Bytes reply(128, 0x5A);
  EXPECT_EQ(fx.format(7, ITEM_STATUS, 0, &reply), STATUS_SUCCESS);
  EXPECT_EQ(reply, Bytes(128, 0x5A));
}

TEST(FormatChannel, StatusRecordDefaults) {
  DriverFixture fx("r700");
  const StatusRecord s = fx.status();
  EXPECT_EQ(s.words[StatusRecord::kVendorId], 0x0416u);
  EXPECT_EQ(s.words[StatusRecord::kProductId], 0x129Bu);
  EXPECT_EQ(s.words[StatusRecord::kUsbRelease], 0x0200u);
  EXPECT_EQ(s.words[StatusRecord::kSampleRate], 48000u);
  EXPECT_EQ(s.words[StatusRecord::kUsbBufferMs], 4u);
  EXPECT_EQ(s.words[StatusRecord::kAsioBufferFrames], 64u);
  EXPECT_EQ(s.words[StatusRecord::kStreamsStopped], 0u);
  EXPECT_EQ(s.words[StatusRecord::kAsioState], 0u);
  // The number is written out here, while the control-only test compares the same word with
  // kDriverVersionCode. A change of that constant therefore needs this line changed too.
  EXPECT_EQ(s.words[StatusRecord::kVersionCode], 109u);
  EXPECT_EQ(s.words[StatusRecord::kVoiceCut], 0u);
  EXPECT_EQ(s.words[StatusRecord::kInputTransfers], 0u);
  EXPECT_EQ(s.words[StatusRecord::kLastInputStatus], 0u);
  EXPECT_EQ(s.words[StatusRecord::kDodge], 0u);
  EXPECT_EQ(s.words[StatusRecord::kMicVolume], 100u);
  EXPECT_EQ(s.words[StatusRecord::kMusicVolume], 100u);
  EXPECT_EQ(s.words[StatusRecord::kRecVolume], 100u);
}

TEST(FormatChannel, RateChangeReplacesTheFilterAndEndsTheAsioConnection) {
  DriverFixture fx("r700");
  Bytes out(256, 0);
  ASSERT_EQ(fx.send(IOCTL_ASIO_CHANNEL, words({ASIO_OPEN}, 256), out), STATUS_SUCCESS);
  const uint32_t token = loadU32(out.data());
  // Forgets the control requests made while the device started, so that the rate request found
  // below can only come from the change.
  fx.clearControlRecord();
  ASSERT_EQ(fx.format(FORMAT_SET, ITEM_SAMPLE_RATE, 96000), STATUS_SUCCESS);
  // The changed filter is published anew and so comes after "xmosctl", the reverse of the order at
  // plug-in. The 96K string has two spaces after "4out" where the 48K one has a single space, and
  // clients match the string exactly, so the spacing must be kept.
  EXPECT_EQ(fx.publishedReferences(), (std::vector<std::string>{"xmosctl", "2in 4out  Audio Pro 96K"}));
  EXPECT_EQ(fx.publishedFriendlyName("2in 4out  Audio Pro 96K"), "2in 4out  Audio Pro");
  EXPECT_EQ(fx.status().words[StatusRecord::kAsioState], 0u);
  // The connection ended with the format it was opened for, so its token is refused and the client
  // has to open again to learn the new rate.
  EXPECT_EQ(fx.send(IOCTL_ASIO_CHANNEL, words({ASIO_READ, int32_t(token)}, 256), out), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(fx.lastSampleRateRequest(), 96000u) << "the new rate went to the device";
  EXPECT_EQ(fx.status().words[StatusRecord::kStreamsStopped], 0u) << "a rate change is not a stop";

  // The same rate again neither restarts nor resets.
  ASSERT_EQ(fx.send(IOCTL_ASIO_CHANNEL, words({ASIO_OPEN}, 256), out), STATUS_SUCCESS);
  fx.clearControlRecord();
  ASSERT_EQ(fx.format(FORMAT_SET, ITEM_SAMPLE_RATE, 96000), STATUS_SUCCESS);
  EXPECT_EQ(fx.status().words[StatusRecord::kAsioState], 1u);
  // Zero means no rate request since the record was cleared. Together with the connection still
  // open above, it shows that an equal rate stops before any of the work of a change.
  EXPECT_EQ(fx.lastSampleRateRequest(), 0u);
}

// Two programs at once (console and panel) are normal: rate changes from several clients,
// and a stop-streams among them, leave the registry, the status, the device and the
// published filter agreeing on one rate.
TEST(ConcurrentClients, RateChangesFromSeveralClientsLeaveOneRateEverywhere) {
  DriverFixture fx("r700");
  fx.kernel().delayHook = [](int64_t) {};  // every thread's waits return at once
  // Each client walks the list from its own starting point: in round 0 client 0 asks for 44100,
  // 48000, 96000, 44100 while client 1 starts at 48000. So the clients keep asking for different
  // rates at the same time, and no particular winner can be expected, only agreement.
  const int32_t rates[] = {44100, 48000, 96000};
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::thread> clients;
    for (int c = 0; c < 3; ++c)
      clients.emplace_back([&fx, &rates, c, round] {
        for (int i = 0; i < 4; ++i) fx.format(FORMAT_SET, ITEM_SAMPLE_RATE, rates[(c + i + round) % 3]);
      });
    for (std::thread& t : clients) t.join();
    const uint32_t reported = fx.status().words[StatusRecord::kSampleRate];
    uint32_t stored = 0;
    // The value must exist although an equal rate is not stored. Four requests in a row cover all
    // three rates, so each client also asks for some that differ from the starting 48000, and at
    // least one change has to be written.
    ASSERT_EQ(fx.registry().getDword(RegistryHive::LocalMachine, DriverFixture::serviceKey(), kRateValue, stored),
              RegStatus::Ok);
    EXPECT_EQ(stored, reported) << "registry and status word 3";
    EXPECT_EQ(fx.device().inputRate(), reported) << "the device's own rate";
    EXPECT_EQ(uint32_t(fx.context().sampleRate.load()), reported);
    const std::vector<std::string> published = fx.publishedReferences();
    EXPECT_EQ(std::count(published.begin(), published.end(), audioReferenceString(Layout::TwoByTwo, int32_t(reported))),
              1)
        << "the one audio filter is that of the rate";
    // One filter for the reported rate and two entries in all leave room only for the control
    // filter. A filter left over from an earlier rate would make three.
    EXPECT_EQ(published.size(), 2u);
  }
}

// A rate change racing the device's removal never restarts the removed device's streams.
TEST(ConcurrentClients, ARateChangeRacingARemovalLeavesTheStreamsStopped) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    DriverFixture fx("r700");
    fx.kernel().delayHook = [](int64_t) {};
    std::atomic<bool> go{false};
    std::thread client([&] {
      while (!go.load()) std::this_thread::yield();
      // The rates alternate and the first differs from 48000, so every request is a real change
      // that would restart the streams; repeating one rate would be ignored and test nothing.
      for (int i = 0; i < 6; ++i) fx.format(FORMAT_SET, ITEM_SAMPLE_RATE, i % 2 == 0 ? 96000 : 44100);
    });
    go = true;
    // The delay grows from 0 to 950 microseconds over the rounds, so that the removal falls at
    // different points of the client's changes: before the first, in the middle of one, or after
    // the last.
    std::this_thread::sleep_for(std::chrono::microseconds(50 * round));
    fx.context().remove();
    // The client may still send requests after the removal. The checks wait for it, since a late
    // rate change is exactly what must not start the streams again.
    client.join();
    EXPECT_EQ(fx.isochronousSubmitted(), 0u) << "no transfer of a removed device is in flight";
    // Both outcomes are right: the input stream may be gone, or still exist without running. The
    // null test has to come first.
    EXPECT_FALSE(fx.context().usb->input && fx.context().usb->input->running());
    EXPECT_EQ(fx.status().words[StatusRecord::kStreamsStopped], 1u);
  }
}

TEST(FormatChannel, AsioBufferChangeEndsTheConnectionAndIsReportedByTheNextOpen) {
  DriverFixture fx("r700");
  Bytes out(256, 0);
  ASSERT_EQ(fx.send(IOCTL_ASIO_CHANNEL, words({ASIO_OPEN}, 256), out), STATUS_SUCCESS);
  ASSERT_EQ(fx.format(FORMAT_SET, ITEM_ASIO_BUFFER, 512), STATUS_SUCCESS);
  EXPECT_EQ(fx.status().words[StatusRecord::kAsioState], 0u);
  ASSERT_EQ(fx.send(IOCTL_ASIO_CHANNEL, words({ASIO_OPEN}, 256), out), STATUS_SUCCESS);
  // The fifth word of the open reply is the buffer length. A client learns of the change only by
  // opening again, which is why the change ends the old connection.
  EXPECT_EQ(loadI32(out.data() + 16), 512);
}

TEST(Lifecycle, StopSetsWordSixAndPowerCyclesKeepIt) {
  DriverFixture fx("r700");
  // The first cycle shows that power-down stops the streams without marking them stopped. The
  // second, after stop(), shows the other half: power-up must not clear a stop that was asked for.
  fx.context().setPower(PowerState::D3);
  fx.context().setPower(PowerState::D0);
  EXPECT_EQ(fx.status().words[StatusRecord::kStreamsStopped], 0u) << "power-down is not a stop";
  fx.context().stop();
  EXPECT_EQ(fx.status().words[StatusRecord::kStreamsStopped], 1u);
  fx.context().setPower(PowerState::D3);
  fx.context().setPower(PowerState::D0);
  EXPECT_EQ(fx.status().words[StatusRecord::kStreamsStopped], 1u);
  // Starts false so that true can only have been set by the call.
  bool surpriseOk = false;
  fx.context().queryCapabilities(surpriseOk);
  EXPECT_TRUE(surpriseOk);
  EXPECT_EQ(fx.context().queryStop(), STATUS_SUCCESS);
  EXPECT_EQ(fx.context().shutdown(), STATUS_SUCCESS);
}

TEST(Lifecycle, SettingsSurviveANewDeviceButLevelsAndRoutesDoNot) {
  DriverFixture fx("r700");
  ASSERT_EQ(fx.format(FORMAT_SET, ITEM_SAMPLE_RATE, 44100), STATUS_SUCCESS);
  ASSERT_EQ(fx.format(FORMAT_SET, ITEM_USB_BUFFER, 2), STATUS_SUCCESS);
  ASSERT_EQ(fx.format(FORMAT_SET, ITEM_ASIO_BUFFER, 128), STATUS_SUCCESS);
  // The level is kept in the device's context alone, so the replugged device must be back at 100,
  // while the three settings above come back from the registry.
  ASSERT_EQ(fx.format(FORMAT_SET, ITEM_MIC_VOLUME, 10), STATUS_SUCCESS);
  fx.replug();
  const StatusRecord s = fx.status();
  EXPECT_EQ(s.words[StatusRecord::kSampleRate], 44100u);
  EXPECT_EQ(s.words[StatusRecord::kUsbBufferMs], 2u);
  EXPECT_EQ(s.words[StatusRecord::kAsioBufferFrames], 128u);
  EXPECT_EQ(s.words[StatusRecord::kMicVolume], 100u);
}

TEST(InputCounter, GrowsByOneForEveryProcessedBlock) {
  DriverFixture fx("r700");
  uint8_t block[192] = {};
  // Only the first entry is 192, the others are zero, and the last argument says that one packet
  // is valid. At two 16-bit channels, 192 bytes are 48 frames, one millisecond at 48000 Hz. The
  // counter goes up once per call, whatever the number of packets or frames.
  uint32_t lengths[128] = {192};
  for (int i = 0; i < 3; ++i) fx.context().processInput(block, sizeof block, lengths, 1);
  EXPECT_EQ(fx.status().words[StatusRecord::kInputTransfers], 3u);
}

// --- ASIO channel ------------------------------------------------------------------------

TEST(AsioChannel, ConnectionStatesAndWordSeven) {
  // Word seven goes 0 with no connection, 1 after an open and 2 after a start, and back to 0 on
  // close or reset. A refused request must not move it, so it is read again after the second open
  // and the wrong token.
  DriverFixture fx("r700");
  Bytes out(256, 0);
  auto asio = [&](std::initializer_list<int32_t> request) {
    return fx.send(IOCTL_ASIO_CHANNEL, words(request, 256), out);
  };
  EXPECT_EQ(asio({ASIO_CLOSE, 0}), STATUS_UNSUCCESSFUL) << "token 0 fails even with no connection";
  ASSERT_EQ(asio({ASIO_OPEN}), STATUS_SUCCESS);
  // Taken out at once because all the requests share `out`, and a later reply may overwrite it.
  const uint32_t token = loadU32(out.data());
  EXPECT_NE(token, 0u);
  // The rest of the 20-byte open reply: rate, container bits, channels and buffer length. The
  // channel word is 8 even though the r700 has two inputs and two outputs, so a client must size
  // its frames by this reply and not by the device.
  EXPECT_EQ(loadI32(out.data() + 4), 48000);
  EXPECT_EQ(loadI32(out.data() + 8), 16);
  EXPECT_EQ(loadI32(out.data() + 12), 8);
  EXPECT_EQ(loadI32(out.data() + 16), 64);
  EXPECT_EQ(fx.status().words[StatusRecord::kAsioState], 1u);

  EXPECT_EQ(asio({ASIO_OPEN}), STATUS_UNSUCCESSFUL) << "second open without close";
  EXPECT_EQ(asio({ASIO_START, int32_t(token + 1)}), STATUS_UNSUCCESSFUL) << "wrong token";
  EXPECT_EQ(fx.status().words[StatusRecord::kAsioState], 1u);
  EXPECT_EQ(asio({ASIO_START, int32_t(token)}), STATUS_SUCCESS) << "the first token stays valid";
  EXPECT_EQ(fx.status().words[StatusRecord::kAsioState], 2u);
  EXPECT_EQ(asio({ASIO_START, int32_t(token)}), STATUS_SUCCESS) << "start may repeat";
  // The token sent is 0, which fails any known command; the success shows that an unknown command
  // is let through before the token is looked at.
  EXPECT_EQ(asio({77, 0}), STATUS_SUCCESS) << "unknown command: no effect";
  EXPECT_EQ(asio({ASIO_CLOSE, int32_t(token)}), STATUS_SUCCESS);
  EXPECT_EQ(fx.status().words[StatusRecord::kAsioState], 0u);
  EXPECT_EQ(asio({ASIO_READ, int32_t(token)}), STATUS_UNSUCCESSFUL);

  ASSERT_EQ(asio({ASIO_OPEN}), STATUS_SUCCESS);
  const uint32_t second = loadU32(out.data());
  ASSERT_EQ(fx.format(FORMAT_SET, ITEM_RESET_ASIO, 0), STATUS_SUCCESS);
  EXPECT_EQ(fx.status().words[StatusRecord::kAsioState], 0u);
  EXPECT_EQ(asio({ASIO_READ, int32_t(second)}), STATUS_UNSUCCESSFUL) << "old token after reset";
  EXPECT_EQ(asio({ASIO_OPEN}), STATUS_SUCCESS);
}

TEST(AsioChannel, CancelledWatchEndsTheConnectionButLeavesTheStartedMark) {
  DriverFixture fx("r700");
  Bytes out(256, 0);
  ASSERT_EQ(fx.send(IOCTL_ASIO_CHANNEL, words({ASIO_OPEN}, 256), out), STATUS_SUCCESS);
  const int32_t token = loadI32(out.data());
  ASSERT_EQ(fx.send(IOCTL_ASIO_CHANNEL, words({ASIO_START, token}, 256), out), STATUS_SUCCESS);

  Bytes watchIn = words({ASIO_WATCH, token}, 256), watchOut(256, 0x33);
  // The request is built by hand because it stays pending, and the test needs the object to cancel
  // it. It keeps pointers to both buffers, so they have to outlive it.
  host::HostIoRequest watch(IOCTL_ASIO_CHANNEL, watchIn.data(), uint32_t(watchIn.size()), watchOut.data(),
                            uint32_t(watchOut.size()));
  EXPECT_EQ(fx.context().deviceControl(watch), STATUS_PENDING);
  EXPECT_FALSE(watch.completed());
  EXPECT_EQ(fx.status().words[StatusRecord::kAsioState], 2u);
  watch.cancel();
  ASSERT_TRUE(watch.completed());
  EXPECT_EQ(watch.status(), STATUS_CANCELLED);
  EXPECT_EQ(watch.information(), 0u);
  EXPECT_EQ(watchOut, Bytes(256, 0x33)) << "cancelled with no data";
  // The word counts two marks, one for the connection and one for the start. The cancel takes away
  // the first, 2 - 1 = 1, so here 1 does not mean an open connection; the refused read below
  // proves that there is none. ASIO_CLOSE clears both marks and gives 0.
  EXPECT_EQ(fx.status().words[StatusRecord::kAsioState], 1u) << "started mark stays until the next open";
  EXPECT_EQ(fx.send(IOCTL_ASIO_CHANNEL, words({ASIO_READ, token}, 256), out), STATUS_UNSUCCESSFUL);
  ASSERT_EQ(fx.send(IOCTL_ASIO_CHANNEL, words({ASIO_OPEN}, 256), out), STATUS_SUCCESS);
  // Again 1, but now from the other mark: the new connection counts and the old start no longer
  // does. Had the open kept the started mark, this would read 2.
  EXPECT_EQ(fx.status().words[StatusRecord::kAsioState], 1u) << "open clears the started mark";
}

TEST(AsioChannel, WatchCancelledBeforeItPendsCompletesAtOnce) {
  DriverFixture fx("r700");
  Bytes out(256, 0);
  ASSERT_EQ(fx.send(IOCTL_ASIO_CHANNEL, words({ASIO_OPEN}, 256), out), STATUS_SUCCESS);
  const int32_t token = loadI32(out.data());
  Bytes watchIn = words({ASIO_WATCH, token}, 256), watchOut(256, 0);
  host::HostIoRequest watch(IOCTL_ASIO_CHANNEL, watchIn.data(), 256, watchOut.data(), 256);
  watch.cancel();  // the client went away before the driver saw the request
  // The driver must notice a cancel that came before it could keep the request; otherwise the
  // watch would stay pending with nobody left to cancel it. The connection ends as with a later
  // cancel, and since it was never started, word seven drops to 0.
  EXPECT_EQ(fx.context().deviceControl(watch), STATUS_CANCELLED);
  EXPECT_TRUE(watch.completed());
  EXPECT_EQ(fx.status().words[StatusRecord::kAsioState], 0u);
}

TEST(AsioChannel, TokenZeroFromTheCounterFailsEveryCommandAndTheNextOpenSucceeds) {
  DriverFixture fx("r700");
  // The token is the low half of the counter, and 0x500000000 has nothing there but zeros. The
  // open still reports success, but 0 also stands for "no connection", so its commands are refused
  // and the next open needs no close first.
  fx.kernel().counterHook = [] { return uint64_t(0x500000000ull); };  // low 32 bits are 0
  Bytes out(256, 0);
  ASSERT_EQ(fx.send(IOCTL_ASIO_CHANNEL, words({ASIO_OPEN}, 256), out), STATUS_SUCCESS);
  EXPECT_EQ(loadU32(out.data()), 0u);
  EXPECT_EQ(fx.send(IOCTL_ASIO_CHANNEL, words({ASIO_START, 0}, 256), out), STATUS_UNSUCCESSFUL);
  fx.kernel().counterHook = [] { return uint64_t(0x1234); };
  ASSERT_EQ(fx.send(IOCTL_ASIO_CHANNEL, words({ASIO_OPEN}, 256), out), STATUS_SUCCESS);
  EXPECT_EQ(loadU32(out.data()), 0x1234u);
}

TEST(AsioChannel, WritesFitWholeOrAreDroppedAndReadsReturnWhatWasAppended) {
  DriverFixture fx("r700");
  Bytes out(61440, 0);
  ASSERT_EQ(fx.send(IOCTL_ASIO_CHANNEL, words({ASIO_OPEN}, 256), out), STATUS_SUCCESS);
  const int32_t token = loadI32(out.data());
  const int32_t n = int32_t(kAsioWriteMaxBytes);
  Bytes write = words({ASIO_WRITE, token, n}, 61440);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(fx.send(IOCTL_ASIO_CHANNEL, write, out), STATUS_SUCCESS);
  // Two writes of the largest size are queued, and the third would not fit. It is dropped whole,
  // not cut to the space left, and its request still succeeds, so a client gets no sign of the
  // loss.
  EXPECT_EQ(fx.context().asio.playbackFifo().fill(), 2u * kAsioWriteMaxBytes) << "the third write is dropped";

  // What the mixer appended comes back in order, at most 30720 bytes a read.
  Bytes audio(40000);
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = uint8_t(i * 7);
  // Appends directly, in the mixer's place. The connection is open but was never started, so no
  // flush is waiting and the very first read returns data.
  ASSERT_TRUE(fx.context().asio.appendCapture(audio.data(), uint32_t(audio.size())));
  Bytes reply(61440, 0);
  ASSERT_EQ(fx.send(IOCTL_ASIO_CHANNEL, words({ASIO_READ, token}, 256), reply), STATUS_SUCCESS);
  // The reply buffer could hold far more, so the limit is the read's own. The 40000 bytes leave in
  // three reads of 30720, 9280 and 0, and an empty FIFO is a success with count 0, not an error.
  ASSERT_EQ(loadI32(reply.data()), 30720);
  EXPECT_EQ(0, std::memcmp(reply.data() + 4, audio.data(), 30720));
  ASSERT_EQ(fx.send(IOCTL_ASIO_CHANNEL, words({ASIO_READ, token}, 256), reply), STATUS_SUCCESS);
  ASSERT_EQ(loadI32(reply.data()), 40000 - 30720);
  EXPECT_EQ(0, std::memcmp(reply.data() + 4, audio.data() + 30720, 40000 - 30720));
  ASSERT_EQ(fx.send(IOCTL_ASIO_CHANNEL, words({ASIO_READ, token}, 256), reply), STATUS_SUCCESS);
  EXPECT_EQ(loadI32(reply.data()), 0) << "empty capture FIFO";
}

TEST(AsioChannel, StartFlushesSoTheFirstReadReturnsNothing) {
  DriverFixture fx("r700");
  Bytes out(61440, 0);
  ASSERT_EQ(fx.send(IOCTL_ASIO_CHANNEL, words({ASIO_OPEN}, 256), out), STATUS_SUCCESS);
  const int32_t token = loadI32(out.data());
  ASSERT_EQ(fx.send(IOCTL_ASIO_CHANNEL, words({ASIO_START, token}, 256), out), STATUS_SUCCESS);
  uint8_t block[256] = {1};
  // Falls between the start and the first read, where the flush is still to come. That read
  // discards these 256 bytes and reports 0.
  ASSERT_TRUE(fx.context().asio.appendCapture(block, sizeof block));  // the mixer ran in between
  ASSERT_EQ(fx.send(IOCTL_ASIO_CHANNEL, words({ASIO_READ, token}, 256), out), STATUS_SUCCESS);
  EXPECT_EQ(loadI32(out.data()), 0);
  ASSERT_TRUE(fx.context().asio.appendCapture(block, sizeof block));
  ASSERT_EQ(fx.send(IOCTL_ASIO_CHANNEL, words({ASIO_READ, token}, 256), out), STATUS_SUCCESS);
  // 256 and not 512: the block appended before the flush is gone for good, and the flush does not
  // happen a second time.
  EXPECT_EQ(loadI32(out.data()), 256) << "the flush is consumed by one read";
}

// --- wire channel ------------------------------------------------------------------------

TEST(WireChannel, RoutingRoundTripAndDefaults) {
  DriverFixture fx("r700");
  Bytes reply(4096, 0);
  ASSERT_EQ(fx.send(IOCTL_WIRE_CHANNEL, words({WIRE_GET_ROUTING}, 4096), reply), STATUS_SUCCESS);
  for (size_t cell = 0; cell < kRoutingCells; ++cell) {
    // The six routes a new device starts with; all other cells are 0. The reply is the bare table,
    // one 32-bit word per cell, so cell 16 stands at byte 64.
    const bool route = cell == 16 || cell == 41 || cell == 384 || cell == 386 || cell == 409 || cell == 411;
    EXPECT_EQ(loadU32(reply.data() + 4 * cell), route ? 1u : 0u) << "cell " << cell;
  }
  Bytes set = words({WIRE_SET_ROUTING}, 4096);
  // The table follows the command word here, hence the extra 4, while the reply to a get starts
  // with cell 0. Multiplying by an odd number gives every cell a different 32-bit value, so a
  // moved or swapped cell would show, and it also shows that cells are kept as sent, not reduced
  // to 0 or 1.
  for (size_t cell = 0; cell < kRoutingCells; ++cell) storeU32(set.data() + 4 + 4 * cell, uint32_t(cell * 2654435761u));
  ASSERT_EQ(fx.send(IOCTL_WIRE_CHANNEL, set, reply), STATUS_SUCCESS);
  Bytes got(4096, 0);
  ASSERT_EQ(fx.send(IOCTL_WIRE_CHANNEL, words({WIRE_GET_ROUTING}, 4096), got), STATUS_SUCCESS);
  EXPECT_EQ(0, std::memcmp(got.data(), set.data() + 4, kRoutingTableBytes));
  EXPECT_TRUE(std::all_of(got.begin() + kRoutingTableBytes, got.end(), [](uint8_t b) { return b == 0; }))
      << "nothing beyond the table is written";
}

TEST(WireChannel, ReservedAndUnknownCommands) {
  DriverFixture fx("r700");
  Bytes reply(4096, 0x11);
  EXPECT_EQ(fx.send(IOCTL_WIRE_CHANNEL, words({3}, 4096), reply), STATUS_SUCCESS);
  EXPECT_EQ(fx.send(IOCTL_WIRE_CHANNEL, words({4}, 4096), reply), STATUS_SUCCESS);
  // Here an unknown command is an error, unlike on the ASIO and format channels, where it succeeds
  // without effect. Only the numbers 3 and 4 are accepted and ignored.
  EXPECT_EQ(fx.send(IOCTL_WIRE_CHANNEL, words({9}, 4096), reply), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(fx.send(IOCTL_WIRE_CHANNEL, words({0}, 4096), reply), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(reply, Bytes(4096, 0x11));
  Bytes pipe(4096, 0xFF);
  ASSERT_EQ(fx.send(IOCTL_WIRE_CHANNEL, words({WIRE_PIPE_STATUS}, 4096), pipe), STATUS_SUCCESS);
  EXPECT_EQ(loadU32(pipe.data()), 1u) << "the r700 has both interrupt pipes";
}

TEST(OtherCodes, GoToTheClassDriverUnchanged) {
  DriverFixture fx("r700");
  Bytes reply(128, 0);
  // The contents would be a valid status request on the format channel, so the code alone decides
  // that the driver does not handle it. The failure status is the class driver's answer.
  EXPECT_EQ(fx.send(0x2F0003, words({FORMAT_GET, ITEM_STATUS}, 128), reply), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(reply, Bytes(128, 0));
}

// --- refused buffers ------------------------------------------------------------------------

struct BufferCase {
  const char* why;
  uint32_t code;
  Bytes input;
  size_t outputLength;
  NtStatus expected;
  bool openFirst;  // the request carries a live ASIO token in word 1
};

Bytes sized(std::initializer_list<int32_t> values, size_t size) { return words(values, size); }

void PrintTo(const BufferCase& c, std::ostream* os) { *os << c.why; }

class RefusedBuffers : public ::testing::TestWithParam<BufferCase> {};

TEST_P(RefusedBuffers, AreRefusedAndChangeNothing) {
  const BufferCase& c = GetParam();
  DriverFixture fx("r700");
  Bytes input = c.input;
  Bytes out(256, 0);
  uint32_t token = 0;
  if (c.openFirst) {
    // The connection is opened and started first so that the request can fail only for its
    // lengths. With a dead token it would be refused anyway, and the row would show nothing about
    // the buffer check.
    ASSERT_EQ(fx.send(IOCTL_ASIO_CHANNEL, words({ASIO_OPEN}, 256), out), STATUS_SUCCESS);
    token = loadU32(out.data());
    ASSERT_EQ(fx.send(IOCTL_ASIO_CHANNEL, words({ASIO_START, int32_t(token)}, 256), out), STATUS_SUCCESS);
    // Puts the live token over the 0 that the row holds in word 1. Inputs under 8 bytes have no
    // room for it, and that is the very thing they are refused for.
    if (input.size() >= 8) storeU32(input.data() + 4, token);
  }
  // Taken after the open and start, so that only the refused request lies between the two
  // snapshots.
  const StatusRecord before = fx.status();
  const RoutingTable routingBefore = fx.context().routing;
  const uint32_t playbackBefore = fx.context().asio.playbackFifo().fill();
  const size_t controlRequestsBefore = fx.controlRequestCount();

  // The output buffer is exactly as long as the case says, with a guard byte
  // pattern so a write into it shows.
  Bytes reply(c.outputLength, 0xC3);
  EXPECT_EQ(fx.send(c.code, input, reply), c.expected) << c.why;
  EXPECT_EQ(reply, Bytes(c.outputLength, 0xC3)) << c.why << ": reply touched";
  const StatusRecord after = fx.status();
  // The whole record is compared, the input transfer count included, so even a side effect on the
  // stream would show.
  EXPECT_EQ(0, std::memcmp(&before, &after, sizeof before)) << c.why << ": status changed";
  EXPECT_EQ(routingBefore.cells, fx.context().routing.cells) << c.why << ": routing changed";
  EXPECT_EQ(fx.context().asio.playbackFifo().fill(), playbackBefore) << c.why;
  // A refused control transfer must be stopped before the bus: a length of 65 or -1 may not reach
  // the device even once.
  EXPECT_EQ(fx.controlRequestCount(), controlRequestsBefore) << c.why << ": something went to the device";
}

// The code tells the two kinds of fault apart. A buffer too short for its fixed part gives
// STATUS_BUFFER_TOO_SMALL, often tested one byte below the limit: 19 of 20 for the open reply, 63
// of 64 for the status. A count inside the request that cannot be true gives
// STATUS_INVALID_PARAMETER: a write claiming 200 bytes needs 12 + 200 = 212, but the request has
// 100.
INSTANTIATE_TEST_SUITE_P(
    Table, RefusedBuffers,
    ::testing::Values(
        BufferCase{"asio: no command word", IOCTL_ASIO_CHANNEL, Bytes(3), 256, STATUS_BUFFER_TOO_SMALL, false},
        BufferCase{"asio open: reply shorter than 20", IOCTL_ASIO_CHANNEL, sized({ASIO_OPEN}, 4), 19,
                   STATUS_BUFFER_TOO_SMALL, false},
        BufferCase{"asio close: no token", IOCTL_ASIO_CHANNEL, sized({ASIO_CLOSE}, 7), 256, STATUS_BUFFER_TOO_SMALL,
                   true},
        BufferCase{"asio read: reply shorter than its count", IOCTL_ASIO_CHANNEL, sized({ASIO_READ, 0}, 8), 3,
                   STATUS_BUFFER_TOO_SMALL, true},
        BufferCase{"asio write: no count", IOCTL_ASIO_CHANNEL, sized({ASIO_WRITE, 0}, 11), 256,
                   STATUS_BUFFER_TOO_SMALL, true},
        BufferCase{"asio write: count beyond the request", IOCTL_ASIO_CHANNEL, sized({ASIO_WRITE, 0, 200}, 100), 256,
                   STATUS_INVALID_PARAMETER, true},
        BufferCase{"asio write: count beyond 61440 - 12", IOCTL_ASIO_CHANNEL,
                   sized({ASIO_WRITE, 0, int32_t(kAsioWriteMaxBytes + 4)}, 70000), 256, STATUS_INVALID_PARAMETER,
                   true},
        BufferCase{"asio write: negative count", IOCTL_ASIO_CHANNEL, sized({ASIO_WRITE, 0, -16}, 256), 256,
                   STATUS_INVALID_PARAMETER, true},
        BufferCase{"asio watch: no token", IOCTL_ASIO_CHANNEL, sized({ASIO_WATCH}, 4), 256, STATUS_BUFFER_TOO_SMALL,
                   true},
        BufferCase{"asio start: no token", IOCTL_ASIO_CHANNEL, sized({ASIO_START}, 5), 256, STATUS_BUFFER_TOO_SMALL,
                   true},
        BufferCase{"wire: no command word", IOCTL_WIRE_CHANNEL, Bytes(2), 4096, STATUS_BUFFER_TOO_SMALL, false},
        BufferCase{"wire get routing: short reply", IOCTL_WIRE_CHANNEL, sized({WIRE_GET_ROUTING}, 4096),
                   kRoutingTableBytes - 1, STATUS_BUFFER_TOO_SMALL, false},
        BufferCase{"wire set routing: short table", IOCTL_WIRE_CHANNEL, sized({WIRE_SET_ROUTING}, 4 + 2303), 4096,
                   STATUS_BUFFER_TOO_SMALL, false},
        BufferCase{"wire report read: short reply", IOCTL_WIRE_CHANNEL, sized({WIRE_REPORT_READ}, 4096), 63,
                   STATUS_BUFFER_TOO_SMALL, false},
        BufferCase{"wire report write: short reply", IOCTL_WIRE_CHANNEL, sized({WIRE_REPORT_WRITE}, 4096), 7,
                   STATUS_BUFFER_TOO_SMALL, false},
        BufferCase{"wire pipe status: short reply", IOCTL_WIRE_CHANNEL, sized({WIRE_PIPE_STATUS}, 4096), 3,
                   STATUS_BUFFER_TOO_SMALL, false},
        BufferCase{"wire control transfer: short record", IOCTL_WIRE_CHANNEL,
                   sized({WIRE_CONTROL_TRANSFER, 0x1B, 1, 0, 0, 0}, 95), 256, STATUS_BUFFER_TOO_SMALL, false},
        BufferCase{"wire control transfer: length 65", IOCTL_WIRE_CHANNEL,
                   sized({WIRE_CONTROL_TRANSFER, 0x1B, 1, 0, 0, 65}, 256), 256, STATUS_INVALID_PARAMETER, false},
        BufferCase{"wire control transfer: negative length", IOCTL_WIRE_CHANNEL,
                   sized({WIRE_CONTROL_TRANSFER, 0x1B, 1, 0, 0, -1}, 256), 256, STATUS_INVALID_PARAMETER, false},
        BufferCase{"format: no command word", IOCTL_FORMAT_CHANNEL, Bytes(0), 128, STATUS_BUFFER_TOO_SMALL, false},
        BufferCase{"format set: no value", IOCTL_FORMAT_CHANNEL, sized({FORMAT_SET, ITEM_MIC_VOLUME}, 11), 128,
                   STATUS_BUFFER_TOO_SMALL, false},
        BufferCase{"format get: no item", IOCTL_FORMAT_CHANNEL, sized({FORMAT_GET}, 7), 128, STATUS_BUFFER_TOO_SMALL,
                   false},
        BufferCase{"format get status: short reply", IOCTL_FORMAT_CHANNEL, sized({FORMAT_GET, ITEM_STATUS}, 128), 63,
                   STATUS_BUFFER_TOO_SMALL, false}));

TEST(RefusedBuffers, ShortAsioReadReplyGetsWhatFitsAndKeepsTheRest) {
  DriverFixture fx("r700");
  Bytes out(256, 0);
  ASSERT_EQ(fx.send(IOCTL_ASIO_CHANNEL, words({ASIO_OPEN}, 256), out), STATUS_SUCCESS);
  const int32_t token = loadI32(out.data());
  Bytes audio(100);
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = uint8_t(i + 1);
  ASSERT_TRUE(fx.context().asio.appendCapture(audio.data(), 100));
  // Room for the 4-byte count and 32 bytes of audio. Unlike the rows above, a reply that holds at
  // least the count is not refused: the read gives what fits, and the other 100 - 32 = 68 bytes
  // stay queued for the next one.
  Bytes reply(36, 0);
  ASSERT_EQ(fx.send(IOCTL_ASIO_CHANNEL, words({ASIO_READ, token}, 8), reply), STATUS_SUCCESS);
  EXPECT_EQ(loadI32(reply.data()), 32);
  EXPECT_EQ(0, std::memcmp(reply.data() + 4, audio.data(), 32));
  EXPECT_EQ(fx.context().asio.captureFifo().fill(), 68u);
}

}  // namespace
}  // namespace norix::driver
