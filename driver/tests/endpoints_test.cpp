// The Windows endpoints: the filters each layout publishes and their replacement on a rate
// change, the pin state table, the worker pass in both directions with its conversions and
// limits, format intersection and the audio position.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/control_records.h"
#include "driver/context.h"
#include "driver/endpoints.h"
#include "driver/tests/driver_fixture.h"
#include "host/ks_host.h"
#include "host/ks_pins.h"
#include "host/linux_kernel.h"

namespace norix::driver {
namespace {

using platform::Guid;
using platform::KsDataFlow;
using platform::KsDataRange;
using platform::KsState;
using Bytes = std::vector<uint8_t>;

// Handed to Driver::entry in PinBench as the service's registry path; the doubled backslashes are
// single ones at run time.
constexpr char kServiceKey[] = "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\vlr700prosrv";

// Byte i is seed + 7 * i modulo 256, so pattern(400, 1) begins 1, 8, 15. Because 7 is odd, the
// sequence repeats only after 256 bytes, and a shifted, swapped or missing stretch shows up in a
// comparison.
Bytes pattern(size_t bytes, uint8_t seed) {
  Bytes out(bytes);
  for (size_t i = 0; i < bytes; ++i) out[i] = uint8_t(seed + i * 7);
  return out;
}

// --- published filters --------------------------------------------------------------------

struct PublishCase {
  const char* model;
  int32_t rate;
  const char* reference;
  // Checked apart from the reference, since the reference carries the rate as a suffix and this
  // name does not.
  const char* friendlyName;
  std::vector<uint32_t> renderPins;
  std::vector<uint32_t> capturePins;
  // Expected as both the minimum and the maximum of each streaming range, so a pin offers exactly
  // one sample size.
  uint32_t bits;
};

class Publishing : public ::testing::TestWithParam<PublishCase> {};

// Brings a device of the given model to the rate, then looks the filter up by its reference and
// compares its names, its streaming pins and the single format those pins offer.
TEST_P(Publishing, PublishesTheLayoutsFilterAtTheRate) {
  const PublishCase& c = GetParam();
  testing::DriverFixture fx(c.model);
  // A rate is sent only when it differs from the default, so a case at the default rate checks the
  // filter published on arrival, and the others check the one that replaces it.
  if (c.rate != kDefaultRate) {
    ASSERT_EQ(fx.format(FORMAT_SET, ITEM_SAMPLE_RATE, c.rate), STATUS_SUCCESS);
  }

  // Sorting makes the comparison independent of publishing order. The audio references start with
  // a digit, so they come before "xmosctl". A filter left over from before a rate change would
  // appear here as a third entry.
  std::vector<std::string> references = fx.publishedReferences();
  std::sort(references.begin(), references.end());
  EXPECT_EQ(references, (std::vector<std::string>{c.reference, "xmosctl"})) << "one audio filter at a time";

  host::PublishedFactory factory;
  ASSERT_TRUE(fx.ksDevice().findEnabled(c.reference, factory));
  EXPECT_EQ(factory.values["FriendlyName"], c.friendlyName);
  EXPECT_EQ(factory.values["CLSID"], "{17CCA71B-ECD7-11D0-B908-00A0C9223196}");

  std::vector<uint32_t> render, capture;
  // Bridge pins are skipped. Data flow is seen from the filter: In means the host plays into it,
  // so it is a render pin. The identifiers are collected in descriptor order, which is why the
  // expected lists are ascending.
  for (const platform::KsPinDescriptor& pin : factory.descriptor->pins) {
    if (!pin.streaming) continue;
    (pin.dataFlow == KsDataFlow::In ? render : capture).push_back(pin.id);
    ASSERT_EQ(pin.dataRanges.size(), 2u);
    for (const KsDataRange& range : pin.dataRanges) {
      EXPECT_EQ(range.maximumChannels, 2u);
      EXPECT_EQ(range.minimumBitsPerSample, c.bits);
      EXPECT_EQ(range.maximumBitsPerSample, c.bits);
      // Minimum and maximum both equal the current rate: a pin does not offer rates the device
      // would have to switch to.
      EXPECT_EQ(range.minimumSampleFrequency, uint32_t(c.rate));
      EXPECT_EQ(range.maximumSampleFrequency, uint32_t(c.rate));
    }
  }
  EXPECT_EQ(render, c.renderPins);
  EXPECT_EQ(capture, c.capturePins);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, Publishing,
    ::testing::Values(
        PublishCase{"r700", 48000, "2in 4out Audio Pro 48K", "2in 4out Audio Pro", {0, 4}, {2}, 16},
        PublishCase{"r700", 44100, "2in 4out Audio Pro 44K", "2in 4out Audio Pro", {0, 4}, {2}, 16},
        // The 96 kHz filter of layout 1 has two spaces in both its names.
        PublishCase{"r700", 96000, "2in 4out  Audio Pro 96K", "2in 4out  Audio Pro", {0, 4}, {2}, 16},
        PublishCase{"r700-4ch", 48000, "4in 6out Audio Pro 48K", "4in 6out Audio Pro", {0, 4}, {2}, 16},
        PublishCase{"r700-4ch", 44100, "4in 6out Audio Pro 44K", "4in 6out Audio Pro", {0, 4}, {2}, 16},
        PublishCase{"xmos6", 48000, "6in 6out Audio Pro 48K", "6in 6out Audio Pro", {0, 4, 8}, {2, 6, 10}, 24},
        PublishCase{"xmos6", 96000, "6in 6out Audio Pro 96K", "6in 6out Audio Pro", {0, 4, 8}, {2, 6, 10}, 24},
        PublishCase{"xmos8", 44100, "8in 8out Audio Pro 44K", "8in 8out Audio Pro", {0, 4, 8, 12}, {2, 6, 10, 14},
                    24}),
    [](const auto& info) {
      // GoogleTest accepts only letters, digits and underscores in a parameter name, so "r700-4ch"
      // at 48000 becomes "r700_4ch_48000". The rate is needed to keep the names of one model
      // apart.
      std::string name = std::string(info.param.model) + "_" + std::to_string(info.param.rate);
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

TEST(Publishing, RateChangeKeepsOpenPinsOfTheOldFilterStreaming) {
  // Applications that hold a pin across a rate change keep it until they close it; the
  // factory's descriptor outlives the factory.
  testing::DriverFixture fx("r700");
  // The fixture's waits take virtual time on the test's thread; the pin's worker sleeps for real.
  const auto virtualTime = fx.kernel().delayHook;
  // Captured by value together with the original hook, so the replacement can tell the test's own
  // waits from those made on another thread.
  const auto testThread = std::this_thread::get_id();
  // The interval counts units of 100 ns, hence the factor of 100: 20000 units become a real sleep
  // of 2 ms. If a worker used the virtual clock instead, its waits would move the time that the
  // fixture's waits depend on.
  fx.kernel().delayHook = [virtualTime, testThread](int64_t interval) {
    if (std::this_thread::get_id() == testThread)
      virtualTime(interval);
    else
      std::this_thread::sleep_for(std::chrono::nanoseconds(interval * 100));
  };
  host::PublishedFactory old;
  ASSERT_TRUE(fx.ksDevice().findEnabled("2in 4out Audio Pro 48K", old));
  NtStatus status;
  // Created before the rate change from the 48K descriptor, and used only after that filter has
  // gone from the published set.
  auto pin = host::HostPin::create(*old.descriptor, renderPin(1), &fx.context(), status);
  ASSERT_NE(pin, nullptr);
  ASSERT_EQ(fx.format(FORMAT_SET, ITEM_SAMPLE_RATE, 96000), STATUS_SUCCESS);
  EXPECT_FALSE(fx.ksDevice().findEnabled("2in 4out Audio Pro 48K", old));
  // From here the test runs the passes itself. It is set before Run so that the single runPass
  // below is what moves the frame.
  pin->setOwnerDriven(true);
  ASSERT_EQ(pin->changeState(KsState::Run), STATUS_SUCCESS);
  Bytes frame = pattern(400, 1);
  ASSERT_TRUE(pin->submit(frame));
  pin->runPass();
  // This layout carries 16-bit samples, which go through byte for byte, so a 400-byte frame leaves
  // 400 bytes in the FIFO of pair 1.
  EXPECT_EQ(fx.context().renderFifos[0].fill(), 400u);
}

// The pins of the eight-pair filter, which has every pin any filter has.
TEST(FilterTopology, PinsNodesAndConnections) {
  // Builds the descriptors directly, without a device, so what is checked here is the table alone.
  // The eight-pair filter is compared pin by pin; the stereo filter is then checked by its counts
  // and one pin.
  FilterDescriptorSets sets;
  sets.build();
  const platform::KsFilterDescriptor& filter = sets.audioFor(FilterFamily::Eight, 48000);
  EXPECT_EQ(filter.categories, (std::vector<Guid>{guids::KSCATEGORY_AUDIO, guids::KSCATEGORY_CAPTURE,
                                                  guids::KSCATEGORY_RENDER}));

  using C = platform::KsCommunication;
  struct PinCase {
    uint32_t id;
    KsDataFlow flow;
    C communication;
    Guid category;
    const char* name;
    uint32_t flags;
  };
  const Guid audio = guids::KSCATEGORY_AUDIO, render = guids::KSCATEGORY_RENDER,
             line = guids::KSNODETYPE_LINE_CONNECTOR;
  // Pins come in twos: an even streaming pin and the odd pin after it, both under the same name
  // GUID. Pair n renders on pin 4 * (n - 1) and captures on that pin plus 2, so pair 3 has 8 and
  // 10. Capture pair 1 differs from the other capture pairs in its category as well as in its
  // bridge pin's communication.
  const PinCase pins[] = {
      {0, KsDataFlow::In, C::Sink, audio, "{13338D01-628F-49FE-9803-4F02C3E15A2F}", 0x1001D},
      {1, KsDataFlow::Out, C::Bridge, line, "{13338D01-628F-49FE-9803-4F02C3E15A2F}", 0},
      {2, KsDataFlow::Out, C::Both, audio, "{13338D04-628F-49FE-9803-4F02C3E15A2F}", 0x1000D},
      {3, KsDataFlow::In, C::None, line, "{13338D04-628F-49FE-9803-4F02C3E15A2F}", 0},  // capture pair 1 alone
      {4, KsDataFlow::In, C::Sink, audio, "{13338D02-628F-49FE-9803-4F02C3E15A2F}", 0x1001D},
      {5, KsDataFlow::Out, C::Bridge, line, "{13338D02-628F-49FE-9803-4F02C3E15A2F}", 0},
      {6, KsDataFlow::Out, C::Both, render, "{13338D05-628F-49FE-9803-4F02C3E15A2F}", 0x1000D},
      {7, KsDataFlow::In, C::Bridge, line, "{13338D05-628F-49FE-9803-4F02C3E15A2F}", 0},
      {8, KsDataFlow::In, C::Sink, audio, "{13338D03-628F-49FE-9803-4F02C3E15A2F}", 0x1001D},
      {9, KsDataFlow::Out, C::Bridge, line, "{13338D03-628F-49FE-9803-4F02C3E15A2F}", 0},
      {10, KsDataFlow::Out, C::Both, render, "{13338D06-628F-49FE-9803-4F02C3E15A2F}", 0x1000D},
      {11, KsDataFlow::In, C::Bridge, line, "{13338D06-628F-49FE-9803-4F02C3E15A2F}", 0},
      {12, KsDataFlow::In, C::Sink, audio, "{13338D07-628F-49FE-9803-4F02C3E15A2F}", 0x1001D},
      {13, KsDataFlow::Out, C::Bridge, line, "{13338D07-628F-49FE-9803-4F02C3E15A2F}", 0},
      {14, KsDataFlow::Out, C::Both, render, "{13338D08-628F-49FE-9803-4F02C3E15A2F}", 0x1000D},
      {15, KsDataFlow::In, C::Bridge, line, "{13338D08-628F-49FE-9803-4F02C3E15A2F}", 0},
  };
  // Asserted rather than expected, because the loop indexes the filter's pins by the identifiers
  // in the table.
  ASSERT_EQ(filter.pins.size(), std::size(pins));
  for (const PinCase& c : pins) {
    SCOPED_TRACE("pin " + std::to_string(c.id));
    const platform::KsPinDescriptor& pin = filter.pins[c.id];
    EXPECT_EQ(pin.id, c.id) << "a pin's identifier is its index";
    EXPECT_EQ(pin.dataFlow, c.flow);
    EXPECT_EQ(pin.communication, c.communication);
    EXPECT_EQ(pin.category, c.category);
    EXPECT_EQ(pin.name.toString(), c.name);
    EXPECT_EQ(pin.flags, c.flags);
    const bool streaming = c.id % 2 == 0;
    EXPECT_EQ(pin.streaming, streaming);
    if (streaming) {
      EXPECT_EQ(pin.instancesPossible, 1u);
      EXPECT_EQ(pin.instancesNecessary, 0u);
      ASSERT_EQ(pin.dataRanges.size(), 2u);
      // The order of the two ranges is fixed: WAVEFORMATEX first, DirectSound second. They share
      // the major format and the subtype and differ in the specifier.
      EXPECT_EQ(pin.dataRanges[0].specifier, guids::KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);
      EXPECT_EQ(pin.dataRanges[1].specifier, guids::KSDATAFORMAT_SPECIFIER_DSOUND);
      for (const KsDataRange& range : pin.dataRanges) {
        EXPECT_EQ(range.majorFormat, guids::KSDATAFORMAT_TYPE_AUDIO);
        EXPECT_EQ(range.subFormat, guids::KSDATAFORMAT_SUBTYPE_PCM);
      }
      ASSERT_EQ(pin.properties.size(), 1u);
      EXPECT_EQ(pin.properties[0].propertySet, guids::KSPROPSETID_Audio);
      EXPECT_EQ(pin.properties[0].id, KSPROPERTY_AUDIO_POSITION);
      // The request is a KSPROPERTY of 24 bytes: a 16-byte set GUID, a 4-byte identifier and 4
      // bytes of flags. The reply is two 64-bit offsets, which makes 16.
      EXPECT_EQ(pin.properties[0].minPropertyBytes, 24u);
      EXPECT_EQ(pin.properties[0].minDataBytes, 16u);
      EXPECT_NE(pin.dispatch, nullptr);
    } else {
      // The odd pins stand for the analog side: one range with no specifier, and no streaming
      // format to negotiate.
      ASSERT_EQ(pin.dataRanges.size(), 1u);
      EXPECT_EQ(pin.dataRanges[0].majorFormat, guids::KSDATAFORMAT_TYPE_AUDIO);
      EXPECT_EQ(pin.dataRanges[0].subFormat, guids::KSDATAFORMAT_SUBTYPE_ANALOG);
      EXPECT_EQ(pin.dataRanges[0].specifier, guids::KSDATAFORMAT_SPECIFIER_NONE);
    }
  }

  // One node for each streaming pin, DAC and ADC in turn, matching the render and capture pins
  // that alternate in the table.
  ASSERT_EQ(filter.nodes.size(), 8u);
  for (size_t m = 0; m < 8; ++m)
    EXPECT_EQ(filter.nodes[m].type, m % 2 == 0 ? guids::KSNODETYPE_DAC : guids::KSNODETYPE_ADC) << "node " << m;

  // Node m serves pin 2m: render pins feed input 1 of a DAC whose output 0 feeds the bridge;
  // capture pins are fed by output 0 of an ADC whose input 1 comes from the bridge.
  constexpr uint32_t F = platform::kFilterNode;
  // Built in the order the filter must list them, the connection into a node before the one out of
  // it. For m = 0 that gives {F, 0, 0, 1} and {0, 0, F, 1}; for m = 1, whose data runs from bridge
  // to host, {F, 3, 1, 1} and {1, 0, F, 2}.
  std::vector<platform::KsConnection> expected;
  for (uint32_t m = 0; m < 8; ++m) {
    const uint32_t pin = 2 * m;
    if (m % 2 == 0) {
      expected.push_back({F, pin, m, 1});
      expected.push_back({m, 0, F, pin + 1});
    } else {
      expected.push_back({F, pin + 1, m, 1});
      expected.push_back({m, 0, F, pin});
    }
  }
  ASSERT_EQ(filter.connections.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(filter.connections[i].fromNode, expected[i].fromNode) << i;
    EXPECT_EQ(filter.connections[i].fromNodePin, expected[i].fromNodePin) << i;
    EXPECT_EQ(filter.connections[i].toNode, expected[i].toNode) << i;
    EXPECT_EQ(filter.connections[i].toNodePin, expected[i].toNodePin) << i;
  }

  // The stereo family publishes the first five pins' worth: render 0 and 4, capture 2.
  const platform::KsFilterDescriptor& stereo = sets.audioFor(FilterFamily::Stereo, 96000);
  // Three streaming pins with their bridges make six pins, three nodes and two connections per
  // node. The identifiers stay those of the larger filter, so pair 2 still renders on pin 4.
  ASSERT_EQ(stereo.pins.size(), 6u);
  EXPECT_EQ(stereo.pins[4].dataFlow, KsDataFlow::In);
  EXPECT_EQ(stereo.pins[4].name.toString(), "{13338D02-628F-49FE-9803-4F02C3E15A2F}");
  EXPECT_EQ(stereo.nodes.size(), 3u);
  EXPECT_EQ(stereo.connections.size(), 6u);
  // The control filter has no pins at all; it is published for its category alone and cannot
  // stream.
  EXPECT_TRUE(sets.control.pins.empty());
  EXPECT_EQ(sets.control.categories, std::vector<Guid>{guids::KSCATEGORY_AUDIO});
}

// --- format intersection ------------------------------------------------------------------

KsDataRange range(uint32_t channels, uint32_t minBits, uint32_t maxBits, uint32_t minHz, uint32_t maxHz,
                  Guid specifier = guids::KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) {
  // Fills in the audio type and the PCM subtype shared by the ranges in these tests. The channel
  // count is a maximum, while bits and rates are given as minimum and maximum pairs.
  return {guids::KSDATAFORMAT_TYPE_AUDIO, guids::KSDATAFORMAT_SUBTYPE_PCM, specifier, channels, minBits,
          maxBits, minHz, maxHz};
}

// The pin's range is held fixed while the caller's range and buffer vary. A match needs the caller
// to allow at least the pin's 2 channels and its bits and rate to take in the pin's: 8 to 32 bits
// contains 16, while 24 to 24 does not.
TEST(Intersection, StatusAndSizeByCase) {
  const KsDataRange pin16 = range(2, 16, 16, 48000, 48000);
  struct Case {
    KsDataRange caller;
    uint32_t bufferSize;
    NtStatus status;
    // 104 is the 64-byte KSDATAFORMAT plus the 40-byte WAVEFORMATEXTENSIBLE. It is reported on
    // success and for a size query; a buffer that is too small and a failed match both report 0.
    uint32_t dataSize;
    const char* why;
  } cases[] = {
      {range(2, 16, 16, 48000, 48000), 0, STATUS_BUFFER_OVERFLOW, 104, "a size query"},
      {range(2, 16, 16, 48000, 48000), 103, STATUS_BUFFER_TOO_SMALL, 0, "one byte short"},
      {range(2, 16, 16, 48000, 48000), 104, STATUS_SUCCESS, 104, "exact match"},
      {range(2, 8, 32, 8000, 192000), 200, STATUS_SUCCESS, 104, "a wide caller range contains the pin's"},
      {range(1, 16, 16, 48000, 48000), 104, STATUS_NO_MATCH, 0, "mono"},
      {range(8, 16, 16, 48000, 48000), 104, STATUS_SUCCESS, 104, "8 channels offered: the pin's 2 are taken"},
      {range(2, 16, 16, 44100, 44100), 104, STATUS_NO_MATCH, 0, "caller's rates below the pin's"},
      {range(2, 16, 16, 96000, 96000), 104, STATUS_NO_MATCH, 0, "caller's rates above the pin's"},
      {range(2, 24, 24, 48000, 48000), 104, STATUS_NO_MATCH, 0, "caller's bits above the pin's"},
      {range(2, 8, 8, 48000, 48000), 104, STATUS_NO_MATCH, 0, "caller's bits below the pin's"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Bytes buffer(c.bufferSize, 0xAB);
    // Starts at a value no case expects, so a path that returns without setting the size is
    // caught.
    uint32_t dataSize = 12345;
    // A buffer size of 0 goes with a null pointer, the way a caller asks for the size before it
    // allocates.
    EXPECT_EQ(intersectAudioRange(c.caller, pin16, c.bufferSize ? buffer.data() : nullptr, c.bufferSize, dataSize),
              c.status);
    EXPECT_EQ(dataSize, c.dataSize);
  }
}

TEST(Intersection, WritesKsDataFormatAndWaveFormatExtensible) {
  struct Case {
    KsDataRange pin;
    // Block align is channels times bytes per sample: 2 * 2 = 4 for 16 bits and 2 * 3 = 6 for 24
    // bits. The byte rate follows from it, 48000 * 4 = 192000 and 96000 * 6 = 576000.
    uint32_t bits, rate, blockAlign;
  } cases[] = {
      {range(2, 16, 16, 48000, 48000), 16, 48000, 4},
      {range(2, 24, 24, 96000, 96000, guids::KSDATAFORMAT_SPECIFIER_DSOUND), 24, 96000, 6},
  };
  for (const Case& c : cases) {
    // The filler makes a field that was not written read back as 0xAB bytes instead of a plausible
    // zero.
    Bytes buffer(104, 0xAB);
    uint32_t dataSize = 0;
    // The caller's range has the WAVEFORMATEX specifier even in the case where the pin's has
    // DSOUND, and the call still succeeds. This function does not match specifiers; choosing the
    // range by specifier happens a level above, in intersectPin.
    ASSERT_EQ(intersectAudioRange(range(2, 8, 32, 8000, 192000), c.pin, buffer.data(), 104, dataSize), STATUS_SUCCESS);
    platform::KsAudioDataFormat format;
    std::memcpy(&format, buffer.data(), sizeof format);
    EXPECT_EQ(format.header.formatSize, 104u);
    EXPECT_EQ(format.header.flags, 0u);
    EXPECT_EQ(format.header.sampleSize, c.blockAlign);
    EXPECT_EQ(format.header.majorFormat, guids::KSDATAFORMAT_TYPE_AUDIO);
    EXPECT_EQ(format.header.subFormat, guids::KSDATAFORMAT_SUBTYPE_PCM);
    EXPECT_EQ(format.header.specifier, c.pin.specifier) << "the header is the pin range's";
    // 0xFFFE is the extensible format tag. The extra size of 22 is what WAVEFORMATEXTENSIBLE adds
    // to the 18 bytes of WAVEFORMATEX, and mask 3 is front left plus front right.
    EXPECT_EQ(format.wave.formatTag, 0xFFFE);
    EXPECT_EQ(format.wave.channels, 2);
    EXPECT_EQ(format.wave.samplesPerSec, c.rate);
    EXPECT_EQ(format.wave.avgBytesPerSec, c.rate * c.blockAlign);
    EXPECT_EQ(format.wave.blockAlign, c.blockAlign);
    EXPECT_EQ(format.wave.bitsPerSample, c.bits);
    EXPECT_EQ(format.wave.extraSize, 22);
    EXPECT_EQ(format.wave.validBitsPerSample, c.bits);
    EXPECT_EQ(format.wave.channelMask, 3u);
    EXPECT_EQ(format.wave.subFormat, guids::KSDATAFORMAT_SUBTYPE_PCM);
  }
}

// The pin lists its WAVEFORMATEX range first, so a DSOUND header in the reply shows that the
// caller's specifier chose the second range. A rate outside both ranges ends in no match.
TEST(Intersection, ThroughThePinFactoryMatchesTheCallersSpecifier) {
  FilterDescriptorSets sets;
  sets.build();
  const platform::KsPinDescriptor& pin = sets.audioFor(FilterFamily::Six, 44100).pins[0];
  Bytes buffer(104);
  uint32_t dataSize = 0;
  const KsDataRange dsound = range(2, 24, 24, 44100, 44100, guids::KSDATAFORMAT_SPECIFIER_DSOUND);
  ASSERT_EQ(host::intersectPin(pin, dsound, buffer.data(), 104, dataSize), STATUS_SUCCESS);
  platform::KsAudioDataFormat format;
  std::memcpy(&format, buffer.data(), sizeof format);
  EXPECT_EQ(format.header.specifier, guids::KSDATAFORMAT_SPECIFIER_DSOUND);
  EXPECT_EQ(host::intersectPin(pin, range(2, 24, 24, 48000, 48000), buffer.data(), 104, dataSize), STATUS_NO_MATCH);
}

// --- pins on a device context ---------------------------------------------------------------

// A bus that takes nothing: these tests move data between pins and FIFOs only.
class SilentBus final : public platform::UsbBus {
 public:
  // Every request is refused at once, so none is left pending and cancel has nothing to withdraw.
  NtStatus submit(platform::UsbRequest&) override { return STATUS_UNSUCCESSFUL; }
  void cancel(platform::UsbRequest&) override {}
};

// A device context in a given layout with its streams never started, and pins of its filter
// whose passes the test runs.
class PinBench {
 public:
  // Does by hand what starting a device would: it loads the driver, adds the device, then copies
  // the layout's channel counts and container size into the context. These fields and the effects'
  // sample mode must describe the same layout, since the passes under test depend on them.
  explicit PinBench(Layout layout) : kernel_(nullptr), ks_(bus_, {"USB\\VID_0416&PID_129B"}, "0001") {
    driver_.entry(kernel_, kServiceKey);
    if (DeviceContext::add(driver_, ks_, context_) != STATUS_SUCCESS) throw std::runtime_error("add failed");
    const LayoutInfo& info = layoutInfo(layout);
    context_->layout = layout;
    context_->inputChannels = info.inputChannels;
    context_->outputChannels = info.outputChannels;
    context_->containerBits = info.containerBits;
    context_->effects.setSampleMode(info.containerBits == 16);
  }
  ~PinBench() {
    // The pins were created with a pointer to the context, so they have to close first. Leaving
    // this to member destruction would be too late: members are destroyed after this body, when
    // the context is already gone.
    pins_.clear();
    DeviceContext::destroy(context_);
  }

  DeviceContext& context() { return *context_; }
  host::LinuxKernel& kernel() { return kernel_; }

  // A pin of the layout's filter, created through its dispatch, in `state`, passes by the test.
  host::HostPin& pin(uint32_t id, KsState state = KsState::Run) {
    NtStatus status;
    auto pin = host::HostPin::create(descriptor(), id, context_, status);
    if (pin == nullptr) throw std::runtime_error("pin create failed");
    // Set before the state change, so the data moves only when a test calls runPass and the FIFO
    // counts can be exact.
    pin->setOwnerDriven(true);
    // changeState takes a new pin from stop to run in one call, which setDeviceState refuses as a
    // single step. Tests that care about the individual steps use setDeviceState.
    if (pin->changeState(state) != STATUS_SUCCESS) throw std::runtime_error("state refused");
    pins_.push_back(std::move(pin));
    return *pins_.back();
  }
  // The rate is fixed at 48000 because the tests need the family's pins and their dispatch; the
  // passes they run do not change the rate.
  const platform::KsFilterDescriptor& descriptor() {
    return context_->filterSets.audioFor(layoutInfo(context_->layout).family, 48000);
  }

 private:
  // The order matters: members are constructed as declared, and ks_ is given bus_ in the
  // constructor.
  SilentBus bus_;
  host::LinuxKernel kernel_;
  host::HostKsDevice ks_;
  Driver driver_;
  DeviceContext* context_ = nullptr;
  // Held through pointers, so a reference returned by pin() stays valid when a later call makes
  // the vector grow.
  std::vector<std::unique_ptr<host::HostPin>> pins_;
};

// Every device publishes the same filters: the descriptors are built once, not at each
// arrival (that was a seventh of a replug), and they are what a build makes.
TEST(FilterTopology, EveryDeviceContextPublishesTheOneSetBuiltOnce) {
  // Two different layouts, so a set built for each device or each layout would give two addresses
  // below.
  PinBench first(Layout::TwoByTwo);
  PinBench second(Layout::EightByEight);
  EXPECT_EQ(&first.context().filterSets, &second.context().filterSets);
  EXPECT_EQ(&first.context().filterSets, &FilterDescriptorSets::shared());
  FilterDescriptorSets built;
  built.build();
  const FilterDescriptorSets& shared = first.context().filterSets;
  // A byte comparison covers every field of the range, including any that is added later.
  auto sameRange = [](const KsDataRange& a, const KsDataRange& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
  };
  // Walks every family at every rate against a freshly built set. Equal content matters as much as
  // the shared address, since one instance could be shared and still be incomplete.
  for (int family = 0; family < kFilterFamilies; ++family) {
    for (int rate = 0; rate < kRates; ++rate) {
      const platform::KsFilterDescriptor& a = shared.audio[family][rate];
      const platform::KsFilterDescriptor& b = built.audio[family][rate];
      SCOPED_TRACE("family " + std::to_string(family) + ", rate " + std::to_string(kRateTable[rate]));
      EXPECT_EQ(a.categories, b.categories);
      ASSERT_EQ(a.pins.size(), b.pins.size());
      EXPECT_EQ(a.nodes.size(), b.nodes.size());
      EXPECT_EQ(a.connections.size(), b.connections.size());
      for (size_t i = 0; i < a.pins.size(); ++i) {
        EXPECT_EQ(a.pins[i].id, b.pins[i].id);
        EXPECT_EQ(a.pins[i].dispatch, b.pins[i].dispatch);
        ASSERT_EQ(a.pins[i].dataRanges.size(), b.pins[i].dataRanges.size());
        for (size_t r = 0; r < a.pins[i].dataRanges.size(); ++r)
          EXPECT_TRUE(sameRange(a.pins[i].dataRanges[r], b.pins[i].dataRanges[r]));
      }
    }
  }
  EXPECT_EQ(shared.control.categories, built.control.categories);
  EXPECT_TRUE(shared.control.pins.empty());
}

// Empties the FIFO and returns its bytes, oldest first. The size is read before the take, so this
// is exact only while nothing else appends, as when the test drives the passes.
Bytes drain(BlockFifo& fifo) {
  Bytes out(fifo.fill());
  fifo.take(out.data(), uint32_t(out.size()));
  return out;
}

// A void function of its own because ASSERT_TRUE needs one. A refused frame is recorded as a
// failure, but it ends only this helper and the calling test goes on.
void queue(host::HostPin& pin, Bytes frame) { ASSERT_TRUE(pin.submit(frame)); }

// Reads the position through the pin's property, as a client would, and checks that the play and
// write offsets agree. The result counts bytes in the pin's own format, so 24-bit pins count 3
// bytes per sample. It uses EXPECT because a function that returns a value cannot use ASSERT.
uint64_t position(host::HostPin& pin) {
  uint8_t data[16];
  uint32_t size = 0;
  EXPECT_EQ(pin.getProperty(guids::KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, data, 16, size), STATUS_SUCCESS);
  platform::KsAudioPosition position;
  std::memcpy(&position, data, 16);
  EXPECT_EQ(position.playOffset, position.writeOffset);
  return position.playOffset;
}

// Containers as the mixer appends them: 24-bit audio left-justified, distinct per sample.
Bytes containers(size_t samples) {
  Bytes out(samples * 4);
  for (size_t i = 0; i < samples; ++i) {
    // The product is cut to 24 bits and moved down to the range -8388608 to 8388607; sample 1 is
    // 40503 - 8388608 = -8348105. The multiplier is odd, so values do not repeat within 2^24
    // samples.
    const int32_t v = int32_t((i * 40503u) & 0xFFFFFF) - 0x800000;
    // Shifted as unsigned, since shifting a negative signed value left is not defined in every C++
    // standard. The low byte is zero, so packing back to 24 bits loses nothing.
    const int32_t container = int32_t(uint32_t(v) << 8);
    std::memcpy(out.data() + 4 * i, &container, 4);
  }
  return out;
}

// Tries all sixteen transitions. Stop is reached only from stop or acquire, run goes back to
// acquire only by way of pause, and acquire may go straight to run. The running flag comes on with
// run, stays on in pause, and goes off when pause leads to acquire.
TEST(PinState, TransitionTable) {
  const KsState S = KsState::Stop, A = KsState::Acquire, P = KsState::Pause, R = KsState::Run;
  struct Case {
    KsState from, to;
    bool accepted;
    bool runningAfter;  // with running on before the call when `from` is pause or run
  } cases[] = {
      {S, S, true, false}, {S, A, true, false},  {S, P, false, false}, {S, R, false, false},
      {A, S, true, false}, {A, A, true, false},  {A, P, true, false},  {A, R, true, true},
      {P, S, false, true}, {P, A, true, false},  {P, P, true, true},   {P, R, true, true},
      {R, S, false, true}, {R, A, false, true},  {R, P, true, true},   {R, R, true, true},
  };
  PinBench bench(Layout::TwoByTwo);
  NtStatus status;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(int(c.from)) + " -> " + std::to_string(int(c.to)));
    // Each case gets a new pin, closed at the end of its iteration, so neither state nor running
    // flag carries over to the next.
    auto pin = host::HostPin::create(bench.descriptor(), capturePin(1), &bench.context(), status);
    ASSERT_NE(pin, nullptr);
    // Pause and run are reached through run, so the running flag is on there.
    const std::vector<KsState> route = c.from == S ? std::vector<KsState>{}
                                       : c.from == A ? std::vector<KsState>{A}
                                       : c.from == R ? std::vector<KsState>{A, R}
                                                     : std::vector<KsState>{A, R, P};
    // Goes through setDeviceState one step at a time, so the starting state is reached only by
    // transitions the table itself accepts.
    for (KsState step : route) ASSERT_EQ(pin->setDeviceState(step), STATUS_SUCCESS);
    ASSERT_EQ(pin->state(), c.from);
    const PinContext& context = *pinContext(*pin);
    // Taken from the driver's own record and not from the host pin, so a refusal that had already
    // altered the driver's state would be seen.
    const uint32_t stateBefore = context.state.load();
    EXPECT_EQ(pin->setDeviceState(c.to), c.accepted ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(context.state.load(), c.accepted ? uint32_t(c.to) : stateBefore) << "a refused transition changes nothing";
    EXPECT_EQ(context.running.load() != 0, c.runningAfter);
  }
}

TEST(PinState, RunAndPauseMoveDataAcquireAndStopDoNot) {
  PinBench bench(Layout::TwoByTwo);
  host::HostPin& pin = bench.pin(capturePin(1), KsState::Stop);
  BlockFifo& fifo = bench.context().captureFifos[0];
  // Far more room than the 100 bytes offered in each of the nine steps can fill, so a pass that
  // moves nothing is due to the state and not to a lack of frames.
  queue(pin, Bytes(30000));
  // Pause appears twice with different results. Reached from acquire it moves nothing, because the
  // running flag was never set; reached from run it goes on moving data.
  struct Step {
    KsState to;
    bool moves;
  } steps[] = {
      {KsState::Acquire, false}, {KsState::Pause, false}, {KsState::Run, true},   {KsState::Pause, true},
      {KsState::Acquire, false}, {KsState::Run, true},    {KsState::Pause, true}, {KsState::Acquire, false},
      {KsState::Stop, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE("to " + std::to_string(int(step.to)));
    ASSERT_EQ(pin.setDeviceState(step.to), STATUS_SUCCESS);
    // Appended after the transition, because a capture pin that starts running empties its FIFO.
    // Added earlier, these bytes would be gone before the pass and the step to run would seem to
    // move nothing.
    ASSERT_TRUE(fifo.append(pattern(100, 0).data(), 100));
    const uint64_t before = position(pin);
    pin.runPass();
    EXPECT_EQ(position(pin) != before, step.moves);
  }
  EXPECT_EQ(pin.setDeviceState(KsState::Run), STATUS_INVALID_DEVICE_REQUEST) << "stop to run directly";
}

// The drop belongs to the running flag coming on, not to the call that sets run. Acquire to run
// turns the flag on and clears the FIFO; pause to run finds it already on and leaves the 400 bytes
// alone. A render pin takes the same step without touching its FIFO.
TEST(PinState, ACapturePinThatStartsRunningDropsWhatWaitedInItsFifo) {
  PinBench bench(Layout::TwoByTwo);
  host::HostPin& pin = bench.pin(capturePin(1), KsState::Acquire);
  BlockFifo& fifo = bench.context().captureFifos[0];
  ASSERT_TRUE(fifo.append(pattern(400, 0).data(), 400));  // recorded while no pin ran
  ASSERT_EQ(pin.setDeviceState(KsState::Run), STATUS_SUCCESS);
  EXPECT_EQ(fifo.fill(), 0u) << "stale audio is not handed out";
  ASSERT_TRUE(fifo.append(pattern(400, 0).data(), 400));
  ASSERT_EQ(pin.setDeviceState(KsState::Pause), STATUS_SUCCESS);
  ASSERT_EQ(pin.setDeviceState(KsState::Run), STATUS_SUCCESS);
  EXPECT_EQ(fifo.fill(), 400u) << "pause keeps the pin running: nothing waited, nothing is dropped";
  host::HostPin& render = bench.pin(renderPin(1), KsState::Acquire);
  BlockFifo& renderFifo = bench.context().renderFifos[0];
  ASSERT_TRUE(renderFifo.append(pattern(400, 0).data(), 400));
  ASSERT_EQ(render.setDeviceState(KsState::Run), STATUS_SUCCESS);
  EXPECT_EQ(renderFifo.fill(), 400u) << "render FIFOs are the mixer's to drain";
}

// --- capture -------------------------------------------------------------------------------

TEST(CapturePass, FillsTheFrameAsFarAsTheFifoGoes) {
  // Queued bytes are in the FIFO's format and copied bytes in the frame's. With 32-bit containers
  // every 4 bytes become 3, so 400 queued bytes fill 300 and a 600-byte frame takes 800. In the
  // 16-bit layouts the two counts are equal.
  struct Case {
    Layout layout;
    uint32_t frameBytes;
    uint32_t queued;     // FIFO bytes before the pass
    uint32_t copied;     // frame bytes filled
    uint32_t fifoAfter;  // FIFO bytes after the pass
    const char* why;
  } cases[] = {
      {Layout::SixBySix, 600, 800, 600, 0, "24-bit: 800 container bytes fill 600 frame bytes"},
      {Layout::SixBySix, 600, 400, 300, 0, "24-bit: a short FIFO is emptied into part of the frame"},
      {Layout::SixBySix, 600, 1600, 600, 800, "24-bit: only what the frame needs is taken"},
      {Layout::EightByEight, 600, 800, 600, 0, "the eight-channel layout packs the same way"},
      {Layout::TwoByTwo, 600, 800, 600, 200, "16-bit: byte for byte"},
      {Layout::TwoByTwo, 600, 400, 400, 0, "16-bit: a short FIFO"},
      {Layout::TwoByTwo, 600, 0, 0, 0, "an empty FIFO moves nothing"},
      {Layout::FourByTwo, 40000, 30720, 30720, 0, "a frame larger than the FIFO takes all it holds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    PinBench bench(c.layout);
    host::HostPin& pin = bench.pin(capturePin(1));
    BlockFifo& fifo = bench.context().captureFifos[0];
    const bool packed = layoutInfo(c.layout).containerBits == 32;
    const Bytes queued = packed ? containers(c.queued / 4) : pattern(c.queued, 3);
    if (c.queued > 0) {
      ASSERT_TRUE(fifo.append(queued.data(), c.queued));
    }
    // The filler differs from an empty buffer, so bytes that the pass did not write cannot pass
    // for silence.
    queue(pin, Bytes(c.frameBytes, 0xEE));

    pin.runPass();
    EXPECT_EQ(fifo.fill(), c.fifoAfter);
    EXPECT_EQ(position(pin), c.copied);
    // What remains queued is the unfilled part of the frame: 600 bytes with 300 copied leaves 300.
    EXPECT_EQ(pin.queuedBytes(), c.frameBytes - c.copied);
    if (c.copied == c.frameBytes) {
      Bytes frame;
      ASSERT_TRUE(pin.takeCompleted(frame));
      // The expected frame is made from the bytes that were queued, with the driver's own packing
      // for 24-bit layouts; 600 frame bytes come from 600 / 3 * 4 = 800 container bytes.
      Bytes expected(c.copied);
      if (packed)
        packSamples24(queued.data(), c.copied / 3 * 4, expected.data());
      else
        std::memcpy(expected.data(), queued.data(), c.copied);
      EXPECT_EQ(frame, expected);
    } else {
      Bytes frame;
      EXPECT_FALSE(pin.takeCompleted(frame)) << "a frame stays queued until it is full";
    }
  }
}

TEST(CapturePass, PartialFramesCompleteOverLaterPassesInOrder) {
  PinBench bench(Layout::SixBySix);
  host::HostPin& pin = bench.pin(capturePin(3));
  BlockFifo& fifo = bench.context().captureFifos[2];
  const Bytes all = containers(400);  // 1600 container bytes, 1200 packed
  queue(pin, Bytes(1200));
  // Five rounds of 320 container bytes are 80 samples each, or 240 packed bytes, and 5 * 240 fills
  // the 1200-byte frame exactly. Each pass has to continue where the previous one stopped.
  for (uint32_t offset = 0; offset < 1600; offset += 320) {
    ASSERT_TRUE(fifo.append(all.data() + offset, 320));
    pin.runPass();
  }
  Bytes frame, expected(1200);
  ASSERT_TRUE(pin.takeCompleted(frame));
  // Packing everything in one call gives the reference, so a sample lost, repeated or misplaced at
  // a join between passes shows up.
  packSamples24(all.data(), 1600, expected.data());
  EXPECT_EQ(frame, expected);
  EXPECT_EQ(position(pin), 1200u);
}

// --- render --------------------------------------------------------------------------------

TEST(RenderPass, TakesNoFrameWhileTheFifoHoldsItsLimit) {
  // The limit is compared with what the FIFO holds before the frame is taken. At 1916 bytes a
  // 960-byte frame is still accepted, although the FIFO then holds 2876; at 1920 it waits. The
  // last accepted values lie one stereo frame below the limit, 4 bytes in 16-bit layouts and 8 in
  // containers.
  struct Case {
    Layout layout;
    uint32_t queued;
    bool takes;
  } cases[] = {
      {Layout::TwoByTwo, 1916, true},      {Layout::TwoByTwo, 1920, false}, {Layout::TwoByTwo, 4000, false},
      {Layout::SixBySix, 7672, true},      {Layout::SixBySix, 7680, false},
      {Layout::EightByEight, 1920, true},  // the 32-bit limit is 7680
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(int(c.layout)) + " with " + std::to_string(c.queued));
    PinBench bench(c.layout);
    host::HostPin& pin = bench.pin(renderPin(2));
    BlockFifo& fifo = bench.context().renderFifos[1];
    ASSERT_TRUE(fifo.append(Bytes(c.queued).data(), c.queued));
    queue(pin, pattern(960, 5));
    pin.runPass();
    EXPECT_EQ(pin.queuedFrames(), c.takes ? 0u : 1u);
    // In a 24-bit layout the 960-byte frame grows to 960 / 3 * 4 = 1280 container bytes; a refused
    // frame leaves the FIFO as it was.
    EXPECT_EQ(fifo.fill(), c.queued + (c.takes ? (c.layout == Layout::TwoByTwo ? 960 : 1280) : 0));
  }
}

TEST(RenderPass, UnpacksTwentyFourBitFramesIntoContainers) {
  PinBench bench(Layout::EightByEight);
  host::HostPin& pin = bench.pin(renderPin(4));
  // Four little-endian 24-bit samples: 1, -1, the lowest value -8388608 and the highest 8388607.
  // Together they check byte order, sign and both ends of the range.
  const uint8_t frame[] = {0x01, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F};
  queue(pin, Bytes(std::begin(frame), std::end(frame)));
  pin.runPass();
  const Bytes block = drain(bench.context().renderFifos[3]);
  ASSERT_EQ(block.size(), 16u);
  int32_t samples[4];
  std::memcpy(samples, block.data(), 16);
  // Each sample lands in the upper 24 bits with a zero low byte, that is, multiplied by 256: 1
  // becomes 0x100 and -1 becomes -256.
  EXPECT_EQ(samples[0], 0x100);
  EXPECT_EQ(samples[1], -256);
  EXPECT_EQ(samples[2], int32_t(0x80000000));
  EXPECT_EQ(samples[3], 0x7FFFFF00);
  EXPECT_EQ(position(pin), 12u) << "bytes moved count the pin's own format";
}

TEST(RenderPass, ABlockThatDoesNotFitIsDropped) {
  PinBench bench(Layout::TwoByTwo);
  host::HostPin& pin = bench.pin(renderPin(1));
  BlockFifo& fifo = bench.context().renderFifos[0];
  // 1900 bytes are under the queue limit, so the pass does take the frame, but 1900 + 30000 is
  // more than the FIFO can hold. The block is dropped whole and counted; no part of it is
  // appended.
  ASSERT_TRUE(fifo.append(Bytes(1900).data(), 1900));
  queue(pin, pattern(30000, 9));
  pin.runPass();
  EXPECT_EQ(fifo.fill(), 1900u);
  EXPECT_EQ(pin.queuedFrames(), 0u) << "the frame was taken and is gone";
  EXPECT_EQ(pinContext(pin)->droppedBlocks, 1u);
}

TEST(RenderPass, FramesLargerThanTheConversionBufferGoInPiecesThatAlwaysFit) {
  // A piece is sized to fit even when the FIFO is just under its limit. For 16 bits 1920 + 28800 =
  // 30720; for 24 bits a piece of 17280 unpacks to 23040 and 7680 + 23040 = 30720 as well. The
  // last piece is whatever remains, as in 40000 - 28800 = 11200.
  struct Case {
    Layout layout;
    uint32_t frameBytes;
    std::vector<uint32_t> pieces;  // frame bytes taken per pass
  } cases[] = {
      {Layout::TwoByTwo, 40000, {28800, 11200}},
      // After the first piece 30200 bytes remain: small enough to convert, but they would not fit
      // behind a FIFO near its limit, so the frame keeps going in pieces.
      {Layout::TwoByTwo, 59000, {28800, 28800, 1400}},
      {Layout::SixBySix, 30000, {17280, 12720}},
      {Layout::SixBySix, 46998, {17280, 17280, 12438}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.frameBytes));
    PinBench bench(c.layout);
    host::HostPin& pin = bench.pin(renderPin(2));
    BlockFifo& fifo = bench.context().renderFifos[1];
    const bool packed = c.layout == Layout::SixBySix;
    const uint32_t limit = packed ? kRenderQueueLimit32 : kRenderQueueLimit16;
    const Bytes frame = pattern(c.frameBytes, 11);
    queue(pin, frame);
    Bytes played;
    for (uint32_t piece : c.pieces) {
      // The mixer has drained the FIFO down to just under the limit.
      const Bytes filler(limit - 8);
      // Refilled before each pass to 8 bytes under the limit, the fullest state in which a pass of
      // either kind still takes data, so each piece meets the least free space.
      ASSERT_TRUE(fifo.append(filler.data(), uint32_t(filler.size())));
      const uint64_t before = position(pin);
      pin.runPass();
      // The position counts frame bytes, so its change is the piece size in the pin's format even
      // where the FIFO receives the larger unpacked block.
      EXPECT_EQ(position(pin) - before, piece);
      Bytes block = drain(fifo);
      // The filler was queued first and therefore comes out first; what follows it is the piece
      // this pass added.
      block.erase(block.begin(), block.begin() + (limit - 8));
      played.insert(played.end(), block.begin(), block.end());
    }
    EXPECT_EQ(pin.queuedFrames(), 0u);
    EXPECT_EQ(pinContext(pin)->droppedBlocks, 0u);
    Bytes expected(frame);
    if (packed) {
      expected.resize(frame.size() / 3 * 4);
      // Unpacking the whole frame at once gives the reference, so the pieces must be cut between
      // samples: 17280 is a multiple of 3.
      unpackSamples24(frame.data(), uint32_t(frame.size()), expected.data());
    }
    EXPECT_EQ(played, expected);
  }
}

// Interleaved 16-bit stereo with a different left and right.
Bytes music(uint32_t frames) {
  Bytes out(frames * 4);
  for (uint32_t k = 0; k < frames; ++k) {
    // k is unsigned, so the subtraction wraps and the cast to int16_t brings the negative value
    // back: for k = 1 the left sample is 977 - 10000 = -9023 and the right one 331 - 8000 = -7669.
    const int16_t l = int16_t((k * 977) % 20000 - 10000), r = int16_t((k * 331) % 16000 - 8000);
    std::memcpy(out.data() + 4 * k, &l, 2);
    std::memcpy(out.data() + 4 * k + 2, &r, 2);
  }
  return out;
}

// Runs the same music through a pin with each combination of switches and compares the FIFO with
// the effects applied by hand. Pair 2 has both switches on and must come out untouched, because
// the effects belong to pair 1.
TEST(RenderPass, DodgeThenVoiceCutOnPairOneOnly) {
  struct Case {
    int pair;
    bool dodge, voiceCut;
    bool changed;
  } cases[] = {
      {1, false, false, false}, {1, true, false, true}, {1, false, true, true},
      {1, true, true, true},    {2, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("pair " + std::to_string(c.pair) + (c.dodge ? " dodge" : "") + (c.voiceCut ? " voice cut" : ""));
    PinBench bench(Layout::TwoByTwo);
    DeviceContext& context = bench.context();
    // Half a ring of microphone levels of 100: gain 50.
    auto reference = std::make_unique<PlaybackEffects>();
    const std::vector<int16_t> loud(2 * 192, 1639);
    for (int i = 0; i < 64; ++i) {
      context.effects.measureLevel(loud.data(), 192, 2);
      reference->measureLevel(loud.data(), 192, 2);
    }
    context.dodge = c.dodge;
    context.voiceCut = c.voiceCut;
    host::HostPin& pin = bench.pin(renderPin(c.pair));
    const Bytes input = music(480);
    queue(pin, input);
    pin.runPass();
    const Bytes block = drain(context.renderFifos[c.pair - 1]);

    Bytes expected = input;
    // The dodge comes first and the voice cut works on its result, the order the pass has to keep
    // for the bytes to match.
    if (c.pair == 1 && c.dodge) reference->applyDodge(expected.data(), uint32_t(expected.size()));
    if (c.pair == 1 && c.voiceCut) reference->applyVoiceCut(expected.data(), uint32_t(expected.size()));
    EXPECT_EQ(block, expected);
    // Guards the comparison above: if an effect did nothing, both sides would still agree, and
    // only this check would notice.
    EXPECT_EQ(block != input, c.changed);
  }
}

// --- conversions ---------------------------------------------------------------------------

TEST(Conversion, PackingTruncatesTowardZero) {
  struct Case {
    int32_t container;
    int32_t packed;
  } cases[] = {
      {0x7FFFFF00, 0x7FFFFF}, {0x7FFFFFFF, 0x7FFFFF},  {0x100, 1},     {0xFF, 0},
      {-256, -1},             {-1, 0},                 {-257, -1},     {-511, -1},
      {-2147483647, -8388607}, {int32_t(0x80000000), -8388608},
  };
  for (const Case& c : cases) {
    uint8_t in[4], out[3];
    std::memcpy(in, &c.container, 4);
    EXPECT_EQ(packSamples24(in, 4, out), 3u);
    // Puts the three bytes into the upper part of a 32-bit word and shifts back down as signed,
    // which extends the sign: FF FF FF becomes 0xFFFFFF00, and then -1.
    const int32_t value = int32_t(uint32_t(out[0]) << 8 | uint32_t(out[1]) << 16 | uint32_t(out[2]) << 24) >> 8;
    EXPECT_EQ(value, c.packed) << c.container;
  }
}

// --- audio position and pin lifetime --------------------------------------------------------

TEST(AudioPosition, RepliesSixteenBytesOrFails) {
  PinBench bench(Layout::TwoByTwo);
  host::HostPin& pin = bench.pin(renderPin(1));
  // One pass over a single 400-byte frame sets the position that the successful reply must carry
  // in both its offsets.
  queue(pin, pattern(400, 1));
  pin.runPass();

  struct Case {
    bool withPin;
    uint32_t length;
    NtStatus status;
  } cases[] = {
      {true, 16, STATUS_SUCCESS},
      {true, 15, STATUS_BUFFER_TOO_SMALL},
      {false, 16, STATUS_UNSUCCESSFUL},
  };
  for (const Case& c : cases) {
    uint8_t data[16] = {};
    uint32_t size = 0;
    // Calls the handler directly, since a missing pin and a short buffer are cases to try without
    // the property dispatch in between.
    EXPECT_EQ(getAudioPosition(c.withPin ? &pin : nullptr, data, c.length, size), c.status);
    EXPECT_EQ(size, 16u) << "the reported size is 16 in every case";
    if (c.status == STATUS_SUCCESS) {
      const uint64_t expected[2] = {400, 400};
      EXPECT_EQ(std::memcmp(data, expected, 16), 0);
    }
  }
  uint32_t size = 0;
  const uint8_t zero[16] = {};
  // The set request succeeds but its data is ignored; had the zeros been stored, the next read
  // would give 0 instead of 400.
  EXPECT_EQ(pin.setProperty(guids::KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, zero, 16, size), STATUS_SUCCESS);
  EXPECT_EQ(position(pin), 400u) << "setting the position changes nothing";
}

TEST(PinLifetime, CreateFailsCleanlyWhenMemoryRunsOut) {
  PinBench bench(Layout::TwoByTwo);
  // From 0 on, every allocation fails; -1 turns the failures off again. The same pin is then
  // created successfully, so the failed attempt left nothing behind that stands in its way.
  bench.kernel().failAllocationsFrom(0);
  // Starts as success, so the error code expected below must have been set by the failing create.
  NtStatus status = STATUS_SUCCESS;
  EXPECT_EQ(host::HostPin::create(bench.descriptor(), capturePin(1), &bench.context(), status), nullptr);
  EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
  bench.kernel().failAllocationsFrom(-1);
  EXPECT_NE(host::HostPin::create(bench.descriptor(), capturePin(1), &bench.context(), status), nullptr);
  // Pin 3 is an odd, non-streaming pin of the filter, and create answers with null even though
  // memory is available again.
  EXPECT_EQ(host::HostPin::create(bench.descriptor(), 3, &bench.context(), status), nullptr)
      << "bridge pins are not instantiated";
}

TEST(PinLifetime, TheWorkerThreadMovesDataOnItsOwnAndStopsAtClose) {
  PinBench bench(Layout::TwoByTwo);
  NtStatus status;
  // Declared after the bench and therefore destroyed before it: the pin closes and its worker ends
  // while the context it writes to still exists.
  auto pin = host::HostPin::create(bench.descriptor(), renderPin(1), &bench.context(), status);
  ASSERT_NE(pin, nullptr);
  // setOwnerDriven is not called here, so the pin's own thread makes the passes and the test only
  // waits for the result.
  ASSERT_EQ(pin->changeState(KsState::Run), STATUS_SUCCESS);
  queue(*pin, pattern(800, 2));
  // Passes come every 2 ms; allow far more before calling it lost.
  for (int i = 0; i < 5000 && pin->queuedFrames() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(pin->queuedFrames(), 0u);
  // All 800 bytes arrive unchanged in number, since this is a 16-bit layout and nothing drains the
  // render FIFO in this bench.
  EXPECT_EQ(bench.context().renderFifos[0].fill(), 800u);
}

}  // namespace
}  // namespace norix::driver
