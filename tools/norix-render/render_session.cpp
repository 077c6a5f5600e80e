/*
 * Plays WAV files or a tone through the driver on a virtual device whose clock this code moves by
 * hand, and records what comes out. A Session checks the input files, starts driver and device,
 * sends the settings and opens the pins. Its loop then goes one USB input transfer at a time: feed
 * the render pins, advance the clock, drain the capture pins, serve the ASIO client. Once the
 * requested outputs hold enough frames, they are copied, the driver is taken down and the files
 * are written. Two exception types carry failures to run, which turns them into exit codes.
 */
#include "tools/norix-render/render_session.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "common/control_records.h"
#include "common/routing_table.h"
#include "common/wire_format.h"
#include "device/models.h"
#include "device/signal.h"
#include "device/virtual_device.h"
#include "device/wav.h"
#include "driver/context.h"
#include "driver/endpoints.h"
#include "host/io_request.h"
#include "host/ks_host.h"
#include "host/ks_pins.h"
#include "host/linux_kernel.h"

namespace norix::render {

namespace {

using Bytes = std::vector<uint8_t>;
using driver::DeviceContext;
using platform::KsState;

constexpr char kServicePath[] = "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\vlr700prosrv";
// Frames a render pin keeps queued, and room frames a capture pin keeps queued.
constexpr size_t kQueuedFrames = 8;
// Bound on the passes one pin gets around one transfer; each pass moves at most one frame.
constexpr int kPassesPerTransfer = 32;
// Transfers the device output may lag the input before the rendering gives up on it.
constexpr uint64_t kOutputLagTransfers = 64;

// The renderer's kernel: the host's kernel, except that the core's own waits take no time on
// the rendering thread (the device clock is virtual), pin workers run at normal priority
// (their passes are the renderer's; the threads only idle), and the registry is a few values
// in memory. Those hold the rendering's rate and transfer length from the start, as the
// driver's settings would on a machine where they were set: the streams then run at them
// from their first transfer, not only after the transfers that were in flight when a
// setting changed.
class RenderKernel final : public platform::Kernel {
 public:
  // Takes the constructing thread for the rendering thread, so the object must be built on the
  // thread that runs the loop. Both values are in place before the driver entry is called.
  RenderKernel(uint32_t rate, int32_t usbBufferMs) : inner_(nullptr), renderThread_(std::this_thread::get_id()) {
    values_[{kServicePath, "rate"}] = rate;
    values_[{kServicePath, "usbbuf"}] = uint32_t(usbBufferMs);
  }

  void* allocateNonPaged(size_t bytes) override { return inner_.allocateNonPaged(bytes); }
  void freeNonPaged(void* block) override { inner_.freeNonPaged(block); }
  std::unique_ptr<platform::Event> createEvent() override { return inner_.createEvent(); }
  std::unique_ptr<platform::SystemThread> createThread(std::string_view name, platform::ThreadPriority,
                                                       std::function<void()> body) override {
    return inner_.createThread(name, platform::ThreadPriority::Normal, std::move(body));
  }
  void delay(int64_t interval100ns) override {
    // A real sleep here would stall the very thread that advances the device clock. Other threads
    // do sleep, so a worker that waits in a delay loop does not spin.
    if (std::this_thread::get_id() != renderThread_) inner_.delay(interval100ns);
  }
  uint64_t performanceCounter() override { return inner_.performanceCounter(); }
  uint64_t performanceFrequency() override { return inner_.performanceFrequency(); }
  void setTimerResolution(uint32_t units100ns) override { inner_.setTimerResolution(units100ns); }
  // Key creation and string writes report success and store nothing; only DWORD values are kept.
  NtStatus createKey(std::string_view path) override { return STATUS_SUCCESS; }
  bool keyExists(std::string_view path) override { return path == kServicePath; }
  NtStatus queryDword(std::string_view path, std::string_view name, uint32_t& value) override {
    const auto found = values_.find({std::string(path), std::string(name)});
    // A missing name leaves value untouched, and the status tells it apart from a stored 0.
    if (found == values_.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
    value = found->second;
    return STATUS_SUCCESS;
  }
  NtStatus setDword(std::string_view path, std::string_view name, uint32_t value) override {
    // Adds or replaces the value for later queries. It lasts as long as this object, so one
    // rendering leaves nothing behind for the next.
    values_[{std::string(path), std::string(name)}] = value;
    return STATUS_SUCCESS;
  }
  NtStatus setString(std::string_view path, std::string_view name, std::string_view value) override {
    return STATUS_SUCCESS;
  }

 private:
  host::LinuxKernel inner_;
  const std::thread::id renderThread_;
  std::map<std::pair<std::string, std::string>, uint32_t> values_;
};

// Every frame the device plays, as container values. Called on the rendering thread.
class CollectingSink final : public device::OutputSink {
 public:
  void write(const int32_t* samples, uint32_t frames, uint32_t channels) override {
    // Keeps the channel count of the latest call. Samples are interleaved: two calls of 192 stereo
    // frames leave 768 values, which frames() counts as 384.
    this->channels = channels;
    values.insert(values.end(), samples, samples + size_t(frames) * channels);
  }
  // done() asks for this before the first transfer, when channels is still 0 and a division would
  // fail.
  size_t frames() const { return channels == 0 ? 0 : values.size() / channels; }

