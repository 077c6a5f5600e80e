#include "control_panel/software/plugin_identity.h"

#include <map>
#include <mutex>
#include <vector>

namespace norix::panel {

namespace {

// What a scan of `format`'s installed folders found, once per format and process.
const std::vector<juce::PluginDescription>& installedOf(juce::AudioPluginFormat& format) {
  static std::mutex mutex;
  static std::map<juce::String, std::vector<juce::PluginDescription>> scanned;
  std::lock_guard lock(mutex);
  auto [it, fresh] = scanned.try_emplace(format.getName());
  if (!fresh) return it->second;
  const juce::StringArray found = format.searchPathsForPlugins(format.getDefaultLocationsToSearch(), true, false);
  for (const juce::String& identifier : found) {
    juce::OwnedArray<juce::PluginDescription> types;
    format.findAllTypesForFile(types, identifier);
    for (const auto* type : types) it->second.push_back(*type);
  }
  return it->second;
}

bool sameIdentity(const juce::PluginDescription& installed, const juce::PluginDescription& wanted) {
  if (installed.name != wanted.name) return false;
  if (wanted.uniqueId != 0 && installed.uniqueId == wanted.uniqueId) return true;
  if (wanted.deprecatedUid != 0 && installed.deprecatedUid == wanted.deprecatedUid) return true;
  // An LV2 plug-in's identifier is its URI: an identity, not a path.
  return installed.pluginFormatName == "LV2" && installed.fileOrIdentifier == wanted.fileOrIdentifier;
}

}  // namespace

std::optional<juce::PluginDescription> installedPlugin(juce::AudioPluginFormatManager& formats,
                                                       const juce::PluginDescription& wanted) {
  for (int i = 0; i < formats.getNumFormats(); ++i) {
    juce::AudioPluginFormat* format = formats.getFormat(i);
    if (format == nullptr || format->getName() != wanted.pluginFormatName) continue;
    // The program's own nodes: made in the program, from no file.
    if (!format->canScanForPlugins()) return wanted;
    for (const juce::PluginDescription& installed : installedOf(*format))
      if (sameIdentity(installed, wanted)) return installed;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace norix::panel
