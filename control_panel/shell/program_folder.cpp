#include "control_panel/shell/program_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

namespace norix::panel {
namespace {

namespace fs = std::filesystem;

std::string withoutTrailingSlash(std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// An XDG base folder: the variable when it holds an absolute path, else HOME + fallback.
std::string baseFolder(const std::string& value, const std::string& home, const char* fallback) {
  if (!value.empty() && value[0] == '/') return withoutTrailingSlash(value);
  return withoutTrailingSlash(home.empty() ? std::string("/tmp") : home) + "/" + fallback;
}

// The user's own folders of the installed layout, and which of them start as a
// copy of the shipped content.
enum class Place { Content, Libraries, Config, Data };

struct Route {
  Place place;
  bool seeded;
};

Route routeOf(std::string_view first, bool topLevel) {
  if (first == "setting") return {Place::Config, false};
  if (first == "wav" || first == "log.log") return {Place::Data, false};
  if (first == "effect" || first == "sound") return {Place::Data, true};
  if (topLevel && first.size() > 3 && first.substr(first.size() - 3) == ".so") return {Place::Libraries, false};
  return {Place::Content, false};
}

void makeUserFolder(const fs::path& folder) {
  std::error_code error;
  if (fs::is_directory(folder, error)) return;
  makeUserFolder(folder.parent_path());
  ::mkdir(folder.c_str(), 0700);
}

std::mutex gSeedMutex;

// The user's copy of a shipped folder, made once: when the user has no such
// folder yet, the shipped one is copied into a scratch folder beside it that
// then takes its name, so a copy cut short is never taken for the user's own.
// A user who deleted some shipped files keeps them deleted.
void seed(const fs::path& shipped, const fs::path& user) {
  std::lock_guard lock(gSeedMutex);
  std::error_code error;
  if (fs::exists(user, error)) return;
  makeUserFolder(user.parent_path());
  if (!fs::is_directory(shipped, error)) {
    ::mkdir(user.c_str(), 0700);
    return;
  }
  const fs::path scratch = user.string() + ".seeding-" + std::to_string(getpid());
  fs::remove_all(scratch, error);
  fs::copy(shipped, scratch, fs::copy_options::recursive, error);
  if (error) {
    fs::remove_all(scratch, error);
    ::mkdir(user.c_str(), 0700);
    return;
  }
  // Shipped files are read-only; the user's copies are theirs to change and delete.
  for (auto it = fs::recursive_directory_iterator(scratch, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    fs::permissions(it->path(), fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add, error);
    if (it->is_directory()) fs::permissions(it->path(), fs::perms::owner_exec, fs::perm_options::add, error);
  }
  fs::permissions(scratch, fs::perms::owner_all, fs::perm_options::add, error);
  fs::rename(scratch, user, error);
  if (error) fs::remove_all(scratch, error);
}

}  // namespace

ProgramLocations locate(const LocationInputs& in) {
  ProgramLocations where;
  if (!in.programDir.empty()) {
    where.content = withoutTrailingSlash(in.programDir);
  } else {
    const std::string bin = folderOf(in.executable);
    std::string prefix = folderOf(bin);
    if (prefix == "/") prefix.clear();
    const std::string shipped = prefix + "/" + kInstalledContent;
    std::error_code error;
    if (!in.executable.empty() && fs::is_regular_file(shipped + "/" + kVersionFile, error)) {
      where.installed = true;
      where.content = shipped;
      where.libraries = prefix + "/" + kInstalledLibraries;
      where.config = baseFolder(in.configHome, in.home, ".config") + "/norix";
      where.data = baseFolder(in.dataHome, in.home, ".local/share") + "/norix";
      return where;
    }
    where.content = in.executable.empty() ? std::string(".") : bin;
  }
  where.libraries = where.config = where.data = where.content;
  return where;
}

std::string resolve(const ProgramLocations& where, std::string_view relative) {
  if (!where.installed) return where.content + "/" + std::string(relative);
  const size_t slash = relative.find('/');
  const std::string_view first = relative.substr(0, slash);
  const Route route = routeOf(first, slash == std::string_view::npos);
  switch (route.place) {
    case Place::Content:
      return where.content + "/" + std::string(relative);
    case Place::Libraries:
      return where.libraries + "/" + std::string(relative);
    case Place::Config:
    case Place::Data:
      break;
  }
  const fs::path root = route.place == Place::Config ? where.config : where.data;
  if (route.seeded) {
    seed(fs::path(where.content) / std::string(first), root / std::string(first));
  } else if (slash != std::string_view::npos || first == "wav") {
    makeUserFolder(root / std::string(first));
  } else {
    makeUserFolder(root);
  }
  return root.string() + "/" + std::string(relative);
}

ProgramLocations programLocations() {
  auto variable = [](const char* name) {
    const char* value = std::getenv(name);
    return std::string(value != nullptr ? value : "");
  };
  LocationInputs in;
  char exe[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) in.executable.assign(exe, size_t(n));
  in.programDir = variable(kProgramFolderVariable);
  in.home = variable("HOME");
  in.configHome = variable("XDG_CONFIG_HOME");
  in.dataHome = variable("XDG_DATA_HOME");
  return locate(in);
}

std::string programFolder() { return programLocations().content; }

std::string programPath(std::string_view relative) { return resolve(programLocations(), relative); }

}  // namespace norix::panel
