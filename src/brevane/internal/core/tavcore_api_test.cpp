/*
 * Exercises the built-in routes over real HTTP: each fixture test starts a server on loopback,
 * with fakes in place of the backup service, the storage cleaner and the cloud listener. SetUp
 * lays out a temporary tree with the exchange root and the log files to be dumped, and Call sends
 * a request to the running server. The answers are compared with what the fakes recorded and what
 * landed on disk. The suffix and user agent helpers are tested as plain functions.
 */
#include "brevane/internal/core/tavcore_api.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pellix/http/httptest/httptest.h"

namespace brevane::core {
namespace {

namespace fs = std::filesystem;
using pellix::http::httptest::ClientOptions;
using pellix::http::httptest::Do;
using ::testing::HasSubstr;

// Records the options of every export and answers every import with restore_result, which a test
// sets before its call. An empty `backups` shows that a refused export never got as far as the
// service.
struct FakeBackup final : backup::Service {
  pellix::Status restore_result = pellix::Ok();
  std::vector<backup::BackupOption> backups;
  pellix::Status Backup(const backup::BackupOption& o) override {
    backups.push_back(o);
    return pellix::Ok();
  }
  void PostRestore(const backup::RestoreOption&) override {}
  pellix::Status Restore(const backup::RestoreOption&) override { return restore_result; }
};

struct NullStatus final : backup::RestoreStatus {
  void SetRestoreBusy() override {}
  void SetRestorePercentage(int) override {}
  void SetRestoreReady() override {}
  void SetRestoreFailed(const pellix::Error&) override {}
};

struct Cleaner final : StorageCleanService {
  int calls = 0;
  pellix::Status StorageClean() override {
    ++calls;
    return pellix::Ok();
  }
};

// Echoes the message with 202. The cloud-dm test expects 200 from the route, so the listener's
// number is not what the HTTP caller sees as the status.
struct Relay final : cloudapi::DMListener {
  std::tuple<int, std::string, std::optional<pellix::Error>> OnCloudDM(const pellix::Context&, const std::string& m) override {
    return {202, "echo:" + m, std::nullopt};
  }
};

// The routes are not made without what their answers come from, and the refusal names
// the member left unset.
TEST(TavcoreDeps, RoutesWithoutARequiredMemberAreRefused) {
  // Builds a fresh, complete set on each call, so that each case lacks exactly the one member it
  // drops.
  auto full = [] {
    return TavcoreDeps{.manifest = [] { return json::value(); },
                       .status = [] { return json::value(); },
                       .backup = backup::New(pellix::logger::Discard(), std::make_shared<NullStatus>()),
                       .cloud = std::make_shared<cloudapi::Manager>(pellix::logger::Discard())};
  };
  EXPECT_NO_THROW(TavcoreAPI(pellix::logger::Discard(), full()));
  struct Case {
    std::string member;
    void (*drop)(TavcoreDeps&);
  } cases[] = {
      {"manifest", [](TavcoreDeps& d) { d.manifest = nullptr; }},
      {"status", [](TavcoreDeps& d) { d.status = nullptr; }},
      {"backup", [](TavcoreDeps& d) { d.backup = nullptr; }},
      {"cloud", [](TavcoreDeps& d) { d.cloud = nullptr; }},
  };
  for (const auto& c : cases) {
    auto d = full();
    c.drop(d);
    // The check happens in the constructor, so getting past it is the failure. An exception of
    // another type is not caught here and fails the test too.
    try {
      TavcoreAPI api(pellix::logger::Discard(), std::move(d));
      ADD_FAILURE() << c.member << " left unset was taken";
    } catch (const pellix::MissingDependency& e) {
      EXPECT_THAT(e.what(), HasSubstr("core::TavcoreDeps." + c.member + " is required"));
    }
  }
}

class TavcoreRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/tavcore.XXXXXX";
    root_ = ::mkdtemp(tmpl);
    fs::create_directories(root_ / "exchange" / "dump");
    fs::create_directories(root_ / "logs" / "sub");
    // The dump puts the files of the walked tree into one folder, so App.log meets sub/app.log and
    // the two .hidden files meet each other. The one-letter contents tell afterwards which file
    // got which name.
    std::ofstream(root_ / "logs" / "App.log") << "a";
    std::ofstream(root_ / "logs" / "sub" / "app.log") << "b";
    std::ofstream(root_ / "logs" / "sub" / ".hidden") << "c";
    std::ofstream(root_ / "logs" / ".hidden") << "d";
    std::ofstream(root_ / "exchange" / "file") << "x";

