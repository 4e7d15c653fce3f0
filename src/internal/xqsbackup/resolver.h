// Drives as the cloud backup sees them: what the writer needs to walk a drive (its data
// root, type, owner and display name), refusing drives that cannot be backed up now
// (NFS-isolated, or encrypted and locked); drive names for the browse side; whether a
// user may write into the drive a restore targets; and the display names of console
// users from the identity service, cached for five minutes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/model/basic.h"
#include "internal/model/tavos_user.h"
#include "pellix/cache/expiring_lru.h"
#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/thread/singleflight.h"

namespace tavix::zulmgo {
class Client;
}

namespace tavix::xqsbackup {

using model::Uuid;

inline constexpr pellix::Sentinel kErrDriveNotResolvable{"xqsbackup: drive not resolvable"};
// kDriveNotFound, kDriveLocked and kDriveNFSIsolated are declared with the writer.

// One drive as the drive facade reports it.
struct DriveRecord {
  std::string id;
  std::string type;  // "personal", "shared" or "usb"
  std::string name;
  std::string owner_id;  // UUID text; may be empty
  bool nfs_isolated = false;
  std::string encryption_status;  // filled when asked for
  std::string data_root;          // the data path of "/"
};

// The drive facade the resolver reads through.
class DriveSource {
 public:
  virtual ~DriveSource() = default;
  // A missing drive is an error that matches pellix::kNotFound.
  [[nodiscard]] virtual pellix::Result<DriveRecord> GetDrive(const pellix::Context& ctx, const std::string& id,
                                                             bool with_encryption_status) = 0;
  // Whether the encrypted drive is locked now.
  [[nodiscard]] virtual pellix::Result<bool> IsDriveLocked(const pellix::Context& ctx, const DriveRecord& drive) = 0;
  // The upload permission on the drive, file permissions of ACL-managed drives included.
  [[nodiscard]] virtual pellix::Result<bool> CanUpload(const pellix::Context& ctx, const std::string& user_id,
                                                       const std::string& drive_id, bool console_owner) = 0;
};

class UserDisplayNameLookup {
 public:
  virtual ~UserDisplayNameLookup() = default;
  // The user's display name, or nothing when none is known.
  [[nodiscard]] virtual std::optional<std::string> DisplayName(const Uuid& user_id) = 0;
};

struct DriveResolution {
  std::string root_path;
  Uuid owner_user_id{};
  std::uint32_t owner_uid = 0;  // never looked up: 0 means not recorded
  std::uint32_t owner_gid = 0;
  std::string display_name;
  std::string type;  // "personal" or "shared"
  bool operator==(const DriveResolution&) const = default;
};

// A resolution comes with its error: NFS-isolated and locked drives are refused with
// every field but root_path filled, so the writer can still record the drive.
struct ResolveOutcome {
  DriveResolution resolution;
  std::optional<pellix::Error> err;
};

// How the backup writer finds a drive's data root and owner.
class DriveResolver {
 public:
  virtual ~DriveResolver() = default;
  [[nodiscard]] virtual ResolveOutcome ResolveDrive(const pellix::Context& ctx, const Uuid& drive_id) = 0;
};

class DrivesResolver final : public DriveResolver {
 public:
  // "xqsbackup: drives resolver: drives must not be nil" without a source.
  [[nodiscard]] static pellix::Result<std::shared_ptr<DrivesResolver>> New(
      std::shared_ptr<DriveSource> drives, std::shared_ptr<UserDisplayNameLookup> user_names);

  [[nodiscard]] ResolveOutcome ResolveDrive(const pellix::Context& ctx, const Uuid& drive_id) override;
  [[nodiscard]] pellix::Result<bool> CanWriteDrive(const pellix::Context& ctx, const Uuid& user_id,
                                                   bool is_console_owner, const Uuid& drive_id);
  // The drive's own name (personal drives keep theirs), or nothing when it cannot be read.
  [[nodiscard]] std::optional<std::string> LookupDriveName(const pellix::Context& ctx, const Uuid& drive_id);

 private:
  DrivesResolver(std::shared_ptr<DriveSource> drives, std::shared_ptr<UserDisplayNameLookup> user_names)
      : drives_(std::move(drives)), user_names_(std::move(user_names)) {}
  std::string DisplayName(const DriveRecord& drive);

  std::shared_ptr<DriveSource> drives_;
  std::shared_ptr<UserDisplayNameLookup> user_names_;
};

// Display names from the identity service: the first and last name, else the full
// name, trimmed; kept 5 minutes per user (failures too), 512 users at most; concurrent
// look-ups of one user make one request.
class ZulmgoDisplayNameLookup final : public UserDisplayNameLookup {
 public:
  using FetchUser = std::function<pellix::Result<model::TavosUser>(std::string_view id)>;
  static constexpr std::size_t kCacheEntries = 512;
  static constexpr std::chrono::minutes kCacheTTL{5};

  explicit ZulmgoDisplayNameLookup(std::shared_ptr<const zulmgo::Client> client);
  // Over any fetch of a user record (tests).
  ZulmgoDisplayNameLookup(FetchUser fetch, pellix::clock::Clock& clock);

  std::optional<std::string> DisplayName(const Uuid& user_id) override;

 private:
  FetchUser fetch_;
  pellix::cache::ExpiringLRU<std::string> cache_;
  pellix::thread::SingleFlight<std::string, std::string> sf_;
};

}  // namespace tavix::xqsbackup

namespace tavix::drives {
class Drives;
}
namespace tavix::tvpath {
class DrivePath;
}

namespace tavix::xqsbackup {

// Whether the encrypted drive at that path is locked (the encryption engine's check).
using DriveLockCheck = std::function<pellix::Result<bool>(const tvpath::DrivePath& drive)>;

// The daemon's drive facade as a DriveSource; without a lock check an encrypted drive
// cannot be resolved.
[[nodiscard]] std::shared_ptr<DriveSource> NewDrivesFacadeSource(std::shared_ptr<const drives::Drives> drives,
                                                                 DriveLockCheck lock_check);

}  // namespace tavix::xqsbackup
