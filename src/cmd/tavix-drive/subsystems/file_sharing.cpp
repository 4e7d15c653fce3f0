// Share links: the link manager with its password-hash parameters and keep times, the
// revoker that takes the tokens of removed links to the console through the stream, the
// periodic clean-up of invalid links, the watcher of broken pools, and the routes of
// signed-in users.
#include <charconv>
#include <climits>
#include <fstream>
#include <sstream>

#include "cmd/tavix-drive/subsystems/identity.h"
#include "cmd/tavix-drive/subsystems/settings.h"
#include "cmd/tavix-drive/subsystems/wiring.h"
#include "internal/room/room.h"
#include "internal/thumbnail/thumbnail.h"
#include <boost/json/serialize.hpp>

#include "internal/alarm/alarm.h"
#include "internal/api/events/feature.h"
#include "internal/api/events/sharelink.h"
#include "internal/api/filesharing/aclgate.h"
#include "internal/api/filesharing/filesharing.h"
#include "internal/api/filesharing/guest_reports.h"
#include "internal/api/filesharing/guest_uploads.h"
#include "internal/api/uploads/uploads.h"
#include "internal/fileactivity/client.h"
#include "internal/filesharing/batch.h"
#include "internal/filesharing/volume.h"
#include "internal/tvdc/quota/quota.h"
#include "internal/api/filesharing/public.h"
#include "internal/api/files/files.h"
#include "internal/api/systemapi/features.h"
#include "internal/archive/download.h"
#include "internal/archive/manager.h"
#include "internal/filesharing/access_manager.h"
#include "internal/filesharing/errors.h"
#include "internal/filesharing/limits.h"
#include "internal/notification/subscribers.h"
#include "brevane/application/host_root.h"
#include "pellix/fileio/beneath.h"
#include "pellix/http/abort.h"
#include "pkg/auth/rs256/rs256.h"
#include "internal/api/trashroutes/trashroutes.h"
#include "internal/system/system.h"
#include "internal/cron/spec_scheduler.h"
#include "internal/drives/permission.h"
#include "internal/filesharing/broken_pools.h"
#include "internal/filesharing/manager.h"
#include "internal/filesharing/settings.h"
#include "internal/storage/multipool/multipool.h"
#include "internal/tvpath/drivepath.h"
#include "internal/workarounds/nfsperm.h"
#include "internal/userservice/events.h"
#include "internal/userservice/hooks.h"
#include "internal/encryption/system/lockcheck.h"
#include "internal/utils/lookups.h"
#include "pkg/zulmgo/zulmgo.h"
#include "internal/filesharing/password.h"
#include "internal/filesharing/repairs.h"
#include "internal/filesharing/revoker.h"
#include "pkg/tvorm/codec.h"
#include "pkg/tvorm/orm.h"
#include "pkg/tvstream/tvstream.h"

namespace tavix::cmd::subsystems {

namespace {

// Where the guests' token keys live when "fileSharing.accessToken" names no files (under hostRoot).
constexpr std::string_view kDefaultGuestPublicKey = "/srv/.tavix-drive/auth/file-sharing-public.pem";
constexpr std::string_view kDefaultGuestPrivateKey = "/srv/.tavix-drive/auth/file-sharing-private.pem";

// A duration setting; `fallback` when absent.
pellix::Result<pellix::clock::Duration> DurationSetting(const brevane::application::Config& root, const std::string& key,
                                                        std::string_view fallback) {
  // The fallback stands in for an absent key only. A key that is present but empty goes to the
  // parser as it is, and a parse failure names the key in the error.
  const std::string text = root.Has(key) ? root.GetString(key) : std::string(fallback);
  auto d = brevane::application::ParseDuration(text);
  if (!d) return pellix::Failf("{}: {}", key, d.error().message());
  return std::chrono::duration_cast<pellix::clock::Duration>(*d);
}

// A burst: a plain count, or a duration read as its count of nanoseconds.
pellix::Result<std::int64_t> BucketSetting(const brevane::application::Config& root, const std::string& key,
                                           std::int64_t fallback) {
  // An absent key skips parsing altogether, so the fallback is already a count and never a
  // duration text.
  if (!root.Has(key)) return fallback;
  const std::string text = root.GetString(key);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The number must use up the whole text. "20" does and gives 20; "1s" stops at the "s", so it is
  // read as a duration and gives 1000000000. Without the end check "1s" would become a burst of 1.
  // A count too large for 64 bits also falls through to the duration parser.
  if (ec == std::errc() && end == text.data() + text.size()) return n;
  auto d = brevane::application::ParseDuration(text);
  if (!d) return pellix::Failf("{}: {}", key, d.error().message());
  return static_cast<std::int64_t>(d->count());
}

// An absolute key path is a host path, read under hostRoot.
std::string KeyFile(const brevane::application::Config& root, const std::string& key, std::string_view fallback) {
  // Here an empty value counts as absent and takes the fallback, unlike in DurationSetting. A
  // relative path is returned unchanged, so it is not placed under the host root.
  std::string path = root.Has(key) ? root.GetString(key) : std::string();
  if (path.empty()) path = fallback;
  return path.starts_with('/') ? brevane::application::HostPath(root, path) : path;
}

// Reads a whole file as bytes. A file that cannot be opened gives no value, which differs from an
// empty file giving an empty string; GuestTokens relies on that difference when it compares keys.
std::optional<std::string> FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sections "fileSharing.accessToken" and "fileSharing.passwordAuth".
struct GuestSettings {
  filesharing::AccessSettings access;
  filesharing::RateSetting address;  // sign-ins per client address
  std::string public_key;
  std::string private_key;
  // From reads these three settings with the same defaults, so a change of a default has to be
  // made in both places.
  int max_attempts = 5;
  pellix::clock::Duration attempt_window = std::chrono::minutes(10);
  std::string attempt_cleanup = "@every 10m";

