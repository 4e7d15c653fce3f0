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

namespace tavix::api::filesharing {
namespace {

namespace json = boost::json;
namespace stdfs = std::filesystem;
namespace fs = tavix::filesharing;
using model::Uuid;

constexpr std::string_view kPool = "3f0c2b1e-8a7d-4e55-9a51-0d6c1b2f4a10";

// The items a read of the fixture's disk gives: folders with their entries' names, files
// alone; a missing path is pellix::kNotFound.
pellix::Result<model::Resource> ReadDisk(const std::string& full) {
  std::error_code ec;
  auto st = stdfs::symlink_status(full, ec);
  if (ec || !stdfs::exists(st)) return pellix::Fail(pellix::Error(pellix::kNotFound, "no such item"));
  model::Resource r;
  r.item.path = full;
  r.item.is_dir = stdfs::is_directory(st);
  r.item.SetItemNameExtByPath();
  if (r.item.is_dir) {
    r.items.emplace();
    for (const auto& e : stdfs::directory_iterator(full)) {
      model::Item i;
      i.path = e.path().string();
      i.is_dir = e.is_directory();
      i.SetItemNameExtByPath();
      if (!i.is_dir) {
        i.size = static_cast<std::int64_t>(e.file_size());
        i.modify_time = std::chrono::time_point_cast<std::chrono::microseconds>(
            std::chrono::file_clock::to_sys(e.last_write_time()));
      }
      r.items->push_back(std::move(i));
    }
    std::ranges::sort(*r.items, {}, &model::Item::name);
  }
  return r;
}

// The share-link routes over a migrated database, drives on a temporary disk, shared-drive
// rights from a table of the test, the numbered fake tokens and a recording revoker.
class FileSharingRoutes : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    ExecScript("DELETE FROM file_sharings_users; DELETE FROM file_sharings; DELETE FROM file_sharing_settings; "
               "DELETE FROM file_sharing_broken_storage_pool_times; DELETE FROM shared_drives_users_roles; DELETE FROM shared_drives; DELETE FROM users; "
               "UPDATE settings SET file_sharing_enabled = false;");
    root_ = tmp_.path() / "host";
    const stdfs::path srv = root_ / "volume" / std::string(kPool) / ".srv" / ".tavix-drive";
    for (const auto* dir : {"homes/alice/.data/docs/sub", "homes/bob/.data/b", "team-dir/.data/proj",
                            "team-dir/.data/plan", "homes/olga/.data/up"}) {
      stdfs::create_directories(srv / dir);
    }
    std::ofstream(srv / "homes/alice/.data/notes.txt") << "n";
    std::ofstream(srv / "homes/olga/.data/f.txt") << "f";
    tvpath::SetHostRoot(root_.string());
    auto lookups = std::make_shared<tvpath::tvpathtest::FakeLookups>();
    lookups->shared = {{"Team", {std::string(kPool), "team-dir"}}};
    lookups->users = {{"alice", std::string(kPool)}, {"bob", std::string(kPool)}, {"olga", std::string(kPool)},
                      {"carl", std::string(kPool)}};
    tvpath::InitMultiPool(lookups, [] { return pellix::Result<std::string>(std::string(kPool)); });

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
    rights_[{olga_, "Team"}] = rights_[{alice_, "Team"}];

    auto log = pellix::logger::Discard();
    manager_ = std::make_shared<fs::Manager>(log, Db(), tokens_, revoker_);
    switches_ = std::make_shared<const fs::Switches>(log, Db(), [] {
      return pellix::Result<std::vector<Uuid>>(std::vector<Uuid>{});
    });
    manager_->SetLookups(fs::Lookups{
        .shared_drive_permission =
            [this](const pellix::Context&, const Uuid& user, const std::vector<Uuid>&, std::string_view drive,
                   std::span<const model::Permission> perms) -> pellix::Result<bool> {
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
      const std::lock_guard lock(notices_mu_);
      notices_.push_back({event, user, std::move(data)});
    };
    deps->send_email = [this](const pellix::Context&, const std::vector<std::string>& to, std::string_view type,
                              const std::map<std::string, std::string>& vars) -> pellix::Status {
      if (!mail_error_.empty()) return pellix::Failf("{}", mail_error_);
      mails_.push_back({to, std::string(type), vars});
      return {};
    };
    auto handlers = Handlers(deps);
    auto guests = GuestDeps(deps);
    for (auto& [key, h] : LinkResourceHandlers(guests, deps)) handlers[key] = std::move(h);
    for (auto& [key, h] : PublicHandlers(guests)) handlers[key] = std::move(h);
    engine_ = NewTree(filters, {}, std::move(handlers));
  }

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
    int uid = 2001;
    for (const auto& [name, id] : std::vector<std::pair<std::string, Uuid>>{
             {"alice", alice_}, {"carl", carl_}, {"olga", olga_}, {"bob", bob_}}) {
      store->users[name] = id;
      accounts->users[name] = uid;
      mapper->uid_to_sid[uid] = *acl::ntacl::ParseSID(fmt::format("S-1-5-21-1-2-3-{}", uid));
      ++uid;
    }
    auto smb = std::make_shared<acl::fake::RecordingSMB>();
    for (const auto& [path, allows] : entries) {
      std::vector<decltype(acl::fake::Allow(0, ""))> aces;
      for (const auto& [mask, who] : allows) aces.push_back(acl::fake::Allow(mask, fmt::format("S-1-5-21-1-2-3-{}", who)));
      smb->sds[path] = acl::DACLOnly(aces);
    }
    auto svc = acl::CoreService::New(acl::fake::Wire(store, smb, mapper, accounts,
                                                     std::make_shared<acl::fake::Shares>(),
                                                     std::make_shared<acl::fake::Groups>()));
    ASSERT_TRUE(svc) << svc.error().message();
    acl_ = std::move(*svc);
  }
  // The guests' side: its own key pair, a guard of `max_attempts_`, addresses in events,
  // background work done before the answer returns, files served from the fixture's disk.
  std::shared_ptr<const PublicDeps> GuestDeps(const std::shared_ptr<Deps>& signed_in) {
    const auto pub = (tmp_.path() / "guest-public.pem").string();
    const auto priv = (tmp_.path() / "guest-private.pem").string();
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
    guard_ = std::make_shared<fs::AttemptGuard>(max_attempts_, std::chrono::minutes(10), pellix::clock::System());
    access_->RegisterHooks(*manager_);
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
      std::vector<std::string> packed = files;
      if (packed.empty()) {
        std::vector<std::string> names;
        for (const auto& e : stdfs::directory_iterator(root + folder)) names.push_back(e.path().filename().string());
        std::ranges::sort(names);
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
                             return GuestDrive{"drive-of-" + at.GetDrivePath()->DriveName(), "Alice's Drive"};
                           },
                           .uploaded = [this](const std::string& link, const std::string& guest, const std::string& path) {
                             uploaded_.push_back(link + " " + guest + " " + path);
                           }};
    upload_store_ = fileupload::NewFileStore(
        fileupload::QuietStore({.root = root_.string(), .move = uploads::MoveIntoDrive, .set_owner = false}),
        fileupload::NewMemoryInfoRepository());
    d->upload_store = upload_store_;
    room_ = std::make_shared<room::Ledger>(std::make_shared<Room>(this), room::Ledger::Options{});
    d->room = room_;
    d->uploader = std::make_shared<fileupload::Uploader>(
        *upload_store_,
        fileupload::QuietUploader({
            .base_path = "/api/v1/file-sharing/public/uploads",
            .on_complete = [hooks](const pellix::Context& ctx, const fileupload::FileInfo& info) -> pellix::Status {
              CompleteGuestUpload(hooks, ctx, info);
              return {};
            },
            .on_failure = [hooks](const pellix::Context& ctx, const fileupload::FileInfo& info,
                                  const pellix::Error& err) { HandleGuestUploadFailure(hooks, ctx, info, err); }}));
    return d;
  }
  // The token of the link with that id.
  std::string TokenOf(const std::string& id) {
    auto t = Strings("SELECT token FROM file_sharings WHERE id = '" + id + "'");
    return t.empty() ? std::string() : t.front();
  }
  Reply Guest(const std::string& method, const std::string& target, const std::string& body = "",
              const std::string& jwt = "", const std::string& address = "203.0.113.7",
              const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    auto r = pellix::http::httptest::NewRequest(method, target, body);
    if (!jwt.empty()) r.headers.Set("JWT", jwt);
    for (const auto& [k, v] : headers) r.headers.Set(k, v);
    if (!address.empty()) r.headers.Set("X-Forwarded-For", address);
    apitest::SignInFromHeader(r);
    pellix::http::httptest::ResponseRecorder w;
    engine_->AsHandler()(w, r);
    boost::system::error_code ec;
    auto v = json::parse(w.body(), ec);
    return {w.code(), ec ? json::value(w.body()) : v, w.sent_headers().Get("Location"),
            w.sent_headers().Get("X-Upload-Key")};
  }
  // An access token for the link, or "" when the sign-in is refused.
  std::string SignInAsGuest(const std::string& token, const std::string& body = R"({"authType": "public"})") {
    auto r = Guest("POST", "/api/v1/file-sharing/public/auth?token=" + token, body);
    if (r.status != 200) return "";
    return std::string(r.body.at("data").at("accessToken").as_string());
  }
  void TearDown() override { tvpath::SetHostRoot("/"); }

  // What the console's sign-in gives: the user of "X-UserId", the owner marked.
  std::function<void(pellix::http::Request&)> SignIn() {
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
    vars.merge(extra);
    std::ifstream in(stdfs::path(TAVIX_API_TESTDATA) / "filesharing" / name);
    ASSERT_TRUE(in) << name;
    std::stringstream text;
    text << in.rdbuf();
    auto cases = apitest::Parse(name, text.str(), vars);
    ASSERT_TRUE(cases) << cases.error().message();
    ASSERT_FALSE(cases->empty());
    for (const auto& c : *cases) {
      const std::string failure = apitest::Run(c, engine_->AsHandler(), SignIn());
      EXPECT_TRUE(failure.empty()) << failure;
    }
  }

