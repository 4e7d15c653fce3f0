/*
 * Calls the personal-drive handlers directly, without a router or a server, and checks the reply
 * together with what it left in the database, on disk and in the event log. The fixture builds the
 * routes once per test and files them by handler name; a test then calls one through Call, through
 * a lambda that keeps the raw body, or through a file of cases that RunTransferCases plays in
 * order. Tests and routes share one dependency object, so callbacks, the transfer registry, the
 * archive slot and the owner's id can be changed after the routes exist. Pool states and read-only
 * marks are set under the pools' own mutex.
 */
#include "internal/api/storage/personal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <boost/url/pct_string_view.hpp>

#include "brevane/pkg/auth/auth.h"
#include "internal/api/apitest/apitest.h"
#include "internal/archive/manager.h"
#include "internal/archive/store_pool_testing.h"
#include "pellix/testing/eventually.h"
#include "pellix/testing/temp_dir.h"
#include "internal/userservice/fixture_test.h"
#include "pellix/http/httptest/httptest.h"

namespace tavix::api::storage {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using model::Uuid;

struct Reply {
  int code = 0;
  // Holds the parsed JSON, or a JSON string with the raw text when the body does not parse.
  json::value body;
};

// Adds the routes, one manager and one plain user to the user service fixture. Tests that need a
// console owner known to the identity service assign olga_ themselves.
class PersonalDriveRoutesTest : public userservice::usertest::UserServiceTest {
 protected:
  void SetUp() override {
    UserServiceTest::SetUp();
    auto deps = std::make_shared<PersonalDriveDeps>();
    // Keeps a mutable handle on the object the routes see as const. A callback replaced through
    // deps_ during a test reaches the handlers because both sides point to the same object.
    deps_ = deps;
    deps->log = log_;
    deps->db = Db();
    deps->identity = identity_;
    // A plain pointer: svc_ stays the owner, so no handler may run once the base fixture has let
    // it go.
    deps->users = svc_.get();
    deps->events = events_;
    deps->pools = pools_;
    // Reads olga_ at the time of the call, so a test that assigns a new owner id after SetUp needs
    // no new routes.
    deps->console_owner_id = [this] { return olga_; };
    // Nobody's web clients are connected.
    deps->drive_updated = [](const std::string&) {};
    // The dependency check requires both notices to be set, so a function that does nothing stands
    // here instead of an empty std::function.
    deps->drive_deleted = [](const std::string&, const std::string&) {};
    // Filed by handler name because the requests do not go through path matching. Two rows with
    // one name would leave only the later one reachable.
    for (auto& r : PersonalDriveRoutes(deps)) routes_[r.handler] = std::move(r.api);
    // A manager and a plain user, both known to the identity service and the table.
    manager_ = AddIdentityUser("mona", "Mona", "Mona-Pass-123", true);
    // A user has to exist on both sides: AddIdentityUser makes the identity record, and this call
    // makes the local row from it, with the applied policy that the drive tests work on.
    ASSERT_TRUE(svc_->CreateUserFromTavosUser(nullptr, Remote(manager_), {}));
    user_ = AddIdentityUser("ulf", "Ulf", "Ulf-Pass-123");
    ASSERT_TRUE(svc_->CreateUserFromTavosUser(nullptr, Remote(user_), {}));
    // The id of Ulf's applied policy is the storage profile id in paths and bodies, the key in the
    // transfer registry and the policy_id of an encryption record.
    profile_ = Local(user_).applied_policy_id;
  }

  // Runs one handler in the calling thread and returns its recorded answer. Nothing matches the
  // target against a pattern, so path variables must be passed in vars, while a query such as
  // "?noPersonalDrive=true" still belongs in the target.
  Reply Call(const std::string& handler, const std::string& method, const std::string& target, const Uuid& caller,
             std::string body = "", std::map<std::string, std::string> vars = {}) {
    auto r = pellix::http::httptest::NewRequest(method, target, std::move(body));
    r.remote_ip = "127.0.0.1";
    r.vars = std::move(vars);
    // A nil caller sends no header but still gets a user record, with an empty id, in the context
    // below. That is a different state from having no record there, and the "not signed in" case
    // relies on it.
    if (!caller.is_nil()) r.headers.Set("X-UserId", tvorm::ToString(caller));
    brevane::auth::User u;
    u.UniqueID = caller.is_nil() ? "" : tvorm::ToString(caller);
    r.ctx = pellix::WithValue(r.ctx, brevane::auth::kUserKey, u);
    pellix::http::httptest::ResponseRecorder w;
    pellix::http::router::Context c(r, w);
    // An unknown handler name throws std::out_of_range here, so a renamed route fails the test at
    // once.
    routes_.at(handler).handler(c);
    boost::system::error_code ec;
    // The overload with an error code does not throw on a body that is not JSON; the text is then
    // returned as it came.
    json::value body_json = json::parse(w.body(), ec);
    return {w.code(), ec ? json::value(w.body()) : body_json};
  }
  Reply Activate(const Uuid& caller, const std::string& body) {
    return Call("createPersonalDrive", "POST", "/api/v1/systems/storage/personal", caller, body);
  }
  // Flattens the error envelope into one line to compare. An err with msg "Bad Request" and
  // metadata error "invalid limit" gives "Bad Request / invalid limit"; without metadata only the
  // msg is returned, and a reply without an err object gives an empty string.
  static std::string Message(const Reply& r) {
    const auto* err = r.body.is_object() ? r.body.as_object().if_contains("err") : nullptr;
    if (err == nullptr || !err->is_object()) return "";
    const auto& o = err->as_object();
    std::string out = std::string(o.at("msg").as_string());
    if (const auto* meta = o.if_contains("metadata"); meta != nullptr && meta->is_object()) {
      if (const auto* e = meta->as_object().if_contains("error")) out += " / " + std::string(e->as_string());
    }
    return out;
  }
  // Always names Ulf's profile. The extra text is pasted as it is behind the pool id, inside the
  // storageProfile object, so it has to begin with a comma. Doubled braces are fmt's way of
  // writing a single one.
  std::string Body(std::int64_t quota, const std::string& pool, const std::string& extra = "") {
    return fmt::format(R"({{"storageProfile": {{"id": "{}", "quota": {}, "storagePoolId": "{}"{}}}}})", tvorm::ToString(profile_),
                       quota, pool, extra);
  }

