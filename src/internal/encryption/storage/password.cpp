/*
 * Keeps a pool's password as a bcrypt hash, a revision and a password-wrapped master key in one
 * JSON file, and the password itself, encrypted, in a memory cache. Set-up and change rewrite the
 * file; verifying a password or an encryption key checks it against the file and fills the cache.
 * GetPassword and GetEncryptionKey read that cache, so a verify has to come first. Revisions grow
 * with each change, which lets older encryption keys be refused. The cache can be saved under a
 * device key and loaded once by a later manager.
 */
#include "internal/encryption/storage/password.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "internal/encryption/storage/device_key.h"
#include "internal/encryption/storage/errors.h"
#include "pellix/fileio/fd.h"
#include "pellix/fileio/fileio.h"
#include "pellix/path/path.h"
#include "pkg/fskvstore/fskvstore.h"

namespace tavix::encryption::storage {
namespace {

// Used for wrapping only. DecryptMasterKey takes the salt from the text, so keys wrapped with
// another salt size stay readable.
constexpr std::size_t kSaltSize = 16;
// "passwd" is a few hundred bytes; a file far larger is none of ours.
constexpr std::size_t kPasswordFileLimit = 64 << 10;
// A wrapped key names its own iteration count; a count beyond this would keep a thread busy
// for minutes on a damaged file, so it is refused as a bad format.
constexpr std::int64_t kMaxMasterKeyIterations = 10'000'000;

struct PasswordData {
  std::string hash;
  // Seconds since the epoch with the default clock, or one past the last revision when the clock
  // is not ahead of it.
  std::int64_t revision = 0;
  std::string master_key;  // left out of the file when empty
};

// May throw when memory runs out, so WritePasswordFile calls it inside a try block.
std::string Encode(const PasswordData& d) {
  boost::json::object o;
  o["hash"] = d.hash;
  o["revision"] = d.revision;
  if (!d.master_key.empty()) o["master_key"] = d.master_key;
  return boost::json::serialize(o);
}

// The hash and the revision are required. A master_key that is missing or null leaves the field
// empty, which the callers read as "this pool has no master key yet".
pellix::Result<PasswordData> Decode(std::string_view text, const std::string& path) {
  auto bad = [&](std::string_view why) {
    return pellix::Fail(pellix::Error(kErrMalformedPasswordFile, fmt::format("malformed password file {}: {}", path, why)));
  };
  boost::system::error_code ec;
  const auto v = boost::json::parse(text, ec);
  if (ec) return bad(ec.message());
  if (!v.is_object()) return bad("not a JSON object");
  const auto& o = v.get_object();
  PasswordData d;
  const auto* hash = o.if_contains("hash");
  if (hash == nullptr || !hash->is_string() || hash->get_string().empty()) return bad("no \"hash\"");
  d.hash = std::string(hash->get_string());
  const auto* rev = o.if_contains("revision");
  if (rev == nullptr) return bad("no \"revision\"");
  // The parser gives an int64 when the number fits and a uint64 above that, so 2^63 is refused. A
  // value such as 1.5 or 1e3 parses as a double and is refused too.
  if (rev->is_int64()) {
    d.revision = rev->get_int64();
  } else if (rev->is_uint64() && rev->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    d.revision = static_cast<std::int64_t>(rev->get_uint64());
  } else {
    return bad("\"revision\" is no whole number");
  }
  if (const auto* mk = o.if_contains("master_key"); mk != nullptr && !mk->is_null()) {
    if (!mk->is_string()) return bad("\"master_key\" is no text");
    d.master_key = std::string(mk->get_string());
  }
  return d;
}

// Creates the folder and its missing parents, each 0700; the folder itself must end up a
// real folder (not a link) of mode 0700.
pellix::Status EnsureDir(const std::string& dir) {
  // Walks the path one prefix at a time: "/a/b" gives "", "/a" and "/a/b", and the empty one is
  // skipped. After the last prefix pos is one past the size, which ends the loop.
  std::string at;
  std::size_t pos = 0;
  while (pos <= dir.size()) {
    const auto slash = dir.find('/', pos);
    const std::size_t end = slash == std::string::npos ? dir.size() : slash;
    at = dir.substr(0, end);
    pos = end + 1;
    if (at.empty()) continue;
    // EEXIST says only that something has this name, perhaps a file or a link, so the last part is
    // looked at again below.
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return pellix::Failf("mkdir {}: {}", at, std::strerror(errno));
  }
  struct stat st {};
  // With stat a link to a folder would pass as the folder itself; lstat looks at the link.
  if (::lstat(dir.c_str(), &st) != 0) return pellix::Failf("stat {}: {}", dir, std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return pellix::Failf("{} is not a folder", dir);
  // A folder that was already there may have another mode. The mask takes in the set-id and sticky
  // bits, so 02700 is brought to 0700 as well.
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return pellix::Failf("chmod {}: {}", dir, std::strerror(errno));
  }
  return pellix::Ok();
}

// Overwrites the characters in place. The JSON value stays a string of the same length, so its
// object can still be destroyed normally.
void WipeJsonString(boost::json::string& s) {
  if (!s.empty()) WipeMemory(s.data(), s.size());
}

std::int64_t SystemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Three locks guard separate things. file_mu_ is the outer one: reading and writing the file under
// it takes seen_mu_ for a moment. cache_mu_ is held on its own, for map access only. None of them
// is recursive, so helpers called under file_mu_ must not take it again.
class PasswordMgr final : public PasswordManager {
 public:
  // Members are initialised in the order they are declared, not as listed here. password_file_
  // therefore reads the member password_dir_, as the parameter has been moved from, and cryptor_
  // must stay declared before service_dir_, which moves options.service_dir away. The store must
  // not be null.
  PasswordMgr(std::string password_dir, std::unique_ptr<fskvstore::Manager> store, PasswordManagerOptions options)
      : password_dir_(std::move(password_dir)),
        password_file_(pellix::path::Join({password_dir_, kPasswordFileName})),
        cryptor_(NewStringCryptor(pellix::path::Join({password_dir_, kCryptorSecretFileName}), options.service_dir)),
        fskvstore_mgr_(std::move(store)),
        service_dir_(std::move(options.service_dir)),
        device_key_file_(std::move(options.device_key_file)),
        now_(options.now ? std::move(options.now) : UnixClock(SystemNow)) {}

