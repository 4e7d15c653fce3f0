// Test doubles around the destination managers: an rclone adapter that passes every call
// to a real client (GetOverwriteRemoteRaw reads the stored remote) and records the
// listing, stat, mkdir and move requests it sees, with answers that a test may script;
// an SMB manager that stores its remotes in a real rclone daemon; an OAuth2 manager that
// keeps them in memory; and a credential provider.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "internal/remotebackup/servers.h"
#include "internal/remotebackup/testsupport_test.h"
#include "pkg/rclone/client.h"
#include "pkg/rclone/config.h"
#include "pkg/tvorm/codec.h"

namespace tavix::remotebackup::testing {

namespace rclone = pkg::rclone;
using pellix::Context;
using pellix::Status;

// A suite with one rclone daemon for all its tests.
class DaemonSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { rcd_ = new RcloneDaemon(); }
  static void TearDownTestSuite() {
    delete rcd_;
    rcd_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(rcd_->up) << "rclone daemon did not come up"; }
  static inline RcloneDaemon* rcd_ = nullptr;
};

class RecordingAdapter final : public RcloneClientAdapter {
 public:
  explicit RecordingAdapter(std::shared_ptr<rclone::RcloneClient> real) : real_(std::move(real)) {}

  struct Call {
    std::string op;            // "list", "stat", "mkdir", "move"
    boost::json::object body;  // the request body the client would send
  };
  std::vector<Call> Calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }
  void ClearCalls() {
    std::lock_guard l(mu_);
    calls_.clear();
  }
  // Answers of the next List/Stat calls (a call without a scripted answer goes on to the
  // real client).
  std::deque<pellix::Result<std::vector<rclone::DirEntry>>> list_answers;
  std::deque<pellix::Result<std::optional<rclone::DirEntry>>> stat_answers;
  std::optional<pellix::Error> mkdir_error;
  std::optional<pellix::Status> move_answer;  // else the real client
  std::optional<pellix::Result<rclone::RawConfig>> overwrite_raw;  // else the stored remote

  pellix::Result<rclone::RawConfig> GetOverwriteRemoteRaw(const Context& ctx, std::string_view name) override {
    if (overwrite_raw) return *overwrite_raw;
    return real_->GetConfig(ctx, name);
  }
  pellix::Result<rclone::About> About(const Context& ctx, std::string_view fs, const std::vector<rclone::AboutOption>& o) override {
    return real_->About(ctx, fs, o);
  }
  Status ClearFSCache(const Context& ctx) override { return real_->ClearFSCache(ctx); }
  Status Copy(const Context& ctx, std::string_view s, std::string_view d, const std::vector<rclone::SyncOption>& o) override {
    return real_->Copy(ctx, s, d, o);
  }
  Status CreateConfig(const Context& ctx, std::string_view name, const rclone::RawConfig& raw,
                      const std::vector<rclone::CreateConfigOption>& o) override {
    return real_->CreateConfig(ctx, name, raw, o);
  }
  Status DeleteConfig(const Context& ctx, std::string_view name) override { return real_->DeleteConfig(ctx, name); }
  pellix::Result<std::map<std::string, rclone::RawConfig>> GetAllConfigs(const Context& ctx) override {
    return real_->GetAllConfigs(ctx);
  }
  pellix::Result<rclone::RawConfig> GetConfig(const Context& ctx, std::string_view name) override {
    return real_->GetConfig(ctx, name);
  }
  Status GroupJobsStop(const Context& ctx, std::string_view g) override { return real_->GroupJobsStop(ctx, g); }
  pellix::Result<std::vector<std::string>> GroupList(const Context& ctx) override { return real_->GroupList(ctx); }
  pellix::Result<rclone::GroupStats> GroupStats(const Context& ctx, std::string_view g) override { return real_->GroupStats(ctx, g); }
  Status GroupStatsDelete(const Context& ctx, std::string_view g) override { return real_->GroupStatsDelete(ctx, g); }
  pellix::Result<std::vector<std::int64_t>> JobList(const Context& ctx) override { return real_->JobList(ctx); }
  pellix::Result<rclone::JobStatus> JobStatus(const Context& ctx, std::int64_t id) override { return real_->JobStatus(ctx, id); }
  Status JobStop(const Context& ctx, std::int64_t id) override { return real_->JobStop(ctx, id); }
  pellix::Result<std::vector<rclone::DirEntry>> List(const Context& ctx, std::string_view fs, std::string_view remote,
                                                     const std::vector<rclone::ListOption>& o) override {
    Record("list", rclone::ToJson(rclone::newListParameters(fs, remote, o)));
    {
      std::lock_guard l(mu_);
      if (!list_answers.empty()) {
        auto a = list_answers.front();
        list_answers.pop_front();
        return a;
      }
    }
    return real_->List(ctx, fs, remote, o);
  }
  Status Mkdir(const Context& ctx, std::string_view fs, std::string_view remote, const std::vector<rclone::MkdirOption>& o) override {
    Record("mkdir", rclone::ToJson(rclone::newMkdirParameters(fs, remote, o)));
    if (mkdir_error) return pellix::Fail(*mkdir_error);
    return real_->Mkdir(ctx, fs, remote, o);
  }
  Status Move(const Context& ctx, std::string_view s, std::string_view d, const std::vector<rclone::MoveOption>& o) override {
    Record("move", rclone::ToJson(rclone::newMoveParameters(s, d, o)));
    if (move_answer) return *move_answer;
    return real_->Move(ctx, s, d, o);
  }
  pellix::Result<std::string> Obscure(const Context& ctx, std::string_view clear) override { return real_->Obscure(ctx, clear); }
  pellix::Result<std::optional<rclone::DirEntry>> Stat(const Context& ctx, std::string_view fs, std::string_view remote,
                                                       const std::vector<rclone::ListOption>& o) override {
    Record("stat", rclone::ToJson(rclone::newListParameters(fs, remote, o)));
    {
      std::lock_guard l(mu_);
      if (!stat_answers.empty()) {
        auto a = stat_answers.front();
        stat_answers.pop_front();
        return a;
      }
    }
    return real_->Stat(ctx, fs, remote, o);
  }
  Status Sync(const Context& ctx, std::string_view s, std::string_view d, const std::vector<rclone::SyncOption>& o) override {
    return real_->Sync(ctx, s, d, o);
  }
  Status UpdateConfig(const Context& ctx, std::string_view name, const std::vector<rclone::UpdateConfigOption>& o) override {
    return real_->UpdateConfig(ctx, name, o);
  }

 private:
  void Record(std::string op, boost::json::object body) {
    std::lock_guard l(mu_);
    calls_.push_back({std::move(op), std::move(body)});
  }
  std::shared_ptr<rclone::RcloneClient> real_;
  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