  // Runs the cases of a file of one route (the transfer route unless named), with work
  // before and after each.
  void RunTransferCases(const std::string& file, const std::map<std::string, std::string>& vars,
                        const std::function<void(const apitest::Case&)>& before,
                        const std::function<void(const apitest::Case&)>& after,
                        const std::string& route = "transferPersonalDrive",
                        const std::function<void(pellix::http::Request&)>& more = {}) {
    std::ifstream in(std::string(TAVIX_STORAGE_TESTDATA) + "/" + file);
    std::stringstream text;
    text << in.rdbuf();
    auto cases = apitest::Parse(file, text.str(), vars);
    // A fatal assertion in a helper ends the helper only; the test that called it goes on to its
    // own checks.
    ASSERT_TRUE(cases) << cases.error().message();
    pellix::http::Handler handler = [this, route](pellix::http::ResponseWriter& w, pellix::http::Request& r) {
      pellix::http::router::Context c(r, w);
      routes_.at(route).handler(c);
    };
    // Signs the request in from its header first and then applies the caller's changes, so these
    // can rely on a signed-in request.
    auto prepare = [&more](pellix::http::Request& r) {
      apitest::SignInFromHeader(r);
      if (more) more(r);
    };
    // Cases run in file order on one database and one set of folders, so a case starts from what
    // the earlier ones left behind.
    for (const auto& c : *cases) {
      SCOPED_TRACE(c.comment);
      // The hooks choose their work by searching the case's comment for words such as "full" or
      // "read-only". Rewording a comment in the data file can therefore switch off its setup.
      if (before) before(c);
      auto diff = apitest::Run(c, handler, prepare);
      // Runs before the difference is judged, so the state set for this case is taken back even
      // when its answer is wrong. The check is not fatal, and the next case still runs.
      if (after) after(c);
      EXPECT_TRUE(diff.empty()) << c.file << ":" << c.line << " " << diff;
    }
  }

