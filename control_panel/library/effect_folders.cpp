/*
 * Turns the folders and files below the effect root into plain UTF-8 names, and a pair of names
 * back into a file path. A folder that cannot be opened lists as empty: the error_code overloads
 * report the failure instead of throwing.
 */
#include "control_panel/library/effect_folders.h"

#include <filesystem>
#include <system_error>

#include "control_panel/shell/program_folder.h"

namespace norix::panel {

namespace fs = std::filesystem;

std::string effectRoot() { return programPath(kEffectRoot); }

std::vector<std::string> localCategories() {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(fs::u8path(effectRoot()), error), end; !error && it != end; it.increment(error))
    if (it->is_directory(error)) names.push_back(it->path().filename().string());
  return names;
}

std::vector<std::string> localEffects(const std::string& category) {
  std::vector<std::string> names;
  std::error_code error;
  const fs::path folder = fs::u8path(effectRoot() + "/" + category);
  // stem() drops only the last extension, so "a.b.filtergraph" lists as "a.b".
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    if (!it->is_directory(error)) names.push_back(it->path().stem().string());
  return names;
}

std::string localEffectPath(const std::string& category, const std::string& effect) {
  return effectRoot() + "/" + category + "/" + effect + kEffectExtension;
}

}  // namespace norix::panel