  // Reads the settings one after the other and returns at the first one that cannot be read, so a
  // caller gets either a complete set or an error that ends the start of the entry.
  static pellix::Result<GuestSettings> From(const brevane::application::Config& root) {
    GuestSettings g;
    const std::string at = "fileSharing.accessToken.";
    // Reads one interval and burst pair. The prefix carries its own trailing dot because the key
    // is plain concatenation: "uploadCreate.rate." becomes
    // "fileSharing.accessToken.uploadCreate.rate.every" and the same with "bucket".
    const auto rate = [&](const std::string& prefix, std::string_view every,
                          std::int64_t bucket) -> pellix::Result<filesharing::RateSetting> {
      filesharing::RateSetting r;
      PX_ASSIGN_OR_RETURN(r.every, DurationSetting(root, at + prefix + "every", every));
      PX_ASSIGN_OR_RETURN(r.bucket, BucketSetting(root, at + prefix + "bucket", bucket));
      return r;
    };
    PX_ASSIGN_OR_RETURN(g.access.rate, rate("rate.", "1s", 10));
    PX_ASSIGN_OR_RETURN(g.access.upload_create, rate("uploadCreate.rate.", "1s", 20));
    // Chunks get a zero interval and a zero burst unless configured, unlike the other rates; both
    // zeros are handed to the access manager as they are.
    PX_ASSIGN_OR_RETURN(g.access.upload_chunk, rate("uploadChunk.rate.", "0s", 0));
    PX_ASSIGN_OR_RETURN(g.address, rate("addressRate.", "1s", 10));
    PX_ASSIGN_OR_RETURN(auto exp, DurationSetting(root, at + "expiration", "24h"));
    PX_ASSIGN_OR_RETURN(auto long_exp, DurationSetting(root, at + "longExpiration", "720h"));
    // The lifetimes are kept in whole seconds and the cast drops any fraction: "24h" becomes
    // 86400, while "1500ms" becomes 1.
    g.access.expiration = std::chrono::duration_cast<std::chrono::seconds>(exp);
    g.access.long_expiration = std::chrono::duration_cast<std::chrono::seconds>(long_exp);
    g.public_key = KeyFile(root, at + "publicKey", kDefaultGuestPublicKey);
    g.private_key = KeyFile(root, at + "privateKey", kDefaultGuestPrivateKey);
    // The bounds given for the attempt count are 2 and 1000, with 5 when the key is absent.
    PX_ASSIGN_OR_RETURN(g.max_attempts, IntSetting(root, "fileSharing.passwordAuth.maxAttempts", 5, 2, 1000));
    PX_ASSIGN_OR_RETURN(g.attempt_window, DurationSetting(root, "fileSharing.passwordAuth.attemptWindow", "10m"));
    // Presence is tested instead of emptiness, so an empty schedule in the configuration replaces
    // the ten-minute default and is passed on to the scheduler.
    if (root.Has("fileSharing.passwordAuth.attemptCleanupSchedule")) {
      g.attempt_cleanup = root.GetString("fileSharing.passwordAuth.attemptCleanupSchedule");
    }
    return g;
  }
};

// The guests' token service on a key pair of its own, made at the first start. A pair
// equal to the daemon's own token keys is refused: a token of one would pass the other.
pellix::Result<std::unique_ptr<auth::Service>> GuestTokens(const brevane::application::Config& root,
                                                           const GuestSettings& g, const pellix::logger::Logger& log) {
  // This has to come before the files are read below: on a first start the pair does not exist
  // until this call has made it. The value inside the result tells whether a new pair was made,
  // which is worth a log line.
  auto made = auth::rs256::EnsureKeyPair(g.public_key, g.private_key);
  if (!made) return pellix::Fail(made.error());
  if (*made) log.Info("made the guest token key pair {} and {}", g.public_key, g.private_key);
  // The daemon's own keys are found by the same path rules, with their own defaults, so the
  // comparison looks at the files the configuration names.
  const std::string own_pub = KeyFile(root, "auth.jwtPublicKey", kDefaultJWTPublicKey);
  const std::string own_priv = KeyFile(root, "auth.jwtPrivateKey", kDefaultJWTPrivateKey);
  const auto guest_pub = FileText(g.public_key);
  const auto guest_priv = FileText(g.private_key);
  // Contents are compared, not paths, so a copy of the daemon's key under another name is noticed
  // too, and one matching half is enough. The test that the guest text exists is needed because
  // two files that cannot be read would both give no value, and those compare equal.
  if ((guest_pub && guest_pub == FileText(own_pub)) || (guest_priv && guest_priv == FileText(own_priv))) {
    return pellix::Failf("the guest token keys {} and {} are the daemon's own token keys; give them a pair of their own",
                         g.public_key, g.private_key);
  }
  return auth::rs256::NewRS256AuthService("tavix-drive", g.public_key, g.private_key);
}

// Section "fileSharing".
struct FileSharingSettings {
  filesharing::HashParams hash;
  filesharing::ManagerSettings manager;

  static pellix::Result<FileSharingSettings> From(const brevane::application::Config& root) {
    FileSharingSettings s;
    // A default-constructed set supplies the fallbacks, so the defaults are kept in one place, the
    // HashParams type.
    const filesharing::HashParams builtin;
    // Zero or negative values are refused, not raised: a key of no bytes matches any password.
    const auto read = [&](std::string_view key, std::uint32_t fallback, int ceiling) -> pellix::Result<std::uint32_t> {
      // The lower bound is INT_MIN so that zero and negative numbers arrive here unchanged and
      // meet the check below. A lower bound of 1 would leave their handling to IntSetting, and the
      // error that names the key and its value would not be reached.
      PX_ASSIGN_OR_RETURN(const int v, IntSetting(root, fmt::format("fileSharing.hashParameters.{}", key),
                                                  static_cast<int>(fallback), INT_MIN, ceiling));
      if (v <= 0) return pellix::Failf("fileSharing.hashParameters.{} must be positive, is {}", key, v);
      return static_cast<std::uint32_t>(v);
    };
    PX_ASSIGN_OR_RETURN(s.hash.salt_length, read("saltLength", builtin.salt_length, 1024));
    PX_ASSIGN_OR_RETURN(s.hash.time, read("time", builtin.time, INT_MAX));
    PX_ASSIGN_OR_RETURN(s.hash.memory_kib, read("memory", builtin.memory_kib, INT_MAX));
    // The ceiling of 255 is what makes the narrowing to eight bits lossless: without it 256
    // threads would turn into 0.
    PX_ASSIGN_OR_RETURN(const std::uint32_t threads, read("threads", builtin.threads, 255));
    s.hash.threads = static_cast<std::uint8_t>(threads);
    PX_ASSIGN_OR_RETURN(s.hash.key_length, read("keyLength", builtin.key_length, 1024));
    // Unreadable or absent: the built-in week.
    if (auto keep = brevane::application::ParseDuration(root.GetString("fileSharing.clean.permanentDeleteTime"))) {
      s.manager.permanent_delete_time = std::chrono::duration_cast<std::chrono::seconds>(*keep);
    }
    return s;
  }
};

// Holds the running parts of share links and ties them to the daemon's life cycle. NewFileSharing
// builds the parts; this class offers the table repairs and the clean-up jobs, starts the
// broken-pool watcher, and stops the watcher, the manager's drive changes and the revoker. The
// stream is shut down only in the destructor, after Stop.
class FileSharing final : public subsystem::Subsystem {
 public:
  FileSharing(brevane::application::Application& app, pellix::logger::LoggerPtr log,
              std::shared_ptr<tvstream::Stream> stream, std::shared_ptr<filesharing::TokenRevoker> revoker,
              std::shared_ptr<filesharing::Manager> links, std::string clean_schedule,
              std::shared_ptr<filesharing::BrokenPoolWatcher> watcher, std::shared_ptr<pkg::storage::Service> storage,
              std::shared_ptr<filesharing::AttemptGuard> guard, std::string attempt_cleanup,
              std::shared_ptr<filesharing::AbnormalUploadDetector> detector)
      : app_(app),
        log_(std::move(log)),
        stream_(std::move(stream)),
        revoker_(std::move(revoker)),
        links_(std::move(links)),
        clean_schedule_(std::move(clean_schedule)),
        watcher_(std::move(watcher)),
        storage_(std::move(storage)),
        guard_(std::move(guard)),
        attempt_cleanup_(std::move(attempt_cleanup)),
        detector_(std::move(detector)) {}
  // The stream delivers to the revoker: it stops before the revoker may go.
  ~FileSharing() override { stream_->Shutdown(); }
  std::string_view Name() const override { return "filesharing"; }