  // Gives a pool that has only a hash its master key. The hash and revision are written back
  // unchanged, so encryption keys already handed out keep working.
  pellix::Status BackfillMasterKey(std::string_view pool_id, std::string_view password) override {
    const std::lock_guard lock(file_mu_);
    auto data = ReadPasswordFile(pool_id);
    if (!data) return pellix::Fail(pellix::Wrap(data.error(), "read password file"));
    // An existing key is kept, since a new one would replace the key already in use. The password
    // is not looked at in this case.
    if (!data->master_key.empty()) return pellix::Ok();
    // A key wrapped with a wrong password could not be unwrapped with the right one later, so the
    // match is checked first.
    if (!BcryptMatches(password, data->hash)) {
      return pellix::Fail(pellix::Wrap(pellix::Error(kErrInvalidPassword), "password does not match stored hash"));
    }
    auto key = RandomBytes(kMasterKeySize);
    if (!key) return pellix::Fail(pellix::Wrap(key.error(), "generate master key"));
    auto wrapped = EncryptMasterKey(*key, password);
    // Wiped before the result is looked at, so the plain key is gone on the failure path too.
    key->Wipe();
    if (!wrapped) return pellix::Fail(pellix::Wrap(wrapped.error(), "encrypt master key"));
    data->master_key = std::move(*wrapped);
    return WritePasswordFile(pool_id, *data);
  }

  void ClearCache(std::string_view pool_id) override {
    const std::lock_guard lock(cache_mu_);
    // Found first and erased by iterator, because erase by a string_view key is not available
    // before C++23. A pool that is not cached is no error.
    if (auto it = cache_.find(pool_id); it != cache_.end()) cache_.erase(it);
  }