    svc_ = std::make_shared<FakeBackup>();
    auto mgr = backup::New(pellix::logger::Discard(), std::make_shared<NullStatus>());
    mgr->SetBackupService(svc_);
    auto cloud = std::make_shared<cloudapi::Manager>(pellix::logger::Discard());
    cloud->RegisterDM(std::make_shared<Relay>());
    // The members are given by position: the empty third one leaves `devices` unset, which is why
    // the devices route answers an empty list, and the last is the exchange root.
    TavcoreDeps deps{[] { return json::value{{"name", "drive"}, {"version", "1.0"}}; },
                     [] { return json::value{{"controllerStatus", "READY"}}; },
                     {},
                     mgr,
                     cloud,
                     (root_ / "exchange").string()};
    api_ = std::make_shared<TavcoreAPI>(pellix::logger::Discard(), deps);
    // The second path does not exist; the dump is still expected to answer 200 with the files of
    // the first.
    api_->SetSupportFiles({{"logs", {(root_ / "logs").string(), (root_ / "missing").string()}}});
    // Resolves the descriptor back to a path through /proc, which lets a test check that the
    // handler got the very folder the request named.
    api_->SetSupportFileHandler([this](int dir_fd) {
      std::error_code ec;
      handled_ = fs::read_symlink("/proc/self/fd/" + std::to_string(dir_fd), ec).string();
      return pellix::Ok();
    });
    cleaner_ = std::make_shared<Cleaner>();
    api_->SetStorageCleanService(cleaner_);
    server_ = std::make_unique<service::http::Server>(service::http::ServerConfig{}, pellix::logger::Discard());
    api_->Register(*server_);
    ASSERT_TRUE(server_->Start());
  }
  void TearDown() override {
    // The server ends first, because its handlers write beneath root_ and use the fakes this
    // fixture owns.
    server_->GracefulShutdown();
    fs::remove_all(root_);
  }
  pellix::Result<pellix::http::httptest::ClientResponse> Call(const std::string& method, const std::string& path,
                                                               ClientOptions opts = {}) {
    return Do(method, "http://127.0.0.1:" + std::to_string(server_->port()) + "/api" + path, opts);
  }

  fs::path root_;
  std::shared_ptr<FakeBackup> svc_;
  std::shared_ptr<TavcoreAPI> api_;
  std::shared_ptr<Cleaner> cleaner_;
  std::unique_ptr<service::http::Server> server_;
  std::string handled_;
};

