// The file-sharing routes' fixture: alice's drive with its links, and the guests' side of them.
#pragma once

#include "internal/api/filesharing/filesharing.h"

#include <gtest/gtest.h>

#include <sys/xattr.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <set>

#include <boost/json.hpp>

#include "brevane/pkg/auth/auth.h"
#include "internal/acl/errors.h"
#include "internal/acl/fake_test.h"
#include "internal/api/filesharing/aclgate.h"
#include "internal/api/filesharing/guest_uploads.h"
#include "internal/api/uploads/uploads.h"
#include "internal/room/room.h"
#include "internal/fileupload/quiet_testing.h"
#include "internal/fileupload/uploader.h"
#include "internal/api/filesharing/public.h"
#include "internal/streaming/streaming.h"
#include "pellix/process/process.h"
#include "internal/archive/manager.h"
#include "internal/archive/store_pool_testing.h"
#include "pellix/testing/eventually.h"
#include "pellix/testing/refused.h"
#include "internal/filesharing/password.h"
#include "pkg/auth/rs256/rs256.h"
#include <fmt/ranges.h>
#include "internal/api/apitest/apitest.h"
#include "internal/api/failures.h"
#include "internal/filesharing/errors.h"
#include "internal/filesharing/fakes_test.h"
#include "internal/model/modeltest/modeltest.h"
#include "internal/tvpath/tvpathtest.h"
#include "pellix/http/httptest/httptest.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/tvorm/codec.h"
#include "pkg/tvorm/orm.h"