  pellix::Status DeletePassword(std::string_view pool_id) override {
    PX_ASSIGN_OR_RETURN(const std::string file, GetPasswordFilePath(pool_id));
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
      if (errno == ENOENT) return pellix::Fail(kErrPasswordNotSet);
      return pellix::Failf("stat {}: {}", file, std::strerror(errno));
    }
    (void)ReadPasswordFile(pool_id);  // notes the last revision; a damaged file is removed all the same
    // The cache goes before the files, so a removal that fails halfway leaves no usable password
    // in memory.
    ClearCache(pool_id);
    if (auto removed = RemovePasswordDir(pool_id); !removed) {
      return pellix::Fail(pellix::Wrap(removed.error(), "remove password dir err"));
    }
    return pellix::Ok();
  }

  // Builds the token that VerifyEncryptionKey accepts: the cached password and the file's current
  // revision as JSON, encrypted for this pool. Without a cached password it fails with
  // kErrAuthRequired.
  pellix::Result<std::string> GetEncryptionKey(std::string_view pool_id) override {
    PX_ASSIGN_OR_RETURN(std::string password, GetPassword(pool_id));
    WipeOnExit wipe_password(password);
    PX_ASSIGN_OR_RETURN(const PasswordData data, ReadPasswordFile(pool_id));
    boost::json::object o;
    o["password"] = password;
    o["revision"] = data.revision;
    std::string text = boost::json::serialize(o);
    WipeOnExit wipe_text(text);
    // The JSON object holds its own copy of the password. It can be wiped only now, after
    // serialize has read it.
    WipeJsonString(o["password"].as_string());
    return cryptor_->EncryptData(pool_id, text);
  }

  // Works from the file and the given password alone, without the cache or the hash. A wrong
  // password shows up as a failed unwrap.
  pellix::Result<SecretBytes> GetMasterKey(std::string_view pool_id, std::string_view password) override {
    auto data = ReadPasswordFile(pool_id);
    if (!data) return pellix::Fail(pellix::Wrap(data.error(), "read password file"));
    if (data->master_key.empty()) return pellix::Fail(kErrMasterKeyNotFound);
    auto key = DecryptMasterKey(data->master_key, password);
    if (!key) return pellix::Fail(pellix::Wrap(key.error(), "decrypt master key"));
    return key;
  }

  pellix::Result<std::string> GetPassword(std::string_view pool_id) override {
    auto password = GetPasswordFromCache(pool_id);
    // An empty cache means that the user has to enter the password again. Other errors, such as an
    // entry that does not decrypt, pass through unchanged.
    if (!password && pellix::Is(password.error(), kErrEmptyCache)) return pellix::Fail(kErrAuthRequired);
    return password;
  }

  pellix::Result<std::int64_t> GetPasswordRevision(std::string_view pool_id) override {
    PX_ASSIGN_OR_RETURN(const PasswordData data, ReadPasswordFile(pool_id));
    return data.revision;
  }

  bool HasMasterKey(std::string_view pool_id) override {
    auto data = ReadPasswordFile(pool_id);
    // A missing or unreadable file also gives false, so false does not prove that the pool has a
    // password without a key.
    return data && !data->master_key.empty();
  }