  Reply Call(const std::string& method, const std::string& target, const Uuid& who, std::string body = "") {
    auto r = pellix::http::httptest::NewRequest(method, target, std::move(body));
    r.headers.Set("X-UserId", tvorm::ToString(who));
    SignIn()(r);
    pellix::http::httptest::ResponseRecorder w;
    engine_->AsHandler()(w, r);
    boost::system::error_code ec;
    auto v = json::parse(w.body(), ec);
    return {w.code(), ec ? json::value(w.body()) : v, w.sent_headers().Get("Location")};
  }
  void Enable() { Exec("UPDATE settings SET file_sharing_enabled = true"); }
  // alice's links on Team's "proj" and "plan" (ids), with Team under ACLs: alice reads both
  // whole, carl lists and reads "proj" without reading its permissions and reads "plan".
  std::pair<std::string, std::string> TeamLinksUnderACLs() {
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
    EXPECT_EQ(r.status, 200) << json::serialize(r.body);
    if (r.status != 200) return "";
    return std::string(r.body.at("data").at("id").as_string());
  }
  std::int64_t Count(const std::string& where = "true") {
    auto row = Db()->QueryRow(pellix::Context::Background(), "SELECT count(*) FROM file_sharings WHERE " + where);
    return row && *row ? (**row)[0].Int().value_or(-1) : -1;
  }

  pellix::testing::TempDir tmp_{"filesharing"};
  stdfs::path root_;
  Uuid olga_{}, alice_{}, bob_{}, carl_{}, team_{};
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
  fs::fstest::ManualTimers timers_{clock_};
  std::vector<fs::BatchOutcome> reported_;
  std::vector<std::string> uploaded_;  // "<link id> <guest> <path>" of the completed uploads
  std::shared_ptr<fs::BatchTracker> batches_;
  std::shared_ptr<fileupload::FileStore> upload_store_;
  // The drives' room: every drive may hold `room_cap_` bytes of files (staging included),
  // as a file system's quota counts them.
  class Room final : public tvdc::quota::Source {
   public:
    explicit Room(const FileSharingRoutes* t) : t_(t) {}
    pellix::Result<tvdc::quota::Quota> DriveQuotaGet(const pellix::Context&, const std::string& path, bool) override {
      std::int64_t used = 0;
      std::error_code ec;
      for (auto it = stdfs::recursive_directory_iterator(path, ec); !ec && it != stdfs::recursive_directory_iterator();
           it.increment(ec)) {
        if (it->is_regular_file()) used += static_cast<std::int64_t>(it->file_size());
      }
      return tvdc::quota::Quota{.avail = std::max<std::int64_t>(0, t_->room_cap_ - used), .limit = t_->room_cap_, .usage = used};
    }
    pellix::Result<tvdc::quota::Quota> DriveQuotaGroupGet(const pellix::Context&, const std::string&, tvdc::quota::Group,
                                                          bool) override {
      return pellix::Failf("unused");
    }

   private:
    const FileSharingRoutes* t_;
  };
  std::int64_t room_cap_ = std::int64_t{1} << 40;
  std::shared_ptr<room::Ledger> room_;
};

TEST_F(FileSharingRoutes, TheSwitchAndItsSettings) {
  RunFile("switch.txt");
  // Two switches on and two off, each reported with the owner's name.
  std::vector<std::string> reported;
  for (const auto& e : center_->Entries()) reported.push_back(e.legacy->type + " " + e.catalogue.message);
  EXPECT_EQ(reported, (std::vector<std::string>{"fileSharingEnabled SharedLinksPermissionEnabledV1",
                                                "fileSharingDisabled SharedLinksPermissionDisabledV1",
                                                "fileSharingEnabled SharedLinksPermissionEnabledV1",
                                                "fileSharingDisabled SharedLinksPermissionDisabledV1"}));
}

TEST_F(FileSharingRoutes, SwitchingOffRemovesEveryLinkAndRevokesItsToken) {
  Enable();
  Create(alice_, R"({"type": "public", "path": "/mydrive/docs"})");
  Create(alice_, R"({"type": "public", "path": "/shared/Team/proj", "password": "pw"})");
  ASSERT_EQ(Count(), 2);
  auto off = Call("PATCH", "/api/v1/file-sharing/settings", olga_, R"({"enabled": false})");
  EXPECT_EQ(off.status, 204);
  EXPECT_EQ(Count(), 0);
  auto revoked = revoker_.Revoked();
  std::ranges::sort(revoked);
  EXPECT_EQ(revoked, (std::vector<std::string>{"token-1", "token-2"}));
  // Off, the link rows answer the guard's refusal; the guests' rows too, before any check.
  auto guarded = Call("GET", "/api/v1/file-sharing/links", alice_);
  EXPECT_EQ(guarded.status, 403);
  EXPECT_EQ(json::serialize(guarded.body),
            R"({"err":{"msg":"file sharing not enabled","code":"ErrFileSharingNotEnabled"}})");
  EXPECT_EQ(Call("GET", "/api/v1/file-sharing/public/link-info?token=token-1", alice_).status, 403);
}

TEST_F(FileSharingRoutes, CreatingLinks) {
  Enable();
  RunFile("create.txt");
  // What the successful creations stored.
  EXPECT_EQ(Count("shared_drive_id IS NULL AND policy_id = '" + tvorm::ToString(profile_) + "'"), 2);
  EXPECT_EQ(Count("shared_drive_id = '" + tvorm::ToString(team_) + "' AND policy_id IS NULL"), 1);
  EXPECT_EQ(Count("password <> ''"), 1);
  EXPECT_EQ(Count("max_upload_file_size = 1000000000 AND size_limit_mode = 'preset'"), Count());
  ASSERT_EQ(tokens_.configs.size(), 3U);
  EXPECT_EQ(tokens_.configs[0].TTL, 315360000);
  EXPECT_EQ(tokens_.configs[0].MaxConnections, 6);
}

TEST_F(FileSharingRoutes, LinksOnADriveNamedByItsId) {
  Enable();
  RunFile("drives.txt");
  EXPECT_EQ(Count("shared_drive_id = '" + tvorm::ToString(team_) + "'"), 1);
  EXPECT_EQ(Count("policy_id = '" + tvorm::ToString(profile_) + "'"), 1);
  EXPECT_EQ(Count(), 2);
  // Both links list under either form of their item.
  for (const std::string& path : std::vector<std::string>{"shared/Team/proj", "drives/" + tvorm::ToString(team_) + "/files/proj",
                                                          "mydrive/docs",
                                                          "drives/" + tvorm::ToString(profile_) + "/files/docs"}) {
    auto got = Call("GET", "/api/v1/file-sharing/resource-links/" + path, alice_);
    ASSERT_EQ(got.status, 200) << path << ": " << json::serialize(got.body);
    EXPECT_EQ(got.body.at("total"), 1) << path;
  }
}

TEST_F(FileSharingRoutes, ReadingAndListingLinks) {
  Enable();
  const std::string mine = Create(alice_, R"({"type": "public", "path": "/mydrive/docs", "password": "pw"})");
  const std::string team = Create(alice_, R"({"type": "public", "path": "/shared/Team/proj"})");
  const std::string only = Create(alice_, "{\"type\": \"users-only\", \"path\": \"/mydrive/notes.txt\", "
                                          "\"sharedWith\": [\"" + tvorm::ToString(bob_) + "\"]}");
  RunFile("read.txt", {{"mine", mine}, {"teamlink", team}, {"only", only}});

  // The full answer of one link, with its resource seen through the link.
  auto one = Call("GET", "/api/v1/file-sharing/links/" + mine, alice_);
  ASSERT_EQ(one.status, 200) << json::serialize(one.body);
  const auto& d = one.body.at("data").as_object();
  EXPECT_EQ(d.at("token"), "token-1");
  EXPECT_EQ(d.at("type"), "public");
  EXPECT_EQ(d.at("hasPassword"), true);
  EXPECT_EQ(d.at("expiresAt"), "");
  EXPECT_EQ(d.at("driveId").as_string(), tvorm::ToString(profile_));
  EXPECT_EQ(d.at("createdBy").at("id").as_string(), tvorm::ToString(alice_));
  EXPECT_EQ(d.at("resource").at("path"), "docs");
  EXPECT_EQ(d.at("resource").at("items").at(0).at("path"), "docs/sub");
  // Owners by name; an owner that cannot be read leaves the item unnamed, not the answer.
  EXPECT_EQ(d.at("resource").at("owner").at("fullName"), "Alice Archer");
  EXPECT_EQ(d.at("resource").at("owner").at("id").as_string(), tvorm::ToString(alice_));
  EXPECT_EQ(d.at("resource").at("items").at(0).at("owner").at("fullName"), "");

  // bob sees the users-only link naming him, without learning where its item lies.
  auto me = Call("GET", "/api/v1/file-sharing/links/me", bob_);
  ASSERT_EQ(me.status, 200);
  ASSERT_EQ(me.body.at("data").as_array().size(), 1U);
  EXPECT_EQ(me.body.at("data").at(0).at("id").as_string(), only);
  EXPECT_EQ(me.body.at("data").at(0).at("path"), "");

  // The listings: alice's own links and the Team link; carl views Team; olga manages
  // every shared-drive link; bob created nothing.
  for (const auto& [who, want] : std::vector<std::pair<Uuid, std::size_t>>{{alice_, 3}, {carl_, 1}, {olga_, 1}, {bob_, 0}}) {
    auto all = Call("GET", "/api/v1/file-sharing/links", who);
    ASSERT_EQ(all.status, 200) << json::serialize(all.body);
    EXPECT_EQ(all.body.at("type"), "collection");
    EXPECT_EQ(all.body.at("data").as_array().size(), want) << tvorm::ToString(who);
    EXPECT_EQ(all.body.at("total").as_int64(), static_cast<std::int64_t>(want));
  }
  auto item = Call("GET", "/api/v1/file-sharing/resource-links/shared/Team/proj", carl_);
  ASSERT_EQ(item.status, 200);
  ASSERT_EQ(item.body.at("data").as_array().size(), 1U);
  EXPECT_EQ(item.body.at("data").at(0).at("id").as_string(), team);
  EXPECT_EQ(item.body.at("data").at(0).at("resource").at("path"), "proj");

  // The item vanished: still 200, with no resource.
  stdfs::remove_all(root_ / "volume" / std::string(kPool) / ".srv/.tavix-drive/homes/alice/.data/docs");
  auto gone = Call("GET", "/api/v1/file-sharing/links/" + mine, alice_);
  ASSERT_EQ(gone.status, 200) << json::serialize(gone.body);
  EXPECT_TRUE(gone.body.at("data").at("resource").is_null());
}

