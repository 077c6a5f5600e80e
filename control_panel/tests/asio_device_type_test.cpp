// The "ASIO" device type against norixd and the ASIO driver registered in the
// registry store: the registered drivers listed, the driver's channels, rate
// and buffer size, audio both ways converted to float and back, a reset of the
// driver's connection answered by a reopen with the new buffer size, and the
// audio device manager of software mode finding the driver by name.
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <memory>

#include "common/control_device.h"
#include "common/control_records.h"
#include "common/routing_table.h"
#include "common/wire_format.h"
#include "control_panel/software/software_device_manager.h"
#include "control_panel/tests/norixd_fixture.h"
#include "device/wav.h"
#include "control_panel/tests/gui_session.h"

extern char** environ;

namespace norix::panel {
namespace {

using testing::pumpUntil;

namespace fs = std::filesystem;

constexpr char kDriverName[] = "norixAudioDriverasioPro";

// Holds one GUI session for the whole test program. It is created in SetUp, when the tests run,
// and not during static initialisation, when this object itself is made.
class JuceEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { session_ = std::make_unique<testing::GuiSession>(); }
  void TearDown() override { session_.reset(); }

 private:
  std::unique_ptr<testing::GuiSession> session_;
};
// Initialising this variable registers the environment before main runs. GoogleTest takes
// ownership of the object and deletes it.
[[maybe_unused]] const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new JuceEnvironment);

// Copies inputs 1-2 to outputs 1-2 at half level and measures what comes in.
struct HalfLoopback final : juce::AudioIODeviceCallback {
  void audioDeviceIOCallbackWithContext(const float* const* in, int ins, float* const* out, int outs, int frames,
                                        const juce::AudioIODeviceCallbackContext&) override {
    float peak = 0;
    for (int c = 0; c < outs; ++c)
      for (int f = 0; f < frames; ++f) {
        // Outputs from the third on, or those without a matching input, are filled with silence,
        // because JUCE does not promise cleared output buffers.
        const float v = c < 2 && c < ins ? in[c][f] : 0.0f;
        out[c][f] = 0.5f * v;
        // The peak is taken from the input before halving, so it can be compared with the
        // microphone's level directly.
        if (c < 2) peak = std::max(peak, std::abs(v));
      }
    // This callback is the one writer, so a separate load and store lose no update; the atomics
    // are for the test thread that reads along.
    peakIn.store(std::max(peakIn.load(), peak));
    blocks.fetch_add(1);
    lastFrames.store(frames);
  }
  // Runs again when the device reopens, so a second start tells the test that the reset has been
  // answered, and startBuffer holds the size of the latest start.
  void audioDeviceAboutToStart(juce::AudioIODevice* device) override {
    starts.fetch_add(1);
    startBuffer.store(device->getCurrentBufferSizeSamples());
  }
  void audioDeviceStopped() override { stops.fetch_add(1); }

  std::atomic<float> peakIn{0};
  std::atomic<int> blocks{0}, lastFrames{0}, starts{0}, stops{0}, startBuffer{0};
};

