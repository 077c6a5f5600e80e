// norix-render: renders audio through the driver core on a virtual device, offline.
#include <cstdio>
#include <string>

#include "tools/norix-render/render_options.h"
#include "tools/norix-render/render_session.h"

// Parses the command line, then prints the help text or runs the rendering and returns its outcome
// as the exit status; failure reasons go to standard error, which keeps standard output for the
// help.
int main(int argc, char** argv) {
  using namespace norix::render;
  RenderOptions options;
  std::string error;
  if (!parseArguments(argc, argv, options, error)) {
    std::fprintf(stderr, "norix-render: %s\n", error.c_str());
    return kExitBadInput;
  }
  if (options.help) {
    std::fputs(usage().c_str(), stdout);
    return kExitOk;
  }
  const int status = runRender(options, error);
  if (status != kExitOk) std::fprintf(stderr, "norix-render: %s\n", error.c_str());
  return status;
}
