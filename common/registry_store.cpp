// The registry store on SQLite. Layout of the file:
//
//   reg_keys(id, parent, name, name_folded)   one row per key; rows 1..3 are the hive roots
//   reg_values(id, key_id, name, name_folded, type, dword, text)
//
// `name_folded` is the ASCII-lower-case name that lookups and uniqueness use; `name` keeps the
// spelling of the first creation. Row ids grow, so ordering by id lists keys and values in
// creation order. The database header's application id marks the file as ours and its user
// version is the layout version, so an SQLite file of another program is refused, not altered.
#include "common/registry_store.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <utility>

namespace norix {
namespace {

constexpr int32_t kApplicationId = 0x4E525852;  // "NRXR"
constexpr int kLayoutVersion = 1;
constexpr int kRegSz = 1;     // REG_SZ, the Windows type code
constexpr int kRegDword = 4;  // REG_DWORD, the Windows type code
constexpr int kHiveCount = 3;

// Made inside the first transaction on an empty file. The hive roots get fixed ids (hive + 1)
// so that no lookup is needed to start a path walk.
constexpr const char* kCreateLayout =
    "CREATE TABLE reg_keys("
    "  id INTEGER PRIMARY KEY,"
    "  parent INTEGER REFERENCES reg_keys(id),"
    "  name TEXT NOT NULL,"
    "  name_folded TEXT NOT NULL,"
    "  UNIQUE(parent, name_folded));"
    "CREATE TABLE reg_values("
    "  id INTEGER PRIMARY KEY,"
    "  key_id INTEGER NOT NULL REFERENCES reg_keys(id),"
    "  name TEXT NOT NULL,"
    "  name_folded TEXT NOT NULL,"
    "  type INTEGER NOT NULL CHECK(type IN (1, 4)),"
    "  dword INTEGER,"
    "  text TEXT,"
    "  UNIQUE(key_id, name_folded));"
    "INSERT INTO reg_keys(id, parent, name, name_folded) VALUES"
    "  (1, NULL, 'HKEY_LOCAL_MACHINE', 'hkey_local_machine'),"
    "  (2, NULL, 'HKEY_CURRENT_USER', 'hkey_current_user'),"
    "  (3, NULL, 'HKEY_CLASSES_ROOT', 'hkey_classes_root');";

// Every key id of the subtree rooted at ?1. UNION (not UNION ALL) ends the walk even in a file
// whose parent links were made to loop by some other writer.
#define NORIX_SUBTREE \
  "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION SELECT k.id FROM reg_keys k JOIN tree t ON k.parent = t.id) "

char foldChar(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string fold(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = foldChar(c);
  return out;
}

bool equalsFolded(std::string_view a, std::string_view lowerB) {
  if (a.size() != lowerB.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (foldChar(a[i]) != lowerB[i]) return false;
  return true;
}

// Key path components; empty ones (leading, trailing or doubled '\') are dropped.
std::vector<std::string_view> splitKey(std::string_view key) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= key.size()) {
    size_t end = key.find('\\', start);
    if (end == std::string_view::npos) end = key.size();
    if (end > start) parts.push_back(key.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

bool validHive(RegistryHive hive) { return static_cast<uint8_t>(hive) < kHiveCount; }
int64_t rootId(RegistryHive hive) { return static_cast<int64_t>(hive) + 1; }

// One use of a prepared statement: binds, steps, and resets it (with its bindings) when done,
// so a statement never stays active and keeps a read transaction open.
class Query {
 public:
  explicit Query(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~Query() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  // A failed bind is kept and returned by step(), so calls can be chained.
  Query& bind(int index, int64_t v) {
    if (bindRc_ == SQLITE_OK) bindRc_ = sqlite3_bind_int64(stmt_, index, v);
    return *this;
  }
  Query& bind(int index, std::string_view v) {
    // An empty view may have a null data pointer, which SQLite would store as NULL, not "".
    if (bindRc_ == SQLITE_OK)
      bindRc_ = sqlite3_bind_text64(stmt_, index, v.data() ? v.data() : "", v.size(),
                                    SQLITE_TRANSIENT, SQLITE_UTF8);
    return *this;
  }
  Query& bindNull(int index) {
    if (bindRc_ == SQLITE_OK) bindRc_ = sqlite3_bind_null(stmt_, index);
    return *this;
  }
  int step() { return bindRc_ != SQLITE_OK ? bindRc_ : sqlite3_step(stmt_); }

  int64_t int64(int col) const { return sqlite3_column_int64(stmt_, col); }
  std::string text(int col) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col))) : std::string();
  }

 private:
  sqlite3_stmt* stmt_;
  int bindRc_ = SQLITE_OK;
};

// Runs SQL that needs no parameters; used only while opening.
int execute(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

int queryInt(sqlite3* db, const char* sql, int64_t& out) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
  if (rc != SQLITE_OK) return rc;
  rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) {
    out = sqlite3_column_int64(stmt, 0);
    rc = SQLITE_OK;
  }
  sqlite3_finalize(stmt);
  return rc;
}

}  // namespace