  std::shared_ptr<PersonalDriveDeps> deps_;
  std::map<std::string, brevane::restful::API> routes_;
  Uuid manager_, user_, profile_;
  // A random id that belongs to no user, so by default none of the callers is the console owner.
  Uuid olga_ = tvorm::NewUuid();  // the console owner
};

TEST_F(PersonalDriveRoutesTest, AManagerActivatesAUsersDriveAndTheListShowsItWithItsQuota) {
  // Before: the user's profile has quota 0 and is only listed on request.
  auto before = Call("getPersonalDrives", "GET", "/api/v1/systems/storage/personal", manager_);
  ASSERT_EQ(before.code, 200) << json::serialize(before.body);
  EXPECT_EQ(before.body.at("total").as_int64(), 0);
  auto all = Call("getPersonalDrives", "GET", "/api/v1/systems/storage/personal?noPersonalDrive=true", manager_);
  // Two profiles: those of Mona and Ulf from SetUp. The console owner is only an id here and has
  // no row.
  EXPECT_EQ(all.body.at("total").as_int64(), 2);

  std::vector<std::string> updated;
  // Replaced after the routes were built; the handler must look the callback up when it answers
  // for this to record anything.
  deps_->drive_updated = [&](const std::string& username) { updated.push_back(username); };
  auto r = Activate(manager_, Body(5, "p1"));
  ASSERT_EQ(r.code, 200) << json::serialize(r.body);
  EXPECT_EQ(r.body.at("data"), "OK");
  EXPECT_EQ(updated, std::vector<std::string>{"ulf"}) << "the owner's clients hear of the new drive";
  // A drive lives in the pool's service folder under homes and the user name. Activation has to
  // create both folders checked below, one for the files and one for the trash.
  const std::string drive = Svc("p1") + "/homes/ulf";
  EXPECT_TRUE(fs::is_directory(drive + "/.data"));
  EXPECT_TRUE(fs::is_directory(drive + "/.trashcan"));

  auto after = Call("getPersonalDrives", "GET", "/api/v1/systems/storage/personal", manager_);
  ASSERT_EQ(after.code, 200);
  // Only Ulf's profile now has a quota other than 0; Mona's is still left out of the plain list.
  ASSERT_EQ(after.body.at("total").as_int64(), 1);
  const auto& item = after.body.at("data").as_array().at(0).as_object();
  EXPECT_EQ(item.at("storageProfile").at("quota").as_int64(), 5);
  EXPECT_EQ(item.at("storageProfile").at("id").as_string(), tvorm::ToString(profile_));
  EXPECT_EQ(item.at("user").at("id").as_string(), tvorm::ToString(user_));
  EXPECT_EQ(item.at("user").at("firstName").as_string(), "Ulf");

  // The owner reads it; another user may not.
  auto own = Call("getPersonalDrive", "GET", "/x", user_, "", {{"storageProfileId", tvorm::ToString(profile_)}});
  EXPECT_EQ(own.code, 200) << json::serialize(own.body);
  // Signed in and known locally, but neither a manager nor the drive's owner, so the refusal below
  // is about the drive and not about the sign-in.
  const Uuid other = AddIdentityUser("oli", "Oli", "Oli-Pass-123");
  ASSERT_TRUE(svc_->CreateUserFromTavosUser(nullptr, Remote(other), {}));
  auto foreign = Call("getPersonalDrive", "GET", "/x", other, "", {{"storageProfileId", tvorm::ToString(profile_)}});
  EXPECT_EQ(foreign.code, 403);
  auto unknown = Call("getPersonalDrive", "GET", "/x", manager_, "", {{"storageProfileId", tvorm::ToString(tvorm::NewUuid())}});
  EXPECT_EQ(unknown.code, 404);
  EXPECT_EQ(Message(unknown), "not found");

  // The manager resizes it.
  auto resized = Call("updatePersonalDrive", "PATCH", "/api/v1/systems/storage/personal", manager_,
                      fmt::format(R"({{"storageProfile": {{"id": "{}", "quota": -1}}}})", tvorm::ToString(profile_)));
  EXPECT_EQ(resized.code, 200) << json::serialize(resized.body);
  // Resizing accepts -1, the value for no limit of its own, whereas activation refuses anything
  // below it and 0 as well.
  EXPECT_EQ(Local(user_).applied_policy->quota, -1);
  // The event may turn up after the reply, so the log is polled. A quota of -1 has to be worded as
  // the size of the console, not printed as a number.
  ASSERT_TRUE(pellix::testing::Eventually([&] {
    for (const auto& e : events_->Entries()) {
      if (e.catalogue.message == "PersonalDriveStorageSizeChangedV1") {
        return e.catalogue.data.at("storageSize").as_string() == "the same size as the console";
      }
    }
    return false;
  }));
  bool activated = false;
  for (const auto& e : events_->Entries()) activated |= e.catalogue.message == "PersonalDriveActivatedV1";
  EXPECT_TRUE(activated);
}

TEST_F(PersonalDriveRoutesTest, ActivationRefusesBadRequestsCallersAndPools) {
  // An empty want_message means that only the status code is compared.
  struct Case {
    std::string name;
    Uuid caller;
    std::string body;
    int want_code;
    std::string want_message;
  };
  // A default Uuid is nil, which makes Call leave out the user header.
  const Uuid nobody{};
  for (const Case& c : std::vector<Case>{
           // The request carries the empty user record, whose id is no UUID.
           {"not signed in", nobody, Body(5, "p1"), 403, "invalid auth user ID"},
           {"no manager", user_, Body(5, "p1"), 403, "Forbidden"},
           {"empty quota", manager_, Body(0, "p1"), 400, "Bad Request / empty storage profile quota"},
           {"limit below -1", manager_, Body(-2, "p1"), 400, "Bad Request / invalid limit"},
           {"bad property", manager_, Body(5, "p1", R"(, "compressionLevel": "max")"), 400, ""},
           {"property off ZFS", manager_, Body(5, "p1", R"(, "compressionLevel": "high")"), 400,
            "Bad Request / unsupported properties update"},
           {"no pool", manager_, R"({"storageProfile": {"id": ")" + tvorm::ToString(profile_) + R"(", "quota": 5}})", 400, ""},
           {"unknown pool", manager_, Body(5, "p9"), 400, "Bad Request / storage pool not found"},
           {"pool not ready", manager_, Body(5, "p2"), 403, "storage pool not ready"},
           {"profile nobody applies", manager_,
            R"({"storageProfile": {"id": ")" + tvorm::ToString(tvorm::NewUuid()) + R"(", "quota": 5, "storagePoolId": "p1"}})",
            404, "not found"},
       }) {
    SCOPED_TRACE(c.name);
    {
      // Set before every request so that p2 is known but not ready, unlike p9, which does not
      // exist. The inner block releases the mutex before Activate, since a handler asking for a
      // pool's state could otherwise wait for it without end.
      std::lock_guard lock(pools_->mu);
      pools_->states["p2"] = userservice::PoolProvision::kFailed;
    }
    auto r = Activate(c.caller, c.body);
    EXPECT_EQ(r.code, c.want_code) << json::serialize(r.body);
    if (!c.want_message.empty()) {
      EXPECT_EQ(Message(r), c.want_message);
    }
  }
  // Checked once after the loop: had any of the refused requests made the folder or stored its
  // quota, it would still show here.
  EXPECT_FALSE(fs::exists(Svc("p1") + "/homes/ulf"));
  EXPECT_EQ(Local(user_).applied_policy->quota, 0);
}

TEST_F(PersonalDriveRoutesTest, ARemovedUsersDriveIsNobodysAndOnlyManagersReadIt) {
  // This copy is taken before the user is deleted and keeps the profile id, by which the drive is
  // still found afterwards.
  userservice::User gone = MakeUserWithDrive("gina", "Gina Gone");
  ASSERT_TRUE(svc_->DeleteUser(nullptr, gone, {}));
  const std::map<std::string, std::string> vars{{"storageProfileId", tvorm::ToString(gone.applied_policy_id)}};
  EXPECT_EQ(Call("getPersonalDrive", "GET", "/x", user_, "", vars).code, 403);
  auto r = Call("getPersonalDrive", "GET", "/x", manager_, "", vars);
  ASSERT_EQ(r.code, 200) << json::serialize(r.body);
  // With the user gone the id is answered as an empty string, not left out. The display name then
  // comes from the storage profile, which also keeps its quota.
  EXPECT_EQ(r.body.at("data").at("user").at("id").as_string(), "");
  EXPECT_EQ(r.body.at("data").at("storageProfile").at("name").as_string(), "Gina Gone");
  EXPECT_EQ(r.body.at("data").at("storageProfile").at("quota").as_int64(), -1);
}

// One drive by its storage profile id: a manager sees any and is told of a missing one; a
// user who is no manager sees the own drive only, and a profile that names no drive is not
// the user's either.
TEST_F(PersonalDriveRoutesTest, OneDriveIsTheManagersToSeeOrItsOwnersAndAMissingOneIsNobodys) {
  userservice::User una = MakeUserWithDrive("una", "Una");
  // The ids are made at run time, so the case file refers to them by these names.
  const std::map<std::string, std::string> vars{{"manager", tvorm::ToString(manager_)}, {"ulf", tvorm::ToString(user_)},
                                                {"una", tvorm::ToString(una.id)},
                                                {"una_drive", tvorm::ToString(una.applied_policy_id)}};
  // The route's one path variable, as the router hands it over.
  auto profile_of_path = [](pellix::http::Request& r) {
    std::string_view path = r.target;
    // Cuts the query off first, so a slash in it cannot be taken for the last path separator. From
    // ".../personal/abc?x=1" the variable becomes "abc". A path without a slash is used whole,
    // because npos + 1 is 0.
    path = path.substr(0, path.find('?'));
    r.vars["storageProfileId"] = std::string(path.substr(path.rfind('/') + 1));
  };
  RunTransferCases("drive.txt", vars, {}, {}, "getPersonalDrive", profile_of_path);
}

// Both read routes give every drive its encryption state: "unencrypted" and not migrating
// without a record, the record's status with one.
TEST_F(PersonalDriveRoutesTest, DrivesAnswerTheirEncryptionStateAndUnencryptedWithoutARecord) {
  const std::string id = tvorm::ToString(profile_);
  struct Case {
    std::string record;  // empty: no record
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{"", "unencrypted"}, {"encrypted", "encrypted"}, {"decrypting", "decrypting"}}) {
    SCOPED_TRACE(c.want);
    // Starts each round without a record, so the first case has none and the later ones have
    // exactly the one inserted below.
    ASSERT_TRUE(Db()->Query(ctx_, "DELETE FROM personal_drive_encryptions"));
    if (!c.record.empty()) {
      ASSERT_TRUE(Db()->Query(ctx_,
                              "INSERT INTO personal_drive_encryptions (id, status, error_code, error_metadata, policy_id) "
                              "VALUES ($1::uuid, $2, '', '{}', $3)",
                              tvorm::ToString(tvorm::NewUuid()), c.record, id));
    }
    auto list = Call("getPersonalDrives", "GET", "/api/v1/systems/storage/personal?noPersonalDrive=true", manager_);
    ASSERT_EQ(list.code, 200) << json::serialize(list.body);
    bool seen = false;
    for (const auto& item : list.body.at("data").as_array()) {
      const auto& o = item.as_object();
      if (o.at("storageProfile").at("id") == json::value(id)) {
        seen = true;
        EXPECT_EQ(o.at("encryptionStatus"), json::value(c.want));
        // Even the status "decrypting" does not by itself count as migrating: the two fields are
        // answered independently.
        EXPECT_EQ(o.at("encryptionMigrating"), json::value(false));
      } else {
        EXPECT_EQ(o.at("encryptionStatus"), "unencrypted") << "another drive has no record";
      }
    }
    // Without this the loop would also pass on a list that lacks Ulf's drive.
    EXPECT_TRUE(seen);
    auto one = Call("getPersonalDrive", "GET", "/x", manager_, "", {{"storageProfileId", id}});
    ASSERT_EQ(one.code, 200) << json::serialize(one.body);
    EXPECT_EQ(one.body.at("data").at("encryptionStatus"), json::value(c.want));
    EXPECT_EQ(one.body.at("data").at("encryptionMigrating"), json::value(false));
  }
}

