/*
 * Checks a registry-like store of hives, keys and typed values that is kept in one SQLite file.
 * The fixture gives each of its tests a private folder, and the tests open stores there, change
 * them through the public calls and read the result back, often through a second or reopened
 * store. The later tests deal with the file itself: its permissions, damaged or foreign contents,
 * and several stores, processes or threads using it at once. Some tests fork a child that reports
 * its result as an exit code, because assertions made in the child would not reach the parent's
 * test run.
 */
#include "common/registry_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <thread>

namespace norix {

// Lets googletest print a status by name in failure messages. It is found by argument-dependent
// lookup, so it has to stay in the namespace of RegStatus and outside the unnamed one below. The
// names are indexed by the enumerator's number, so their order must follow the enum; a number
// outside 0 to 4 prints as "RegStatus?".
void PrintTo(RegStatus s, std::ostream* os) {
  static const char* const names[] = {"Ok", "NotFound", "WrongType", "InvalidArgument",
                                      "StoreError"};
  const int i = static_cast<int>(s);
  *os << (i >= 0 && i < 5 ? names[i] : "RegStatus?");
}

namespace {

namespace fs = std::filesystem;
using H = RegistryHive;

constexpr const char* kServiceKey = "SYSTEM\\CurrentControlSet\\Services\\vlr700prosrv";
constexpr const char* kClsidKey = "CLSID\\{239B3333-C547-11E2-363A-00A0C99F5D19}";
constexpr const char* kAsioKey = "SOFTWARE\\ASIO\\norixAudioDriverasioPro";

// Returns the file's bytes unchanged. A file that cannot be opened gives an empty string and no
// error, so callers that need the file check for it separately.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the whole file. The temporary stream is closed at the end of the statement, so the
// bytes are written before the caller opens the file again.
void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Runs SQL on the file through a plain SQLite connection, as another program would.
void rawExec(const std::string& path, const char* sql) {
  // The ASSERT below leaves only this function, not the calling test, which goes on with its own
  // checks.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// Keeps tests apart by giving each its own folder, so no store file is shared between them. path_
// is only a name until a store is opened, and a test may point it elsewhere first.
class RegistryStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters inside this string, so the string must be writable, and
    // dir_ is copied from it only after the call has succeeded.
    std::string tmpl = (fs::temp_directory_path() / "norix-registry-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/registry.db";
  }
  void TearDown() override {
    // With an error code, a folder that cannot be removed does not throw out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Opens the store at the current path_. An ASSERT cannot be used in a function that returns a
  // value, so a failure is recorded here with its message and null is returned; callers must check
  // the pointer before using it.
  std::unique_ptr<RegistryStore> openStore() {
    std::string error;
    auto store = RegistryStore::open(path_, error);
    EXPECT_NE(store, nullptr) << error;
    return store;
  }

  std::string dir_;
  std::string path_;
};

// ---------------------------------------------------------------------------------------------
// Values

struct ValueCase {
  // One value to write and read back. isDword selects which of dword and text is written and
  // expected; the other field is left unused. The text is a std::string and not a C string so that
  // it can hold a zero byte.
  H hive;
  const char* key;
  const char* name;
  bool isDword;
  uint32_t dword;
  std::string text;
  const char* why;
};

// All rows are written to one store before any is read, so hive, key and name together must differ
// from row to row; otherwise a later row would replace an earlier one. The row with the zero byte
// gives its length 3 explicitly, because a conversion from the bare literal would stop after "a".
const ValueCase kValueCases[] = {
    {H::LocalMachine, kServiceKey, "rate", true, 48000, "", "service key setting"},
    {H::LocalMachine, kServiceKey, "usbbuf", true, 0, "", "zero is a value, not an absence"},
    {H::LocalMachine, kServiceKey, "asiobuf", true, 0xFFFFFFFFu, "", "top bit kept (unsigned 32-bit)"},
    {H::CurrentUser, "Control Panel\\Desktop", "LowLevelHooksTimeout", true, 5000, "", "user hive"},
    {H::LocalMachine, "SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_20B1&PID_0008\\5&1",
     "DisplayName", false, 0, "R700 声卡 音频设备", "UTF-8 Chinese text"},
    {H::ClassesRoot, "CLSID\\{239B3333-C547-11E2-363A-00A0C99F5D19}\\InprocServer32", "", false, 0,
     "/opt/norix/libnorixaudiodriverasiopro.so", "default value (empty name)"},
    {H::ClassesRoot, "CLSID\\{239B3333-C547-11E2-363A-00A0C99F5D19}\\InprocServer32",
     "ThreadingModel", false, 0, "Apartment", "named value beside the default one"},
    {H::LocalMachine, kAsioKey, "Description", false, 0, "", "empty string is a value"},
    {H::LocalMachine, kAsioKey, "a\\b", false, 0, "x", "value names may hold the separator"},
    {H::LocalMachine, "SOFTWARE\\测试\\键", "名称", false, 0, "中文值", "Chinese key and value names"},
    {H::LocalMachine, "SOFTWARE\\Bytes", "zero", false, 0, std::string("a\0b", 3),
     "embedded zero byte kept"},
};

// Reads each row back with the getter of its own type and then with the other one, which must
// answer WrongType and not convert. Called before and after reopening, with `when` naming the pass
// in failure messages.
void expectAllValues(RegistryStore& store, const char* when) {
  for (const ValueCase& c : kValueCases) {
    SCOPED_TRACE(std::string(when) + ": " + c.why);
    // Neither "stale" nor 12345 occurs in the table, so a getter that reports Ok without filling
    // its output is caught.
    std::string text = "stale";
    uint32_t dword = 12345;
    if (c.isDword) {
      EXPECT_EQ(store.getDword(c.hive, c.key, c.name, dword), RegStatus::Ok);
      EXPECT_EQ(dword, c.dword);
      EXPECT_EQ(store.getString(c.hive, c.key, c.name, text), RegStatus::WrongType);
    } else {
      EXPECT_EQ(store.getString(c.hive, c.key, c.name, text), RegStatus::Ok);
      EXPECT_EQ(text, c.text);
      EXPECT_EQ(store.getDword(c.hive, c.key, c.name, dword), RegStatus::WrongType);
    }
  }
}

TEST_F(RegistryStoreTest, ValuesRoundTripAndSurviveReopening) {
  {
    // The inner scope closes the store before the file is opened again, so the second pass reads
    // what was stored in the file and not the state of the first object.
    auto store = openStore();
    ASSERT_NE(store, nullptr);
    for (const ValueCase& c : kValueCases) {
      // An empty default-value name arrives as a view without data, as from std::string_view{}.
      const std::string_view name = *c.name ? std::string_view(c.name) : std::string_view();
      // The status is kept so that a failure can be shown together with the row's reason and the
      // store's own message.
      const RegStatus st = c.isDword ? store->setDword(c.hive, c.key, name, c.dword)
                                     : store->setString(c.hive, c.key, name, c.text);
      EXPECT_EQ(st, RegStatus::Ok) << c.why << ": " << store->lastError();
    }
    expectAllValues(*store, "same store");
  }
  auto reopened = openStore();
  ASSERT_NE(reopened, nullptr);
  expectAllValues(*reopened, "after reopening");
}

// A value has one type at a time. Writing "RATE" as a number finds the text value "Rate", replaces
// its contents and type, and leaves the name as first written. The listing must show one entry
// with an empty text, so nothing of "fast" remains.
TEST_F(RegistryStoreTest, ReplacingAValueChangesItsTypeAndKeepsItsFirstSpelling) {
  auto store = openStore();
  ASSERT_NE(store, nullptr);
  ASSERT_EQ(store->setString(H::LocalMachine, kServiceKey, "Rate", "fast"), RegStatus::Ok);
  ASSERT_EQ(store->setDword(H::LocalMachine, kServiceKey, "RATE", 44100), RegStatus::Ok);

  uint32_t rate = 0;
  std::string text;
  EXPECT_EQ(store->getDword(H::LocalMachine, kServiceKey, "rate", rate), RegStatus::Ok);
  EXPECT_EQ(rate, 44100u);
  EXPECT_EQ(store->getString(H::LocalMachine, kServiceKey, "rate", text), RegStatus::WrongType);

  std::vector<RegValue> values;
  ASSERT_EQ(store->values(H::LocalMachine, kServiceKey, values), RegStatus::Ok);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].name, "Rate");
  EXPECT_TRUE(values[0].isDword);
  EXPECT_EQ(values[0].dword, 44100u);
  EXPECT_EQ(values[0].text, "");
}

// The names are chosen so that creation order (Description, Zeta, CLSID) differs from alphabetical
// order. The rewrite under another letter case must update the first entry without moving it to
// the end.
TEST_F(RegistryStoreTest, ValuesAreListedInCreationOrderWithTheirTypes) {
  auto store = openStore();
  ASSERT_NE(store, nullptr);
  ASSERT_EQ(store->setString(H::LocalMachine, kAsioKey, "Description", "norixAudioDriverasioPro"),
            RegStatus::Ok);
  ASSERT_EQ(store->setDword(H::LocalMachine, kAsioKey, "Zeta", 7), RegStatus::Ok);
  ASSERT_EQ(store->setString(H::LocalMachine, kAsioKey, "CLSID", "{x}"), RegStatus::Ok);
  // Rewriting the first value leaves it first.
  ASSERT_EQ(store->setString(H::LocalMachine, kAsioKey, "description", "again"), RegStatus::Ok);

  std::vector<RegValue> values;
  ASSERT_EQ(store->values(H::LocalMachine, kAsioKey, values), RegStatus::Ok);
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0].name, "Description");
  EXPECT_EQ(values[0].text, "again");
  EXPECT_FALSE(values[0].isDword);
  EXPECT_EQ(values[1].name, "Zeta");
  EXPECT_TRUE(values[1].isDword);
  EXPECT_EQ(values[1].dword, 7u);
  EXPECT_EQ(values[2].name, "CLSID");
  EXPECT_EQ(values[2].text, "{x}");
}