  // Takes the saved cache back in two layers: the device key opens the whole text, then the
  // cryptor opens each pool's entry. Pools fail one by one, so pool_ids can name loaded pools
  // while status holds the errors of the others.
  CacheLoad LoadCacheFromSystem() override {
    CacheLoad out;
    // Set up before the first read, so the saved copy is removed on every way out, including when
    // it could not be opened.
    struct RemoveOnExit {
      fskvstore::Manager& store;
      ~RemoveOnExit() { (void)store.Remove(kCacheStoreKey); }  // used at most once; a failed removal changes nothing
    } remove_on_exit{*fskvstore_mgr_};

    auto sealed = fskvstore_mgr_->Get(kCacheStoreKey);
    if (!sealed) {
      out.status = pellix::Fail(sealed.error());
      return out;
    }
    auto key = DeviceKey();
    if (!key) {
      out.status = pellix::Fail(std::move(key).error());
      return out;
    }
    auto opened = OpenWithDeviceKey(*key, *sealed);
    if (!opened) {
      out.status = pellix::Fail(std::move(opened).error());
      return out;
    }
    std::string saved(opened->view());
    WipeOnExit wipe_saved(saved);
    boost::system::error_code ec;
    const auto v = boost::json::parse(saved, ec);
    std::map<std::string, std::string, std::less<>> entries;
    bool readable = !ec && v.is_object();
    if (readable) {
      for (const auto& [pool, text] : v.get_object()) {
        // One value of the wrong type spoils the whole set: with p1 a string and p2 a number,
        // neither is loaded. That is why entries are gathered first and verified afterwards.
        if (!text.is_string()) {
          readable = false;
          break;
        }
        entries.emplace(std::string(pool), std::string(text.get_string()));
      }
    }
    if (!readable) {
      out.status = pellix::Fail(pellix::Error("unmarshal cache err"));
      return out;
    }
    std::vector<pellix::Error> failures;
    for (const auto& [pool, text] : entries) {
      auto password = cryptor_->DecryptData(pool, text);
      if (!password) {
        failures.push_back(pellix::Errorf("cache decryption failed for storage pool {}", pool));
        continue;
      }
      WipeOnExit wipe_password(*password);
      // The entry is checked against the present password file and put in the cache by the same
      // call. A password changed since the save no longer matches and counts as a failure.
      if (auto ok = VerifyPassword(pool, *password); !ok) {
        failures.push_back(pellix::Errorf("invalid cache for storage pool {}", pool));
        continue;
      }
      out.pool_ids.push_back(pool);
    }
    if (!failures.empty()) out.status = pellix::Fail(pellix::Join(std::move(failures)));
    return out;
  }

  pellix::Status SetupPassword(std::string_view pool_id, std::string_view password) override {
    PX_ASSIGN_OR_RETURN(const std::string file, GetPasswordFilePath(pool_id));
    // Checked before the folder is made, so a pool that already has a password is refused without
    // touching the disk.
    PX_TRY(RefuseExisting(file));
    if (auto made = EnsurePasswordDir(pool_id); !made) return pellix::Fail(pellix::Wrap(made.error(), "ensure password dir err"));
    const std::lock_guard lock(file_mu_);
    // Looked at again under the lock: of two set-ups at once, the second must not replace
    // the first one's file.
    PX_TRY(RefuseExisting(file));
    return SetPassword(pool_id, password);
  }

  pellix::Status StoreCacheToSystem() override {
    boost::json::object o;
    {
      const std::lock_guard lock(cache_mu_);
      // Entries are copied as they stand, still encrypted by the cryptor. The lock is dropped
      // before sealing and writing, so slow disk work does not hold up cache users.
      for (const auto& [pool, text] : cache_) o[pool] = text;
    }
    std::string text;
    try {
      text = boost::json::serialize(o);
    } catch (const std::exception& e) {
      return pellix::Failf("marshal cache err: {}", e.what());
    }
    WipeOnExit wipe_text(text);
    // Without a device key the call fails here and nothing is stored.
    PX_ASSIGN_OR_RETURN(auto key, DeviceKey());
    PX_ASSIGN_OR_RETURN(std::string sealed, SealWithDeviceKey(key, text));
    return fskvstore_mgr_->Set(kCacheStoreKey, sealed);
  }

  // The master key itself stays the same and only its wrapping changes, so what depends on the key
  // is not affected. The cache is not touched; a VerifyPassword with the new password replaces its
  // entry.
  pellix::Status UpdatePassword(std::string_view pool_id, std::string_view old_password, std::string_view new_password) override {
    const std::lock_guard lock(file_mu_);
    auto data = ReadPasswordFile(pool_id);
    if (!data) return pellix::Fail(pellix::Wrap(data.error(), "read password file"));
    if (!data->master_key.empty()) {
      // Unwrapping needs the old password, so a wrong one stops the change before anything is
      // written.
      auto key = DecryptMasterKey(data->master_key, old_password);
      if (!key) return pellix::Fail(pellix::Wrap(key.error(), "decrypt master key with old password"));
      auto rewrapped = EncryptMasterKey(*key, new_password);
      key->Wipe();
      if (!rewrapped) return pellix::Fail(pellix::Wrap(rewrapped.error(), "re-encrypt master key"));
      data->master_key = std::move(*rewrapped);
    }
    auto hash = BcryptHash(new_password);
    if (!hash) return pellix::Fail(pellix::Wrap(hash.error(), "hash password"));
    data->hash = std::move(*hash);
    // Tokens and recovery keys of the old password are told apart by the revision alone,
    // so a change within the second of the last one still moves it on.
    data->revision = std::max(now_(), data->revision + 1);
    // Hash, wrapped key and revision go out in one write, since a new hash beside a key wrapped
    // with the old password would lock the key away. With revision 1000 on file, a clock at 1050
    // gives 1050, while a clock at 1000 or set back to 900 gives 1001.
    return WritePasswordFile(pool_id, *data);
  }

