// End to end: the daemon starts its pool encryption manager from the section "encryption"
// (the test's own token key pair). On tavsim's pool the owner sets up the pool's password,
// a drive manager obtains a token with it (a wrong password is refused), the owner
// downloads the recovery key with that token, and the pool's lock state and password state
// read as they should; a token that was never issued is refused.
// An encrypted drive that is deleted leaves none of its mounts behind.
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "cmd/tavix-drive/e2e/drives_fixture_test.h"
#include "pellix/testing/eventually.h"

namespace tavix::cmd {
namespace {

using e2e::kMona;
using e2e::kUna;

class EncryptionE2E : public e2e::DrivesE2E {
 protected:
  EncryptionE2E() : DrivesE2E("e2e_encryption") {}
  struct Answer {
    int status = 0;
    std::string body;
    std::string disposition;
  };
  Answer Call(const std::string& method, const std::string& path, const char* caller, const std::string& body = "",
              const std::string& token = "") {
    pellix::http::httptest::ClientOptions o{.headers = {{"X-UserId", caller}, {"Content-Type", "application/json"}}};
    if (!token.empty()) o.headers.emplace_back("Authorization", "Bearer " + token);
    o.body = body;
    auto r = pellix::http::httptest::Do(method, fmt::format("http://127.0.0.1:{}/api{}", http_port_, path), o);
    if (!r) return {-1, r.error().message(), ""};
    return {static_cast<int>(r->status), r->body, r->headers.Get("Content-Disposition")};
  }
  static boost::json::value Data(const Answer& a) { return boost::json::parse(a.body).at("data"); }

  // Starts the daemon on pool1 with the console owner olga as a drive user and Mona, a
  // drive manager, holding the owner's role in the identity service too (encrypting drives
  // is the owner's); the owner sets the pool's password, and Mona's token from it goes to
  // *token.
  void StartWithPoolPassword(std::string* token) {
    ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna("pool1"));
    // The drive encryption manager takes the pool up after the pool is provisioned; until
    // then encryption requests are refused as not ready.
    ASSERT_TRUE(pellix::testing::Eventually([&] {
      return brevane::application::testing::ReadFile(dir_ / "logs" / "encryption.log").find("drive manager for storage pool pool1 set up successfully") !=
             std::string::npos;
    }, std::chrono::seconds(150))) << brevane::application::testing::ReadFile(dir_ / "logs" / "encryption.log");
    ASSERT_TRUE(sql_->Query(pellix::Context::Background(),
                            "INSERT INTO users (id, created_at, updated_at, username, status) "
                            "VALUES ($1::uuid, now(), now(), 'olga', 'active') ON CONFLICT DO NOTHING",
                            std::string(e2e::kOwner)));
    ASSERT_TRUE(sim_->Ctl({{"cmd", "user.update"},
                           {"id", std::string(kMona)},
                           {"fields", {{"roles", boost::json::array{{{"system_key", "owner"}}}}}}}));
    auto a = Call("POST", "/v1/encryption/password", e2e::kOwner, R"({"password": "Pool-Pass-1234"})");
    ASSERT_EQ(a.status, 200) << a.body;
    a = Call("POST", "/v1/encryption/auth", kMona, R"({"password": "Pool-Pass-1234"})");
    ASSERT_EQ(a.status, 200) << a.body;
    *token = std::string(Data(a).at("accessToken").as_string());
  }
};

TEST_F(EncryptionE2E, OwnerSetsUpAPasswordAndAManagerUnlocksItsKey) {
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna("pool1"));
  // The console owner as a drive user: the identity service gives olga the owner's role.
  ASSERT_TRUE(sql_->Query(pellix::Context::Background(),
                          "INSERT INTO users (id, created_at, updated_at, username, status) "
                          "VALUES ($1::uuid, now(), now(), 'olga', 'active') ON CONFLICT DO NOTHING",
                          std::string(e2e::kOwner)));
  // Before any password: the pool has none and is not locked.
  auto a = Call("GET", "/v1/encryption/passwords", kMona);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(Data(a), boost::json::parse(R"([{"storagePoolId": "pool1", "set": false}])")) << a.body;
  a = Call("GET", "/v1/encryption/lock", kUna);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(Data(a), boost::json::parse(R"({"locked": false})"));