// ---------------------------------------------------------------------------------------------
// Key names and paths

TEST_F(RegistryStoreTest, NamesCompareCaseInsensitivelyAndKeepTheirFirstSpelling) {
  // The key and value are created once with the spelling of kAsioKey. The calls after that use
  // other letter cases, and the listings at the end must show a single entry per level, still
  // spelled as first written.
  auto store = openStore();
  ASSERT_NE(store, nullptr);
  ASSERT_EQ(store->setString(H::LocalMachine, kAsioKey, "CLSID", "{239B3333}"), RegStatus::Ok);

  struct Lookup { const char* key; const char* name; };
  for (const Lookup& l : {Lookup{"software\\asio\\NORIXAUDIODRIVERASIOPRO", "clsid"},
                          Lookup{"Software\\Asio\\NorixAudioDriverAsioPro", "ClSiD"}}) {
    std::string text;
    EXPECT_EQ(store->getString(H::LocalMachine, l.key, l.name, text), RegStatus::Ok) << l.key;
    EXPECT_EQ(text, "{239B3333}") << l.key;
  }

  // Creating and writing under other spellings reaches the same key and value.
  ASSERT_EQ(store->createKey(H::LocalMachine, "SOFTWARE\\asio\\NORIXaudiodriverasiopro"),
            RegStatus::Ok);
  ASSERT_EQ(store->setString(H::LocalMachine, "software\\ASIO\\norixaudiodriverasiopro", "clsid",
                             "{new}"),
            RegStatus::Ok);
  std::vector<std::string> names;
  // An empty path names the hive's root key, so this lists the top level. A second entry such as
  // "software" would mean that another spelling had created a new key.
  ASSERT_EQ(store->subkeys(H::LocalMachine, "", names), RegStatus::Ok);
  EXPECT_EQ(names, std::vector<std::string>{"SOFTWARE"});
  ASSERT_EQ(store->subkeys(H::LocalMachine, "SOFTWARE", names), RegStatus::Ok);
  EXPECT_EQ(names, std::vector<std::string>{"ASIO"});
  ASSERT_EQ(store->subkeys(H::LocalMachine, "software\\asio", names), RegStatus::Ok);
  EXPECT_EQ(names, std::vector<std::string>{"norixAudioDriverasioPro"});
  std::vector<RegValue> values;
  ASSERT_EQ(store->values(H::LocalMachine, kAsioKey, values), RegStatus::Ok);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].name, "CLSID");
  EXPECT_EQ(values[0].text, "{new}");
}

