/*
 * Gives every block the same layout with both buses enabled, so that channels 0 to 7 exist on its
 * node for connections.
 */
#include "service_console/my_processor.h"

#include "common/routing_table.h"

namespace norix::console {

MyProcessor::MyProcessor(juce::String name)
    : juce::AudioProcessor(
          BusesProperties()
              .withInput("Input", juce::AudioChannelSet::discreteChannels(kRoutingChannels), true)
              .withOutput("Output", juce::AudioChannelSet::discreteChannels(kRoutingChannels), true)),
      name_(std::move(name)) {}

}  // namespace norix::console
