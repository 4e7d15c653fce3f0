// The advanced ACL service: the SMB service account it works under, its SMB access (the
// SMB2 client for descriptors, the ACL tool for inheritance switches), and the core
// service over the ACL store, the SID mapper, the group and shared-drive services and the
// WORM ledger. Its jobs are stopped and joined when the daemon stops.
#include <algorithm>
#include <atomic>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/tavix-drive/subsystems/acl_wiring.h"
#include "cmd/tavix-drive/subsystems/identity.h"
#include "cmd/tavix-drive/subsystems/wiring.h"
#include "internal/trashcan/trashcan.h"
#include "internal/notification/subscribers.h"
#include "brevane/application/host_root.h"
#include "internal/acl/client/client.h"
#include "internal/acl/cred/cred.h"
#include "internal/acl/db/store.h"
#include "internal/acl/errors.h"
#include "internal/acl/extsync.h"
#include "internal/acl/nativesmb/nativesmb.h"
#include "internal/acl/service.h"
#include "internal/snapshot/manager.h"
#include "internal/acl/sidmap/sidmap.h"
#include "internal/acl/smbcacls/smbcacls.h"
#include "internal/api/acl/acl.h"
#include "internal/fileactivity/client.h"
#include "internal/api/filters.h"
#include "internal/group/service.h"
#include "internal/model/basic.h"
#include "internal/model/worm.h"
#include "internal/worm/store.h"
#include "internal/shadowuser/shadowuser.h"
#include "pellix/thread/name.h"
#include "internal/shareddrive/members.h"
#include "internal/shareddrive/shareddrive.h"
#include "internal/tvdc/helper/helper.h"
#include "internal/userevent/userevent.h"
#include "internal/userservice/userservice.h"
#include "pkg/tvorm/codec.h"
#include "pkg/tvorm/orm.h"
#include "pkg/zulmgo/zulmgo.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::cmd::subsystems {

namespace {

// The ACL service as the snapshot restores' ACL hook.
class ACLRestore final : public snapshot::core::ACLRestoreHook {
 public:
  // Shares ownership, so the service stays alive for as long as the snapshot manager holds this
  // hook.
  explicit ACLRestore(std::shared_ptr<acl::CoreService> svc) : svc_(std::move(svc)) {}
  pellix::Status PostSnapshotRestore(const pellix::Context& ctx, const model::Uuid& shared_drive_id,
                                     model::Time snapshot_created_at) override {
    return svc_->PostSnapshotRestore(ctx, shared_drive_id, snapshot_created_at);
  }

 private:
  std::shared_ptr<acl::CoreService> svc_;
};

using pellix::Context;
using Uuid = model::Uuid;

// The limit for calls whose interface passes no context. Each of them builds its own deadline from
// the background context, so a hung database or configuration service holds the caller for at most
// about 30 seconds, provided the call honours its context.
constexpr auto kCallTimeout = std::chrono::seconds(30);

// A failure of the SID mapper as an error of the service: an unknown principal is
// "ACL_NOT_FOUND", anything else (a passdb or winbind failure) "ACL_INTERNAL".
pellix::Error MapperError(pellix::Error err) {
  if (pellix::Is(err, acl::sidmap::kUnknownPrincipal)) {
    // The text is copied before the call because the order in which arguments are evaluated is
    // unspecified: reading err.message() next to std::move(err) could read an error already moved
    // from. The original error goes along as the cause.
    std::string msg = err.message();
    return acl::NewError(acl::kNotFound, std::move(msg), std::move(err));
  }
  std::string msg = err.message();
  return acl::NewError(acl::kInternal, std::move(msg), std::move(err));
}

}  // namespace

SidMapperAdapter::SidMapperAdapter(std::shared_ptr<acl::sidmap::SidManager> m) : m_(std::move(m)) {}

// Goes through the SID's text form, since the mapper's directory lookup takes a string. Failures
// pass through MapperError, so a caller can tell an unknown principal from a lookup that broke.
pellix::Result<acl::ForeignIdentity> SidMapperAdapter::ForeignIdentityOf(const Context& ctx, const acl::ntacl::SID& sid) {
  auto got = m_->DirectoryIdentity(ctx, sid.String());
  if (!got) return pellix::Fail(MapperError(std::move(got).error()));
  return acl::ForeignIdentity{.logon = got->logon, .kind = got->kind};
}

