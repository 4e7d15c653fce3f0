// Download archives built in the background and their routes, and the legacy download
// of files, folders and selections (pruned by the caller's rights on drives under
// advanced ACLs). The store (section `archive`, keys `dir` and `encryptedDir`) is kept
// encrypted at rest under a password held only in memory, emptied at start and made
// again by the pool-readiness callbacks whenever it has gone; the data-retention clean-up ("cleanup") removes
// archives older than three days, counted towards the pool the store lies on.
// Build progress and outcomes reach the asking user's web clients.
#include <boost/json/serialize.hpp>

#include "cmd/tavix-drive/subsystems/thumbnail_notice.h"
#include "cmd/tavix-drive/subsystems/wiring.h"
#include "internal/api/archives/aclgate.h"
#include "internal/api/archives/archives.h"
#include "internal/archive/manager.h"
#include "internal/encryption/system/encryptor.h"
#include "internal/inflight/inflight.h"
#include "internal/storage/multipool/multipool.h"
#include "internal/tvpath/servicepath.h"
#include "pellix/path/path.h"
#include "pkg/storage/kind.h"
#include "tavix-drive-config/client/client.h"
#include "pkg/zulmgo/helper/helper.h"
#include "pkg/zulmgo/zulmgo.h"

namespace tavix::cmd::subsystems {

namespace {

constexpr std::string_view kServiceRoot = "/srv/.tavix-drive";
// Owner and group of the encrypted dataset of the store.
constexpr std::string_view kStoreOwner = "tavix-drive";

// Section "archive".
struct ArchiveSettings {
  std::string dir = "/srv/.tavix-drive/.archives";  // archive.dir: below the service root, read under the host root
  // archive.encryptedDir: the store's encrypted form where an encrypted folder is mounted
  // on it; likewise below the service root.
  std::string encrypted_dir = "/srv/.tavix-drive/.archives-encrypted";

  static pellix::Result<ArchiveSettings> From(const brevane::application::Config& root) {
    ArchiveSettings s;
    PX_ASSIGN_OR_RETURN(s.dir, BelowServiceRoot(root, "archive.dir", s.dir));
    PX_ASSIGN_OR_RETURN(s.encrypted_dir, BelowServiceRoot(root, "archive.encryptedDir", s.encrypted_dir));
    if (s.dir == s.encrypted_dir || s.dir.starts_with(s.encrypted_dir + "/") || s.encrypted_dir.starts_with(s.dir + "/")) {
      return pellix::Failf("archive.dir {:?} and archive.encryptedDir {:?}: must be apart", s.dir, s.encrypted_dir);
    }
    return s;
  }

 private:
  static pellix::Result<std::string> BelowServiceRoot(const brevane::application::Config& root, const std::string& key,
                                                      const std::string& fallback) {
    const std::string dir = root.GetString(key, fallback);
    const std::string clean = pellix::path::Clean(dir);
    if (dir.empty() || dir.front() != '/' || !clean.starts_with(std::string(kServiceRoot) + "/")) {
      return pellix::Failf("{} {:?}: must be a folder below {}", key, dir, kServiceRoot);
    }
    return clean;
  }
};

// How the store is kept encrypted on this console: an encrypted folder mounted on it by
// the directory encryptor (Btrfs), an encrypted dataset made by the configuration
// service (ZFS), or, on a file system without encryption, nothing.
archive::StoreEncryption StoreEncryptionOf(Wiring& w, const ArchiveSettings& settings) {
  archive::StoreEncryption e;
  auto encryptor = w.encryptor;
  auto tvdc = w.tvdc;
  if (!encryptor || !tvdc) return e;
  const auto background = [] { return pellix::Context::Background(); };
  if (pkg::storage::GetFileSystemType() == pkg::storage::kFileSystemZFS) {
    e.kind = archive::StoreEncryption::Kind::kDataset;
    e.service_root = tvpath::HostDir(kServiceRoot);
    e.drop_dataset = [tvdc, background](const std::string& path) {
      return tvdc->DriveDelete(background(), path, {drive_config::client::WithDeferredDeletion()});
    };
    e.make_dataset = [tvdc, background](const std::string& path, const std::string& password) {
      drive_config::client::Prop prop;
      prop.readonly = false;
      prop.encryption = drive_config::client::PropEncryption::kAes128Ccm;
      return tvdc->DriveCreate(background(), path, std::string(kStoreOwner), std::string(kStoreOwner),
                               {drive_config::client::WithProperties(prop),
                                drive_config::client::WithEncryptionPassword(password)});
    };
    return e;
  }
  e.kind = archive::StoreEncryption::Kind::kFolder;
  e.encrypted_dir = tvpath::HostDir(settings.encrypted_dir);
  e.mount = [encryptor, background](const std::string& password, const std::string& cipher, const std::string& point) {
    return encryptor->EnsureEncryptedSystemDir(background(), password, cipher, point);
  };
  e.unmount = [encryptor, background](const std::string& point) {
    return encryptor->LockEncryptedSystemDir(background(), point);
  };
  return e;
}

// The pool whose service folder holds the store; a store in the legacy service folder
// counts towards the legacy pool.
pellix::Result<std::string> StorePool(const std::string& dir) {
  if (auto parsed = tvpath::ParseServicePath(dir)) return parsed->first.StoragePoolID();
  if (tvpath::IsLegacyServiceSubPath(dir)) return std::string(tvpath::kLegacyStoragePoolID);
  return pellix::Failf("archive store {} lies in no service folder", dir);
}

class Archives final : public subsystem::Subsystem {
 public:
  Archives(std::shared_ptr<archive::Manager> manager, std::vector<brevane::restful::API> routes)
      : manager_(std::move(manager)), routes_(std::move(routes)) {}
  std::string_view Name() const override { return "archives"; }
  std::vector<brevane::restful::API> Routes() override { return routes_; }
  // The store is made by the first pool-readiness callback (or the first build), not
  // here: on an encrypted store that is requests to the configuration service, and the
  // pool it lies on may not be up yet.
  pellix::Status Start(const pellix::Context&) override { return pellix::Ok(); }
  void Stop() override { manager_->Stop(); }