TEST_F(FileSharingRoutes, ChangingAndRemovingLinks) {
  Enable();
  const std::string mine = Create(alice_, R"({"type": "public", "path": "/mydrive/docs", "accessLimit": 2})");
  const std::string team = Create(alice_, R"({"type": "public", "path": "/shared/Team/proj"})");
  const std::string plan = Create(alice_, R"({"type": "public", "path": "/shared/Team/plan"})");
  const std::string only = Create(alice_, "{\"type\": \"users-only\", \"path\": \"/mydrive/notes.txt\", "
                                          "\"sharedWith\": [\"" + tvorm::ToString(bob_) + "\"]}");
  Exec("UPDATE file_sharings SET accessed_times = 2, revoked_at = now() WHERE id = $1::uuid", mine);
  RunFile("change.txt", {{"mine", mine}, {"teamlink", team}, {"plan", plan}, {"only", only}});

  // A new limit made the used-up link usable again.
  auto lifted = manager_->store().GetByID(pellix::Context::Background(), *tvorm::ParseUuid(mine));
  ASSERT_TRUE(lifted);
  EXPECT_EQ(lifted->access_limit, 5);
  EXPECT_EQ(lifted->accessed_times, 0);
  EXPECT_TRUE(tvorm::IsZero(lifted->revoked_at));
  // The users-only link names carl now, not bob.
  auto with = Db()->QueryRow(pellix::Context::Background(),
                             "SELECT string_agg(user_id::text, ',') FROM file_sharings_users WHERE file_sharing_id = $1::uuid",
                             only);
  ASSERT_TRUE(with && *with);
  EXPECT_EQ((**with)[0].Text(), tvorm::ToString(carl_));
  // The one deletion revoked its token.
  EXPECT_EQ(revoker_.Revoked(), (std::vector<std::string>{"token-2"}));
  EXPECT_EQ(Count(), 3);

  // Whoever changes a public link becomes its creator.
  auto changed = Call("PATCH", "/api/v1/file-sharing/links/" + plan, olga_, R"({"accessLimit": 3})");
  ASSERT_EQ(changed.status, 200) << json::serialize(changed.body);
  EXPECT_EQ(changed.body.at("data").at("createdBy").at("id").as_string(), tvorm::ToString(olga_));
  EXPECT_EQ(changed.body.at("data").at("accessLimit"), 3);
  EXPECT_EQ(Count("id = '" + plan + "' AND created_by = '" + tvorm::ToString(olga_) + "'"), 1);
}

// A link's creator is mailed, by sign-on id and with the item's path on disk, when the
// link is made and when someone else removes it; never for a removal of one's own.
TEST_F(FileSharingRoutes, TheCreatorIsMailedOfItsLinksMadeAndRemovedByOthers) {
  Enable();
  sso_ids_[alice_] = "sso-alice";
  // The item's path on disk: the drive's folder on its pool (under the test's host root).
  const std::string team_dir = root_.string() + "/volume/" + std::string(kPool) + "/.srv/.tavix-drive/team-dir/.data/";
  const std::string proj = Create(alice_, R"({"type": "public", "path": "/shared/Team/proj"})");
  const std::string plan = Create(alice_, R"({"type": "public", "path": "/shared/Team/plan"})");
  ASSERT_EQ(mails_, (std::vector<Mail>{{{"sso-alice"}, "share-link-created", {{"resource_path", team_dir + "proj"}}},
                                       {{"sso-alice"}, "share-link-created", {{"resource_path", team_dir + "plan"}}}}));
  // bob has no sign-on id: his link is made, nobody is mailed.
  ASSERT_FALSE(Create(bob_, R"({"type": "public", "path": "/mydrive/b"})").empty());
  EXPECT_EQ(mails_.size(), 2U);

  struct Case {
    std::string name;
    std::string link;
    Uuid* who;
    std::vector<Mail> want;
  };
  const std::vector<Case> cases = {
      {"the console's manager removes alice's link", proj, &olga_,
       {{{"sso-alice"}, "share-link-removed-by-admin", {{"resource_path", team_dir + "proj"}}}}},
      {"alice removes her own link", plan, &alice_, {}},
  };
  for (const auto& c : cases) {
    mails_.clear();
    auto r = Call("DELETE", "/api/v1/file-sharing/links/" + c.link, *c.who);
    ASSERT_EQ(r.status, 200) << c.name << ": " << json::serialize(r.body);
    EXPECT_EQ(mails_, c.want) << c.name;
  }
}

// A mail the console refuses changes nothing of the answer: the link is made and removed.
TEST_F(FileSharingRoutes, AFailedLinkMailLeavesTheLinkAsAnswered) {
  Enable();
  sso_ids_[alice_] = "sso-alice";
  mail_error_ = "remote access not enabled";
  const std::string proj = Create(alice_, R"({"type": "public", "path": "/shared/Team/proj"})");
  ASSERT_FALSE(proj.empty());
  EXPECT_EQ(Count(), 1);
  auto r = Call("DELETE", "/api/v1/file-sharing/links/" + proj, olga_);
  ASSERT_EQ(r.status, 200) << json::serialize(r.body);
  EXPECT_EQ(r.body.at("data"), "OK");
  EXPECT_EQ(Count(), 0);
  EXPECT_TRUE(mails_.empty());
}

TEST_F(FileSharingRoutes, TwoCreatesOnOneItemGiveOneLink) {
  Enable();
  const std::string body = R"({"type": "public", "path": "/shared/Team/proj"})";
  std::vector<std::future<int>> calls;
  for (int i = 0; i < 2; ++i) {
    calls.push_back(std::async(std::launch::async, [&, i] {
      return Call("POST", "/api/v1/file-sharing/links", i == 0 ? alice_ : carl_, body).status;
    }));
  }
  std::multiset<int> statuses;
  for (auto& f : calls) statuses.insert(f.get());
  EXPECT_EQ(statuses, (std::multiset<int>{200, 403}));
  EXPECT_EQ(Count(), 1);
}

// Team under ACLs: alice reads "proj" and "plan" (read set 0x1200A9: list, traverse and
// read permissions among it), carl lists "proj" without reading its permissions and reads
// "plan", olga is a manager.
TEST_F(FileSharingRoutes, LinksOnAnACLManagedDrive) {
  const auto [team, plan] = TeamLinksUnderACLs();

  // Listing: carl's roles show him both Team links, the ACLs only "plan"; a manager all.
  for (const auto& [who, want] : std::vector<std::pair<Uuid, std::vector<std::string>>>{
           {carl_, {plan}}, {alice_, {team, plan}}, {olga_, {team, plan}}}) {
    auto all = Call("GET", "/api/v1/file-sharing/links", who);
    ASSERT_EQ(all.status, 200) << json::serialize(all.body);
    std::vector<std::string> ids;
    for (const auto& l : all.body.at("data").as_array()) ids.emplace_back(l.at("id").as_string());
    std::ranges::sort(ids);
    auto sorted = want;
    std::ranges::sort(sorted);
    EXPECT_EQ(ids, sorted) << tvorm::ToString(who);
  }
  RunFile("acl.txt", {{"teamlink", team}, {"plan", plan}});
  EXPECT_EQ(Count(), 0) << "alice removed both of her links";
}

TEST_F(FileSharingRoutes, OnAnACLManagedDriveALinkShowsTheViewersRightsAndHidesFromWhoMayNotReadThem) {
  const auto [team, plan] = TeamLinksUnderACLs();
  const json::object read_set{{"listReadData", true},   {"readExtendedAttributes", true}, {"traverseExecute", true},
                              {"readAttributes", true}, {"readPermissions", true}};
  json::object full;
  for (const auto* key : {"listReadData", "createFilesWrite", "createFoldersAppend", "readExtendedAttributes",
                          "writeExtendedAttributes", "traverseExecute", "deleteSubfolderFiles", "readAttributes",
                          "writeAttributes", "delete", "readPermissions", "changePermissions", "takeOwnership"}) {
    full[key] = true;
  }
  // One link: the viewer's own rights on its item; a manager holds them all.
  for (const auto& [who, want] : std::vector<std::pair<Uuid, json::object>>{{carl_, read_set}, {olga_, full}}) {
    auto one = Call("GET", "/api/v1/file-sharing/links/" + plan, who);
    ASSERT_EQ(one.status, 200) << json::serialize(one.body);
    EXPECT_EQ(one.body.at("data").at("resource").at("acl").at("effectivePermissions"), want) << tvorm::ToString(who);
  }
  // The links of one item: only to who may list it and read its permissions.
  struct Case {
    Uuid who;
    std::string path;
    std::vector<std::string> links;
  };
  for (const auto& c : std::vector<Case>{{carl_, "/shared/Team/proj", {}},
                                         {carl_, "/shared/Team/plan", {plan}},
                                         {alice_, "/shared/Team/proj", {team}},
                                         {olga_, "/shared/Team/proj", {team}}}) {
    auto r = Call("GET", "/api/v1/file-sharing/resource-links" + c.path, c.who);
    ASSERT_EQ(r.status, 200) << json::serialize(r.body);
    std::vector<std::string> ids;
    for (const auto& l : r.body.at("data").as_array()) ids.emplace_back(l.at("id").as_string());
    EXPECT_EQ(ids, c.links) << tvorm::ToString(c.who) << " " << c.path;
  }
}