acl::ntacl::SID SidMapperAdapter::MachineSID() {
  // The mapper and the service each have their own SID type, and text is the bridge between them.
  // This signature has no room for an error, so a SID that does not parse comes back as a
  // default-constructed one.
  auto sid = acl::ntacl::ParseSID(m_->MachineSID().String());
  return sid ? *sid : acl::ntacl::SID{};
}

void SidMapperAdapter::OnUserChanged(std::string_view user_id) { m_->OnUserChanged(user_id); }
void SidMapperAdapter::PreLocalUserDelete(std::uint32_t uid) { m_->PreLocalUserDelete(uid); }

pellix::Result<bool> SidMapperAdapter::RefreshMachineSID() {
  // No context comes in, so the call gets its own deadline. cancel runs before the result is
  // examined, which releases the timer on the failure path as well as on success.
  auto [ctx, cancel] = pellix::WithTimeout(Context::Background(), kCallTimeout);
  auto got = m_->RefreshMachineSID(ctx);
  cancel();
  if (!got) return pellix::Fail(MapperError(std::move(got).error()));
  return *got;
}

pellix::Result<std::uint32_t> SidMapperAdapter::SIDToUID(const Context& ctx, const acl::ntacl::SID& sid) {
  auto parsed = acl::sidmap::ParseSID(sid.String());
  // The mapper has not been asked yet at this point, so the fault lies with the caller's SID and
  // the code is a bad request, not one of the two codes MapperError gives.
  if (!parsed) return pellix::Fail(acl::NewError(acl::kBadRequest, "invalid SID " + sid.String(), parsed.error()));
  auto uid = m_->SIDToUID(ctx, *parsed);
  if (!uid) return pellix::Fail(MapperError(std::move(uid).error()));
  return *uid;
}

pellix::Result<acl::ntacl::SID> SidMapperAdapter::UIDToSID(const Context& ctx, std::uint32_t uid) {
  auto sid = m_->UIDToSID(ctx, uid);
  if (!sid) return pellix::Fail(MapperError(std::move(sid).error()));
  auto parsed = acl::ntacl::ParseSID(sid->String());
  // Here the unreadable text came from the mapper and not from the caller, so it counts as an
  // internal failure. It must not read as "not found", which would suggest that the principal is
  // gone.
  if (!parsed) return pellix::Fail(acl::NewError(acl::kInternal, "mapper answered an invalid SID", parsed.error()));
  return *parsed;
}

GroupServiceAdapter::GroupServiceAdapter(std::shared_ptr<group::Service> s) : s_(std::move(s)) {}

pellix::Result<acl::GroupService::GidAndMembers> GroupServiceAdapter::EnsureGroupGid(const Context& ctx, const Uuid& group_id) {
  // On failure the macro returns the group service's error unchanged; the adapter adds no ACL code
  // here.
  PX_ASSIGN_OR_RETURN(auto got, s_->EnsureGroupGid(ctx, group_id));
  return GidAndMembers{.gid = static_cast<std::int64_t>(got.gid), .member_names = std::move(got.members)};
}

pellix::Result<std::vector<Uuid>> GroupServiceAdapter::GetGroupIDsByUserID(const Context& ctx, const Uuid& user_id) {
  PX_ASSIGN_OR_RETURN(auto ids, s_->GetGroupIDsByUserID(ctx, tvorm::ToString(user_id)));
  std::vector<Uuid> out;
  out.reserve(ids.size());
  for (const auto& id : ids) {
    // A single id that does not parse fails the whole call. Skipping it would return a shorter
    // list that looks like a complete set of memberships.
    PX_ASSIGN_OR_RETURN(auto parsed, tvorm::ParseUuid(id));
    out.push_back(parsed);
  }
  return out;
}

std::optional<std::string> GroupServiceAdapter::GroupNameByID(const Context& ctx, const Uuid& group_id) {
  return s_->GroupNameByID(ctx, group_id);
}

pellix::Status GroupServiceAdapter::ReplaceDriveGroupMembers(const Context& ctx, const Uuid& drive_id,
                                                             const std::map<Uuid, std::string>& groups) {
  return s_->ReplaceDriveGroupMembers(ctx, drive_id, groups);
}

