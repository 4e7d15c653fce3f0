// The client against a real rclone remote-control daemon, started for each test on a
// free loopback port with its own configuration file and local folders as remotes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/json/parse.hpp>

#include "pellix/process/process.h"
#include "pellix/restclient/restclient.h"
#include "pellix/testing/eventually.h"
#include "pellix/testing/held_port.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/rclone/client.h"

namespace tavix::pkg::rclone {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using pellix::testing::Eventually;

class RcdTest : public ::testing::Test {
 protected:
  void SetUp() override { StartDaemon({}); }

  // Starts (or restarts) the daemon with extra flags.
  void StartDaemon(const std::vector<std::string>& extra) {
    daemon_.reset();
    port_ = std::make_unique<pellix::testing::HeldPort>();
    port_text_ = std::to_string(port_->port());
    const std::string addr = "127.0.0.1:" + port_text_;
    pellix::process::Command cmd{.name = "rclone",
                                 .args = {"rcd", "--rc-addr", addr, "--rc-user", "tester", "--rc-pass", password_, "--config",
                                          (dir_ / "rclone.conf").string(), "--cache-dir", (dir_ / "cache").string()}};
    cmd.args.insert(cmd.args.end(), extra.begin(), extra.end());
    cmd.grace = std::chrono::seconds(2);
    cmd.end_with_starting_thread = true;
    auto child = pellix::process::Child::Start(cmd);
    ASSERT_TRUE(child) << child.error().message();
    daemon_ = std::make_unique<pellix::process::Child>(std::move(*child));
    auto rc = NewRcloneClient({.address = addr, .user = "tester", .password = password_, .dial_timeout = std::chrono::seconds(2)});
    ASSERT_TRUE(rc) << rc.error().message();
    rc_ = *rc;
    ASSERT_TRUE(Eventually([&] { return rc_->JobList(ctx_).has_value(); })) << "daemon did not come up";
    port_.reset();
  }

  void StopDaemon() {
    daemon_->Signal(SIGTERM);
    daemon_->Wait(ctx_);
    daemon_.reset();
  }

  fs::path Folder(const std::string& name) {
    fs::create_directories(dir_ / name);
    return dir_ / name;
  }

  void WriteFile(const fs::path& path, std::size_t size, char fill = 'x') {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    std::string chunk(64 * 1024, fill);
    for (std::size_t done = 0; done < size; done += chunk.size()) {
      out.write(chunk.data(), static_cast<std::streamsize>(std::min(chunk.size(), size - done)));
    }
  }

  // Starts a copy as a job of the daemon (an asynchronous call) and returns its id.
  std::int64_t StartCopyJob(const std::string& src, const std::string& dst) {
    pellix::restclient::Client raw({.base_url = "http://127.0.0.1:" + Port(), .proxy = ""});
    raw.SetDefaultHeader("Authorization", "Basic dGVzdGVyOnMzY3IzdC1wYXNz");  // tester:s3cr3t-pass
    pellix::restclient::Request req{.method = "POST", .path = "/sync/copy"};
    req.Json(json::object{{"srcFs", src}, {"dstFs", dst}, {"_async", true}});
    auto resp = raw.Do(ctx_, std::move(req));
    EXPECT_TRUE(resp) << resp.error().message();
    if (!resp) return -1;
    EXPECT_EQ(resp->status, 200) << resp->body;
    auto v = json::parse(resp->body);
    return v.at("jobid").to_number<std::int64_t>();
  }

  std::string Port() const { return port_text_; }