TEST_F(PersonalDriveRoutesTest, ADeactivatedUsersDriveIsTransferredOnceAndNeverIntoAFullDrive) {
  // Ulf's drive on p1, deactivated; Tess's drive on p2 receives it.
  model::Policy p = *Local(user_).applied_policy;
  // Sets the drive up through the service instead of the activation route, so the test depends on
  // the transfer handler alone.
  p.enable = true;
  p.quota = 5;
  p.storage_pool_id = "p1";
  ASSERT_TRUE(svc_->CreatePersonalDrive(p, std::nullopt));
  // Switches the policy off directly in the table. The quota and the files stay as they are, which
  // gives a deactivated drive that still has content to move.
  ASSERT_TRUE(Db()->Query(ctx_, "UPDATE policies SET enable = false WHERE id = $1::uuid", tvorm::ToString(profile_)));
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // next step runs.
  std::ofstream(Svc("p1") + "/homes/ulf/.data/report.txt") << "quarterly";
  const Uuid tess = AddIdentityUser("tess", "Tess", "Tess-Pass-123");
  ASSERT_TRUE(svc_->CreateUserFromTavosUser(nullptr, Remote(tess), {}));
  model::Policy q = *Local(tess).applied_policy;
  q.enable = true;
  q.quota = 5;
  // The receiving drive is on another pool, so the file has to cross from p1 to p2.
  q.storage_pool_id = "p2";
  ASSERT_TRUE(svc_->CreatePersonalDrive(q, std::nullopt));

  const std::map<std::string, std::string> vars{{"manager", tvorm::ToString(manager_)}, {"ulf", tvorm::ToString(user_)},
                                                {"tess", tvorm::ToString(tess)}, {"drive", tvorm::ToString(profile_)}};
  RunTransferCases("transfer.txt", vars, [&](const apitest::Case& c) {
    if (c.comment.find("full") != std::string::npos) {
      // Limits the receiving folder so that the file does not fit. The other branch lifts the
      // limit again, or every case after the "full" one would fail too.
      ASSERT_TRUE(tvdc_->DriveQuotaSet(ctx_, Svc("p2") + "/homes/tess", "1"));
    } else {
      ASSERT_TRUE(tvdc_->DriveQuotaSet(ctx_, Svc("p2") + "/homes/tess", "none"));
    }
    if (c.comment.find("being transferred") != std::string::npos) {
      // Stands for a second request that is still moving the same drive. Add returns false for a
      // drive already listed, so the entry must be gone again before the next such case.
      ASSERT_TRUE(deps_->transferring->Add(tvorm::ToString(profile_), tvorm::ToString(tess)));
    }
    std::lock_guard lock(pools_->mu);
    pools_->read_only.clear();
    if (c.comment.find("read-only") != std::string::npos) pools_->read_only.insert("p1");
  }, [&](const apitest::Case& c) {
    // Runs after every case, including those that added nothing, so a leftover entry cannot block
    // the next transfer.
    deps_->transferring->Delete(tvorm::ToString(profile_));
    {
      std::lock_guard lock(pools_->mu);
      pools_->read_only.clear();
    }
    // These refusals must come before any file is moved: the source still has its report
    // afterwards.
    if (c.comment.find("full") != std::string::npos || c.comment.find("own owner") != std::string::npos ||
        c.comment.find("read-only") != std::string::npos) {
      EXPECT_TRUE(fs::exists(Svc("p1") + "/homes/ulf/.data/report.txt")) << c.comment << ": nothing moved";
    }
  });
  // The content arrives in a folder named after the former owner, so it does not mix with Tess's
  // own files. The source profile goes back to quota 0, the state of a user without a drive.
  EXPECT_TRUE(fs::exists(Svc("p2") + "/homes/tess/.data/Ulf Doe/report.txt"));
  EXPECT_EQ(Local(user_).applied_policy->quota, 0);
}