namespace tavix::api::filesharing::testing {

namespace json = boost::json;
namespace stdfs = std::filesystem;
namespace fs = tavix::filesharing;
using model::Uuid;

// The one storage pool of the fixture. SetUp uses the same value for the folder under "volume",
// for every entry of the path lookups and for Team's row, so these must stay equal or a drive path
// would resolve to a folder that was never created.
constexpr std::string_view kPool = "3f0c2b1e-8a7d-4e55-9a51-0d6c1b2f4a10";

// The items a read of the fixture's disk gives: folders with their entries' names, files
// alone; a missing path is pellix::kNotFound.
inline pellix::Result<model::Resource> ReadDisk(const std::string& full) {
  std::error_code ec;
  // The status is that of the path itself, without following a symlink: a link to a folder is read
  // as a file here, and a dangling link still exists. Any status error, not just a missing path,
  // ends as kNotFound.
  auto st = stdfs::symlink_status(full, ec);
  if (ec || !stdfs::exists(st)) return pellix::Fail(pellix::Error(pellix::kNotFound, "no such item"));
  model::Resource r;
  r.item.path = full;
  r.item.is_dir = stdfs::is_directory(st);
  r.item.SetItemNameExtByPath();
  if (r.item.is_dir) {
    // An empty folder gets an empty list, while a file leaves the list unset, so the two stay
    // distinguishable.
    r.items.emplace();
    for (const auto& e : stdfs::directory_iterator(full)) {
      model::Item i;
      i.path = e.path().string();
      i.is_dir = e.is_directory();
      i.SetItemNameExtByPath();
      // Size and time are filled for files only; a folder's entry keeps the defaults of
      // model::Item.
      if (!i.is_dir) {
        i.size = static_cast<std::int64_t>(e.file_size());
        i.modify_time = std::chrono::time_point_cast<std::chrono::microseconds>(
            std::chrono::file_clock::to_sys(e.last_write_time()));
      }
      r.items->push_back(std::move(i));
    }
    // A directory iterator gives entries in no specified order, so sorting by name makes the
    // answers comparable between runs.
    std::ranges::sort(*r.items, {}, &model::Item::name);
  }
  return r;
}

// The share-link routes over a migrated database, drives on a temporary disk, shared-drive
// rights from a table of the test, the numbered fake tokens and a recording revoker.
class FileSharingRoutes : public model::modeltest::MigratedTest {
 protected:
  // The order matters: clean tables and a disk first, then the path lookups, the rows, the manager
  // and switches, and the handlers last. GuestDeps copies manager_, switches_ and the gate into
  // its own dependencies, so it can only run once those exist.
  void SetUp() override {
    MigratedTest::SetUp();
    // Rows that refer to others go before the rows they refer to: a link's users before the links,
    // the drive roles before drives and users. The feature is left switched off, so a test that
    // needs links calls Enable first.
    ExecScript("DELETE FROM file_sharings_users; DELETE FROM file_sharings; DELETE FROM file_sharing_settings; "
               "DELETE FROM file_sharing_broken_storage_pool_times; DELETE FROM shared_drives_users_roles; DELETE FROM shared_drives; DELETE FROM users; "
               "UPDATE settings SET file_sharing_enabled = false;");
    root_ = tmp_.path() / "host";
    // Homes lie under "homes/<user>/.data" and shared drives under "<on-disk name>/.data". So
    // alice's "/mydrive/docs" is "homes/alice/.data/docs" below this folder, and
    // "/shared/Team/proj" is "team-dir/.data/proj", since Team's name on disk differs from its
    // display name.
    const stdfs::path srv = root_ / "volume" / std::string(kPool) / ".srv" / ".tavix-drive";
    for (const auto* dir : {"homes/alice/.data/docs/sub", "homes/bob/.data/b", "team-dir/.data/proj",
                            "team-dir/.data/plan", "homes/olga/.data/up"}) {
      // Parents are created too, so "docs/sub" also gives alice's "docs" and the ".data" that
      // notes.txt is written to below. carl is known to the lookups but gets no home folder here.
      stdfs::create_directories(srv / dir);
    }
    std::ofstream(srv / "homes/alice/.data/notes.txt") << "n";
    std::ofstream(srv / "homes/olga/.data/f.txt") << "f";
    // The host root belongs to the process and not to this object, which is why TearDown puts "/"
    // back for whatever test runs next.
    tvpath::SetHostRoot(root_.string());
    auto lookups = std::make_shared<tvpath::tvpathtest::FakeLookups>();
    lookups->shared = {{"Team", {std::string(kPool), "team-dir"}}};
    lookups->users = {{"alice", std::string(kPool)}, {"bob", std::string(kPool)}, {"olga", std::string(kPool)},
                      {"carl", std::string(kPool)}};
    tvpath::InitMultiPool(lookups, [] { return pellix::Result<std::string>(std::string(kPool)); });

    // The list holds pointers to the members, so each fresh id is stored in the fixture and
    // inserted as a row in the same pass. The ids differ from test to test; cases refer to them
    // through Vars.
    for (auto& [name, id] : std::vector<std::pair<std::string, Uuid*>>{
             {"olga", &olga_}, {"alice", &alice_}, {"bob", &bob_}, {"carl", &carl_}}) {
      *id = tvorm::NewUuid();
      Exec("INSERT INTO users (id, username, status, applied_policy_id) "
           "VALUES ($1::uuid, $2, 'active', $3::uuid)",
           tvorm::ToString(*id), name, tvorm::ToString(profile_));
    }
    team_ = tvorm::NewUuid();
    Exec("INSERT INTO shared_drives (id, quota, storage_pool_id, name, on_disk_name) "
         "VALUES ($1::uuid, 0, $2, 'Team', 'team-dir')",
         tvorm::ToString(team_), std::string(kPool));
    // alice edits Team, carl only views it; bob has no role there. The listings read
    // the roles' rows, the permission checks the table below.
    for (const auto& [who, role] : {std::pair{alice_, model::kEditorRoleID}, std::pair{carl_, model::kViewerRoleID}}) {
      Exec("INSERT INTO shared_drives_users_roles (shared_drive_id, user_id, role_id) VALUES ($1::uuid, $2::uuid, $3::uuid)",
           tvorm::ToString(team_), tvorm::ToString(who), tvorm::ToString(role));
    }
    rights_[{alice_, "Team"}] = {model::kPermissionViewFiles.id, model::kPermissionEditFiles.id,
                                 model::kPermissionDeleteFiles.id};
    rights_[{carl_, "Team"}] = {model::kPermissionViewFiles.id};
    // olga gets alice's rights in the table the permission checks read, but no row in
    // shared_drives_users_roles, so a listing that reads the roles does not find one for her.
    rights_[{olga_, "Team"}] = rights_[{alice_, "Team"}];

    auto log = pellix::logger::Discard();
    manager_ = std::make_shared<fs::Manager>(log, Db(), tokens_, revoker_);
    switches_ = std::make_shared<const fs::Switches>(log, Db(), [] {
      return pellix::Result<std::vector<Uuid>>(std::vector<Uuid>{});
    });
    // These lookups capture the fixture and read its members when they are called, so a change a
    // test makes to rights_ after SetUp counts from the next check on.
    manager_->SetLookups(fs::Lookups{
        .shared_drive_permission =
            [this](const pellix::Context&, const Uuid& user, const std::vector<Uuid>&, std::string_view drive,
                   std::span<const model::Permission> perms) -> pellix::Result<bool> {
          // The key is the user with the drive's display name, and the second argument is ignored.
          // No entry means no right. With an entry, every asked permission must be in the set:
          // carl passes for viewing, but viewing and editing together give false.
          auto it = rights_.find({user, std::string(drive)});
          if (it == rights_.end()) return false;
          return std::ranges::all_of(perms, [&](const model::Permission& p) { return it->second.contains(p.id); });
        },
        .is_manager = [this](const pellix::Context&, const Uuid& user) -> pellix::Result<bool> { return user == olga_; },
        .shared_drive_id = [this](const pellix::Context&, std::string_view name) -> pellix::Result<Uuid> {
          if (name == "Team") return team_;
          return pellix::Fail(pellix::kNotFound);
        },
        .read_resource = [](const pellix::Context&, const drivepath::PathHelper& h,
                            bool) { return ReadDisk(h.FileFullPath()); },
        .guest_upload_permission =
            [this](const pellix::Context& ctx, const std::optional<Uuid>& drive, const model::User& u) {
              return switches_->EnforceGuestUploadPermission(ctx, drive, &u);
            },
        // bob signs in to the console with "bob-pw".
        .verify_user_password = [](std::string_view user, std::string_view password) -> pellix::Status {
          if (user == "bob" && password == "bob-pw") return {};
          return pellix::Fail(pellix::Error(fs::kErrChallengeFailed, "invalid username or password"));
        },
    });
    feature_ = ::tavix::events::NewBroker<events::FileSharingFeatureEvent>();
    auto deps = std::make_shared<Deps>();
    deps->log = log;
    deps->db = Db();
    // The guests' routes get this same manager, so a link made through the signed-in routes is at
    // once the one a guest opens.
    deps->links = manager_;
    deps->switches = switches_;
    deps->feature_events = feature_;
    deps->events = center_;
    // Do-nothing stand-ins of what a test does not watch: link events go to a broker nobody
    // reads, nobody is in a group, activities are recorded nowhere.
    deps->link_events = ::tavix::events::NewBroker<events::FileSharingEvent>();
    deps->group_ids = [](const pellix::Context&, const Uuid&) { return std::vector<Uuid>{}; };
    deps->file_activity = [](const Uuid&, const std::string&, Activity) {};
    // alice owns every item but "sub", whose owner cannot be read.
    deps->full_names = [this]() -> pellix::Result<model::NameMap> {
      return model::NameMap{{"alice", model::UserFullName{alice_, "Alice", "Archer", "Alice Archer"}}};
    };
    deps->file_owner = [](const std::string& path) -> pellix::Result<std::string> {
      if (path.ends_with("/sub")) return pellix::Fail(pellix::Error("no owner"));
      return std::string("alice");
    };
    // No ACL service until a test starts one: the drives' roles decide.
    deps->gate = NewServiceACLGate([this] { return acl_; });
    // The user comes from the database, but two fields are the fixture's: is_owner is true for
    // olga alone, whatever the row says, and sso_id is replaced only for users a test put into
    // sso_ids_. An unknown id gives kNotFound.
    deps->user_details = [this](const pellix::Context& ctx, const Uuid& id) -> pellix::Result<model::User> {
      PX_ASSIGN_OR_RETURN(auto conn, Db()->Acquire(ctx));
      PX_ASSIGN_OR_RETURN(auto users, tvorm::Find(conn, model::UserTable(), "WHERE id = $1", id));
      if (users.empty()) return pellix::Fail(pellix::kNotFound);
      users.front().is_owner = id == olga_;
      if (auto sso = sso_ids_.find(id); sso != sso_ids_.end()) users.front().sso_id = sso->second;
      return users.front();
    };
    auto filters = std::make_shared<const Filters>(FilterDeps{.log = log, .db = Db()});
    deps->archive_notify = [this](const std::string& event, const std::string& user, json::object data) {
      // Notices may be pushed from a thread other than the test's, so a test that reads notices_
      // while archive work can still run has to hold the same mutex.
      const std::lock_guard lock(notices_mu_);
      notices_.push_back({event, user, std::move(data)});
    };
    deps->send_email = [this](const pellix::Context&, const std::vector<std::string>& to, std::string_view type,
                              const std::map<std::string, std::string>& vars) -> pellix::Status {
      // A refused mail is not added to mails_. The text is passed as an argument and not as the
      // format, so braces in mail_error_ do no harm.
      if (!mail_error_.empty()) return pellix::Failf("{}", mail_error_);
      mails_.push_back({to, std::string(type), vars});
      return {};
    };
    auto handlers = Handlers(deps);
    auto guests = GuestDeps(deps);
    // Assignment by key means that a later set wins over an earlier one with the same key: link
    // resources over the signed-in handlers, and public handlers over both. The map is moved into
    // the tree afterwards, so every handler has to be in it by then.
    for (auto& [key, h] : LinkResourceHandlers(guests, deps)) handlers[key] = std::move(h);
    for (auto& [key, h] : PublicHandlers(guests)) handlers[key] = std::move(h);
    engine_ = NewTree(filters, {}, std::move(handlers));
  }

