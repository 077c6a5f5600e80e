#include "driver/endpoints.h"

namespace norix::driver {

using namespace norix::platform;

namespace {

// Render pairs and capture pairs each family publishes.
struct FamilyPins {
  int renderPairs;
  int capturePairs;
  uint32_t bits;
};
constexpr FamilyPins kFamilyPins[kFilterFamilies] = {{2, 1, 16}, {3, 3, 24}, {4, 4, 24}};

// Name identifiers, indexed by pair - 1.
constexpr uint8_t kRenderNames[4] = {0x01, 0x02, 0x03, 0x07};
constexpr uint8_t kCaptureNames[4] = {0x04, 0x05, 0x06, 0x08};

KsPinDescriptor streamingPin(uint32_t id, bool render, int pair, uint32_t bits, uint32_t hz) {
  KsPinDescriptor pin{};
  pin.id = id;
  pin.streaming = true;
  pin.dataFlow = render ? KsDataFlow::In : KsDataFlow::Out;
  pin.communication = render ? KsCommunication::Sink : KsCommunication::Both;
  pin.category = render || pair == 1 ? guids::KSCATEGORY_AUDIO : guids::KSCATEGORY_RENDER;
  pin.name = guids::pinName(render ? kRenderNames[pair - 1] : kCaptureNames[pair - 1]);
  pin.flags = render ? kRenderPinFlags : kCapturePinFlags;
  pin.instancesPossible = 1;
  pin.instancesNecessary = 0;
  for (const Guid& specifier : {guids::KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, guids::KSDATAFORMAT_SPECIFIER_DSOUND})
    pin.dataRanges.push_back({guids::KSDATAFORMAT_TYPE_AUDIO, guids::KSDATAFORMAT_SUBTYPE_PCM, specifier, 2, bits,
                              bits, hz, hz});
  return pin;
}

KsPinDescriptor bridgePin(const KsPinDescriptor& streaming, bool capturePairOne) {
  KsPinDescriptor pin{};
  pin.id = streaming.id + 1;
  pin.streaming = false;
  pin.dataFlow = streaming.dataFlow == KsDataFlow::In ? KsDataFlow::Out : KsDataFlow::In;
  pin.communication = capturePairOne ? KsCommunication::None : KsCommunication::Bridge;
  pin.category = guids::KSNODETYPE_LINE_CONNECTOR;
  pin.name = streaming.name;
  pin.instancesPossible = 0;
  pin.instancesNecessary = 0;
  pin.dataRanges.push_back({guids::KSDATAFORMAT_TYPE_AUDIO, guids::KSDATAFORMAT_SUBTYPE_ANALOG,
                            guids::KSDATAFORMAT_SPECIFIER_NONE, 0, 0, 0, 0, 0});
  return pin;
}

KsFilterDescriptor audioFilter(const FamilyPins& family, uint32_t hz) {
  KsFilterDescriptor filter;
  filter.categories = {guids::KSCATEGORY_AUDIO, guids::KSCATEGORY_CAPTURE, guids::KSCATEGORY_RENDER};
  const int pairs = family.renderPairs > family.capturePairs ? family.renderPairs : family.capturePairs;
  for (int pair = 1; pair <= pairs; ++pair) {
    for (bool render : {true, false}) {
      if (pair > (render ? family.renderPairs : family.capturePairs)) continue;
      const uint32_t id = render ? renderPin(pair) : capturePin(pair);
      KsPinDescriptor pin = streamingPin(id, render, pair, family.bits, hz);
      KsPinDescriptor bridge = bridgePin(pin, !render && pair == 1);
      const uint32_t node = id / 2;  // node m serves streaming pin 2m
      filter.pins.push_back(std::move(pin));
      filter.pins.push_back(std::move(bridge));
      if (filter.nodes.size() <= node) filter.nodes.resize(node + 1);
      filter.nodes[node].type = render ? guids::KSNODETYPE_DAC : guids::KSNODETYPE_ADC;
      if (render) {
        filter.connections.push_back({kFilterNode, id, node, 1});
        filter.connections.push_back({node, 0, kFilterNode, id + 1});
      } else {
        filter.connections.push_back({kFilterNode, id + 1, node, 1});
        filter.connections.push_back({node, 0, kFilterNode, id});
      }
    }
  }
  return filter;
}

}  // namespace

std::string audioReferenceString(Layout layout, int32_t hz) {
  // The 96 kHz filter of the stereo layout carries a second space in its name.
  return audioFriendlyName(layout, hz) + (hz == 44100 ? " 44K" : hz == 96000 ? " 96K" : " 48K");
}

std::string audioFriendlyName(Layout layout, int32_t hz) {
  if (layout == Layout::TwoByTwo && hz == 96000) return "2in 4out  Audio Pro";
  return layoutInfo(layout).filterName;
}

void FilterDescriptorSets::build() {
  for (int family = 0; family < kFilterFamilies; ++family)
    for (int rate = 0; rate < kRates; ++rate) audio[family][rate] = audioFilter(kFamilyPins[family], uint32_t(kRateTable[rate]));
  control = KsFilterDescriptor{};
  control.categories = {guids::KSCATEGORY_AUDIO};
}

}  // namespace norix::driver