struct RegistryStore::Impl {
  std::string path;
  std::mutex mutex;
  std::string lastError;
  Failure lastFailure = Failure::Other;
  sqlite3* db = nullptr;

  sqlite3_stmt* beginRead = nullptr;
  sqlite3_stmt* beginWrite = nullptr;
  sqlite3_stmt* commit = nullptr;
  sqlite3_stmt* rollback = nullptr;
  sqlite3_stmt* findChild = nullptr;
  sqlite3_stmt* insertKey = nullptr;
  sqlite3_stmt* listChildren = nullptr;
  sqlite3_stmt* findValue = nullptr;
  sqlite3_stmt* setValue = nullptr;
  sqlite3_stmt* removeValue = nullptr;
  sqlite3_stmt* listValues = nullptr;
  sqlite3_stmt* removeTreeValues = nullptr;
  sqlite3_stmt* removeTreeKeys = nullptr;

  ~Impl() {
    for (sqlite3_stmt* s : {beginRead, beginWrite, commit, rollback, findChild, insertKey,
                            listChildren, findValue, setValue, removeValue, listValues,
                            removeTreeValues, removeTreeKeys})
      sqlite3_finalize(s);
    sqlite3_close_v2(db);
  }

  // One line, as callers print it as one diagnostic line (SQLite's check reports span lines).
  std::string message(std::string_view what) const {
    std::string text = "registry store " + path + ": " + std::string(what);
    for (char& c : text)
      if (c == '\n' || c == '\r') c = ' ';
    return text;
  }

  std::string sqliteText(int rc) const {
    // The connection's message is more precise (it names the constraint, the file problem...),
    // but only when it belongs to this failure.
    if (db && sqlite3_extended_errcode(db) == rc) return sqlite3_errmsg(db);
    return sqlite3_errstr(rc);
  }

  RegStatus fail(std::string_view what, int rc) {
    lastError = message(std::string(what) + ": " + sqliteText(rc));
    switch (rc & 0xFF) {
      case SQLITE_FULL: lastFailure = Failure::Full; break;
      case SQLITE_READONLY: lastFailure = Failure::ReadOnly; break;
      case SQLITE_BUSY:
      case SQLITE_LOCKED: lastFailure = Failure::Busy; break;
      default: lastFailure = Failure::Other; break;
    }
    return RegStatus::StoreError;
  }

  static int run(sqlite3_stmt* stmt) { return Query(stmt).step(); }

