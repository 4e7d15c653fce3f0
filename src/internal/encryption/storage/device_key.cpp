/*
 * Makes and reads the device key file, and seals texts with that key. EnsureDeviceKey creates the
 * file or, when it exists, checks it through ReadDeviceKey. SealWithDeviceKey and
 * OpenWithDeviceKey touch no file: the caller reads the key and passes it in, and each undoes the
 * other's format.
 */
#include "internal/encryption/storage/device_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "pellix/fileio/fd.h"
#include "pellix/fileio/fileio.h"

namespace tavix::encryption::storage {
namespace {

// The prefix has a colon of its own, so OpenWithDeviceKey must strip it before it looks for the
// one behind the nonce.
constexpr std::string_view kSealPrefix = "v1:";

}  // namespace

pellix::Status EnsureDeviceKey(const std::string& path) {
  if (path.empty()) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "no device key file is set"));
  const std::filesystem::path file(path);
  // Missing folders above the key are made for it alone (0700); existing ones stay as
  // they are.
  std::filesystem::path dir;
  // For "/a/b/key" this tries "/", "/a" and "/a/b" in turn. A bare file name has no parent parts,
  // so nothing is made.
  for (const auto& part : file.parent_path()) {
    dir /= part;
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return pellix::Failf("make the folder of {}: {}: {}", path, dir.string(), std::strerror(errno));
    }
  }
  // O_EXCL makes the check and the creation one step. A link at this name also gives EEXIST, and
  // ReadDeviceKey then refuses it.
  pellix::fileio::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    if (errno != EEXIST) return pellix::Failf("make device key {}: {}", path, std::strerror(errno));
    // Never rewritten: a key that is there is only checked.
    auto key = ReadDeviceKey(path);
    if (!key) return pellix::Fail(std::move(key).error());
    return pellix::Ok();
  }
  PX_ASSIGN_OR_RETURN(auto key, RandomBytes(kDeviceKeySize));
  const auto bytes = key.view();
  if (::write(fd.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd.get()) != 0) {
    // errno is saved before unlink can change it. A partly written key must go, since later calls
    // would only check it and fail.
    const int err = errno;
    (void)::unlink(path.c_str());
    return pellix::Failf("write device key {}: {}", path, std::strerror(err));
  }
  return pellix::Ok();
}

pellix::Result<SecretBytes> ReadDeviceKey(const std::string& path) {
  pellix::fileio::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return pellix::Failf("open device key {}: {}", path, std::strerror(errno));
  // One byte over the key size, so a longer file is not taken for a key. The bytes are raw: even
  // an added line break makes 33 and is refused.
  auto text = pellix::fileio::ReadAll(fd.get(), kDeviceKeySize + 1);
  if (!text) return pellix::Fail(pellix::Wrapf(text.error(), "read device key {}", path));
  SecretBytes key(*text);
  WipeString(*text);
  if (key.size() != kDeviceKeySize) return pellix::Failf("device key {} is {} bytes, need {}", path, key.size(), kDeviceKeySize);
  return key;
}

// The key is used directly, without salt or derivation. A text of 10 bytes gives 3 + 24 + 1 + 2 *
// (10 + 16) = 80 characters.
pellix::Result<std::string> SealWithDeviceKey(const SecretBytes& key, std::string_view plain) {
  PX_ASSIGN_OR_RETURN(auto nonce, RandomBytes(kGcmNonceSize));
  PX_ASSIGN_OR_RETURN(auto sealed, SealGcm(key, nonce.view(), plain));
  return fmt::format("{}{}:{}", kSealPrefix, Hex(nonce.view()), Hex(sealed));
}

pellix::Result<SecretBytes> OpenWithDeviceKey(const SecretBytes& key, std::string_view sealed) {
  if (!sealed.starts_with(kSealPrefix)) return pellix::Fail(kErrSavedCacheSealed);
  sealed.remove_prefix(kSealPrefix.size());
  const auto colon = sealed.find(':');
  if (colon == std::string_view::npos) return pellix::Fail(kErrSavedCacheSealed);
  auto nonce = Unhex(sealed.substr(0, colon));
  auto body = Unhex(sealed.substr(colon + 1));
  // A second colon ends up in the body and fails as hexadecimal. Every failure gives the same
  // error, so callers have one case to handle.
  if (!nonce || !body || nonce->size() != kGcmNonceSize) return pellix::Fail(kErrSavedCacheSealed);
  auto plain = OpenGcm(key, *nonce, *body);
  if (!plain) return pellix::Fail(kErrSavedCacheSealed);
  return plain;
}

}  // namespace tavix::encryption::storage