  std::vector<int32_t> values;
  uint32_t channels = 0;
};

// Lays the values end to end from offset 0, four bytes each, and leaves the rest zero. size must
// cover four bytes per value; the three values of formatSet fill bytes 0 to 11.
Bytes words(std::initializer_list<int32_t> values, size_t size) {
  Bytes bytes(size, 0);
  size_t offset = 0;
  for (int32_t v : values) {
    storeI32(bytes.data() + offset, v);
    offset += 4;
  }
  return bytes;
}

// Thrown for what the user can correct; run turns it into kExitBadInput.
struct BadInput {
  std::string why;
};

// Either throws or returns a non-null pointer to data in exactly the wanted format, since nothing
// later converts rates, widths or channels. The result is shared because one file can feed several
// device inputs.
std::shared_ptr<device::WavData> loadWav(const std::string& path, const char* what, uint16_t channels, uint32_t rate,
                                         uint16_t bits) {
  std::string why;
  std::optional<device::WavData> wav = device::readWav(path, &why);
  if (!wav) throw BadInput{std::string(what) + " " + path + ": " + why};
  if (wav->channels != channels || wav->rate != rate || wav->bits != bits)
    throw BadInput{std::string(what) + " " + path + ": " + std::to_string(wav->channels) + " channels, " +
                   std::to_string(wav->rate) + " Hz, " + std::to_string(wav->bits) + " bits; want " +
                   std::to_string(channels) + " channels, " + std::to_string(rate) + " Hz, " +
                   std::to_string(bits) + " bits"};
  return std::make_shared<device::WavData>(std::move(*wav));
}

// Left-justified samples to a pin's bytes: 16-bit, or packed 24-bit.
Bytes toPinBytes(const std::vector<int32_t>& samples, bool packed24) {
  Bytes out(samples.size() * (packed24 ? 3 : 2));
  uint8_t* p = out.data();
  for (int32_t s : samples) {
    // The top bits hold the sample, so the shift drops the unused low ones: 0x12345600 becomes
    // bytes 56 34 12 when packed, or 34 12 at 16 bits. Going through uint32_t makes the shift a
    // plain move of bits, also for negative samples.
    const uint32_t v = uint32_t(s) >> (packed24 ? 8 : 16);
    *p++ = uint8_t(v);
    *p++ = uint8_t(v >> 8);
    if (packed24) *p++ = uint8_t(v >> 16);
  }
  return out;
}

// The inverse of toPinBytes: bytes 56 34 12 give 0x12345600 again. The last byte lands in the top
// bits, so the sign comes out right without extending it; 00 80 at 16 bits gives the lowest
// int32_t.
std::vector<int32_t> fromPinBytes(const Bytes& bytes, bool packed24) {
  const size_t width = packed24 ? 3 : 2;
  std::vector<int32_t> out(bytes.size() / width);
  for (size_t i = 0; i < out.size(); ++i) {
    const uint8_t* p = bytes.data() + i * width;
    const uint32_t v = packed24 ? uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 24
                                : uint32_t(p[0]) << 16 | uint32_t(p[1]) << 24;
    out[i] = int32_t(v);
  }
  return out;
}

// Container values (16-bit samples, or 32-bit containers) to left-justified samples.
std::vector<int32_t> fromContainers(const Bytes& bytes, uint32_t containerBytes) {
  std::vector<int32_t> out(bytes.size() / containerBytes);
  for (size_t i = 0; i < out.size(); ++i) {
    if (containerBytes == 2) {
      int16_t s;
      std::memcpy(&s, bytes.data() + 2 * i, 2);
      // Shifted as unsigned to stay clear of shifting a negative number: -1 becomes 0xFFFF0000,
      // which is -65536.
      out[i] = int32_t(uint32_t(int32_t(s)) << 16);
    } else {
      std::memcpy(&out[i], bytes.data() + 4 * i, 4);
    }
  }
  return out;
}

// Owns its samples, so it can be written after the device and the driver are gone.
struct PendingOutput {
  std::string path;
  uint32_t rate;
  uint16_t channels;
  uint16_t bits;
  std::vector<int32_t> samples;  // left-justified
};

// All outputs or none: every file is opened before any is written. A file that cannot be made
// is a bad argument: the ones made before it are removed. A failure while writing is not.
int writeOutputs(std::vector<PendingOutput>& outputs, std::string& error) {
  std::vector<std::unique_ptr<device::WavWriter>> writers;
  for (const PendingOutput& out : outputs) {
    auto writer = std::make_unique<device::WavWriter>();
    if (!writer->open(out.path, out.rate, out.channels, out.bits)) {
      error = "cannot write " + out.path;
      // The count is taken before clear() resets it, and the writers go before their files are
      // removed. If the third file cannot be opened, made is 2 and outputs 0 and 1 are deleted.
      const size_t made = writers.size();
      writers.clear();
      for (size_t i = 0; i < made; ++i) std::remove(outputs[i].path.c_str());
      return kExitBadInput;
    }
    writers.push_back(std::move(writer));
  }
  // Writers and outputs share their indexes. A failed close counts as a failed write.
  for (size_t i = 0; i < outputs.size(); ++i)
    if (!writers[i]->write(outputs[i].samples.data(), outputs[i].samples.size()) || !writers[i]->close()) {
      error = "cannot write " + outputs[i].path;
      return kExitDriverFailed;
    }
  return kExitOk;
}

// Meant for one run: pins, recordings and outputs gather in members that are not reset. The
// options are held by reference and must outlive the session.
class Session {
 public:
  explicit Session(const RenderOptions& options) : o_(options), kernel_(options.rate, options.usbBufferMs) {}
  // Cleans up when run leaves through an exception. After a normal run the second call finds
  // nothing left to do.
  ~Session() { teardown(); }

