#include "internal/encryption/system/encryptor.h"

#include <memory>
#include <utility>

#include "internal/encryption/system/base.h"
#include "internal/encryption/system/progress.h"
#include "pkg/storage/kind.h"

namespace tavix::encryption::system {

namespace {
// The starting estimate of the copy speed and how many measurements refine it.
constexpr double kStartSecondsPerGiB = 30.0;
constexpr std::size_t kTimeRecords = 10;
}  // namespace

EncryptorPtr New(pellix::logger::LoggerPtr logger, std::shared_ptr<drive_config::client::Client> tvdc, ModeManagerPtr mode_mgr,
                 std::string snapshot_dir) {
  const std::string kind = pkg::storage::GetFileSystemType();
  auto model = std::make_shared<TimeModel>(kStartSecondsPerGiB, kTimeRecords);
  if (kind == pkg::storage::kFileSystemZFS) {
    return NewZfsEncryptor(std::move(logger), std::move(tvdc), std::move(mode_mgr), std::move(model));
  }
  if (kind == pkg::storage::kFileSystemBtrfs) {
    return NewEcryptfsEncryptor(std::move(logger), std::move(tvdc), std::move(mode_mgr), std::move(snapshot_dir),
                                std::move(model));
  }
  return nullptr;
}

}  // namespace tavix::encryption::system