TEST_F(RegistryStoreTest, SeparatorsAreNormalised) {
  auto store = openStore();
  ASSERT_NE(store, nullptr);
  ASSERT_EQ(store->setDword(H::LocalMachine, "A\\B", "v", 1), RegStatus::Ok);

  for (const char* spelling : {"A\\B", "\\A\\B", "A\\B\\", "A\\\\B", "\\\\A\\\\\\B\\\\"}) {
    uint32_t v = 0;
    EXPECT_EQ(store->getDword(H::LocalMachine, spelling, "v", v), RegStatus::Ok) << spelling;
    EXPECT_TRUE(store->keyExists(H::LocalMachine, spelling)) << spelling;
  }
  // The empty path, however written, is the hive's root key.
  for (const char* root : {"", "\\", "\\\\"}) {
    EXPECT_TRUE(store->keyExists(H::LocalMachine, root)) << root;
    std::vector<std::string> names;
    ASSERT_EQ(store->subkeys(H::LocalMachine, root, names), RegStatus::Ok) << root;
    EXPECT_EQ(names, std::vector<std::string>{"A"}) << root;
  }
}

// The same path in another hive is a different key, so a value written to LocalMachine must not be
// visible from the other two. The cast value 7 stands for a caller passing a number that is no
// hive: calls returning a status answer InvalidArgument, and keyExists answers false.
TEST_F(RegistryStoreTest, HivesAreSeparate) {
  auto store = openStore();
  ASSERT_NE(store, nullptr);
  ASSERT_EQ(store->setString(H::LocalMachine, "SOFTWARE\\ASIO", "x", "machine"), RegStatus::Ok);
  for (H other : {H::CurrentUser, H::ClassesRoot}) {
    std::string text;
    EXPECT_FALSE(store->keyExists(other, "SOFTWARE\\ASIO"));
    EXPECT_EQ(store->getString(other, "SOFTWARE\\ASIO", "x", text), RegStatus::NotFound);
  }
  // A hive outside the three is refused, not mapped onto one of them.
  const H bogus = static_cast<H>(7);
  std::string text;
  EXPECT_EQ(store->setString(bogus, "SOFTWARE\\ASIO", "x", "?"), RegStatus::InvalidArgument);
  EXPECT_EQ(store->getString(bogus, "SOFTWARE\\ASIO", "x", text), RegStatus::InvalidArgument);
  EXPECT_FALSE(store->keyExists(bogus, "SOFTWARE\\ASIO"));
}

TEST_F(RegistryStoreTest, MissingKeysAndValuesAreNotFoundAndStayMissing) {
  auto store = openStore();
  ASSERT_NE(store, nullptr);
  ASSERT_EQ(store->setString(H::LocalMachine, "Present", "v", "x"), RegStatus::Ok);

  // Pairs a call with a description, so one loop can require NotFound of reads, deletions and
  // listings alike. The lambdas write into the shared variables below, whose contents the loop
  // does not look at.
  struct Case {
    const char* what;
    std::function<RegStatus(RegistryStore&)> op;
  };
  std::string text;
  uint32_t dword = 0;
  std::vector<std::string> names;
  std::vector<RegValue> values;
  const Case cases[] = {
      {"getString, missing key", [&](RegistryStore& s) { return s.getString(H::LocalMachine, "Absent", "v", text); }},
      {"getString, missing value", [&](RegistryStore& s) { return s.getString(H::LocalMachine, "Present", "w", text); }},
      {"getDword, missing key", [&](RegistryStore& s) { return s.getDword(H::LocalMachine, "Absent", "v", dword); }},
      {"getDword, missing value", [&](RegistryStore& s) { return s.getDword(H::LocalMachine, "Present", "w", dword); }},
      {"getString, missing default value", [&](RegistryStore& s) { return s.getString(H::LocalMachine, "Present", "", text); }},
      {"deleteValue, missing key", [&](RegistryStore& s) { return s.deleteValue(H::LocalMachine, "Absent", "v"); }},
      {"deleteValue, missing value", [&](RegistryStore& s) { return s.deleteValue(H::LocalMachine, "Present", "w"); }},
      {"deleteKeyTree, missing key", [&](RegistryStore& s) { return s.deleteKeyTree(H::LocalMachine, "Absent"); }},
      {"deleteKeyTree, missing child", [&](RegistryStore& s) { return s.deleteKeyTree(H::LocalMachine, "Present\\Absent"); }},
      {"subkeys, missing key", [&](RegistryStore& s) { return s.subkeys(H::LocalMachine, "Absent", names); }},
      {"values, missing key", [&](RegistryStore& s) { return s.values(H::LocalMachine, "Present\\Absent", values); }},
  };
  for (const Case& c : cases) EXPECT_EQ(c.op(*store), RegStatus::NotFound) << c.what;

  // None of the calls above created anything.
  EXPECT_FALSE(store->keyExists(H::LocalMachine, "Absent"));
  EXPECT_FALSE(store->keyExists(H::LocalMachine, "Present\\Absent"));
  // "Present" must still hold just the value written at the start. A lookup or deletion of the
  // missing "w" that created an entry would raise the count to 2.
  ASSERT_EQ(store->values(H::LocalMachine, "Present", values), RegStatus::Ok);
  EXPECT_EQ(values.size(), 1u);

  // A deleted value is gone; deleting it again is NotFound.
  EXPECT_EQ(store->deleteValue(H::LocalMachine, "PRESENT", "V"), RegStatus::Ok);
  EXPECT_EQ(store->getString(H::LocalMachine, "Present", "v", text), RegStatus::NotFound);
  EXPECT_EQ(store->deleteValue(H::LocalMachine, "Present", "v"), RegStatus::NotFound);
  // Removing a key's last value leaves the key in place; only deleteKeyTree removes keys.
  EXPECT_TRUE(store->keyExists(H::LocalMachine, "Present"));
}

