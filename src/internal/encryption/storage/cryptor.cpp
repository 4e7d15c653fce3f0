/*
 * Encrypts and decrypts short texts with a secret read from the pool's own folder. The public
 * calls of StrCryptor all go through ReadPassphrase, which gets the path from PoolFilePath, has
 * CreateRandomPassphrase make the file when it is absent, and then reads it back. Encrypt and
 * Decrypt take that secret and derive a key from it and the salt of the one text. No secret is
 * kept between calls, so the file is the only state that callers and processes share.
 */
#include "internal/encryption/storage/cryptor.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/encryption/storage/errors.h"
#include "internal/tvpath/servicepath.h"
#include "pellix/fileio/fd.h"
#include "pellix/fileio/fileio.h"
#include "pellix/path/path.h"

namespace tavix::encryption::storage {
namespace {

// The secret file is missing; DecryptData tells its callers so by kErrMissingCryptorSecret.
const pellix::Sentinel kSecretAbsent{"cryptor secret does not exist", pellix::Kind::kNotFound};

constexpr std::size_t kSaltSize = 16;
// A secret file is 44 characters; anything far longer is no secret of ours.
constexpr std::size_t kSecretFileLimit = 4096;

// "/a/b" gives "/a", "/b" gives "/" and a bare "b" gives ".", so the result is never empty.
std::string Parent(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Puts a new secret at path unless one is there: written whole to a temporary file in the
// same folder, synced, and moved to its name without replacing, so a reader never sees a
// part and the first of two writers keeps its secret.
pellix::Status CreateRandomPassphrase(const std::string& path) {
  PX_ASSIGN_OR_RETURN(auto raw, RandomBytes(kCryptorSecretSize));
  std::string text = Base64(raw.view());
  WipeOnExit wipe_text(text);
  const std::string dir_path = Parent(path);
  // The temporary file, the rename and the last sync all go through this descriptor, so they act
  // on one folder even if its path changes meanwhile. A missing folder fails here and is not made.
  pellix::fileio::UniqueFd dir(::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return pellix::Failf("open {}: {}", dir_path, std::strerror(errno));
  PX_ASSIGN_OR_RETURN(auto suffix, RandomBytes(8));
  // Without a slash, rfind gives npos, and npos + 1 wraps to 0, so the whole path is the name.
  const std::string name = path.substr(path.rfind('/') + 1);
  const std::string tmp = "tmpfile-" + name + "-" + Hex(suffix.view());
  pellix::fileio::UniqueFd fd(::openat(dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return pellix::Failf("create temp file: {}", std::strerror(errno));
  auto fail = [&](pellix::Error err) {
    ::unlinkat(dir.get(), tmp.c_str(), 0);
    return pellix::Fail(std::move(err));
  };
  // The mode given to openat is cut by the umask; this sets exactly 0600.
  if (::fchmod(fd.get(), 0600) != 0) return fail(pellix::Errorf("chmod: {}", std::strerror(errno)));
  if (auto st = pellix::fileio::WriteAll(fd.get(), text); !st) return fail(st.error());
  if (::fsync(fd.get()) != 0) return fail(pellix::Errorf("sync: {}", std::strerror(errno)));
  // Release gives up ownership first, so the destructor does not close the same number again. The
  // error is built before fail runs, so its unlinkat cannot change the errno reported.
  if (::close(fd.Release()) != 0) return fail(pellix::Errorf("close: {}", std::strerror(errno)));
  if (::renameat2(dir.get(), tmp.c_str(), dir.get(), name.c_str(), RENAME_NOREPLACE) != 0) {
    const int err = errno;
    ::unlinkat(dir.get(), tmp.c_str(), 0);
    // EEXIST means another writer was first. That counts as success, because ReadPassphrase opens
    // the file afterwards and so takes the winner's secret.
    if (err != EEXIST) return pellix::Failf("rename: {}", std::strerror(err));
  }
  ::fsync(dir.get());
  return pellix::Ok();
}

class StrCryptor final : public StringCryptor {
 public:
  StrCryptor(std::string passphrase_path, ServiceDirFunc service_dir)
      : passphrase_path_(std::move(passphrase_path)), service_dir_(std::move(service_dir)) {}

  pellix::Result<std::string> DecryptData(std::string_view pool_id, std::string_view text) override {
    auto secret = ReadPassphrase(pool_id);
    if (!secret) {
      // The sentinel sits inside a joined and wrapped error, so it is looked for with Is. Other
      // failures, such as a broken secret file, pass through unchanged.
      if (pellix::Is(secret.error(), kSecretAbsent)) return pellix::Fail(kErrMissingCryptorSecret);
      return pellix::Fail(secret.error());
    }
    return Decrypt(*secret, text);
  }

  pellix::Result<std::string> EncryptData(std::string_view pool_id, std::string_view plain) override {
    PX_ASSIGN_OR_RETURN(auto secret, ReadPassphrase(pool_id));
    return Encrypt(secret, plain);
  }

  pellix::Result<SecretBytes> GetPassphrase(std::string_view pool_id) override { return ReadPassphrase(pool_id); }

 private:
  // The salt and nonce go into the output in clear, since Decrypt needs both. A text of 5 bytes
  // gives 32 + 1 + 2 * (12 + 5 + 16) = 99 characters.
  static pellix::Result<std::string> Encrypt(const SecretBytes& secret, std::string_view plain) {
    PX_ASSIGN_OR_RETURN(auto salt, RandomBytes(kSaltSize));
    PX_ASSIGN_OR_RETURN(auto key, DeriveKey(secret.view(), salt.view(), kCryptorIterations));
    PX_ASSIGN_OR_RETURN(auto nonce, RandomBytes(kGcmNonceSize));
    PX_ASSIGN_OR_RETURN(auto sealed, SealGcm(key, nonce.view(), plain));
    return Hex(salt.view()) + ":" + Hex(nonce.view()) + Hex(sealed);
  }

  static pellix::Result<std::string> Decrypt(const SecretBytes& secret, std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
      return pellix::Fail(kErrInvalidEncryptedDataFormat);
    }
    auto salt = Unhex(text.substr(0, colon));
    if (!salt) return pellix::Fail(pellix::Error(kErrInvalidEncryptedDataFormat, "invalid hexadecimal salt"));
    auto sealed = Unhex(text.substr(colon + 1));
    if (!sealed) return pellix::Fail(pellix::Error(kErrInvalidEncryptedDataFormat, "invalid hexadecimal data"));
    PX_ASSIGN_OR_RETURN(auto key, DeriveKey(secret.view(), *salt, kCryptorIterations));
    // substr would throw for a sealed part under 12 bytes. Exactly 12 bytes pass and leave an
    // empty rest, which OpenGcm refuses.
    if (sealed->size() < kGcmNonceSize) return pellix::Fail(kErrCiphertextTooShort);
    const std::string_view data(*sealed);
    PX_ASSIGN_OR_RETURN(auto plain, OpenGcm(key, data.substr(0, kGcmNonceSize), data.substr(kGcmNonceSize)));
    return std::string(plain.view());
  }

  pellix::Result<SecretBytes> ReadPassphrase(std::string_view pool_id) {
    PX_ASSIGN_OR_RETURN(const std::string path, PoolFilePath(service_dir_, pool_id, passphrase_path_));
    struct stat st {};
    // lstat does not follow links, so a dangling link counts as present: nothing is made, and the
    // open below refuses it through O_NOFOLLOW.
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) return pellix::Failf("stat cryptor secret {}: {}", path, std::strerror(errno));
      // Joined with the cause of the failed creation, so the message tells both and DecryptData
      // can still recognise the absence.
      pellix::Error absent(kSecretAbsent, fmt::format("{}: {}", kSecretAbsent.text(), std::strerror(ENOENT)));
      if (auto made = CreateRandomPassphrase(path); !made) {
        return pellix::Fail(pellix::Wrap(pellix::Join({absent, made.error()}), "create passphrase err"));
      }
    }
    pellix::fileio::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
      const int err = errno;
      // The file can vanish between the check above and this open.
      if (err == ENOENT) return pellix::Fail(kSecretAbsent);
      return pellix::Failf("open cryptor secret {}: {}", path, std::strerror(err));
    }
    auto text = pellix::fileio::ReadAll(fd.get(), kSecretFileLimit);
    if (!text) return pellix::Fail(pellix::Wrapf(text.error(), "read cryptor secret {}", path));
    WipeOnExit wipe_text(*text);
    auto raw = UnBase64(*text);
    if (!raw) return pellix::Failf("read cryptor secret {}: not Base64", path);
    // Longer content is accepted and cut to its first 32 bytes; shorter content is an error and
    // the file stays as it is.
    if (raw->size() < kCryptorSecretSize) {
      return pellix::Failf("read cryptor secret {}: {} bytes, need {}", path, raw->size(), kCryptorSecretSize);
    }
    return SecretBytes(raw->view().substr(0, kCryptorSecretSize));
  }

  std::string passphrase_path_;
  ServiceDirFunc service_dir_;
};

}  // namespace

ServiceDirFunc DefaultServiceDir() {
  return [](std::string_view pool_id) { return tvpath::GetServicePathByStoragePoolID(pool_id).String(); };
}

pellix::Result<std::string> PoolFilePath(const ServiceDirFunc& service_dir, std::string_view pool_id, std::string_view relative) {
  // The id is checked before service_dir sees it, so "../p1" never becomes part of a path.
  if (!pellix::path::IsSafeSegment(pool_id)) {
    return pellix::Fail(pellix::Error(kErrInvalidPoolID, fmt::format("invalid storage pool id {:?}", pool_id)));
  }
  return pellix::path::JoinBeneath(service_dir(pool_id), relative);
}

std::unique_ptr<StringCryptor> NewStringCryptor(std::string passphrase_path, ServiceDirFunc service_dir) {
  return std::make_unique<StrCryptor>(std::move(passphrase_path), std::move(service_dir));
}

}  // namespace tavix::encryption::storage