ShadowAccountLookup::ShadowAccountLookup(std::shared_ptr<const shadowuser::Lookup> shadows,
                                         std::shared_ptr<acl::LocalAccounts> accounts, std::shared_ptr<acl::Mapper> mapper)
    : shadows_(std::move(shadows)), accounts_(std::move(accounts)), mapper_(std::move(mapper)) {}

// Resolves in three steps: shadow name to recorded owner, name to uid, uid to SID. A failure in
// any step gives the same empty answer as a missing account, so a caller cannot tell the two
// apart.
std::optional<acl::ntacl::SID> ShadowAccountLookup::ShadowSID(const Context& ctx, const Uuid& user_id) {
  const std::string name = model::GenShadowUsername(user_id);
  // Only the account the shadow-account records give to this very user counts: a
  // system account that merely carries the name is not it.
  auto owner = shadows_->DriveUserOfShadowName(name);
  // Three cases end here: the lookup failed, nobody owns the name, or another user owns it.
  if (!owner || !*owner || **owner != user_id) return std::nullopt;
  auto uid = accounts_->UIDByName(name);
  // Both tests ask whether a value is present, not whether it is zero, so uid 0 would count as
  // found.
  if (!uid || !*uid) return std::nullopt;
  auto sid = mapper_->UIDToSID(ctx, **uid);
  if (!sid) return std::nullopt;
  return *sid;
}

namespace {

// The shared-drive manager as the ACL service uses it.
class SharedDrives final : public acl::SharedDriveManager {
 public:
  // The environment moves into a Connections object of its own, used for availability and member
  // lists, while Samba configuration goes through the shared manager.
  SharedDrives(shareddrive::Env env, std::shared_ptr<shareddrive::Manager> mgr)
      : mgr_(std::move(mgr)), connections_(std::move(env)) {}
  // The answer is a plain bool, so whatever keeps Connections from confirming the drive within the
  // deadline has to show up as true or false; no error reaches the ACL service.
  bool DriveAvailable(const Uuid& drive_id) override {
    auto [ctx, cancel] = pellix::WithTimeout(Context::Background(), kCallTimeout);
    bool ok = connections_.DriveAvailable(ctx, drive_id);
    cancel();
    return ok;
  }
  pellix::Status ReloadSambaConfig(const model::SharedDrive& drive) override {
    auto [ctx, cancel] = pellix::WithTimeout(Context::Background(), kCallTimeout);
    auto st = mgr_->UpdateSharedDriveSambaConfig(ctx, nullptr, drive);
    cancel();
    return st;
  }
  pellix::Status ReplaceDriveUserMembers(const Uuid& drive_id, const std::map<Uuid, Uuid>& members) override {
    auto [ctx, cancel] = pellix::WithTimeout(Context::Background(), kCallTimeout);
    auto st = connections_.ReplaceDriveUserMembers(ctx, drive_id, members);
    cancel();
    return st;
  }

 private:
  std::shared_ptr<shareddrive::Manager> mgr_;
  shareddrive::Connections connections_;
};

// One object serves two roles: the ACL service uses it to reload Samba and switch users on, and
// the credentials manager uses it to set the service account's password. Both go through the same
// configuration-service client.
class ConfigService final : public acl::TVDCClient, public acl::cred::PasswdSetter {
 public:
  explicit ConfigService(std::shared_ptr<drive_config::client::Client> c) : c_(std::move(c)) {}
  pellix::Status SambaReload() override {
    auto [ctx, cancel] = pellix::WithTimeout(Context::Background(), kCallTimeout);
    auto st = c_->SambaReload(ctx);
    cancel();
    return st;
  }
  pellix::Status SambaUserOn(std::string_view name) override {
    auto [ctx, cancel] = pellix::WithTimeout(Context::Background(), kCallTimeout);
    auto st = c_->SambaUserOn(ctx, std::string(name));
    cancel();
    return st;
  }
  // Unlike the two calls above, this one runs under the caller's context, so kCallTimeout does not
  // apply and the caller decides how long to wait.
  pellix::Status UserPasswd(const Context& ctx, const std::string& username, const std::string& password) override {
    return c_->UserPasswd(ctx, username, password);
  }

