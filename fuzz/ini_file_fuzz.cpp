// The INI module on any file content: reads, writes and removals of sections and
// keys named from the input, on the text in memory; one input in sixty-four (by a hash
// of the whole input) goes through a file of its own in memory-backed storage as well,
// and the file and the text must agree. The file's way costs some twenty system calls,
// many times the text's whole work, and its code is the text's rules plus the reading,
// the temporary file and the rename, the same for any content. A mark in the input's
// first bytes chose the file's way before: libFuzzer favours inputs with rarer
// coverage, and mutations keep such a mark, so almost half of all runs went through
// the file; a hash is kept by no mutation, so one run in sixty-four does, whatever
// the corpus holds. The seed "file-backed-section-and-key" hashes to the file's way.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

#include "common/ini_file.h"

namespace {

// Removed at exit. The path lives in the same object: a separate static would be
// destroyed first, and the removal would then read a destroyed string.
struct TemporaryFile {
  std::string path;
  ~TemporaryFile() { std::remove(path.c_str()); }
};

const std::string& path() {
  static const TemporaryFile file{std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") +
                                  "/norix-ini-fuzz-" + std::to_string(getpid()) + ".ini"};
  return file.path;
}

// FNV-1a over the whole input, its high bits folded down: the file's way when the low six are clear.
bool throughTheFile(const uint8_t* data, size_t size) {
  uint32_t hash = 2166136261u;
  for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 16777619u;
  hash ^= hash >> 16;
  return (hash & 63) == 0;
}

}  // namespace

// Input: section length, key length (1 byte each), the section and key names, then the file.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t sectionLength = std::min<size_t>(data[0] % 16, size - 2);
  const size_t keyLength = std::min<size_t>(data[1] % 16, size - 2 - sectionLength);
  const char* at = reinterpret_cast<const char*>(data + 2);
  const std::string section(at, sectionLength);
  const std::string key(at + sectionLength, keyLength);
  const std::string_view content(at + sectionLength + keyLength, size - 2 - sectionLength - keyLength);
  using namespace norix::ini;
  const std::string text(content);
  // A caller's buffer of 8 characters holds at most 7 of the value.
  const std::string value = text::getString(text, section, key, "default", 8);
  if (value.size() > 7) __builtin_trap();
  const int32_t number = text::getInt(text, section, key, -1);
  const std::string written = text::writeString(text, section, key, "value");
  const std::string keyRemoved = text::removeKey(written, section, key);
  const std::string sectionRemoved = text::removeSection(keyRemoved, section);
  if (!throughTheFile(data, size)) return 0;

  if (std::FILE* file = std::fopen(path().c_str(), "wb")) {
    std::fwrite(content.data(), 1, content.size(), file);
    std::fclose(file);
  }
  auto fileText = [] {
    std::string out;
    if (std::FILE* file = std::fopen(path().c_str(), "rb")) {
      char buffer[4096];
      for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) out.append(buffer, n);
      std::fclose(file);
    }
    return out;
  };
  if (getString(path(), section, key, "default", 8) != value) __builtin_trap();
  if (getInt(path(), section, key, -1) != number) __builtin_trap();
  if (writeString(path(), section, key, "value") && fileText() != written) __builtin_trap();
  if (removeKey(path(), section, key) && fileText() != keyRemoved) __builtin_trap();
  if (removeSection(path(), section) && fileText() != sectionRemoved) __builtin_trap();
  return 0;
}