// Gives each test a fresh folder with its own registry and runtime directory, a norixd with a sine
// microphone and a recorded output, the registered driver, and a control connection for settings
// and status.
class AsioDeviceTypeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = testing::makeTemporaryFolder("asio-device-type-test");
    // The environment is set before anything is started, so that child processes inherit the
    // temporary paths.
    setenv("NORIX_REGISTRY", (root + "/registry.db").c_str(), 1);
    setenv("NORIX_RUNTIME_DIR", (root + "/run").c_str(), 1);
    norixd = std::make_unique<testing::Norixd>(
        root, std::vector<std::string>{"--mic", "sine:1000:-6", "--record-output", root + "/out.wav"});
    ASSERT_TRUE(norixd->ready());
    ASSERT_EQ(testing::runProgram({NORIX_REGSVR_PATH, NORIX_ASIO_DRIVER_PATH}), 0);
    ASSERT_TRUE(control.open());
  }
  void TearDown() override {
    // The connection is closed before norixd ends, and the folder goes last because the registry
    // and the recording lie in it.
    control.close();
    norixd.reset();
    fs::remove_all(root);
  }

  // The request is three 32-bit words: the command, the item and its new value. The result of 0
  // means success.
  int formatSet(int32_t item, int32_t value) {
    uint8_t request[kFormatRequestBytes] = {}, reply[kFormatRequestBytes] = {};
    storeI32(request, FORMAT_SET);
    storeI32(request + 4, item);
    storeI32(request + 8, value);
    return control.sendFormatRequest(request, reply);
  }
  uint32_t statusWord(int word) {
    uint8_t request[kFormatRequestBytes] = {}, reply[kFormatRequestBytes] = {};
    storeI32(request, FORMAT_GET);
    storeI32(request + 4, ITEM_STATUS);
    // EXPECT is used because ASSERT cannot return from a function with a value. The reply is an
    // array of 32-bit words, so word 3 starts at byte 12.
    EXPECT_EQ(control.sendFormatRequest(request, reply), 0);
    return loadU32(reply + 4 * word);
  }
  // Microphone to the ASIO inputs and the ASIO outputs to the device, nothing else to the device.
  void routeThroughAsio() {
    // The table starts zeroed and is sent whole, so routes not set below are switched off. The
    // indices name the destination and its channel first, then the source and its channel.
    RoutingTable t{};
    for (int c = 0; c < 2; ++c) {
      t.cells[RoutingTable::cellIndex(kAsioIn, c, kDeviceIn, c)] = 1;
      t.cells[RoutingTable::cellIndex(kDeviceOut, c, kAsioOut, c)] = 1;
    }
    uint8_t request[kWireRequestBytes] = {}, reply[kWireRequestBytes] = {};
    storeI32(request, WIRE_SET_ROUTING);
    // The command fills the first word, so cell 0 lies at byte 4 and cell 1 at byte 8.
    for (size_t i = 0; i < kRoutingCells; ++i) storeU32(request + 4 + 4 * i, t.cells[i]);
    ASSERT_EQ(control.sendWireRequest(request, reply), 0);
  }

  std::string root;
  std::unique_ptr<testing::Norixd> norixd;
  ControlDevice control{ControlVariant::ControlPanel};
};

TEST_F(AsioDeviceTypeTest, ListsTheRegisteredDriverWithItsChannelsRateAndBufferSize) {
  auto type = createAsioDeviceType();
  EXPECT_EQ(type->getTypeName(), "ASIO");
  type->scanForDevices();
  // Comparing with a list of one name also proves that no other driver is listed.
  EXPECT_EQ(type->getDeviceNames(), juce::StringArray(kDriverName));
  EXPECT_FALSE(type->hasSeparateInputsAndOutputs());
  EXPECT_EQ(type->createDevice("no such driver", ""), nullptr);

  std::unique_ptr<juce::AudioIODevice> device(type->createDevice(kDriverName, kDriverName));
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->getTypeName(), "ASIO");
  ASSERT_EQ(device->getInputChannelNames().size(), 8);
  ASSERT_EQ(device->getOutputChannelNames().size(), 8);
  EXPECT_EQ(device->getInputChannelNames()[0], "norix channel 0");
  EXPECT_EQ(device->getOutputChannelNames()[7], "norix channel 7");
  // The expected rate and buffer size are read from norixd's status, so the test does not depend
  // on its defaults.
  EXPECT_EQ(device->getAvailableSampleRates(), juce::Array<double>(double(statusWord(StatusRecord::kSampleRate))));
  EXPECT_EQ(device->getAvailableBufferSizes(), juce::Array<int>(int(statusWord(StatusRecord::kAsioBufferFrames))));
  EXPECT_EQ(type->getIndexOfDevice(nullptr, false), -1);
  EXPECT_EQ(type->getIndexOfDevice(device.get(), false), 0);
  // Made, read and released: no kernel connection while the device is closed.
  EXPECT_EQ(statusWord(StatusRecord::kAsioState), 0u);
}