TEST_F(PersonalDriveRoutesTest, ARemovedUsersDriveInThePoolsTrashIsTransferredByAManagerOnly) {
  userservice::User gone = MakeUserWithDrive("gina", "Gina Gone");
  // Written while the user still exists; deleting the user then moves the whole drive into the
  // pool's trash under the full name.
  std::ofstream(Svc("p1") + "/homes/gina/.data/notes.txt") << "left behind";
  ASSERT_TRUE(svc_->DeleteUser(nullptr, gone, {}));
  model::Policy p = *Local(user_).applied_policy;
  p.enable = true;
  p.quota = -1;
  p.storage_pool_id = "p2";
  ASSERT_TRUE(svc_->CreatePersonalDrive(p, std::nullopt));
  const std::map<std::string, std::string> vars{{"manager", tvorm::ToString(manager_)}, {"ulf", tvorm::ToString(user_)},
                                                {"drive", tvorm::ToString(gone.applied_policy_id)}};
  RunTransferCases("transfer_removed.txt", vars, nullptr, nullptr);
  // The transfer has to find the drive in the trash of p1, and it must also remove the folder
  // there once the files have arrived.
  EXPECT_TRUE(fs::exists(Svc("p2") + "/homes/ulf/.data/Gina Gone/notes.txt"));
  EXPECT_FALSE(fs::exists(Svc("p1") + "/.trashcan/homes/Gina Gone"));
}

// The names in a zip archive, from its central directory.
std::set<std::string> ZipNames(const std::string& zip) {
  std::set<std::string> out;
  // Looks for the signature of a central directory entry, whose fixed part is 46 bytes long and is
  // followed by the name. The size test keeps the reads below inside the text, and the search
  // resumes behind the 4 signature bytes.
  for (std::size_t at = zip.find("PK\x01\x02"); at != std::string::npos && at + 46 <= zip.size();
       at = zip.find("PK\x01\x02", at + 4)) {
    const auto u16 = [&](std::size_t i) {
      // Reads two bytes with the low one first. The cast to unsigned char keeps a byte above 127
      // from turning into a huge value through sign extension.
      return static_cast<std::size_t>(static_cast<unsigned char>(zip[i])) |
             static_cast<std::size_t>(static_cast<unsigned char>(zip[i + 1])) << 8;
    };
    // The name's length is at offset 28. For "report.txt" the bytes are 10 and 0, so 10 characters
    // are taken from offset 46.
    const std::size_t len = u16(at + 28);
    if (at + 46 + len <= zip.size()) out.insert(zip.substr(at + 46, len));
  }
  return out;
}

