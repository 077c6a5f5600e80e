// libnorixAudioDriverasioPro.so as hosts and regsvr see it: the exports, the
// class factory, the driver object's identity rules, and self-registration
// into the registry store (run through norix-regsvr, one process per call, as
// each registration loads the module afresh).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/asio_interface.h"
#include "common/registry_store.h"
#include "test_process.h"

namespace norix {
namespace {

using asio::testing::ScratchDir;

// The driver's class id, which also serves as the id of its driver interface. The same value is
// spelled out as text in the two CLSID keys below and in the values the registration tests expect,
// so a change here has to be made in all of them.
constexpr CLSID kDriverClass = {0x239B3333, 0xC547, 0x11E2, {0x36, 0x3A, 0x00, 0xA0, 0xC9, 0x9F, 0x5D, 0x19}};
constexpr char kClassKey[] = "CLSID\\{239B3333-C547-11E2-363A-00A0C99F5D19}";
constexpr char kServerKey[] = "CLSID\\{239B3333-C547-11E2-363A-00A0C99F5D19}\\InprocServer32";
// This key is looked up under the LocalMachine hive, while the two class keys above belong to
// ClassesRoot.
constexpr char kAsioKey[] = "SOFTWARE\\ASIO\\norixAudioDriverasioPro";

// Loads the module into the test process and holds one class factory for each test. Each object a
// test creates must be released before the test ends, because its vtable may point into the module
// that TearDown closes.
class ComServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // RTLD_NOW makes an unresolved symbol fail here, with a message from dlerror(), and not at
    // some later call. RTLD_LOCAL keeps the module's symbols from satisfying lookups of libraries
    // loaded afterwards.
    module = dlopen(ASIO_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    getClassObject = reinterpret_cast<DllGetClassObjectFn>(dlsym(module, "DllGetClassObject"));
    canUnloadNow = reinterpret_cast<DllCanUnloadNowFn>(dlsym(module, "DllCanUnloadNow"));
    ASSERT_NE(getClassObject, nullptr);
    ASSERT_NE(canUnloadNow, nullptr);
    // Only the presence of this export is checked; the fixture does not call it.
    ASSERT_NE(dlsym(module, "DllEntryPoint"), nullptr);
    ASSERT_EQ(getClassObject(&kDriverClass, &com::IID_IClassFactory, reinterpret_cast<void**>(&factory)), com::S_OK);
  }
  void TearDown() override {
    // The factory goes first, since its Release is reached through the module. Both checks are
    // needed because GoogleTest runs TearDown even when an assertion cut SetUp short, leaving
    // either pointer null.
    if (factory != nullptr) factory->lpVtbl->Release(factory);
    if (module != nullptr) dlclose(module);
  }

  // Hands the caller one reference to release. A failure is only recorded, as ASSERT macros cannot
  // be used in a function that returns a value, so callers check for null themselves.
  IUnknown* createUnknown() {
    IUnknown* object = nullptr;
    EXPECT_EQ(factory->lpVtbl->CreateInstance(factory, nullptr, &com::IID_IUnknown, reinterpret_cast<void**>(&object)),
              com::S_OK);
    return object;
  }