  bool prepare(const char* sql, sqlite3_stmt*& stmt) {
    return sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) ==
           SQLITE_OK;
  }

  // Every change takes the write lock first (BEGIN IMMEDIATE): a transaction that read under a
  // shared lock and only then asked to write is refused at once, without the busy wait, when
  // another process committed in between, so concurrent writers would fail at random.
  template <class Body>
  RegStatus transact(bool write, Body&& body) {
    std::lock_guard<std::mutex> lock(mutex);
    RegStatus status;
    try {
      int rc = run(write ? beginWrite : beginRead);
      if (rc != SQLITE_DONE) return fail(write ? "cannot start a change" : "cannot read", rc);
      status = body();
      if (status == RegStatus::Ok && write) {
        rc = run(commit);
        if (rc == SQLITE_DONE) return RegStatus::Ok;
        status = fail("cannot commit a change", rc);
      }
    } catch (const std::exception& e) {
      lastError = message(e.what());
      lastFailure = Failure::Other;
      status = RegStatus::StoreError;
    }
    // Some errors (disk full, I/O, busy) end the transaction inside SQLite already.
    if (!sqlite3_get_autocommit(db)) run(rollback);
    return status;
  }

  RegStatus findKey(RegistryHive hive, std::string_view key, int64_t& id) {
    id = rootId(hive);
    for (std::string_view part : splitKey(key)) {
      Query q(findChild);
      int rc = q.bind(1, id).bind(2, fold(part)).step();
      if (rc == SQLITE_DONE) return RegStatus::NotFound;
      if (rc != SQLITE_ROW) return fail("cannot look up a key", rc);
      id = q.int64(0);
    }
    return RegStatus::Ok;
  }

  // Walks the path, creating each missing key under its parent with the caller's spelling.
  RegStatus makeKey(RegistryHive hive, std::string_view key, int64_t& id) {
    id = rootId(hive);
    for (std::string_view part : splitKey(key)) {
      std::string folded = fold(part);
      Query find(findChild);
      int rc = find.bind(1, id).bind(2, folded).step();
      if (rc == SQLITE_ROW) {
        id = find.int64(0);
        continue;
      }
      if (rc != SQLITE_DONE) return fail("cannot look up a key", rc);
      Query insert(insertKey);
      rc = insert.bind(1, id).bind(2, part).bind(3, folded).step();
      if (rc != SQLITE_DONE) return fail("cannot create a key", rc);
      id = sqlite3_last_insert_rowid(db);
    }
    return RegStatus::Ok;
  }

  RegStatus store(RegistryHive hive, std::string_view key, std::string_view name, int type,
                  uint32_t dword, std::string_view text) {
    int64_t keyId = 0;
    RegStatus status = makeKey(hive, key, keyId);
    if (status != RegStatus::Ok) return status;
    Query q(setValue);
    q.bind(1, keyId).bind(2, name).bind(3, fold(name)).bind(4, type);
    if (type == kRegDword)
      q.bind(5, static_cast<int64_t>(dword)).bindNull(6);
    else
      q.bindNull(5).bind(6, text);
    int rc = q.step();
    return rc == SQLITE_DONE ? RegStatus::Ok : fail("cannot write a value", rc);
  }

  // Reads one value and checks its type; the payload goes to `dword` or `text`.
  RegStatus load(RegistryHive hive, std::string_view key, std::string_view name, int wantType,
                 uint32_t& dword, std::string& text) {
    int64_t keyId = 0;
    RegStatus status = findKey(hive, key, keyId);
    if (status != RegStatus::Ok) return status;
    Query q(findValue);
    int rc = q.bind(1, keyId).bind(2, fold(name)).step();
    if (rc == SQLITE_DONE) return RegStatus::NotFound;
    if (rc != SQLITE_ROW) return fail("cannot read a value", rc);
    if (q.int64(0) != wantType) return RegStatus::WrongType;
    if (wantType == kRegDword)
      dword = static_cast<uint32_t>(q.int64(1));
    else
      text = q.text(2);
    return RegStatus::Ok;
  }

  // Checks the file and, when it is empty, lays it out. Runs inside the opening transaction.
  // Returns an empty string when the file is ready, else the reason it is not.
  static std::string checkOrCreateLayout(Impl& impl, bool readOnly) {
    sqlite3* db = impl.db;
    sqlite3_stmt* check = nullptr;
    int rc = sqlite3_prepare_v2(db, "PRAGMA quick_check(1)", -1, &check, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(check);
    std::string verdict;
    if (rc == SQLITE_ROW) {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(check, 0));
      verdict = p ? p : "";
    }
    sqlite3_finalize(check);
    if (rc != SQLITE_ROW) return impl.sqliteText(rc);
    if (verdict != "ok") return "the file is damaged (" + verdict + ")";

    int64_t appId = 0, version = 0, objects = 0;
    if ((rc = queryInt(db, "PRAGMA application_id", appId)) != SQLITE_OK ||
        (rc = queryInt(db, "PRAGMA user_version", version)) != SQLITE_OK ||
        (rc = queryInt(db, "SELECT count(*) FROM sqlite_master", objects)) != SQLITE_OK)
      return impl.sqliteText(rc);

    if (appId == kApplicationId) {
      if (version != kLayoutVersion)
        return "layout version " + std::to_string(version) + " is not the supported version " +
               std::to_string(kLayoutVersion);
      return {};
    }
    if (appId != 0 || objects != 0)
      return "the file is an SQLite database of another program, not a registry store";
    if (readOnly) return "the file holds no registry store yet";

    const std::string marks = "PRAGMA application_id = " + std::to_string(kApplicationId) +
                              "; PRAGMA user_version = " + std::to_string(kLayoutVersion) + ";";
    if ((rc = execute(db, kCreateLayout)) != SQLITE_OK || (rc = execute(db, marks.c_str())) != SQLITE_OK)
      return "cannot lay out the file: " + impl.sqliteText(rc);
    return {};
  }

  static std::unique_ptr<Impl> open(const std::string& path, RegistryStore::Access access, std::string& error) {
    const bool readOnly = access == RegistryStore::Access::ReadOnly;
    namespace fs = std::filesystem;
    auto impl = std::make_unique<Impl>();
    impl->path = path;
    if (path.empty()) {
      error = "registry store: the path is empty";
      return nullptr;
    }

    std::error_code ec;
    const fs::path parent = fs::path(path).parent_path();
    // A reader creates nothing: a missing file is an error it names.
    if (readOnly && !fs::exists(path, ec)) {
      error = impl->message("no such file");
      return nullptr;
    }
    if (!parent.empty() && !readOnly) {
      fs::create_directories(parent, ec);
      if (ec) {
        error = impl->message("cannot create the folder " + parent.string() + ": " + ec.message());
        return nullptr;
      }
    }
    if (fs::is_directory(path, ec)) {
      error = impl->message("the path is a folder");
      return nullptr;
    }
    // A new store is its user's alone, whichever program makes it (norixd, norix-regsvr, a
    // host loading the ASIO driver): SQLite gives its log and index files the same mode.
    if (!readOnly) {
      const int made = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (made >= 0) {
        ::fchmod(made, 0600);
        ::close(made);
      }
    }

    const int flags = readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    int rc = sqlite3_open_v2(path.c_str(), &impl->db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      error = impl->message("cannot open: " + impl->sqliteText(rc));
      return nullptr;
    }
    sqlite3_extended_result_codes(impl->db, 1);
    sqlite3_busy_timeout(impl->db, RegistryStore::kBusyTimeoutMs);
    // SQLite falls back to read-only when the file is write-protected; every change would fail.
    if (!readOnly && sqlite3_db_readonly(impl->db, "main") == 1) {
      error = impl->message("the file is not writable");
      return nullptr;
    }
    if (readOnly) {
      // Checked inside a read transaction; a reader neither lays out the file nor changes its journal.
      int code = SQLITE_OK;
      std::string reason = readCheck(*impl, code);
      if (!reason.empty() && ((code & 0xff) == SQLITE_READONLY || (code & 0xff) == SQLITE_CANTOPEN)) {
        // A write-ahead-log file in a folder this user may not write, or on a read-only file
        // system (where the index cannot be opened at all): its shared-memory index cannot be
        // made, so the file is read as its writers last left it (they fold the log back into
        // the file when the last of them closes).
        sqlite3_close(impl->db);
        impl->db = nullptr;
        rc = sqlite3_open_v2(immutableUri(path).c_str(), &impl->db,
                             SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
        reason = rc == SQLITE_OK ? readCheck(*impl, code) : "cannot open: " + impl->sqliteText(rc);
      }
      if (!reason.empty()) {
        error = impl->message(reason);
        return nullptr;
      }
      return prepareStatements(impl, error) ? std::move(impl) : nullptr;
    }
    // FULL: a change reported as done survives a power cut, not only a crash of the process.
    if ((rc = execute(impl->db, "PRAGMA foreign_keys = ON; PRAGMA synchronous = FULL;")) != SQLITE_OK) {
      error = impl->message(impl->sqliteText(rc));
      return nullptr;
    }

    // The check and the first layout run under the write lock, so two processes opening a new
    // file at the same moment cannot both lay it out.
    if ((rc = execute(impl->db, "BEGIN IMMEDIATE")) != SQLITE_OK) {
      error = impl->message(impl->sqliteText(rc));
      return nullptr;
    }
    std::string reason = checkOrCreateLayout(*impl, false);
    if (reason.empty() && (rc = execute(impl->db, "COMMIT")) != SQLITE_OK)
      reason = impl->sqliteText(rc);
    if (!reason.empty()) {
      if (!sqlite3_get_autocommit(impl->db)) execute(impl->db, "ROLLBACK");
      error = impl->message(reason);
      return nullptr;
    }

    // WAL lets readers (an ASIO host listing drivers) go on while norixd writes. The switch needs
    // the file to itself; when another process holds it the file keeps its rollback journal, which
    // is just as safe, and a later opener switches it.
    {
      sqlite3_stmt* stmt = nullptr;
      rc = sqlite3_prepare_v2(impl->db, "PRAGMA journal_mode = WAL", -1, &stmt, nullptr);
      if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
      sqlite3_finalize(stmt);
      if (rc != SQLITE_ROW && (rc & 0xff) != SQLITE_BUSY && (rc & 0xff) != SQLITE_LOCKED) {
        error = impl->message("cannot set the journal mode: " + impl->sqliteText(rc));
        return nullptr;
      }
    }

    return prepareStatements(impl, error) ? std::move(impl) : nullptr;
  }

  // The layout check of a read-only open; `code` is SQLite's result of the failed step.
  static std::string readCheck(Impl& impl, int& code) {
    code = execute(impl.db, "BEGIN");
    if (code != SQLITE_OK) return impl.sqliteText(code);
    std::string reason = checkOrCreateLayout(impl, true);
    code = sqlite3_errcode(impl.db);
    execute(impl.db, "COMMIT");
    return reason;
  }

  // "file:" URI of `path` that opens it as a file nobody changes meanwhile.
  static std::string immutableUri(const std::string& path) {
    std::string uri = "file:";
    for (const char c : path) {
      if (c == '%' || c == '?' || c == '#') {
        char escaped[4];
        std::snprintf(escaped, sizeof escaped, "%%%02X", unsigned(static_cast<unsigned char>(c)));
        uri += escaped;
      } else {
        uri += c;
      }
    }
    return uri + "?immutable=1";
  }

  static bool prepareStatements(const std::unique_ptr<Impl>& impl, std::string& error) {
    Impl& s = *impl;
    const bool prepared =
        s.prepare("BEGIN", s.beginRead) && s.prepare("BEGIN IMMEDIATE", s.beginWrite) &&
        s.prepare("COMMIT", s.commit) && s.prepare("ROLLBACK", s.rollback) &&
        s.prepare("SELECT id FROM reg_keys WHERE parent = ?1 AND name_folded = ?2", s.findChild) &&
        s.prepare("INSERT INTO reg_keys(parent, name, name_folded) VALUES(?1, ?2, ?3)", s.insertKey) &&
        s.prepare("SELECT name FROM reg_keys WHERE parent = ?1 ORDER BY id", s.listChildren) &&
        s.prepare("SELECT type, dword, text FROM reg_values WHERE key_id = ?1 AND name_folded = ?2",
                  s.findValue) &&
        s.prepare("INSERT INTO reg_values(key_id, name, name_folded, type, dword, text) "
                  "VALUES(?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(key_id, name_folded) DO UPDATE SET "
                  "type = excluded.type, dword = excluded.dword, text = excluded.text",
                  s.setValue) &&
        s.prepare("DELETE FROM reg_values WHERE key_id = ?1 AND name_folded = ?2", s.removeValue) &&
        s.prepare("SELECT name, type, dword, text FROM reg_values WHERE key_id = ?1 ORDER BY id",
                  s.listValues) &&
        s.prepare(NORIX_SUBTREE "DELETE FROM reg_values WHERE key_id IN tree", s.removeTreeValues) &&
        s.prepare(NORIX_SUBTREE "DELETE FROM reg_keys WHERE id IN tree", s.removeTreeKeys);
    if (!prepared) {
      error = impl->message(std::string("unexpected file layout: ") + sqlite3_errmsg(impl->db));
      return false;
    }
    return true;
  }
};