  // Only the owner sets it up; a password that breaks the rule is refused.
  EXPECT_EQ(Call("POST", "/v1/encryption/password", kMona, R"({"password": "Pool-Pass-1234"})").status, 403);
  EXPECT_EQ(Call("POST", "/v1/encryption/password", e2e::kOwner, R"({"password": "short"})").status, 400);
  a = Call("POST", "/v1/encryption/password", e2e::kOwner, R"({"password": "Pool-Pass-1234"})");
  ASSERT_EQ(a.status, 200) << a.body;
  a = Call("GET", "/v1/encryption/storage/pools/pool1/password", kMona);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(Data(a), boost::json::parse(R"({"set": true})"));
  // Set up just now: the pool counts as unlocked.
  a = Call("GET", "/v1/encryption/locks", kUna);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(Data(a), boost::json::parse(R"([{"storagePoolId": "pool1", "locked": false}])"));

  // A token by password, for managers.
  a = Call("POST", "/v1/encryption/auth", kMona, R"({"password": "Wrong-Pass-1234"})");
  EXPECT_EQ(a.status, 403) << a.body;
  a = Call("POST", "/v1/encryption/auth", kMona, R"({"password": "Pool-Pass-1234"})");
  ASSERT_EQ(a.status, 200) << a.body;
  const std::string token(Data(a).at("accessToken").as_string());
  EXPECT_FALSE(token.empty());

  // The recovery key with that token; without it, or with a made-up one, nothing.
  EXPECT_EQ(Call("GET", "/v1/encryption/key", e2e::kOwner).status, 403);
  EXPECT_EQ(Call("GET", "/v1/encryption/key", e2e::kOwner, "", "not-a-token").status, 403);
  a = Call("GET", "/v1/encryption/key", e2e::kOwner, "", token);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_FALSE(a.body.empty());
  EXPECT_NE(a.disposition.find("Pool 1 Encryption.txt"), std::string::npos) << a.disposition;
  // The key stands in for the password.
  a = Call("POST", "/v1/encryption/auth", kMona, boost::json::serialize(boost::json::object{{"encryptionKey", a.body}}));
  EXPECT_EQ(a.status, 200) << a.body;
}

// With the pool's password set, a drive manager who holds the owner's role creates a shared
// drive encrypted (with the token the password gives; without it nothing is made), and
// switches another drive to encrypted and back; each run ends with the drive in the form asked.
TEST_F(EncryptionE2E, SharedDrivesAreCreatedEncryptedAndSwitchedBothWays) {
  std::string token;
  ASSERT_NO_FATAL_FAILURE(StartWithPoolPassword(&token));
  Answer a;
  const auto body = [](const std::string& name, const std::string& security) {
    return R"({"name": ")" + name + R"(", "quota": 5, "storagePoolId": "pool1", "members": [], "security": ")" + security +
           R"("})";
  };
  // The drive's encryption status as its detail reads.
  const auto status = [&](const std::string& name) -> std::string {
    auto got = Call("GET", "/v1/shared/" + name, kMona);
    if (got.status != 200) return "answer " + std::to_string(got.status);
    const boost::json::value data = Data(got);
    const auto* s = data.as_object().if_contains("encryptionStatus");
    return s && s->is_string() ? std::string(s->as_string()) : std::string("none read");
  };
  const auto becomes = [&](const std::string& name, const std::string& want) {
    std::string last;
    const bool ok = pellix::testing::Eventually([&] { return (last = status(name)) == want; }, std::chrono::seconds(150));
    return ok ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << name << " stays " << last;
  };

  // Without a token nothing is made (asked again until the owner's role has reached the daemon).
  EXPECT_TRUE(pellix::testing::Eventually([&] {
    a = Call("POST", "/v1/shared", kMona, body("Vault", "encryption"));
    return a.status == 403 && a.body.find("invalid encryption token") != std::string::npos;
  }, std::chrono::seconds(150))) << a.body;
  EXPECT_EQ(status("Vault"), "answer 404");
  a = Call("POST", "/v1/shared", kMona, body("Vault", "encryption"), token);
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_TRUE(becomes("Vault", "encrypted"));

  a = Call("POST", "/v1/shared", kMona, body("Open", "none"));
  ASSERT_EQ(a.status, 201) << a.body;
  // Without the pool's token the change is refused as creation refuses it.
  a = Call("PATCH", "/v1/shared/Open", kMona, R"({"security": "encryption"})");
  EXPECT_EQ(a.status, 403) << a.body;
  EXPECT_NE(a.body.find("invalid encryption token"), std::string::npos) << a.body;
  a = Call("PATCH", "/v1/shared/Open", kMona, R"({"security": "encryption"})", token);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(becomes("Open", "encrypted"));
  a = Call("PATCH", "/v1/shared/Open", kMona, R"({"security": "none"})", token);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(becomes("Open", "unencrypted"));
}