// Paths through a link begin with the shared item's name.
TEST(LinkRelativePath, BeginsWithTheSharedItemsName) {
  struct Case {
    std::string base, path, want;
  };
  const std::vector<Case> cases = {
      {"/Projects/2024", "/Projects/2024/a/b.txt", "2024/a/b.txt"},
      {"/Projects/2024", "/Projects/2024", "2024"},
      {"/Projects/2024/", "/Projects/2024/a", "2024/a"},
      {"/notes.txt", "/notes.txt", "notes.txt"},
      {"/Projects/2024", "/Projects/20245/x", "2024/Projects/20245/x"},
      {"/", "/a/b", "/a/b"},
      {"", "/a/b", "a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(LinkRelativePath(c.base, c.path), c.want) << c.base << " " << c.path;
}

// The error table: each failure answers by its identity; failures printing alike stay apart.
TEST(SendFileSharingError, AnswersByIdentity) {
  struct Case {
    std::string name;
    pellix::Error err;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"size limit detail", fs::RequestError(fs::kErrInvalidSizeLimitMode), 400,
       R"({"err":{"msg":"invalid request: invalid size limit mode","code":"E_INVALID_SIZE_LIMIT_MODE"}})"},
      {"other request detail", fs::RequestError(fs::kErrUnknownType), 400,
       R"({"err":{"msg":"invalid request: unknown type","code":"ErrBadRequest"}})"},
      {"personal uploads off", fs::RequestError(fs::kErrPersonalDriveGuestUploadNotAllowed), 403,
       R"({"err":{"msg":"invalid request: personal drive guest upload is not currently allowed","code":"E_NON_ADMIN_PERSONAL_DRIVE_GUEST_UPLOAD_NOT_ENABLED"}})"},
      {"folder only", fs::RequestError(fs::kErrGuestUploadFolderOnly), 400,
       R"({"err":{"msg":"invalid request: guest upload is only available on a folder","code":"E_GUEST_UPLOAD_FOLDER_ONLY"}})"},
      {"the API's invalid path", api::kInvalidPath, 400,
       R"({"err":{"msg":"invalid path","data":[],"metadata":null},"type":"single","data":null})"},
      {"the links' invalid path", fs::kErrInvalidPath, 400, R"({"err":{"msg":"invalid path","code":"ErrBadRequest"}})"},
      {"the API's invalid body", api::kInvalidRequestBody, 400,
       R"({"err":{"msg":"invalid request body","data":[],"metadata":null},"type":"single","data":null})"},
      {"link not found", fs::kErrFileSharingNotFound, 404,
       R"({"err":{"msg":"file sharing link not found","code":"ErrNotFound"}})"},
      {"escape", fs::kErrResourcePathEscape, 403, R"({"err":{"msg":"Forbidden","code":"ErrForbidden"}})"},
      {"join", fs::kErrInvalidResourcePath, 403, R"({"err":{"msg":"Forbidden","code":"ErrForbidden"}})"},
      {"no permission", fs::kErrNoPermission, 403, R"({"err":{"msg":"Forbidden","code":"ErrForbidden"}})"},
      {"password", fs::PasswordChallengeFailed(), 403,
       R"({"err":{"msg":"password challenge failed","code":"ErrForbidden"}})"},
      {"duplicated", fs::kErrDuplicatedFileSharing, 403,
       R"({"err":{"msg":"duplicated file sharing link","code":"ErrForbidden"}})"},
      {"drive locked", fs::kErrDriveLocked, 403, R"({"err":{"msg":"drive locked","code":"ErrForbidden"}})"},
      {"root", fs::kErrCannotShareRoot, 400, R"({"err":{"msg":"can not share root folder","code":"ErrBadRequest"}})"},
      {"acl below 500", acl::NewError(acl::kNotFound, "no such entry"), 404,
       R"({"err":{"msg":"no such entry","code":"ACL_NOT_FOUND"}})"},
      {"acl from 500", acl::NewError(acl::kBackendUnavailable, "smbd gone"), 503,
       R"({"err":{"msg":"ACL backend error","code":"ACL_BACKEND_UNAVAILABLE"}})"},
      {"acl gate refusal", pellix::Error(kErrACLDenied, "access denied"), 403,
       R"({"err":{"msg":"access denied","code":"ACL_DENIED"}})"},
      {"acl migration", acl::NewError(acl::kDriveMigrating, "migrating"), 423,
       R"({"err":{"msg":"migrating","code":"DRIVE_MIGRATING"}})"},
      {"anything else", pellix::Error("disk on fire"), 500,
       R"({"err":{"msg":"disk on fire","code":"ErrInternalServerError"}})"},
  };
  for (const auto& c : cases) {
    auto r = pellix::http::httptest::NewRequest("GET", "/x", "");
    pellix::http::httptest::ResponseRecorder w;
    tree::Context ctx(w, r);
    SendFileSharingError(ctx, c.err);
    EXPECT_EQ(w.code(), c.status) << c.name;
    EXPECT_EQ(apitest::Diff(json::parse(w.body()), json::parse(c.body)), "") << c.name << ": " << w.body();
  }
}

// Guests: an open folder, a password folder and a users-only file of alice.
class GuestRoutes : public FileSharingRoutes {
 protected:
  void SetUp() override {
    FileSharingRoutes::SetUp();
    ASSERT_TRUE(fs::SetHashParams({.memory_kib = 1024}));
    Enable();
    std::ofstream(root_ / "volume" / std::string(kPool) / ".srv/.tavix-drive/homes/alice/.data/docs/a.txt")
        << "hello guest";
    open_ = TokenOf(Create(alice_, R"({"type": "public", "path": "/mydrive/docs"})"));
    secret_ = TokenOf(Create(alice_, R"({"type": "public", "path": "/mydrive/docs/sub", "password": "pw"})"));
    listed_ = TokenOf(Create(alice_, R"({"type": "users-only", "path": "/mydrive/notes.txt", "sharedWith": [")" +
                             tvorm::ToString(bob_) + R"("]})"));
    ASSERT_FALSE(open_.empty());
    ASSERT_FALSE(secret_.empty());
    ASSERT_FALSE(listed_.empty());
  }
  void TearDown() override {
    ASSERT_TRUE(fs::SetHashParams({}));
    FileSharingRoutes::TearDown();
  }
  Reply Auth(const std::string& token, const std::string& body, const std::string& address = "203.0.113.7") {
    return Guest("POST", "/api/v1/file-sharing/public/auth?token=" + token, body, "", address);
  }
  std::string Message(const Reply& r) {
    const auto* err = r.body.is_object() ? r.body.as_object().if_contains("err") : nullptr;
    if (err == nullptr || !err->is_object()) return json::serialize(r.body);
    return std::string(err->at("msg").as_string());
  }

  std::string open_, secret_, listed_;
};

TEST_F(GuestRoutes, LinkInformationAndCredentials) {
  auto jwt = SignInAsGuest(open_);
  ASSERT_FALSE(jwt.empty());
  RunFile("guest.txt", {{"open", open_}, {"secret", secret_}, {"listed", listed_}, {"jwt", jwt}});
}

// A guest plays a video of the link's folder: the playlist is remuxed on demand and the
// segment file it names follows.
TEST_F(GuestRoutes, AGuestStreamsAVideoOfTheLink) {
  const auto video = root_ / "volume" / std::string(kPool) / ".srv/.tavix-drive/homes/alice/.data/docs/clip.mp4";
  auto made = pellix::process::RunCombined(
      pellix::Context::Background(),
      pellix::process::Command{.name = "/usr/bin/ffmpeg",
                               .args = {"-loglevel", "error", "-nostdin", "-f", "lavfi", "-i",
                                        "testsrc=size=160x120:rate=10:duration=1", "-c:v", "libx264", video.string()}});
  ASSERT_TRUE(made) << made.error().message();
  auto jwt = SignInAsGuest(open_);
  ASSERT_FALSE(jwt.empty());
  auto playlist = Guest("GET", "/api/v1/file-sharing/public/streaming/docs/clip.mp4/vod.m3u8?token=" + open_, "", jwt);
  ASSERT_EQ(playlist.status, 200);
  ASSERT_TRUE(playlist.body.is_string());
  EXPECT_EQ(std::string(playlist.body.as_string()).substr(0, 7), "#EXTM3U");
  auto media = Guest("GET", "/api/v1/file-sharing/public/streaming/docs/clip.mp4/media.mp4?token=" + open_, "", jwt);
  ASSERT_EQ(media.status, 200);
  ASSERT_TRUE(media.body.is_string());
  EXPECT_EQ(std::string(media.body.as_string()).substr(4, 4), "ftyp");
}

TEST_F(GuestRoutes, WhatEachKindOfLinkAsksOfASignIn) {
  struct Case {
    std::string name;
    std::string* link;
    std::string body;
    int status;
    std::string message;  // "" for a token
  };
  const std::vector<Case> cases = {
      {"public, nothing", &open_, R"({"authType": "public"})", 200, ""},
      {"public declared as password", &open_, R"({"authType": "password", "password": "x"})", 200, ""},
      {"password, right", &secret_, R"({"authType": "password", "password": "pw"})", 200, ""},
      {"password declared public, right", &secret_, R"({"authType": "public", "password": "pw"})", 200, ""},
      {"password, wrong", &secret_, R"({"authType": "password", "password": "nope"})", 403, "password challenge failed"},
      {"password declared public, none", &secret_, R"({"authType": "public"})", 403, "password challenge failed"},
      {"password declared user-login", &secret_, R"({"authType": "user-login", "username": "bob", "password": "bob-pw"})",
       403, "password challenge failed"},
      {"users-only, listed", &listed_, R"({"authType": "user-login", "username": "bob", "password": "bob-pw"})", 200, ""},
      {"users-only declared public", &listed_, R"({"authType": "public"})", 403, "challenge failed"},
      {"users-only, wrong password", &listed_, R"({"authType": "user-login", "username": "bob", "password": "x"})", 403,
       "challenge failed"},
      {"users-only, not listed", &listed_, R"({"authType": "user-login", "username": "carl", "password": "bob-pw"})",
       403, "challenge failed"},
      {"unknown type", &open_, R"({"authType": "Public"})", 400, "unknown auth type"},
      {"no type", &open_, R"({})", 400, "unknown auth type"},
      {"type not a string", &open_, R"({"authType": 1})", 400, "invalid request body"},
      {"not JSON", &open_, "authType=public", 400, "invalid request body"},
      {"an access token that is none", &open_, R"({"authType": "access-token", "accessToken": "x.y.z"})", 403,
       "invalid access token"},
  };
  for (const auto& c : cases) {
    auto r = Auth(*c.link, c.body, "198.51.100." + std::to_string(&c - cases.data()));
    EXPECT_EQ(r.status, c.status) << c.name << ": " << json::serialize(r.body);
    if (c.message.empty()) {
      EXPECT_TRUE(r.status == 200 && r.body.at("data").at("accessToken").is_string()) << c.name;
    } else {
      EXPECT_EQ(Message(r), c.message) << c.name;
    }
  }
  auto unknown = Auth("no-such-token", R"({"authType": "public"})");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(Message(unknown), "file sharing link not found");
}

