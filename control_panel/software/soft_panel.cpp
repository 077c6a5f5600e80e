/*
 * Keeps local copies of the driver's routing table and status, and turns toggle and preset changes
 * into whole-table writes or single format requests. Opening the device loads both copies;
 * activate() then applies the software preset if that mode is selected, brings the strips in line
 * and starts the poll. A poll that cannot read the status, or finds the streams stopped, ends
 * software mode and closes the device, after which only activate() opens it again. Routing changes
 * go into routing_ first, because writeRouting() sends every cell.
 */
#include "control_panel/software/soft_panel.h"

#include <cstring>

#include "common/control_records.h"
#include "common/device_interfaces.h"
#include "common/wire_format.h"
#include "control_panel/recorder/recorder_device.h"
#include "control_panel/shell/alerts.h"
#include "control_panel/shell/image_looks.h"
#include "control_panel/shell/layout.h"
#include "control_panel/shell/my_message.h"
#include "control_panel/shell/parameter_lock.h"
#include "control_panel/software/software_mode_host.h"

namespace norix::panel {

namespace {

// The index grows by 1 per source channel and by 24 per destination channel, so the second channel
// of a pair lies 25 cells after the first: 392 and 417.
constexpr size_t cell(int destination, int destinationChannel, int source, int sourceChannel) {
  return RoutingTable::cellIndex(destination, destinationChannel, source, sourceChannel);
}

// Channels 1 and 2 of the playback loopback and of the effect output.
constexpr size_t kLoopbackCells[2] = {cell(kWinIn, 0, kWinOut, 0), cell(kWinIn, 1, kWinOut, 1)};
constexpr size_t kEffectOutputCells[2] = {cell(kDeviceOut, 0, kAsioOut, 0), cell(kDeviceOut, 1, kAsioOut, 1)};
static_assert(kLoopbackCells[0] == 0 && kLoopbackCells[1] == 25);
static_assert(kEffectOutputCells[0] == 392 && kEffectOutputCells[1] == 417);

}  // namespace

// Each line routes channel 1 of a source pair to channel 1 of a destination
// pair and channel 2 to channel 2.
const std::array<PresetCell, 14> kRoutingPresetCells = {{
    {cell(kDeviceOut, 0, kWinOut, 0), 1, 1}, {cell(kDeviceOut, 1, kWinOut, 1), 1, 1},  // 384, 409
    {cell(kDeviceOut, 0, kWinOut, 2), 1, 1}, {cell(kDeviceOut, 1, kWinOut, 3), 1, 1},  // 386, 411
    {cell(kWinIn, 0, kDeviceIn, 0), 1, 0},   {cell(kWinIn, 1, kDeviceIn, 1), 1, 0},    // 16, 41
    {cell(kWinIn, 0, kDeviceIn, 2), 0, 1},   {cell(kWinIn, 1, kDeviceIn, 3), 0, 1},    // 18, 43
    {cell(kWinIn, 0, kAsioOut, 0), 0, 1},    {cell(kWinIn, 1, kAsioOut, 1), 0, 1},     // 8, 33
    {cell(kDeviceOut, 0, kAsioOut, 0), 0, 1}, {cell(kDeviceOut, 1, kAsioOut, 1), 0, 1}, // 392, 417
    {cell(kAsioIn, 0, kDeviceIn, 0), 0, 1},  {cell(kAsioIn, 1, kDeviceIn, 1), 0, 1},   // 208, 233
}};

// Members are initialised in declaration order, so runtimeFolder_ and the empty test for device_
// read runtimeDir before std::move takes it.
soft_panel::soft_panel(SoftwareModeHost& host, juce::AudioPluginFormatManager& formats,
                       juce::AudioDeviceManager& devices, juce::PropertiesFile* settings, std::string runtimeDir)
    : host_(host),
      runtimeFolder_(runtimeDir.empty() ? devices::defaultRuntimeDir() : runtimeDir),
      device_(runtimeDir.empty() ? ControlDevice(ControlVariant::ControlPanel)
                                 : ControlDevice(ControlVariant::ControlPanel, std::move(runtimeDir))),
      mode_(*this),
      effects_(host),
      workspace_(formats, devices, settings) {
  workspace_.editor().setEffectLabelTarget(&effects_);
  openDevice();
  addAndMakeVisible(mode_);
  addAndMakeVisible(effects_);
  addAndMakeVisible(formats_);
  formats_.setPage(this);
  // Disabled even when the device has opened; activate() enables the page.
  setEnabled(false);
  // Without an open device this first tick returns and the timer stays stopped.
  startTimer(kFirstPollMs);
}

soft_panel::~soft_panel() {
  stopTimer();
  // Playback loopback never outlives the page.
  routing_.cells[kLoopbackCells[0]] = 0;
  routing_.cells[kLoopbackCells[1]] = 0;
  // Clearing the two cells changes only the local copy; this write carries them to the driver,
  // while device_ still exists.
  writeRouting();
}

// Does nothing when already open, so activate() can call it each time. A failure without a refusal
// text stays silent, and callers learn of it through device_.isOpen().
void soft_panel::openDevice() {
  if (device_.isOpen()) return;
  if (!device_.open()) {
    // A folder or socket refused for safety is told once; the same refusal at the
    // next device arrival is not told again.
    const std::string refusal = device_.refusal();
    if (!refusal.empty() && refusal != toldRefusal_) {
      toldRefusal_ = refusal;
      showInfoAlert(juce::String::fromUTF8(kDeviceFolderRefused) + juce::String::fromUTF8(runtimeFolder_.c_str()) +
                    juce::String::fromUTF8(kDeviceFolderRefusedAdvice));
    }
    return;
  }
  // After a successful open, the same refusal counts as new and is told again.
  toldRefusal_.clear();
  readRouting();
  readStatus();
}

// A failed request leaves routing_ as it was. The reply holds the cells from byte 0, whereas
// writeRouting() places them from byte 4, behind the request code.
bool soft_panel::readRouting() {
  uint8_t request[kWireRequestBytes] = {};
  uint8_t reply[kWireRequestBytes] = {};
  storeI32(request, WIRE_GET_ROUTING);
  if (device_.sendWireRequest(request, reply) < 0) return false;
  for (size_t i = 0; i < kRoutingCells; ++i) routing_.cells[i] = loadU32(reply + 4 * i);
  return true;
}

bool soft_panel::writeRouting() {
  uint8_t request[kWireRequestBytes] = {};
  uint8_t reply[kWireRequestBytes] = {};
  storeI32(request, WIRE_SET_ROUTING);
  for (size_t i = 0; i < kRoutingCells; ++i) storeU32(request + 4 + 4 * i, routing_.cells[i]);
  return device_.sendWireRequest(request, reply) >= 0;
}

// On failure the last good words stay in status_. statusValid_ is set by the first success and not
// cleared afterwards, so it means "read at least once", not "current".
bool soft_panel::readStatus() {
  uint8_t request[kFormatRequestBytes] = {};
  uint8_t reply[kFormatRequestBytes] = {};
  storeI32(request, FORMAT_GET);
  storeI32(request + 4, ITEM_STATUS);
  if (device_.sendFormatRequest(request, reply) < 0) return false;
  for (size_t i = 0; i < status_.size(); ++i) status_[i] = loadU32(reply + 4 * i);
  statusValid_ = true;
  return true;
}

// Returns the request's result unchanged; the three setters with a return value count only 0 as
// accepted.
int soft_panel::formatSet(int32_t item, int32_t value) {
  uint8_t request[kFormatRequestBytes] = {};
  uint8_t reply[kFormatRequestBytes] = {};
  storeI32(request, FORMAT_SET);
  storeI32(request + 4, item);
  storeI32(request + 8, value);
  return device_.sendFormatRequest(request, reply);
}

// Changes 14 cells and leaves the rest of the table alone. For software, 392 and 417 become 1
// while 16 and 41 become 0; for hardware it is the reverse. The loopback cells 0 and 25 are in
// neither preset.
void soft_panel::applyPreset(bool software) {
  for (const PresetCell& c : kRoutingPresetCells) routing_.cells[c.cell] = software ? c.software : c.hardware;
  writeRouting();
}

// Both channels change before the single write, so the driver is not sent a table with just one of
// them switched.
void soft_panel::setCellPair(size_t first, size_t second, bool on) {
  routing_.cells[first] = on ? 1 : 0;
  routing_.cells[second] = on ? 1 : 0;
  writeRouting();
}

void soft_panel::setPlaybackLoopback(bool on) { setCellPair(kLoopbackCells[0], kLoopbackCells[1], on); }
void soft_panel::setEffectToDeviceOutput(bool on) { setCellPair(kEffectOutputCells[0], kEffectOutputCells[1], on); }
void soft_panel::setVoiceFilter(bool on) { formatSet(ITEM_VOICE_CUT, on ? 1 : 0); }

bool soft_panel::setSampleRate(int hz) {
  if (hz != 44100 && hz != 48000) return false;
  return formatSet(ITEM_SAMPLE_RATE, hz) == 0;
}

bool soft_panel::setAsioBuffer(int frames) {
  if (frames != 32 && frames != 64 && frames != 128 && frames != 256 && frames != 512) return false;
  return formatSet(ITEM_ASIO_BUFFER, frames) == 0;
}

bool soft_panel::setUsbBuffer(int ms) {
  if (ms < 1 || ms > 8) return false;
  return formatSet(ITEM_USB_BUFFER, ms) == 0;
}

bool soft_panel::activate() {
  openDevice();
  if (!device_.isOpen()) return false;
  if (host_.softwareModeSelected()) {
    effects_.setStart(true, juce::sendNotificationSync);
    // Synchronous notification runs the page's operation before the call returns, so these writes
    // come before the preset. The loopback toggle has to clear cells 0 and 25 because the preset
    // does not touch them.
    mode_.setEffectToDeviceOutput(true, juce::sendNotificationSync);
    mode_.setPlaybackLoopback(false, juce::sendNotificationSync);
    applyPreset(true);
  }
  setEnabled(true);
  refreshStrips();
  startTimer(kFirstPollMs);
  return true;
}

// A pair shows as on only when both channels are routed: cell 0 at 1 with cell 25 at 0 shows
// loopback off. The voice filter shows off until a status has been read.
void soft_panel::refreshStrips() {
  mode_.refresh(routing_.cells[kLoopbackCells[0]] != 0 && routing_.cells[kLoopbackCells[1]] != 0,
                statusValid_ && status_[StatusRecord::kVoiceCut] != 0,
                routing_.cells[kEffectOutputCells[0]] != 0 && routing_.cells[kEffectOutputCells[1]] != 0);
  formats_.refreshFromStatus();
}

void soft_panel::timerCallback() {
  // Makes each tick a single shot: polling goes on only if the good path below starts the timer
  // again.
  stopTimer();
  if (!device_.isOpen()) return;
  // Held through the shutdown as well as the status read.
  const std::lock_guard<std::recursive_mutex> lock(parameterLock());
  if (readStatus() && status_[StatusRecord::kStreamsStopped] == 0) {
    startTimer(kPollMs);
    return;
  }
  // The device is gone (or its streams were stopped for good): software mode ends.
  host_.stopRecording();
  // Closing makes isOpen() false, so the next activate() really reopens the device and reads
  // routing and status afresh.
  device_.close();
  closeRecorderDevice();
  // No notification, since stopSoft() is called directly below.
  effects_.setStart(false, juce::dontSendNotification);
  host_.stopSoft();
  setEnabled(false);
}

void soft_panel::paint(juce::Graphics& g) {
  const juce::Image image = uiImage(images::kSoftwareBackground, images::Role::Only);
  if (image.isValid()) g.drawImageAt(image, 0, 0);
}

void soft_panel::resized() {
  for (auto [strip, entry] : {std::pair<juce::Component*, int>{&mode_, layout::kModePanel},
                              {&effects_, layout::kEffectPanel},
                              {&formats_, layout::kFormatPanel}}) {
    const LayoutRect r = layoutRect(entry);
    strip->setBounds(r.x, r.y, r.width, r.height);
  }
}

// Only disables: a device that returns enables the page through activate().
void soft_panel::handleMessage(const juce::Message& message) {
  const my_message* m = asNotification(message);
  if (m != nullptr && m->command == kNewDeviceInfo && m->argument == "OFF") setEnabled(false);
}

}  // namespace norix::panel