  pellix::testing::TempDir dir_{"rclone-rcd"};
  const std::string password_ = "s3cr3t-pass";
  pellix::Context ctx_ = pellix::Context::Background();
  std::unique_ptr<pellix::testing::HeldPort> port_;
  std::string port_text_;
  std::unique_ptr<pellix::process::Child> daemon_;
  std::shared_ptr<RcloneClient> rc_;
};

bool Finished(RcloneClient& rc, const pellix::Context& ctx, std::int64_t id) {
  auto st = rc.JobStatus(ctx, id);
  return st && st->finished;
}

TEST_F(RcdTest, ConfigLifecycle) {
  auto local = NewLocalConfig("dest");
  local.parameters[std::string(kParamUser)] = "0b6f5c4e-8d3a-4f1e-9a2b-1c2d3e4f5a6b";
  auto [name, raw] = local.RawConfig();
  ASSERT_TRUE(rc_->CreateConfig(ctx_, name, raw, {WithCreateConfigNonInteractive()}));

  auto got = rc_->GetConfig(ctx_, "dest");
  ASSERT_TRUE(got) << got.error().message();
  auto parsed = ParseLocalConfig("dest", *got);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->parameters.at("__tavix-drive_user"), "0b6f5c4e-8d3a-4f1e-9a2b-1c2d3e4f5a6b");

  ASSERT_TRUE(rc_->UpdateConfig(ctx_, "dest", {WithUpdateConfigParameter(std::string(kParamRootPath), "/backups")}));
  got = rc_->GetConfig(ctx_, "dest");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Text("__tavix-drive_root_path"), "/backups");
  EXPECT_EQ(got->Text("type"), "local");

  auto all = rc_->GetAllConfigs(ctx_);
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_TRUE(all->contains("dest"));
  EXPECT_EQ(all->at("dest").Text("__tavix-drive_root_path"), "/backups");

  ASSERT_TRUE(rc_->DeleteConfig(ctx_, "dest"));
  auto gone = rc_->GetConfig(ctx_, "dest");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(pellix::Is(gone.error(), ErrConfigNotFound)) << gone.error().message();
  all = rc_->GetAllConfigs(ctx_);
  ASSERT_TRUE(all);
  EXPECT_FALSE(all->contains("dest"));
}

TEST_F(RcdTest, PasswordsObscured) {
  // Clear passwords are obscured by the daemon when asked to; obscured ones are kept.
  auto smb = NewSMBConfig("nas", "alice", "clear-pass", "127.0.0.1", {WithSMBConfigPort(1445)});
  auto [name, raw] = smb.RawConfig();
  ASSERT_TRUE(rc_->CreateConfig(ctx_, name, raw, {WithCreateConfigObscure(), WithCreateConfigNonInteractive()}));
  auto got = rc_->GetConfig(ctx_, "nas");
  ASSERT_TRUE(got);
  auto parsed = ParseSMBConfig("nas", *got);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_NE(parsed->pass, "clear-pass");
  EXPECT_FALSE(parsed->pass.empty());
  EXPECT_EQ(parsed->Port(), 1445);

  auto obscured = rc_->Obscure(ctx_, "other-pass");
  ASSERT_TRUE(obscured) << obscured.error().message();
  EXPECT_NE(*obscured, "other-pass");
  ASSERT_TRUE(rc_->UpdateConfig(ctx_, "nas", {WithSMBUpdatePass(*obscured), WithUpdateConfigNoObscure()}));
  got = rc_->GetConfig(ctx_, "nas");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Text("pass"), *obscured);
}