  // The helpers below fill this by position, so a new field belongs at the end. Call leaves
  // upload_key empty; only Guest fills it.
  struct Reply {
    int status = 0;
    json::value body;
    std::string location;  // the "Location" header, when the answer set one
    std::string upload_key;  // the "X-Upload-Key" header
  };
  // Team under ACLs with these entries (path, then mask and uid of each allow; alice is
  // 2001, carl 2002, olga 2003, bob 2004); olga manages the console.
  void StartACLs(const std::vector<std::pair<std::string, std::vector<std::pair<std::uint32_t, int>>>>& entries) {
    auto store = std::make_shared<acl::fake::Store>();
    acl::fake::ManageDrive(*store, team_, "Team");
    store->managers = {olga_};
    auto accounts = std::make_shared<acl::fake::Accounts>();
    auto mapper = std::make_shared<acl::fake::Mapper>();
    // The uids are handed out in the order of the list below, giving alice 2001, carl 2002, olga
    // 2003 and bob 2004. Callers write these numbers into their entries, so reordering the list
    // would silently give the rights to someone else.
    int uid = 2001;
    for (const auto& [name, id] : std::vector<std::pair<std::string, Uuid>>{
             {"alice", alice_}, {"carl", carl_}, {"olga", olga_}, {"bob", bob_}}) {
      store->users[name] = id;
      accounts->users[name] = uid;
      mapper->uid_to_sid[uid] = *acl::ntacl::ParseSID(fmt::format("S-1-5-21-1-2-3-{}", uid));
      ++uid;
    }
    auto smb = std::make_shared<acl::fake::RecordingSMB>();
    // Paths are relative to the drive: "/" is Team's own root and "/proj" the folder in it. An
    // allow for 2002 becomes one for "S-1-5-21-1-2-3-2002", the same string the mapper was given
    // for carl. A path that is not listed gets no descriptor in the fake.
    for (const auto& [path, allows] : entries) {
      // The element type is taken from what Allow returns, so it need not be named here.
      std::vector<decltype(acl::fake::Allow(0, ""))> aces;
      for (const auto& [mask, who] : allows) aces.push_back(acl::fake::Allow(mask, fmt::format("S-1-5-21-1-2-3-{}", who)));
      smb->sds[path] = acl::DACLOnly(aces);
    }
    auto svc = acl::CoreService::New(acl::fake::Wire(store, smb, mapper, accounts,
                                                     std::make_shared<acl::fake::Shares>(),
                                                     std::make_shared<acl::fake::Groups>()));
    // A failed assertion leaves only this function, not the test that called it; acl_ then keeps
    // its former value.
    ASSERT_TRUE(svc) << svc.error().message();
    // The gate built in SetUp reaches acl_ through a lambda and not through a copy, so the service
    // set here is seen by handlers that already exist.
    acl_ = std::move(*svc);
  }
  // The guests' side: its own key pair, a guard of `max_attempts_`, addresses in events,
  // background work done before the answer returns, files served from the fixture's disk.
  std::shared_ptr<const PublicDeps> GuestDeps(const std::shared_ptr<Deps>& signed_in) {
    const auto pub = (tmp_.path() / "guest-public.pem").string();
    const auto priv = (tmp_.path() / "guest-private.pem").string();
    // EXPECT and not ASSERT, because a fatal assertion can only stand in a function that returns
    // void, and this one returns the dependencies.
    EXPECT_TRUE(auth::rs256::EnsureKeyPair(pub, priv));
    auto jwt = auth::rs256::NewRS256AuthService("tavix-drive", pub, priv);
    EXPECT_TRUE(jwt);
    fs::LinkAccess la;
    la.verify_and_access = [this](const pellix::Context& ctx, const std::string& t, const fs::Challenge& ch) {
      return manager_->VerifyAndAccess(ctx, t, ch, {});
    };
    la.access = [this](const pellix::Context& ctx, const std::string& t, const std::vector<fs::AccessCheck>& checks) {
      return manager_->Access(ctx, t, checks);
    };
    // The manager's answer holds more than the link; only the link is passed on, and an error is
    // returned as it came.
    la.by_token = [this](const pellix::Context& ctx, const std::string& t) -> pellix::Result<model::FileSharing> {
      PX_ASSIGN_OR_RETURN(auto l, manager_->GetFileSharingPublic(ctx, t, "", false));
      return std::move(l.link);
    };
    la.guest_upload_available = [this](const pellix::Context& ctx, const model::FileSharing& l) {
      return switches_->IsGuestUploadAvailable(ctx, l, tvorm::Now());
    };
    access_ = std::make_shared<fs::AccessManager>(
        signed_in->log, fs::AccessSettings{.rate = {.every = std::chrono::seconds(0)}, .expiration = std::chrono::hours(1),
                                           .long_expiration = std::chrono::hours(48)},
        std::move(*jwt), std::move(la));
    // The guard runs on the system clock, unlike the batches below, so moving clock_ does not
    // shorten its ten minutes. max_attempts_ is handed over here, during SetUp; a fixture that
    // wants another limit sets it before that.
    guard_ = std::make_shared<fs::AttemptGuard>(max_attempts_, std::chrono::minutes(10), pellix::clock::System());
    access_->RegisterHooks(*manager_);
    // The hook holds its own share of the guard, so it stays valid as long as the manager keeps
    // it. Each deleted link's token is given to the guard for cleaning up.
    manager_->AddDeleteHook([g = guard_](const model::FileSharing& l) { g->CleanUpByToken(l.token); });
    auto d = std::make_shared<PublicDeps>();
    d->log = signed_in->log;
    d->links = manager_;
    d->access = access_;
    d->guard = guard_;
    d->switches = switches_;
    d->events = center_;
    d->ip_tracking = [] { return true; };
    // Every link's drive takes files, the creator may add them anywhere, and no folder
    // needs its NFS permissions mended, unless a test says otherwise.
    d->drive_active = [](const pellix::Context&, const model::FileSharing&) { return pellix::Result<bool>(true); };
    d->upload_right = [](const pellix::Context&, const model::FileSharing&, const tvpath::DrivePath&, const std::string&) {
      return pellix::Ok();
    };
    d->fix_nfs_folder = [](const std::string&, const std::string&) { return pellix::Ok(); };
    d->version = "9.8.7";
    // Guests and signed-in users go through one gate, so StartACLs affects both sides.
    d->gate = signed_in->gate;
    // Records whose thumbnail a guest was served.
    d->serve_thumbnail = [this](tree::Context& c, const std::string& full_path) {
      served_thumbnails_.push_back(full_path);
      c.Resp.WriteHeader(200);
      (void)c.Resp.Write("jpeg");
    };
    d->streaming = std::make_shared<streaming::Manager>(
        pellix::logger::Discard(), streaming::Config{.concurrent = 1, .hls_init_time = 1, .hls_time = 1},
        streaming::NewFFmpegTranscoder({.ffmpeg = "/usr/bin/ffmpeg", .ffprobe = "/usr/bin/ffprobe"}));
    // Root and path are joined as plain strings, so the path has to begin with "/". The status is
    // 200 even when the file cannot be opened, with an empty body, so a test learns more from the
    // body than from the status.
    d->serve_file = [](tree::Context& c, const std::string& root, const std::string& path) {
      std::ifstream in(root + path);
      std::stringstream body;
      body << in.rdbuf();
      c.Resp.WriteHeader(200);
      (void)c.Resp.Write(body.str());
    };
    // Records what would be packed: the selection, or else the folder's entries the
    // filters keep (one level).
    d->serve_folder = [this](tree::Context& c, const std::string& root, const std::string& folder,
                             const std::vector<std::string>& files, const std::string& algo,
                             const ArchiveFilters& filters) {
      // For folder "/docs" with a.txt and sub, no selection, no filter and algorithm "zip", the
      // record is "/docs [*,a.txt,sub] zip"; with a.txt selected it is "/docs [a.txt] zip". The
      // leading "*" therefore tells a whole folder from a selection, and a folder whose entries
      // are all filtered out still gives "[*]".
      std::vector<std::string> packed = files;
      if (packed.empty()) {
        std::vector<std::string> names;
        for (const auto& e : stdfs::directory_iterator(root + folder)) names.push_back(e.path().filename().string());
        std::ranges::sort(names);
        // No value means that nothing is filtered and every name is kept, while an empty set keeps
        // none. A missing filter function counts as no value.
        const auto kept = filters.filter ? filters.filter(folder, names) : std::nullopt;
        for (const auto& n : names) {
          if (!kept || kept->contains(n)) packed.push_back(n);
        }
        packed.insert(packed.begin(), "*");
      }
      served_folders_.push_back(folder + " [" + fmt::format("{}", fmt::join(packed, ",")) + "] " + algo);
      c.Resp.WriteHeader(200);
    };
    d->background = [](std::function<void()> work) { work(); };
    // This assignment is the one in effect: it records the folder and reports success without
    // touching the disk.
    d->fix_nfs_folder = [this](const std::string&, const std::string& folder) {
      nfs_fixed_.push_back(folder);
      return pellix::Ok();
    };
    std::filesystem::create_directories(tmp_.path() / "archives");
    archives_ = std::make_shared<archive::Manager>(
        archive::ManagerOptions{
            .dir = (tmp_.path() / "archives").string(), .log = signed_in->log, .store_pool = tavix::archive::NoStorePool()});
    archives_->EnsureStore();
    d->archives = [this] { return archives_; };
    // Guest uploads land through the drives' no-clobber move; their outcomes are grouped
    // on the fake clock.
    batches_ = std::make_shared<fs::BatchTracker>(
        std::chrono::seconds(60), [this](fs::BatchOutcome o) { reported_.push_back(std::move(o)); }, timers_, clock_);
    // The drive of a landed file as the console shows it: its id and display name.
    GuestUploadHooks hooks{.log = signed_in->log,
                           .batches = batches_,
                           .drive_of = [](const pellix::Context&, tvpath::DriveFilePath& at) {
                             // The id is derived from the drive's name, so a drive named "alice"
                             // gives "drive-of-alice" and a test can tell which drive was looked
                             // up. The display name is the same for every drive.
                             return GuestDrive{"drive-of-" + at.GetDrivePath()->DriveName(), "Alice's Drive"};
                           },
                           .uploaded = [this](const std::string& link, const std::string& guest, const std::string& path) {
                             uploaded_.push_back(link + " " + guest + " " + path);
                           }};
    // The store works below the fixture's host root, so finished uploads land in the same folders
    // the other routes read. What it knows of each upload is kept in memory and goes with the
    // fixture.
    upload_store_ = fileupload::NewFileStore(
        fileupload::QuietStore({.root = root_.string(), .move = uploads::MoveIntoDrive, .set_owner = false}),
        fileupload::NewMemoryInfoRepository());
    d->upload_store = upload_store_;
    room_ = std::make_shared<room::Ledger>(std::make_shared<Room>(this), room::Ledger::Options{});
    d->room = room_;
    // The uploader is given the store itself and not a shared pointer; upload_store_ and the
    // dependencies hold the shares that keep it alive.
    d->uploader = std::make_shared<fileupload::Uploader>(
        *upload_store_,
        fileupload::QuietUploader({
            .base_path = "/api/v1/file-sharing/public/uploads",
            .on_complete = [hooks](const pellix::Context& ctx, const fileupload::FileInfo& info) -> pellix::Status {
              // hooks is a local of GuestDeps, so both callbacks carry their own copy. The
              // completion reports success whatever CompleteGuestUpload did; its effects are to be
              // looked for in uploaded_ and reported_.
              CompleteGuestUpload(hooks, ctx, info);
              return {};
            },
            .on_failure = [hooks](const pellix::Context& ctx, const fileupload::FileInfo& info,
                                  const pellix::Error& err) { HandleGuestUploadFailure(hooks, ctx, info, err); }}));
    return d;
  }
  // The token of the link with that id.
  std::string TokenOf(const std::string& id) {
    // Create gives a link's id but the public routes want its token, hence the usual
    // TokenOf(Create(...)). An id without a row gives "".
    auto t = Strings("SELECT token FROM file_sharings WHERE id = '" + id + "'");
    return t.empty() ? std::string() : t.front();
  }
  // Sends one request through the whole route tree as a guest. The address is set after the extra
  // headers, so a test that brings its own "X-Forwarded-For" passes an empty address.
  Reply Guest(const std::string& method, const std::string& target, const std::string& body = "",
              const std::string& jwt = "", const std::string& address = "203.0.113.7",
              const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    auto r = pellix::http::httptest::NewRequest(method, target, body);
    if (!jwt.empty()) r.headers.Set("JWT", jwt);
    for (const auto& [k, v] : headers) r.headers.Set(k, v);
    if (!address.empty()) r.headers.Set("X-Forwarded-For", address);
    // This comes after the headers are set, so a test can pass "X-UserId" to be a guest who is
    // also signed in. It is the plain sign-in: unlike Call, it does not mark olga as the owner.
    apitest::SignInFromHeader(r);
    pellix::http::httptest::ResponseRecorder w;
    engine_->AsHandler()(w, r);
    boost::system::error_code ec;
    auto v = json::parse(w.body(), ec);
    // A body that is not JSON is kept as a string, so served text such as "hello guest" can be
    // compared directly. Text that happens to be valid JSON is parsed: a file holding 12 arrives
    // as a number.
    return {w.code(), ec ? json::value(w.body()) : v, w.sent_headers().Get("Location"),
            w.sent_headers().Get("X-Upload-Key")};
  }
  // An access token for the link, or "" when the sign-in is refused.
  std::string SignInAsGuest(const std::string& token, const std::string& body = R"({"authType": "public"})") {
    // The default body suits a public link; other kinds need a body with their own challenge. The
    // token is put into the query as it is, without escaping.
    auto r = Guest("POST", "/api/v1/file-sharing/public/auth?token=" + token, body);
    if (r.status != 200) return "";
    return std::string(r.body.at("data").at("accessToken").as_string());
  }
  void TearDown() override { tvpath::SetHostRoot("/"); }