  // The two repairs of the link tables, once the console is set up.
  delayinit::Lists DelayedItems() override {
    // Both repairs capture this and read the application through it, so the subsystem must still
    // exist when the delayed items run.
    return {.after_setup = {{"single link per file",
                             [this](const pellix::Context& ctx) {
                               filesharing::SingleLinkPerFileMigration(ctx, log_, *app_.DBService(),
                                                                       app_.SharedTokenManager());
                             }},
                            {"orphaned link creators", [this](const pellix::Context& ctx) {
                               // A nil owner id counts as unknown: the repair is skipped.
                               const auto owner = app_.SystemManager().Owner().id;
                               filesharing::OrphanedCreatorMigration(ctx, log_, *app_.DBService(),
                                                                     owner.is_nil() ? "" : tvorm::ToString(owner));
                             }}}};
  }
  // Expired and used-up links revoked, and links past their keep time removed.
  std::vector<cron::SpecJob> Jobs() override {
    // Each job captures shared pointers by value instead of this, so a run still under way keeps
    // the manager, guard or detector it works on, even if the subsystem is destroyed meanwhile.
    return {{.name = "file sharing clean",
             .spec = clean_schedule_,
             .add_error = "add file sharing cronjob err",
             .run = [links = links_](const pellix::Context& ctx) { links->RevokeInvalidFileSharings(ctx); }},
            {.name = "file sharing password attempt clean",
             .spec = attempt_cleanup_,
             .add_error = "add file sharing attempt clean cronjob err",
             .run = [guard = guard_](const pellix::Context&) { guard->CleanUp(); }},
            {.name = "guest upload volume prune",
             .spec = "@daily",
             .add_error = "add guest upload volume prune cronjob err",
             .run = [detector = detector_, log = log_](const pellix::Context& ctx) {
               if (auto st = detector->PruneOldSamples(ctx); !st) log->Error("prune guest upload volumes: {}", st.error());
             }}};
  }
  // The broken pools are followed once the storage service runs.
  pellix::Status Start(const pellix::Context&) override {
    // Without a storage service the watcher is never started. Stop calls its Stop all the same, so
    // the watcher has to accept that without a start before it.
    if (storage_) watcher_->Start(storage_);
    return {};
  }
  // Ends the waits of a revocation that keeps failing; the stream stops after this.
  void Stop() override {
    app_.Logger("app")->Info("stopping file sharing broken storage pool watcher...");
    // The revoker is stopped after the manager's drive changes, because the manager was built on a
    // reference to it and removes links through it.
    watcher_->Stop();
    links_->StopSharedDriveChanges();
    revoker_->Stop();
  }

