// The client against a small fake daemon: the bodies it sends, how it reads answers and
// failed calls, and what happens when no daemon answers.
#include "pkg/rclone/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "pellix/restclient/test_server.h"
#include "pellix/testing/held_port.h"
#include "pellix/testing/temp_dir.h"

namespace tavix::pkg::rclone {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using pellix::restclient::testing::RawRequest;
using pellix::restclient::testing::Reply;
using pellix::restclient::testing::TestServer;

// A fake daemon that answers every call with one status and body.
struct FakeDaemon {
  std::mutex mu;
  int status = 200;
  std::string body = "{}";
  TestServer server{[this](const RawRequest&) {
    std::lock_guard lock(mu);
    return Reply(status, body, {{"Content-Type", "application/json"}});
  }};

  void Answer(int s, std::string b) {
    std::lock_guard lock(mu);
    status = s;
    body = std::move(b);
  }
  std::shared_ptr<RcloneClient> Client() {
    return NewRcloneClient({.address = server.URL(), .user = "u", .password = "p", .dial_timeout = std::chrono::seconds(5)})
        .value();
  }
  RawRequest Last() {
    auto reqs = server.requests();
    EXPECT_FALSE(reqs.empty());
    return reqs.empty() ? RawRequest{} : reqs.back();
  }
};

struct Remote : OverwriteRemote {
  RawConfig cfg;
  explicit Remote(RawConfig c) : cfg(std::move(c)) {}
  RawConfig overwriteRemoteParameters() const override { return cfg; }
};

TEST(RcloneClientRequests, PathsAndBodies) {
  FakeDaemon d;
  auto rc = d.Client();
  const auto ctx = pellix::Context::Background();
  const Remote a(RawConfig{{"type", "local"}, {"x", "1"}});
  const Remote b(RawConfig{{"x", "2"}, {"y", "3"}});
  const auto s3 = NewS3Config("s", "id", "AK", "SK", "");

  struct Case {
    std::string name;
    std::function<void()> call;
    std::string path;
    std::string body;  // JSON, compared as a value
  };
  const std::vector<Case> cases{
      {"list plain", [&] { (void)rc->List(ctx, "r:", "dir"); }, "/operations/list",
       R"({"fs":"r:","remote":"dir","opt":{},"_config":{}})"},
      {"list retries 0", [&] { (void)rc->List(ctx, "r:", "", {WithListLowLevelRetries(0)}); }, "/operations/list",
       R"({"fs":"r:","remote":"","opt":{},"_config":{}})"},
      {"list retries 3 dirs only",
       [&] {
         (void)rc->List(ctx, "r:", "", {WithListLowLevelRetries(3), WithListDirsOnly(true)});
       },
       "/operations/list", R"({"fs":"r:","remote":"","opt":{"dirsOnly":true},"_config":{"LowLevelRetries":3}})"},
      {"list two inline remotes merged",
       [&] {
         (void)rc->List(ctx, "r:", "p", {WithListOverwriteRemote(a), WithListOverwriteRemote(b)});
       },
       "/operations/list", R"({"fs":{"type":"local","x":"2","y":"3"},"remote":"p","opt":{},"_config":{}})"},
      {"stat", [&] { (void)rc->Stat(ctx, "r:", "f"); }, "/operations/stat", R"({"fs":"r:","remote":"f","opt":{},"_config":{}})"},
      {"mkdir inline", [&] { (void)rc->Mkdir(ctx, "r:", "new", {WithMkdirOverwriteRemote(a)}); }, "/operations/mkdir",
       R"({"fs":{"type":"local","x":"1"},"remote":"new","opt":{}})"},
      {"move plain", [&] { (void)rc->Move(ctx, "a:", "b:"); }, "/sync/move", R"({"srcFs":"a:","dstFs":"b:","opt":{}})"},
      {"move flags inline",
       [&] {
         (void)rc->Move(ctx, "a:", "b:",
                        {WithMoveCreateEmptySrcDirs(true), WithMoveDeleteEmptySrcDirs(false), WithMoveOverwriteRemote(a, b)});
       },
       "/sync/move",
       R"({"srcFs":{"type":"local","x":"1"},"dstFs":{"x":"2","y":"3"},"createEmptySrcDirs":true,"deleteEmptySrcDirs":false,"opt":{}})"},
      {"sync", [&] { (void)rc->Sync(ctx, "/src", "dst:"); }, "/sync/sync", R"({"srcFs":"/src","dstFs":"dst:"})"},
      {"copy inline destination", [&] { (void)rc->Copy(ctx, "/src", "dst:", {WithSyncOverwriteRemote(b)}); }, "/sync/copy",
       R"({"srcFs":"/src","dstFs":{"x":"2","y":"3"}})"},
      {"about", [&] { (void)rc->About(ctx, "r:"); }, "/operations/about", R"({"fs":"r:"})"},
      {"about inline", [&] { (void)rc->About(ctx, "r:", {WithAboutOverwriteRemote(s3)}); }, "/operations/about",
       R"({"fs":{"type":"s3","provider":"AWS","account_id":"id","access_key_id":"AK","secret_access_key":"SK"}})"},
      {"create plain",
       [&] {
         (void)rc->CreateConfig(ctx, "n", RawConfig{{"type", "local"}, {"port", 445}});
       },
       "/config/create", R"({"type":"local","name":"n","parameters":{"port":"445"}})"},
      {"create options",
       [&] {
         (void)rc->CreateConfig(ctx, "n", RawConfig{{"type", "smb"}, {"host", "old"}, {"pass", "clear"}},
                                {WithCreateConfigParameter("host", "new"), WithCreateConfigObscure(),
                                 WithCreateConfigNonInteractive(), WithCreateConfigOpt("x", json::array{1})});
       },
       "/config/create",
       R"({"type":"smb","name":"n","parameters":{"host":"new","pass":"clear"},"opt":{"obscure":true,"nonInteractive":true,"x":[1]}})"},
      {"create no obscure",
       [&] {
         (void)rc->CreateConfig(ctx, "n", RawConfig{{"type", "local"}}, {WithCreateConfigNoObscure()});
       },
       "/config/create", R"({"type":"local","name":"n","parameters":{},"opt":{"noObscure":true}})"},
      {"update plain", [&] { (void)rc->UpdateConfig(ctx, "n"); }, "/config/update", R"({"name":"n","parameters":{},"opt":{}})"},
      {"update smb",
       [&] {
         (void)rc->UpdateConfig(ctx, "n",
                                {WithSMBUpdateHost("h"), WithSMBUpdateUser("u"), WithSMBUpdatePass("pw"), WithSMBUpdatePort(1445),
                                 WithUpdateConfigObscure(), WithUpdateConfigParameter("__tavix-drive_shadow_user", "false")});
       },
       "/config/update",
       R"({"name":"n","parameters":{"host":"h","user":"u","pass":"pw","port":"1445","__tavix-drive_shadow_user":"false"},"opt":{"obscure":true}})"},
      {"delete", [&] { (void)rc->DeleteConfig(ctx, "n"); }, "/config/delete", R"({"name":"n"})"},
      {"get", [&] { (void)rc->GetConfig(ctx, "n"); }, "/config/get", R"({"name":"n"})"},
      {"dump", [&] { (void)rc->GetAllConfigs(ctx); }, "/config/dump", "{}"},
      {"job status", [&] { (void)rc->JobStatus(ctx, 42); }, "/job/status", R"({"jobid":42})"},
      {"job stop", [&] { (void)rc->JobStop(ctx, 42); }, "/job/stop", R"({"jobid":42})"},
      {"job list", [&] { (void)rc->JobList(ctx); }, "/job/list", "{}"},
      {"group stop", [&] { (void)rc->GroupJobsStop(ctx, "g"); }, "/job/stopgroup", R"({"group":"g"})"},
      {"group list", [&] { (void)rc->GroupList(ctx); }, "/core/group-list", "{}"},
      {"group stats", [&] { (void)rc->GroupStats(ctx, "g"); }, "/core/stats", R"({"group":"g"})"},
      {"group stats delete", [&] { (void)rc->GroupStatsDelete(ctx, "g"); }, "/core/stats-delete", R"({"group":"g"})"},
      {"obscure", [&] { (void)rc->Obscure(ctx, "secret"); }, "/core/obscure", R"({"clear":"secret"})"},
  };
  for (const auto& c : cases) {
    c.call();
    RawRequest req = d.Last();
    EXPECT_EQ(req.method, "POST") << c.name;
    EXPECT_EQ(req.target, c.path) << c.name;
    EXPECT_EQ(req.headers.Get("Content-Type"), "application/json") << c.name;
    EXPECT_EQ(req.headers.Get("Authorization"), "Basic dTpw") << c.name;
    boost::system::error_code ec;
    json::value got = json::parse(req.body, ec);
    ASSERT_FALSE(ec) << c.name << ": " << req.body;
    EXPECT_EQ(got, json::parse(c.body)) << c.name << ": sent " << req.body;
  }

  std::size_t before = d.server.requests().size();
  ASSERT_TRUE(rc->ClearFSCache(ctx));
  auto reqs = d.server.requests();
  ASSERT_EQ(reqs.size(), before + 1);
  EXPECT_EQ(reqs.back().method, "POST");
  EXPECT_EQ(reqs.back().target, "/fscache/clear");
  EXPECT_EQ(reqs.back().body, "");
}

TEST(RcloneClientRequests, CreateConfigRefusedBeforeSending) {
  FakeDaemon d;
  auto rc = d.Client();
  const auto ctx = pellix::Context::Background();

  auto no_type = rc->CreateConfig(ctx, "n", RawConfig{{"host", "h"}});
  ASSERT_FALSE(no_type);
  EXPECT_EQ(no_type.error().message(), "missing type in config");

  auto real = rc->CreateConfig(ctx, "n", RawConfig{{"type", "smb"}, {"port", 1.5}});
  ASSERT_FALSE(real);
  EXPECT_EQ(real.error().message(), "parameter port: bad config: can not convert value 1.5 to string");
  EXPECT_TRUE(d.server.requests().empty());
}

template <typename T>
pellix::Status StatusOf(const pellix::Result<T>& r) {
  if (r) return pellix::Ok();
  return pellix::Fail(r.error());
}

// A line break in a name, key or value would let the daemon's configuration file gain a
// section of its own; such calls are refused before anything is sent, whatever carries
// the text: a created remote, an updated one or an inline remote of a call.
TEST(RcloneClientRequests, LineBreaksAndNulRefusedBeforeSending) {
  const json::string forged = "a\n[task-x]\ntype = local";
  const json::string nul(std::string_view("a\0b", 3));
  struct Case {
    std::string name;
    std::function<pellix::Status(RcloneClient&, const pellix::Context&)> call;
  };
  const std::vector<Case> cases = {
      {"create value LF", [&](RcloneClient& rc, const pellix::Context& ctx) {
         return rc.CreateConfig(ctx, "n", RawConfig{{"type", "smb"}, {"user", forged}});
       }},
      {"create value CR", [&](RcloneClient& rc, const pellix::Context& ctx) {
         return rc.CreateConfig(ctx, "n", RawConfig{{"type", "smb"}, {"host", "h\rx"}});
       }},
      {"create value NUL", [&](RcloneClient& rc, const pellix::Context& ctx) {
         return rc.CreateConfig(ctx, "n", RawConfig{{"type", "smb"}, {"pass", nul}});
       }},
      {"create key LF", [&](RcloneClient& rc, const pellix::Context& ctx) {
         return rc.CreateConfig(ctx, "n", RawConfig{{"type", "smb"}, {"x\n[y]", "v"}});
       }},
      {"create option value", [&](RcloneClient& rc, const pellix::Context& ctx) {
         return rc.CreateConfig(ctx, "n", RawConfig{{"type", "smb"}}, {WithCreateConfigParameter("port", "1\n[z]")});
       }},
      {"create name LF", [&](RcloneClient& rc, const pellix::Context& ctx) {
         return rc.CreateConfig(ctx, "n\n[task-x]", RawConfig{{"type", "smb"}});
       }},
      {"update user LF", [&](RcloneClient& rc, const pellix::Context& ctx) {
         return rc.UpdateConfig(ctx, "n", {WithSMBUpdateUser(std::string(forged))});
       }},
      {"update host CR", [&](RcloneClient& rc, const pellix::Context& ctx) {
         return rc.UpdateConfig(ctx, "n", {WithSMBUpdateHost("h\r")});
       }},
      {"inline list", [&](RcloneClient& rc, const pellix::Context& ctx) {
         Remote r(RawConfig{{"type", "smb"}, {"user", forged}});
         return StatusOf(rc.List(ctx, "n:", "", {WithListOverwriteRemote(r)}));
       }},
      {"inline sync", [&](RcloneClient& rc, const pellix::Context& ctx) {
         Remote r(RawConfig{{"type", "smb"}, {"host", nul}});
         return rc.Sync(ctx, "/src", "n:", {WithSyncOverwriteRemote(r)});
       }},
      {"inline move source", [&](RcloneClient& rc, const pellix::Context& ctx) {
         Remote bad(RawConfig{{"type", "smb"}, {"user", forged}});
         Remote good(RawConfig{{"type", "local"}});
         return rc.Move(ctx, "a:", "b:", {WithMoveOverwriteRemote(bad, good)});
       }},
      {"inline about", [&](RcloneClient& rc, const pellix::Context& ctx) {
         Remote r(RawConfig{{"type", "smb"}, {"user\r\n", "x"}});
         return StatusOf(rc.About(ctx, "n:", {WithAboutOverwriteRemote(r)}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDaemon d;
    auto rc = d.Client();
    auto st = c.call(*rc, pellix::Context::Background());
    ASSERT_FALSE(st);
    EXPECT_TRUE(pellix::Is(st.error(), ErrUnsafeConfigText)) << st.error().message();
    EXPECT_EQ(pellix::KindOf(st.error()), pellix::Kind::kInvalid);
    EXPECT_TRUE(d.server.requests().empty());
  }

  // Plain text with blanks, tabs and "=" still goes through.
  FakeDaemon d;
  auto rc = d.Client();
  ASSERT_TRUE(rc->CreateConfig(pellix::Context::Background(), "n", RawConfig{{"type", "smb"}, {"pass", "a b\t=c"}}));
  EXPECT_EQ(d.server.requests().size(), 1U);
}

TEST(RcloneCredentialsFile, OnlyTheOwnersOneLineFileIsRead) {
  pellix::testing::TempDir dir{"rc-creds"};
  auto file = [&](std::string name, std::string body, fs::perms mode) {
    auto p = dir.Write(name, body);
    fs::permissions(p, mode);
    return p.string();
  };
  const auto owner = fs::perms::owner_read | fs::perms::owner_write;
  EXPECT_EQ(ReadCredentialsFile(file("plain", "s3cret\n", owner)).value_or("?"), "s3cret");
  EXPECT_EQ(ReadCredentialsFile(file("crlf", "s3cret\r\n", owner)).value_or("?"), "s3cret");
  EXPECT_EQ(ReadCredentialsFile(file("bare", "s3cret", fs::perms::owner_read)).value_or("?"), "s3cret");
  struct Refused {
    std::string name, path, why;
  };
  fs::create_symlink(dir / "plain", dir / "link");
  const std::vector<Refused> refused = {
      {"group readable", file("group", "s3cret\n", owner | fs::perms::group_read), "mode 0640"},
      {"others readable", file("others", "s3cret\n", owner | fs::perms::others_read), "mode 0604"},
      {"a link", (dir / "link").string(), ""},
      {"a folder", dir.path().string(), ""},
      {"missing", (dir / "none").string(), "No such file"},
      {"empty", file("empty", "\n", owner), "empty"},
      {"two lines", file("two", "a\nb\n", owner), "more than one line"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    auto got = ReadCredentialsFile(r.path);
    ASSERT_FALSE(got);
    EXPECT_EQ(pellix::KindOf(got.error()), pellix::Kind::kInvalid);
    EXPECT_THAT(got.error().message(), ::testing::StartsWith("rclone credentials file " + r.path + ": "));
    EXPECT_THAT(got.error().message(), ::testing::HasSubstr(r.why));
  }
}

TEST(RcloneClientAnswers, FailedCalls) {
  FakeDaemon d;
  auto rc = d.Client();
  const auto ctx = pellix::Context::Background();

  struct Case {
    int status;
    std::string body;
    std::string want;  // the whole message, or its start when it ends with "…"
    bool token_expired;
  };
  const std::vector<Case> cases{
      {404, "404 page not found", "json unmarshal error: json: …", false},
      {500, "", "json unmarshal error: json: …", false},
      {500,
       R"({"error":"couldn't fetch token - maybe it has expired? - refresh with rclone config reconnect","status":500,"path":"operations/list"})",
       "rclone error: rclone 500: couldn't fetch token - maybe it has expired? - refresh with rclone config reconnect", true},
      {500, R"({"error":"directory not found","input":{},"path":"operations/list","status":500})",
       "rclone error: rclone 500: directory not found", false},
      {201, R"({"error":"odd","status":201})", "rclone error: rclone 201: odd", false},
      {400, R"({"Error":"case folded","STATUS":400})", "rclone error: rclone 400: case folded", false},
      {500, R"(["not","an","object"])", "json unmarshal error: json: …", false},
      {500, R"({"status":"500"})", "json unmarshal error: json: …", false},
  };
  for (const auto& c : cases) {
    d.Answer(c.status, c.body);
    auto got = rc->List(ctx, "r:", "");
    ASSERT_FALSE(got) << c.body;
    const std::string msg = got.error().message();
    if (c.want.ends_with("…")) {
      EXPECT_TRUE(msg.starts_with(c.want.substr(0, c.want.size() - std::string_view("…").size()))) << msg;
    } else {
      EXPECT_EQ(msg, c.want);
    }
    EXPECT_EQ(pellix::Is(got.error(), ErrAccessTokenExpired), c.token_expired) << msg;
  }

  d.Answer(500, R"({"error":"directory not found","path":"operations/list","status":500})");
  auto failed = rc->Mkdir(ctx, "r:", "x");
  ASSERT_FALSE(failed);
  const RcloneError* rec = pellix::DetailOf<RcloneError>(failed.error());
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->err_msg, "directory not found");
  EXPECT_EQ(rec->status, 500);
  EXPECT_EQ(rec->path, "operations/list");
}

TEST(RcloneClientAnswers, Decoding) {
  FakeDaemon d;
  auto rc = d.Client();
  const auto ctx = pellix::Context::Background();

  for (const char* body : {"{}", "null"}) {
    d.Answer(200, body);
    auto cfg = rc->GetConfig(ctx, "missing");
    ASSERT_FALSE(cfg) << body;
    EXPECT_TRUE(pellix::Is(cfg.error(), ErrConfigNotFound)) << cfg.error().message();
  }
  d.Answer(200, R"({"type":"s3","provider":"AWS"})");
  auto cfg = rc->GetConfig(ctx, "s");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(*cfg, (RawConfig{{"type", "s3"}, {"provider", "AWS"}}));

  d.Answer(200, R"({"item":null})");
  auto none = rc->Stat(ctx, "r:", "missing");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(none->has_value());
  d.Answer(200, "{}");
  auto absent = rc->Stat(ctx, "r:", "missing");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());

  d.Answer(200, R"({"item":{"Path":"a/b","Name":"b","Size":-1,"MimeType":"inode/directory",
                  "ModTime":"2026-12-28T10:00:00.5+01:00","IsDir":true,"ID":"x"}})");
  auto item = rc->Stat(ctx, "r:", "a/b");
  ASSERT_TRUE(item) << item.error().message();
  ASSERT_TRUE(item->has_value());
  EXPECT_EQ((*item)->path, "a/b");
  EXPECT_TRUE((*item)->is_dir);
  EXPECT_EQ((*item)->size, -1);
  EXPECT_EQ((*item)->mime_type, "inode/directory");
  EXPECT_EQ((*item)->mod_time.time_since_epoch(),
            (std::chrono::sys_days{std::chrono::December / 28 / 2026} + std::chrono::hours(9) + std::chrono::milliseconds(500))
                .time_since_epoch());
  EXPECT_TRUE((*item)->remain.empty());

  d.Answer(200, R"({"list":[{"name":"one","isDir":false,"size":3},{"Name":"two","IsDir":true}]})");
  auto list = rc->List(ctx, "r:", "");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "one");
  EXPECT_EQ((*list)[0].size, 3);
  EXPECT_EQ((*list)[1].name, "two");
  EXPECT_TRUE((*list)[1].is_dir);

  d.Answer(200, R"({"id":7,"group":"job/7","startTime":"2026-12-28T16:00:00Z","endTime":"2026-12-28T16:00:02Z",
                  "error":"","finished":true,"success":true,"duration":2.25,"progress":"", "output":{}})");
  auto job = rc->JobStatus(ctx, 7);
  ASSERT_TRUE(job) << job.error().message();
  EXPECT_EQ(job->id, 7);
  EXPECT_EQ(job->group, "job/7");
  EXPECT_TRUE(job->finished);
  EXPECT_TRUE(job->success);
  EXPECT_DOUBLE_EQ(job->duration, 2.25);
  EXPECT_EQ(job->end_time - job->start_time, std::chrono::seconds(2));