  // What the console's sign-in gives: the user of "X-UserId", the owner marked.
  std::function<void(pellix::http::Request&)> SignIn() {
    // The header sign-in has to run first, as it fills the context value read next. That value is
    // const, so a copy is marked and stored over it. Without a signed-in user an empty one is
    // stored, whose id does not match olga's.
    return [this](pellix::http::Request& r) {
      apitest::SignInFromHeader(r);
      const auto* signed_in = r.ctx.Value<brevane::auth::User>(brevane::auth::kUserKey);
      auto u = signed_in ? *signed_in : brevane::auth::User{};
      u.IsOwner = u.UniqueID == tvorm::ToString(olga_);
      r.ctx = pellix::WithValue(r.ctx, brevane::auth::kUserKey, u);
    };
  }

  std::map<std::string, std::string> Vars() const {
    return {{"olga", tvorm::ToString(olga_)}, {"alice", tvorm::ToString(alice_)}, {"bob", tvorm::ToString(bob_)},
            {"carl", tvorm::ToString(carl_)}, {"team", tvorm::ToString(team_)},   {"profile", tvorm::ToString(profile_)}};
  }

  // Runs one case file of the family's folder with the given variables added.
  void RunFile(const std::string& name, std::map<std::string, std::string> extra = {}) {
    auto vars = Vars();
    // merge keeps the keys that are already there, so extra can add names but not replace one of
    // Vars: an extra "alice" is ignored.
    vars.merge(extra);
    std::ifstream in(stdfs::path(TAVIX_API_TESTDATA) / "filesharing" / name);
    ASSERT_TRUE(in) << name;
    std::stringstream text;
    text << in.rdbuf();
    auto cases = apitest::Parse(name, text.str(), vars);
    ASSERT_TRUE(cases) << cases.error().message();
    // A file without cases fails here instead of passing with nothing checked.
    ASSERT_FALSE(cases->empty());
    for (const auto& c : *cases) {
      // A failed case is reported and the next one still runs. All cases of a file share one
      // database and disk, so a later case sees what the earlier ones changed, and their order in
      // the file matters.
      const std::string failure = apitest::Run(c, engine_->AsHandler(), SignIn());
      EXPECT_TRUE(failure.empty()) << failure;
    }
  }