// An encrypted drive deleted by a manager, personal or shared: its plain view and every
// other mount the daemon made of it go with it.
TEST_F(EncryptionE2E, ADeletedEncryptedDriveLeavesNoMountBehind) {
  std::string token;
  ASSERT_NO_FATAL_FAILURE(StartWithPoolPassword(&token));
  auto row = sql_->QueryRow(pellix::Context::Background(), "SELECT applied_policy_id::text FROM users WHERE id = $1::uuid", kUna);
  ASSERT_TRUE(row && *row);
  const std::string profile = *(**row)[0].String();
  auto a = Call("POST", "/v1/systems/storage/personal", kMona,
                R"({"storageProfile": {"id": ")" + profile + R"(", "quota": 5, "storagePoolId": "pool1"}})");
  ASSERT_EQ(a.status, 200) << a.body;
  // The mounts the configuration service holds of a drive's folder: mounted from it, or
  // with their point in it, where the folder is or wherever it has moved since (a deleted
  // drive waits under ".deleted" for its removal).
  const auto mounts = [&](const std::string& folder) {
    std::vector<std::string> out;
    auto st = sim_->Ctl({{"cmd", "state.get"}, {"section", "configsvc"}});
    if (!st) return std::vector<std::string>{"state unreadable: " + st.error().message()};
    const auto* m = st->at("state").as_object().if_contains("mounts");
    if (!m || !m->is_object()) return out;
    const auto of_drive = [&](std::string_view p) {
      return p.find("/" + folder + "/") != std::string_view::npos || p.ends_with("/" + folder) ||
             p.find("/.deleted/") != std::string_view::npos;
    };
    for (const auto& [point, rec] : m->as_object()) {
      const auto* source = rec.is_object() ? rec.as_object().if_contains("source") : nullptr;
      const std::string_view from = source && source->is_string() ? std::string_view(source->as_string()) : "";
      if (of_drive(point) || of_drive(from)) out.emplace_back(point);
    }
    return out;
  };
  const auto personal_encrypted = [&] {
    auto got = Call("GET", "/v1/systems/storage/personal", kMona);
    return got.status == 200 && got.body.find(R"("encryptionStatus":"encrypted")") != std::string::npos;
  };
  const auto shared_encrypted = [&] {
    auto got = Call("GET", "/v1/shared/Vault", kMona);
    return got.status == 200 && got.body.find(R"("encryptionStatus":"encrypted")") != std::string::npos;
  };
  struct Step {
    std::string method, path, body;
    int status;
  };
  struct Case {
    const char* name;
    std::string folder;
    Step encrypt;
    std::function<bool()> encrypted;
    std::vector<Step> remove;  // deactivated, then deleted
  };
  const Case cases[] = {
      {"personal", "homes/una",
       {"POST", "/v1/encryption/drives", R"({"storageProfileIds": [")" + profile + R"("]})", 202}, personal_encrypted,
       {{"POST", "/v1/systems/storage/personal/batch-operation",
         R"({"Action": "deactivate", "StorageProfileIDs": [")" + profile + R"("]})", 200},
        {"POST", "/v1/systems/storage/personal/batch-operation",
         R"({"Action": "delete", "StorageProfileIDs": [")" + profile + R"("]})", 200}}},
      {"shared", "Vault",
       {"POST", "/v1/shared",
        R"({"name": "Vault", "quota": 5, "storagePoolId": "pool1", "members": [], "security": "encryption"})", 201},
       shared_encrypted,
       {{"POST", "/v1/systems/storage/shared/batch-operation", R"({"action": "deactivate", "names": ["Vault"]})", 200},
        {"DELETE", "/v1/shared/Vault", "", 200}}},
  };
  // Both drives encrypted first: the pool's password goes with its last encrypted drive.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    a = Call(c.encrypt.method, c.encrypt.path, kMona, c.encrypt.body, token);
    ASSERT_EQ(a.status, c.encrypt.status) << a.body;
    ASSERT_TRUE(pellix::testing::Eventually(c.encrypted, std::chrono::seconds(150)));
    ASSERT_FALSE(mounts(c.folder).empty()) << "the encrypted drive is unlocked, its plain view mounted";
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& step : c.remove) {
      a = Call(step.method, step.path, kMona, step.body);
      ASSERT_EQ(a.status, step.status) << step.path << " " << step.body << ": " << a.body;
    }
    std::vector<std::string> left;
    EXPECT_TRUE(pellix::testing::Eventually([&] { return (left = mounts(c.folder)).empty(); }, std::chrono::seconds(150)))
        << "still mounted: " << (left.empty() ? std::string() : left.front())
        << brevane::application::testing::ReadFile(dir_ / "logs" / "encryption.log")
        << brevane::application::testing::ReadFile(dir_ / "logs" / "sharedDriveManager.log")
        << brevane::application::testing::ReadFile(dir_ / "logs" / "error.log");
  }
}