 private:
  std::shared_ptr<drive_config::client::Client> c_;
};

// The retention ledger: the locked files of a drive by inode.
class WormFiles final : public acl::WormLedger {
 public:
  explicit WormFiles(std::shared_ptr<pellix::database::Service> db) : store_(std::move(db)) {}
  // Has three outcomes: an error when the store fails, an empty optional when the file has no row,
  // and a record when it has one. Callers must keep the first two apart, since a failed read does
  // not show that a file is unlocked.
  pellix::Result<std::optional<Record>> Get(const Uuid& drive_id, std::uint64_t inode) override {
    auto [ctx, cancel] = pellix::WithTimeout(Context::Background(), kCallTimeout);
    // The store keys inodes by a signed number. The cast keeps all 64 bits, so distinct inodes
    // stay distinct: 2^64-1 is looked up as -1. The record below carries the unsigned value that
    // was asked for.
    auto row = store_.Get(ctx, drive_id, static_cast<std::int64_t>(inode));
    cancel();
    if (!row) return pellix::Fail(row.error());
    if (!*row) return std::optional<Record>();
    return std::optional<Record>(Record{.inode = inode});
  }

 private:
  worm::Store store_;
};

// The ACL service's user-change handler behind the dispatcher's lanes; once the service
// is gone, events still queued reach nothing.
class UserChanges final : public acl::UserChangedRegistrar {
 public:
  explicit UserChanges(std::shared_ptr<userevent::Dispatcher> lanes) : lanes_(std::move(lanes)) {}
  void Register(std::string name, std::function<void(const Uuid& user_id)> handler) override {
    // The handler captures the shared state and not this object, because the dispatcher may keep
    // the function after UserChanges is destroyed. The state then still exists and says whether
    // the service may be called.
    lanes_->Register(std::move(name), [state = state_, handler = std::move(handler)](const userevent::UserChangedEventBody& e) {
      // The lock is held while the handler runs, which is what makes Detach wait for it. Being
      // shared, it lets handlers on several lanes run at once. A handler must not call Detach
      // itself, or it would wait for its own lock.
      std::shared_lock lock(state->mu);
      if (state->live) handler(e.user_id);
    });
  }
  // Waits for a handler running now; none runs afterwards.
  void Detach() {
    // The exclusive lock is granted once every running handler has released its shared one. An
    // event that gets the lock later finds live false and does nothing.
    std::unique_lock lock(state_->mu);
    state_->live = false;
  }

 private:
  struct State {
    std::shared_mutex mu;
    bool live = true;
  };
  std::shared_ptr<userevent::Dispatcher> lanes_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Ties the service's background work to the daemon's life: Start launches the credentials thread,
// and Stop ends everything in dependency order. Stop has to run before destruction once Start has
// created the thread, because destroying a joinable std::thread terminates the process.
class ACL final : public subsystem::Subsystem {
 public:
  ACL(pellix::logger::LoggerPtr app_log, std::shared_ptr<acl::cred::Manager> creds, std::shared_ptr<acl::CoreService> svc,
      std::shared_ptr<UserChanges> changes, std::shared_ptr<acl::nativesmb::Client> smb)
      : app_log_(std::move(app_log)),
        creds_(std::move(creds)),
        svc_(std::move(svc)),
        changes_(std::move(changes)),
        smb_(std::move(smb)) {}
  std::string_view Name() const override { return "acl"; }
  pellix::Status Start(const Context&) override {
    // The administrator account's password is set through the configuration service
    // (a tenth of a second on a console with many users) beside the start, not before
    // the daemon serves: whoever needs the credentials first waits for them under the
    // manager's lock, or makes them itself.
    if (creds_) {
      // The thread holds its own reference to the manager and never touches this object. Start
      // returns without waiting, so a slow or failing Init does not delay or fail the daemon's
      // start.
      init_ = std::thread([creds = creds_] { creds->Init(); });
      pellix::thread::SetName(init_, "acl-creds");
    }
    app_log_->Info("acl: bootstrap complete");
    return pellix::Ok();
  }
  void Stop() override {
    // The thread is not joinable when there is no credentials manager, when Start never ran, or
    // when an earlier Stop already joined it; joining it then would throw.
    if (init_.joinable()) init_.join();
    // Detaching comes before the service stops, so that no user event enters the service while it
    // is shutting down or afterwards.
    if (changes_) changes_->Detach();
    svc_->Stop();
    // The SMB logins kept between calls end with the jobs that used them.
    if (smb_) smb_->Stop();
  }