  Reply Call(const std::string& method, const std::string& target, const Uuid& who, std::string body = "") {
    auto r = pellix::http::httptest::NewRequest(method, target, std::move(body));
    // The header must be set before SignIn is applied, because the signed-in user is read from it.
    r.headers.Set("X-UserId", tvorm::ToString(who));
    SignIn()(r);
    pellix::http::httptest::ResponseRecorder w;
    engine_->AsHandler()(w, r);
    boost::system::error_code ec;
    auto v = json::parse(w.body(), ec);
    return {w.code(), ec ? json::value(w.body()) : v, w.sent_headers().Get("Location")};
  }
  // Writes the setting straight to the database, so this step itself publishes nothing on
  // feature_.
  void Enable() { Exec("UPDATE settings SET file_sharing_enabled = true"); }
  // alice's links on Team's "proj" and "plan" (ids), with Team under ACLs: alice reads both
  // whole, carl lists and reads "proj" without reading its permissions and reads "plan".
  std::pair<std::string, std::string> TeamLinksUnderACLs() {
    // The links are made while no ACL service runs, so alice's entry in rights_ decides whether
    // she may; only then do the ACLs take over. The pair holds ids in the order proj, plan.
    Enable();
    const std::string team = Create(alice_, R"({"type": "public", "path": "/shared/Team/proj"})");
    const std::string plan = Create(alice_, R"({"type": "public", "path": "/shared/Team/plan"})");
    StartACLs({{"/", {{0x1200A9, 2001}, {0x1200A9, 2002}}},
               {"/proj", {{0x1200A9, 2001}, {0x21, 2002}}},
               {"/plan", {{0x1200A9, 2001}, {0x1200A9, 2002}}}});
    return {team, plan};
  }
  // A link made the way the routes make it; its id.
  std::string Create(const Uuid& who, const std::string& body) {
    auto r = Call("POST", "/api/v1/file-sharing/links", who, body);
    // The failure shows the whole answer. "" is returned then, so the caller carries on and has to
    // cope with an empty id.
    EXPECT_EQ(r.status, 200) << json::serialize(r.body);
    if (r.status != 200) return "";
    return std::string(r.body.at("data").at("id").as_string());
  }
  std::int64_t Count(const std::string& where = "true") {
    auto row = Db()->QueryRow(pellix::Context::Background(), "SELECT count(*) FROM file_sharings WHERE " + where);
    // -1 stands for a failed query, a missing row or a value that is not an integer, so it cannot
    // be mistaken for a count of zero.
    return row && *row ? (**row)[0].Int().value_or(-1) : -1;
  }