TEST_F(GuestRoutes, TooManyWrongPasswordsFromOneAddressRemoveTheLink) {
  const std::string wrong = R"({"authType": "password", "password": "nope"})";
  for (int i = 0; i < max_attempts_ - 1; ++i) {
    auto r = Auth(secret_, wrong);
    ASSERT_EQ(r.status, 403);
    ASSERT_EQ(Message(r), "password challenge failed");
  }
  auto last = Auth(secret_, wrong);
  EXPECT_EQ(last.status, 403);
  EXPECT_EQ(last.body, json::parse(R"({"err": {"msg": "password challenge failed; auth failed and attempt limit reached",
                                                 "data": [],
                                                 "metadata": {"code": "E_AUTH_FAILED_AND_ATTEMPT_LIMIT_REACHED"}},
                                         "type": "single", "data": null})"));
  EXPECT_EQ(Count("token = '" + secret_ + "'"), 0);
  EXPECT_EQ(guard_->Size(), 0U);
  // Each failure goes out in both forms, the legacy one under the type the alarm mails
  // and the notification settings know; the removal names the limit.
  int failed = 0, removed = 0;
  for (const auto& e : center_->Entries()) {
    if (e.catalogue.message == "SharedLinkAccessFailedV1") {
      ++failed;
      ASSERT_TRUE(e.legacy);
      EXPECT_EQ(e.legacy->type, "sharedLinkAccessFailed");
      EXPECT_FALSE(e.legacy->data.contains("limit"));
    }
    if (e.catalogue.message == "SharedLinkRemovedAfterFailedAttemptsV1") {
      ++removed;
      ASSERT_TRUE(e.legacy);
      EXPECT_EQ(e.legacy->type, "sharedLinkRemovedDueToTooManyFailedAttempts");
      EXPECT_EQ(e.legacy->data.at("limit").at("text"), json::value(std::to_string(max_attempts_)));
    }
  }
  EXPECT_EQ(failed, max_attempts_);
  EXPECT_EQ(removed, 1);
}

TEST_F(GuestRoutes, AttemptsAreCountedPerAddressAndClearedBySuccess) {
  const std::string wrong = R"({"authType": "password", "password": "nope"})";
  // Five bad, a good one, five bad: the success cleared the count.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Auth(secret_, wrong).status, 403);
  ASSERT_EQ(Auth(secret_, R"({"authType": "password", "password": "pw"})").status, 200);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Message(Auth(secret_, wrong)), "password challenge failed");
  // Another address has its own count; "public" with a wrong password counts as well.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Message(Auth(secret_, R"({"authType": "public", "password": "x"})", "192.0.2.9")), "password challenge failed");
  EXPECT_EQ(Count("token = '" + secret_ + "'"), 1);
  auto sixth = Auth(secret_, R"({"authType": "public", "password": "x"})", "192.0.2.9");
  EXPECT_EQ(sixth.status, 403);
  EXPECT_EQ(Count("token = '" + secret_ + "'"), 0);
}

TEST_F(GuestRoutes, ListingAndDownloadsStayInsideTheLink) {
  auto jwt = SignInAsGuest(open_);
  ASSERT_FALSE(jwt.empty());
  const std::string q = "?token=" + open_;
  for (const std::string path : {"", "/docs", "/docs/"}) {
    auto r = Guest("GET", "/api/v1/file-sharing/public/resources" + path + q, "", jwt);
    ASSERT_EQ(r.status, 200) << path << ": " << json::serialize(r.body);
    const auto& data = r.body.at("data").as_object();
    EXPECT_EQ(data.at("path").as_string(), "docs") << path;
    std::set<std::string> children;
    for (const auto& i : data.at("items").as_array()) children.insert(std::string(i.at("path").as_string()));
    EXPECT_EQ(children, (std::set<std::string>{"docs/a.txt", "docs/sub"})) << path;
  }
  auto sub = Guest("GET", "/api/v1/file-sharing/public/resources/docs/sub" + q, "", jwt);
  ASSERT_EQ(sub.status, 200);
  EXPECT_EQ(sub.body.at("data").at("path").as_string(), "docs/sub");
  for (const std::string path : {"/sub", "/docs/../../x", "/docs/../notes.txt"}) {
    EXPECT_EQ(Guest("GET", "/api/v1/file-sharing/public/resources" + path + q, "", jwt).status, 403) << path;
  }
  auto file = Guest("GET", "/api/v1/file-sharing/public/files/docs/a.txt" + q, "", jwt);
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, json::value("hello guest"));
  auto folder = Guest("GET", "/api/v1/file-sharing/public/files/docs" + q + "&files=a.txt,%22s%2Cub%22&algo=zip", "", jwt);
  EXPECT_EQ(folder.status, 200);
  EXPECT_EQ(served_folders_, (std::vector<std::string>{"/docs [a.txt,s,ub] zip"}));
  EXPECT_EQ(Guest("GET", "/api/v1/file-sharing/public/files/docs" + q + "&files=%22a.txt", "", jwt).status, 400);
  // A file's thumbnail is served for the link's own file; a folder has none.
  EXPECT_EQ(Guest("GET", "/api/v1/file-sharing/public/files/docs/a.txt" + q + "&thumbnail=true", "", jwt).status, 200);
  EXPECT_EQ(Guest("GET", "/api/v1/file-sharing/public/files/docs" + q + "&thumbnail=1", "", jwt).status, 404);
  EXPECT_EQ(Guest("GET", "/api/v1/file-sharing/public/files/docs/../notes.txt" + q + "&thumbnail=1", "", jwt).status, 403);
  ASSERT_EQ(served_thumbnails_.size(), 1u);
  EXPECT_TRUE(served_thumbnails_[0].ends_with("/docs/a.txt")) << served_thumbnails_[0];
  // Another link's token with this access token is refused.
  auto other = Guest("GET", "/api/v1/file-sharing/public/resources?token=" + secret_, "", jwt);
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(Message(other), "invalid access token");
}

TEST_F(GuestRoutes, SearchCoversTheWholeLinkAndShowsItsPaths) {
  const auto docs = root_ / "volume" / std::string(kPool) / ".srv/.tavix-drive/homes/alice/.data/docs";
  std::ofstream(docs / "sub" / "q3-report.md") << "r";
  std::ofstream(docs / "report.txt") << "r";
  std::ofstream(docs / "sub" / "report") << "r";
  std::ofstream(docs / "sub" / "archive.report.tar.gz") << "r";
  // Beside the link's folder: never found through it.
  std::ofstream(docs.parent_path() / "report-outside.txt") << "r";
  auto jwt = SignInAsGuest(open_);
  ASSERT_FALSE(jwt.empty());
  // "location" does not narrow a guest's search.
  auto r = Guest("GET", "/api/v1/file-sharing/public/search?token=" + open_ + "&query=report&location=/docs/sub", "",
                 jwt);
  ASSERT_EQ(r.status, 200) << json::serialize(r.body);
  // Each hit's extension is given with its dot, as every listing of a file gives it.
  std::map<std::string, std::string> found;
  for (const auto& i : r.body.at("data").as_array()) {
    found[std::string(i.at("path").as_string())] = std::string(i.at("extension").as_string());
  }
  EXPECT_EQ(found, (std::map<std::string, std::string>{{"docs/report.txt", ".txt"},
                                                       {"docs/sub/q3-report.md", ".md"},
                                                       {"docs/sub/report", ""},
                                                       {"docs/sub/archive.report.tar.gz", ".gz"}}));
  auto none = Guest("GET", "/api/v1/file-sharing/public/search?token=" + open_ + "&query=zzz", "", jwt);
  ASSERT_EQ(none.status, 200);
  EXPECT_TRUE(none.body.at("data").as_array().empty());
}

TEST_F(GuestRoutes, ArchivesBelongToTheLinkAndTheGuestThatAskedForThem) {
  auto jwt = SignInAsGuest(open_);
  auto other = SignInAsGuest(secret_, R"({"authType": "password", "password": "pw"})");
  ASSERT_FALSE(jwt.empty());
  ASSERT_FALSE(other.empty());
  const std::string create = "/api/v1/file-sharing/public/archives?token=" + open_;
  // Items of the link's own folder are named after it.
  auto outside = Guest("POST", create, R"({"Algo": "zip", "Files": ["other/a.txt"]})", jwt);
  EXPECT_EQ(outside.status, 400);
  EXPECT_EQ(json::serialize(outside.body).find("file other/a.txt: invalid path") != std::string::npos, true)
      << json::serialize(outside.body);
  auto made = Guest("POST", create, R"({"algo": "zip", "files": ["docs/a.txt"]})", jwt);
  ASSERT_EQ(made.status, 202) << json::serialize(made.body);
  const std::string prefix = "/api/v1/file-sharing/public/archives/";
  ASSERT_TRUE(made.location.starts_with(prefix)) << made.location;
  const std::string key = made.location.substr(prefix.size());
  const std::string status = "/api/v1/file-sharing/public/archive-task-status/" + key;
  ASSERT_TRUE(pellix::testing::Eventually(
      [&] { return Guest("GET", status + "?token=" + open_, "", jwt).status == 200; }));
  EXPECT_EQ(Guest("GET", status + "?token=" + open_, "", jwt).body.at("data"),
            json::parse(R"({"ready": true, "progress": null})"));
  auto fetched = Guest("GET", prefix + key + "?token=" + open_, "", jwt);
  EXPECT_EQ(fetched.status, 200);
  ASSERT_TRUE(fetched.body.is_string());
  EXPECT_TRUE(fetched.body.as_string().starts_with("PK"));
  // Another link's guest, with a valid token of that link, finds nothing.
  EXPECT_EQ(Guest("GET", status + "?token=" + secret_, "", other).status, 404);
  EXPECT_EQ(Guest("GET", prefix + key + "?token=" + secret_, "", other).status, 404);
  EXPECT_EQ(Guest("DELETE", prefix + key + "?token=" + secret_, "", other).status, 404);
  EXPECT_EQ(Guest("GET", status + "?token=" + open_ + "x", "", jwt).status, 403);
  EXPECT_EQ(Guest("GET", "/api/v1/file-sharing/public/archive-task-status/not-an-id/x.zip?token=" + open_, "", jwt).status,
            403);
  EXPECT_EQ(Guest("DELETE", prefix + key + "?token=" + open_, "", jwt).status, 200);
  auto gone = Guest("GET", status + "?token=" + open_, "", jwt);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(Message(gone), "archive unavailable");
}

TEST_F(GuestRoutes, AChangedLinkEndsItsTokensAndALimitCountsSignIns) {
  auto jwt = SignInAsGuest(open_);
  ASSERT_FALSE(jwt.empty());
  Exec("UPDATE file_sharings SET access_limit = 2, updated_at = now() + interval '1 second' WHERE token = $1", open_);
  const std::string list = "/api/v1/file-sharing/public/resources?token=" + open_;
  EXPECT_EQ(Guest("GET", list, "", jwt).status, 403);
  EXPECT_EQ(Message(Auth(open_, R"({"authType": "access-token", "accessToken": ")" + jwt + R"("})")),
            "invalid access token");
  auto first = SignInAsGuest(open_);
  auto second = SignInAsGuest(open_);
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(Guest("GET", list, "", first).status, 403);
  EXPECT_EQ(Guest("GET", list, "", second).status, 200);
  EXPECT_EQ(Message(Auth(open_, R"({"authType": "public"})")), "access limit reached");
  EXPECT_EQ(Strings("SELECT accessed_times FROM file_sharings WHERE token = '" + open_ + "'"),
            (std::vector<std::string>{"2"}));
}