  int run(std::string& error) {
    try {
      prepare();
      loop();
      collect();
    } catch (const BadInput& bad) {
      error = bad.why;
      return kExitBadInput;
    } catch (const DriverFailure& failure) {
      error = failure.why;
      return kExitDriverFailed;
    }
    // outputs_ holds copies by now, so the driver can go first, and files are touched only after
    // the whole rendering worked.
    teardown();
    return writeOutputs(outputs_, error);
  }

 private:
  struct DriverFailure {
    std::string why;
  };

  struct RenderPin {
    int pair = 0;
    std::unique_ptr<host::HostPin> pin;
    Bytes data;  // the whole file in the pin's format
    // Counts bytes and keeps growing past the end of data, which is how stock() knows to send
    // silence.
    size_t offset = 0;
  };
  struct CapturePin {
    int pair = 0;
    std::unique_ptr<host::HostPin> pin;
    Bytes data;  // everything recorded
  };

  // Sends one request and returns the driver's status. The request and its buffers do not outlive
  // the call, so one left pending is cancelled; callers that test for success then treat it as a
  // failure.
  NtStatus control(uint32_t code, Bytes& in, Bytes& out) {
    host::HostIoRequest request(code, in.data(), uint32_t(in.size()), out.data(), uint32_t(out.size()));
    const NtStatus status = context_->deviceControl(request);
    if (status == STATUS_PENDING) request.cancel();
    return status;
  }

