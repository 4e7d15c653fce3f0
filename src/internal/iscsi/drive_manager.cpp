/*
 * Manages the drives that hold iSCSI LUNs by turning a pool ID and a drive name into a path and
 * passing that path to the drive client. LunDrivePath alone decides the directory layout, so the
 * client calls and the backstore file lookup agree on where a drive lies. Client errors come back
 * wrapped with the drive's path. The class itself is hidden in this file; callers get it from
 * NewZfsDriveManager as a DriveManager.
 */
#include "internal/iscsi/drive_manager.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "pellix/path/path.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::iscsi {
namespace {

namespace cl = drive_config::client;
using pellix::Fail;
using pellix::Ok;

class ZfsDriveManager final : public DriveManager {
 public:
  ZfsDriveManager(pellix::logger::LoggerPtr logger, cl::Client* client, std::string drive_user, ServiceDirFn service_dir)
      : logger_(std::move(logger)), client_(client), user_(std::move(drive_user)), service_dir_(std::move(service_dir)) {}

  pellix::Status Create(const pellix::Context& ctx, const std::string& pool_id, const std::string& drive_name,
                        std::int64_t size_gb, const std::optional<cl::Prop>& props) override {
    logger_->Info("creating iSCSI drive: storagePoolID={}, driveName={}, quota={}G", pool_id, drive_name, size_gb);
    const std::string path = Path(pool_id, drive_name);
    cl::OptionList opts;
    // Without properties the option list stays empty and the client is called with no property
    // option at all.
    if (props) opts.push_back(cl::WithProperties(*props));
    if (auto st = client_->DriveCreate(ctx, path, user_, user_, opts); !st) {
      return Fail(pellix::Wrapf(st.error(), "tvdc drive: {} create failed", path));
    }
    logger_->Info("iSCSI drive: {} created successfully with quota {}G", path, size_gb);
    return Ok();
  }

  pellix::Status Delete(const pellix::Context& ctx, const std::string& pool_id, const std::string& drive_name) override {
    logger_->Info("deleting iSCSI drive: storagePoolID={}, driveName={}", pool_id, drive_name);
    // Checked before the path is built: with an empty drive name the path would not name a single
    // drive, and this call deletes what the path names.
    PX_TRY(Check(pool_id, drive_name));
    const std::string path = Path(pool_id, drive_name);
    if (auto st = client_->DriveDelete(ctx, path); !st) {
      return Fail(pellix::Wrapf(st.error(), "tvdc drive: {} delete failed", path));
    }
    logger_->Info("iSCSI drive: {} deleted successfully", path);
    return Ok();
  }

  // Both tests must pass: something lies at the path, and the client can read its properties, so
  // an ordinary directory there is not enough. The file system is asked first, which spares the
  // client call when nothing is there. Errors have no way out through the bool and also read as
  // "does not exist".
  bool Exists(const pellix::Context& ctx, const std::string& pool_id, const std::string& drive_name) override {
    if (pool_id.empty() || drive_name.empty()) return false;
    const std::string path = Path(pool_id, drive_name);
    struct stat st{};
    bool exists = ::lstat(path.c_str(), &st) == 0;
    if (exists) exists = client_->DrivePropGet(ctx, path).has_value();
    logger_->Debug("iSCSI drive: {} exists: {}", path, exists);
    return exists;
  }

  // Measures the space allocated to the backing file, not its length, so a sparse file reports
  // less than its nominal size. Needs no client call.
  pellix::Result<std::int64_t> GetBackstoreUsage(const std::string& pool_id, const std::string& drive_name) override {
    logger_->Debug("getting backstore usage of iSCSI drive: storagePoolID={}, driveName={}", pool_id, drive_name);
    PX_TRY(Check(pool_id, drive_name));
    const std::string file = LunDrivePath(service_dir_(pool_id), drive_name).GetBackstoreFilePath();
    struct stat st{};
    if (::stat(file.c_str(), &st) != 0) {
      return Fail(pellix::Errorf("stat backstore file {} failed: {}", file,
                                 std::error_code(errno, std::generic_category()).message()));
    }
    // st_blocks counts units of 512 bytes whatever the file system's own block size is: 2048
    // blocks are 1048576 bytes.
    return static_cast<std::int64_t>(st.st_blocks) * 512;
  }

  pellix::Result<std::optional<cl::Prop>> GetProperties(const pellix::Context& ctx, const std::string& pool_id,
                                                        const std::string& drive_name,
                                                        const std::vector<std::string>& fields) override {
    logger_->Debug("getting properties of iSCSI drive: storagePoolID={}, driveName={}", pool_id, drive_name);
    PX_TRY(Check(pool_id, drive_name));
    const std::string path = Path(pool_id, drive_name);
    // The mask passes on the caller's field list; the answer may be an empty optional, which is
    // handed back as it is and is not an error.
    auto got = client_->DrivePropGet(ctx, path, {cl::WithFieldMask(fields)});
    if (!got) return Fail(pellix::Wrapf(got.error(), "tvdc drive: {} prop get failed", path));
    return *got;
  }