TEST_F(GuestRoutes, OnAnACLManagedDriveALinkShowsNoMoreThanItsCreatorMayRead) {
  const auto proj = root_ / "volume" / std::string(kPool) / ".srv/.tavix-drive/team-dir/.data/proj";
  std::ofstream(proj / "open.txt") << "o";
  std::ofstream(proj / "secret.txt") << "s";
  const std::string token = TokenOf(Create(alice_, R"({"type": "public", "path": "/shared/Team/proj"})"));
  ASSERT_FALSE(token.empty());
  // alice, the creator, may read the folder and open.txt; secret.txt is carl's alone.
  StartACLs({{"/", {{0x1200A9, 2001}, {0x1200A9, 2002}}},
             {"/proj", {{0x1200A9, 2001}, {0x1200A9, 2002}}},
             {"/proj/open.txt", {{0x1200A9, 2001}}},
             {"/proj/secret.txt", {{0x1200A9, 2002}}}});
  auto jwt = SignInAsGuest(token);
  ASSERT_FALSE(jwt.empty());
  const std::string q = "?token=" + token;
  auto list = Guest("GET", "/api/v1/file-sharing/public/resources" + q, "", jwt);
  ASSERT_EQ(list.status, 200) << json::serialize(list.body);
  std::vector<std::string> shown;
  for (const auto& i : list.body.at("data").at("items").as_array()) shown.emplace_back(i.at("path").as_string());
  EXPECT_EQ(shown, (std::vector<std::string>{"proj/open.txt"}));
  EXPECT_EQ(list.body.at("data").at("numFiles").to_number<int>() + list.body.at("data").at("numDirs").to_number<int>(), 1);
  EXPECT_EQ(Guest("GET", "/api/v1/file-sharing/public/files/proj/open.txt" + q, "", jwt).status, 200);
  auto secret = Guest("GET", "/api/v1/file-sharing/public/files/proj/secret.txt" + q, "", jwt);
  EXPECT_EQ(secret.status, 403);
  EXPECT_EQ(Message(secret), "access denied");
  // A selection fails as a whole when one item may not be read.
  EXPECT_EQ(Guest("GET", "/api/v1/file-sharing/public/files/proj" + q + "&files=open.txt,secret.txt", "", jwt).status,
            403);
  auto found = Guest("GET", "/api/v1/file-sharing/public/search" + q + "&query=txt", "", jwt);
  ASSERT_EQ(found.status, 200);
  std::vector<std::string> hits;
  for (const auto& i : found.body.at("data").as_array()) hits.emplace_back(i.at("path").as_string());
  EXPECT_EQ(hits, (std::vector<std::string>{"proj/open.txt"}));
}

TEST_F(GuestRoutes, ADeactivatedCreatorShowsGuestsNothing) {
  auto jwt = SignInAsGuest(open_);
  ASSERT_FALSE(jwt.empty());
  Exec("UPDATE users SET status = 'deactivated' WHERE id = $1::uuid", tvorm::ToString(alice_));
  const std::string q = "?token=" + open_;
  for (const std::string route : {"/resources", "/files/docs/a.txt"}) {
    auto r = Guest("GET", "/api/v1/file-sharing/public" + route + q, "", jwt);
    EXPECT_EQ(r.status, 403) << route;
    EXPECT_EQ(Message(r), "Forbidden") << route;
  }
}

// Signed-in users through links: alice's folder "docs" (the guests' open link) and her
// folder "proj" on the Team drive.
class LinkResources : public GuestRoutes {
 protected:
  void SetUp() override {
    GuestRoutes::SetUp();
    mine_ = IDOf(open_);
    team_link_ = Create(alice_, R"({"type": "public", "path": "/shared/Team/proj"})");
    ASSERT_FALSE(mine_.empty());
    ASSERT_FALSE(team_link_.empty());
  }
  std::string IDOf(const std::string& token) {
    auto t = Strings("SELECT id FROM file_sharings WHERE token = '" + token + "'");
    return t.empty() ? std::string() : t.front();
  }
  Reply Member(const std::string& method, const std::string& link, const std::string& rest, const Uuid& who,
               const std::string& body = "") {
    return Call(method, "/api/v1/file-sharing/links/" + link + rest, who, body);
  }
  static std::map<std::string, json::object> ByPath(const json::value& items) {
    std::map<std::string, json::object> out;
    for (const auto& i : items.as_array()) out[std::string(i.at("path").as_string())] = i.as_object();
    return out;
  }
  stdfs::path Docs() const { return root_ / "volume" / std::string(kPool) / ".srv/.tavix-drive/homes/alice/.data/docs"; }
  stdfs::path Proj() const { return root_ / "volume" / std::string(kPool) / ".srv/.tavix-drive/team-dir/.data/proj"; }

  std::string mine_, team_link_;
};

TEST_F(LinkResources, TheRoutesAnswersAndRefusals) {
  RunFile("links.txt", {{"mine", mine_}, {"teamlink", team_link_}});
}

TEST_F(LinkResources, SignedInUsersSeeWhatGuestsSeeWithTheOwnersNamed) {
  for (const std::string path : {"/", "/docs", "/docs/"}) {
    auto r = Member("GET", mine_, "/resources" + path, alice_);
    ASSERT_EQ(r.status, 200) << path << ": " << json::serialize(r.body);
    const auto& data = r.body.at("data").as_object();
    EXPECT_EQ(data.at("path"), "docs") << path;
    auto items = ByPath(data.at("items"));
    ASSERT_EQ(items.size(), 2U) << path;
    ASSERT_TRUE(items.contains("docs/a.txt") && items.contains("docs/sub")) << path;
    EXPECT_EQ(items["docs/a.txt"].at("owner").at("fullName"), "Alice Archer");
    EXPECT_EQ(items["docs/a.txt"].at("size").to_number<int>(), 11);
    // An owner that cannot be read leaves the item unnamed.
    EXPECT_EQ(items["docs/sub"].at("owner").at("fullName"), "");
  }
  auto sub = Member("GET", mine_, "/resources/docs/sub", alice_);
  ASSERT_EQ(sub.status, 200);
  EXPECT_EQ(sub.body.at("data").at("path"), "docs/sub");
  // A guest's listing of the same link names nobody.
  auto jwt = SignInAsGuest(open_);
  auto guest = Guest("GET", "/api/v1/file-sharing/public/resources?token=" + open_, "", jwt);
  ASSERT_EQ(guest.status, 200);
  EXPECT_EQ(ByPath(guest.body.at("data").at("items"))["docs/a.txt"].at("owner").at("fullName"), "");

  auto file = Member("GET", mine_, "/files/docs/a.txt", alice_);
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, json::value("hello guest"));
  auto folder = Member("GET", mine_, "/files/docs?files=a.txt,sub&algo=tar", alice_);
  EXPECT_EQ(folder.status, 200);
  auto whole = Member("GET", mine_, "/files/docs/sub?algo=zip", alice_);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(served_folders_, (std::vector<std::string>{"/docs [a.txt,sub] tar", "/docs/sub [*] zip"}));
}

TEST_F(LinkResources, ASignedInSearchKeepsToItsLocationAndNamesOwners) {
  std::ofstream(Docs() / "sub" / "q3-report.md") << "r";
  std::ofstream(Docs() / "report.txt") << "r";
  std::ofstream(Docs().parent_path() / "report-outside.txt") << "r";
  struct Case {
    std::string location;
    std::set<std::string> found;
  };
  for (const auto& c : std::vector<Case>{{"", {"docs/report.txt", "docs/sub/q3-report.md"}},
                                         {"/docs", {"docs/report.txt", "docs/sub/q3-report.md"}},
                                         {"/docs/sub", {"docs/sub/q3-report.md"}}}) {
    auto r = Member("GET", mine_, "/search?query=report&location=" + c.location, alice_);
    ASSERT_EQ(r.status, 200) << c.location << ": " << json::serialize(r.body);
    auto items = ByPath(r.body.at("data"));
    std::set<std::string> found;
    for (const auto& [path, item] : items) {
      found.insert(path);
      EXPECT_EQ(item.at("owner").at("fullName"), "Alice Archer") << path;
      EXPECT_EQ(item.at("extension"), path.ends_with(".md") ? ".md" : ".txt") << path;
    }
    EXPECT_EQ(found, c.found) << c.location;
  }
  EXPECT_EQ(Member("GET", mine_, "/search?query=report", bob_).status, 403);
}

TEST_F(LinkResources, ASignedInArchiveIsTheUsersOwnAndIsToldWhenDone) {
  const std::string async = "0b7c1f9e-0000-4000-8000-0000000000aa";
  auto made = Member("POST", mine_, "/archives?asyncId=" + async, alice_, R"({"Algo": "zip", "Files": ["docs/a.txt"]})");
  ASSERT_EQ(made.status, 202) << json::serialize(made.body);
  const std::string prefix = "/api/v1/file-sharing/links/" + mine_ + "/archives/";
  ASSERT_TRUE(made.location.starts_with(prefix + async + "/")) << made.location;
  const std::string key = made.location.substr(prefix.size());
  ASSERT_TRUE(pellix::testing::Eventually([&] { return Member("GET", mine_, "/archives/" + key, alice_).status == 200; }));
  auto fetched = Member("GET", mine_, "/archives/" + key, alice_);
  ASSERT_TRUE(fetched.body.is_string());
  EXPECT_TRUE(fetched.body.as_string().starts_with("PK"));
  {
    const std::lock_guard lock(notices_mu_);
    ASSERT_FALSE(notices_.empty());
    const auto& last = notices_.back();
    EXPECT_EQ(last.event, "ARCHIVE_CREATED");
    EXPECT_EQ(last.user, tvorm::ToString(alice_));
    EXPECT_EQ(last.data.at("id").as_string(), async);
    EXPECT_EQ(last.data.at("location").as_string(), made.location);
    EXPECT_FALSE(last.data.contains("errorCode"));
  }
  // The id is used once while the archive lives.
  EXPECT_EQ(Member("POST", mine_, "/archives?asyncId=" + async, alice_, R"({"Algo": "zip"})").status, 409);
  // Nobody else finds it: a guest of the same link, or another user through a link on Team.
  auto jwt = SignInAsGuest(open_);
  EXPECT_EQ(Guest("GET", "/api/v1/file-sharing/public/archives/" + key + "?token=" + open_, "", jwt).status, 404);
  EXPECT_EQ(Member("GET", team_link_, "/archives/" + key, carl_).status, 404);
  EXPECT_EQ(Member("DELETE", team_link_, "/archives/" + key, carl_).status, 404);
  // A guest's archive is not the user's either.
  auto guests = Guest("POST", "/api/v1/file-sharing/public/archives?token=" + open_, R"({"Algo": "zip"})", jwt);
  ASSERT_EQ(guests.status, 202);
  const std::string guest_key = guests.location.substr(guests.location.rfind("/archives/") + 10);
  EXPECT_EQ(Member("GET", mine_, "/archives/" + guest_key, alice_).status, 404);

  EXPECT_EQ(Member("DELETE", mine_, "/archives/" + key, alice_).status, 200);
  EXPECT_EQ(Member("GET", mine_, "/archives/" + key, alice_).status, 404);
}