// An encryption whose drive cannot be unlocked afterwards (the configuration service
// refuses every unlock) ends failed: the drive is recorded encrypted with the failure, and
// while it reads locked its files routes answer 423 on every road (listing, folder,
// upload by path and by name, a batch copy) and nothing is written into its bare folder.
TEST_F(EncryptionE2E, AnEncryptionLeftLockedIsAFailureAndTheLockedDriveTakesNothing) {
  std::string token;
  ASSERT_NO_FATAL_FAILURE(StartWithPoolPassword(&token));
  auto a = Call("POST", "/v1/shared", kMona,
                R"({"name": "Open", "quota": 5, "storagePoolId": "pool1", "members": [], "security": "none"})");
  ASSERT_EQ(a.status, 201) << a.body;
  const std::string id(Data(a).at("id").as_string());
  const std::filesystem::path data = ServiceFolder("pool1") / "Open" / ".data";
  // A drive to copy from.
  a = Call("POST", "/v1/shared", kMona, R"({"name": "Src", "quota": 5, "storagePoolId": "pool1", "members": []})");
  ASSERT_EQ(a.status, 201) << a.body;
  const std::string src(Data(a).at("id").as_string());
  std::ofstream(ServiceFolder("pool1") / "Src" / ".data" / "copied.txt") << "c";
  ASSERT_TRUE(sim_->Ctl({{"cmd", "configsvc.fault"}, {"op", "OP_DRIVE_ENCRYPTION_UNLOCK"}, {"status", 500}, {"count", 0}}));
  a = Call("PATCH", "/v1/shared/Open", kMona, R"({"security": "encryption"})", token);
  ASSERT_EQ(a.status, 200) << a.body;
  // The record: encrypted, with the run's failure (the unlock keeps trying for a while).
  std::string record;
  ASSERT_TRUE(pellix::testing::Eventually([&] {
    auto row = sql_->QueryRow(pellix::Context::Background(),
                              "SELECT status || ' ' || coalesce(error_code, '') FROM shared_drive_encryptions "
                              "WHERE shared_drive_id::text = $1",
                              id);
    record = row && *row ? std::string((**row)[0].Text()) : std::string("none");
    return record != "none" && !record.starts_with("encrypting");
  }, std::chrono::seconds(600))) << record << brevane::application::testing::ReadFile(dir_ / "logs" / "encryption.log");
  EXPECT_TRUE(record.starts_with("encrypted E_")) << record;
  EXPECT_TRUE(brevane::application::testing::ReadFile(dir_ / "logs" / "encryption.log").find("after its encryption") !=
              std::string::npos);

  // Locked: no road lists its bare folder or writes into it.
  struct Road {
    const char* name;
    std::string method, path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };
  const Road roads[] = {
      {"listing", "GET", "/api/v2/drives/" + id + "/files/%252F/children", {}},
      {"new folder", "POST", "/api/v2/drives/" + id + "/files/made?newFolder=true", {}},
      {"upload by path", "POST", "/api/v2/drives/" + id + "/files/by-path.txt",
       {{"Tus-Resumable", "1.0.0"}, {"Upload-Length", "3"}}},
      {"upload by name", "POST", "/api/v1/files",
       {{"Tus-Resumable", "1.0.0"}, {"Upload-Length", "3"}, {"Upload-Metadata", "filename YnktbmFtZS50eHQ=,shared-drive T3Blbg=="}}},
      {"copy into it", "POST", "/api/v2/file-batch-operation?action=copy",
       {{"Content-Type", "application/json"}},
       fmt::format(R"({{"paths": [{{"from": {{"driveId": "{}", "path": "/copied.txt"}}, "to": {{"driveId": "{}", "path": "/copied.txt"}}}}]}})",
                   src, id)},
  };
  for (const auto& r : roads) {
    SCOPED_TRACE(r.name);
    pellix::http::httptest::ClientOptions o{.headers = {{"X-UserId", kMona}}};
    for (const auto& h : r.headers) o.headers.push_back(h);
    o.body = r.body;
    auto got = pellix::http::httptest::Do(r.method, fmt::format("http://127.0.0.1:{}{}", http_port_, r.path), o);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->status, 423) << got->body;
    EXPECT_NE(got->body.find("E_DRIVE_LOCKED"), std::string::npos) << got->body;
  }
  for (const char* name : {"made", "by-path.txt", "by-name.txt", "copied.txt"}) {
    EXPECT_FALSE(std::filesystem::exists(data / name)) << name;
  }
  ASSERT_TRUE(sim_->Ctl({{"cmd", "configsvc.fault.clear"}}));
}