  // A running job has no end time yet.
  d.Answer(200, R"({"id":8,"startTime":"2026-12-28T16:00:00.123456789Z","endTime":"0001-01-01T00:00:00Z",
                  "finished":false})");
  auto running = rc->JobStatus(ctx, 8);
  ASSERT_TRUE(running) << running.error().message();
  EXPECT_EQ(running->end_time, Time{});
  EXPECT_FALSE(running->finished);
  d.Answer(200, R"({"startTime":"yesterday"})");
  auto bad_time = rc->JobStatus(ctx, 8);
  ASSERT_FALSE(bad_time);
  EXPECT_TRUE(bad_time.error().message().starts_with("decode job status: json: ")) << bad_time.error().message();

  d.Answer(200, R"({"bytes":10,"checks":1,"elapsedTime":1.5,"eta":null,"errors":2,"fatalError":false,
                  "retryError":true,"lastError":"boom","speed":3.5,"totalBytes":20,"transfers":1,
                  "transferring":[{"name":"a","bytes":5}]})");
  auto stats = rc->GroupStats(ctx, "g");
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_EQ(stats->bytes, 10);
  EXPECT_EQ(stats->eta, std::nullopt);
  EXPECT_EQ(stats->errors, 2);
  EXPECT_TRUE(stats->retry_error);
  EXPECT_EQ(stats->last_error, "boom");
  EXPECT_EQ(stats->total_bytes, 20);
  EXPECT_EQ(json::parse(stats->transferring), json::parse(R"([{"name":"a","bytes":5}])"));
  d.Answer(200, R"({"eta":12.5})");
  auto with_eta = rc->GroupStats(ctx, "g");
  ASSERT_TRUE(with_eta);
  EXPECT_EQ(with_eta->eta, 12.5);
  EXPECT_EQ(with_eta->last_error, std::nullopt);
  EXPECT_EQ(with_eta->transferring, "");

  d.Answer(200, R"({"jobids":[1,2,3]})");
  auto ids = rc->JobList(ctx);
  ASSERT_TRUE(ids);
  EXPECT_THAT(*ids, ::testing::ElementsAre(1, 2, 3));
  d.Answer(200, R"({"groups":["a","b"]})");
  auto groups = rc->GroupList(ctx);
  ASSERT_TRUE(groups);
  EXPECT_THAT(*groups, ::testing::ElementsAre("a", "b"));
  d.Answer(200, R"({"obscured":"xyz"})");
  EXPECT_EQ(rc->Obscure(ctx, "secret").value_or(""), "xyz");
  d.Answer(200, R"({"total":100,"used":40,"free":60})");
  auto about = rc->About(ctx, "r:");
  ASSERT_TRUE(about);
  EXPECT_EQ(about->total, 100);
  EXPECT_EQ(about->free, 60);
  d.Answer(200, R"({"a":{"type":"local"},"b":{"type":"s3","provider":"AWS"}})");
  auto all = rc->GetAllConfigs(ctx);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ(all->at("b").Text("provider"), "AWS");
}

