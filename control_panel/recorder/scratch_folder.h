#pragma once
// The recorder's scratch folder, emptied at each take's start.
#include <string>

namespace norix::panel {

// Removes every file under the folder `path`, in its subfolders too (the folders
// stay), without ever following a link: the folder and each subfolder are opened
// with O_NOFOLLOW | O_DIRECTORY and their entries removed relative to that
// descriptor, so a link anywhere below is removed as a link and what it points to
// is untouched. true when the folder is missing or was emptied; false, with nothing
// removed, when `path` itself is a link or not a folder (a take must not be written
// there either).
bool emptyScratchFolder(const std::string& path);

}  // namespace norix::panel