TEST_F(RegistryStoreTest, CreatingAKeyCreatesEveryMissingParent) {
  auto store = openStore();
  ASSERT_NE(store, nullptr);
  ASSERT_EQ(store->createKey(H::LocalMachine, kServiceKey), RegStatus::Ok);
  ASSERT_EQ(store->createKey(H::LocalMachine, kServiceKey), RegStatus::Ok);  // exists: unchanged

  // levels[i] is a path and children[i] the single subkey expected below it. The last level has no
  // counterpart in children and must be empty. Since the key was created twice, a duplicate at any
  // level would also show up here.
  const char* const levels[] = {"SYSTEM", "SYSTEM\\CurrentControlSet",
                                "SYSTEM\\CurrentControlSet\\Services", kServiceKey};
  const char* const children[] = {"CurrentControlSet", "Services", "vlr700prosrv"};
  for (size_t i = 0; i < std::size(levels); ++i) {
    EXPECT_TRUE(store->keyExists(H::LocalMachine, levels[i])) << levels[i];
    std::vector<std::string> names;
    ASSERT_EQ(store->subkeys(H::LocalMachine, levels[i], names), RegStatus::Ok);
    if (i < std::size(children))
      EXPECT_EQ(names, std::vector<std::string>{children[i]}) << levels[i];
    else
      EXPECT_TRUE(names.empty());
  }

  // Writing a value under a new deep key creates its parents as well.
  ASSERT_EQ(store->setString(H::ClassesRoot, std::string(kClsidKey) + "\\InprocServer32", "",
                             "/opt/norix/lib.so"),
            RegStatus::Ok);
  EXPECT_TRUE(store->keyExists(H::ClassesRoot, "CLSID"));
  EXPECT_TRUE(store->keyExists(H::ClassesRoot, kClsidKey));
}

TEST_F(RegistryStoreTest, DeletingAKeyTreeRemovesTheSubtreeAndLeavesSiblings) {
  auto store = openStore();
  ASSERT_NE(store, nullptr);
  // The tree to delete has three levels and values on each. "{B}" is a plain sibling, while "{A}x"
  // begins with the same text as the deleted key, so a deletion that compared path prefixes
  // without regard to the separator would take it too.
  const H cr = H::ClassesRoot;
  ASSERT_EQ(store->setString(cr, "CLSID\\{A}", "", "norixAudioDriverasioPro"), RegStatus::Ok);
  ASSERT_EQ(store->setString(cr, "CLSID\\{A}\\InprocServer32", "", "/old/path.so"), RegStatus::Ok);
  ASSERT_EQ(store->setString(cr, "CLSID\\{A}\\InprocServer32", "ThreadingModel", "Apartment"),
            RegStatus::Ok);
  ASSERT_EQ(store->setDword(cr, "CLSID\\{A}\\InprocServer32\\Deeper", "x", 1), RegStatus::Ok);
  ASSERT_EQ(store->setString(cr, "CLSID\\{B}\\InprocServer32", "", "/other.so"), RegStatus::Ok);
  ASSERT_EQ(store->setString(cr, "CLSID\\{A}x", "", "same prefix"), RegStatus::Ok);

  // The path is given in another letter case than at creation, so the deletion has to find the key
  // by the same case-insensitive rule as lookups do.
  ASSERT_EQ(store->deleteKeyTree(cr, "clsid\\{a}"), RegStatus::Ok);

  for (const char* gone : {"CLSID\\{A}", "CLSID\\{A}\\InprocServer32",
                           "CLSID\\{A}\\InprocServer32\\Deeper"})
    EXPECT_FALSE(store->keyExists(cr, gone)) << gone;
  std::vector<std::string> names;
  ASSERT_EQ(store->subkeys(cr, "CLSID", names), RegStatus::Ok);
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  // The two survivors are listed in the order in which they were created.
  EXPECT_EQ(names, (std::vector<std::string>{"{B}", "{A}x"}));
  std::string text;
  EXPECT_EQ(store->getString(cr, "CLSID\\{B}\\InprocServer32", "", text), RegStatus::Ok);
  EXPECT_EQ(text, "/other.so");
  EXPECT_EQ(store->getString(cr, "CLSID\\{A}x", "", text), RegStatus::Ok);
  EXPECT_EQ(text, "same prefix");

  // Recreated keys start empty: nothing of the deleted tree comes back with them.
  ASSERT_EQ(store->createKey(cr, "CLSID\\{A}\\InprocServer32"), RegStatus::Ok);
  // Values left behind by the deletion would come back here if they were still attached to the
  // path. Both the recreated parent and its child are checked, since each held values before.
  std::vector<RegValue> values;
  ASSERT_EQ(store->values(cr, "CLSID\\{A}\\InprocServer32", values), RegStatus::Ok);
  EXPECT_TRUE(values.empty());
  ASSERT_EQ(store->values(cr, "CLSID\\{A}", values), RegStatus::Ok);
  EXPECT_TRUE(values.empty());
  ASSERT_EQ(store->subkeys(cr, "CLSID\\{A}\\InprocServer32", names), RegStatus::Ok);
  EXPECT_TRUE(names.empty());

  // A hive's root key cannot be deleted, however it is written.
  for (const char* root : {"", "\\"})
    EXPECT_EQ(store->deleteKeyTree(cr, root), RegStatus::InvalidArgument) << root;
  EXPECT_TRUE(store->keyExists(cr, "CLSID\\{B}"));
}

