// The pool passwords: for each storage pool with encrypted drives, its password file, its
// master key, its recovery key and its place in the password cache.
//
// A pool's password folder is its service directory joined with the configured relative
// folder (`password.dir`); it is made 0700 when the password is set up and removed with
// everything in it when the password goes. It holds "passwd" and the cache secret
// "cryptor-secret" (cryptor.h). "passwd" is one JSON object without indentation,
//   {"hash":"<bcrypt, cost 10>","revision":<Unix seconds>,"master_key":"<wrapped key>"}
// with "master_key" left out when there is none (files of earlier versions, and their
// changes). It is always written whole (temporary file, sync, rename), mode 0600, so a
// crash leaves the old file or the new one.
//
// The master key is 32 random bytes made at set-up and kept until the password goes; a
// change re-wraps the same key. It is stored wrapped as "600000:<salt>:<nonce>:<sealed>"
// (decimal PBKDF2-HMAC-SHA-256 iteration count, then lower-case hexadecimal of a 16-byte
// salt, a 12-byte nonce and the AES-256-GCM ciphertext with its tag), the key-encryption
// key derived from the password. Plain copies are wiped as soon as they are wrapped.
//
// The password cache maps pool ids to passwords enciphered with the pool's string cipher;
// plain passwords are never kept. A proof of the password (or of a recovery key) fills it;
// set-up and change leave it alone. It is saved under "encCachekey" in the file key-value
// store of `kvstore.dir` and restored once: the restore removes the saved entry.
//
// A recovery key is {"password":...,"revision":...} enciphered for the pool, so it reads
// on that pool only and stands for one password: a later change refuses it.
//
// For the pool encryption manager of this package, its only user. Safe to call from any
// thread: set-up, change and back-fill are serialised on the password file; readers rely on
// its atomic replacement; the cache has a lock of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/encryption/storage/cryptor.h"
#include "internal/encryption/storage/secret.h"
#include "pellix/error.h"

namespace tavix::encryption::storage {

inline constexpr std::string_view kPasswordFileName = "passwd";
inline constexpr std::string_view kCryptorSecretFileName = "cryptor-secret";
inline constexpr std::string_view kCacheStoreKey = "encCachekey";
inline constexpr int kMasterKeyIterations = 600000;
inline constexpr std::size_t kMasterKeySize = 32;

// What a restore of the saved cache gives: the pools whose passwords are back in the
// cache, and, when some entry failed (or nothing could be read), the failures together.
struct CacheLoad {
  std::vector<std::string> pool_ids;
  pellix::Status status;
};

class PasswordManager {
 public:
  virtual ~PasswordManager() = default;

  // Adds a master key to a file that has none, keeping its hash and revision; the password
  // must match the hash. A file that has one is left as it is.
  [[nodiscard]] virtual pellix::Status BackfillMasterKey(std::string_view pool_id, std::string_view password) = 0;
  virtual void ClearCache(std::string_view pool_id) = 0;
  // Removes the cache entry and the pool's password folder; kErrPasswordNotSet when there
  // is no "passwd".
  [[nodiscard]] virtual pellix::Status DeletePassword(std::string_view pool_id) = 0;
  // The recovery key of the cached password; kErrAuthRequired when nothing is cached.
  [[nodiscard]] virtual pellix::Result<std::string> GetEncryptionKey(std::string_view pool_id) = 0;
  // The unwrapped 32-byte master key; kErrMasterKeyNotFound for a file without one.
  [[nodiscard]] virtual pellix::Result<SecretBytes> GetMasterKey(std::string_view pool_id, std::string_view password) = 0;
  // The cached password in plain; kErrAuthRequired when nothing is cached.
  [[nodiscard]] virtual pellix::Result<std::string> GetPassword(std::string_view pool_id) = 0;
  // The file's revision; kErrPasswordNotSet without a file.
  [[nodiscard]] virtual pellix::Result<std::int64_t> GetPasswordRevision(std::string_view pool_id) = 0;
  // The file can be read and holds a master key.
  [[nodiscard]] virtual bool HasMasterKey(std::string_view pool_id) = 0;
  // Restores the saved cache (each entry proved against its pool's file) and removes it. A
  // saved cache that does not open with the device key fails with kErrSavedCacheSealed.
  [[nodiscard]] virtual CacheLoad LoadCacheFromSystem() = 0;
  // Creates the password file with a new master key; kErrPasswordAlreadySetUp when one exists.
  [[nodiscard]] virtual pellix::Status SetupPassword(std::string_view pool_id, std::string_view password) = 0;
  // Saves the whole cache (still enciphered, then sealed with the device key) to the
  // key-value store.
  [[nodiscard]] virtual pellix::Status StoreCacheToSystem() = 0;
  // Rewrites the file for the new password with a new revision, re-wrapping the master key
  // with the old password. The old password is not checked against the hash here (the caller
  // passes the cached one) and the cache keeps it.
  [[nodiscard]] virtual pellix::Status UpdatePassword(std::string_view pool_id, std::string_view old_password,
                                                      std::string_view new_password) = 0;
  // Checks a recovery key (it must read with the pool's secret, match the hash and be of the
  // current revision or later) and caches its password; kErrInvalidEncryptionKey otherwise.
  [[nodiscard]] virtual pellix::Status VerifyEncryptionKey(std::string_view pool_id, std::string_view key) = 0;
  // Checks a password against the hash and caches it; kErrInvalidPassword otherwise.
  [[nodiscard]] virtual pellix::Status VerifyPassword(std::string_view pool_id, std::string_view password) = 0;
};

// Unix seconds now (the revisions of the password files).
using UnixClock = std::function<std::int64_t()>;

// Required: none (each member says what its absence means).
struct PasswordManagerOptions {
  ServiceDirFunc service_dir = DefaultServiceDir();  // empty: the process's layout
  UnixClock now;  // the system clock when empty (a test seam)
  // The device key the saved cache is sealed with (device_key.h), made here when missing;
  // empty: the cache can be neither saved nor restored.
  std::string device_key_file;
};

// Checks a folder setting (`key` names it in the error): segments split by "/", none
// empty, "." or ".."; a `relative` one may not start with "/". A password folder of "."
// would be the service directory itself, and its removal would take everything in it.
[[nodiscard]] pellix::Status CheckFolderSetting(std::string_view key, std::string_view value, bool relative);

// password_dir: the configured relative folder below each service directory (checked as
// above); kvstore_dir: the folder of the saved cache, made with its parents, 0700.
[[nodiscard]] pellix::Result<std::unique_ptr<PasswordManager>> NewPasswordManager(std::string password_dir,
                                                                                  std::string kvstore_dir,
                                                                                  PasswordManagerOptions options = {});

// The wrapping of a master key (exposed for the tests of its text form).
[[nodiscard]] pellix::Result<std::string> EncryptMasterKey(const SecretBytes& key, std::string_view password);
[[nodiscard]] pellix::Result<SecretBytes> DecryptMasterKey(std::string_view text, std::string_view password);

}  // namespace tavix::encryption::storage
