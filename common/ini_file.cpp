#include "common/ini_file.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace norix::ini {

namespace {

constexpr std::string_view kBlanks = " \t\r";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string_view trim(std::string_view text) {
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

// Folds only A to Z, so the result does not depend on the locale, and other bytes of a name must
// match exactly.
bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// One line of the file with its terminator, so untouched lines are written back as they
// were. Views into the file's text (which outlives them) or into texts of lines made
// here: reading a file makes no copy of its lines.
struct Line {
  std::string_view text;        // without the terminator
  std::string_view terminator;  // "\r\n", "\n" or "" (last line without one)
};

std::optional<std::string> readFile(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<Line> splitLines(std::string_view content) {
  std::vector<Line> lines;
  lines.reserve(size_t(std::count(content.begin(), content.end(), '\n')) + 1);
  size_t start = 0;
  while (start < content.size()) {
    const size_t end = content.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back({content.substr(start), ""});
      break;
    }
    if (end > start && content[end - 1] == '\r')
      lines.push_back({content.substr(start, end - 1 - start), "\r\n"});
    else
      lines.push_back({content.substr(start, end - start), "\n"});
    start = end + 1;
  }
  return lines;
}

// The byte order mark is hidden from parsing only; it stays in the stored text. Left in view, it
// would keep a header on the first line from being recognised.
std::string_view lineBody(const std::vector<Line>& lines, size_t index) {
  std::string_view text = lines[index].text;
  if (index == 0 && text.substr(0, kByteOrderMark.size()) == kByteOrderMark) text.remove_prefix(kByteOrderMark.size());
  return text;
}

// The section a header line names, or nullopt for any other line.
std::optional<std::string_view> sectionName(std::string_view body) {
  const std::string_view t = trim(body);
  if (t.empty() || t.front() != '[') return std::nullopt;
  const size_t close = t.find(']');
  // Without a closing bracket the rest of the line is the name; with one, text after it is
  // ignored, so "[a] x" names a.
  if (close == std::string_view::npos) return trim(t.substr(1));
  return trim(t.substr(1, close - 1));
}

struct KeyLine {
  std::string_view name;
  std::string_view value;
};

// Splits at the first '=', so "a=b=c" gives the name a and the value b=c. A ';' after the '=' does
// not start a comment but belongs to the value.
std::optional<KeyLine> keyLine(std::string_view body) {
  const std::string_view t = trim(body);
  if (t.empty() || t.front() == ';' || t.front() == '[') return std::nullopt;
  const size_t equals = t.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  return KeyLine{trim(t.substr(0, equals)), trim(t.substr(equals + 1))};
}

// Line range of a section: [header, end) where end is the next header or the end of the file.
struct SectionRange {
  size_t header;
  size_t end;
};

// The first section of that name wins, and a later one with the same name is not reached. Any
// header ends the range, even "[]", because its empty name still fills the optional.
std::optional<SectionRange> findSection(const std::vector<Line>& lines, std::string_view section) {
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto name = sectionName(lineBody(lines, i));
    if (!name || !sameName(*name, section)) continue;
    size_t end = i + 1;
    while (end < lines.size() && !sectionName(lineBody(lines, end))) ++end;
    return SectionRange{i, end};
  }
  return std::nullopt;
}

// Starts below the header, so a returned index is at least 1 and the line that may carry the byte
// order mark is never taken for a key.
std::optional<size_t> findKey(const std::vector<Line>& lines, const SectionRange& range, std::string_view key) {
  for (size_t i = range.header + 1; i < range.end; ++i) {
    const auto entry = keyLine(lineBody(lines, i));
    if (entry && sameName(entry->name, key)) return i;
  }
  return std::nullopt;
}

// Calls visit(body) with each line's body (lineBody: without its terminator, the first
// without a byte order mark) in order until it returns true; the lines splitLines makes.
template <typename Visit>
void forEachLineBody(std::string_view content, Visit visit) {
  for (size_t start = 0, index = 0; start < content.size(); ++index) {
    size_t end = content.find('\n', start);
    const size_t next = end == std::string_view::npos ? content.size() : end + 1;
    if (end == std::string_view::npos)
      end = content.size();
    else if (end > start && content[end - 1] == '\r')
      --end;
    std::string_view body = content.substr(start, end - start);
    if (index == 0 && body.substr(0, kByteOrderMark.size()) == kByteOrderMark) body.remove_prefix(kByteOrderMark.size());
    if (visit(body)) return;
    start = next;
  }
}

// What findSection and findKey find, in one pass over the text that stops at the
// key (a read makes no list of the file's lines).
std::optional<std::string> lookupIn(std::string_view content, std::string_view section, std::string_view key) {
  std::optional<std::string_view> found;
  bool inSection = false;
  forEachLineBody(content, [&](std::string_view body) {
    const auto name = sectionName(body);
    if (!inSection) {
      inSection = name && sameName(*name, section);
      return false;
    }
    if (name) return true;  // the first such section ended without the key
    const auto entry = keyLine(body);
    if (!entry || !sameName(entry->name, key)) return false;
    found = entry->value;
    return true;
  });
  if (!found) return std::nullopt;
  std::string_view value = *found;
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
    value = value.substr(1, value.size() - 2);
  return std::string(value);
}

std::optional<std::string> lookup(const std::string& file, std::string_view section, std::string_view key) {
  const auto content = readFile(file);
  if (!content) return std::nullopt;
  return lookupIn(*content, section, key);
}

std::string joinLines(const std::vector<Line>& lines) {
  size_t size = 0;
  for (const Line& line : lines) size += line.text.size() + line.terminator.size();
  std::string text;
  text.reserve(size);
  for (const Line& line : lines) text.append(line.text).append(line.terminator);
  return text;
}

bool writeLines(const std::string& file, const std::vector<Line>& lines) {
  std::error_code error;
  const std::filesystem::path path(file);
  // A failure here is not reported by itself; it shows when the temporary file cannot be opened.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), error);
  // Placed beside the target so the rename stays within one file system; the process id keeps two
  // processes from sharing the name.
  const std::string temporary = file + ".tmp" + std::to_string(::getpid());
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    for (const Line& line : lines) out << line.text << line.terminator;
    // Writes are buffered, so a full disk may show only after the flush. Checking before the
    // rename keeps a cut-off file from replacing the old one.
    out.flush();
    if (!out) {
      out.close();
      std::remove(temporary.c_str());
      return false;
    }
  }
  if (std::rename(temporary.c_str(), file.c_str()) != 0) {
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}

// Gives the last line a terminator before a line is added after it.
void terminateLast(std::vector<Line>& lines) {
  if (!lines.empty() && lines.back().terminator.empty()) lines.back().terminator = "\r\n";
}

std::string clip(std::string value, size_t bufferSize) {
  if (bufferSize == 0) return {};
  if (value.size() > bufferSize - 1) value.resize(bufferSize - 1);
  return value;
}

int32_t toInt(const std::optional<std::string>& value, int32_t defaultValue) {
  if (!value || value->empty()) return defaultValue;
  size_t i = 0;
  bool negative = false;
  if ((*value)[0] == '-' || (*value)[0] == '+') {
    negative = (*value)[0] == '-';
    i = 1;
  }
  // Accumulated wide and clamped, so an overlong number cannot overflow.
  int64_t result = 0;
  for (; i < value->size() && (*value)[i] >= '0' && (*value)[i] <= '9'; ++i) {
    result = result * 10 + ((*value)[i] - '0');
    if (result > int64_t(INT32_MAX) + 1) result = int64_t(INT32_MAX) + 1;
  }
  if (negative) result = -result;
  if (result > INT32_MAX) result = INT32_MAX;
  return int32_t(result);
}

// Texts of the lines setIn makes, kept while the lines are in use.
using Made = std::deque<std::string>;

void setIn(std::vector<Line>& lines, Made& made, std::string_view section, std::string_view key,
           std::string_view value) {
  const std::string_view entry = made.emplace_back(std::string(key) + "=" + std::string(value));
  const auto range = findSection(lines, section);
  if (!range) {
    terminateLast(lines);
    lines.push_back({made.emplace_back("[" + std::string(section) + "]"), "\r\n"});
    lines.push_back({entry, "\r\n"});
    return;
  }
  if (const auto index = findKey(lines, *range, key)) {
    lines[*index].text = entry;
    if (lines[*index].terminator.empty()) lines[*index].terminator = "\r\n";
    return;
  }
  // After the section's last non-blank line, so blank lines before the next section stay there.
  size_t at = range->end;
  while (at > range->header + 1 && trim(lineBody(lines, at - 1)).empty()) --at;
  if (at == lines.size()) terminateLast(lines);
  lines.insert(lines.begin() + std::ptrdiff_t(at), Line{entry, "\r\n"});
  if (at > 0) {
    Line& before = lines[at - 1];
    if (before.terminator.empty()) before.terminator = "\r\n";
  }
}

// false when there was nothing to remove.
bool removeKeyIn(std::vector<Line>& lines, std::string_view section, std::string_view key) {
  const auto range = findSection(lines, section);
  if (!range) return false;
  const auto index = findKey(lines, *range, key);
  if (!index) return false;
  lines.erase(lines.begin() + std::ptrdiff_t(*index));
  return true;
}

bool removeSectionIn(std::vector<Line>& lines, std::string_view section) {
  const auto range = findSection(lines, section);
  if (!range) return false;
  lines.erase(lines.begin() + std::ptrdiff_t(range->header), lines.begin() + std::ptrdiff_t(range->end));
  return true;
}

}  // namespace