RegistryStore::RegistryStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RegistryStore::~RegistryStore() = default;

std::unique_ptr<RegistryStore> RegistryStore::open(const std::string& path, std::string& error, Access access) {
  error.clear();
  try {
    std::unique_ptr<Impl> impl = Impl::open(path, access, error);
    if (!impl) return nullptr;
    return std::unique_ptr<RegistryStore>(new RegistryStore(std::move(impl)));
  } catch (const std::exception& e) {
    error = "registry store " + path + ": " + e.what();
    return nullptr;
  }
}

std::string RegistryStore::defaultPath() {
  namespace fs = std::filesystem;
  if (const char* p = std::getenv("NORIX_REGISTRY"); p && *p) return p;
  // A relative XDG_CONFIG_HOME is invalid and to be ignored.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && x[0] == '/')
    return (fs::path(x) / "norix" / "registry.db").string();
  std::string home;
  if (const char* h = std::getenv("HOME"); h && *h) {
    home = h;
  } else {
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir)
      home = found->pw_dir;
  }
  return (fs::path(home) / ".config" / "norix" / "registry.db").string();
}

bool RegistryStore::parsePath(std::string_view full, RegistryHive& hive, std::string& subkey) {
  subkey.clear();
  const std::vector<std::string_view> parts = splitKey(full);
  if (parts.empty()) return false;
  size_t rootParts = 1;
  RegistryHive found;
  if (equalsFolded(parts[0], "hkey_local_machine") || equalsFolded(parts[0], "hklm")) {
    found = RegistryHive::LocalMachine;
  } else if (equalsFolded(parts[0], "hkey_current_user") || equalsFolded(parts[0], "hkcu")) {
    found = RegistryHive::CurrentUser;
  } else if (equalsFolded(parts[0], "hkey_classes_root") || equalsFolded(parts[0], "hkcr")) {
    found = RegistryHive::ClassesRoot;
  } else if (equalsFolded(parts[0], "registry") && parts.size() >= 2) {
    // The kernel's names: \Registry\Machine\... and \Registry\User\...
    if (equalsFolded(parts[1], "machine"))
      found = RegistryHive::LocalMachine;
    else if (equalsFolded(parts[1], "user"))
      found = RegistryHive::CurrentUser;
    else
      return false;
    rootParts = 2;
  } else {
    return false;
  }
  for (size_t i = rootParts; i < parts.size(); ++i) {
    if (!subkey.empty()) subkey += '\\';
    subkey += parts[i];
  }
  hive = found;
  return true;
}