 private:
  std::shared_ptr<archive::Manager> manager_;
  std::vector<brevane::restful::API> routes_;
};

}  // namespace

pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewArchives(Wiring& w) {
  auto root = w.app.GetConfig().value_or(brevane::application::Config());
  PX_ASSIGN_OR_RETURN(auto settings, ArchiveSettings::From(root));
  auto log = w.app.Logger("archive");
  const std::string dir = tvpath::HostDir(settings.dir);
  auto manager = std::make_shared<archive::Manager>(archive::ManagerOptions{
      .dir = dir, .encryption = StoreEncryptionOf(w, settings), .log = log, .store_pool = [dir] { return StorePool(dir); }});
  *w.archive_manager = manager;
  if (w.pools) {
    std::weak_ptr<archive::Manager> weak = manager;
    w.pools->AddOnStoragePoolReadyCallback(
        {w.registered->Named("archives.pool-ready", [weak](const pellix::Context&, const multipool::StoragePoolReadyData&) {
          if (auto m = weak.lock()) m->EnsureStore();
        })});
    w.pools->AddOnStoragePoolNotReadyCallback({w.registered->Named(
        "archives.pool-not-ready", [weak](const pellix::Context&, const multipool::StoragePoolNotReadyData&) {
          if (auto m = weak.lock()) m->EnsureStore();
        })});
  }
  std::function<std::string(const std::string&)> first_name;
  if (auto identity = w.identity) {
    first_name = [identity, log](const std::string& username) -> std::string {
      auto names = zulmgo::helper::GetUserFullNameMap(*identity);
      if (!names) {
        log->Warn("get users from zulmgo err: {}", names.error());
        return "";
      }
      auto it = names->find(username);
      return it == names->end() ? "" : it->second.first_name;
    };
  }
  auto drives = w.drives ? w.drives : std::make_shared<const drives::Drives>(w.app.DBService(), GroupsOf(w));
  auto deps = std::make_shared<const api::archives::Deps>(api::archives::Deps{
      .log = log,
      .db = w.app.DBService(),
      .drives = std::move(drives),
      .manager = manager,
      .storage_ready = StorageReady(w),
      .first_name = std::move(first_name),
      .notify = UserNotifier(w, log),
      // Archives built or streamed at once: "archive.maxPerUser" and "archive.maxTotal".
      .limiter = inflight::Limiter::New(
          {.per_user = static_cast<std::size_t>(std::max<std::int64_t>(0, root.GetInt("archive.maxPerUser", 4))),
           .total = static_cast<std::size_t>(std::max<std::int64_t>(0, root.GetInt("archive.maxTotal", 32)))}),
      .acl = api::archives::NewServiceACLReads(w.acl),
      // A thumbnail asked for that is missing or stale is made first, and its drive hears of it.
      .make_thumbnail =
          w.thumbnails ? std::function<pellix::Status(const pellix::Context&, const tvpath::DriveFilePath&)>(
                             [thumbs = w.thumbnails,
                              notice = w.registered->Named("archives.thumbnail-ready", ThumbnailReadyNotices(w.notifications))](
                                 const pellix::Context& ctx, const tvpath::DriveFilePath& file) {
                               return thumbs->Get(ctx, file, {notice(file)});
                             })
                       : nullptr});
  auto routes = api::archives::Routes(deps);
  for (auto& r : api::archives::DownloadRoutes(deps)) routes.push_back(std::move(r));
  return std::make_unique<Archives>(std::move(manager), std::move(routes));
}

}  // namespace tavix::cmd::subsystems