TEST_F(RcdTest, OperationsOnLocalFolders) {
  const fs::path src = Folder("src");
  WriteFile(src / "a.txt", 3);
  WriteFile(src / "sub" / "b.bin", 100 * 1024);
  const fs::path dst = Folder("dst");
  ASSERT_TRUE(rc_->CreateConfig(ctx_, "loc", NewLocalConfig("loc").RawConfig().second));
  const std::string root = "loc:" + dir_.path().string();

  auto list = rc_->List(ctx_, root, "src");
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  std::vector<std::string> names;
  for (const auto& e : *list) names.push_back(e.name + (e.is_dir ? "/" : ""));
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("a.txt", "sub/"));
  auto dirs = rc_->List(ctx_, root, "src", {WithListDirsOnly(true), WithListLowLevelRetries(2)});
  ASSERT_TRUE(dirs);
  ASSERT_EQ(dirs->size(), 1u);
  EXPECT_EQ((*dirs)[0].path, "src/sub");

  auto file = rc_->Stat(ctx_, root, "src/a.txt");
  ASSERT_TRUE(file) << file.error().message();
  ASSERT_TRUE(file->has_value());
  EXPECT_EQ((*file)->size, 3);
  EXPECT_FALSE((*file)->is_dir);
  EXPECT_GT((*file)->mod_time.time_since_epoch().count(), 0);
  auto missing = rc_->Stat(ctx_, root, "src/none");
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_FALSE(missing->has_value());

  // The inline form of a remote in place of its name.
  auto local = NewLocalConfig("ignored");
  local.parameters["_root"] = dir_.path().string();
  auto inline_list = rc_->List(ctx_, "unused:", "src", {WithListOverwriteRemote(local)});
  ASSERT_TRUE(inline_list) << inline_list.error().message();
  EXPECT_EQ(inline_list->size(), 2u);

  ASSERT_TRUE(rc_->Mkdir(ctx_, root, "dst/made"));
  EXPECT_TRUE(fs::is_directory(dst / "made"));

  ASSERT_TRUE(rc_->Copy(ctx_, src.string(), "loc:" + (dst / "copy").string()));
  EXPECT_EQ(fs::file_size(dst / "copy" / "sub" / "b.bin"), 100u * 1024);
  EXPECT_TRUE(fs::exists(src / "a.txt"));

  WriteFile(dst / "sync" / "stale.txt", 1);
  ASSERT_TRUE(rc_->Sync(ctx_, src.string(), "loc:" + (dst / "sync").string()));
  EXPECT_TRUE(fs::exists(dst / "sync" / "a.txt"));
  EXPECT_FALSE(fs::exists(dst / "sync" / "stale.txt"));

  ASSERT_TRUE(
      rc_->Move(ctx_, "loc:" + (dst / "copy").string(), "loc:" + (dst / "moved").string(), {WithMoveDeleteEmptySrcDirs(true)}));
  EXPECT_TRUE(fs::exists(dst / "moved" / "sub" / "b.bin"));
  EXPECT_FALSE(fs::exists(dst / "copy" / "sub" / "b.bin"));

  auto about = rc_->About(ctx_, root);
  ASSERT_TRUE(about) << about.error().message();
  EXPECT_GT(about->total, 0);
  EXPECT_GT(about->free, 0);

  ASSERT_TRUE(rc_->ClearFSCache(ctx_));
}

TEST_F(RcdTest, OneClientManyThreads) {
  ASSERT_TRUE(rc_->CreateConfig(ctx_, "loc", NewLocalConfig("loc").RawConfig().second));
  WriteFile(Folder("src") / "a.txt", 3);
  std::atomic<int> failures{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const std::string name = "r" + std::to_string(t) + "-" + std::to_string(i);
        if (!rc_->CreateConfig(ctx_, name, RawConfig{{"type", "local"}, {"n", i}})) ++failures;
        auto got = rc_->GetConfig(ctx_, name);
        if (!got || got->Text("n") != std::to_string(i)) ++failures;
        auto list = rc_->List(ctx_, "loc:" + dir_.path().string(), "src");
        if (!list || list->size() != 1) ++failures;
      }
    });
  }
  threads.clear();
  EXPECT_EQ(failures.load(), 0);
  auto all = rc_->GetAllConfigs(ctx_);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 41u);
}

TEST_F(RcdTest, DaemonErrors) {
  auto unknown = rc_->List(ctx_, "nope:", "");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().message().starts_with("rclone error: rclone ")) << unknown.error().message();
  const RcloneError* rec = pellix::DetailOf<RcloneError>(unknown.error());
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->path, "operations/list");
  EXPECT_GE(rec->status, 400);

  auto no_dir = rc_->List(ctx_, "/", (dir_ / "absent").string());
  ASSERT_FALSE(no_dir);
  EXPECT_NE(no_dir.error().message().find("directory not found"), std::string::npos) << no_dir.error().message();

  auto no_job = rc_->JobStop(ctx_, 999999);
  ASSERT_FALSE(no_job);
  EXPECT_EQ(no_job.error().message(), "rclone error: rclone 500: job not found");

  // A wrong password is refused, and the refusal is not a record of the daemon's.
  auto wrong = NewRcloneClient({.address = "127.0.0.1:" + Port(), .user = "tester", .password = "wrong"}).value();
  auto refused = wrong->JobList(ctx_);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("json unmarshal error: ")) << refused.error().message();

  // A daemon that is gone.
  StopDaemon();
  auto gone = rc_->GetConfig(ctx_, "any");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().message().starts_with("request: ")) << gone.error().message();
  EXPECT_FALSE(pellix::Is(gone.error(), ErrConfigNotFound));
}