 private:
  // A plain reference: the application must outlive this object, since the delayed repairs and
  // Stop both use it.
  brevane::application::Application& app_;
  pellix::logger::LoggerPtr log_;
  // The destructor's body runs before any member is destroyed, so the stream is shut down while
  // revoker_ is still alive, whatever the order of these fields.
  std::shared_ptr<tvstream::Stream> stream_;
  std::shared_ptr<filesharing::TokenRevoker> revoker_;
  std::shared_ptr<filesharing::Manager> links_;
  std::string clean_schedule_;
  std::shared_ptr<filesharing::BrokenPoolWatcher> watcher_;
  std::shared_ptr<pkg::storage::Service> storage_;
  std::shared_ptr<filesharing::AttemptGuard> guard_;
  std::string attempt_cleanup_;
  std::shared_ptr<filesharing::AbnormalUploadDetector> detector_;
};

// A listing read beneath the drive's root, with the items' paths on disk as the manager
// hands them on.
pellix::Result<model::Resource> ReadOnDisk(const pellix::Context& ctx, const drivepath::PathHelper& at) {
  PX_ASSIGN_OR_RETURN(auto file, drivepath::ToTVDriveFilePath(at));
  // The callback that would turn a number into a name answers "not found" for each number, so the
  // listing is read without such names.
  auto r = api::trashroutes::ReadResource(ctx, file, {}, [](std::uint32_t) -> pellix::Result<std::string> {
    return pellix::Fail(pellix::kNotFound);
  });
  if (!r) return r;
  tvpath::DriveFilePath root = file;
  // The trailing slashes are cut so that what follows the prefix begins with its own slash. With a
  // web root of "/a/b/", trimmed to "/a/b", the path "/a/b/c.txt" leaves "/c.txt" to append to the
  // disk root.
  std::string web_root = tvpath::URLPath(root.ReplaceFilePath("/"));
  while (web_root.ends_with('/')) web_root.pop_back();
  const std::string disk_root = file.RootDir();
  // Rewrites the paths in the resource from web form to disk form. A path that does not begin with
  // the web root is left as it was.
  r->MapPath([&](const std::string& web) {
    return web.starts_with(web_root) ? disk_root + web.substr(web_root.size()) : web;
  });
  return r;
}

// What the manager asks of the drives, the identity service and the pools.
filesharing::Lookups LookupsOf(Wiring& w, std::shared_ptr<const filesharing::Switches> switches) {
  // Builds the set of functions through which the manager reaches drives, users and pools.
  // Functions that need the identity service or the pools stay empty when the wiring has none, so
  // the manager must test them before a call. The captures are shared pointers, so the functions
  // do not depend on the wiring object itself.
  auto db = w.app.DBService();
  filesharing::Lookups l;
  if (auto identity = w.identity) {
    l.shared_drive_permission = [db, identity](const pellix::Context& ctx, const model::Uuid& user,
                                               const std::vector<model::Uuid>& groups, std::string_view drive,
                                               std::span<const model::Permission> perms) {
      return utils::CheckSharedDrivePermission(ctx, *db, *identity, drive, groups, perms, user);
    };
    l.console_user = [identity](const pellix::Context&, const model::Uuid& id) {
      return identity->GetUser(tvorm::ToString(id));
    };
    // Translates the identity service's errors into those of share links, keeping the message: too
    // many requests stays a throttling error, and a wrong name or password becomes a failed
    // challenge. Other errors pass through unchanged, so an outage is not mistaken for a wrong
    // password.
    l.verify_user_password = [identity](std::string_view user, std::string_view password) -> pellix::Status {
      auto st = identity->VerifyUserPassword(user, password);
      if (st) return st;
      if (pellix::Is(st.error(), zulmgo::kTooManyRequests)) {
        return pellix::Fail(pellix::Error(filesharing::kErrTooManyRequests, st.error().message()));
      }
      if (pellix::Is(st.error(), zulmgo::kInvalidUsernameOrPassword)) {
        return pellix::Fail(pellix::Error(filesharing::kErrChallengeFailed, st.error().message()));
      }
      return st;
    };
  }
  l.is_manager = [db](const pellix::Context& ctx, const model::Uuid& user) {
    return utils::CheckManager(ctx, *db, tvorm::ToString(user));
  };
  l.group_ids = [groups = GroupsOf(w)](const pellix::Context& ctx, const model::Uuid& user) {
    return groups->GetGroupIDsByUserID(ctx, user);
  };
  l.shared_drive_id = [db](const pellix::Context& ctx, std::string_view name) {
    return utils::GetSharedDriveID(ctx, *db, name);
  };
  // The flag in the last parameter is ignored; the listing is read from disk in either case.
  l.read_resource = [](const pellix::Context& ctx, const drivepath::PathHelper& at, bool) { return ReadOnDisk(ctx, at); };
  l.drive_locked = [](const pellix::Context&, const drivepath::PathHelper& at) -> pellix::Result<bool> {
    return encryption::system::CheckIfExistingResourceDriveLocked(at.FileFullPath());
  };
  l.guest_upload_permission = [switches](const pellix::Context& ctx, const std::optional<model::Uuid>& drive,
                                         const model::User& user) {
    return switches->EnforceGuestUploadPermission(ctx, drive, &user);
  };
  if (auto pools = w.pools) {
    // A pool counts as ready in the provisioned state alone; a failed or unfinished provisioning
    // answers false.
    l.pool_ready = [pools](const std::string& id) {
      return pools->GetProvisionState(id) == multipool::ProvisionState::kProvisioned;
    };
  }
  return l;
}

// The console owner and the managers, whom switching guest uploads off spares.
std::shared_ptr<const filesharing::Switches> SwitchesOf(Wiring& w, const pellix::logger::LoggerPtr& log) {
  // The list of spared users is a function, not a fixed list: each call reads the administrators
  // and the owner afresh, so a change of role needs no restart. If the administrators cannot be
  // read, the error is returned and no shortened list takes its place.
  auto db = w.app.DBService();
  return std::make_shared<const filesharing::Switches>(
      log, db, [db, &app = w.app]() -> pellix::Result<std::vector<model::Uuid>> {
        PX_ASSIGN_OR_RETURN(auto ids, utils::GetAdminIDs(pellix::Context::Background(), *db));
        const auto owner = app.SystemManager().Owner().id;
        // A nil owner id is left out, so the nil id never appears in the list as if it were a
        // user.
        if (!owner.is_nil()) ids.push_back(owner);
        return ids;
      });
}

// The guests' routes over the access manager, the attempt guard and the drives' files.
api::Handlers GuestRoutes(Wiring& w, const std::shared_ptr<api::filesharing::Deps>& signed_in) {
  // Collects what the guests' handlers need. The manager, access manager, attempt guard and
  // address limiter are copied from the wiring, so NewFileSharing must have filled them before.
  // The switches and the gate come from the signed-in routes, so both sides decide by the same
  // objects.
  auto d = std::make_shared<api::filesharing::PublicDeps>();
  d->log = signed_in->log;
  d->links = w.file_sharing;
  d->access = w.file_sharing_access;
  d->guard = w.file_sharing_guard;
  d->address_limiter = w.file_sharing_address_limiter;
  d->switches = signed_in->switches;
  d->events = w.events;
  d->gate = signed_in->gate;
  auto root = w.app.GetConfig().value_or(brevane::application::Config());
  d->version = root.GetString("manifest.version");
  // The archive store is set by its own entry, later; read at each request.
  d->archives = [slot = std::weak_ptr<std::shared_ptr<archive::Manager>>(w.archive_manager)]()
      -> std::shared_ptr<archive::Manager> {
    // Two steps are needed: the slot itself may be gone, and a slot that is still there may not be
    // filled yet. Both cases give null.
    auto held = slot.lock();
    return held ? *held : nullptr;
  };
  // A value that cannot be read does not stop the daemon here, unlike the settings of
  // GuestSettings: it is logged and the field keeps the value PublicDeps gave it.
  if (auto n = IntSetting(root, "fileSharing.guestArchives.maxPerLink", 2, 1, 64)) {
    d->max_archives_per_link = *n;
  } else {
    d->log->Warn("fileSharing.guestArchives.maxPerLink: {}; 2 it is", n.error());
  }
  // Guests' addresses appear in events only on a console whose firmware records them.
  const std::string minimum = root.GetString("featureFirmwareDep.fileSharingIPTracking");
  // Asked again at each call, because the hardware record may arrive after the start. Unknown
  // hardware, a zero system id and a firmware version that cannot be compared all answer false, so
  // in doubt no address is recorded.
  d->ip_tracking = [&app = w.app, minimum, log = d->log] {
    auto hw = app.HardwareManager().Hardware();
    if (!hw || hw->SysID == 0) return false;
    auto at_least = api::systemapi::FirmwareAtLeast(hw->FWVersion, minimum, log);
    return at_least && *at_least;
  };
  // Guests' uploads go into the store of the drive routes, whose completion knows them by id.
  if (w.uploads) {
    d->upload_store = w.uploads->store;
    d->uploader = w.uploads->uploader;
    d->room = w.room;
    // A guest uploads with the link creator's right, checked as every upload route does.
    d->upload_right = [uploads = w.uploads](const pellix::Context& ctx, const model::FileSharing& link,
                                            const tvpath::DrivePath& at, const std::string& folder) -> pellix::Status {
      if (!link.created_by_user) return pellix::Failf("share link has no creator");
      const std::string creator = tvorm::ToString(link.created_by_user->id);
      // The drive is put together from the link's own rows, without a lookup. A shared drive
      // brings its id, name and ACL type; a personal drive is named after its creator and carries
      // the creator as owner, with its id left unset.
      drives::Drive drive;
      if (link.shared_drive) {
        drive.type = drives::kDriveTypeShared;
        drive.id = tvorm::ToString(link.shared_drive->id);
        drive.name = link.shared_drive->name;
        drive.acl_type = link.shared_drive->acl_type;
      } else {
        drive.type = drives::kDriveTypePersonal;
        drive.name = link.created_by_user->username;
        drive.owner_id = creator;
      }
      // The creator's id is passed as the acting user, so a link stops accepting uploads once its
      // creator loses the right to write to the folder.
      return api::uploads::CheckUploadRight(ctx, *uploads, drive, at, creator, folder);
    };
  }
  d->drive_active = [db = w.app.DBService()](const pellix::Context& ctx,
                                             const model::FileSharing& link) -> pellix::Result<bool> {
    // A shared drive is judged by its status alone, and the personal-drive query below is not
    // reached. A link with neither a shared drive nor a creator counts as inactive.
    if (link.shared_drive) return link.shared_drive->status == "active";
    if (!link.created_by_user) return false;
    // A personal drive is active when the policy applied to its owner is enabled. The inner join
    // gives no row for an unknown user or one without an applied policy, and the check below reads
    // that as inactive, not as an error.
    PX_ASSIGN_OR_RETURN(auto row, db->QueryRow(ctx,
                                               "SELECT p.enable FROM policies p JOIN users u ON u.applied_policy_id = p.id "
                                               "WHERE u.id = $1::uuid LIMIT 1",
                                               tvorm::ToString(link.created_by_user->id)));
    if (!row) return false;
    return (*row)[0].Bool();
  };
  // Folders NFS clients made get group access before a guest's file lands in them; the
  // folder is reached beneath the drive root without following a link.
  d->fix_nfs_folder = [](const std::string& root_dir, const std::string& folder) -> pellix::Status {
    PX_TRY(workarounds::CheckNFSPermissionAndChmodBeneath(root_dir, folder, NFSUserID()));
    return pellix::Ok();
  };
  d->streaming = w.streaming;
  d->serve_file = [log = d->log](api::tree::Context& c, const std::string& root_dir, const std::string& path) {
    api::files::ServeFileBeneath(c, root_dir, path, api::Aborter(log));
  };
  if (std::shared_ptr<thumbnail::Manager> thumbs = w.thumbnails) {
    d->serve_thumbnail = [thumbs, log = d->log](api::tree::Context& c, const std::string& full_path) {
      // The path is parsed before the thumbnail manager is asked, so a path outside the drive
      // layout ends as a plain 404 and no thumbnail is made for it.
      auto file = tvpath::ParseDriveFilePath(full_path);
      if (!file) return api::GinError(c, 404, "thumbnail not found");
      if (auto st = thumbs->Get(c.Req.ctx, *file); !st) {
        log->Warn("file-sharing thumbnail of {}: {}", full_path, st.error());
        return api::GinError(c, api::files::ThumbnailFailureStatus(st.error()), "can not generate thumbnail");
      }
      const std::string thumb = file->ThumbnailPath();
      // The file is served beneath its own folder, so the path is split at the last slash and the
      // name keeps that slash: "/x/y/t.jpg" becomes the root "/x/y" and the path "/t.jpg".
      const auto slash = thumb.rfind('/');
      c.Resp.Header().Set("Content-Type", "image/jpeg");
      api::files::ServeFileBeneath(c, thumb.substr(0, slash), thumb.substr(slash), api::Aborter(log));
    };
  }
  d->serve_folder = [log = d->log](api::tree::Context& c, const std::string& root_dir, const std::string& folder,
                                   const std::vector<std::string>& files, const std::string& algo,
                                   const api::filesharing::ArchiveFilters& filters) {
    // The opened root has to stay in scope until ServeFolder returns, because the download below
    // borrows its descriptor and does not own it.
    auto dir = pellix::fileio::OpenRoot(root_dir);
    if (!dir) {
      log->Error("failed to open drive root for a guest archive: {}", dir.error());
      return api::GinError(c, 500, "failed to download resource");
    }
    // An empty folder means the link points at the drive root, which the archive code is given as
    // "/".
    archive::FolderDownload fd{.root = dir->get(), .folder = folder.empty() ? "/" : folder, .files = files,
                               .algo = algo, .filter = filters.filter, .traversable = filters.traversable};
    auto r = archive::ServeFolder(c.Resp, fd);
    // Refused entries are logged whatever the status, since an archive can be delivered with
    // status 200 and still lack some of the files asked for.
    if (!r.refused.empty()) log->Warn("{}", archive::RefusalText(r.refused, files.size(), fd.folder));
    if (r.status == 200) return;
    log->Error("failed to download directory for a guest: {}", r.err ? r.err->message() : std::string("unknown error"));
    // Bytes of the archive went out already: the client must not take what it got for the whole.
    if (c.Resp.HeaderWritten()) pellix::http::AbortResponse("guest archive cut short");
    // Reached only while no header is out, so the status can still tell the client of the failure;
    // the body is a JSON null.
    c.JSON(r.status, boost::json::value(nullptr));
  };
  // Signed-in users look inside the links they may see the way guests do.
  auto handlers = api::filesharing::LinkResourceHandlers(d, signed_in);
  // The dependencies are shared with the link handlers first and moved only here, so the two calls
  // cannot change places. Where both sets hold the same key, the guests' handler replaces the
  // other.
  for (auto& [key, h] : api::filesharing::PublicHandlers(std::move(d))) handlers[key] = std::move(h);
  return handlers;
}

// The guest reports' mails as the alarm manager sends them: the mail data's values as
// text variables.
std::function<pellix::Status(const std::vector<std::string>&, std::string_view, const boost::json::object&)>
GuestReportMailer(std::shared_ptr<alarm::Manager> alarms) {
  return [alarms = std::move(alarms)](const std::vector<std::string>& to, std::string_view type,
                                      const boost::json::object& data) {
    alarm::MailVars vars;
    for (const auto& [key, value] : data) {
      // Strings are taken as they are, because serializing them would add JSON quotes: the text
      // Ann stays Ann instead of "Ann" with its quotes. Other values are serialized, so the number
      // 3 becomes the text 3.
      vars[std::string(key)] = value.is_string() ? std::string(value.as_string()) : boost::json::serialize(value);
    }
    // Reports are sent outside any web request, so the mail runs under a background context and no
    // request's end can cancel it.
    return alarms->SendEmail(pellix::Context::Background(), to, type, vars);
  };
}

}  // namespace

// The routes need the event brokers and the event center, built after this entry; the
// manager's collaborators and the remote-access hook are set here too.
std::map<std::pair<std::string, std::string>, std::function<void(api::tree::Context&)>> FileSharingRoutes(Wiring& w) {
  // Builds the signed-in routes and adds the guests' routes to them. NewFileSharing must have run,
  // because the manager it put in the wiring is used here without a null test.
  auto log = w.app.Logger("fileSharing");
  auto db = w.app.DBService();
  auto deps = std::make_shared<api::filesharing::Deps>();
  deps->log = log;
  deps->db = db;
  deps->links = w.file_sharing;
  // This one object serves the signed-in routes, the guests' routes and, through SetLookups below,
  // the manager.
  deps->switches = SwitchesOf(w, log);
  deps->feature_events = w.sharing_feature_events;
  // Without the activity log this hook stays empty and no link activity is reported. The client is
  // made once and shared by the calls.
  if (w.file_activity) {
    deps->file_activity = [web = w.file_activity->NewClient(fileactivity::SOURCE_WEB)](
                              const model::Uuid& user, const std::string& full_path, api::filesharing::Activity a) {
      const std::string id = tvorm::ToString(user);
      switch (a) {
        case api::filesharing::Activity::kCreateShareLink:
          return web->ReportCreateShareLink(id, full_path);
        case api::filesharing::Activity::kUpdateShareLink:
          return web->ReportUpdateShareLink(id, full_path);
        case api::filesharing::Activity::kRemoveShareLink:
          return web->ReportRemoveShareLink(id, full_path);
      }
    };
  }
  deps->link_events = w.share_link_events;
  deps->events = w.events;
  // The ACL service's entry comes later and fills the slot; the gate looks the service up
  // at each check (empty: the drives' roles decide). The slot is held weakly, so the
  // routes never keep the service past the wiring that owns it.
  deps->gate = api::filesharing::NewServiceACLGate(
      [slot = std::weak_ptr<std::shared_ptr<acl::CoreService>>(w.acl_slot)]() -> std::shared_ptr<acl::CoreService> {
        auto held = slot.lock();
        return held ? *held : nullptr;
      });
  // Owners named as the resource routes name them.
  deps->full_names = OwnerNamesOf(w);
  deps->file_owner = model::SystemFileLookup().owner;
  // Archives built through links are told to their users as their own archives are.
  deps->archive_notify = UserNotifier(w, log);
  // Reads the user's row and, where there is an identity service, merges that service's record
  // into it. A failure of the identity service fails the whole lookup here, whereas the creator
  // lookup of the guest reports goes on with the row alone.
  deps->user_details = [db, identity = w.identity](const pellix::Context& ctx,
                                                   const model::Uuid& id) -> pellix::Result<model::User> {
    PX_ASSIGN_OR_RETURN(auto conn, db->Acquire(ctx));
    PX_ASSIGN_OR_RETURN(auto users, tvorm::Find(conn, model::UserTable(), "WHERE id = $1", id));
    if (users.empty()) return pellix::Fail(pellix::Error(pellix::kNotFound, "user not found"));
    if (identity) {
      PX_ASSIGN_OR_RETURN(auto console, identity->GetUser(tvorm::ToString(id)));
      users.front().MergeTavosUser(console);
    }
    return std::move(users.front());
  };
  // A failed group lookup is answered as membership of no group, so rights that come through
  // groups do not count in that call.
  deps->group_ids = [groups = GroupsOf(w)](const pellix::Context& ctx, const model::Uuid& user) {
    auto ids = groups->GetGroupIDsByUserID(ctx, user);
    return ids ? std::move(*ids) : std::vector<model::Uuid>{};
  };
  if (auto alarms = w.alarms) {
    deps->send_email = [alarms](const pellix::Context& ctx, const std::vector<std::string>& to, std::string_view type,
                                const std::map<std::string, std::string>& vars) {
      return alarms->SendEmail(ctx, to, type, vars);
    };
  }
  // The manager was made before its collaborators existed and gets them here. Sharing the switches
  // with the routes keeps both on one rule for guest uploads.
  w.file_sharing->SetLookups(LookupsOf(w, deps->switches));
  // A personal drive switched off or given no quota takes its links.
  if (w.user_hooks) {
    w.user_hooks->post_personal_drive_update.push_back(
        [links = std::weak_ptr<filesharing::Manager>(w.file_sharing)](const std::string& username, const std::string&,
                                                                      model::Policy profile) -> pellix::Status {
          auto manager = links.lock();
          // Checked before anything is deleted: most simply, a policy update that leaves the drive
          // enabled and with a quota must not cost the user any links. A manager already gone
          // counts as success, so the policy update itself does not fail.
          if (!manager || !filesharing::PersonalDriveUpdateTakesLinks(profile.enable, profile.quota)) return {};
          return manager->DeletePDFileSharingsByUsername(pellix::Context::Background(), username);
        });
  }
  // Remote access switched off takes every link, then tells the administrators; the
  // event center exists from here on.
  if (w.system_events) {
    // The application is captured by reference and must outlive this callback; the manager is held
    // weakly, so a switch-off after the entry has ended does nothing.
    auto links_off = [&app = w.app, links = std::weak_ptr<filesharing::Manager>(w.file_sharing), events = w.events,
                      identity = w.identity] {
      auto manager = links.lock();
      if (!manager) return;
      // The manager is called first in the condition, so the links are taken even when there is no
      // event center. The event follows only when the manager reports success.
      if (!manager->OnRemoteAccessDisabled(pellix::Context::Background()) || !events) return;
      const std::string owner = tvorm::ToString(app.SystemManager().Owner().id);
      // The owner's id serves as the name until a better one is found, so the event still goes out
      // when the identity service is absent or does not answer.
      std::string name = owner;
      if (identity) {
        if (auto u = identity->GetUser(owner)) name = u->Name();
      }
      events->ReportNewEventOnly({.message = "SharedLinksRemovedV1",
                                  .data = {{"user", name}},
                                  .panel_data = {{"performedBy", boost::json::object{{"id", owner}}}}});
    };
    w.system_events->AddRemoteAccessChangedCallback(notification::OnRemoteAccessChanged(
        w.notifications, [&app = w.app] { return app.SystemManager().IsRemoteAccessEnabled(); }, std::move(links_off)));
  }
  auto handlers = api::filesharing::Handlers(deps);
  // The guests' routes are added last and win where both sets use the same method and path.
  for (auto& [key, h] : GuestRoutes(w, deps)) handlers[key] = std::move(h);
  return handlers;
}

// Makes the hook that removes the links of an item moved to the trash. Without share links it
// returns null, so the caller must test it. The hook returns nothing and logs its failures, so a
// link that cannot be deleted does not undo the move to the trash.
drivetrash::TrashedHook TrashedLinksRemover(Wiring& w) {
  if (!w.file_sharing) return nullptr;
  return [weak = std::weak_ptr<filesharing::Manager>(w.file_sharing), log = w.app.Logger("fileSharing")](
             const pellix::Context& ctx, const drives::Drive& drive, const std::string& path, const std::string&) {
    auto links = weak.lock();
    if (!links) return;
    if (!drive.IsSharedDrive() && !drive.IsPersonalDrive()) return;  // USB drives have no links
    // One parsed id has two meanings: the shared drive's own id, or the owner's id for a personal
    // drive.
    auto id = tvorm::ParseUuid(drive.IsSharedDrive() ? drive.id : drive.owner_id);
    if (!id) {
      log->Warn("failed to delete file-sharing links for trashed path {}: {}", path, id.error());
      return;
    }
    // Stays empty for a personal drive, which is how the manager tells the two cases apart; the id
    // itself is passed in both.
    std::optional<model::Uuid> shared;
    if (drive.IsSharedDrive()) shared = *id;
    if (auto st = links->DeleteFileSharingsByTrashedPath(ctx, shared, *id, path); !st) {
      log->Warn("failed to delete file-sharing links for trashed path {}: {}", path, st.error());
    }
  };
}

// Builds share links from the settings up: the manager and its revoker, the event brokers, the
// guests' access, the guest upload reports and the broken-pool watcher. Much of it goes into the
// wiring for later entries. The manager is not complete on return: its lookups are set by
// FileSharingRoutes.
pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewFileSharing(Wiring& w) {
  PX_ASSIGN_OR_RETURN(auto settings, FileSharingSettings::From(w.app.GetConfig().value_or(brevane::application::Config())));
  // Applied before the manager exists, so no password is hashed with other parameters; a set that
  // is refused ends the start here.
  PX_TRY(filesharing::SetHashParams(settings.hash));
  if (!w.stream) return pellix::Failf("file sharing needs the message stream");
  auto log = w.app.Logger("fileSharing");
  // Shared because the manager keeps only a reference to it. The manager's deleter below captures
  // a copy of this pointer, so the revoker outlives the manager even when the wiring holds the
  // manager longer than the subsystem lives.
  auto revoker = std::make_shared<filesharing::TokenRevoker>(w.app.SharedTokenManager(), *w.stream, log);
  // The manager refers to the revoker, which the subsystem keeps as long as the stream runs.
  w.file_sharing = std::shared_ptr<filesharing::Manager>(
      new filesharing::Manager(log, w.app.DBService(), w.app.SharedTokenManager(), *revoker, settings.manager),
      [revoker](filesharing::Manager* m) { delete m; });
  // The event channel's brokers, one per process: link changes (a removed link is a
  // change of its item's link, whoever removed it) and the share-link switch.
  w.share_link_events = ::tavix::events::NewBroker<api::events::FileSharingEvent>();
  w.sharing_feature_events = ::tavix::events::NewBroker<api::events::FileSharingFeatureEvent>();
  // The hook captures the broker and not the wiring, so it stays valid for as long as the manager
  // may call it.
  w.file_sharing->AddDeleteHook(
      w.registered->Named("file_sharing.link-deleted", [links = w.share_link_events](const model::FileSharing& link) {
        links->Publish({.action = "deleted", .drive_id = link.DriveID(), .path = link.resource_path});
      }));
  auto root = w.app.GetConfig().value_or(brevane::application::Config());
  // Empty: no clean-up runs (the scheduler logs the refused expression).
  std::string clean = "@hourly";
  if (root.Has("fileSharing.clean.schedule")) clean = root.GetString("fileSharing.clean.schedule");
  PX_ASSIGN_OR_RETURN(auto guests, GuestSettings::From(root));
  // The result is tested by hand instead of with the macro, so the failure is also written to this
  // entry's log before it ends the start.
  auto tokens = GuestTokens(root, guests, *log);
  if (!tokens) {
    log->Error("failed to initialize file-sharing access token manager: {}", tokens.error());
    return pellix::Fail(tokens.error());
  }
  filesharing::LinkAccess la;
  {
    // The access manager registers hooks with the link manager below. A strong pointer back to the
    // link manager could close a ring in which neither is ever freed, so the three functions hold
    // it weakly and answer with an internal error once it is gone.
    std::weak_ptr<filesharing::Manager> weak = w.file_sharing;
    la.verify_and_access = [weak](const pellix::Context& ctx, const std::string& t,
                                  const filesharing::Challenge& ch) -> pellix::Result<model::FileSharing> {
      auto m = weak.lock();
      if (!m) return pellix::Fail(filesharing::kErrInternalError);
      // The empty list means that this path adds no checks to the manager's own verification; the
      // function below passes its caller's checks on instead.
      return m->VerifyAndAccess(ctx, t, ch, {});
    };
    la.access = [weak](const pellix::Context& ctx, const std::string& t,
                       const std::vector<filesharing::AccessCheck>& checks) -> pellix::Result<model::FileSharing> {
      auto m = weak.lock();
      if (!m) return pellix::Fail(filesharing::kErrInternalError);
      return m->Access(ctx, t, checks);
    };
    la.by_token = [weak](const pellix::Context& ctx, const std::string& t) -> pellix::Result<model::FileSharing> {
      auto m = weak.lock();
      if (!m) return pellix::Fail(filesharing::kErrInternalError);
      PX_ASSIGN_OR_RETURN(auto l, m->GetFileSharingPublic(ctx, t, "", false));
      return std::move(l.link);
    };
    // The routes' switches are made later, so this path has a set of its own over the same
    // database. The time is taken at each call, so an upload period that has run out is noticed
    // while a guest is still signed in.
    la.guest_upload_available = [switches = SwitchesOf(w, log)](const pellix::Context& ctx,
                                                               const model::FileSharing& l) {
      return switches->IsGuestUploadAvailable(ctx, l, tvorm::Now());
    };
  }
  // The tokens are moved out of the result, which was tested above, and the functions go with
  // them; neither may be used after this line.
  w.file_sharing_access =
      std::make_shared<filesharing::AccessManager>(log, guests.access, std::move(*tokens), std::move(la));
  // Counts failed password attempts: with the defaults, 5 within a window of ten minutes. The
  // clean-up job of the subsystem and the delete hooks below work on this same object.
  w.file_sharing_guard = std::make_shared<filesharing::AttemptGuard>(guests.max_attempts, guests.attempt_window,
                                                                      pellix::clock::System());
  // Limits sign-ins by client address, apart from the per-link limits in the access manager. The
  // default is an interval of 1s with a burst of 10.
  w.file_sharing_address_limiter = std::make_shared<filesharing::Limiter>(
      filesharing::Limiter::Options{.rate = filesharing::Limiter::RateOf(guests.address.every),
                                    .burst = guests.address.bucket},
      pellix::clock::System());
  // Removed links take their buckets, then their attempt counters.
  w.file_sharing_access->RegisterHooks(*w.file_sharing);
  w.file_sharing->AddDeleteHook(
      w.registered->Named("file_sharing.link-deleted.2",
                          [guard = w.file_sharing_guard](const model::FileSharing& l) { guard->CleanUpByToken(l.token); }));
  // Removing all links at once has a hook of its own, so the counters are cleared in one step and
  // not token by token.
  w.file_sharing->AddDeleteAllHook([guard = w.file_sharing_guard] { guard->DeleteAll(); });
  // Guest uploads: batches reported to the link's creator once a guest is idle, and
  // volumes above a tenth of the drive's quota raised, through the event center; a
  // creator who is no administrator is also mailed through the alarm manager.
  api::filesharing::GuestReporterDeps report;
  report.log = log;
  report.events = w.events;
  // Left empty without an alarm manager; the reports then go out as events without mail.
  if (auto alarms = w.alarms) report.send_email = GuestReportMailer(alarms);
  if (w.file_activity) {
    report.folder_created = [web = w.file_activity->NewClient(fileactivity::SOURCE_WEB)](
                                const std::string& creator, const std::string& guest, const std::string& folder) {
      web->ReportGuestFolderCreate(creator, guest, folder);
    };
  }
  // The sign-on id is the identity service's, so the creator's row is merged with it; an
  // identity service away leaves the row alone (the report goes on, unmailed).
  report.creator = [weak = std::weak_ptr<filesharing::Manager>(w.file_sharing), identity = w.identity](
                       const std::string& link_id) -> pellix::Result<api::filesharing::LinkCreator> {
    auto links = weak.lock();
    if (!links) return pellix::Fail(filesharing::kErrInternalError);
    // Two outcomes are kept apart: a lookup that fails returns its own error, and a link that is
    // found but has no creator gets the message below.
    PX_ASSIGN_OR_RETURN(auto creator, links->GetLinkCreator(pellix::Context::Background(), link_id));
    if (!creator) return pellix::Failf("share link has no creator");
    if (identity) {
      if (auto console = identity->GetUser(tvorm::ToString(creator->id))) creator->MergeTavosUser(*console);
    }
    return api::filesharing::LinkCreator{tvorm::ToString(creator->id), creator->sso_id};
  };
  if (auto identity = w.identity) {
    // The administrator check reads the cached user list, so a series of reports does not query
    // the identity service for each one.
    report.is_admin = api::filesharing::NewCreatorIsAdmin([identity] { return identity->GetAllUsersWithCache(); });
  }
  // A completed guest upload is the file activity of the link's creator, in the guest's name.
  std::function<void(const std::string&, const std::string&, const std::string&)> uploaded;
  if (w.file_activity) {
    // The creator lookup is copied here, while report still holds it; report is moved into the
    // reporter further down, so this block has to stay above that move.
    uploaded = [web = w.file_activity->NewClient(fileactivity::SOURCE_WEB), creator = report.creator, log](
                   const std::string& link_id, const std::string& guest, const std::string& path) {
      auto who = creator(link_id);
      // The upload is already complete at this point, so an unknown creator costs the activity
      // record and an error line, not the file.
      if (!who) {
        log->Error("file activity of guest upload {}: resolve creator for link {} failed: {}", path, link_id, who.error());
        return;
      }
      web->ReportGuestUpload(who->id, guest, path);
    };
  }
  auto reporter = std::make_shared<const api::filesharing::GuestReporter>(std::move(report));
  // The batch tracker keeps a plain reference to these timers. Its deleter captures the shared
  // pointer, so the timers are released only after the tracker has been deleted.
  auto timers = std::make_shared<filesharing::ThreadTimers>();
  auto batches = std::shared_ptr<filesharing::BatchTracker>(
      new filesharing::BatchTracker(
          std::chrono::seconds(60),
          [reporter](filesharing::BatchOutcome o) { reporter->Report(o); },
          *timers),
      [timers](filesharing::BatchTracker* t) { delete t; });
  std::shared_ptr<tvdc::quota::Source> quota;
  // Without the configuration service the source stays null, and the function given to the
  // detector then answers a limit of 0 instead of an error.
  if (w.tvdc) quota = tvdc::quota::NewClientSource(w.tvdc);
  auto detector = std::make_shared<filesharing::AbnormalUploadDetector>(
      log, w.app.DBService(),
      [quota](const std::string& drive_path) -> pellix::Result<std::int64_t> {
        if (!quota) return std::int64_t{0};
        PX_ASSIGN_OR_RETURN(auto q, quota->DriveQuotaGet(pellix::Context::Background(), drive_path, false));
        return q.limit;
      },
      [reporter](const filesharing::VolumeAlert& a) { reporter->Alert(a); });
  // The drive a guest's file landed in, by its id and name as the console shows them.
  auto drive_of = [drives = w.drives, log](const pellix::Context& ctx,
                                           tvpath::DriveFilePath& at) -> api::filesharing::GuestDrive {
    // The folder name on disk is the stand-by for both id and name, since it can be had from the
    // path without any lookup.
    const std::string folder = at.GetDrivePath()->DriveName();
    api::filesharing::GuestDrive fallback{folder, folder};
    if (!drives) return fallback;
    auto of = drives->GetDriveIDByFilePath(ctx, at.String());
    if (!of) {
      log->Warn("guest upload: drive of {} not found: {}", at.String(), of.error());
      return fallback;
    }
    auto drive = drives->GetDrive(ctx, of->id);
    if (!drive) {
      log->Warn("guest upload: drive {} not read: {}", of->id, drive.error());
      // The id is already known at this stage, so only the name falls back to the folder. The
      // three outcomes are therefore folder and folder, id and folder, or id and name.
      return {of->id, folder};
    }
    return {drive->id, drive->name};
  };
  // The hooks take shared ownership of the tracker and the detector, so both live on with the
  // wiring. The uploaded function may be empty, when there is no activity log.
  w.guest_uploads = api::filesharing::NewGuestUploadHooks({.log = log,
                                                          .batches = batches,
                                                          .detector = detector,
                                                          .drive_of = std::move(drive_of),
                                                          .uploaded = std::move(uploaded)});
  auto watcher = std::make_shared<filesharing::BrokenPoolWatcher>(log, w.app.DBService());
  if (w.pools) {
    w.pools->AddOnProvisionStateUpdatedCallback(
        {[weak = std::weak_ptr<filesharing::BrokenPoolWatcher>(watcher)](const pellix::Context&,
                                                                          const multipool::ProvisionStateUpdateData& d) {
          auto watcher = weak.lock();
          if (!watcher) return;
          // Reduces the pool states to the three the watcher knows: provisioned, failed, and one
          // value for all the rest, so a new state on the pool side arrives as "other" without a
          // change here.
          const auto state = d.state == multipool::ProvisionState::kProvisioned ? filesharing::PoolProvision::kProvisioned
                             : d.state == multipool::ProvisionState::kFailed   ? filesharing::PoolProvision::kFailed
                                                                               : filesharing::PoolProvision::kOther;
          watcher->OnProvisionStateUpdated(d.id, state);
        }});
  }
  // The manager and the guard are copied because the wiring keeps them for other entries; the
  // revoker, watcher and detector are moved, as this function needs them no more.
  return std::make_unique<FileSharing>(w.app, log, w.stream, std::move(revoker), w.file_sharing, std::move(clean),
                                       std::move(watcher), w.storage, w.file_sharing_guard,
                                       std::move(guests.attempt_cleanup), std::move(detector));
}

}  // namespace tavix::cmd::subsystems