TEST(DirEntry, CatchAllAndJsonForm) {
  auto with = DecodeDirEntry(json::parse(R"({"Name":"a","ID":"x","Tier":"hot","remain":{"k":1}})"));
  ASSERT_TRUE(with) << with.error().message();
  EXPECT_EQ(with->remain, (json::object{{"k", 1}}));  // only the member named like the field
  auto out = ToJson(*with).as_object();
  EXPECT_EQ(out.at("Name"), "a");
  EXPECT_EQ(out.at("Remain"), (json::object{{"k", 1}}));
  EXPECT_FALSE(out.contains("ID"));

  auto without = DecodeDirEntry(json::parse(R"({"Name":"b","IsDir":true})"));
  ASSERT_TRUE(without);
  auto plain = ToJson(*without).as_object();
  EXPECT_FALSE(plain.contains("Remain"));
  EXPECT_EQ(plain.at("IsDir"), true);

  EXPECT_FALSE(DecodeDirEntry(json::parse(R"({"remain":[1]})")));
}

TEST(RcloneClientAnswers, GarbageSuccessAnswers) {
  FakeDaemon d;
  auto rc = d.Client();
  const auto ctx = pellix::Context::Background();
  struct Case {
    std::string name;
    std::function<pellix::Status()> call;
    std::string prefix;
  };
  auto st = [](auto r) -> pellix::Status {
    if (!r) return pellix::Fail(r.error());
    return pellix::Ok();
  };
  const std::vector<Case> cases{
      {"job list", [&] { return st(rc->JobList(ctx)); }, "decode job list: json: "},
      {"job status", [&] { return st(rc->JobStatus(ctx, 1)); }, "decode job status: json: "},
      {"group list", [&] { return st(rc->GroupList(ctx)); }, "decode group list: json: "},
      {"group stats", [&] { return st(rc->GroupStats(ctx, "g")); }, "decode status: json: "},
      {"get config", [&] { return st(rc->GetConfig(ctx, "n")); }, "json: "},
      {"dump", [&] { return st(rc->GetAllConfigs(ctx)); }, "json: "},
      {"obscure", [&] { return st(rc->Obscure(ctx, "x")); }, "json: "},
      {"list", [&] { return st(rc->List(ctx, "r:", "")); }, "json: "},
      {"stat", [&] { return st(rc->Stat(ctx, "r:", "")); }, "json: "},
      {"about", [&] { return st(rc->About(ctx, "r:")); }, "json: "},
  };
  // Members of the wrong kind for every call that reads one.
  const std::string wrong_members =
      R"({"list":7,"item":7,"jobids":{},"groups":[1],"id":"x","bytes":"x","obscured":1,"total":true})";
  for (const std::string& body : {std::string("<html>oops</html>"), std::string("[1,2]"), std::string("\"text\""),
                                  std::string("{\"truncated\":"), wrong_members}) {
    d.Answer(200, body);
    for (const auto& c : cases) {
      // A remote's configuration may hold values of any kind.
      if (body == wrong_members && c.name == "get config") continue;
      auto got = c.call();
      ASSERT_FALSE(got) << c.name << " with " << body;
      EXPECT_TRUE(got.error().message().starts_with(c.prefix)) << c.name << ": " << got.error().message();
    }
  }
  // Members the calls do not read are ignored.
  d.Answer(200, R"({"unknown":[1,{"x":null}]})");
  for (const auto& c : cases) {
    if (c.name == "dump") continue;  // there every member is a remote
    auto got = c.call();
    EXPECT_TRUE(got) << c.name << ": " << got.error().message();
  }
}