TEST_F(TavcoreRoutes, AnswersLocalCallers) {
  std::string dump = (root_ / "exchange" / "dump").string();
  struct Case {
    std::string method, path, body;
    long status;
    std::string answer;
  } cases[] = {
      {"GET", "/tavcore/status", "", 200, R"({"controllerStatus":"READY"})"},
      {"GET", "/tavcore/manifest", "", 200, R"({"apps":[{"name":"drive","version":"1.0"}]})"},
      {"GET", "/tavcore/devices", "", 200, R"({"devices":[]})"},
      {"GET", "/sys/healthcheck", "", 200, R"({"err":null,"type":"single","data":"OK"})"},
      {"POST", "/tavcore/storage/clean", "", 200, ""},
      {"POST", "/tavcore/backup/export", R"({"dir":")" + dump + R"(","withFullData":true})", 200, ""},
      {"POST", "/tavcore/backup/import", R"({"dir":")" + dump + R"("})", 200,
       R"({"err":null,"type":"single","data":{"status":"success"}})"},
      {"POST", "/tavcore/support-dump", R"({"dir":")" + dump + R"("})", 200, ""},
  };
  for (const auto& c : cases) {
    auto r = Call(c.method, c.path, {.body = c.body});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, c.status) << c.path << " " << r->body;
    if (!c.answer.empty()) {
      EXPECT_EQ(r->body, c.answer) << c.path;
    }
  }
  EXPECT_EQ(cleaner_->calls, 1);
  ASSERT_EQ(svc_->backups.size(), 1u);
  EXPECT_TRUE(svc_->backups[0].with_full_data);
  EXPECT_EQ(handled_, dump);
  // The walked folder: names that differ in case only get a version suffix.
  fs::path logs = root_ / "exchange" / "dump" / "logs";
  // App.log takes its name first. For sub/app.log the lower-case name is then in use, so it
  // becomes "app (1).log". The stem of .hidden is empty, so the counter lands before the dot: "
  // (1).hidden".
  EXPECT_TRUE(fs::exists(logs / "App.log"));
  EXPECT_TRUE(fs::exists(logs / "app (1).log"));
  EXPECT_TRUE(fs::exists(logs / ".hidden"));
  EXPECT_TRUE(fs::exists(logs / " (1).hidden"));
  auto text = [](const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(text(logs / "App.log"), "a");
  EXPECT_EQ(text(logs / "app (1).log"), "b");
  struct stat st{};
  ASSERT_EQ(::stat(logs.c_str(), &st), 0);
  // The modes are compared exactly: 0700 for the label's folder and 0600 for a copied file, so
  // that only the owner can read the dump.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((logs / "App.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TavcoreRoutes, RefusesForwardedUserAndOutsideFolders) {
  // The parent of the exchange root exists, so its refusal is about the place and not about a
  // missing folder. The path with "/exchange/../../x" begins beneath the root but climbs out to an
  // x beside root_, which a check of the prefix alone would let through.
  std::string outside = root_.string();
  std::string file = (root_ / "exchange" / "file").string();
  struct Case {
    std::string path, body;
    std::vector<std::pair<std::string, std::string>> headers;
    long status;
    std::string contains;
  } cases[] = {
      {"/tavcore/status", "", {{"X-Forwarded-For", "203.0.113.9"}}, 403, "Forbidden"},
      {"/tavcore/manifest", "", {{"X-UserId", "0b6f3a7c-7a55-4c55-9b1e-1d2a3b4c5d6e"}}, 403, "Forbidden"},
      {"/tavcore/support-dump", R"({"dir":""})", {}, 400, "Bad Request"},
      {"/tavcore/support-dump", R"({"dir":")" + outside + R"("})", {}, 400, "outside the exchange folder"},
      {"/tavcore/backup/export", R"({"dir":")" + outside + R"(/exchange/../../x"})", {}, 400, "outside"},
      {"/tavcore/backup/export", R"({"dir":")" + file + R"("})", {}, 400, "dir is not a directory"},
      // A folder that is not there is the caller's mistake, for an export as for an import.
      {"/tavcore/backup/export", R"({"dir":")" + outside + R"(/exchange/none"})", {}, 400, "no such file or directory"},
      {"/tavcore/backup/import", R"({"dir":")" + outside + R"(/exchange/none"})", {}, 400, "no such file or directory"},
      {"/tavcore/backup/import", "not json", {}, 400, "Bad Request"},
  };
  for (const auto& c : cases) {
    // The status and manifest rows have no body and are sent as GET, all the others as POST.
    bool get = c.body.empty() && c.path.find("support") == std::string::npos;
    auto r = Call(get ? "GET" : "POST", c.path, {.headers = c.headers, .body = c.body});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, c.status) << c.path << " " << r->body;
    EXPECT_THAT(r->body, HasSubstr(c.contains)) << c.path;
  }
  EXPECT_TRUE(svc_->backups.empty());
}

// Call connects over loopback, so a remote caller is made by writing its address into a request
// and serving that through the router directly.
TEST_F(TavcoreRoutes, RefusesCallersBeyondLoopback) {
  for (std::string path : {"/api/tavcore/status", "/api/sys/healthcheck", "/api/tavcore/cloud-dm"}) {
    auto req = pellix::http::httptest::NewRequest(path.ends_with("dm") ? "POST" : "GET", path, "x");
    req.remote_ip = "192.0.2.1";
    req.remote_addr = "192.0.2.1:4000";
    // The cloud-dm route accepts this agent, so its 403 points to the caller's address and not to
    // the agent.
    req.headers.Set("User-Agent", "Tavix-OS/4.1");
    pellix::http::httptest::ResponseRecorder w;
    server_->H().Router()->ServeHTTP(w, req);
    EXPECT_EQ(w.code(), 403) << path;
  }
}