  void formatSet(int32_t item, int32_t value) {
    Bytes in = words({FORMAT_SET, item, value}, kFormatRequestBytes), out(kFormatRequestBytes, 0);
    if (control(IOCTL_FORMAT_CHANNEL, in, out) != STATUS_SUCCESS)
      throw DriverFailure{"the driver refused format item " + std::to_string(item)};
  }

  // Covers requests made of plain words. ASIO_WRITE carries audio behind its header, so asioWrite
  // builds its own buffer.
  NtStatus asio(std::initializer_list<int32_t> request, Bytes& out, size_t inSize = kAsioSmallRequestBytes) {
    Bytes in = words(request, inSize);
    return control(IOCTL_ASIO_CHANNEL, in, out);
  }

  // Order matters here: input files are checked before the driver starts, settings go out before
  // pins open, and the ASIO client starts last. A throw at any point is fine for teardown, which
  // looks at what exists.
  void prepare() {
    model_ = device::findModel(o_.model);
    if (model_ == nullptr || model_->firmwareState)
      throw BadInput{"unknown model " + o_.model + " (r700, r700-4ch, r7s, r6s, xmos6, xmos8, fullspeed)"};
    if (!model_->supportsRate(o_.rate))
      throw BadInput{"model " + o_.model + " does not run at " + std::to_string(o_.rate) + " Hz"};
    // Four-byte containers mean 24-bit audio: packed into three bytes in pins, but still four
    // bytes wide towards the device and the ASIO client.
    const bool packed = model_->containerBytes == 4;
    const uint16_t bits = packed ? 24 : 16;
    std::shared_ptr<device::WavData> deviceIn;
    if (!o_.deviceIn.empty()) deviceIn = loadWav(o_.deviceIn, "--device-in", model_->inputChannels, o_.rate, bits);
    std::shared_ptr<device::WavData> renders[kPairs];
    for (int p = 0; p < kPairs; ++p)
      if (!o_.render[p].empty())
        renders[p] = loadWav(o_.render[p], ("--render" + std::to_string(p + 1)).c_str(), 2, o_.rate, bits);
    RoutingTable routing{};
    if (!o_.routingFile.empty()) {
      std::ifstream file(o_.routingFile, std::ios::binary);
      const Bytes table((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      // The iterators read the buffer directly and leave the stream's flags alone, so this catches
      // a file that did not open. A short file shows in the size test below.
      if (!file.good() && !file.eof()) throw BadInput{"--routing " + o_.routingFile + ": cannot read"};
      if (table.size() != kRoutingTableBytes)
        throw BadInput{"--routing " + o_.routingFile + ": " + std::to_string(table.size()) + " bytes, want 2304"};
      for (size_t i = 0; i < kRoutingCells; ++i) routing.cells[i] = loadU32(table.data() + 4 * i);
    }
    // Runs after the table is loaded, so a route replaces whatever the file had in that cell.
    // Naming a route twice just sets its 1 again.
    for (const RouteSpec& r : o_.routes)
      routing.cells[RoutingTable::cellIndex(r.destination, r.destinationChannel, r.source, r.sourceChannel)] = 1;

    // The device, plugged in as plug and play would.
    if (driver_.entry(kernel_, kServicePath) != STATUS_SUCCESS) throw DriverFailure{"driver entry failed"};
    device::DeviceOptions deviceOptions;
    // With a manual clock, device time moves through the advance() calls in loop(), which ties
    // each step to the passes around it.
    deviceOptions.clock = device::ClockMode::Manual;
    device_ = std::make_unique<device::VirtualDevice>(*model_, deviceOptions);
    char id[64];
    std::snprintf(id, sizeof id, "USB\\VID_%04X&PID_%04X", model_->vendorId, model_->productId);
    ks_ = std::make_unique<host::HostKsDevice>(*device_, std::vector<std::string>{id}, "render");
    if (DeviceContext::add(driver_, *ks_, context_) != STATUS_SUCCESS) {
      // Keeps teardown from removing a context that was never added.
      context_ = nullptr;
      throw DriverFailure{"the driver could not add the device"};
    }
    context_->start();
    if (context_->controlOnly()) throw DriverFailure{"the device came up without audio"};
    const driver::Layout layout = context_->layout;
    // The conversions below rest on the model's width, so a driver that settled on another one
    // must stop the rendering here.
    if ((context_->containerBits == 32) != packed) throw DriverFailure{"the driver chose an unexpected sample width"};
    packed24_ = packed;

    // Pins the layout's filter does not have.
    const platform::KsFilterDescriptor& filter =
        context_->filterSets.audioFor(driver::layoutInfo(layout).family, int32_t(o_.rate));
    // Pairs can be checked only now, because the filter depends on the layout the driver chose and
    // on the rate. The id has to be there and belong to a streaming pin.
    auto published = [&](uint32_t id) {
      return std::any_of(filter.pins.begin(), filter.pins.end(),
                         [&](const platform::KsPinDescriptor& pin) { return pin.id == id && pin.streaming; });
    };
    for (int p = 0; p < kPairs; ++p) {
      if (!o_.render[p].empty() && !published(driver::renderPin(p + 1)))
        throw BadInput{"model " + o_.model + " has no render pair " + std::to_string(p + 1)};
      if (!o_.capture[p].empty() && !published(driver::capturePin(p + 1)))
        throw BadInput{"model " + o_.model + " has no capture pair " + std::to_string(p + 1)};
    }

    // Settings, as a control program would send them (the rate and the transfer length are
    // already the registry's, so these two change nothing).
    formatSet(ITEM_USB_BUFFER, o_.usbBufferMs);
    formatSet(ITEM_SAMPLE_RATE, int32_t(o_.rate));
    if (o_.voiceCut) formatSet(ITEM_VOICE_CUT, 1);
    if (o_.dodge) formatSet(ITEM_DODGE, 1);
    // The volumes are sent when given, including 0; an absent one leaves the driver's own setting
    // alone.
    if (o_.micVolume) formatSet(ITEM_MIC_VOLUME, *o_.micVolume);
    if (o_.musicVolume) formatSet(ITEM_MUSIC_VOLUME, *o_.musicVolume);
    if (o_.recVolume) formatSet(ITEM_REC_VOLUME, *o_.recVolume);
    if (o_.customRouting()) {
      Bytes in = words({WIRE_SET_ROUTING}, kWireRequestBytes), out(kWireRequestBytes, 0);
      // The request code fills the first four bytes, so cell i starts at byte 4 + 4 * i.
      for (size_t i = 0; i < kRoutingCells; ++i) storeU32(in.data() + 4 + 4 * i, routing.cells[i]);
      if (control(IOCTL_WIRE_CHANNEL, in, out) != STATUS_SUCCESS) throw DriverFailure{"the driver refused the routing"};
    }

    // Signal in and out of the device.
    if (deviceIn) {
      // Device input c plays channel c of the file; loadWav has made sure the file has exactly
      // that many channels.
      for (uint16_t c = 0; c < model_->inputChannels; ++c)
        device_->setSource(c, device::Source::wavFile(deviceIn, c, false));
    } else if (o_.deviceInSineHz) {
      device_->setSource(0, device::Source::sine(*o_.deviceInSineHz, kSineLevelDbfs));
    }
    sink_ = std::make_shared<CollectingSink>();
    device_->setSink(sink_);

    // The largest block one transfer carries; pins queue frames of that size (in their own format).
    const int32_t ms = std::max(o_.usbBufferMs, driver::kDefaultUsbBufferMs);
    frameBytes_ = uint32_t(2 * (packed ? 3 : 2));
    // Rounds up to whole frames so that the largest transfer fits. With ms at 4, 48000 Hz gives
    // 192 frames, or 768 bytes at 16 bits; 44100 Hz gives 176.4, rounded to 177 frames, or 708
    // bytes.
    pinFrameBytes_ = uint32_t((uint64_t(o_.rate) * uint32_t(ms) + 999) / 1000) * frameBytes_;
    // Rounding keeps a product that lands just below a whole number from losing a frame.
    totalFrames_ = uint64_t(std::llround(o_.seconds * o_.rate));

    const std::string reference = driver::audioReferenceString(layout, int32_t(o_.rate));
    for (int p = 0; p < kPairs; ++p) {
      if (renders[p]) {
        RenderPin pin;
        pin.pair = p + 1;
        pin.pin = openPin(reference, driver::renderPin(p + 1));
        pin.data = toPinBytes(renders[p]->samples, packed);
        renderPins_.push_back(std::move(pin));
      }
      if (!o_.capture[p].empty()) {
        CapturePin pin;
        pin.pair = p + 1;
        pin.pin = openPin(reference, driver::capturePin(p + 1));
        capturePins_.push_back(std::move(pin));
      }
    }

    if (o_.asioClient()) {
      Bytes out(kAsioSmallRequestBytes, 0);
      if (asio({ASIO_OPEN}, out) != STATUS_SUCCESS) throw DriverFailure{"ASIO_OPEN failed"};
      // The reply's first word is the token that later ASIO requests must carry. A nonzero token
      // also tells teardown that there is a connection to close.
      asioToken_ = loadI32(out.data());
      if (asio({ASIO_START, asioToken_}, out) != STATUS_SUCCESS) throw DriverFailure{"ASIO_START failed"};
      asioRead();  // the first read after a start flushes
      // Drops what that read returned, so the recording begins with the first read in the loop.
      asioIn_.clear();
    }
  }

  std::unique_ptr<host::HostPin> openPin(const std::string& reference, uint32_t id) {
    NtStatus status;
    auto pin = host::HostPin::open(*ks_, reference, id, context_, status);
    if (pin == nullptr) throw DriverFailure{"pin " + std::to_string(id) + " of \"" + reference + "\" did not open"};
    // Set before the pin runs, as the passes are to come from runPass() in loop() and not from the
    // pin's worker.
    pin->setOwnerDriven(true);
    if (pin->changeState(KsState::Run) != STATUS_SUCCESS) throw DriverFailure{"pin " + std::to_string(id) + " did not run"};
    return pin;
  }

  Bytes asioRead() {
    Bytes out(kAsioDataRequestBytes, 0);
    if (asio({ASIO_READ, asioToken_}, out) != STATUS_SUCCESS) throw DriverFailure{"ASIO_READ failed"};
    // The reply starts with its byte count and the audio follows at byte 4. A count of 3072 is 192
    // frames of 8 channels at 16 bits.
    const int32_t n = loadI32(out.data());
    Bytes audio(out.begin() + 4, out.begin() + 4 + n);
    // Recorded here whether or not a file was asked for; the returned copy serves the loopback.
    asioIn_.insert(asioIn_.end(), audio.begin(), audio.end());
    return audio;
  }

  void asioWrite(const Bytes& audio) {
    // The header tells the driver how many bytes count; the rest of the fixed-size request stays
    // zero.
    Bytes in = words({ASIO_WRITE, asioToken_, int32_t(audio.size())}, kAsioDataRequestBytes);
    std::memcpy(in.data() + sizeof(AsioWriteHeader), audio.data(), audio.size());
    Bytes out(kAsioSmallRequestBytes, 0);
    if (control(IOCTL_ASIO_CHANNEL, in, out) != STATUS_SUCCESS) throw DriverFailure{"ASIO_WRITE failed"};
  }

  // Frames every requested output has so far; the rendering runs until all have enough.
  bool done(uint64_t transfers) const {
    // Becomes true once some recording was requested. The slowest one then decides when to stop,
    // and any surplus in the others is cut in collect().
    bool any = false;
    for (const CapturePin& c : capturePins_) {
      any = true;
      if (c.data.size() / frameBytes_ < totalFrames_) return false;
    }
    if (!o_.deviceOut.empty()) {
      any = true;
      if (sink_->frames() < totalFrames_) return false;
    }
    if (!o_.asioIn.empty()) {
      any = true;
      if (asioIn_.size() / (8 * (packed24_ ? 4 : 2)) < totalFrames_) return false;
    }
    if (any) return true;
    // Nothing to record: run for the time asked.
    return double(transfers) * o_.rate * o_.usbBufferMs / 1000.0 >= double(totalFrames_);
  }

  void loop() {
    const uint32_t ticksPerMs = device_->ticksPerSecond() / 1000;
    // Takes the rounded-down transfer size less one frame as a cautious minimum: 44100 Hz at 1 ms
    // gives 43.
    const uint64_t framesPerTransferMin = uint64_t(o_.rate) * uint32_t(o_.usbBufferMs) / 1000 - 1;
    // Bounds the loop if audio stops coming. One second at 48000 Hz and 4 ms gives 48000 / 191 =
    // 251, plus 64, so 315 transfers.
    const uint64_t maxTransfers = totalFrames_ / framesPerTransferMin + kOutputLagTransfers;
    uint64_t transfers = 0;
    while (!done(transfers)) {
      if (++transfers > maxTransfers) throw DriverFailure{"the device stopped delivering audio"};
      // Render pins are fed before the clock moves, so their audio is with the driver when the
      // next transfer needs it.
      for (RenderPin& r : renderPins_) {
        stock(r);
        for (int i = 0; i < kPassesPerTransfer; ++i) {
          // An unchanged byte count after a pass means the pin took nothing, so more passes before
          // the next transfer would be idle.
          const uint64_t before = r.pin->queuedBytes();
          r.pin->runPass();
          if (r.pin->queuedBytes() == before) break;
          stock(r);
        }
      }
      // Moves the clock one millisecond at a time until the driver counts another input transfer,
      // and gives up after about a second of device time.
      const uint32_t before = context_->inputTransfers;
      for (uint32_t ms = 0; context_->inputTransfers == before; ++ms) {
        if (ms > 1000) throw DriverFailure{"no USB input transfer completed"};
        device_->advance(ticksPerMs);
      }
      for (CapturePin& c : capturePins_) {
        for (int i = 0; i < kPassesPerTransfer; ++i) {
          // The pin needs empty buffers before its pass. The count is read after they are added,
          // so a change comes from what the pin filled.
          room(c);
          const uint64_t before = c.pin->queuedBytes();
          c.pin->runPass();
          take(c);
          if (c.pin->queuedBytes() == before) break;
        }
      }
      if (o_.asioClient()) {
        const Bytes block = asioRead();
        // A block read in this round is written back in the same round. An empty read has nothing
        // to send.
        if (o_.asioLoopback && !block.empty()) asioWrite(block);
      }
    }
  }

  // After the file, the pin plays silence, as a player keeps its stream running: the mixer
  // takes whole blocks only, so the file's last part-block goes out with the silence behind it.
  void stock(RenderPin& r) {
    while (r.pin->queuedFrames() < kQueuedFrames) {
      // Starts as silence and takes what is left of the file: 1000 bytes in frames of 768 give one
      // full frame, then one with 232 bytes and 536 zeros, then pure silence.
      Bytes frame(pinFrameBytes_, 0);
      if (r.offset < r.data.size()) {
        const size_t n = std::min<size_t>(pinFrameBytes_, r.data.size() - r.offset);
        std::copy_n(r.data.begin() + long(r.offset), n, frame.begin());
      }
      // A refused frame ends the round with offset unchanged, so the same bytes are offered next
      // time.
      if (!r.pin->submit(frame)) break;  // takes the frame's bytes
      r.offset += pinFrameBytes_;
      // Played frames hold nothing of use, but are taken off the pin so they do not pile up.
      Bytes played;
      while (r.pin->takeCompleted(played)) {
      }
    }
  }

  void room(CapturePin& c) {
    while (c.pin->queuedFrames() < kQueuedFrames) {
      // Zeroed buffers for the pin to fill, of the same size as the render frames.
      Bytes frame(pinFrameBytes_, 0);
      if (!c.pin->submit(frame)) break;
    }
  }

  void take(CapturePin& c) {
    Bytes frame;
    while (c.pin->takeCompleted(frame)) c.data.insert(c.data.end(), frame.begin(), frame.end());
  }

  // Copies the recordings into outputs_ in one common form, left-justified samples. Relies on
  // done(): each requested recording has at least totalFrames_ frames.
  void collect() {
    const uint16_t pinBits = packed24_ ? 24 : 16;
    for (CapturePin& c : capturePins_) {
      PendingOutput out{o_.capture[c.pair - 1], o_.rate, 2, pinBits, fromPinBytes(c.data, packed24_)};
      // Cuts the surplus of the last transfer, so the file has exactly the length asked for.
      out.samples.resize(size_t(totalFrames_) * 2);
      outputs_.push_back(std::move(out));
    }
    if (!o_.deviceOut.empty()) {
      const uint16_t channels = model_->outputChannels;
      PendingOutput out{o_.deviceOut, o_.rate, channels, pinBits, {}};
      out.samples.resize(size_t(totalFrames_) * channels);
      for (size_t i = 0; i < out.samples.size(); ++i) {
        const int32_t v = sink_->values[i];
        // The sink holds 16-bit values in the low half of each word, which are moved up to be
        // left-justified; values from four-byte containers are used as they are.
        out.samples[i] = packed24_ ? v : int32_t(uint32_t(v) << 16);
      }
      outputs_.push_back(std::move(out));
    }
    if (!o_.asioIn.empty()) {
      const uint32_t container = packed24_ ? 4 : 2;
      PendingOutput out{o_.asioIn, o_.rate, 8, uint16_t(packed24_ ? 32 : 16), fromContainers(asioIn_, container)};
      out.samples.resize(size_t(totalFrames_) * 8);
      outputs_.push_back(std::move(out));
    }
  }

  // Takes things down in reverse order of setup: pins first, then the ASIO connection while the
  // context can still take requests, then the context, and last the device the host object was
  // built on. Each step clears what it released, so a second call does nothing.
  void teardown() {
    renderPins_.clear();
    capturePins_.clear();
    if (context_ != nullptr) {
      if (asioToken_ != 0) {
        Bytes out(kAsioSmallRequestBytes, 0);
        asio({ASIO_CLOSE, asioToken_}, out);
        asioToken_ = 0;
      }
      context_->remove();
      DeviceContext::destroy(context_);
      context_ = nullptr;
    }
    ks_.reset();
    device_.reset();
  }

  const RenderOptions& o_;
  const device::Model* model_ = nullptr;
  // Declared before driver_, which is given this kernel at entry: members are destroyed in reverse
  // order, so the kernel outlives the driver.
  RenderKernel kernel_;
  driver::Driver driver_;
  std::unique_ptr<device::VirtualDevice> device_;
  std::unique_ptr<host::HostKsDevice> ks_;
  DeviceContext* context_ = nullptr;
  std::shared_ptr<CollectingSink> sink_;
  bool packed24_ = false;
  uint32_t frameBytes_ = 4;      // one stereo frame in the pins' format
  uint32_t pinFrameBytes_ = 0;   // one queued frame
  uint64_t totalFrames_ = 0;
  std::vector<RenderPin> renderPins_;
  std::vector<CapturePin> capturePins_;
  int32_t asioToken_ = 0;
  Bytes asioIn_;
  std::vector<PendingOutput> outputs_;
};

}  // namespace

// Runs on the calling thread from start to finish. error holds a reason whenever the result is not
// kExitOk.
int runRender(const RenderOptions& options, std::string& error) {
  Session session(options);
  return session.run(error);
}

}  // namespace norix::render