// An unused drive streams as a zip to whoever the unused-drive rule lets take it; a drive
// in use, being transferred or locked does not.
TEST_F(PersonalDriveRoutesTest, UnusedDrivesStreamAsZip) {
  // Replaces the random id with a user the identity service knows, as the rule for unused drives
  // may need to look at the console owner.
  olga_ = AddIdentityUser("olga", "Olga");
  model::Policy p = *Local(user_).applied_policy;
  p.enable = true;
  p.quota = 5;
  p.storage_pool_id = "p1";
  ASSERT_TRUE(svc_->CreatePersonalDrive(p, std::nullopt));
  std::ofstream(Svc("p1") + "/homes/ulf/.data/report.txt") << "quarterly";
  userservice::User gone = MakeUserWithDrive("gina", "Gina Gone");
  std::ofstream(Svc("p1") + "/homes/gina/.data/notes.txt") << "left behind";
  fs::create_directories(Svc("p1") + "/homes/gina/.trashcan");
  std::ofstream(Svc("p1") + "/homes/gina/.trashcan/old.txt") << "binned";
  ASSERT_TRUE(svc_->DeleteUser(nullptr, gone, {}));
  // Makes sure that the drive really is in the trash, so the download further down tests that
  // place and not the old home folder.
  ASSERT_TRUE(fs::exists(Svc("p1") + "/.trashcan/homes/Gina Gone/.data/notes.txt"));

  // Does not use Call, which would try to parse the body as JSON; the zip bytes are needed
  // unchanged.
  auto get = [&](const Uuid& caller, const Uuid& drive) {
    auto r = pellix::http::httptest::NewRequest("GET", "/x", "");
    r.vars = {{"storageProfileId", tvorm::ToString(drive)}};
    r.headers.Set("X-UserId", tvorm::ToString(caller));
    apitest::SignInFromHeader(r);
    pellix::http::httptest::ResponseRecorder w;
    pellix::http::router::Context c(r, w);
    routes_.at("downloadPersonalDrive").handler(c);
    return std::make_pair(w.code(), w.body());
  };
  // A drive in use is not taken, nor by a user who is no manager.
  EXPECT_EQ(get(manager_, profile_).first, 403);
  // The same drive that was just refused becomes available to the manager once its policy is off,
  // while Tess, who has no claim to it, is still refused.
  ASSERT_TRUE(Db()->Query(ctx_, "UPDATE policies SET enable = false WHERE id = $1::uuid", tvorm::ToString(profile_)));
  const Uuid tess = AddIdentityUser("tess", "Tess", "Tess-Pass-123");
  ASSERT_TRUE(svc_->CreateUserFromTavosUser(nullptr, Remote(tess), {}));
  EXPECT_EQ(get(tess, profile_).first, 403);

  auto ulf = get(manager_, profile_);
  ASSERT_EQ(ulf.first, 200) << ulf.second;
  // Ulf binned nothing, so no trash folder appears in his archive.
  EXPECT_EQ(ZipNames(ulf.second), std::set<std::string>{"report.txt"});
  // The removed user's drive: its files at the top, its trash named after its folder.
  auto gina = get(manager_, gone.applied_policy_id);
  ASSERT_EQ(gina.first, 200) << gina.second;
  EXPECT_EQ(ZipNames(gina.second), (std::set<std::string>{"notes.txt", "Gina Gone's Drive Trash/", "Gina Gone's Drive Trash/old.txt"}));

  ASSERT_TRUE(deps_->transferring->Add(tvorm::ToString(profile_), tvorm::ToString(tess)));
  auto busy = get(manager_, profile_);
  EXPECT_EQ(busy.first, 400);
  EXPECT_NE(busy.second.find("personal drive is transferring"), std::string::npos) << busy.second;
  // Taken out again so that the next refusal can only come from the encryption record.
  deps_->transferring->Delete(tvorm::ToString(profile_));

  ASSERT_TRUE(Db()->Query(ctx_,
                          "INSERT INTO personal_drive_encryptions (id, status, error_code, error_metadata, policy_id) "
                          "VALUES ($1::uuid, 'encrypted', '', '{}', $2)",
                          tvorm::ToString(tvorm::NewUuid()), tvorm::ToString(profile_)));
  auto locked = get(manager_, profile_);
  // An encrypted drive answers 423 (Locked), with a bare null as the body instead of a zip.
  EXPECT_EQ(locked.first, 423);
  EXPECT_EQ(locked.second, "null");
}

