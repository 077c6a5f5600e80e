// The recorder's scratch folder is emptied at each take's start: only what is in
// it goes, never what a link in it (or the folder itself, as a link) points to.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "control_panel/recorder/scratch_folder.h"

namespace norix::panel {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary, closed at the end of the statement, so the file is complete on disk
// before the next step. It creates no folders: the parent must already exist.
void writeFile(const fs::path& path) { std::ofstream(path) << "x"; }

TEST(ScratchFolder, EmptiesOnlyWhatIsInItAndRefusesALink) {
  struct Case {
    const char* why;
    std::function<void(const fs::path& root)> prepare;
    bool usable;
    // Paths relative to the case's root, looked up after the call: an entry in "gone" must have
    // disappeared, one in "kept" must still be there.
    std::vector<const char*> gone, kept;
  };
  const std::vector<Case> cases = {
      {"old takes and files of subfolders go, the subfolders stay",
       [](const fs::path& r) {
         fs::create_directories(r / "wav/old");
         writeFile(r / "wav/data1.wav");
         writeFile(r / "wav/old/data2.flac");
       },
       true,
       {"wav/data1.wav", "wav/old/data2.flac"},
       {"wav/old"}},
      {"\"wav\" a link to a music folder: refused, the music untouched",
       [](const fs::path& r) {
         fs::create_directories(r / "music/album");
         writeFile(r / "music/song.mp3");
         writeFile(r / "music/album/track.flac");
         fs::create_directory_symlink(r / "music", r / "wav");
       },
       false,
       {},
       {"music/song.mp3", "music/album/track.flac", "wav"}},
      {"a link to a folder inside \"wav\" goes as a link",
       [](const fs::path& r) {
         fs::create_directories(r / "wav");
         fs::create_directories(r / "music");
         writeFile(r / "music/song.mp3");
         fs::create_directory_symlink(r / "music", r / "wav/more");
       },
       true,
       {"wav/more"},
       {"music/song.mp3"}},
      {"a link to a file inside a subfolder goes as a link",
       [](const fs::path& r) {
         fs::create_directories(r / "wav/deep");
         writeFile(r / "letter.txt");
         fs::create_symlink(r / "letter.txt", r / "wav/deep/letter.txt");
       },
       true,
       {"wav/deep/letter.txt"},
       {"letter.txt"}},
      {"no \"wav\" yet: nothing to do", [](const fs::path&) {}, true, {}, {}},
      {"\"wav\" a file: refused and kept", [](const fs::path& r) { writeFile(r / "wav"); }, false, {}, {"wav"}},
  };
  // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array.
  char pattern[] = "/tmp/nscratch-XXXXXX";
  const fs::path root = mkdtemp(pattern);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The cases share one root, so each starts by clearing it. remove_all takes a link away as a
    // link, so what an earlier case linked to is not followed.
    for (const auto& entry : fs::directory_iterator(root)) fs::remove_all(entry.path());
    c.prepare(root);
    EXPECT_EQ(emptyScratchFolder((root / "wav").string()), c.usable);
    // symlink_status looks at the entry itself and not through it. For "wav/more" this tells a
    // removed link from one that is still there but whose target is gone, which a plain
    // exists(path) would also report as missing.
    for (const char* name : c.gone) EXPECT_FALSE(fs::exists(fs::symlink_status(root / name))) << name;
    for (const char* name : c.kept) EXPECT_TRUE(fs::exists(fs::symlink_status(root / name))) << name;
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace norix::panel