TEST_F(LinkResources, OnAnACLManagedDriveEveryViewerSeesNoMoreThanTheCreatorMayRead) {
  std::ofstream(Proj() / "open.txt") << "open";
  std::ofstream(Proj() / "secret.txt") << "s";
  std::ofstream(Proj() / "blind.txt") << "blind";
  // alice, the creator, reads open.txt, may read blind.txt but not its attributes;
  // secret.txt is carl's alone.
  StartACLs({{"/", {{0x1200A9, 2001}, {0x1200A9, 2002}}},
             {"/proj", {{0x1200A9, 2001}, {0x1200A9, 2002}}},
             {"/proj/open.txt", {{0x1200A9, 2001}, {0x1200A9, 2002}}},
             {"/proj/blind.txt", {{0x120029, 2001}, {0x1200A9, 2002}}},
             {"/proj/secret.txt", {{0x1200A9, 2002}}}});
  const std::string token = Strings("SELECT token FROM file_sharings WHERE id = '" + team_link_ + "'").front();
  auto jwt = SignInAsGuest(token);
  ASSERT_FALSE(jwt.empty());
  const std::vector<std::pair<std::string, std::function<Reply(const std::string& rest)>>> viewers = {
      {"guest", [&](const std::string& rest) {
         const auto q = rest.find('?') == std::string::npos ? "?token=" + token : "&token=" + token;
         return Guest("GET", "/api/v1/file-sharing/public" + rest + q, "", jwt);
       }},
      // carl may read everything himself; the link still shows what alice may.
      {"carl", [&](const std::string& rest) { return Member("GET", team_link_, rest, carl_); }},
  };
  for (const auto& [who, get] : viewers) {
    auto list = get("/resources/");
    ASSERT_EQ(list.status, 200) << who << ": " << json::serialize(list.body);
    auto items = ByPath(list.body.at("data").at("items"));
    ASSERT_EQ(items.size(), 2U) << who;
    ASSERT_TRUE(items.contains("proj/open.txt") && items.contains("proj/blind.txt")) << who;
    EXPECT_EQ(list.body.at("data").at("numFiles").to_number<int>(), 2) << who;
    EXPECT_EQ(list.body.at("data").at("numDirs").to_number<int>(), 0) << who;
    EXPECT_EQ(items["proj/open.txt"].at("size").to_number<int>(), 4) << who;
    EXPECT_NE(items["proj/open.txt"].at("modifyTime"), items["proj/blind.txt"].at("modifyTime")) << who;
    // Readable without its attributes: no size, times at the Unix epoch.
    EXPECT_EQ(items["proj/blind.txt"].at("size").to_number<int>(), 0) << who;
    EXPECT_TRUE(items["proj/blind.txt"].at("modifyTime").as_string().starts_with("1970-01-01T00:00:00")) << who;

    EXPECT_EQ(get("/files/proj/secret.txt").status, 403) << who;
    EXPECT_EQ(get("/streaming/proj/secret.txt/vod.m3u8").status, 403) << who;
    // The gate lets the readable file through; a text is no video, and the media tools
    // refuse it as unsupported.
    auto remux = get("/streaming/proj/open.txt/vod.m3u8");
    EXPECT_EQ(remux.status, 403) << who;
    EXPECT_NE(json::serialize(remux.body).find("probe"), std::string::npos) << who << ": " << json::serialize(remux.body);
    auto found = get("/search?query=txt");
    ASSERT_EQ(found.status, 200) << who;
    auto hits = ByPath(found.body.at("data"));
    EXPECT_EQ(hits.size(), 2U) << who;
    EXPECT_FALSE(hits.contains("proj/secret.txt")) << who;
    EXPECT_EQ(hits["proj/blind.txt"].at("size").to_number<int>(), 0) << who;
    // The archive of the whole folder leaves secret.txt out.
    served_folders_.clear();
    EXPECT_EQ(get("/files/proj?algo=zip").status, 200) << who;
    EXPECT_EQ(served_folders_, (std::vector<std::string>{"/proj [*,blind.txt,open.txt] zip"})) << who;
  }
}

}  // namespace
}  // namespace tavix::api::filesharing