// Archives of unused drives: built in the background for the manager who asked, fetched
// and removed by that manager only; refusals as for the stream, but neither the
// unused-drive rule nor the transfer registry applies.
TEST_F(PersonalDriveRoutesTest, UnusedDrivesAreArchivedForTheManagerWhoAsked) {
  pellix::testing::TempDir store{"archives"};
  // Made after the routes and then put into the shared slot they already hold, which is how they
  // find it without being rebuilt.
  auto manager = std::make_shared<archive::Manager>(archive::ManagerOptions{.dir = (store / "a").string(), .log = log_, .store_pool = tavix::archive::NoStorePool()});
  manager->EnsureStore();
  *deps_->archives.manager = manager;
  std::vector<std::string> notices;
  // Notices may come from the thread that builds the archive while the test reads the list, so
  // both sides take this mutex.
  std::mutex mu;
  deps_->archives.notify = [&](const std::string& event, const std::string&, json::object) {
    std::lock_guard lock(mu);
    notices.push_back(event);
  };
  userservice::User gone = MakeUserWithDrive("gina", "Gina Gone");
  std::ofstream(Svc("p1") + "/homes/gina/.data/notes.txt") << "left behind";
  fs::create_directories(Svc("p1") + "/homes/gina/.trashcan");
  std::ofstream(Svc("p1") + "/homes/gina/.trashcan/old.txt") << "binned";
  ASSERT_TRUE(svc_->DeleteUser(nullptr, gone, {}));
  const std::string drive = tvorm::ToString(gone.applied_policy_id);
  auto call = [&](const std::string& handler, const std::string& method, const Uuid& caller, const std::string& query,
                  std::string body, std::map<std::string, std::string> vars) {
    auto r = pellix::http::httptest::NewRequest(method, "/api/v1/systems/storage/personal/" + drive + "/archives" + query,
                                                std::move(body));
    r.vars = std::move(vars);
    // Set after the caller's variables were moved in; the other way round the assignment would
    // drop it.
    r.vars["storageProfileId"] = drive;
    r.headers.Set("X-UserId", tvorm::ToString(caller));
    apitest::SignInFromHeader(r);
    pellix::http::httptest::ResponseRecorder w;
    pellix::http::router::Context c(r, w);
    routes_.at(handler).handler(c);
    return std::make_tuple(w.code(), w.body(), w.Header().Get("Location"));
  };
  auto create = [&](const Uuid& caller, const std::string& query, const std::string& body) {
    return call("createPersonalDriveArchive", "POST", caller, query, body, {});
  };
  const std::string zip = R"({"Algo": "zip"})";
  struct Refusal {
    std::string what, query, body;
    Uuid caller;
    int status;
  } refused[] = {
      {"an async id that is no UUID", "?asyncId=abc", zip, manager_, 400},
      {"no format", "", "{}", manager_, 400},
      {"a caller who is no manager", "", zip, user_, 403},
  };
  for (const auto& r : refused) EXPECT_EQ(std::get<0>(create(r.caller, r.query, r.body)), r.status) << r.what;
  // The transfer registry holds the stream back, not the archive.
  ASSERT_TRUE(deps_->transferring->Add(drive, tvorm::ToString(manager_)));
  // The client picks this id. It comes back in the Location address and also names the archive's
  // folder in the store.
  const std::string id = "7c8f3a52-52a1-4d0e-9b8e-0a1b2c3d4e5f";
  auto [code, body, location] = create(manager_, "?asyncId=" + id, zip);
  deps_->transferring->Delete(drive);
  ASSERT_EQ(code, 202) << body;
  // Accepted only means that the build has started, so there is no data yet; the address to ask is
  // in the Location header.
  EXPECT_EQ(body, "null");
  const std::string prefix = "/api/v1/systems/storage/personal/" + drive + "/archives/" + id + "/";
  ASSERT_TRUE(location.starts_with(prefix)) << location;
  // The router hands the handler the address decoded.
  const std::string path = boost::urls::make_pct_string_view(location.substr(location.find("/archives/") + 10))->decode();
  // The path is what follows "/archives/", which is 10 characters long: the archive id, a slash
  // and the file name with its percent signs decoded.
  auto fetch = [&](const Uuid& caller) {
    return call("downloadPersonalDriveArchive", "GET", caller, "", "", {{"archivePath", path}});
  };
  // Fetching answers 202 as long as the build is running, so any other code means that it has
  // ended, well or not. The next fetch tells which.
  ASSERT_TRUE(pellix::testing::Eventually([&] { return std::get<0>(fetch(manager_)) != 202; }));
  auto [got, bytes, unused] = fetch(manager_);
  ASSERT_EQ(got, 200) << bytes;
  EXPECT_EQ(ZipNames(bytes), (std::set<std::string>{"notes.txt", "Gina Gone's Drive Trash/", "Gina Gone's Drive Trash/old.txt"}));
  // Waited for separately, because the file can be ready before the notice has been recorded.
  ASSERT_TRUE(pellix::testing::Eventually([&] {
    std::lock_guard lock(mu);
    return std::ranges::find(notices, "ARCHIVE_CREATED") != notices.end();
  }));
  // Another manager neither fetches nor removes it; paths of the wrong shape are refused.
  const Uuid other = AddIdentityUser("otto", "Otto", "Otto-Pass-123", true);
  ASSERT_TRUE(svc_->CreateUserFromTavosUser(nullptr, Remote(other), {}));
  // Another manager gets the same 404 as for an archive that does not exist, which is also what
  // the owner gets after deleting it.
  EXPECT_EQ(std::get<0>(fetch(other)), 404);
  EXPECT_EQ(std::get<0>(call("deletePersonalDriveArchive", "DELETE", other, "", "", {{"archivePath", path}})), 404);
  // In turn: an id that is no UUID, one folder level too many, and an id without a file name. The
  // shape is refused with 403, not 404.
  for (const std::string& bad : std::vector<std::string>{"abc/x.zip", id + "/a/b.zip", id})
    EXPECT_EQ(std::get<0>(call("downloadPersonalDriveArchive", "GET", manager_, "", "", {{"archivePath", bad}})), 403) << bad;
  // A slash in front of the path is accepted and leads to the same archive, whose folder must then
  // be gone from the store.
  EXPECT_EQ(std::get<0>(call("deletePersonalDriveArchive", "DELETE", manager_, "", "", {{"archivePath", "/" + path}})), 200);
  EXPECT_FALSE(fs::exists(store / "a" / id));
  EXPECT_EQ(std::get<0>(fetch(manager_)), 404);
  // An active drive is not archived.
  ASSERT_TRUE(Db()->Query(ctx_, "UPDATE policies SET enable = true WHERE id = $1::uuid", drive));
  // Switching the policy back on is enough for the refusal, although the drive's user no longer
  // exists: the policy decides, not the user.
  EXPECT_EQ(std::get<0>(create(manager_, "", zip)), 403);
  // Stopped while the list and the mutex used by the notice callback still exist; deps_ holds on
  // to the manager after these locals are gone.
  manager->Stop();
}

// A removed drive whose files all went to its trash: the trash keeps its own folder in
// the stream, not its content at the top as if it were the drive's files.
TEST_F(PersonalDriveRoutesTest, ARemovedDriveWithOnlyATrashStreamsItUnderItsOwnName) {
  userservice::User gone = MakeUserWithDrive("tim", "Tim Gone");
  // Only the trash gets content. It has to be there before the user is deleted, since that moves
  // the folder away.
  fs::create_directories(Svc("p1") + "/homes/tim/.trashcan/docs");
  std::ofstream(Svc("p1") + "/homes/tim/.trashcan/docs/old.txt") << "binned";
  ASSERT_TRUE(svc_->DeleteUser(nullptr, gone, {}));
  auto r = pellix::http::httptest::NewRequest("GET", "/x", "");
  r.vars = {{"storageProfileId", tvorm::ToString(gone.applied_policy_id)}};
  r.headers.Set("X-UserId", tvorm::ToString(manager_));
  apitest::SignInFromHeader(r);
  pellix::http::httptest::ResponseRecorder w;
  pellix::http::router::Context c(r, w);
  routes_.at("downloadPersonalDrive").handler(c);
  ASSERT_EQ(w.code(), 200) << w.body();
  // Folders have entries of their own, ending in a slash, so the prefix folder, "docs" and the
  // file make three names.
  EXPECT_EQ(ZipNames(w.body()),
            (std::set<std::string>{"Tim Gone's Drive Trash/", "Tim Gone's Drive Trash/docs/", "Tim Gone's Drive Trash/docs/old.txt"}));
}