RegStatus RegistryStore::createKey(RegistryHive hive, std::string_view key) {
  if (!validHive(hive)) return RegStatus::InvalidArgument;
  return impl_->transact(true, [&] {
    int64_t id = 0;
    return impl_->makeKey(hive, key, id);
  });
}

bool RegistryStore::keyExists(RegistryHive hive, std::string_view key) {
  if (!validHive(hive)) return false;
  return impl_->transact(false, [&] {
    int64_t id = 0;
    return impl_->findKey(hive, key, id);
  }) == RegStatus::Ok;
}

RegStatus RegistryStore::setString(RegistryHive hive, std::string_view key, std::string_view name,
                                   std::string_view value) {
  if (!validHive(hive)) return RegStatus::InvalidArgument;
  return impl_->transact(true, [&] { return impl_->store(hive, key, name, kRegSz, 0, value); });
}

RegStatus RegistryStore::setDword(RegistryHive hive, std::string_view key, std::string_view name,
                                  uint32_t value) {
  if (!validHive(hive)) return RegStatus::InvalidArgument;
  return impl_->transact(true, [&] { return impl_->store(hive, key, name, kRegDword, value, {}); });
}

RegStatus RegistryStore::getString(RegistryHive hive, std::string_view key, std::string_view name,
                                   std::string& out) {
  if (!validHive(hive)) return RegStatus::InvalidArgument;
  return impl_->transact(false, [&] {
    uint32_t unused = 0;
    return impl_->load(hive, key, name, kRegSz, unused, out);
  });
}

