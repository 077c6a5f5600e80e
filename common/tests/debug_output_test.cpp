// Where the programs' debug output goes: nowhere unless NORIX_DEBUG_LOG names a
// file, or "-" for standard error.
#include "common/debug_output.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace norix {
namespace {

// Writes one debug line under each setting of the variable and then looks in both places where it
// could turn up, standard error and a log file. Standard error is diverted at descriptor level for
// one case at a time, so output is caught whichever way it is written. A file that does not exist
// reads as empty text, so "nothing written" and "no file made" compare alike.
std::string readAll(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Standard error goes to a file while the object lives.
class CapturedStderr {
 public:
  explicit CapturedStderr(std::string path) : path_(std::move(path)) {
    // Text still buffered belongs to the old target and must leave before the descriptor is
    // switched.
    std::fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(fd, STDERR_FILENO);
    // Descriptor 2 now refers to the file by itself, so the extra descriptor can go.
    close(fd);
  }
  ~CapturedStderr() { restore(); }
  std::string text() {
    restore();
    return readAll(path_);
  }

 private:
  void restore() {
    // Runs from text() and again from the destructor; saved_ at -1 makes the second call do
    // nothing.
    if (saved_ < 0) return;
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
  }
  std::string path_;
  int saved_ = -1;
};

TEST(DebugOutput, GoesOnlyWhereTheVariableSays) {
  char pattern[] = "/tmp/norix-debug-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  struct Case {
    std::optional<std::string> variable;  // nullopt: unset
    std::string onStderr;
    std::string inFile;
    const char* why;
  } cases[] = {
      {std::nullopt, "", "", "unset: nobody listens, nothing shows"},
      {"", "", "", "empty: the same"},
      {"-", "DllEntryPoint\n", "", "\"-\": standard error"},
      {dir + "/debug.log", "", "DllEntryPoint\n", "a file: appended there"},
      {dir + "/no/such/folder/debug.log", "", "", "a file that cannot be made: nowhere"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The log is appended to, so a line from an earlier case would otherwise still be there.
    std::filesystem::remove(dir + "/debug.log");
    if (c.variable)
      setenv("NORIX_DEBUG_LOG", c.variable->c_str(), 1);
    else
      unsetenv("NORIX_DEBUG_LOG");
    CapturedStderr captured(dir + "/stderr.txt");
    debugOutput("DllEntryPoint");
    EXPECT_EQ(captured.text(), c.onStderr);
    EXPECT_EQ(readAll(dir + "/debug.log"), c.inFile);
  }
  unsetenv("NORIX_DEBUG_LOG");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace norix