TEST_F(AsioDeviceTypeTest, RunsAudioBothWaysAndReopensAfterTheDriverAsksForAReset) {
  routeThroughAsio();
  auto type = createAsioDeviceType();
  type->scanForDevices();
  std::unique_ptr<juce::AudioIODevice> device(type->createDevice(kDriverName, kDriverName));
  ASSERT_NE(device, nullptr);
  juce::BigInteger all;
  // Asks for far more channels than the driver has; the count of 8 below shows that the request is
  // cut down to the real ones.
  all.setRange(0, 256, true);
  ASSERT_EQ(device->open(all, all, 48000, 64), "");
  EXPECT_TRUE(device->isOpen());
  EXPECT_EQ(device->getActiveInputChannels().countNumberOfSetBits(), 8);
  EXPECT_NE(statusWord(StatusRecord::kAsioState), 0u);

  HalfLoopback callback;
  device->start(&callback);
  EXPECT_TRUE(device->isPlaying());
  ASSERT_TRUE(pumpUntil([&] { return callback.blocks.load() > 200; }));
  // -6 dBFS in, as float.
  EXPECT_NEAR(callback.peakIn.load(), 0.501f, 0.01f);
  // The size in use is read back, since the 64 asked for in open() need not be what the driver
  // runs with.
  const int before = device->getCurrentBufferSizeSamples();
  EXPECT_EQ(callback.lastFrames.load(), before);

  // A new ASIO buffer size ends the driver's connection: the device reopens at the new size.
  const int32_t next = before == 128 ? 256 : 128;
  ASSERT_EQ(formatSet(ITEM_ASIO_BUFFER, next), 0);
  ASSERT_TRUE(pumpUntil([&] { return callback.starts.load() == 2; }));
  EXPECT_EQ(callback.startBuffer.load(), next);
  EXPECT_EQ(device->getCurrentBufferSizeSamples(), next);
  const int blocks = callback.blocks.load();
  // A hundred further blocks at the new size show that audio keeps flowing after the reopen,
  // beyond the mere start.
  ASSERT_TRUE(pumpUntil([&] { return callback.blocks.load() > blocks + 100 && callback.lastFrames.load() == next; }));

  device->stop();
  // One stop belongs to the reopen and one to the stop() just above.
  EXPECT_EQ(callback.stops.load(), 2);
  device->close();
  EXPECT_FALSE(device->isOpen());
  EXPECT_EQ(statusWord(StatusRecord::kAsioState), 0u);

  // What the device played: the microphone at half level, from the float outputs.
  control.close();
  // norixd writes the recording, so it is stopped before the file is read.
  norixd->stop();
  const auto wav = device::readWav(root + "/out.wav");
  ASSERT_TRUE(wav.has_value());
  double peak = 0;
  // Converting to double before taking the absolute value matters for the most negative 32-bit
  // sample, which has no positive integer counterpart.
  for (size_t i = 0; i < wav->samples.size(); ++i) peak = std::max(peak, std::abs(double(wav->samples[i])));
  // Dividing by 2^31 brings samples to a full scale of 1. The microphone's 0.501 halved by the
  // callback gives about 0.25.
  EXPECT_NEAR(peak / 2147483648.0, 0.25, 0.01);
}

TEST_F(AsioDeviceTypeTest, SoftwareModeManagerOpensTheDriverByNameAndFailsWithATextWithoutDevice) {
  {
    // The inner scope destroys the first manager before the unplug, so the second one starts with
    // nothing open.
    SoftwareDeviceManager manager;
    manager.setCurrentAudioDeviceType("ASIO", true);
    EXPECT_EQ(manager.initialise(256, 256, nullptr, true, kDriverName), "");
    ASSERT_NE(manager.getCurrentAudioDevice(), nullptr);
    EXPECT_EQ(manager.getCurrentAudioDevice()->getName(), kDriverName);
    EXPECT_TRUE(manager.getCurrentAudioDevice()->isOpen());
    EXPECT_EQ(manager.getCurrentDeviceTypeObject()->getTypeName(), "ASIO");
    manager.closeAudioDevice();
  }
  // The device unplugged: the driver is registered but its init fails.
  ASSERT_EQ(norixd->admin("unplug").rfind("ok", 0), 0u);
  SoftwareDeviceManager manager;
  manager.setCurrentAudioDeviceType("ASIO", true);
  EXPECT_NE(manager.initialise(256, 256, nullptr, true, kDriverName), "");
  // Either outcome is accepted after the failure: no device at all, or one that is not open.
  EXPECT_TRUE(manager.getCurrentAudioDevice() == nullptr || !manager.getCurrentAudioDevice()->isOpen());
}

TEST_F(AsioDeviceTypeTest, NoDriverRegisteredMeansNoDeviceAndNoError) {
  // Undoes the registration made in SetUp. Unlike the unplugged case, where a known driver fails
  // to open, a name that is not listed gives an empty error text and no device.
  ASSERT_EQ(testing::runProgram({NORIX_REGSVR_PATH, "-u", NORIX_ASIO_DRIVER_PATH}), 0);
  SoftwareDeviceManager manager;
  manager.setCurrentAudioDeviceType("ASIO", true);
  EXPECT_EQ(manager.initialise(256, 256, nullptr, true, kDriverName), "");
  EXPECT_EQ(manager.getCurrentAudioDevice(), nullptr);
}

}  // namespace
}  // namespace norix::panel