RegStatus RegistryStore::getDword(RegistryHive hive, std::string_view key, std::string_view name,
                                  uint32_t& out) {
  if (!validHive(hive)) return RegStatus::InvalidArgument;
  return impl_->transact(false, [&] {
    std::string unused;
    return impl_->load(hive, key, name, kRegDword, out, unused);
  });
}

RegStatus RegistryStore::deleteValue(RegistryHive hive, std::string_view key,
                                     std::string_view name) {
  if (!validHive(hive)) return RegStatus::InvalidArgument;
  return impl_->transact(true, [&] {
    int64_t keyId = 0;
    RegStatus status = impl_->findKey(hive, key, keyId);
    if (status != RegStatus::Ok) return status;
    int rc = Query(impl_->removeValue).bind(1, keyId).bind(2, fold(name)).step();
    if (rc != SQLITE_DONE) return impl_->fail("cannot delete a value", rc);
    return sqlite3_changes(impl_->db) > 0 ? RegStatus::Ok : RegStatus::NotFound;
  });
}

RegStatus RegistryStore::deleteKeyTree(RegistryHive hive, std::string_view key) {
  if (!validHive(hive) || splitKey(key).empty()) return RegStatus::InvalidArgument;
  return impl_->transact(true, [&] {
    int64_t keyId = 0;
    RegStatus status = impl_->findKey(hive, key, keyId);
    if (status != RegStatus::Ok) return status;
    int rc = Query(impl_->removeTreeValues).bind(1, keyId).step();
    if (rc == SQLITE_DONE) rc = Query(impl_->removeTreeKeys).bind(1, keyId).step();
    return rc == SQLITE_DONE ? RegStatus::Ok : impl_->fail("cannot delete a key tree", rc);
  });
}