  pellix::Result<std::uint64_t> GetReserved(const pellix::Context& ctx, const std::string& pool_id,
                                            const std::string& drive_name) override {
    logger_->Debug("getting reservation of iSCSI drive: storagePoolID={}, driveName={}", pool_id, drive_name);
    PX_TRY(Check(pool_id, drive_name));
    const std::string path = Path(pool_id, drive_name);
    auto got = client_->DrivePropGet(ctx, path, {cl::WithFieldMask({"reservation"})});
    if (!got) return Fail(pellix::Wrapf(got.error(), "tvdc drive: {} reserved get failed", path));
    // No properties, or properties without a reservation, both mean that nothing is reserved and
    // give 0; only a failed client call is an error.
    if (!*got || !(*got)->reservation) return std::uint64_t{0};
    return *(*got)->reservation;
  }

  pellix::Result<std::int64_t> GetUsage(const pellix::Context& ctx, const std::string& pool_id,
                                        const std::string& drive_name) override {
    logger_->Debug("getting usage of iSCSI drive: storagePoolID={}, driveName={}", pool_id, drive_name);
    PX_TRY(Check(pool_id, drive_name));
    const std::string path = Path(pool_id, drive_name);
    auto got = client_->DriveQuotaGet(ctx, path, true);
    if (!got) return Fail(pellix::Wrapf(got.error(), "tvdc drive: {} quota get failed", path));
    // An answer without a quota record counts as a usage of 0.
    return *got ? (*got)->usage : 0;
  }

  pellix::Status UpdateProperties(const pellix::Context& ctx, const std::string& pool_id, const std::string& drive_name,
                                  const cl::Prop& props) override {
    // Builds the log text from the properties that are set, for example "sync=2,
    // reservation=1024". Enum values appear as their numbers. It has no effect on what is sent:
    // the client gets the whole of `props`.
    std::string what;
    auto add = [&](const std::string& item) { what += (what.empty() ? "" : ", ") + item; };
    if (props.sync != cl::PropSync::kUnspecified) add(fmt::format("sync={}", static_cast<int>(props.sync)));
    if (props.compression != cl::PropCompression::kUnspecified) {
      add(fmt::format("compression={}", static_cast<int>(props.compression)));
    }
    if (props.reservation) add(fmt::format("reservation={}", *props.reservation));
    logger_->Info("updating properties for iSCSI drive: storagePoolID={}, driveName={}, {}", pool_id, drive_name, what);
    PX_TRY(Check(pool_id, drive_name));
    const std::string path = Path(pool_id, drive_name);
    if (auto st = client_->DrivePropSet(ctx, path, &props); !st) {
      return Fail(pellix::Wrapf(st.error(), "tvdc drive: {} prop set failed", path));
    }
    logger_->Info("iSCSI drive: {} properties updated successfully", path);
    return Ok();
  }

 private:
  // Guards the methods that return a Status or a Result; Exists makes the same test itself because
  // it answers with a bool.
  static pellix::Status Check(const std::string& pool_id, const std::string& drive_name) {
    if (pool_id.empty() || drive_name.empty()) return Fail(kErrInvalidFilePath);
    return Ok();
  }
  // Asks service_dir_ anew on each call and caches nothing, so a changed service directory takes
  // effect with the next operation.
  std::string Path(const std::string& pool_id, const std::string& drive_name) const {
    return LunDrivePath(service_dir_(pool_id), drive_name).String();
  }

  pellix::logger::LoggerPtr logger_;
  // Not owned: whoever creates the manager must keep the client alive for as long as the manager
  // is used.
  cl::Client* client_;
  // Passed to DriveCreate twice, for both of its name arguments.
  std::string user_;
  ServiceDirFn service_dir_;
};

}  // namespace

// Only stores the two parts. With "/mnt/p" and "d", GetLUNPath gives "/mnt/p/.iSCSI/.lun", String
// gives "/mnt/p/.iSCSI/.lun/d" and GetBackstoreFilePath gives "/mnt/p/.iSCSI/.lun/d/lun".
LunDrivePath::LunDrivePath(std::string service_dir, std::string drive_name)
    : service_dir_(std::move(service_dir)), drive_name_(std::move(drive_name)) {}

// The common parent of all drives of one service directory. String and GetBackstoreFilePath build
// on it, so a change here moves both, and drives that already exist would no longer be found.
std::string LunDrivePath::GetLUNPath() const { return pellix::path::Join({service_dir_, ".iSCSI", ".lun"}); }

std::string LunDrivePath::String() const { return pellix::path::Join({GetLUNPath(), drive_name_}); }

// The file name is fixed, so each drive has exactly one backing file.
std::string LunDrivePath::GetBackstoreFilePath() const { return pellix::path::Join({String(), "lun"}); }

std::unique_ptr<DriveManager> NewZfsDriveManager(pellix::logger::LoggerPtr logger, drive_config::client::Client* client,
                                                 std::string drive_user, ServiceDirFn service_dir) {
  return std::make_unique<ZfsDriveManager>(std::move(logger), client, std::move(drive_user), std::move(service_dir));
}

}  // namespace tavix::iscsi