// Whether a drive reads locked is its data folder's mode as it stands at each request,
// also once the drive has been listed (its folder held open between requests): a lock
// made on disk in place or a folder put in the place of the one listed is seen by the
// next request, and so is the unlock.
TEST_F(EncryptionE2E, TheLockStateOfAListedDriveIsReadAtEachRequest) {
  std::string token;
  ASSERT_NO_FATAL_FAILURE(StartWithPoolPassword(&token));
  auto a = Call("POST", "/v1/shared", kMona, R"({"name": "Held", "quota": 5, "storagePoolId": "pool1", "members": []})");
  ASSERT_EQ(a.status, 201) << a.body;
  const std::string id(Data(a).at("id").as_string());
  const std::filesystem::path data = ServiceFolder("pool1") / "Held" / ".data";
  const std::filesystem::path aside = ServiceFolder("pool1") / "Held" / ".data-aside";
  std::ofstream(data / "kept.txt") << "k";
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  const mode_t open_mode = st.st_mode & 07777;
  auto list = [&] {
    pellix::http::httptest::ClientOptions o{.headers = {{"X-UserId", kMona}}};
    return pellix::http::httptest::Do(
        "GET", fmt::format("http://127.0.0.1:{}/api/v2/drives/{}/files/%252F/children", http_port_, id), o);
  };
  struct Step {
    const char* name;
    std::function<void()> change;
    int status;
  };
  const Step steps[] = {
      {"listed once, open", [] {}, 200},
      {"listed again, open", [] {}, 200},
      {"locked in place", [&] { ASSERT_EQ(::chmod(data.c_str(), 0), 0); }, 423},
      {"unlocked in place", [&] { ASSERT_EQ(::chmod(data.c_str(), open_mode), 0); }, 200},
      {"a locked folder put in its place",
       [&] {
         std::filesystem::rename(data, aside);
         ASSERT_EQ(::mkdir(data.c_str(), 0), 0);
       },
       423},
      {"the open folder back",
       [&] {
         std::filesystem::remove(data);
         std::filesystem::rename(aside, data);
       },
       200},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_NO_FATAL_FAILURE(step.change());
    for (int i = 0; i < 2; ++i) {
      auto got = list();
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->status, step.status) << got->body;
      const char* shown = step.status == 423 ? "E_DRIVE_LOCKED" : "kept.txt";
      EXPECT_NE(got->body.find(shown), std::string::npos) << got->body;
    }
  }
}

}  // namespace
}  // namespace tavix::cmd