  // Opens a token made by GetEncryptionKey, then holds its password and revision against the file.
  // On success the password is cached, just as after VerifyPassword.
  pellix::Status VerifyEncryptionKey(std::string_view pool_id, std::string_view key) override {
    auto text = cryptor_->DecryptData(pool_id, key);
    if (!text) {
      // No cryptor secret means that no password was set up for the pool, which the caller is told
      // apart from a bad token.
      if (pellix::Is(text.error(), kErrMissingCryptorSecret)) return pellix::Fail(kErrPasswordNotSet);
      return pellix::Fail(kErrInvalidEncryptionKey);
    }
    WipeOnExit wipe_text(*text);
    boost::system::error_code ec;
    auto v = boost::json::parse(*text, ec);
    if (ec || !v.is_object()) return pellix::Failf("parse encryption key: {}", ec ? ec.message() : "not a JSON object");
    auto& o = v.get_object();
    auto* password = o.if_contains("password");
    auto* revision = o.if_contains("revision");
    if (password == nullptr || !password->is_string() || revision == nullptr || !revision->is_int64()) {
      return pellix::Fail(pellix::Error("parse encryption key: \"password\" and \"revision\" are required"));
    }
    std::string plain(password->get_string());
    WipeOnExit wipe_plain(plain);
    // The parsed value is a second copy beside plain, and is wiped as soon as plain has been taken
    // from it.
    WipeJsonString(password->get_string());
    PX_ASSIGN_OR_RETURN(const PasswordData data, ReadPasswordFile(pool_id));
    // A token at revision 1000 is refused once the file says 1001, even if the same password was
    // set again; an equal revision passes. Both failures return the same error, so the caller
    // cannot tell which check refused it.
    if (!BcryptMatches(plain, data.hash) || revision->get_int64() < data.revision) {
      return pellix::Fail(kErrInvalidEncryptionKey);
    }
    if (auto cached = SetCache(pool_id, plain); !cached) return pellix::Fail(pellix::Error("set cache err"));
    return pellix::Ok();
  }

  pellix::Status VerifyPassword(std::string_view pool_id, std::string_view password) override {
    PX_ASSIGN_OR_RETURN(const PasswordData data, ReadPasswordFile(pool_id));
    // A wrong password leaves an entry cached earlier as it was.
    if (!BcryptMatches(password, data.hash)) return pellix::Fail(kErrInvalidPassword);
    if (auto cached = SetCache(pool_id, password); !cached) return pellix::Fail(pellix::Error("set cache err"));
    return pellix::Ok();
  }

 private:
  pellix::Status RefuseExisting(const std::string& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0) return pellix::Fail(kErrPasswordAlreadySetUp);
    // Only ENOENT proves that there is no file. Anything else, such as a folder that may not be
    // searched, is reported and not taken for a free place.
    if (errno != ENOENT) return pellix::Failf("stat {}: {}", file, std::strerror(errno));
    return pellix::Ok();
  }

  // The hash, a new master key and the revision, written whole; under file_mu_.
  pellix::Status SetPassword(std::string_view pool_id, std::string_view password) {
    PX_ASSIGN_OR_RETURN(std::string hash, BcryptHash(password));
    auto key = RandomBytes(kMasterKeySize);
    if (!key) return pellix::Fail(pellix::Wrap(key.error(), "generate master key"));
    auto wrapped = EncryptMasterKey(*key, password);
    key->Wipe();
    if (!wrapped) return pellix::Fail(pellix::Wrap(wrapped.error(), "encrypt master key"));
    // A password set up again within the second of its removal must not take the old
    // revision: tokens of the removed password would pass for the new one.
    std::int64_t revision = now_();
    // If the removed password had revision 1000 and the clock still says 1000, the new one gets
    // 1001. This relies on DeletePassword reading the file before it removes it.
    if (auto last = LastRevision(pool_id)) revision = std::max(revision, *last + 1);
    return WritePasswordFile(pool_id, PasswordData{std::move(hash), revision, std::move(*wrapped)});
  }