TEST_F(RcdTest, JobFollowedToItsEnd) {
  const fs::path src = Folder("src");
  WriteFile(src / "one.bin", 300 * 1024);
  WriteFile(src / "two.bin", 200 * 1024);
  const fs::path dst = Folder("dst");

  const std::int64_t id = StartCopyJob(src.string(), dst.string());
  ASSERT_GT(id, 0);
  auto ids = rc_->JobList(ctx_);
  ASSERT_TRUE(ids) << ids.error().message();
  EXPECT_THAT(*ids, ::testing::Contains(id));
  ASSERT_TRUE(Eventually([&] { return Finished(*rc_, ctx_, id); }));

  auto st = rc_->JobStatus(ctx_, id);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->id, id);
  EXPECT_TRUE(st->success) << st->error;
  EXPECT_EQ(st->error, "");
  EXPECT_EQ(st->group, "job/" + std::to_string(id));
  EXPECT_GE(st->end_time, st->start_time);
  EXPECT_GT(st->start_time.time_since_epoch().count(), 0);
  EXPECT_EQ(fs::file_size(dst / "one.bin"), 300u * 1024);

  auto groups = rc_->GroupList(ctx_);
  ASSERT_TRUE(groups) << groups.error().message();
  EXPECT_THAT(*groups, ::testing::Contains(st->group));
  auto stats = rc_->GroupStats(ctx_, st->group);
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_EQ(stats->bytes, 500 * 1024);
  EXPECT_EQ(stats->transfers, 2);
  EXPECT_EQ(stats->errors, 0);
  EXPECT_FALSE(stats->fatal_error);

  ASSERT_TRUE(rc_->GroupStatsDelete(ctx_, st->group));
  groups = rc_->GroupList(ctx_);
  ASSERT_TRUE(groups);
  EXPECT_THAT(*groups, ::testing::Not(::testing::Contains(st->group)));
}

TEST_F(RcdTest, JobsStopped) {
  StartDaemon({"--bwlimit", "100k"});
  const fs::path src = Folder("src");
  WriteFile(src / "big.bin", 8 * 1024 * 1024);
  const std::string dst = Folder("dst").string();

  // Stops are asked for once the job is transferring, so that they cut a transfer short.
  auto transferring = [&](std::int64_t id) {
    auto st = rc_->JobStatus(ctx_, id);
    auto stats = rc_->GroupStats(ctx_, "job/" + std::to_string(id));
    return st && !st->finished && stats && stats->bytes > 0;
  };
  const std::int64_t by_id = StartCopyJob(src.string(), dst + "/a");
  ASSERT_GT(by_id, 0);
  ASSERT_TRUE(Eventually([&] { return transferring(by_id); }));
  ASSERT_TRUE(rc_->JobStop(ctx_, by_id));
  ASSERT_TRUE(Eventually([&] { return Finished(*rc_, ctx_, by_id); }));
  auto st = rc_->JobStatus(ctx_, by_id);
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->success);
  EXPECT_NE(st->error, "");
  auto stats = rc_->GroupStats(ctx_, "job/" + std::to_string(by_id));
  ASSERT_TRUE(stats);
  EXPECT_LT(stats->bytes, 8 * 1024 * 1024);

  const std::int64_t by_group = StartCopyJob(src.string(), dst + "/b");
  ASSERT_GT(by_group, 0);
  ASSERT_TRUE(Eventually([&] { return transferring(by_group); }));
  ASSERT_TRUE(rc_->GroupJobsStop(ctx_, "job/" + std::to_string(by_group)));
  ASSERT_TRUE(Eventually([&] { return Finished(*rc_, ctx_, by_group); }));
  st = rc_->JobStatus(ctx_, by_group);
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->success);
  EXPECT_NE(st->error, "");
}

}  // namespace
}  // namespace tavix::pkg::rclone