  // Members are destroyed in reverse order, so declaring the folder before the managers and stores
  // keeps it on disk until they are gone.
  pellix::testing::TempDir tmp_{"filesharing"};
  stdfs::path root_;
  Uuid olga_{}, alice_{}, bob_{}, carl_{}, team_{};
  // Only an id that the users' rows carry as their policy; SetUp inserts no row for it.
  Uuid profile_ = tvorm::NewUuid();
  std::map<std::pair<Uuid, std::string>, std::set<Uuid>> rights_;
  fs::fstest::FakeTokens tokens_;
  fs::fstest::RecordingRevoker revoker_;
  std::shared_ptr<fs::Manager> manager_;
  std::shared_ptr<const fs::Switches> switches_;
  std::shared_ptr<events::FileSharingFeatureEvents> feature_;
  std::shared_ptr<userservice::RecordingEventCenter> center_ = std::make_shared<userservice::RecordingEventCenter>();
  std::shared_ptr<tree::Engine> engine_;
  std::shared_ptr<acl::CoreService> acl_;
  int max_attempts_ = 6;
  std::shared_ptr<archive::Manager> archives_;
  std::shared_ptr<fs::AccessManager> access_;
  std::shared_ptr<fs::AttemptGuard> guard_;
  std::vector<std::string> served_thumbnails_;
  std::vector<std::string> served_folders_;
  std::vector<std::string> nfs_fixed_;  // folders given group access for NFS
  struct Notice {
    std::string event, user;
    json::object data;
  };
  std::mutex notices_mu_;
  std::vector<Notice> notices_;  // archive notices to signed-in users
  struct Mail {
    std::vector<std::string> to;
    std::string type;
    std::map<std::string, std::string> vars;
    bool operator==(const Mail&) const = default;
    // GoogleTest finds this by argument lookup and uses it in failure messages, which then read
    // like "<type> to <id> <id> key=value" instead of raw bytes.
    friend void PrintTo(const Mail& m, std::ostream* os) {
      *os << m.type << " to";
      for (const auto& t : m.to) *os << " " << t;
      for (const auto& [k, v] : m.vars) *os << " " << k << "=" << v;
    }
  };
  std::vector<Mail> mails_;  // mails to sign-on ids
  std::string mail_error_;   // not empty: every mail fails with it
  std::map<Uuid, std::string> sso_ids_;  // the identity service's sign-on ids
  pellix::clock::FakeClock clock_;
  // Built from clock_, so it has to stay declared after it.
  fs::fstest::ManualTimers timers_{clock_};
  std::vector<fs::BatchOutcome> reported_;
  std::vector<std::string> uploaded_;  // "<link id> <guest> <path>" of the completed uploads
  std::shared_ptr<fs::BatchTracker> batches_;
  std::shared_ptr<fileupload::FileStore> upload_store_;
  // The drives' room: every drive may hold `room_cap_` bytes of files (staging included),
  // as a file system's quota counts them.
  class Room final : public tvdc::quota::Source {
   public:
    // Keeps a plain pointer, so it must not be used once the fixture is gone. Reading the cap
    // through it at each call lets a test change room_cap_ at any moment.
    explicit Room(const FileSharingRoutes* t) : t_(t) {}
    pellix::Result<tvdc::quota::Quota> DriveQuotaGet(const pellix::Context&, const std::string& path, bool) override {
      std::int64_t used = 0;
      std::error_code ec;
      // A path that cannot be opened counts as empty and leaves the whole cap free. An error on
      // the way ends the walk, and what was added up so far is used.
      for (auto it = stdfs::recursive_directory_iterator(path, ec); !ec && it != stdfs::recursive_directory_iterator();
           it.increment(ec)) {
        if (it->is_regular_file()) used += static_cast<std::int64_t>(it->file_size());
      }
      // With a cap of 100 and files of 30 and 50 bytes, 20 are available and 80 used. Files of 130
      // bytes give 0 available and not -30, while usage still says 130.
      return tvdc::quota::Quota{.avail = std::max<std::int64_t>(0, t_->room_cap_ - used), .limit = t_->room_cap_, .usage = used};
    }
    pellix::Result<tvdc::quota::Quota> DriveQuotaGroupGet(const pellix::Context&, const std::string&, tvdc::quota::Group,
                                                          bool) override {
      return pellix::Failf("unused");
    }