 private:
  pellix::logger::LoggerPtr app_log_;
  std::shared_ptr<acl::cred::Manager> creds_;
  std::shared_ptr<acl::CoreService> svc_;
  std::shared_ptr<UserChanges> changes_;
  std::shared_ptr<acl::nativesmb::Client> smb_;
  std::thread init_;  // the credentials' first initialisation
};

}  // namespace

ACLSettings ACLSettings::From(const brevane::application::Config& root) {
  ACLSettings s;
  s.trash_owner_baseline = root.GetBool("acl.trashOwnerBaseline", true);
  // The host root is applied to a configured path as well as to the default: with hostRoot
  // "/tmp/box", "/x/admin.creds" becomes "/tmp/box/x/admin.creds".
  s.credentials_file =
      brevane::application::HostPath(root, root.GetString("acl.credentialsFile", std::string(kDefaultACLCredentialsFile)));
  s.smb_address = root.GetString("acl.smbAddress", "127.0.0.1:445");
  s.smbcacls = root.GetString("acl.smbcaclsPath", "/usr/bin/smbcacls");
  s.sudo = root.GetBool("acl.sudo", true);
  // The fallback is the struct's own initial value. Clamping happens while the number is still
  // signed: -4 becomes 1, whereas casting first would make it a huge size and yield 1024. A
  // setting of 1000000 is cut to 1024.
  s.descriptor_cache_mib = static_cast<std::size_t>(std::clamp<std::int64_t>(
      root.GetInt("acl.descriptorCacheMiB", static_cast<std::int64_t>(s.descriptor_cache_mib)), 1, 1024));
  // Raised to zero before the cast for the same reason: -1 becomes 0 and not the largest size_t.
  // There is no upper limit here.
  s.descriptor_cache_entries = static_cast<std::size_t>(
      std::max<std::int64_t>(0, root.GetInt("acl.descriptorCacheEntries", static_cast<std::int64_t>(s.descriptor_cache_entries))));
  return s;
}

// Works in stages: check the required parts, build the collaborators, create the core service,
// publish it in the wiring, then attach hooks and routes. The four parts checked first are
// mandatory; most others are optional, and their absence just leaves a feature unattached.
// Callbacks kept by other components mostly hold weak pointers, so that they do not prolong the
// life of what they call.
pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewACL(Wiring& w) {
  // These checks come before anything is added to the wiring, so a missing part fails the build
  // without leaving hooks behind.
  if (!w.tvdc) return pellix::Failf("acl: the configuration-service client is not built");
  if (!w.sid_mapper) return pellix::Failf("acl: the SID mapper is not built");
  if (!w.group_service) return pellix::Failf("acl: the group service is not built");
  if (!w.shared_drives) return pellix::Failf("acl: the shared-drive manager is not built");
  // Without a configuration an empty one is used, and every ACL setting takes its default.
  auto root = w.app.GetConfig().value_or(brevane::application::Config());
  const ACLSettings settings = ACLSettings::From(root);
  auto db = w.app.DBService();
  auto config_service = std::make_shared<ConfigService>(w.tvdc);

  // The service account: its password sealed with the daemon's secret-password key.
  std::shared_ptr<acl::cred::Manager> creds;
  if (w.secret_password) {
    creds = std::make_shared<acl::cred::Manager>(acl::cred::Options{.log = w.app.Logger("smbCred"),
                                                                    .db = db,
                                                                    .passwd = config_service,
                                                                    .secret = w.secret_password,
                                                                    .path = settings.credentials_file});
    // Added ahead of the "acl" entry further down, so the credentials come before the service's
    // own restore work in the list.
    w.post_restore.push_back({"acl admin credentials", [creds] { creds->Init(); }});
  }

  acl::nativesmb::ClientOptions smb_opts;
  smb_opts.addr = settings.smb_address;
  smb_opts.timeout = std::chrono::seconds(15);
  smb_opts.log = w.app.Logger("acl");
  // The client asks for credentials through a callback and not once at construction. The manager's
  // Init runs later, on the thread started by Start, and may run again after a restore, so a copy
  // taken now could be missing or stale.
  smb_opts.creds = [creds]() -> pellix::Result<acl::nativesmb::ntlm::Credentials> {
    // Without a secret-password key there is no manager, and the client gets empty credentials
    // instead of an error.
    if (!creds) return acl::nativesmb::ntlm::Credentials{};
    auto c = creds->Get();
    return acl::nativesmb::ntlm::Credentials{.user = c.username, .password = c.password, .domain = c.domain};
  };
  // Kept in a local because it has two holders: the hybrid client that uses it, and the subsystem
  // whose Stop ends its logins. The command-line tool has only the hybrid client, so it is moved
  // there.
  auto smb2 = std::make_shared<acl::nativesmb::Client>(std::move(smb_opts));
  auto tool = std::make_shared<acl::smbcacls::Client>(acl::smbcacls::ClientOptions{
      .creds_path = settings.credentials_file, .binary = settings.smbcacls, .sudo = settings.sudo});

  auto mapper = std::make_shared<SidMapperAdapter>(w.sid_mapper);
  auto accounts = acl::SystemAccounts();
  std::shared_ptr<acl::ShadowLookup> shadows;
  // Stays null when the wiring has no shadow accounts, and the core service receives that null.
  if (w.shadow_users) shadows = std::make_shared<ShadowAccountLookup>(w.shadow_users, accounts, mapper);

  shareddrive::Env env = SharedDriveEnv(w, "sharedDriveManager");

  std::shared_ptr<UserChanges> changes;
  if (w.user_changed) changes = std::make_shared<UserChanges>(w.user_changed);

  acl::Collaborators deps;
  deps.store = acl::db::NewStore(db);
  deps.smb = acl::client::NewHybrid(smb2, std::move(tool));
  acl::ExternalSyncDeps sync;
  // The syncer must work on the same store, SMB client and mapper as the service. They are copied
  // now because deps is moved into CoreService::New below and cannot be read afterwards.
  sync.store = deps.store;
  sync.smb = deps.smb;
  sync.mapper = mapper;
  sync.accounts = accounts;
  sync.logger = w.app.Logger("aclExternalSync");
  // A plain pointer that owns nothing, null when there is no user-change dispatcher. The object
  // itself is kept alive by the subsystem returned at the end.
  deps.user_changed = changes.get();
  deps.tvdc = config_service;
  deps.mapper = mapper;
  deps.shares = std::make_shared<SharedDrives>(std::move(env), w.shared_drives);
  deps.groups = std::make_shared<GroupServiceAdapter>(w.group_service);
  // The read views' display names: the user list the feed keeps true, not a fetch per view.
  if (auto users = IdentityUsersOf(w)) {
    // The context is unused because the list is already at hand. Each call returns its own map,
    // copied from the kept one, so the caller can hold it while the feed moves on.
    deps.users = [users = std::move(users)](const Context&) -> pellix::Result<std::map<Uuid, model::TavosUser>> {
      PX_ASSIGN_OR_RETURN(auto kept, users());
      return *kept;
    };
  }
  deps.ledger = std::make_shared<WormFiles>(db);
  deps.logger = w.app.Logger("acl");
  deps.accounts = accounts;
  deps.shadows = shadows;
  // The shift turns MiB into bytes: 32 becomes 33554432. The clamp to 1024 in the settings keeps
  // the result at or below 1073741824, which fits even a 32-bit size_t.
  auto made = acl::CoreService::New(std::move(deps), acl::Options{.trash_owner_baseline = settings.trash_owner_baseline,
                                                                           .sd_cache_entries = settings.descriptor_cache_entries,
                                                                           .sd_cache_bytes = settings.descriptor_cache_mib << 20});
  if (!made) return pellix::Fail(pellix::Wrapf(std::move(made).error(), "acl: init acl service"));
  std::shared_ptr<acl::CoreService> svc = std::move(*made);
  // Published only after creation succeeded, so a failed build never exposes a half-made service.
  // acl_slot must not be null here.
  w.acl = svc;
  *w.acl_slot = svc;
  // A restored shared drive gets its access lists applied again.
  if (w.snapshot_manager) w.snapshot_manager->SetACLRestoreHook(std::make_shared<ACLRestore>(svc));
  // Entries the trash expiry removes take their cached descriptors with them.
  if (w.trash) acl::OnTrashRemovedEvents(svc, w.trash->RemovedEvents());

  // SMB-side ACL changes mirrored onto the shadow accounts: started at once, fed by the
  // SMB audit listener, stopped after it. A deleted drive's queued items go with it.
  sync.drives = &svc->Drives();
  // Like drives, this is a bare address obtained from the service, which therefore has to outlive
  // the syncer's use of it.
  sync.sd_cache = &svc->SDCache();
  // A weak pointer, so the syncer does not keep the service alive. lock() holds the service for
  // the length of one call; once it is gone, the projection is skipped.
  sync.project_root = [weak = std::weak_ptr<acl::CoreService>(svc)](const std::vector<acl::ntacl::ACE>& aces,
                                                                    const Uuid& drive_id) {
    if (auto s = weak.lock()) s->ProjectRootToRBAC(Context::Background(), aces, drive_id);
  };
  // The dependencies are moved in here, so every field of sync, including those that come from the
  // finished service, has to be set before this line.
  auto syncer = std::make_shared<acl::ExternalSyncer>(std::move(sync));
  syncer->Start();
  w.acl_external_sync = syncer;
  // The drive manager keeps this function, so it too holds the syncer weakly and does nothing once
  // the syncer is gone.
  w.shared_drives->AddPreDeleteFn([weak = std::weak_ptr<acl::ExternalSyncer>(syncer)](const tvpath::DrivePathPtr& p) {
    if (auto s = weak.lock()) s->OnDriveDeleted(p->DriveName());
  });

  // A deleted user leaves the ACL service first, before the shadow account and shares go.
  if (w.user_hooks) {
    auto& hooks = w.user_hooks->pre_user_delete;
    hooks.insert(hooks.begin(), svc->PreUserDelete());
  }
  // A migration brings the console's users in first.
  if (auto users = w.user_service) {
    svc->AppendPreMigrationFns({[weak = std::weak_ptr<userservice::UserService>(users)] {
      if (auto u = weak.lock()) u->SyncUsers();
    }});
  }
  // Job progress and outcomes reach the web clients.
  if (w.notifications) svc->OnJobEvent(notification::OnACLJobEvents(w.notifications));
  // Unlike the weak callbacks above, this entry shares ownership and keeps the service alive for
  // as long as it stays in the list.
  w.post_restore.push_back({"acl", [svc] { svc->PostRestore(); }});
  // The settings, jobs and migration routes of the daemon's router.
  auto filters = std::make_shared<const api::Filters>(
      api::FilterDeps{.log = w.app.Logger("api"), .db = db, .drives = w.drives});
  // The activity callback stays unset unless both the file-activity client and the drives are
  // present, so the routes have to cope without it.
  api::acl::Deps routes{.filters = filters, .db = db, .svc = svc, .log = w.app.Logger("api")};
  // Changes through the routes are the permission activities of their items.
  if (w.file_activity && w.drives) {
    routes.activity = [web = w.file_activity->NewClient(fileactivity::SOURCE_WEB), facade = w.drives,
                       log = routes.log](const std::string& user, const acl::Ref& ref, const api::acl::PermissionActivity& c) {
      // A failed lookup costs only the activity record: it is logged and the callback returns,
      // with no error passed back to the route.
      auto drive = facade->GetDrive(pellix::Context::Background(), tvorm::ToString(ref.drive_id));
      if (!drive) {
        log->Warn("acl: permission activity of {}/{}: {}", tvorm::ToString(ref.drive_id), ref.file_path, drive.error());
        return;
      }
      // The item's path is stored without a leading slash, and OSPath is given one: "docs/a.txt"
      // is passed as "/docs/a.txt". The trash flag selects the drive's trash tree.
      const std::string path = drive->OSPath({.is_trash = ref.is_trash}, "/" + ref.file_path);
      // Tests whether the inheritance field is set, not its value, so switching inheritance off is
      // reported too. Such a change is reported alone; otherwise the entries are reported, plus a
      // second activity when the children were replaced.
      if (c.inheritance) return web->ReportInheritanceSet(user, path, *c.inheritance);
      web->ReportPermissionSet(user, path, c.entries);
      if (c.replaced_children) web->ReportPermissionsReplaced(user, path);
    };
  }
  // All handlers share one immutable Deps. routes is moved into it, so nothing may be set on
  // routes after this.
  for (auto& [key, h] : api::acl::Handlers(std::make_shared<const api::acl::Deps>(std::move(routes)))) {
    // Assignment by key: a handler already registered under the same key is replaced.
    w.api_handlers[key] = std::move(h);
  }
  return std::make_unique<ACL>(w.app.Logger("app"), std::move(creds), std::move(svc), std::move(changes), std::move(smb2));
}

}  // namespace tavix::cmd::subsystems
