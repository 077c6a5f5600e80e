#pragma once
// The local effect library on disk: the program folder's "effect" folder,
// one subfolder per category, one file per effect. Listings keep the order in
// which the folder listing returns the entries; nothing is sorted.
// Any thread; texts are UTF-8.
#include <string>
#include <vector>

namespace norix::panel {

inline constexpr char kEffectRoot[] = "effect";
inline constexpr char kEffectExtension[] = ".filtergraph";

// programPath("effect"), without a trailing "/".
std::string effectRoot();
// The names of the root's immediate subfolders; empty when the root is missing.
std::vector<std::string> localCategories();
// The names, without their extension, of the files directly inside root/category.
std::vector<std::string> localEffects(const std::string& category);
// root/category/effect.filtergraph.
std::string localEffectPath(const std::string& category, const std::string& effect);

}  // namespace norix::panel