  // Reads the disk on each call, so nothing here works from a stale copy. It does not take
  // file_mu_, which lets callers that hold the lock use it. A missing file becomes
  // kErrPasswordNotSet.
  pellix::Result<PasswordData> ReadPasswordFile(std::string_view pool_id) {
    PX_ASSIGN_OR_RETURN(const std::string file, GetPasswordFilePath(pool_id));
    pellix::fileio::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
      if (errno == ENOENT) return pellix::Fail(kErrPasswordNotSet);
      return pellix::Failf("open {}: {}", file, std::strerror(errno));
    }
    auto text = pellix::fileio::ReadAll(fd.get(), kPasswordFileLimit);
    if (!text) return pellix::Fail(pellix::Wrap(text.error(), file));
    PX_ASSIGN_OR_RETURN(PasswordData data, Decode(*text, file));
    NoteRevision(pool_id, data.revision);
    return data;
  }

  // The highest revision this manager has seen for the pool, kept past a removal.
  void NoteRevision(std::string_view pool_id, std::int64_t revision) {
    const std::lock_guard lock(seen_mu_);
    auto it = seen_.find(pool_id);
    if (it == seen_.end()) {
      seen_.emplace(std::string(pool_id), revision);
    } else if (it->second < revision) {
      // Only raised: a reader that took 1000 from the file just before a writer noted 1001 must
      // not set it back.
      it->second = revision;
    }
  }
  std::optional<std::int64_t> LastRevision(std::string_view pool_id) {
    const std::lock_guard lock(seen_mu_);
    auto it = seen_.find(pool_id);
    if (it == seen_.end()) return std::nullopt;
    return it->second;
  }

  pellix::Status WritePasswordFile(std::string_view pool_id, const PasswordData& data) {
    PX_ASSIGN_OR_RETURN(const std::string file, GetPasswordFilePath(pool_id));
    std::string text;
    try {
      text = Encode(data);
    } catch (const std::exception& e) {
      return pellix::Failf("marshal password data: {}", e.what());
    }
    PX_TRY(pellix::fileio::WriteFileAtomic(file, text, 0600));
    // Noted only after the write succeeded, so a failed write does not count as a revision seen.
    NoteRevision(pool_id, data.revision);
    return pellix::Ok();
  }

  pellix::Status SetCache(std::string_view pool_id, std::string_view password) {
    // Encrypted before the lock is taken, so the cache holds no plain password and the lock covers
    // just the insert.
    auto text = cryptor_->EncryptData(pool_id, password);
    if (!text) return pellix::Fail(pellix::Error("encrypt password err"));
    const std::lock_guard lock(cache_mu_);
    cache_.insert_or_assign(std::string(pool_id), std::move(*text));
    return pellix::Ok();
  }

  pellix::Result<std::string> GetPasswordFromCache(std::string_view pool_id) {
    std::string text;
    {
      const std::lock_guard lock(cache_mu_);
      auto it = cache_.find(pool_id);
      if (it == cache_.end()) return pellix::Fail(kErrEmptyCache);
      // Copied out so that decrypting runs without the lock; a ClearCache meanwhile does not
      // disturb this call.
      text = it->second;
    }
    auto password = cryptor_->DecryptData(pool_id, text);
    if (!password) return pellix::Fail(pellix::Error("decrypt password err"));
    return password;
  }

  // Read from its file each time instead of being kept in memory. An empty path means that the
  // cache cannot be saved or loaded.
  pellix::Result<SecretBytes> DeviceKey() const {
    if (device_key_file_.empty()) {
      return pellix::Fail(pellix::Error(pellix::Kind::kUnavailable, "no device key for the saved cache"));
    }
    return ReadDeviceKey(device_key_file_);
  }

  pellix::Status EnsurePasswordDir(std::string_view pool_id) {
    PX_ASSIGN_OR_RETURN(const std::string dir, GetPasswordDirPath(pool_id));
    return EnsureDir(dir);
  }

  // Removes what the manager wrote there, "passwd" and "cryptor-secret", then the folder
  // when nothing else is left in it.
  pellix::Status RemovePasswordDir(std::string_view pool_id) {
    PX_ASSIGN_OR_RETURN(const std::string dir, GetPasswordDirPath(pool_id));
    // The password file goes first: if the second removal fails, the pool already counts as having
    // no password. A file that is already gone is no error.
    for (std::string_view name : {kPasswordFileName, kCryptorSecretFileName}) {
      const std::string file = pellix::path::Join({dir, name});
      if (::unlink(file.c_str()) != 0 && errno != ENOENT) return pellix::Failf("remove {}: {}", file, std::strerror(errno));
    }
    // POSIX lets rmdir report a folder that is not empty as ENOTEMPTY or EEXIST, so both mean that
    // other files are left and the folder stays.
    if (::rmdir(dir.c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST) {
      return pellix::Failf("remove {}: {}", dir, std::strerror(errno));
    }
    return pellix::Ok();
  }

  pellix::Result<std::string> GetPasswordDirPath(std::string_view pool_id) const {
    return PoolFilePath(service_dir_, pool_id, password_dir_);
  }

  pellix::Result<std::string> GetPasswordFilePath(std::string_view pool_id) const {
    return PoolFilePath(service_dir_, pool_id, password_file_);
  }

  // Relative, as NewPasswordManager checks; PoolFilePath turns it into a pool's own path.
  std::string password_dir_;
  std::string password_file_;
  std::unique_ptr<StringCryptor> cryptor_;
  std::mutex cache_mu_;
  // Pool id to the password as encrypted by cryptor_. std::less<> allows lookups by string_view
  // without building a string.
  std::map<std::string, std::string, std::less<>> cache_;  // guarded by cache_mu_
  std::unique_ptr<fskvstore::Manager> fskvstore_mgr_;
  std::mutex file_mu_;  // held while "passwd" is read, changed and rewritten
  std::mutex seen_mu_;
  // Held in memory only, and entries are not erased when a password is deleted, since the next
  // set-up needs them.
  std::map<std::string, std::int64_t, std::less<>> seen_;  // guarded by seen_mu_
  ServiceDirFunc service_dir_;
  std::string device_key_file_;
  UnixClock now_;
};

}  // namespace