  void* module = nullptr;
  DllGetClassObjectFn getClassObject = nullptr;
  DllCanUnloadNowFn canUnloadNow = nullptr;
  IClassFactory* factory = nullptr;
};

TEST_F(ComServerTest, QueryInterfaceGivesTheDriverInterfaceForTheClassIdOnly) {
  IUnknown* object = createUnknown();
  ASSERT_NE(object, nullptr);
  const IID other = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
  struct Case {
    const char* why;
    const IID* iid;
    HRESULT expected;
  } cases[] = {
      {"the class id is the driver interface's id", &kDriverClass, com::S_OK},
      {"IUnknown", &com::IID_IUnknown, com::S_OK},
      {"IClassFactory is the factory's, not the driver's", &com::IID_IClassFactory, com::E_NOINTERFACE},
      {"any other id", &other, com::E_NOINTERFACE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // A non-null start value proves that a refused query clears the pointer; starting from null
    // would hide a callee that never wrote to it.
    void* answer = reinterpret_cast<void*>(1);
    ASSERT_EQ(object->lpVtbl->QueryInterface(object, c.iid, &answer), c.expected);
    if (c.expected != com::S_OK) {
      EXPECT_EQ(answer, nullptr);
      continue;
    }
    ASSERT_NE(answer, nullptr);
    auto* unknown = static_cast<IUnknown*>(answer);
    // Gives back the reference the successful query added; without this the last Release of the
    // test could not reach zero.
    unknown->lpVtbl->Release(unknown);
  }
  void* answer = nullptr;
  EXPECT_EQ(object->lpVtbl->QueryInterface(object, &kDriverClass, nullptr), com::E_POINTER);
  ASSERT_EQ(object->lpVtbl->QueryInterface(object, &kDriverClass, &answer), com::S_OK);
  auto* driver = static_cast<IAsioDriver*>(answer);
  // The expected name has 23 characters, 24 with its terminator, so it fits the 32-byte buffer.
  char name[32] = {};
  driver->lpVtbl->getDriverName(driver, name);
  EXPECT_STREQ(name, "norixAudioDriverasioPro");
  EXPECT_EQ(driver->lpVtbl->getDriverVersion(driver), 2);
  // The driver interface's own QueryInterface goes to the same identity.
  void* back = nullptr;
  ASSERT_EQ(driver->lpVtbl->QueryInterface(driver, &com::IID_IUnknown, &back), com::S_OK);
  // COM identity rule: asking any interface of an object for IUnknown gives the same pointer, so
  // hosts may compare these pointers to tell objects apart.
  EXPECT_EQ(back, object);
  static_cast<IUnknown*>(back)->lpVtbl->Release(static_cast<IUnknown*>(back));
  driver->lpVtbl->Release(driver);
  // The creation reference is the last one left: the loop released what it gained, and `back` and
  // `driver` were released above. A count other than 0 means some query took or dropped one too
  // many.
  EXPECT_EQ(object->lpVtbl->Release(object), 0u);
}

TEST_F(ComServerTest, CanUnloadNowIsFalseWhileAnObjectOrALockExists) {
  // The fixture's factory is already alive at this point, so this also pins down that holding a
  // factory does not count as use of the module.
  EXPECT_EQ(canUnloadNow(), com::S_OK) << "a factory alone keeps nothing loaded";
  IAsioDriver* driver = nullptr;
  ASSERT_EQ(factory->lpVtbl->CreateInstance(factory, nullptr, &kDriverClass, reinterpret_cast<void**>(&driver)),
            com::S_OK);
  // S_FALSE is a success code in COM, so the result has to be compared with the exact value; a
  // check for failure would not tell the two answers apart.
  EXPECT_EQ(canUnloadNow(), com::S_FALSE);
  EXPECT_EQ(driver->lpVtbl->Release(driver), 0u);
  EXPECT_EQ(canUnloadNow(), com::S_OK);

  // With no object alive, the lock alone must keep the module loaded, and the matching call with 0
  // must undo it.
  ASSERT_EQ(factory->lpVtbl->LockServer(factory, 1), com::S_OK);
  EXPECT_EQ(canUnloadNow(), com::S_FALSE);
  ASSERT_EQ(factory->lpVtbl->LockServer(factory, 0), com::S_OK);
  EXPECT_EQ(canUnloadNow(), com::S_OK);
}

TEST_F(ComServerTest, FactoryRefusesWhatItCannotMake) {
  // This outer object has no vtable, so the factory has to refuse before calling anything through
  // it; a call would go through a null pointer.
  IUnknown outer{nullptr};
  void* object = reinterpret_cast<void*>(1);
  EXPECT_EQ(factory->lpVtbl->CreateInstance(factory, &outer, &kDriverClass, &object), com::E_NOINTERFACE)
      << "an aggregating outer object may ask only for IUnknown";
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(factory->lpVtbl->CreateInstance(factory, nullptr, &kDriverClass, nullptr), com::E_POINTER);
  // The class is right but the requested interface is the driver's, which the factory itself does
  // not offer.
  EXPECT_EQ(getClassObject(&kDriverClass, &kDriverClass, &object), com::E_NOINTERFACE);
  EXPECT_EQ(canUnloadNow(), com::S_OK) << "nothing was left alive";
}

// --- registration ----------------------------------------------------------------

class RegistrationTest : public ::testing::Test {
 protected:
  // A copy of the library in its own folder, as an installation would place it.
  std::string installCopy(const std::string& folder, const std::string& fileName = "libnorixAudioDriverasioPro.so") {
    // copy_file fails when its target exists, so a test can install a given folder and file name
    // only once. The file name is a parameter because the module refuses to register under another
    // one.
    std::filesystem::create_directories(dir.file(folder));
    const std::string path = dir.file(folder + "/" + fileName);
    std::filesystem::copy_file(ASIO_LIBRARY_PATH, path);
    return path;
  }
  // Runs the tool in its own process and returns its exit status. Registry and debug log both lie
  // in this test's folder, where store() and the log check find them afterwards.
  int regsvr(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {NORIX_REGSVR_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return asio::testing::run(argv, asio::testing::childEnvironment({"NORIX_REGISTRY=" + dir.file("registry.db"),
                                                                      "NORIX_DEBUG_LOG=" + dir.file("debug.log")}));
  }
  // Opens the registry file anew on each call, so a check made after regsvr() sees what that
  // process wrote.
  std::unique_ptr<RegistryStore> store() {
    std::string error;
    auto s = RegistryStore::open(dir.file("registry.db"), error);
    EXPECT_NE(s, nullptr) << error;
    return s;
  }
  // Turns every status other than Ok into "<missing>", so one string comparison can check a
  // value's content or its absence. An empty name reads the key's default value.
  std::string value(RegistryHive hive, const char* key, const char* name) {
    std::string text;
    return store()->getString(hive, key, name, text) == RegStatus::Ok ? text : "<missing>";
  }

  ScratchDir dir;
};

TEST_F(RegistrationTest, RegistersTheClassAndTheAsioDriver) {
  const std::string path = installCopy("a");
  ASSERT_EQ(regsvr({path}), 0);
  EXPECT_EQ(value(RegistryHive::ClassesRoot, kClassKey, ""), "norixAudioDriverasioPro");
  // The server path must be that of the installed copy, not of the library the copy was made from.
  EXPECT_EQ(value(RegistryHive::ClassesRoot, kServerKey, ""), path);
  EXPECT_EQ(value(RegistryHive::ClassesRoot, kServerKey, "ThreadingModel"), "Apartment");
  EXPECT_EQ(value(RegistryHive::LocalMachine, kAsioKey, "CLSID"), "{239B3333-C547-11E2-363A-00A0C99F5D19}");
  EXPECT_EQ(value(RegistryHive::LocalMachine, kAsioKey, "Description"), "norixAudioDriverasioPro");
}

TEST_F(RegistrationTest, RegisteringTwiceFromOnePathKeepsTheClassAndRewritesTheAsioKey) {
  const std::string path = installCopy("a");
  ASSERT_EQ(regsvr({path}), 0);
  // Extra values reveal how the second registration treats each key: a marker survives if the key
  // is left in place and vanishes if the key is deleted and created again.
  ASSERT_EQ(store()->setString(RegistryHive::ClassesRoot, kClassKey, "Marker", "kept"), RegStatus::Ok);
  ASSERT_EQ(store()->setString(RegistryHive::LocalMachine, kAsioKey, "Marker", "dropped"), RegStatus::Ok);
  ASSERT_EQ(regsvr({path}), 0);
  EXPECT_EQ(value(RegistryHive::ClassesRoot, kClassKey, "Marker"), "kept");
  EXPECT_EQ(value(RegistryHive::LocalMachine, kAsioKey, "Marker"), "<missing>");
  EXPECT_EQ(value(RegistryHive::LocalMachine, kAsioKey, "CLSID"), "{239B3333-C547-11E2-363A-00A0C99F5D19}");
}

TEST_F(RegistrationTest, RegisteringFromAnotherPathReplacesTheClassEntries) {
  const std::string first = installCopy("a");
  const std::string second = installCopy("b");
  ASSERT_EQ(regsvr({first}), 0);
  // A subkey that registration does not write itself: it disappears only if the old class entries
  // are removed as a tree, not if their values are merely overwritten.
  ASSERT_EQ(store()->setString(RegistryHive::ClassesRoot, std::string(kServerKey) + "\\Leftover", "", "x"),
            RegStatus::Ok);
  ASSERT_EQ(regsvr({second}), 0);
  EXPECT_EQ(value(RegistryHive::ClassesRoot, kServerKey, ""), second);
  EXPECT_FALSE(store()->keyExists(RegistryHive::ClassesRoot, std::string(kServerKey) + "\\Leftover"));
  EXPECT_EQ(value(RegistryHive::ClassesRoot, kServerKey, "ThreadingModel"), "Apartment");
}

TEST_F(RegistrationTest, UnregisteringRemovesBothKeysAndSucceedsWithNothingRegistered) {
  const std::string path = installCopy("a");
  // The store holds nothing yet, so this call checks that missing keys do not count as an error.
  ASSERT_EQ(regsvr({"-u", path}), 0) << "nothing registered yet";
  ASSERT_EQ(regsvr({path}), 0);
  ASSERT_EQ(regsvr({"-u", path}), 0);
  EXPECT_FALSE(store()->keyExists(RegistryHive::ClassesRoot, kClassKey));
  EXPECT_FALSE(store()->keyExists(RegistryHive::LocalMachine, kAsioKey));
  EXPECT_TRUE(store()->keyExists(RegistryHive::LocalMachine, "SOFTWARE\\ASIO")) << "other drivers' parent stays";
}

// The server's trace stays invisible unless NORIX_DEBUG_LOG asks for it; a failed registration
// names the store's own reason.
TEST_F(RegistrationTest, NorixRegsvrIsQuietUnlessAskedAndSaysWhyRegistrationFailed) {
  const std::string path = installCopy("a");
  // A folder where the registry file should be makes opening the store fail in a predictable way.
  std::filesystem::create_directories(dir.file("folder.db"));
  struct Case {
    std::vector<std::string> env;
    int exitStatus;
    std::vector<std::string> inStderr;
    std::vector<std::string> notInStderr;
    const char* why;
  } cases[] = {
      {{"NORIX_REGISTRY=" + dir.file("registry.db")}, 0, {}, {"Dll"}, "a success says nothing of the trace"},
      {{"NORIX_REGISTRY=" + dir.file("registry.db"), "NORIX_DEBUG_LOG=-"}, 0, {"DllEntryPoint", "DllInitClasses"}, {},
       "\"-\" asks for the trace on standard error"},
      {{"NORIX_REGISTRY=" + dir.file("folder.db")}, 1,
       {"failed (0xFFFFFFFF): registry store " + dir.file("folder.db") + ": the path is a folder"}, {"DllEntryPoint"},
       "the store's own reason"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<std::string> env = c.env;
    std::vector<std::string> childEnv = asio::testing::childEnvironment(env);
    // childEnvironment() passes on this process's own variables, so a NORIX_DEBUG_LOG set for the
    // test run would reach the child and spoil the quiet cases. It is removed unless the case sets
    // it; rfind(text, 0) == 0 tests for a prefix.
    if (std::none_of(env.begin(), env.end(), [](const std::string& e) { return e.rfind("NORIX_DEBUG_LOG=", 0) == 0; }))
      childEnv.erase(std::remove_if(childEnv.begin(), childEnv.end(),
                                    [](const std::string& e) { return e.rfind("NORIX_DEBUG_LOG=", 0) == 0; }),
                     childEnv.end());
    std::string errorText;
    EXPECT_EQ(asio::testing::run({NORIX_REGSVR_PATH, path}, childEnv, errorText), c.exitStatus) << errorText;
    for (const std::string& part : c.inStderr) EXPECT_NE(errorText.find(part), std::string::npos) << errorText;
    // "Dll" as a forbidden part covers both trace names, DllEntryPoint and DllInitClasses, at
    // once.
    for (const std::string& part : c.notInStderr) EXPECT_EQ(errorText.find(part), std::string::npos) << errorText;
  }
}

TEST_F(RegistrationTest, AModuleUnderAnotherNameIsRefusedWithItsErrorCode) {
  const std::string path = installCopy("a", "libsomethingelse.so");
  EXPECT_EQ(regsvr({path}), 1);
  // The refusal must come before the class key is written, or leave no trace of it.
  EXPECT_FALSE(store()->keyExists(RegistryHive::ClassesRoot, kClassKey));
  // Without a display the message box text goes to the debug output.
  EXPECT_NE(asio::testing::readFile(dir.file("debug.log")).find("xmos asio: register server failed! (-101)"),
            std::string::npos);
}

}  // namespace
}  // namespace norix