// Only direct children are listed: "Mid" is created merely as the parent of "Grandchild", yet it
// appears, and "Grandchild" does not. The order is that of creation, so "Zeta" comes before
// "alpha".
TEST_F(RegistryStoreTest, SubkeysAreDirectChildrenInCreationOrder) {
  auto store = openStore();
  ASSERT_NE(store, nullptr);
  for (const char* key : {"SOFTWARE\\ASIO\\Zeta", "SOFTWARE\\ASIO\\alpha",
                          "SOFTWARE\\ASIO\\Mid\\Grandchild"})
    ASSERT_EQ(store->createKey(H::LocalMachine, key), RegStatus::Ok);
  std::vector<std::string> names;
  ASSERT_EQ(store->subkeys(H::LocalMachine, "SOFTWARE\\ASIO", names), RegStatus::Ok);
  EXPECT_EQ(names, (std::vector<std::string>{"Zeta", "alpha", "Mid"}));

  // A key deleted and created again is the newest child, with its new spelling.
  ASSERT_EQ(store->deleteKeyTree(H::LocalMachine, "SOFTWARE\\ASIO\\alpha"), RegStatus::Ok);
  ASSERT_EQ(store->createKey(H::LocalMachine, "SOFTWARE\\ASIO\\Alpha"), RegStatus::Ok);
  ASSERT_EQ(store->subkeys(H::LocalMachine, "SOFTWARE\\ASIO", names), RegStatus::Ok);
  EXPECT_EQ(names, (std::vector<std::string>{"Zeta", "Mid", "Alpha"}));
}

TEST(RegistryStorePathTest, ParsePathTable) {
  // A full path and the hive and subkey it splits into. For rows with ok false the hive is only a
  // filler and is not compared, but the subkey must come back empty.
  struct Case {
    const char* full;
    bool ok;
    H hive;
    const char* subkey;
    const char* why;
  };
  const Case cases[] = {
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\ASIO", true, H::LocalMachine, "SOFTWARE\\ASIO", "long form"},
      {"HKLM\\SOFTWARE\\ASIO", true, H::LocalMachine, "SOFTWARE\\ASIO", "short form"},
      {"hkey_current_user\\Control Panel\\Desktop", true, H::CurrentUser, "Control Panel\\Desktop",
       "root name in any case; spaces belong to the name"},
      {"HKCU", true, H::CurrentUser, "", "the hive's root key"},
      {"HKEY_CLASSES_ROOT\\CLSID\\{239B3333-C547-11E2-363A-00A0C99F5D19}\\InprocServer32", true,
       H::ClassesRoot, "CLSID\\{239B3333-C547-11E2-363A-00A0C99F5D19}\\InprocServer32", "COM class"},
      {"\\HKCR\\\\CLSID\\", true, H::ClassesRoot, "CLSID", "extra separators dropped"},
      {"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\vlr700prosrv", true,
       H::LocalMachine, kServiceKey, "kernel form of the service key"},
      {"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_20B1&PID_0008\\5&1", true,
       H::LocalMachine, "SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_20B1&PID_0008\\5&1",
       "kernel form in upper case"},
      {"\\Registry\\Machine\\Enum\\USB\\X", true, H::LocalMachine, "Enum\\USB\\X",
       "kernel fallback hardware key"},
      {"\\Registry\\User\\S-1-5-21\\Software", true, H::CurrentUser, "S-1-5-21\\Software",
       "kernel user form"},
      {"\\Registry\\Machine", true, H::LocalMachine, "", "kernel form of the root"},
      {"\\Registry", false, H::LocalMachine, "", "no hive after \\Registry"},
      {"\\Registry\\Other\\X", false, H::LocalMachine, "", "unknown kernel hive"},
      {"", false, H::LocalMachine, "", "empty"},
      {"\\\\", false, H::LocalMachine, "", "separators only"},
      {"SOFTWARE\\ASIO", false, H::LocalMachine, "", "no root"},
      {"HKEY_USERS\\x", false, H::LocalMachine, "", "hive this store does not keep"},
      {"HKLMX\\A", false, H::LocalMachine, "", "a longer word is not a root name"},
  };
  for (const Case& c : cases) {
    // Starting from a hive other than the expected one shows that parsePath really sets it: the
    // "HKCU" row starts at LocalMachine and must end at CurrentUser. The subkey starts as "stale"
    // for the same reason, and a refused path has to clear it as well.
    H hive = c.hive == H::LocalMachine ? H::ClassesRoot : H::LocalMachine;  // must be overwritten
    std::string subkey = "stale";
    EXPECT_EQ(RegistryStore::parsePath(c.full, hive, subkey), c.ok) << c.why;
    if (c.ok) {
      EXPECT_EQ(hive, c.hive) << c.why;
    }
    EXPECT_EQ(subkey, c.subkey) << c.why;
  }
}

// Sets or unsets an environment variable for one scope.
class ScopedEnv {
 public:
  // Takes a copy of the old value, since the text getenv returns may be changed or freed by the
  // setenv that follows. A null value removes the variable, while "" sets it to an empty text; the
  // path table needs both cases.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  // An absent old_ means that the variable did not exist, so it is removed again and not left
  // behind as an empty one.
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the callers pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(RegistryStorePathTest, DefaultPathTable) {
  // The three variables of one row, null meaning unset, with the path they should give. The rows
  // cover the order of precedence: NORIX_REGISTRY, then an absolute XDG_CONFIG_HOME, then HOME.
  struct Case {
    const char* registry;
    const char* xdg;
    const char* home;
    const char* expected;
    const char* why;
  };
  const Case cases[] = {
      {"/srv/r.db", "/cfg", "/home/u", "/srv/r.db", "NORIX_REGISTRY wins"},
      {nullptr, "/cfg", "/home/u", "/cfg/norix/registry.db", "XDG_CONFIG_HOME"},
      {"", "/cfg/", "/home/u", "/cfg/norix/registry.db", "empty NORIX_REGISTRY is unset"},
      {nullptr, nullptr, "/home/u", "/home/u/.config/norix/registry.db", "HOME fallback"},
      {nullptr, "", "/home/u", "/home/u/.config/norix/registry.db", "empty XDG_CONFIG_HOME"},
      {nullptr, "cfg", "/home/u", "/home/u/.config/norix/registry.db", "relative XDG ignored"},
  };
  for (const Case& c : cases) {
    // All three variables are set or removed in each round, so the environment of the person
    // running the tests cannot affect a row. The guards restore the earlier values at the end of
    // the round, before the next row starts.
    ScopedEnv registry("NORIX_REGISTRY", c.registry);
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(RegistryStore::defaultPath(), c.expected) << c.why;
  }
}

// ---------------------------------------------------------------------------------------------
// Opening

TEST_F(RegistryStoreTest, OpenCreatesMissingFoldersAndAcceptsAnEmptyFile) {
  // None of the folders a, b and c exists yet, so opening has to create three levels. The store is
  // closed by the inner scope before the file is looked for.
  path_ = dir_ + "/a/b/c/registry.db";
  {
    auto store = openStore();
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->path(), path_);
    EXPECT_EQ(store->setDword(H::LocalMachine, kServiceKey, "rate", 96000), RegStatus::Ok);
  }
  EXPECT_TRUE(fs::is_regular_file(path_));