RegStatus RegistryStore::subkeys(RegistryHive hive, std::string_view key,
                                 std::vector<std::string>& names) {
  names.clear();
  if (!validHive(hive)) return RegStatus::InvalidArgument;
  return impl_->transact(false, [&] {
    int64_t keyId = 0;
    RegStatus status = impl_->findKey(hive, key, keyId);
    if (status != RegStatus::Ok) return status;
    Query q(impl_->listChildren);
    q.bind(1, keyId);
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) names.push_back(q.text(0));
    if (rc == SQLITE_DONE) return RegStatus::Ok;
    names.clear();
    return impl_->fail("cannot list subkeys", rc);
  });
}

RegStatus RegistryStore::values(RegistryHive hive, std::string_view key,
                                std::vector<RegValue>& out) {
  out.clear();
  if (!validHive(hive)) return RegStatus::InvalidArgument;
  return impl_->transact(false, [&] {
    int64_t keyId = 0;
    RegStatus status = impl_->findKey(hive, key, keyId);
    if (status != RegStatus::Ok) return status;
    Query q(impl_->listValues);
    q.bind(1, keyId);
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) {
      RegValue v;
      v.name = q.text(0);
      v.isDword = q.int64(1) == kRegDword;
      if (v.isDword)
        v.dword = static_cast<uint32_t>(q.int64(2));
      else
        v.text = q.text(3);
      out.push_back(std::move(v));
    }
    if (rc == SQLITE_DONE) return RegStatus::Ok;
    out.clear();
    return impl_->fail("cannot list values", rc);
  });
}

const std::string& RegistryStore::lastError() const { return impl_->lastError; }

RegistryStore::Failure RegistryStore::lastFailure() const { return impl_->lastFailure; }
const std::string& RegistryStore::path() const { return impl_->path; }

}  // namespace norix
