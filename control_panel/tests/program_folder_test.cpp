// Where the panel's files live: the program folder of the build tree or of
// NORIX_PROGRAM_DIR, and the installed layout with the user's XDG folders, the
// shipped effects and sounds copied to the user once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "control_panel/shell/program_folder.h"

namespace norix::panel {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh fake installation and an empty home on disk, passes paths to locate() as
// plain LocationInputs, then compares what resolve() returns with the expected places. Since
// locate() takes the home and XDG folders as fields, the tests leave the process environment and
// the real home alone. Some checks look at the disk as well, because folders and copies are
// expected to exist afterwards.
class ProgramFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart. Tests within one process
    // share the path, so the removal below gives each an empty start.
    root_ = fs::temp_directory_path() / ("program-folder-test-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    // An installed tree: PREFIX/bin, PREFIX/share/norix with its version file and shipped effects.
    prefix_ = (root_ / "usr").string();
    // The folder stays empty: locate() is given the program's path as text, and no executable has
    // to exist there.
    fs::create_directories(prefix_ + "/bin");
    fs::create_directories(prefix_ + "/share/norix/effect/reverb");
    std::ofstream(prefix_ + "/share/norix/current_version.txt") << "1.0.0\n";
    // Each temporary stream closes at the end of its statement, so the files are complete before
    // locate() can copy them. The text is 14 bytes without a newline, which the size check in the
    // last test relies on.
    std::ofstream(prefix_ + "/share/norix/effect/default.filtergraph") << "<FILTERGRAPH/>";
    std::ofstream(prefix_ + "/share/norix/effect/reverb/hall.filtergraph") << "<FILTERGRAPH/>";
    // Shipped content is read-only, as a package installs it.
    fs::permissions(prefix_ + "/share/norix/effect/reverb/hall.filtergraph", fs::perms::owner_read | fs::perms::group_read |
                                                                                 fs::perms::others_read);
    home_ = (root_ / "home").string();
    fs::create_directories(home_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Only the program path and the home are set, so the XDG defaults under home_ apply.
  LocationInputs installed() const { return {prefix_ + "/bin/norix-control-panel", "", home_, "", ""}; }

  fs::path root_;
  std::string prefix_, home_;
};

TEST_F(ProgramFolderTest, EachFileHasItsPlaceInBothLayouts) {
  const ProgramLocations build = locate({(root_ / "build/app/control_panel").string(), "", home_, "", ""});
  // Same executable as the installed case, so only the given folder can make the difference. Its
  // trailing slashes must collapse: "wav" resolves to "/tmp/given/wav".
  const ProgramLocations override = locate({prefix_ + "/bin/norix-control-panel", "/tmp/given//", home_, "", ""});
  const ProgramLocations user = locate(installed());
  EXPECT_FALSE(build.installed);
  EXPECT_FALSE(override.installed) << "NORIX_PROGRAM_DIR wins even beside an installed tree";
  ASSERT_TRUE(user.installed);

  const std::string app = (root_ / "build/app").string();
  const std::string config = home_ + "/.config/norix", data = home_ + "/.local/share/norix";
  const std::string share = prefix_ + "/share/norix", lib = prefix_ + "/lib/norix";
  struct Case {
    const char* relative;
    std::string installedAt;
    const char* why;
  };
  // Most of these files are never created, so resolve() has to answer from the relative path
  // alone.
  const Case cases[] = {
      {"setting/set.ini", config + "/setting/set.ini", "settings are the user's"},
      {"setting/para.bin", config + "/setting/para.bin", "presets are the user's"},
      {"setting/hotkey.xml", config + "/setting/hotkey.xml", "hotkeys are the user's"},
      {"wav", data + "/wav", "recordings"},
      {"log.log", data + "/log.log", "the conversion log"},
      {"effect/reverb/hall.filtergraph", data + "/effect/reverb/hall.filtergraph", "the user's effect library"},
      {"sound", data + "/sound", "the sound pad imports into its folder"},
      {"hidctrllib.so", lib + "/hidctrllib.so", "libraries loaded by path"},
      {"mp3.so", lib + "/mp3.so", "libraries loaded by path"},
      {"ui/small/PANEL/a.jpg", share + "/ui/small/PANEL/a.jpg", "images are shipped"},
      {"repsound/a.bin", share + "/repsound/a.bin", "effect sounds are shipped, read only"},
      {"current_version.txt", share + "/current_version.txt", "shipped"},
      {"drv/64/x.so", share + "/drv/64/x.so", "only a top-level .so is a library"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve(build, c.relative), app + "/" + c.relative) << c.why;
    EXPECT_EQ(resolve(override, c.relative), std::string("/tmp/given/") + c.relative) << c.why;
    EXPECT_EQ(resolve(user, c.relative), c.installedAt) << c.why;
  }
  EXPECT_EQ(user.content, share) << "images and the tray icon come from the shipped content";
  EXPECT_EQ(build.content, app);
  EXPECT_TRUE(fs::is_directory(config + "/setting")) << "made for the first write";
  // The mask drops the setuid, setgid and sticky bits, so a setgid bit inherited from the parent
  // folder does not matter. What remains must be 0700, closed to group and others.
  EXPECT_EQ(fs::status(config).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(fs::is_directory(data + "/wav"));
}

TEST_F(ProgramFolderTest, XdgFoldersAreTakenWhenAbsoluteOnly) {
  struct Case {
    std::string configHome, dataHome, config, data;
  };
  // The first row also covers a trailing slash, which must not double. In the second, a relative
  // and an empty value both fall back to the folders under home_.
  const Case cases[] = {
      {"/x/conf", "/x/data/", "/x/conf/norix", "/x/data/norix"},
      {"relative/conf", "", home_ + "/.config/norix", home_ + "/.local/share/norix"},
  };
  for (const Case& c : cases) {
    // Fresh inputs for each row, so no value carries over from the one before.
    LocationInputs in = installed();
    in.configHome = c.configHome;
    in.dataHome = c.dataHome;
    const ProgramLocations where = locate(in);
    EXPECT_EQ(where.config, c.config) << c.configHome;
    EXPECT_EQ(where.data, c.data) << c.dataHome;
  }
}

TEST_F(ProgramFolderTest, ShippedEffectsAreCopiedToTheUserOnceAndTheShippedStayUntouched) {
  const ProgramLocations where = locate(installed());
  const std::string hall = resolve(where, "effect/reverb/hall.filtergraph");
  ASSERT_TRUE(fs::exists(hall));
  EXPECT_TRUE(fs::exists(resolve(where, "effect/default.filtergraph")));
  // The copy is the user's: it can be changed and deleted, a category added beside it.
  EXPECT_TRUE(std::ofstream(hall, std::ios::app) << "x");
  // remove() returns false when nothing was there, so this also proves the file existed until now.
  EXPECT_TRUE(fs::remove(hall));
  fs::create_directories(resolve(where, "effect/mine"));
  EXPECT_FALSE(fs::exists(resolve(where, "effect/reverb/hall.filtergraph"))) << "a deleted effect stays deleted";
  EXPECT_TRUE(fs::exists(prefix_ + "/share/norix/effect/reverb/hall.filtergraph"));
  // Still the 14 bytes written in SetUp. Had the user's file been a link to the shipped one, the
  // appended "x" would make it 15.
  EXPECT_EQ(fs::file_size(prefix_ + "/share/norix/effect/reverb/hall.filtergraph"), 14u);
  // No scratch copy is left beside the user's folder.
  for (const auto& entry : fs::directory_iterator(home_ + "/.local/share/norix"))
    EXPECT_TRUE(entry.path().filename() == "effect") << entry.path();
  // A shipped folder that is missing gives the user an empty one.
  EXPECT_TRUE(fs::is_directory(resolve(where, "sound")));
}

}  // namespace
}  // namespace norix::panel