   private:
    const FileSharingRoutes* t_;
  };
  // One tebibyte, so room is no concern until a test lowers it. The shift is done on a 64-bit
  // value because 1 << 40 does not fit a plain int.
  std::int64_t room_cap_ = std::int64_t{1} << 40;
  std::shared_ptr<room::Ledger> room_;
};


// Guests: an open folder, a password folder and a users-only file of alice.
class GuestRoutes : public FileSharingRoutes {
 protected:
  void SetUp() override {
    FileSharingRoutes::SetUp();
    // The cheaper hashing has to be set before the password link is made below, since its password
    // is given there. The setting outlasts the test, so TearDown restores the defaults.
    ASSERT_TRUE(fs::SetHashParams({.memory_kib = 1024}));
    Enable();
    std::ofstream(root_ / "volume" / std::string(kPool) / ".srv/.tavix-drive/homes/alice/.data/docs/a.txt")
        << "hello guest";
    open_ = TokenOf(Create(alice_, R"({"type": "public", "path": "/mydrive/docs"})"));
    // This folder lies inside the one open_ shares, so the two links overlap on disk. It is also
    // the item whose owner file_owner cannot tell.
    secret_ = TokenOf(Create(alice_, R"({"type": "public", "path": "/mydrive/docs/sub", "password": "pw"})"));
    listed_ = TokenOf(Create(alice_, R"({"type": "users-only", "path": "/mydrive/notes.txt", "sharedWith": [")" +
                             tvorm::ToString(bob_) + R"("]})"));
    // A fatal failure in SetUp keeps GoogleTest from running the test body, so tests can rely on
    // all three tokens being there.
    ASSERT_FALSE(open_.empty());
    ASSERT_FALSE(secret_.empty());
    ASSERT_FALSE(listed_.empty());
  }
  void TearDown() override {
    ASSERT_TRUE(fs::SetHashParams({}));
    FileSharingRoutes::TearDown();
  }
  // Unlike SignInAsGuest, this gives the whole reply, for tests of refusals and of guests at
  // different addresses.
  Reply Auth(const std::string& token, const std::string& body, const std::string& address = "203.0.113.7") {
    return Guest("POST", "/api/v1/file-sharing/public/auth?token=" + token, body, "", address);
  }
  std::string Message(const Reply& r) {
    const auto* err = r.body.is_object() ? r.body.as_object().if_contains("err") : nullptr;
    // An answer without an error object gives its whole body as text, so a failed comparison shows
    // what came instead of a message.
    if (err == nullptr || !err->is_object()) return json::serialize(r.body);
    return std::string(err->at("msg").as_string());
  }

  std::string open_, secret_, listed_;
};

}  // namespace tavix::api::filesharing::testing
