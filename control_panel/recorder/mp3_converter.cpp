#include "control_panel/recorder/mp3_converter.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/code_page.h"
#include "common/debug_output.h"
#include "control_panel/shell/program_folder.h"
#include "outside/mp3/mpge.h"

namespace norix::panel {

namespace {

constexpr int kLogBufferBytes = 16384;
// The encoder takes paths of at most this many bytes, terminator included.
constexpr size_t kAnsiPathBytes = 2048;

void put(juce::OutputStream& log, const char* text) { log.write(text, std::strlen(text)); }

// The path in the ANSI code page, or "" when it does not fit the encoder's
// buffer or does not survive the conversion (a character the code page
// lacks would name another file).
std::string ansiPath(const juce::String& path) {
  const std::string utf8 = path.toStdString();
  std::string ansi = codepage::utf8ToAnsi(utf8);
  if (ansi.size() >= kAnsiPathBytes || codepage::ansiToUtf8(ansi) != utf8) return {};
  return ansi;
}

// The system's error code for a library that did not load: the file's own
// (ENOENT when it is missing), else ENOEXEC for a file that is no library.
int loadError(const std::string& path) {
  if (errno != 0) return errno;
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return errno;
  return ENOEXEC;
}

struct Entries {
  MpgeInitializeWorkFunction initializeWork = nullptr;
  MpgeSetConfigureFunction setConfigure = nullptr;
  MpgeDetectConfigureFunction detectConfigure = nullptr;
  MpgeGetConfigureFunction getConfigure = nullptr;
  MpgeProcessFrameFunction processFrame = nullptr;
  MpgeCloseCoderFunction closeCoder = nullptr;
  MpgeEndCoderFunction endCoder = nullptr;
  bool complete() const {
    return initializeWork && setConfigure && detectConfigure && getConfigure && processFrame && closeCoder && endCoder;
  }
};

template <typename Function>
void lookUp(void* library, const char* name, Function& out) {
  out = reinterpret_cast<Function>(dlsym(library, name));
}

}  // namespace

int Mp3Converter::convert() {
  juce::FileOutputStream log(juce::File(juce::String::fromUTF8(programPath(kConversionLogFile).c_str())),
                             kLogBufferBytes);

  const std::string libraryPath = programPath(kMp3LibraryFile);
  errno = 0;
  void* library = dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  const int lastError = library == nullptr ? loadError(libraryPath) : 0;
  char line[128];
  put(log, "=====================================================\r\n");
  put(log, "load mp3.dll fail?");
  std::snprintf(line, sizeof line, "lasterror:%08X", unsigned(lastError));
  put(log, line);
  put(log, "\r\n");
  put(log, "loadlibrary return:");
  std::snprintf(line, sizeof line, "%08" PRIXPTR, reinterpret_cast<uintptr_t>(library));
  put(log, line);
  put(log, "\r\n");
  log.flush();
  if (library == nullptr) return -1;

  debugOutput("find mp3.dll is ok");
  Entries mpge;
  lookUp(library, "MPGE_initializeWork", mpge.initializeWork);
  lookUp(library, "MPGE_setConfigure", mpge.setConfigure);
  lookUp(library, "MPGE_detectConfigure", mpge.detectConfigure);
  lookUp(library, "MPGE_getConfigure", mpge.getConfigure);
  lookUp(library, "MPGE_processFrame", mpge.processFrame);
  lookUp(library, "MPGE_closeCoder", mpge.closeCoder);
  lookUp(library, "MPGE_endCoder", mpge.endCoder);
  if (!mpge.complete()) {
    debugOutput("mp3.dll lacks an MPGE entry point");
    dlclose(library);
    return -1;
  }

  mpge.initializeWork();
  debugOutput(input_.toStdString());
  debugOutput(output_.toStdString());
  const std::string input = ansiPath(input_), output = ansiPath(output_);
  mpge.setConfigure(kMpgeInputFile, 0, reinterpret_cast<uintptr_t>(input.c_str()));
  mpge.setConfigure(kMpgeOutputFile, 0, reinterpret_cast<uintptr_t>(output.c_str()));
  const int detected = mpge.detectConfigure();

  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::snprintf(line, sizeof line, "mp3,convert fail?,detect config return value:%d,time is:%d-%d-%d,%d:%d:%d\r\n",
                detected, local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                local.tm_sec);
  put(log, line);
  put(log, "infile:\r\n");
  log << input_;
  put(log, "\r\n");
  put(log, "outfile:\r\n");
  log << output_;
  log.flush();

  int result = -1;
  if (detected == 0) {
    uint64_t frames = 0;
    mpge.getConfigure(kMpgeFrameCount, &frames);
    int step = 0;
    while ((step = mpge.processFrame()) == 0) {
    }
    const int closed = mpge.closeCoder();
    // Only "done" and a complete file are a success: a write that failed
    // (a full disk) must not be reported as saved.
    result = step == kMpgeDone && closed == 0 ? 0 : -1;
  }
  mpge.endCoder();
  dlclose(library);
  // The documented lines above ask the question ("convert fail?") before the
  // answer is known; this line gives it, so a reader of the log is not misled.
  put(log, result == 0 ? "\r\nmp3,convert ok\r\n" : "\r\nmp3,convert failed\r\n");
  log.flush();
  return result;
}

}  // namespace norix::panel