// Batches of unused drives: who may ask (the owner always, a manager unless a drive's user
// is a manager, nobody else), drives being transferred, bad actions and read-only pools
// refused before anything changes, then the drives done and reported.
TEST_F(PersonalDriveRoutesTest, BatchesOfUnusedDrives) {
  // The owner is not created as a manager, so whatever she may do beyond the managers comes from
  // console_owner_id.
  olga_ = AddIdentityUser("olga", "Olga");
  // Ulf's drive, deactivated; a manager's drive; a removed user's drive in the trash.
  model::Policy p = *Local(user_).applied_policy;
  p.enable = true;
  p.quota = 5;
  p.storage_pool_id = "p1";
  ASSERT_TRUE(svc_->CreatePersonalDrive(p, std::nullopt));
  ASSERT_TRUE(Db()->Query(ctx_, "UPDATE policies SET enable = false WHERE id = $1::uuid", tvorm::ToString(profile_)));
  // A manager with a drive that is still active: the case in which another manager's batch is
  // refused but the owner's is not.
  const Uuid max = AddIdentityUser("max", "Max", "Max-Pass-123", true);
  ASSERT_TRUE(svc_->CreateUserFromTavosUser(nullptr, Remote(max), {}));
  model::Policy mp = *Local(max).applied_policy;
  mp.enable = true;
  mp.quota = 5;
  mp.storage_pool_id = "p1";
  ASSERT_TRUE(svc_->CreatePersonalDrive(mp, std::nullopt));
  userservice::User gone = MakeUserWithDrive("gina", "Gina Gone");
  ASSERT_TRUE(svc_->DeleteUser(nullptr, gone, {}));
  const Uuid tess = AddIdentityUser("tess", "Tess", "Tess-Pass-123");
  ASSERT_TRUE(svc_->CreateUserFromTavosUser(nullptr, Remote(tess), {}));

  const std::map<std::string, std::string> vars{
      {"manager", tvorm::ToString(manager_)}, {"olga", tvorm::ToString(olga_)},
      {"tess", tvorm::ToString(tess)},         {"ulf_drive", tvorm::ToString(profile_)},
      {"max_drive", tvorm::ToString(mp.id)}, {"gina_drive", tvorm::ToString(gone.applied_policy_id)}};
  std::vector<std::string> deleted;
  // Joins the user id and the drive id, so one comparison at the end covers who was told and about
  // which drive.
  deps_->drive_deleted = [&](const std::string& user, const std::string& drive) { deleted.push_back(user + " " + drive); };
  RunTransferCases(
      "batch.txt", vars,
      [&](const apitest::Case& c) {
        if (c.comment.find("being transferred") != std::string::npos) {
          ASSERT_TRUE(deps_->transferring->Add(tvorm::ToString(profile_), tvorm::ToString(tess)));
        }
        std::lock_guard lock(pools_->mu);
        // Only inserts; the hook after the case clears the set for all of them.
        if (c.comment.find("read-only") != std::string::npos) pools_->read_only.insert("p1");
      },
      [&](const apitest::Case& c) {
        deps_->transferring->Delete(tvorm::ToString(profile_));
        {
          std::lock_guard lock(pools_->mu);
          pools_->read_only.clear();
        }
        // Holds only while Ulf's drive and Max's are untouched, so in the case file every refusal
        // has to come before the batches that succeed on these two.
        if (c.status != 200) {
          EXPECT_EQ(Local(user_).applied_policy->quota, 5) << c.comment << ": nothing changed";
          EXPECT_TRUE(Local(max).applied_policy->enable) << c.comment << ": nothing changed";
        }
      },
      "operateBatchPersonalDrives");
  // Max's drive was deactivated by the owner; Ulf's drive and Gina's are gone.
  EXPECT_FALSE(Local(max).applied_policy->enable);
  EXPECT_EQ(Local(user_).applied_policy->quota, 0);
  // Ulf still exists and keeps his profile with quota 0, whereas the profile of a removed user is
  // deleted together with the drive.
  EXPECT_EQ(Count("SELECT count(*) FROM policies WHERE id = $1::uuid", gone.applied_policy_id), 0);
  // The owner of a deleted drive hears of it; a removed user is nobody to tell, and a
  // deactivation is no deletion.
  EXPECT_EQ(deleted, std::vector<std::string>{tvorm::ToString(user_) + " " + tvorm::ToString(profile_)});
  std::vector<std::string> reported;
  for (const auto& e : events_->Entries()) {
    // The filter comes before the fields are read, because at() throws when an event lacks them.
    // Activations belong to the setup and are left out.
    if (e.catalogue.message.starts_with("PersonalDrive") && e.catalogue.message != "PersonalDriveActivatedV1") {
      reported.push_back(e.catalogue.message + " " + std::string(e.catalogue.data.at("user").as_string()) + " by " +
                         std::string(e.catalogue.data.at("admin").as_string()));
    }
  }
  // Sorted because the order in which the events were logged is not part of what is tested.
  std::sort(reported.begin(), reported.end());
  EXPECT_EQ(reported, (std::vector<std::string>{"PersonalDriveDeactivatedV1 Max Doe by Olga Doe",
                                                "PersonalDriveDeletedV1 Gina Gone by Mona Doe",
                                                "PersonalDriveDeletedV1 Ulf Doe by Mona Doe"}));
}

}  // namespace
}  // namespace tavix::api::storage