// Calls of the fake managers, as "<op> <name> <path...>".
class CallLog {
 public:
  void Add(std::string call) {
    std::lock_guard l(mu_);
    calls_.push_back(std::move(call));
  }
  std::vector<std::string> Take() {
    std::lock_guard l(mu_);
    return std::exchange(calls_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// Stores SMB remotes in the rclone daemon, the program keys included.
class DaemonSMBManager final : public SMBServerManager {
 public:
  DaemonSMBManager(std::shared_ptr<rclone::RcloneClient> rc, std::shared_ptr<CallLog> log) : rc_(std::move(rc)), log_(std::move(log)) {}

  Status CreateConfig(const Context& ctx, const SMBServerConfig& c) override {
    log_->Add("smb create " + c.name);
    auto smb = rclone::NewSMBConfig(c.name, c.user, c.pass, c.host, {rclone::WithSMBConfigPort(c.port)});
    auto raw = smb.RawConfig().second;
    if (!c.tavix_device_id.empty()) raw[std::string(rclone::kParamDeviceID)] = c.tavix_device_id;
    if (!c.root_path.empty()) raw[std::string(rclone::kParamRootPath)] = c.root_path;
    return rc_->CreateConfig(ctx, c.name, raw, {rclone::WithCreateConfigNoObscure()});
  }
  Status DeleteConfig(const Context& ctx, std::string_view name) override {
    log_->Add("smb delete " + std::string(name));
    return rc_->DeleteConfig(ctx, name);
  }
  pellix::Result<SMBServerConfig> GetConfig(const Context& ctx, std::string_view name) override {
    log_->Add("smb get " + std::string(name));
    PX_ASSIGN_OR_RETURN(auto raw, rc_->GetConfig(ctx, name));
    PX_ASSIGN_OR_RETURN(auto parsed, rclone::ParseSMBConfig(name, raw));
    SMBServerConfig c{.name = std::string(name), .host = parsed.host, .user = parsed.user, .pass = parsed.pass};
    c.port = parsed.Port().value_or(445);
    c.tavix_device_id = raw.Text(rclone::kParamDeviceID).value_or("");
    c.root_path = raw.Text(rclone::kParamRootPath).value_or("");
    return c;
  }
  Status RecreatePasswordlessConfig(const Context&, const model::RemoteBackupTask&) override { return pellix::Ok(); }
  Status RecreateKNAVConfig(const Context&, const model::RemoteBackupTask&) override { return pellix::Ok(); }
  bool RemoteHasPassword(const Context&, const model::RemoteBackupTask&) override { return true; }
  Status UpdateConfig(const Context&, const SMBServerConfig&) override { return pellix::Ok(); }
  pellix::Result<std::vector<DirEntry>> ListDir(const Context&, std::string_view name, std::string_view path) override {
    log_->Add("smb list " + std::string(name) + " " + std::string(path));
    return std::vector<DirEntry>{{.path = "smb-dir", .name = "smb-dir"}};
  }
  pellix::Result<std::vector<DirEntry>> ListDirWithOverwriteRemote(const Context&, const SMBServerConfig& c,
                                                                   std::string_view path) override {
    log_->Add("smb list-config " + c.host + " " + std::string(path));
    return std::vector<DirEntry>{};
  }
  Status MoveDir(const Context&, std::string_view name, std::string_view from, std::string_view to) override {
    log_->Add("smb move " + std::string(name) + " " + std::string(from) + " " + std::string(to));
    return pellix::Ok();
  }
  Status PreSync(const Context&, ExecuteSyncParameters&) override { return pellix::Ok(); }

 private:
  std::shared_ptr<rclone::RcloneClient> rc_;
  std::shared_ptr<CallLog> log_;
};

// An OAuth2 manager of one kind that records its calls; its remotes are stored in the
// rclone daemon (without token), so that their kind can be detected.
class DaemonOAuth2Manager final : public OAuth2ServerManager {
 public:
  DaemonOAuth2Manager(std::string server_type, std::shared_ptr<rclone::RcloneClient> rc, std::shared_ptr<CallLog> log)
      : type_(std::move(server_type)), rc_(std::move(rc)), log_(std::move(log)) {}
  std::optional<pellix::Error> get_error;  // GetConfig fails with it

  Status CreateConfig(const Context& ctx, const OAuth2ServerConfig& c) override {
    log_->Add(type_ + " create " + c.name);
    rclone::RawConfig raw;
    raw["type"] = RcloneType();
    raw["account"] = c.account;
    raw["account_id"] = tvorm::ToString(c.account_id);
    return rc_->CreateConfig(ctx, c.name, raw, {rclone::WithCreateConfigNonInteractive()});
  }
  Status DeleteConfig(const Context& ctx, std::string_view name) override {
    log_->Add(type_ + " delete " + std::string(name));
    return rc_->DeleteConfig(ctx, name);
  }
  pellix::Result<OAuth2ServerConfig> GetConfig(const Context& ctx, std::string_view name) override {
    log_->Add(type_ + " get " + std::string(name));
    if (get_error) return pellix::Fail(*get_error);
    PX_ASSIGN_OR_RETURN(auto raw, rc_->GetConfig(ctx, name));
    return OAuth2ServerConfig{.name = std::string(name), .type = type_, .account = raw.Text("account").value_or(""),
                              .token = "", .account_id = raw.AccountID()};
  }
  Status Mkdir(const Context&, std::string_view name, std::string_view path, const DirCreateOptions&) override {
    log_->Add(type_ + " mkdir " + std::string(name) + " " + std::string(path));
    return pellix::Ok();
  }
  Status RecreateConfig(const Context&, const model::RemoteBackupTask&, const std::optional<model::RemoteBackupAccount>&) override {
    return pellix::Ok();
  }
  Status RevokeToken(const Context&, std::string_view) override { return pellix::Ok(); }
  std::string ServerType() const override { return type_; }
  pellix::Result<std::vector<DirEntry>> ListDir(const Context&, std::string_view name, std::string_view path) override {
    log_->Add(type_ + " list " + std::string(name) + " " + std::string(path));
    return std::vector<DirEntry>{{.path = "Docs", .name = "Docs"}};
  }
  pellix::Result<std::vector<DirEntry>> ListDirWithOverwriteRemote(const Context&, const OAuth2ServerConfig& c,
                                                                   std::string_view path) override {
    log_->Add(type_ + " list-config " + c.account + " " + std::string(path));
    return std::vector<DirEntry>{};
  }
  Status MoveDir(const Context&, std::string_view name, std::string_view from, std::string_view to) override {
    log_->Add(type_ + " move " + std::string(name) + " " + std::string(from) + " " + std::string(to));
    return pellix::Ok();
  }

 private:
  std::string RcloneType() const {
    if (type_ == "googledrive") return std::string(rclone::kRemoteTypeGoogleDrive);
    return type_;  // "dropbox", "onedrive"
  }
  std::string type_;
  std::shared_ptr<rclone::RcloneClient> rc_;
  std::shared_ptr<CallLog> log_;
};

// Owns the names that begin with "rsync-tmp-".
class FakeCredentialProvider final : public CredentialProvider {
 public:
  explicit FakeCredentialProvider(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  bool MatchesConfig(std::string_view name) const override { return name.starts_with("rsync-tmp-"); }
  pellix::Result<CreatedRemote> CreateStaticRemote(const Context&, const model::Uuid&, std::string_view name) override {
    log_->Add("cred create " + std::string(name));
    CreatedRemote r;
    r.remote.type = "rsync";
    r.remote.id = std::string(name);
    return r;
  }
  pellix::Result<model::RemoteBackupRemote> GetRemote(const Context&, std::string_view name) override {
    log_->Add("cred get " + std::string(name));
    model::RemoteBackupRemote r;
    r.type = "rsync";
    return r;
  }
  pellix::Result<rollback::Fn> DeleteRemote(const Context&, std::string_view name) override {
    log_->Add("cred delete " + std::string(name));
    return rollback::Fn(nullptr);
  }

 private:
  std::shared_ptr<CallLog> log_;
};

}  // namespace tavix::remotebackup::testing
