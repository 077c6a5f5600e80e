#include "control_panel/library/effect_folders.h"

#include <algorithm>
#include <cctype>

#include <filesystem>
#include <system_error>

#include "control_panel/shell/program_folder.h"

namespace norix::panel {

namespace fs = std::filesystem;

std::string effectRoot() { return programPath(kEffectRoot); }

namespace {

// Names as the sound pad orders its sounds: ignoring the case of Latin
// letters, else by character (UTF-8 bytes keep the order of the code points).
bool nameBefore(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
  });
}

std::vector<std::string> sorted(std::vector<std::string> names) {
  std::stable_sort(names.begin(), names.end(), nameBefore);
  return names;
}

}  // namespace

std::vector<std::string> localCategories() {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(fs::u8path(effectRoot()), error), end; !error && it != end; it.increment(error))
    if (it->is_directory(error)) names.push_back(it->path().filename().string());
  return sorted(std::move(names));
}

std::vector<std::string> localEffects(const std::string& category) {
  std::vector<std::string> names;
  std::error_code error;
  const fs::path folder = fs::u8path(effectRoot() + "/" + category);
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    if (!it->is_directory(error)) names.push_back(it->path().stem().string());
  return sorted(std::move(names));
}

std::string localEffectPath(const std::string& category, const std::string& effect) {
  return effectRoot() + "/" + category + "/" + effect + kEffectExtension;
}

}  // namespace norix::panel