// The result has four parts split by colons: iteration count, salt, nonce and sealed key, the last
// three in hexadecimal. A 16-byte salt takes 32 digits and a 12-byte nonce 24. Salt and nonce are
// drawn anew on each call, so wrapping the same key twice with one password gives different texts,
// and no nonce is reused by design under one derived key.
pellix::Result<std::string> EncryptMasterKey(const SecretBytes& key, std::string_view password) {
  auto salt = RandomBytes(kSaltSize);
  if (!salt) return pellix::Fail(pellix::Wrap(salt.error(), "generate salt"));
  PX_ASSIGN_OR_RETURN(auto kek, DeriveKey(password, salt->view(), kMasterKeyIterations));
  auto nonce = RandomBytes(kGcmNonceSize);
  if (!nonce) return pellix::Fail(pellix::Wrap(nonce.error(), "generate nonce"));
  PX_ASSIGN_OR_RETURN(auto sealed, SealGcm(kek, nonce->view(), key.view()));
  return fmt::format("{}:{}:{}:{}", kMasterKeyIterations, Hex(salt->view()), Hex(nonce->view()), Hex(sealed));
}

pellix::Result<SecretBytes> DecryptMasterKey(std::string_view text, std::string_view password) {
  std::vector<std::string_view> parts;
  for (std::size_t pos = 0;;) {
    // Empty parts are kept, so "1::2" gives three parts and an empty text gives one; the count
    // check below then catches both.
    const auto colon = text.find(':', pos);
    parts.push_back(text.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos));
    if (colon == std::string_view::npos) break;
    pos = colon + 1;
  }
  const auto bad = [](std::string_view why) {
    return pellix::Fail(pellix::Error(kErrInvalidEncryptedDataFormat, fmt::format("invalid encrypted data format: {}", why)));
  };
  if (parts.size() != 4) return bad(fmt::format("{} parts, need 4", parts.size()));
  std::int64_t iterations = 0;
  const auto count = parts[0];
  const auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), iterations);
  // from_chars stops at the first character that is no digit, so "12x" parses as 12 and only the
  // end check refuses it. A number too large for 64 bits is caught through ec.
  if (count.empty() || count[0] == '-' || ec != std::errc() || end != count.data() + count.size() || iterations <= 0) {
    return bad("the iteration count is no positive number");
  }
  // Checked before the key is derived, which is the costly step. It also keeps the cast to int
  // below within range.
  if (iterations > kMaxMasterKeyIterations) return bad("the iteration count is out of range");
  auto salt = Unhex(parts[1]);
  auto nonce = Unhex(parts[2]);
  auto sealed = Unhex(parts[3]);
  if (!salt || !nonce || !sealed) return bad("invalid hexadecimal");
  if (nonce->size() != kGcmNonceSize) return bad(fmt::format("the nonce is {} bytes, need 12", nonce->size()));
  PX_ASSIGN_OR_RETURN(auto kek, DeriveKey(password, *salt, static_cast<int>(iterations)));
  auto key = OpenGcm(kek, *nonce, *sealed);
  if (!key) {
    // A wrong password and a damaged text look the same here, as both fail the authentication, so
    // they share one error.
    if (pellix::Is(key.error(), kErrMessageAuthentication)) return pellix::Fail(kErrMasterKeyUnwrapFailed);
    return pellix::Fail(key.error());
  }
  // The text can authenticate and still hold something of another length, which must not be handed
  // out as a master key.
  if (key->size() != kMasterKeySize) {
    return pellix::Fail(pellix::Error(kErrMasterKeyUnwrapFailed,
                                      fmt::format("master key unwrap failed: the key is {} bytes, need 32", key->size())));
  }
  return key;
}

