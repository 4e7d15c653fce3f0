/*
 * Sends requests through the encryption routes against a migrated test database, with the pool
 * encryption manager replaced by a fake that records what it is asked to do. SetUp seeds pools,
 * users, policies and shared drives, fills Deps with lambdas that answer lookups from the fixture,
 * and mounts Routes under /api on an in-process router. A test then replays a case file with
 * RunFile or sends one request with Call, and compares the answer and often the fake's recorded
 * lines, whose order counts. The lambdas capture the fixture and read its fields at each call, so
 * a test can change a field after SetUp and the next request sees it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <boost/json.hpp>

#include "internal/api/apitest/apitest.h"
#include "internal/api/encryption/encryption.h"
#include "internal/api/encryption/errors.h"
#include "internal/api/failures.h"
#include "internal/api/routes/routes.h"
#include "internal/encryption/drive/manager.h"
#include "internal/encryption/storage/errors.h"
#include "internal/model/modeltest/modeltest.h"
#include "internal/strchecker/strchecker.h"
#include "internal/tvpath/servicepath.h"
#include "pellix/http/httptest/httptest.h"
#include "pellix/http/router/router.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::encryption {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace keys = tavix::encryption::storage;
using model::Uuid;

// SQL parameters, URLs and the recorded lines share this text form of an id, so an expected line
// can be put together from the fixture's ids and compared as a plain string.
std::string S(const Uuid& id) { return tvorm::ToString(id); }
// The comma goes in front of an element once something has been written: {"a", "b"} gives "a,b"
// and an empty list gives "", which shows up as "[]" in the recorded lines.
std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

// A pool encryption manager that answers from a script and writes down every change it
// is asked for. A token is valid for its pool alone: "tok-<pool>".
class FakeManager final : public keys::Manager {
 public:
  // `lists` is the root that GetDriveEncryptionErrListPath builds on; the fixture writes its list
  // files under the same folder.
  explicit FakeManager(fs::path lists) : lists_(std::move(lists)) {}

  void Init() override {}
  void OnShutdown() override {}
  void Stop() override {}
  void SetM365EncryptionHandler(std::shared_ptr<keys::M365EncryptionHandler>) override {}
  void SetRsyncUidMigrator(std::shared_ptr<keys::RsyncUidMigrator>) override {}

  // The attempt is recorded before the password is checked, so a refused password leaves a line
  // too. The line names the pool but not the password. The one right password opens whichever pool
  // is asked for, and the token returned is bound to that pool.
  pellix::Result<std::string> AuthByPassword(const std::string& pool, const std::string& password) override {
    Add("auth password " + pool);
    if (password != "Right-Pass-123") return pellix::Fail(keys::kErrInvalidPassword);
    return "tok-" + pool;
  }
  // Recorded before the check, as in AuthByPassword. The key is compared without the line break
  // that GetEncryptionKey puts after it.
  pellix::Result<std::string> AuthByEncryptionKey(const std::string& pool, const std::string& key) override {
    Add("auth key " + pool);
    if (key != "RECOVERY-KEY") return pellix::Fail(keys::kErrInvalidEncryptionKey);
    return "tok-" + pool;
  }
  // Checks leave no line, so the expected lists hold no trace of token checks. "revoked" fails for
  // whichever pool is asked. Another pool's token, such as "tok-p1" for p2, fails with the
  // invalid-token error wrapped in a second one, so a handler has to recognise it through the
  // wrapping.
  pellix::Status VerifyAuth(const std::string& pool, const std::string& token) override {
    if (token == "revoked") return pellix::Fail(keys::kErrTokenRevoked);
    if (token != "tok-" + pool) return pellix::Fail(pellix::Wrap(pellix::Error(auth::kInvalidToken), "parse"));
    return pellix::Ok();
  }
  // p3 is not among the seeded pools; it stands for a pool without a password. The trailing line
  // break belongs to the text, and the download test expects it in the body.
  pellix::Result<std::string> GetEncryptionKey(const std::string& pool) override {
    if (pool == "p3") return pellix::Fail(keys::kErrPasswordNotSet);
    return std::string("RECOVERY-KEY\n");
  }
  pellix::Result<keys::SecretBytes> GetMasterKey(const std::string&) override { return pellix::Failf("unused"); }
  void TryDeleteEncryptionKey(const std::string&) override {}

  // p1 counts as having a password, in line with IsPasswordSet, and is refused before Add. A
  // refused setup therefore leaves no line, unlike a refused password.
  pellix::Status SetupPassword(const pellix::Context&, const std::string& pool, const std::string&) override {
    if (pool == "p1") return pellix::Fail(keys::kErrPasswordAlreadySetUp);
    Add("setup " + pool);
    return pellix::Ok();
  }
  pellix::Result<bool> IsPasswordSet(const pellix::Context&, const std::string& pool) override { return pool == "p1"; }
  pellix::Result<std::vector<keys::PoolPasswordInfo>> GetAllPasswordInfo(const pellix::Context&) override {
    return std::vector<keys::PoolPasswordInfo>{{"p1", true}, {"p2", false}};
  }
  pellix::Status UpdatePassword(const pellix::Context&, const model::TavosUser& user, const std::string& pool,
                                const std::string&) override {
    if (busy) return pellix::Fail(keys::kErrSystemBusy);
    Add("update " + pool + " by " + S(user.id));
    return pellix::Ok();
  }
  pellix::Status DeletePassword(const pellix::Context&, const model::TavosUser& user, const std::string& pool) override {
    Add("delete " + pool + " by " + S(user.id));
    return pellix::Ok();
  }

  pellix::Status UnlockStoragePool(const model::TavosUser& user, const std::string& pool) override {
    Add("unlock " + pool + " by " + S(user.id));
    return pellix::Ok();
  }
  // Agrees with GetAllLockInfo below, whose flag has the opposite sense: p1 is unlocked here and
  // carries false there, while p2 is locked and carries true.
  bool IsStoragePoolUnlocked(const std::string& pool) override { return pool == "p1"; }
  pellix::Result<std::vector<keys::PoolLockInfo>> GetAllLockInfo(const pellix::Context&) override {
    return std::vector<keys::PoolLockInfo>{{"p1", false}, {"p2", true}};
  }
  pellix::Status LockStoragePoolDrives(const std::string&) override { return pellix::Ok(); }
  // The result is <lists>/<pool>/<drive>.log. SetUp and the link and rewrite tests create files by
  // the same pattern, so a change here has to be made there as well.
  std::string GetDriveEncryptionErrListPath(const std::string& pool, const std::string& drive) override {
    return (lists_ / pool / (drive + ".log")).string();
  }

  // The call is recorded before it can fail. On p2 a request with at least one personal profile
  // fails with the wrapped "encrypted already" error, while one with shared drives alone succeeds,
  // so both outcomes can be reached on the same pool.
  pellix::Status EncryptDrives(const pellix::Context&, const model::TavosUser& user, const std::string& pool,
                               const std::vector<std::string>& profiles, const std::vector<std::string>& shared) override {
    Add("encrypt " + pool + " [" + Join(profiles) + "] [" + Join(shared) + "] by " + S(user.id));
    if (pool == "p2" && !profiles.empty()) {
      return pellix::Fail(pellix::Wrap(pellix::Error(tavix::encryption::drive::kErrEncryptedAlready), "drive gone"));
    }
    return pellix::Ok();
  }
  pellix::Status DecryptDrives(const pellix::Context&, const model::TavosUser& user, const std::string& pool,
                               const std::vector<std::string>& profiles, const std::vector<std::string>& shared) override {
    Add("decrypt " + pool + " [" + Join(profiles) + "] [" + Join(shared) + "] by " + S(user.id));
    return pellix::Ok();
  }
  pellix::Status ClearDriveEncryptionErrors(const pellix::Context&, const model::TavosUser& user, const std::string& pool,
                                            const std::vector<std::string>& profiles,
                                            const std::vector<std::string>& shared) override {
    Add("clear " + pool + " [" + Join(profiles) + "] [" + Join(shared) + "] by " + S(user.id));
    return pellix::Ok();
  }
  void OnSharedDriveDeleted(pellix::observer::subject::Observable<shareddrive::event::Event>&) override {}
  multipool::OnStoragePoolReadyFn OnStoragePoolReady() override { return {}; }
  multipool::OnStoragePoolNotReadyFn OnStoragePoolNotReady() override { return {}; }
  multipool::OnStoragePoolRemovedFn OnStoragePoolRemoved() override { return {}; }
  std::function<pellix::Status(const std::string&, const model::Policy&, bool, const pellix::Error*)>
  OnPersonalDriveRemoved() override {
    return {};
  }
  pellix::Status StartDriveMigration() override { return pellix::Ok(); }
  pellix::Status StartDriveSnapshotMigration(const drivepath::PathHelper&) override { return pellix::Ok(); }
  void SetMigrations(std::shared_ptr<keys::Migrations>) override {}

  // The flush flag is visible only through the line it leaves, which is how a test tells a forced
  // refresh from a plain read.
  pellix::Result<model::StorageEncryption> GetStorageEncryption(const pellix::Context&, bool flush) override {
    Add(flush ? "overview flushed" : "overview");
    return model::StorageEncryption{};
  }
  // All paths of one request go into a single line. The map iterates in key order, so the line
  // does not depend on the order in the request: "/mydrive" comes before "/personal/...".
  pellix::Result<model::StorageEncryptionQueryResult> QueryStorageEncryption(
      const pellix::Context&, const std::map<std::string, drivepath::PathHelper>& paths) override {
    model::StorageEncryptionQueryResult out;
    std::string keys_line = "query";
    for (const auto& [key, ph] : paths) {
      keys_line += " " + key + "=" + (ph.IsMyDrive() ? ph.Username() : "other");
      // Una's drive is the one with a state. A drive without one still gets its key, with no
      // value, so the answer can tell "nothing known" from "not asked".
      if (ph.IsMyDrive() && ph.Username() == "una") {
        model::PersonalDriveStorageEncryption e;
        e.status = "encrypted";
        out.personal[key] = e;
      } else {
        out.personal[key] = std::nullopt;
      }
    }
    Add(keys_line);
    return out;
  }
  // Asking about no drives is recorded and then answered with zero. Otherwise the answer is 12.2
  // seconds, which is not a whole number of seconds, so the rounding done by the handler shows in
  // its answer.
  pellix::Result<std::chrono::nanoseconds> GetEstimationTime(const pellix::Context&, const std::vector<std::string>& profiles,
                                                             const std::vector<std::string>& shared) override {
    Add("estimate [" + Join(profiles) + "] [" + Join(shared) + "]");
    if (profiles.empty() && shared.empty()) return std::chrono::nanoseconds(0);
    return std::chrono::milliseconds(12200);
  }

  pellix::Status CheckAndUnlockDrive(const pellix::Context&, const drivepath::PathHelper&) override { return pellix::Ok(); }
  pellix::Status CheckAndUnlockDriveV2(const pellix::Context&, const tvpath::DrivePath&) override { return pellix::Ok(); }
  pellix::Status LockDrive(const pellix::Context&, const drivepath::PathHelper&) override { return pellix::Ok(); }

  // Returns a copy made under the lock, so the caller can compare it without holding the lock or
  // seeing later additions.
  std::vector<std::string> Lines() {
    std::lock_guard l(mu_);
    return lines_;
  }
  bool busy = false;

 private:
  // Takes the same mutex as Lines(), so a call arriving on another thread cannot corrupt the
  // vector. The order of the lines is the order in which the calls got the lock.
  void Add(std::string line) {
    std::lock_guard l(mu_);
    lines_.push_back(std::move(line));
  }
  fs::path lists_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Pools p1 and p2. Owen is the console owner outside the managers group, Mona a manager
// who is not the owner, Oma both; Una and Mona have personal drives on p1, "gone" is the
// drive of a removed user on p2. Shared drives: Team
// (p1), Vault (p1, WORM, encrypted), Export (p2, NFS rule and isolated), Island (p2,
// isolated), Ledger (p2, WORM, not encrypted).
class EncryptionRoutes : public model::modeltest::MigratedTest {
 protected:
  // The base SetUp goes first because the steps below use Db(). The rest runs from the outside in:
  // paths, table rows, dependencies, router, and last the list files on disk.
  void SetUp() override {
    MigratedTest::SetUp();
    // This setting is process-wide. It points path lookups at a temporary folder until TearDown
    // puts it back.
    tvpath::SetHostRoot(host_.path().string());
    tvpath::InitMultiPool(tvpath::NewServicePathDB(Db()), [] { return pellix::Result<std::string>("p1"); });
    // A pool row that is already there is kept as it is, hence ON CONFLICT DO NOTHING.
    for (auto [id, n] : {std::pair{"p1", 1}, {"p2", 2}}) {
      Exec("INSERT INTO storage_pools (id, number, prefer_raid_level) VALUES ($1, $2, 'raid1') ON CONFLICT DO NOTHING",
           std::string(id), n);
    }
    // other_ gets no row here, and user_details refuses it as well, so a case file can use it as
    // an id without an account.
    for (auto [id, name] : {std::pair{owen_, "owen"}, {mona_, "mona"}, {oma_, "oma"}, {una_, "una"}}) {
      Exec("INSERT INTO users (id, created_at, updated_at, username, status) VALUES ($1::uuid, now(), now(), $2, 'active')",
           S(id), std::string(name));
    }
    // Membership is what the manager checks read from the database. Owen is left out on purpose of
    // the roles: his ownership comes from the user_details lambda, not from a table, so owner and
    // manager can be told apart.
    for (const auto& id : {mona_, oma_}) {
      Exec("INSERT INTO groups_users (group_id, user_id) VALUES ($1::uuid, $2::uuid)", S(model::kManagerGroupID), S(id));
    }
    Exec("INSERT INTO policies (id, name, quota, storage_pool_id, enable, type, created_at, updated_at) "
         "VALUES ($1::uuid, 'una', 5, 'p1', true, 'personal', now(), now())",
         S(profile_));
    Exec("INSERT INTO policies (id, name, quota, storage_pool_id, enable, type, created_at, updated_at) "
         "VALUES ($1::uuid, 'gone', 5, 'p2', true, 'personal', now(), now())",
         S(gone_profile_));
    Exec("INSERT INTO policies (id, name, quota, storage_pool_id, enable, type, created_at, updated_at) "
         "VALUES ($1::uuid, 'mona', 5, 'p1', true, 'personal', now(), now())",
         S(mona_profile_));
    // Una and Mona are tied to their profiles here. The "gone" profile is tied to nobody, and that
    // is what makes it the drive of a removed user.
    Exec("UPDATE users SET applied_policy_id = $1::uuid WHERE id = $2::uuid", S(profile_), S(una_));
    Exec("UPDATE users SET applied_policy_id = $1::uuid WHERE id = $2::uuid", S(mona_profile_), S(mona_));
    struct Shared {
      Uuid id;
      const char* name;
      const char* pool;
      bool worm;
      bool isolated;
    };
    for (const auto& d : {Shared{team_, "Team", "p1", false, false}, Shared{vault_, "Vault", "p1", true, false},
                          Shared{export_, "Export", "p2", false, true}, Shared{island_, "Island", "p2", false, true},
                          Shared{ledger_, "Ledger", "p2", true, false}}) {
      // $6 chooses between a JSON object and NULL: the CASE has no ELSE, so a drive that is not
      // WORM gets NULL in the worm column. Team passes false and ends up with NULL, Vault passes
      // true and gets the compliance mode.
      Exec("INSERT INTO shared_drives (id, created_at, updated_at, quota, type, name, on_disk_name, status, storage_pool_id, "
           "nfs_isolated, worm) VALUES ($1::uuid, now(), now(), 0, 'shared', $2, $3, 'active', $4, $5, "
           "CASE WHEN $6 THEN '{\"mode\":\"compliance\"}'::jsonb END)",
           S(d.id), std::string(d.name), std::string(d.name), std::string(d.pool), d.isolated, d.worm);
    }
    // The client row comes before the rule that names it. Only Export gets a rule; Island is
    // isolated without one, so the pair separates the effect of a rule from that of isolation.
    Exec("INSERT INTO nfs_clients (name) VALUES ('10.0.0.0/8') ON CONFLICT DO NOTHING");
    Exec("INSERT INTO nfs_shared_drive_rules (shared_drive_id, client) VALUES ($1::uuid, '10.0.0.0/8')", S(export_));
    Encrypt(vault_, "encrypted");
    Encrypt(ledger_, "unencrypted");
    manager_ = std::make_shared<FakeManager>(lists_.path());
    deps_ = std::make_shared<Deps>();
    deps_->log = pellix::logger::Discard();
    deps_->db = Db();
    deps_->manager = manager_;
    // An unknown id gives the access error inside a wrapping error, so the handlers have to match
    // it by Is and not by comparing text. Owen and Oma are the owners.
    deps_->user_details = [this](const pellix::Context&, const Uuid& id) -> pellix::Result<model::User> {
      if (id != owen_ && id != mona_ && id != oma_ && id != una_) {
        return pellix::Fail(pellix::Wrap(pellix::Error(kAccessProhibited), "get user"));
      }
      model::User u;
      u.id = id;
      u.is_owner = id == owen_ || id == oma_;
      return u;
    };
    // The names used in download file names come from here, not from the users table. Una's first
    // name is read from una_first_ at each call. Mona and Oma are found but have no name, and Owen
    // is not found at all.
    deps_->identity_user = [this](const std::string& id) -> pellix::Result<model::TavosUser> {
      if (id == S(una_)) {
        model::TavosUser u;
        u.id = *tvorm::ParseUuid(id);
        u.first_name = una_first_;
        u.last_name = "Smith";
        return u;
      }
      if (id == S(mona_) || id == S(oma_)) {
        model::TavosUser u;
        u.id = *tvorm::ParseUuid(id);
        return u;
      }
      return pellix::Fail(pellix::Wrap(pellix::Error("user not found"), id));
    };
    // RouteCasesWithoutPools clears pools_ to make this lookup fail.
    deps_->min_pool_id = [this]() -> pellix::Result<std::string> {
      if (!pools_) return pellix::Failf("no provisioned storage pool");
      return std::string("p1");
    };
    // Supplies the number shown in file names: p2 becomes the "Pool 2" of the key file and p1 the
    // "Storage pool 1" of an error list.
    deps_->pool_number = [](const std::string& id) -> pellix::Result<int> {
      if (id == "p1") return 1;
      if (id == "p2") return 2;
      return pellix::Failf("storage pool {} not found", id);
    };
    deps_->console_name = [this] { return console_name_; };
    deps_->checkers = strchecker::NewCheckerFactory(nullptr);
    // A profile that is not known here is left out instead of failing the call, so the answer can
    // be shorter than the request. The "gone" drive comes back with its user fields at their
    // defaults.
    deps_->personal_drives = [this](const std::vector<Uuid>& ids) -> pellix::Result<std::vector<model::PersonalDrive>> {
      std::vector<model::PersonalDrive> out;
      for (const auto& id : ids) {
        model::PersonalDrive d;
        d.storage_profile.id = id;
        d.storage_profile.storage_pool_id = "p1";
        if (id == profile_) {
          d.storage_profile.name = "una";
          d.user.id = una_;
          d.user.username = "una";
        } else if (id == gone_profile_) {
          d.storage_profile.name = "gone";
        } else {
          continue;
        }
        out.push_back(d);
      }
      return out;
    };
    // Sums the sizes of the tasks: one of 1 GiB (1 << 30 = 1073741824) and one of 30 MiB (30 << 20
    // = 31457280), together 1105199104 bytes. A single unknown task fails the whole sum, so no
    // partial total is returned.
    deps_->m365_task_bytes = [this](const pellix::Context&, const std::vector<Uuid>& tasks) -> pellix::Result<std::int64_t> {
      std::int64_t sum = 0;
      for (const auto& t : tasks) {
        if (t == gib_task_) {
          sum += std::int64_t{1} << 30;
        } else if (t == small_task_) {
          sum += 30 << 20;
        } else {
          return pellix::Fail(pellix::Wrap(pellix::Error("task not found"), "get m365 task " + S(t)));
        }
      }
      return sum;
    };
    router_ = pellix::http::router::New("");
    auto api = router_->SubRouter("/api");
    // The route table is mounted by method name. A route with a method other than these four would
    // be skipped without a message, so a new method needs its own line here.
    for (const auto& r : Routes(deps_)) {
      if (r.api.method == "GET") api->GET(r.api.path, r.api.handler);
      if (r.api.method == "POST") api->POST(r.api.path, r.api.handler);
      if (r.api.method == "PATCH") api->PATCH(r.api.path, r.api.handler);
      if (r.api.method == "DELETE") api->DELETE(r.api.path, r.api.handler);
    }
    // Both pool folders exist, but only Una's profile and Team have a list in p1; p2 stays empty,
    // which leaves room for cases about a missing list.
    fs::create_directories(lists_.path() / "p1");
    fs::create_directories(lists_.path() / "p2");
    std::ofstream(lists_.path() / "p1" / (S(profile_) + ".log")) << "/Photos/a-very-long-name\n";
    std::ofstream(lists_.path() / "p1" / (S(team_) + ".log")) << "/Team/x\n/Team/y\n";
  }
  // The host root outlives the fixture, so without this the tests that run next would look for
  // paths under this fixture's temporary folder.
  void TearDown() override { tvpath::SetHostRoot("/"); }

  // Puts the drive into the given state. The old row is deleted first, so calling this again for
  // the same drive replaces its state and does not add a second row.
  void Encrypt(const Uuid& drive, const std::string& status) {
    Exec("DELETE FROM shared_drive_encryptions WHERE shared_drive_id = $1", S(drive));
    Exec("INSERT INTO shared_drive_encryptions (id, created_at, updated_at, status, error_code, error_metadata, "
         "shared_drive_id) VALUES ($1::uuid, now(), now(), $2, '', '{}'::jsonb, $3)",
         S(tvorm::NewUuid()), status, S(drive));
  }

  // The ids are new for each fixture, so the case files refer to them by these names. "nobody" is
  // drawn anew on each call and matches no seeded row.
  std::map<std::string, std::string> Vars() const {
    return {{"owen", S(owen_)},       {"mona", S(mona_)},     {"oma", S(oma_)},         {"una", S(una_)},
            {"other", S(other_)},     {"profile", S(profile_)}, {"gone", S(gone_profile_)}, {"team", S(team_)},
            {"vault", S(vault_)},     {"export", S(export_)}, {"island", S(island_)},   {"ledger", S(ledger_)},
            {"gib_task", S(gib_task_)}, {"small_task", S(small_task_)}, {"nobody", S(tvorm::NewUuid())}};
  }

  // Each line handed back by the runner becomes a non-fatal failure, so one bad case does not hide
  // the others and the test still goes on to compare the manager's lines.
  void RunFile(const std::string& name) {
    for (const auto& line : apitest::RunFileOf(fs::path(TAVIX_API_TESTDATA) / "encryption", name, Vars(),
                                               router_->Router()->AsHandler())) {
      ADD_FAILURE() << line;
    }
  }

  struct Answer {
    int status;
    std::string body;
    pellix::http::Headers headers;
  };
  // Runs one request through the router in the calling thread and returns the recorded answer. An
  // empty token sends no Authorization header at all, which is different from sending an empty
  // one.
  Answer Call(const std::string& method, const std::string& target, const Uuid& user, const std::string& token = "",
              const std::string& body = "") {
    auto r = pellix::http::httptest::NewRequest(method, target, body);
    r.headers.Set("X-UserId", S(user));
    if (!token.empty()) r.headers.Set("Authorization", token);
    // Has to follow the X-UserId header set above, since that header is where the signed-in user
    // is taken from.
    apitest::SignInFromHeader(r);
    pellix::http::httptest::ResponseRecorder w;
    router_->Router()->AsHandler()(w, r);
    return {w.code(), w.body(), w.Header()};
  }

  pellix::testing::TempDir host_{"encapi-host"};
  pellix::testing::TempDir lists_{"encapi-lists"};
  Uuid owen_ = tvorm::NewUuid(), mona_ = tvorm::NewUuid(), oma_ = tvorm::NewUuid(), una_ = tvorm::NewUuid();
  Uuid other_ = tvorm::NewUuid(), profile_ = tvorm::NewUuid(), mona_profile_ = tvorm::NewUuid(), gone_profile_ = tvorm::NewUuid();
  Uuid team_ = tvorm::NewUuid(), vault_ = tvorm::NewUuid(), export_ = tvorm::NewUuid(), island_ = tvorm::NewUuid();
  Uuid ledger_ = tvorm::NewUuid(), gib_task_ = tvorm::NewUuid(), small_task_ = tvorm::NewUuid();
  // This switch and the two names below are read by the lambdas in SetUp when a request arrives,
  // so a test can set them at any point before its Call or RunFile.
  bool pools_ = true;
  std::string una_first_ = "Una";
  std::string console_name_ = "Office NAS";
  std::shared_ptr<FakeManager> manager_;
  std::shared_ptr<Deps> deps_;
  std::shared_ptr<pellix::http::router::H> router_;
};

// Checks the served routes against the table of expected rows by method and path. The check goes
// one way: a missing route fails, an additional one is not noticed.
TEST_F(EncryptionRoutes, EveryRowOfTheFamilyHasAHandler) {
  std::set<std::string> served;
  for (const auto& r : Routes(deps_)) served.insert(r.api.method + " " + r.api.path);
  int rows = 0;
  for (const auto& row : routes::LegacyRows()) {
    if (row.family != kFamily) continue;
    ++rows;
    EXPECT_TRUE(served.contains(std::string(row.method) + " " + routes::LegacyPath(row))) << row.path;
  }
  // Pins the number of rows. Without it a family name that matched nothing would leave the loop
  // idle and the test green.
  EXPECT_EQ(rows, 27);
}

// The comparison is exact, so it also shows what did not happen: a request turned away before the
// manager is called adds no line, and a change made by mistake would add one. No setup line
// appears for p1 because the fake refuses that before recording.
TEST_F(EncryptionRoutes, RouteCasesPasswords) {
  RunFile("passwords.txt");
  EXPECT_EQ(manager_->Lines(),
            (std::vector<std::string>{"setup p2", "auth password p1", "auth password p2", "auth key p1",
                                      "auth password p1", "update p2 by " + S(owen_), "delete p2 by " + S(oma_)}));
}

// The second line is an attempt that the fake refuses: p2 with a personal profile is recorded
// first and then fails. Its presence shows that the request reached the manager, not that anything
// was encrypted.
TEST_F(EncryptionRoutes, RouteCasesDrives) {
  RunFile("drives.txt");
  EXPECT_EQ(manager_->Lines(),
            (std::vector<std::string>{"encrypt p1 [" + S(profile_) + "] [" + S(team_) + "] by " + S(owen_),
                                      "encrypt p2 [" + S(gone_profile_) + "] [] by " + S(owen_),
                                      "decrypt p2 [] [" + S(export_) + "] by " + S(owen_),
                                      "clear p1 [] [" + S(vault_) + "] by " + S(owen_)}));
}

// The last query line comes from one request with two paths, listed in key order. An estimate
// without drives is recorded as "[] []", so requests of that kind still show up in the list.
TEST_F(EncryptionRoutes, RouteCasesQueriesAndLocks) {
  RunFile("queries.txt");
  EXPECT_EQ(manager_->Lines(),
            (std::vector<std::string>{"overview", "overview", "overview flushed", "query /mydrive=una",
                                      "query /mydrive=mona", "query /mydrive=mona /personal/" + S(profile_) + "=una", "estimate [" + S(profile_) + "] []", "estimate [] []",
                                      "estimate [] []", "estimate [] []", "unlock p2 by " + S(mona_)}));
}

// Beyond the answers in the case file, this requires that none of the recorded manager calls was
// made once the pool lookup fails.
TEST_F(EncryptionRoutes, RouteCasesWithoutPools) {
  pools_ = false;
  RunFile("no_pool.txt");
  EXPECT_TRUE(manager_->Lines().empty());
}

TEST_F(EncryptionRoutes, RouteCasesErrorLists) { RunFile("error_lists.txt"); }

TEST_F(EncryptionRoutes, AWormPasswordChangeWaitsForTheDriveToBeDecrypted) {
  // Vault is an encrypted WORM drive of p1: neither a change nor a removal.
  for (const auto& status : {"encrypted", "encrypting", "decrypting"}) {
    Encrypt(vault_, status);
    auto a = Call("DELETE", "/api/v1/encryption/password", oma_, "tok-p1");
    EXPECT_EQ(a.status, 403) << status;
    EXPECT_NE(a.body.find("E_WORM_ENCRYPTED_DRIVE_IN_POOL"), std::string::npos) << status;
  }
  Encrypt(vault_, "unencrypted");
  EXPECT_EQ(Call("DELETE", "/api/v1/encryption/password", oma_, "tok-p1").status, 202);
  // A drive with no encryption row at all counts as not encrypted, the same as one whose row says
  // "unencrypted"; both let the removal through with 202.
  Exec("DELETE FROM shared_drive_encryptions WHERE shared_drive_id = $1", S(vault_));
  EXPECT_EQ(Call("DELETE", "/api/v1/encryption/password", oma_, "tok-p1").status, 202);
}

TEST_F(EncryptionRoutes, TheKeyDownloadsAsATextFileNamedAfterTheConsoleAndPool) {
  auto a = Call("GET", "/api/v1/encryption/storage/pools/p2/key", owen_, "Bearer tok-p2");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "RECOVERY-KEY\n");
  // "Office NAS" is console_name_ and 2 is the number of p2. The name contains spaces and is sent
  // without quotes, unlike the names of the error lists.
  EXPECT_EQ(a.headers.Get("Content-Disposition"), "attachment; filename=Office NAS Pool 2 Encryption.txt");
  EXPECT_EQ(a.headers.Get("Content-Type"), "text/plain");
  EXPECT_EQ(a.headers.Get("Cache-Control"), "private");
  EXPECT_EQ(a.headers.Get("X-Accel-Buffering"), "no");
}

TEST_F(EncryptionRoutes, ErrorListsDownloadWithTheDriveName) {
  auto a = Call("GET", "/api/v1/encryption/personal-drive-err-list/" + S(profile_), owen_, "tok-p1");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "/Photos/a-very-long-name\n");
  // The pool number is 1, and "Una Smith" is joined from the first and last name that
  // identity_user returns. A shared drive uses its own name in the same place, as the second half
  // of the test shows.
  EXPECT_EQ(a.headers.Get("Content-Disposition"),
            "attachment; filename=\"Storage pool 1_Una Smith's Drive_item name too long list.log\"");
  EXPECT_EQ(a.headers.Get("Content-Type"), "text/plain");
  EXPECT_FALSE(a.headers.Get("Last-Modified").empty());
  a = Call("GET", "/api/v1/encryption/shared-drive-err-list/" + S(team_), owen_, "tok-p1");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "/Team/x\n/Team/y\n");
  EXPECT_EQ(a.headers.Get("Content-Disposition"), "attachment; filename=\"Storage pool 1_Team_item name too long list.log\"");
}

// A name from the identity service keeps its quotes and backslashes escaped inside the
// quoted file name; control characters never reach the header.
TEST_F(EncryptionRoutes, ErrorListFileNamesAreEscaped) {
  // A quote or backslash gains a backslash, while tab, carriage return, line feed, DEL and NUL
  // disappear: "U", tab, "n", DEL, NUL, "a" is shown as "Una". The bytes of "Ü" lie above that
  // range and pass unchanged. The NUL is appended as a character because a string literal passed
  // to the constructor would end at it.
  struct Case {
    std::string first, shown;
  } cases[] = {
      {"Una \"Q\"", "Una \\\"Q\\\""},
      {"Una\\", "Una\\\\"},
      {"Una\r\nSet-Cookie: a=b", "UnaSet-Cookie: a=b"},
      {std::string("U\tn\x7f") + '\0' + "a", "Una"},
      {"Üna", "Üna"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    // The identity lambda reads this at the next request, so no new fixture is needed for each
    // name.
    una_first_ = c.first;
    auto a = Call("GET", "/api/v1/encryption/personal-drive-err-list/" + S(profile_), owen_, "tok-p1");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.headers.Get("Content-Disposition"),
              "attachment; filename=\"Storage pool 1_" + c.shown + " Smith's Drive_item name too long list.log\"");
  }
}

// The key's file name stays unquoted; line breaks in the console name are dropped.
TEST_F(EncryptionRoutes, TheKeyFileNameHasNoLineBreaks) {
  console_name_ = "Office\r\nX-Injected: 1";
  auto a = Call("GET", "/api/v1/encryption/storage/pools/p2/key", owen_, "Bearer tok-p2");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.headers.Get("Content-Disposition"), "attachment; filename=OfficeX-Injected: 1 Pool 2 Encryption.txt");
  // With the line break gone, "OfficeX-Injected: 1" stays a part of the file name. This makes sure
  // that the second half did not become a header of its own.
  EXPECT_TRUE(a.headers.Get("X-Injected").empty());
}

// A link planted where the list or its folder belongs is never followed, whatever it
// points at.
TEST_F(EncryptionRoutes, AnErrorListLinkIsNotFollowed) {
  const fs::path folder = lists_.path() / "p1";
  const fs::path list = folder / (S(team_) + ".log");
  const fs::path elsewhere = lists_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere / "secret.txt") << "not a list\n";
  // The other folder also holds a file under the list's right name. Were the folder link followed,
  // the request would find it and answer 200; without this file the second half would fail merely
  // because nothing was there.
  std::ofstream(elsewhere / list.filename()) << "not a list\n";

  // The real list goes first, since a link cannot be created under a name that is taken.
  fs::remove(list);
  fs::create_symlink(elsewhere / "secret.txt", list);
  auto a = Call("GET", "/api/v1/encryption/shared-drive-err-list/" + S(team_), owen_, "tok-p1");
  EXPECT_EQ(a.status, 500) << "link at the list";
  EXPECT_EQ(a.body.find("not a list"), std::string::npos) << a.body;

  // The folder is moved aside for the same reason, and the folder link then takes its name. The
  // path now reaches an ordinary file, but through a linked folder.
  fs::rename(folder, lists_.path() / "p1-moved");
  fs::create_directory_symlink(elsewhere, folder);
  a = Call("GET", "/api/v1/encryption/shared-drive-err-list/" + S(team_), owen_, "tok-p1");
  EXPECT_EQ(a.status, 500) << "link at the list folder";
  EXPECT_EQ(a.body.find("not a list"), std::string::npos) << a.body;
  // Removing a directory link deletes the link and leaves its target alone, so the real folder can
  // take its name back.
  fs::remove(folder);
  fs::rename(lists_.path() / "p1-moved", folder);
}

// A list rewritten while it is downloaded: each answer is one whole version, with its
// own length.
TEST_F(EncryptionRoutes, AnErrorListRewrittenMeanwhileIsServedWhole) {
  const fs::path dir = lists_.path() / "p1";
  const fs::path list = dir / (S(team_) + ".log");
  // The two versions are 8 and 65537 bytes long. The wide gap makes a length taken from one
  // version and a body taken from the other easy to tell.
  const std::string versions[] = {"/Team/x\n", std::string(64 * 1024, 'y') + "\n"};
  for (int i = 0; i < 2; ++i) std::ofstream(dir / ("v" + std::to_string(i))) << versions[i];
  // The list starts as one of the two versions (the fixture's own is neither).
  fs::copy_file(dir / "v0", list, fs::copy_options::overwrite_existing);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // Each version is copied to "next" and then renamed over the list. A rename swaps the name in
    // one step, so whoever opens the list finds a complete file; copying straight onto it would
    // expose half-written content. i alternates 0, 1, 0, 1 until done is set.
    for (int i = 0; !done; i ^= 1) {
      fs::copy_file(dir / ("v" + std::to_string(i)), dir / "next", fs::copy_options::overwrite_existing);
      fs::rename(dir / "next", list);
    }
  });
  // Failures are counted and reported without leaving the function. An ASSERT here would return
  // while the writer is still joinable, and destroying such a thread ends the program. The loop
  // stops at the first mixed answer.
  int mixed = 0;
  for (int i = 0; i < 300 && mixed == 0; ++i) {
    auto a = Call("GET", "/api/v1/encryption/shared-drive-err-list/" + S(team_), owen_, "tok-p1");
    if (a.status != 200 || (a.body != versions[0] && a.body != versions[1]) ||
        a.headers.Get("Content-Length") != std::to_string(a.body.size())) {
      ++mixed;
      ADD_FAILURE() << "answer " << i << ": " << a.status << ", " << a.body.size() << " bytes, Content-Length "
                    << a.headers.Get("Content-Length");
    }
  }
  // Set before the join, or the writer would loop on and the join would not return.
  done = true;
  writer.join();
}

// The fake gives a status to Una's drive alone. Getting "encrypted" back thus shows that the
// handler asked for the signed-in user's own drive and answered with that single entry, not with
// the whole map.
TEST_F(EncryptionRoutes, TheOwnDriveStateIsTheQueryEntryOfTheDrivesRoot) {
  auto a = Call("GET", "/api/v1/encryption/mydrive", una_);
  ASSERT_EQ(a.status, 200) << a.body;
  auto v = json::parse(a.body);
  EXPECT_EQ(v.at("data").at("status"), "encrypted") << a.body;
}

}  // namespace
}  // namespace tavix::api::encryption