// The daemon is always run with a user and a password: a client without either is not
// made, and nothing is sent.
TEST(RcloneClientOptions, EmptyUserOrPasswordIsRefused) {
  int sent = 0;
  auto count = [&](const pellix::restclient::Request&, const std::string&) -> pellix::Result<pellix::restclient::Response> {
    ++sent;
    pellix::restclient::Response resp;
    resp.status = 200;
    resp.body = "{}";
    return resp;
  };
  struct Case {
    std::string name, user, password;
  };
  const Case cases[] = {{"no user", "", "p"}, {"no password", "u", ""}, {"neither", "", ""}};
  for (const auto& c : cases) {
    auto rc = NewRcloneClient({.address = "127.0.0.1:1", .user = c.user, .password = c.password, .transport = count});
    ASSERT_FALSE(rc) << c.name;
    EXPECT_TRUE(pellix::Is(rc.error(), ErrNoCredentials)) << c.name;
    EXPECT_EQ(pellix::KindOf(rc.error()), pellix::Kind::kInvalid) << c.name;
    EXPECT_EQ(rc.error().message(), "rclone client: the daemon's user and password are required") << c.name;
  }
  auto rc = NewRcloneClient({.address = "127.0.0.1:1", .user = "u", .password = "p", .transport = count});
  ASSERT_TRUE(rc);
  (void)(*rc)->JobList(pellix::Context::Background());
  EXPECT_EQ(sent, 1);
}

