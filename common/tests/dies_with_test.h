#pragma once
// Servers a test starts (jackd, norixd, Xvfb) end with the test, also when the test process is
// killed before its fixtures can stop them: the child runs under setpriv(1), which asks the
// kernel to send it SIGTERM when the thread that started it ends (PR_SET_PDEATHSIG) and then
// executes the program, keeping the process id. Start such children from the test's main
// thread: a child started from a thread that ends early gets the signal then. A test killed in
// the moment between the start and setpriv's request (well under a millisecond) still leaves
// that child behind.
#include <string>
#include <vector>

namespace norix::testing {

inline constexpr char kSetprivPath[] = "/usr/bin/setpriv";

// `args` (the program first, by its path) as the command line that runs it so.
inline std::vector<std::string> diesWithTest(std::vector<std::string> args) {
  args.insert(args.begin(), {kSetprivPath, "--pdeathsig", "TERM", "--"});
  return args;
}

}  // namespace norix::testing
