// Where a LUN's dataset and backing file lie on a pool, and the dataset manager that
// creates, deletes, measures and tunes those datasets through the configuration service.
// On a pool with service directory S:
//   S/.iSCSI                     everything of the iSCSI service on the pool
//   S/.iSCSI/.lun                the LUN root, one dataset per LUN below it
//   S/.iSCSI/.lun/<drive name>   the LUN's dataset (a random UUID chosen at creation)
//   S/.iSCSI/.lun/<drive name>/lun  the backing file, as long as the LUN
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "tavix-drive-config/client/types.h"

namespace tavix::drive_config::client {
class Client;
}

namespace tavix::iscsi {

inline constexpr std::int64_t kBytesPerGB = 1000000000;  // decimal gigabytes throughout

// Pool id or drive name missing.
inline constexpr pellix::Sentinel kErrInvalidFilePath{"invalid file path", pellix::Kind::kInvalid};

// One LUN's place under a pool's service directory.
class LunDrivePath {
 public:
  LunDrivePath(std::string service_dir, std::string drive_name);
  // S/.iSCSI/.lun: the drive name plays no part.
  [[nodiscard]] std::string GetLUNPath() const;
  // The dataset path, also the path the configuration service is given.
  [[nodiscard]] std::string String() const;
  [[nodiscard]] std::string GetBackstoreFilePath() const;

 private:
  std::string service_dir_;
  std::string drive_name_;
};

// The service directory of a pool id.
using ServiceDirFn = std::function<std::string(const std::string& pool_id)>;

class DriveManager {
 public:
  virtual ~DriveManager() = default;
  [[nodiscard]] virtual pellix::Status Create(const pellix::Context& ctx, const std::string& pool_id,
                                              const std::string& drive_name, std::int64_t size_gb,
                                              const std::optional<drive_config::client::Prop>& props) = 0;
  [[nodiscard]] virtual pellix::Status Delete(const pellix::Context& ctx, const std::string& pool_id,
                                              const std::string& drive_name) = 0;
  [[nodiscard]] virtual bool Exists(const pellix::Context& ctx, const std::string& pool_id,
                                    const std::string& drive_name) = 0;
  // Bytes allocated to the backing file (blocks × 512), not its length.
  [[nodiscard]] virtual pellix::Result<std::int64_t> GetBackstoreUsage(const std::string& pool_id,
                                                                       const std::string& drive_name) = 0;
  [[nodiscard]] virtual pellix::Result<std::optional<drive_config::client::Prop>> GetProperties(
      const pellix::Context& ctx, const std::string& pool_id, const std::string& drive_name,
      const std::vector<std::string>& fields) = 0;
  [[nodiscard]] virtual pellix::Result<std::uint64_t> GetReserved(const pellix::Context& ctx, const std::string& pool_id,
                                                                  const std::string& drive_name) = 0;
  [[nodiscard]] virtual pellix::Result<std::int64_t> GetUsage(const pellix::Context& ctx, const std::string& pool_id,
                                                              const std::string& drive_name) = 0;
  [[nodiscard]] virtual pellix::Status UpdateProperties(const pellix::Context& ctx, const std::string& pool_id,
                                                        const std::string& drive_name,
                                                        const drive_config::client::Prop& props) = 0;
};

// The dataset manager over the configuration service; datasets belong to drive_user
// (owner and group). The client must outlive the manager.
[[nodiscard]] std::unique_ptr<DriveManager> NewZfsDriveManager(pellix::logger::LoggerPtr logger,
                                                               drive_config::client::Client* client,
                                                               std::string drive_user, ServiceDirFn service_dir);

}  // namespace tavix::iscsi
