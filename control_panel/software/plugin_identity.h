#pragma once
// Which plug-in an effect file may load: only one installed on this machine, found
// by its identity, never by the path the file gives.
//
// An effect file (from an effect server, say) names its plug-ins with a path; a
// plug-in bundle placed anywhere would otherwise run its code in the panel when the
// effect is opened. Plug-ins of a format that loads code from files (VST3, LV2) are
// looked up among those a scan of that format's installed folders found (the system's
// and the user's, as the format knows them), matched by format, unique id (or, for
// LV2, URI) and name. The program's own formats, which load no file (the graph's
// input and output nodes), are taken as they are. The scan runs once per format in
// a process, on first use.
#include <optional>

#include <juce_audio_processors/juce_audio_processors.h>

namespace norix::panel {

// The installed plug-in `wanted` names, described as the scan found it; nullopt when
// none is installed (the effect then loads without it).
std::optional<juce::PluginDescription> installedPlugin(juce::AudioPluginFormatManager& formats,
                                                       const juce::PluginDescription& wanted);

}  // namespace norix::panel