  // A file of zero bytes holds no foreign data, and SQLite treats it as a new database. It is
  // therefore accepted and filled, unlike the files with other contents in the test of unusable
  // files below.
  path_ = dir_ + "/empty.db";
  writeFile(path_, "");
  auto store = openStore();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->setDword(H::LocalMachine, kServiceKey, "rate", 44100), RegStatus::Ok);
}

// A store whose file and folder its user may read but not write: a reader opens it read-only
// and reads, a writer is refused, and a read-only store refuses changes. Runs in a child that
// is not root (root may write any file), so the permissions hold.
TEST_F(RegistryStoreTest, AStoreItsUserMayOnlyReadServesReadOnlyOpens) {
  {
    std::string error;
    auto store = RegistryStore::open(path_, error);
    ASSERT_NE(store, nullptr) << error;
    ASSERT_EQ(store->setString(H::LocalMachine, "SOFTWARE\\ASIO\\drv", "CLSID", "{x}"), RegStatus::Ok);
  }
  // Both the file and its folder lose write permission, because SQLite also creates its log and
  // index files next to the database. The first store has been closed by now, so its data is in
  // the main file.
  fs::permissions(path_, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                            fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child must leave through _exit on each path. Returning would let a second copy of the test
  // run go on, and its TearDown would delete the folder the parent still uses. Each step has its
  // own exit code, which the parent's message explains.
  if (child == 0) {
    // The group has to be changed first: once the user id is no longer root, setgid would be
    // refused. When the tests do not run as root, the step is skipped, since the permissions
    // already apply.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(10);
    std::string error;
    if (RegistryStore::open(path_, error) != nullptr) _exit(11);
    // Two messages are accepted, because the refusal may come when the file is opened or when it
    // turns out not to be writable.
    if (error.find("not writable") == std::string::npos && error.find("cannot open") == std::string::npos) _exit(12);
    auto reader = RegistryStore::open(path_, error, RegistryStore::Access::ReadOnly);
    if (reader == nullptr) {
      std::fprintf(stderr, "%s\n", error.c_str());
      _exit(13);
    }
    std::string value;
    if (reader->getString(H::LocalMachine, "SOFTWARE\\ASIO\\drv", "CLSID", value) != RegStatus::Ok || value != "{x}")
      _exit(14);
    std::vector<std::string> keys;
    if (reader->subkeys(H::LocalMachine, "SOFTWARE\\ASIO", keys) != RegStatus::Ok || keys.size() != 1) _exit(15);
    // The value exists and could be read just before, so StoreError here comes from the attempt to
    // change it. NotFound or Ok would mean that the read-only store had handled the write in
    // another way.
    if (reader->setString(H::LocalMachine, "SOFTWARE\\ASIO\\drv", "CLSID", "{y}") != RegStatus::StoreError) _exit(16);
    if (RegistryStore::open(dir_ + "/missing.db", error, RegistryStore::Access::ReadOnly) != nullptr ||
        error.find("no such file") == std::string::npos)
      _exit(17);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Write permission on the folder comes back before the checks that may end the test early,
  // because TearDown cannot remove the folder's contents without it unless it runs as root.
  fs::permissions(dir_, fs::perms::owner_all);
  fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10 no other user, 11 writable, 12 message, 13 read-only open refused, "
                                       "14 value, 15 subkeys, 16 a change went through, 17 missing file";
  EXPECT_FALSE(fs::exists(dir_ + "/missing.db")) << "a reader creates nothing";
}

// A store in write-ahead-log mode on a read-only file system (a live image, a read-only
// mount of a home): its -shm index cannot be made there, and a reader still reads it.
TEST_F(RegistryStoreTest, AWalStoreOnAReadOnlyFileSystemOpensForReading) {
  if (geteuid() != 0) GTEST_SKIP() << "a read-only mount needs root";
  {
    std::string error;
    auto store = RegistryStore::open(path_, error);
    ASSERT_NE(store, nullptr) << error;
    ASSERT_EQ(store->setString(H::LocalMachine, "SOFTWARE\\ASIO\\drv", "CLSID", "{x}"), RegStatus::Ok);
  }
  // The -shm file disappears when the last connection closes. Its absence is the precondition for
  // this test: a reader that needs the index would have to create it, which the read-only mount
  // prevents.
  ASSERT_FALSE(fs::exists(path_ + "-shm")) << "the last writer folded its log back";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child gets its own mount namespace and makes all mounts private, so nothing it mounts
  // reaches the rest of the system. The folder is then bound onto itself to become a separate
  // mount, and a second call makes that mount read-only. All this ends with the child, so the
  // parent can still clean up.
  if (child == 0) {
    // A mount of this folder of its own, read-only, seen by this process alone.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(dir_.c_str(), dir_.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        mount(nullptr, dir_.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
      _exit(10);
    std::string error;
    auto reader = RegistryStore::open(path_, error, RegistryStore::Access::ReadOnly);
    if (reader == nullptr) {
      std::fprintf(stderr, "%s\n", error.c_str());
      _exit(11);
    }
    std::string value;
    if (reader->getString(H::LocalMachine, "SOFTWARE\\ASIO\\drv", "CLSID", value) != RegStatus::Ok || value != "{x}")
      _exit(12);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10 no read-only mount, 11 read-only open refused, 12 value";
}

TEST_F(RegistryStoreTest, ANewStoreAndItsLogAreTheUsersAloneWhateverTheUmask) {
  // norix-regsvr and hosts run with the user's umask (often 022); norixd with 077.
  const mode_t before = umask(022);
  {
    // With umask 022 a file created with SQLite's usual mode 0644 would be readable by others, so
    // 0600 shows that the store sets the mode itself.
    auto store = openStore();
    ASSERT_NE(store, nullptr);
    ASSERT_EQ(store->setString(H::LocalMachine, "SOFTWARE\\ASIO\\drv", "CLSID", "{x}"), RegStatus::Ok);
    // The log is examined while the store is open, since closing the last connection removes it.
    // It needs its own check because it holds written values until they are moved into the main
    // file.
    for (const std::string& file : {path_, path_ + "-wal"}) {
      struct stat info {};
      ASSERT_EQ(stat(file.c_str(), &info), 0) << file;
      EXPECT_EQ(info.st_mode & 0777, 0600u) << file;
    }
  }
  umask(before);
}

TEST_F(RegistryStoreTest, UnusableFilesAreRefusedWithAMessageAndLeftAlone) {
  // Makes a valid store holding enough keys to fill several pages, then spoils one page
  // after the header.
  auto damagedStore = [this](const std::string& path) {
    {
      std::string error;
      auto store = RegistryStore::open(path, error);
      ASSERT_NE(store, nullptr) << error;
      // Each entry has its own key and a 40-byte value, which makes the file grow past the 12288
      // bytes required below. The store is closed before the file is read, so the entries are in
      // the main file and not only in its log.
      for (int i = 0; i < 300; ++i)
        ASSERT_EQ(store->setString(H::LocalMachine, "SOFTWARE\\Filler\\Key" + std::to_string(i),
                                   "v", std::string(40, 'x')),
                  RegStatus::Ok);
    }
    std::string bytes = readFile(path);
    ASSERT_GT(bytes.size(), 3u * 4096);
    // Overwrites bytes 4096 to 8191 and leaves the first 4096 intact. The file still starts with a
    // valid SQLite header, so a look at the header alone would not reveal the damage and opening
    // has to examine further pages.
    for (size_t i = 4096; i < 2 * 4096; ++i) bytes[i] = static_cast<char>(0xA5 ^ (i * 7));
    writeFile(path, bytes);
  };

  // make prepares the file and returns its path. It runs inside the loop, so each file comes into
  // being just before it is opened.
  struct Case {
    const char* why;
    std::function<std::string()> make;  // returns the path to open
    bool mentionsPath;
  };
  const Case cases[] = {
      {"garbage bytes",
       [&] {
         const std::string p = dir_ + "/garbage.db";
         writeFile(p, std::string(8192, '\x5a') + "not a database");
         return p;
       },
       true},
      {"a path below a regular file",
       [&] {
         writeFile(dir_ + "/plain", "x");
         return dir_ + "/plain/sub/registry.db";
       },
       true},
      {"a folder", [&] {
         fs::create_directories(dir_ + "/folder.db");
         return dir_ + "/folder.db";
       },
       true},
      {"an SQLite database of another program",
       [&] {
         const std::string p = dir_ + "/foreign.db";
         rawExec(p, "CREATE TABLE settings(k TEXT, v TEXT); INSERT INTO settings VALUES('a','b');");
         return p;
       },
       true},
      {"a registry store of a later layout",
       [&] {
         const std::string p = dir_ + "/later.db";
         {
           // The store returned here is a temporary that is destroyed at the end of the statement,
           // so the file is closed before rawExec changes its user_version through a connection of
           // its own.
           std::string error;
           EXPECT_NE(RegistryStore::open(p, error), nullptr) << error;
         }
         rawExec(p, "PRAGMA user_version = 2;");
         return p;
       },
       true},
      {"a damaged page", [&] {
         const std::string p = dir_ + "/damaged.db";
         damagedStore(p);
         return p;
       },
       true},
      {"an empty path", [] { return std::string(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string path = c.make();
    // The folder, the path below a plain file and the empty path are not regular files, so there
    // are no bytes to compare for them. For the other rows the contents are recorded before
    // opening and must be identical afterwards, which rules out repairing or initialising a
    // refused file.
    const bool existed = fs::is_regular_file(path);
    const std::string before = existed ? readFile(path) : std::string();
    std::string error;
    EXPECT_EQ(RegistryStore::open(path, error), nullptr);
    EXPECT_FALSE(error.empty());
    // The message has to fit on one line, and where there is a path it must name it, so that a
    // user can tell which file was refused.
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    if (c.mentionsPath) {
      EXPECT_NE(error.find(path), std::string::npos) << error;
    }
    if (existed) {
      EXPECT_EQ(readFile(path), before) << "the refused file was changed";
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Sharing one file

TEST_F(RegistryStoreTest, TwoStoresOnOneFileSeeEachOtherAndBothPersist) {
  {
    // Two independent stores on one file within the same process, both open during the whole loop.
    // Each write by one is made between writes by the other, so neither may work from a copy of
    // the data read earlier.
    auto a = openStore();
    auto b = openStore();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    for (uint32_t i = 0; i < 5; ++i) {
      ASSERT_EQ(a->setDword(H::LocalMachine, kServiceKey, "a" + std::to_string(i), i), RegStatus::Ok);
      ASSERT_EQ(b->setDword(H::LocalMachine, kServiceKey, "b" + std::to_string(i), i), RegStatus::Ok);
      // The values written are 0 to 4, so 99 cannot pass for a value that was really read.
      uint32_t seen = 99;
      EXPECT_EQ(a->getDword(H::LocalMachine, kServiceKey, "b" + std::to_string(i), seen), RegStatus::Ok);
      EXPECT_EQ(seen, i);
    }
    ASSERT_EQ(b->deleteKeyTree(H::LocalMachine, "SOFTWARE"), RegStatus::NotFound);
  }
  auto reopened = openStore();
  ASSERT_NE(reopened, nullptr);
  std::vector<RegValue> values;
  ASSERT_EQ(reopened->values(H::LocalMachine, kServiceKey, values), RegStatus::Ok);
  // Five names beginning with a and five beginning with b. A smaller number would mean that one
  // store had overwritten the other's entries.
  EXPECT_EQ(values.size(), 10u);
}

// Both processes create the same keys and write their own values at the same time. A write
// that was refused or silently dropped shows up as a failure count or a missing value.
TEST_F(RegistryStoreTest, TwoProcessesWritingAtOnceLoseNothing) {
  constexpr int kRounds = 150;
  // Runs the same load in both processes and returns how many calls failed. The keys K0 to K149
  // are the same for both, so creation collides, while the tag keeps the value names under
  // "Shared" apart.
  auto work = [this](RegistryStore& store, const std::string& tag) {
    int failures = 0;
    for (int i = 0; i < kRounds; ++i) {
      if (store.createKey(H::LocalMachine, "SOFTWARE\\Race\\K" + std::to_string(i)) != RegStatus::Ok)
        ++failures;
      if (store.setDword(H::LocalMachine, "SOFTWARE\\Race\\Shared", tag + std::to_string(i),
                         static_cast<uint32_t>(i)) != RegStatus::Ok)
        ++failures;
    }
    return failures;
  };

  // Both open the file first and start writing together: `ready` tells the parent the child's
  // store is open, `go` releases the child.
  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Each side closes the pipe ends it does not use. That way a read returns 0 when the other
    // process has ended, instead of waiting forever for a byte that its own open end still makes
    // possible.
    close(ready[0]);
    close(go[1]);
    // Stays at 100 if the store cannot be opened or the signal does not arrive, so a child that
    // never did its work cannot look like one without failures.
    int failures = 100;
    std::string error;
    // Parent and child each open their own store after the fork, because an SQLite connection must
    // not be carried from one process into another.
    auto store = RegistryStore::open(path_, error);
    char byte = 'r';
    if (store && write(ready[1], &byte, 1) == 1 && read(go[0], &byte, 1) == 1)
      failures = work(*store, "child");
    // Only the low 8 bits of an exit status reach the parent, and up to 300 calls can fail: 256
    // failures would read as 0. The limit of 100 keeps any failure visible.
    _exit(failures > 100 ? 100 : failures);
  }
  close(ready[1]);
  close(go[0]);
  std::string error;
  auto store = RegistryStore::open(path_, error);
  ASSERT_NE(store, nullptr) << error;
  char byte = 0;
  // The byte arrives only after the child has opened its store. If the child ended before that,
  // the read returns 0 and the test stops here instead of hanging.
  ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the child could not open the store";
  ASSERT_EQ(write(go[1], "g", 1), 1);
  close(ready[0]);
  close(go[1]);
  // The parent starts its load right after releasing the child, so that the two overlap. The child
  // is waited for before the contents are counted, since its writes would otherwise still be under
  // way.
  const int parentFailures = work(*store, "parent");
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed calls in the child";
  EXPECT_EQ(parentFailures, 0) << store->lastError();

  std::vector<RegValue> values;
  ASSERT_EQ(store->values(H::LocalMachine, "SOFTWARE\\Race\\Shared", values), RegStatus::Ok);
  // 150 values from each process make 300. The tags "child" and "parent" keep the names distinct,
  // so a lower number means lost writes even if no call reported a failure.
  EXPECT_EQ(values.size(), 2u * kRounds);
  std::vector<std::string> names;
  ASSERT_EQ(store->subkeys(H::LocalMachine, "SOFTWARE\\Race", names), RegStatus::Ok);
  EXPECT_EQ(names.size(), kRounds + 1u) << "each key exactly once, plus Shared";
}

// Four threads use one store object without any lock of their own, so the store itself has to keep
// their calls apart. Each thread reads back what it has just written, and the final count of 4 *
// 25 = 100 finds writes that were lost later.
TEST_F(RegistryStoreTest, ThreadsSharingOneStoreLoseNothing) {
  constexpr int kThreads = 4;
  constexpr int kWrites = 25;
  auto store = openStore();
  ASSERT_NE(store, nullptr);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kWrites; ++i) {
        const std::string name = "t" + std::to_string(t) + "_" + std::to_string(i);
        if (store->setDword(H::CurrentUser, "Software\\norix", name, static_cast<uint32_t>(i)) !=
            RegStatus::Ok)
          ++failures;
        uint32_t back = 0;
        if (store->getDword(H::CurrentUser, "Software\\norix", name, back) != RegStatus::Ok ||
            back != static_cast<uint32_t>(i))
          ++failures;
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  std::vector<RegValue> values;
  ASSERT_EQ(store->values(H::CurrentUser, "Software\\norix", values), RegStatus::Ok);
  EXPECT_EQ(values.size(), static_cast<size_t>(kThreads * kWrites));
}

// While another program holds the write lock beyond the busy timeout, a change fails with
// StoreError and a message; it is not reported as done, and readers are not blocked.
TEST_F(RegistryStoreTest, AChangeThatCannotGetTheLockIsReportedAndNotApplied) {
  auto store = openStore();
  ASSERT_NE(store, nullptr);
  ASSERT_EQ(store->setDword(H::LocalMachine, kServiceKey, "rate", 48000), RegStatus::Ok);

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &other), SQLITE_OK);
  // Takes the write lock through a separate connection and keeps it until the COMMIT below. In
  // write-ahead-log mode this stops other writers but not readers, which the read of "rate"
  // further down relies on.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

  // This call returns only after the store has given up waiting for the lock. The message must
  // name the file and say that it is locked, so the cause can be told from other store errors.
  EXPECT_EQ(store->setDword(H::LocalMachine, kServiceKey, "usbbuf", 2), RegStatus::StoreError);
  EXPECT_NE(store->lastError().find(path_), std::string::npos) << store->lastError();
  EXPECT_NE(store->lastError().find("locked"), std::string::npos) << store->lastError();
  uint32_t rate = 0;
  EXPECT_EQ(store->getDword(H::LocalMachine, kServiceKey, "rate", rate), RegStatus::Ok);

  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);

  uint32_t usbbuf = 0;
  // Checked after the lock is released, so a change that had been kept back and applied later
  // would be noticed. The write that follows shows that the failed one left the store usable.
  EXPECT_EQ(store->getDword(H::LocalMachine, kServiceKey, "usbbuf", usbbuf), RegStatus::NotFound);
  EXPECT_EQ(store->setDword(H::LocalMachine, kServiceKey, "usbbuf", 2), RegStatus::Ok);
}

}  // namespace
}  // namespace norix
