/*
 * Keeps each key's value in a file of its own in one base directory, named by the encoded key. New
 * prepares the directory and hands out the store; Set replaces a file atomically, while Get and
 * Remove turn a missing file into kKeyNotFound. One mutex per store makes its calls run one at a
 * time.
 */
#include "pkg/fskvstore/fskvstore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "pellix/fileio/fileio.h"
#include "pellix/strconv/base64.h"

namespace tavix::fskvstore {

namespace {

std::string Errno(int err) { return std::strerror(err); }

class FileStore final : public Manager {
 public:
  explicit FileStore(std::filesystem::path base) : base_(std::move(base)) {}

  pellix::Status Set(std::string_view key, std::string_view value) override {
    std::lock_guard lock(mu_);
    if (auto st = Write(base_ / EncodeKey(key), value); !st) return pellix::Fail(pellix::Wrap(st.error(), "failed to set key"));
    return pellix::Ok();
  }

  pellix::Result<std::string> Get(std::string_view key) override {
    std::lock_guard lock(mu_);
    const auto path = base_ / EncodeKey(key);
    // O_NOFOLLOW makes a symbolic link under the key's name fail with ELOOP, which is reported as
    // an error and not as a missing key.
    pellix::fileio::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
      if (errno == ENOENT) return pellix::Fail(kKeyNotFound);
      return pellix::Failf("failed to get key: open {}: {}", path.string(), Errno(errno));
    }
    // The largest size_t as the limit means no cap in practice: the whole value is read into
    // memory.
    auto out = pellix::fileio::ReadAll(fd.get(), static_cast<std::size_t>(-1));
    if (!out) return pellix::Fail(pellix::Wrapf(out.error(), "failed to get key: {}", path.string()));
    return out;
  }

  pellix::Status Remove(std::string_view key) override {
    std::lock_guard lock(mu_);
    const auto path = base_ / EncodeKey(key);
    if (::unlink(path.c_str()) != 0) {
      if (errno == ENOENT) return pellix::Fail(kKeyNotFound);
      return pellix::Failf("failed to remove key: remove {}: {}", path.string(), Errno(errno));
    }
    return pellix::Ok();
  }

 private:
  // Writes a fresh temporary file (mode 0600), flushes it and renames it over the key's file.
  static pellix::Status Write(const std::filesystem::path& path, std::string_view value) {
    return pellix::fileio::WriteFileAtomic(path.string(), value, 0600);
  }

  std::filesystem::path base_;
  std::mutex mu_;
};

}  // namespace

// The URL alphabet has no slash or dot, so a key cannot leave the base directory: "../" becomes
// "Li4v".
std::string EncodeKey(std::string_view key) { return pellix::strconv::EncodeBase64URL(key); }

pellix::Result<std::unique_ptr<Manager>> New(const std::filesystem::path& base_dir) {
  std::error_code ec;
  std::filesystem::create_directories(base_dir, ec);
  if (ec) return pellix::Failf("create {}: {}", base_dir.string(), ec.message());
  // Sets the mode regardless of the umask, and also on a directory that already existed, which
  // create_directories accepts without changing it.
  if (::chmod(base_dir.c_str(), 0700) != 0) return pellix::Failf("chmod {}: {}", base_dir.string(), Errno(errno));
  return std::unique_ptr<Manager>(new FileStore(base_dir));
}

}  // namespace tavix::fskvstore
