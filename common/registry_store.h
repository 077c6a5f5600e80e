// The registry store: the Windows registry as this platform keeps it, in one SQLite file.
//
// Users: the driver core (service key settings "rate"/"usbbuf"/"asiobuf", display names under
// hardware keys, device-interface values "CLSID"/"FriendlyName"), the ASIO library's
// self-registration (HKEY_CLASSES_ROOT\CLSID\{...}, HKEY_LOCAL_MACHINE\SOFTWARE\ASIO\<name>),
// norix-regsvr and ASIO hosts that list SOFTWARE\ASIO.
//
// Semantics follow the Windows registry: three hives; keys separated by '\' (leading, trailing
// and doubled separators are ignored, so "" is the hive's root key); key and value names compare
// case-insensitively (ASCII letters only) and keep the spelling they were first created with;
// the empty value name is the key's default value; values are REG_SZ strings (any bytes, the
// callers use UTF-8) or REG_DWORD 32-bit integers.
//
// Several processes may use one file at once (norixd, the ASIO library inside a host,
// norix-regsvr). Every change is one write transaction that takes the file's write lock before it
// reads anything, so concurrent writers are serialised and none of them is lost; a writer that
// cannot get the lock within kBusyTimeoutMs gets StoreError, never a silent loss.
//
// Calling context: ordinary threads only (the calls wait for the file lock and do file I/O;
// never from a completion, a pin worker or any other real-time path). One object may be shared by
// several threads; its calls are serialised by one mutex. After fork() a child process must open
// its own store rather than use one inherited from the parent.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace norix {

enum class RegistryHive : uint8_t { LocalMachine, CurrentUser, ClassesRoot };

enum class RegStatus : int { Ok = 0, NotFound, WrongType, InvalidArgument, StoreError };

// One value of a key as values() lists it. `dword` is 0 for a string, `text` empty for a DWORD.
struct RegValue {
  std::string name;
  bool isDword = false;
  uint32_t dword = 0;
  std::string text;
};

class RegistryStore {
 public:
  // How long one call waits for another connection's write lock before it gives up, in ms:
  // long enough that two programs writing at once on a busy machine both succeed.
  static constexpr int kBusyTimeoutMs = 10000;

  // ReadWrite opens for every call; ReadOnly for the readers only (the setters and deletions
  // then fail with StoreError), so a store its user may read but not write still serves readers.
  enum class Access { ReadWrite, ReadOnly };

  // Opens the store at `path`; ReadWrite creates the file and its parent folders when missing.
  // Returns nullptr and fills `error` with a one-line message naming the path for an
  // unopenable, corrupt or foreign file (an SQLite database made by something else), an
  // unwritable one (ReadWrite), or a missing or empty one (ReadOnly). Never throws.
  static std::unique_ptr<RegistryStore> open(const std::string& path, std::string& error,
                                             Access access = Access::ReadWrite);

  // NORIX_REGISTRY when set, else $XDG_CONFIG_HOME/norix/registry.db (an absolute
  // XDG_CONFIG_HOME only), else $HOME/.config/norix/registry.db.
  static std::string defaultPath();

  // Splits a full key path into hive and subkey (the subkey with its separators normalised).
  // Accepted roots, in any letter case: HKEY_LOCAL_MACHINE / HKLM, HKEY_CURRENT_USER / HKCU,
  // HKEY_CLASSES_ROOT / HKCR, and the kernel's object names \Registry\Machine (LocalMachine) and
  // \Registry\User (CurrentUser). Returns false (and clears `subkey`) for anything else.
  static bool parsePath(std::string_view full, RegistryHive& hive, std::string& subkey);

  ~RegistryStore();
  RegistryStore(const RegistryStore&) = delete;
  RegistryStore& operator=(const RegistryStore&) = delete;

  // Creates the key and every missing parent; an existing key is left as it is.
  RegStatus createKey(RegistryHive hive, std::string_view key);
  // False for a missing key and on a store error (lastError() tells which).
  bool keyExists(RegistryHive hive, std::string_view key);

  // Both setters create the key (and its parents) when missing and replace a value of the same
  // name whatever its type; a replaced value keeps its first spelling. "" names the default value.
  RegStatus setString(RegistryHive hive, std::string_view key, std::string_view name,
                      std::string_view value);
  RegStatus setDword(RegistryHive hive, std::string_view key, std::string_view name,
                     uint32_t value);

  // NotFound for a missing key or value; WrongType when the value has the other type.
  RegStatus getString(RegistryHive hive, std::string_view key, std::string_view name,
                      std::string& out);
  RegStatus getDword(RegistryHive hive, std::string_view key, std::string_view name,
                     uint32_t& out);

  RegStatus deleteValue(RegistryHive hive, std::string_view key, std::string_view name);
  // Deletes the key, its values and all keys below it. A hive's root key cannot be deleted
  // (InvalidArgument).
  RegStatus deleteKeyTree(RegistryHive hive, std::string_view key);

  // Direct children of the key, in creation order, spelled as created.
  RegStatus subkeys(RegistryHive hive, std::string_view key, std::vector<std::string>& names);
  // The key's values in creation order.
  RegStatus values(RegistryHive hive, std::string_view key, std::vector<RegValue>& out);

  // Text of the last StoreError (kept until the next one). The reference stays valid for the
  // store's life; read it on the thread that got the error before other threads use the store.
  const std::string& lastError() const;
  // What kind of failure the last StoreError was, for callers that report it by kind.
  enum class Failure { Other, Full, ReadOnly, Busy };
  Failure lastFailure() const;

  const std::string& path() const;

 private:
  struct Impl;  // the SQLite connection, its prepared statements and the mutex around them
  explicit RegistryStore(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
};

}  // namespace norix