// A folder under the exchange root is opened once, with no link on the way, and the dump is
// made relative to it: links planted there lead nowhere.
TEST_F(TavcoreRoutes, PlantedLinksInTheExchangeFolderLeadNowhere) {
  // The two links test different steps: `linked` is the folder a request names, while dump/logs
  // sits where the dump would make the folder for its "logs" label.
  fs::create_directories(root_ / "elsewhere");
  fs::create_symlink(root_ / "elsewhere", root_ / "exchange" / "linked");
  fs::create_symlink(root_ / "elsewhere", root_ / "exchange" / "dump" / "logs");
  for (const auto& path : {"/tavcore/support-dump", "/tavcore/backup/export", "/tavcore/backup/import"}) {
    auto r = Call("POST", path, {.body = R"({"dir":")" + (root_ / "exchange" / "linked").string() + R"("})"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << path;
    EXPECT_NE(r->body.find("outside the exchange folder"), std::string::npos) << r->body;
  }
  EXPECT_TRUE(svc_->backups.empty());
  auto r = Call("POST", "/tavcore/support-dump", {.body = R"({"dir":")" + (root_ / "exchange" / "dump").string() + R"("})"});
  ASSERT_TRUE(r);
  // The request's own folder is genuine, so the dump answers 200, yet the link in place of its
  // "logs" folder is not followed and the target stays empty.
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(fs::is_empty(root_ / "elsewhere"));
}

TEST_F(TavcoreRoutes, PartialRestoreIsASuccessMarkedPartial) {
  // The error is wrapped and reads "shares: partial restore", so the route has to recognise
  // kErrPartialRestore inside the chain. The wrapped text is what the caller gets in `error`.
  svc_->restore_result = pellix::Fail(pellix::Wrap(pellix::Error(backup::kErrPartialRestore), "shares"));
  auto r = Call("POST", "/tavcore/backup/import", {.body = R"({"dir":")" + (root_ / "exchange").string() + R"("})"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"err":null,"type":"single","data":{"status":"partial","error":"shares: partial restore"}})");
}

// The agent must carry a version and stand as a word of its own. It does not replace the check for
// forwarding: the last row has a good agent and is still refused.
TEST_F(TavcoreRoutes, CloudDirectMessagesNeedTheConsoleUserAgent) {
  struct Case {
    std::string ua;
    std::vector<std::pair<std::string, std::string>> extra;
    long status;
  } cases[] = {
      {"Tavix-OS/4.1.2 core/7", {}, 200},
      {"agent Tavix-OS/4.1.2", {}, 200},
      {"Tavix-OS/", {}, 403},
      {"xTavix-OS/4.1", {}, 403},
      {"Tavix-OS/4.1", {{"X-Forwarded-For", "10.0.0.1"}}, 403},
  };
  for (const auto& c : cases) {
    auto headers = c.extra;
    headers.emplace_back("User-Agent", c.ua);
    auto r = Call("POST", "/tavcore/cloud-dm", {.headers = headers, .body = "ping"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.ua;
    if (c.status == 200) {
      EXPECT_EQ(r->body, "echo:ping");
      EXPECT_EQ(r->headers.Get("Content-Type"), "application/octet-stream");
    }
  }
}

TEST(AddVersionSuffix, CountersOnTheSameStem) {
  // `used` holds lower-case names while the result keeps the case given: "/d/A.txt" is looked up
  // as "/d/a.txt" and is taken, " (1)" is taken as well, so " (2)" is returned. A name not in use
  // comes back unchanged, as "/d/new" does.
  std::set<std::string> used = {"/d/a.txt", "/d/a (1).txt", "/d/.hidden"};
  EXPECT_EQ(AddVersionSuffix(used, "/d/A.txt"), "/d/A (2).txt");
  EXPECT_EQ(AddVersionSuffix(used, "/d/.hidden"), "/d/ (1).hidden");
  EXPECT_EQ(AddVersionSuffix(used, "/d/new"), "/d/new");
}

}  // namespace
}  // namespace brevane::core

namespace brevane::core {
namespace {

TEST(ConsoleUserAgent, OneWordNamesTheConsoleAndItsVersion) {
  // The version may hold digits, dots, lower-case letters and the signs - + ~, as the rows show,
  // while an upper-case letter, a second slash or a semicolon spoils the whole word.
  struct Case {
    std::string ua;
    bool console;
  } cases[] = {
      {"Tavix-OS/4.1.2", true},
      {"agent/1 Tavix-OS/4.1.2-rc+b~1 other", true},
      {"a  Tavix-OS/4", true},
      {"", false},
      {"Tavix-OS/", false},
      {"Tavix-OS/4.1A", false},
      {"Tavix-OS/4/1", false},
      {"xTavix-OS/4.1", false},
      {"Tavix-OS/4.1x;", false},
      // A header as long as the header limit is scanned, not recursed over.
      {std::string(512 * 1024, 'a'), false},
      {std::string(512 * 1024, 'a') + " Tavix-OS/" + std::string(256 * 1024, '1'), true},
  };
  // The agent is cut to 40 characters in the failure message, because two rows are 512 KiB long or
  // more.
  for (const auto& c : cases) EXPECT_EQ(IsConsoleUserAgent(c.ua), c.console) << c.ua.substr(0, 40);
}

}  // namespace
}  // namespace brevane::core