TEST(RcloneClientTransport, NoDaemon) {
  pellix::testing::HeldPort held;
  auto rc = NewRcloneClient({.address = "127.0.0.1:" + std::to_string(held.port()),
                             .user = "u",
                             .password = "p",
                             .dial_timeout = std::chrono::seconds(2)})
                .value();
  const auto ctx = pellix::Context::Background();
  std::vector<pellix::Error> errs;
  auto keep = [&](auto r) {
    ASSERT_FALSE(r);
    errs.push_back(r.error());
  };
  keep(rc->ClearFSCache(ctx));
  keep(rc->GetConfig(ctx, "n"));
  keep(rc->List(ctx, "r:", ""));
  keep(rc->JobStatus(ctx, 1));
  keep(rc->Sync(ctx, "/a", "b:"));
  keep(rc->CreateConfig(ctx, "n", RawConfig{{"type", "local"}}));
  for (const auto& e : errs) {
    EXPECT_TRUE(e.message().starts_with("request: ")) << e.message();
    EXPECT_FALSE(pellix::Is(e, ErrConfigNotFound));
  }
}

TEST(RcloneClientTransport, ContextBoundsTheCall) {
  std::atomic<bool> release{false};
  TestServer slow([&](const RawRequest&) {
    for (int i = 0; i < 500 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return Reply(200, "{}");
  });
  auto rc = NewRcloneClient({.address = slow.URL(), .user = "u", .password = "p"}).value();
  auto [ctx, cancel] = pellix::WithTimeout(pellix::Context::Background(), std::chrono::milliseconds(200));
  auto got = rc->Sync(ctx, "/a", "b:");
  release = true;
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("request: ")) << got.error().message();
  EXPECT_TRUE(pellix::Is(got.error(), pellix::kDeadlineExceeded)) << got.error().message();
}

}  // namespace
}  // namespace tavix::pkg::rclone