std::string getString(const std::string& file, std::string_view section, std::string_view key,
                      std::string_view defaultValue, size_t bufferSize) {
  return clip(lookup(file, section, key).value_or(std::string(defaultValue)), bufferSize);
}

int32_t getInt(const std::string& file, std::string_view section, std::string_view key, int32_t defaultValue) {
  return toInt(lookup(file, section, key), defaultValue);
}

bool writeString(const std::string& file, std::string_view section, std::string_view key, std::string_view value) {
  const std::string content = readFile(file).value_or(std::string());
  std::vector<Line> lines = splitLines(content);
  Made made;
  setIn(lines, made, section, key, value);
  return writeLines(file, lines);
}

bool removeKey(const std::string& file, std::string_view section, std::string_view key) {
  const auto content = readFile(file);
  if (!content) return true;
  std::vector<Line> lines = splitLines(*content);
  return !removeKeyIn(lines, section, key) || writeLines(file, lines);
}

bool removeSection(const std::string& file, std::string_view section) {
  const auto content = readFile(file);
  if (!content) return true;
  std::vector<Line> lines = splitLines(*content);
  return !removeSectionIn(lines, section) || writeLines(file, lines);
}

namespace text {

std::string getString(const std::string& content, std::string_view section, std::string_view key,
                      std::string_view defaultValue, size_t bufferSize) {
  return clip(lookupIn(content, section, key).value_or(std::string(defaultValue)), bufferSize);
}

int32_t getInt(const std::string& content, std::string_view section, std::string_view key, int32_t defaultValue) {
  return toInt(lookupIn(content, section, key), defaultValue);
}

std::string writeString(const std::string& content, std::string_view section, std::string_view key,
                        std::string_view value) {
  std::vector<Line> lines = splitLines(content);
  Made made;
  setIn(lines, made, section, key, value);
  return joinLines(lines);
}

std::string removeKey(const std::string& content, std::string_view section, std::string_view key) {
  std::vector<Line> lines = splitLines(content);
  return removeKeyIn(lines, section, key) ? joinLines(lines) : content;
}

std::string removeSection(const std::string& content, std::string_view section) {
  std::vector<Line> lines = splitLines(content);
  return removeSectionIn(lines, section) ? joinLines(lines) : content;
}

}  // namespace text

}  // namespace norix::ini