// Refuses names that would make the path ambiguous or lead out of its place. One leading slash is
// accepted when relative is false; after that "/", "//a", "a/" and "a//b" all fail, because each
// leaves an empty segment.
pellix::Status CheckFolderSetting(std::string_view key, std::string_view value, bool relative) {
  const auto bad = [&](std::string_view why) {
    return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, fmt::format("{} {:?}: {}", key, value, why)));
  };
  if (value.empty()) return bad("not set");
  std::string_view rest = value;
  if (rest.starts_with('/')) {
    if (relative) return bad("must be a relative folder");
    rest.remove_prefix(1);
  }
  for (std::size_t pos = 0;;) {
    const auto slash = rest.find('/', pos);
    const std::string_view segment = rest.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    // A zero byte would end the path early in the system calls, which take C strings, so the
    // folder used would not be the one configured.
    if (segment.empty() || segment == "." || segment == ".." || segment.find('\0') != std::string_view::npos) {
      return bad("every folder name must be a plain name, not empty, \".\" or \"..\"");
    }
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return pellix::Ok();
}

pellix::Result<std::unique_ptr<PasswordManager>> NewPasswordManager(std::string password_dir, std::string kvstore_dir,
                                                                    PasswordManagerOptions options) {
  // Both settings are checked before the device key or the store is touched, so a bad setting has
  // no effect on the disk.
  PX_TRY(CheckFolderSetting("password.dir", password_dir, true));
  PX_TRY(CheckFolderSetting("kvstore.dir", kvstore_dir, false));
  if (!options.device_key_file.empty()) PX_TRY(EnsureDeviceKey(options.device_key_file));
  PX_ASSIGN_OR_RETURN(auto store, fskvstore::New(kvstore_dir));
  // The default has to be in place before the options are moved into the manager, whose
  // constructor passes service_dir on without checking it.
  if (!options.service_dir) options.service_dir = DefaultServiceDir();
  return std::unique_ptr<PasswordManager>(
      std::make_unique<PasswordMgr>(std::move(password_dir), std::move(store), std::move(options)));
}

}  // namespace tavix::encryption::storage