namespace tavix::api::filesharing {
namespace {

// alice's folder "docs" open to guest uploads of any size.
class GuestUploads : public GuestRoutes {
 protected:
  void SetUp() override {
    GuestRoutes::SetUp();
    ASSERT_TRUE(switches_->Update(pellix::Context::Background(), std::nullopt, true));
    Exec("UPDATE file_sharings SET upload_enabled = true, size_limit_mode = 'unlimited' WHERE token = $1", open_);
    jwt_ = SignInAsGuest(open_);
    ASSERT_FALSE(jwt_.empty());
    docs_ = root_ / "volume" / std::string(kPool) / ".srv/.tavix-drive/homes/alice/.data/docs";
  }
  Reply Start(const fileupload::MetaData& meta, const std::string& length) {
    std::vector<std::pair<std::string, std::string>> h = {{"Tus-Resumable", "1.0.0"},
                                                          {"Upload-Metadata", fileupload::FormatMetadataHeader(meta)}};
    if (!length.empty()) h.emplace_back("Upload-Length", length);
    return Guest("POST", "/api/v1/file-sharing/public/uploads?token=" + open_, "", jwt_, "203.0.113.7", h);
  }
  Reply Send(const Reply& started, std::int64_t offset, const std::string& bytes, std::string key = "-") {
    if (key == "-") key = started.upload_key;
    std::vector<std::pair<std::string, std::string>> h = {{"Tus-Resumable", "1.0.0"},
                                                          {"Content-Type", "application/offset+octet-stream"},
                                                          {"Upload-Offset", std::to_string(offset)}};
    if (!key.empty()) h.emplace_back("X-Upload-Key", key);
    return Guest("PATCH", "/api/v1/" + started.location + "?token=" + open_, bytes, jwt_, "203.0.113.7", h);
  }
  static std::string Read(const stdfs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string jwt_;
  stdfs::path docs_;
};

// The hooks the upload store runs are refused when a member is left unset, by name.
TEST(GuestUploadHooks, AMemberLeftUnsetIsRefusedByName) {
  fs::ThreadTimers timers;
  auto full = [&timers] {
    return GuestUploadHooks{
        .log = pellix::logger::Discard(),
        .batches = std::make_shared<fs::BatchTracker>(std::chrono::seconds(60), [](fs::BatchOutcome) {}, timers),
        .detector = std::make_shared<fs::AbnormalUploadDetector>(
            pellix::logger::Discard(), nullptr, [](const std::string&) { return pellix::Result<std::int64_t>(0); },
            [](const fs::VolumeAlert&) {}),
        .drive_of = [](const pellix::Context&, tvpath::DriveFilePath&) { return GuestDrive{}; },
        .uploaded = [](const std::string&, const std::string&, const std::string&) {}};
  };
  pellix::testing::ExpectRefused<GuestUploadHooks>(
      full(),
      {
          {"api::filesharing::GuestUploadHooks.batches", [](GuestUploadHooks& h) { h.batches = nullptr; }},
          {"api::filesharing::GuestUploadHooks.detector", [](GuestUploadHooks& h) { h.detector = nullptr; }},
          {"api::filesharing::GuestUploadHooks.drive_of", [](GuestUploadHooks& h) { h.drive_of = nullptr; }},
          {"api::filesharing::GuestUploadHooks.uploaded", [](GuestUploadHooks& h) { h.uploaded = nullptr; }},
      },
      [](GuestUploadHooks h) { EXPECT_NE(NewGuestUploadHooks(std::move(h)), nullptr); });
}

TEST_F(GuestUploads, OnADriveNFSClientsAlsoWriteTheTargetFolderGetsGroupAccessFirst) {
  // A personal drive is never exported over NFS.
  ASSERT_EQ(Start({{"guest-name", "Ann"}, {"filename", "a.txt"}}, "1").status, 201);
  EXPECT_TRUE(nfs_fixed_.empty());
  open_ = TokenOf(Create(olga_, R"({"type": "public", "path": "/shared/Team/plan"})"));
  Exec("UPDATE file_sharings SET upload_enabled = true, size_limit_mode = 'unlimited' WHERE token = $1", open_);
  jwt_ = SignInAsGuest(open_);
  ASSERT_FALSE(jwt_.empty());
  struct Case {
    std::string name;
    bool isolated;
    std::string dir;
    std::vector<std::string> fixed;
  };
  for (const auto& c : std::vector<Case>{{"the link's folder", false, "", {"/plan"}},
                                         {"a folder below it", false, "in/deep", {"/plan/in/deep"}},
                                         {"an NFS-isolated drive", true, "in", {}}}) {
    Exec("UPDATE shared_drives SET nfs_isolated = $1", c.isolated);
    nfs_fixed_.clear();
    auto r = Start({{"guest-name", "Ann"}, {"filename", "a.txt"}, {"dir", c.dir}}, "1");
    EXPECT_EQ(r.status, 201) << c.name << ": " << json::serialize(r.body);
    EXPECT_EQ(nfs_fixed_, c.fixed) << c.name;
  }
}

TEST_F(GuestUploads, AnUploadLandsWithTheGuestsNameAndIsReportedOnceTheGuestIsIdle) {
  auto started = Start({{"guest-name", "Ann"}, {"filename", "Report.PDF"}, {"dir", "new/deep"}}, "5");
  ASSERT_EQ(started.status, 201) << json::serialize(started.body);
  EXPECT_TRUE(started.location.starts_with("file-sharing/public/uploads/guest-")) << started.location;
  ASSERT_FALSE(started.upload_key.empty());
  auto sent = Send(started, 0, "hello");
  ASSERT_EQ(sent.status, 204) << json::serialize(sent.body);
  const stdfs::path landed = docs_ / "new/deep/Report.PDF";
  EXPECT_EQ(Read(landed), "hello");
  // Recorded as the guest's file activity at once, with the link and the landed path.
  ASSERT_EQ(uploaded_.size(), 1u);
  EXPECT_TRUE(uploaded_[0].ends_with(" Ann " + landed.string())) << uploaded_[0];
  EXPECT_FALSE(uploaded_[0].starts_with(" ")) << "the link id is known";
  char name[64] = {};
  const ssize_t n = ::getxattr(landed.c_str(), std::string(kGuestNameAttribute).c_str(), name, sizeof(name));
  if (n >= 0 || errno != ENOTSUP) {
    EXPECT_EQ(std::string(name, n > 0 ? n : 0), "Ann");
  }
  // The report waits for the guest to stay away for the idle time.
  timers_.Advance(std::chrono::seconds(59));
  EXPECT_TRUE(reported_.empty());
  timers_.Advance(std::chrono::seconds(1));
  ASSERT_EQ(reported_.size(), 1u);
  EXPECT_EQ(reported_[0].key.guest_name, "Ann");
  EXPECT_EQ(reported_[0].key.guest_ip, "203.0.113.7");
  EXPECT_EQ(reported_[0].succeeded, (std::vector<std::string>{"Report.PDF"}));
  EXPECT_EQ(reported_[0].new_folders, (std::vector<std::string>{(docs_ / "new").string()}));
  // The report names the drive by its id and display name, not by its folder.
  EXPECT_EQ(reported_[0].drive_id, "drive-of-alice");
  EXPECT_EQ(reported_[0].drive_name, "Alice's Drive");
  const auto events = center_->Entries();
  EXPECT_TRUE(std::ranges::any_of(events, [](const auto& e) { return e.legacy && e.legacy->type == "guestUploadCreated"; }));
}

TEST_F(GuestUploads, AFolderSwappedForALinkBeforeTheLastByteWritesNothingOutsideTheDrive) {
  const stdfs::path outside = tmp_.path() / "outside";
  stdfs::create_directories(outside);
  stdfs::create_directories(docs_ / "kept");
  struct Case {
    std::string name;
    std::string dir;      // where the guest uploads
    std::string swapped;  // the folder beneath docs that becomes a link meanwhile
  };
  const std::vector<Case> cases = {
      {"a folder to be made", "fresh", "fresh"},
      {"an existing folder", "kept", "kept"},
      {"a parent of a folder to be made", "kept/inner", "kept"},
  };
  for (const auto& c : cases) {
    auto started = Start({{"guest-name", "Eve"}, {"filename", "x.txt"}, {"dir", c.dir}}, "3");
    ASSERT_EQ(started.status, 201) << c.name << ": " << json::serialize(started.body);
    ASSERT_EQ(Send(started, 0, "ab").status, 204) << c.name;
    stdfs::remove_all(docs_ / c.swapped);
    stdfs::create_directory_symlink(outside, docs_ / c.swapped);
    auto last = Send(started, 2, "c");
    EXPECT_GE(last.status, 400) << c.name;
    EXPECT_TRUE(stdfs::is_empty(outside)) << c.name;
    stdfs::remove(docs_ / c.swapped);
    stdfs::create_directories(docs_ / "kept");
  }
}

TEST_F(GuestUploads, WhatACreationIsRefused) {
  struct Case {
    std::string name;
    fileupload::MetaData meta;
    std::string length;
    int status;
    std::string code;
  };
  const fileupload::MetaData good = {{"guest-name", "Ann"}, {"filename", "a.txt"}};
  auto with = [&](std::string key, std::string value) {
    auto m = good;
    m[key] = std::move(value);
    return m;
  };
  const std::vector<Case> cases = {
      {"no guest name", {{"filename", "a.txt"}}, "1", 400, "E_INVALID_GUEST_NAME"},
      {"a guest name of 17 characters", with("guest-name", std::string(17, 'g')), "1", 400, "E_INVALID_GUEST_NAME"},
      {"a slash in the file name", with("filename", "a/b.txt"), "1", 400, "E_INVALID_FILENAME"},
      {"a folder that climbs", with("dir", "../x"), "1", 400, "E_INVALID_DIR"},
      {"an absolute folder", with("dir", "/etc"), "1", 400, "E_INVALID_DIR"},
      {"a type that is not allowed", with("filename", "run.sh"), "1", 400, "E_FILE_TYPE_NOT_ALLOWED"},
      {"no length", good, "", 400, "E_INVALID_VALUE"},
      {"a length that is no number", good, "12x", 400, "E_INVALID_VALUE"},
      {"a negative length", good, "-1", 400, "E_EXCEED_FILE_SIZE_LIMIT"},
  };
  for (const auto& c : cases) {
    auto r = Start(c.meta, c.length);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << json::serialize(r.body);
    EXPECT_EQ(r.body.is_object() && r.body.as_object().contains("err") ? json::serialize(r.body.at("err").at("code"))
                                                                        : std::string(),
              "\"" + c.code + "\"")
        << c.name;
  }
  // A limited link refuses a file above its limit.
  Exec("UPDATE file_sharings SET size_limit_mode = 'custom', max_upload_file_size = 4 WHERE token = $1", open_);
  jwt_ = SignInAsGuest(open_);
  EXPECT_EQ(Start(good, "5").status, 400);
  EXPECT_EQ(Start(good, "4").status, 201);
  // A link that does not take uploads.
  Exec("UPDATE file_sharings SET upload_enabled = false WHERE token = $1", open_);
  jwt_ = SignInAsGuest(open_);
  auto off = Start(good, "1");
  EXPECT_EQ(off.status, 403);
  EXPECT_EQ(json::serialize(off.body.at("err").at("code")), "\"E_GUEST_UPLOAD_NOT_ALLOWED\"");
}

// A guest's upload is held to the drive's room as every upload is: a length that does not
// fit is refused when the upload is made, and a chunk that does not fit beside what the
// drive holds (another upload's bytes included) is refused before a byte of it is written,
// both 507 E_INSUFFICIENT_DISK_QUOTA; the refused chunk's file goes into the guest's
// batch as one that lacked room.
TEST_F(GuestUploads, UploadsMustFitTheDrivesRoom) {
  // Ten bytes left in alice's drive.
  auto now = Room(this).DriveQuotaGet(pellix::Context::Background(), docs_.parent_path().parent_path().string(), false);
  ASSERT_TRUE(now);
  room_cap_ = now->usage + 10;
  const fileupload::MetaData a = {{"guest-name", "Ann"}, {"filename", "room-a.txt"}};
  const fileupload::MetaData b = {{"guest-name", "Ann"}, {"filename", "room-b.txt"}};
  auto big = Start(a, "11");
  EXPECT_EQ(big.status, 507);
  EXPECT_EQ(json::serialize(big.body.at("err").at("code")), "\"E_INSUFFICIENT_DISK_QUOTA\"");
  auto one = Start(a, "6");
  auto two = Start(b, "6");
  ASSERT_EQ(one.status, 201);
  ASSERT_EQ(two.status, 201);
  EXPECT_EQ(Send(one, 0, "aaaaaa").status, 204);
  auto refused = Send(two, 0, "bbbbbb");
  EXPECT_EQ(refused.status, 507);
  EXPECT_EQ(json::serialize(refused.body.at("err").at("code")), "\"E_INSUFFICIENT_DISK_QUOTA\"");
  EXPECT_FALSE(stdfs::exists(docs_ / "room-b.txt"));
  EXPECT_EQ(Read(docs_ / "room-a.txt"), "aaaaaa");
  // The guest's batch holds the refused file as one that lacked room.
  timers_.Advance(std::chrono::seconds(60));
  ASSERT_EQ(reported_.size(), 1u);
  EXPECT_EQ(reported_[0].succeeded, (std::vector<std::string>{"room-a.txt"}));
  EXPECT_EQ(reported_[0].failed, (std::vector<std::string>{"room-b.txt"}));
  EXPECT_EQ(reported_[0].failure_reason, "Insufficient Storage");
}

TEST_F(GuestUploads, LaterRequestsNeedTheUploadsOwnKey) {
  auto one = Start({{"guest-name", "Ann"}, {"filename", "one.txt"}}, "2");
  auto two = Start({{"guest-name", "Ann"}, {"filename", "b.txt"}}, "2");
  ASSERT_EQ(one.status, 201);
  ASSERT_EQ(two.status, 201);
  auto none = Send(one, 0, "ab", "");
  EXPECT_EQ(none.status, 403);
  EXPECT_EQ(json::serialize(none.body.at("err").at("msg")), "\"missing upload key\"");
  auto other = Send(one, 0, "ab", two.upload_key);
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(json::serialize(other.body.at("err").at("msg")), "\"invalid upload key\"");
  // The key belongs to its own link: presented with another upload link's credentials it
  // is refused.
  Exec("UPDATE file_sharings SET upload_enabled = true, size_limit_mode = 'unlimited' WHERE token = $1", secret_);
  const std::string secret_jwt = SignInAsGuest(secret_, R"({"authType": "password", "password": "pw"})");
  ASSERT_FALSE(secret_jwt.empty());
  auto foreign = Guest("PATCH", "/api/v1/" + one.location + "?token=" + secret_, "ab", secret_jwt, "203.0.113.7",
                       {{"Tus-Resumable", "1.0.0"},
                        {"Content-Type", "application/offset+octet-stream"},
                        {"Upload-Offset", "0"},
                        {"X-Upload-Key", one.upload_key}});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(json::serialize(foreign.body.at("err").at("msg")), "\"invalid upload key\"");
  // A changed link ends the keys of its unfinished uploads.
  Exec("UPDATE file_sharings SET updated_at = now() + interval '1 second' WHERE token = $1", open_);
  jwt_ = SignInAsGuest(open_);
  auto stale = Send(one, 0, "ab");
  EXPECT_EQ(stale.status, 403) << json::serialize(stale.body);
  EXPECT_FALSE(stdfs::exists(docs_ / "one.txt"));
  // The signed-in routes never reach a guest's upload: the store marks it.
  auto origin = upload_store_->GetUploadOrigin(pellix::Context::Background(), two.location.substr(two.location.rfind('/') + 1));
  ASSERT_TRUE(origin);
  EXPECT_EQ(origin->origin, "guest");
}

}  // namespace
}  // namespace tavix::api::filesharing
