// Test support: a migrated database with two shared drives ("Team", "Other") and
// Alice's personal drive, their folders under a host root of the test's own, and a
// service on a fake clock whose events and log lines the test reads.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/fileactivity/client.h"
#include "internal/fileactivity/service.h"
#include "internal/model/modeltest/modeltest.h"
#include "internal/tvpath/servicepath.h"
#include "pellix/clock/clock.h"
#include "pellix/testing/eventually.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/tvorm/codec.h"

namespace tavix::fileactivity::testing {

namespace fs = std::filesystem;

// One access-control entry of a permission change.
inline PermissionEntry Entry(std::string name, std::string user, std::uint32_t mask, bool deny = false,
                             std::optional<std::uint32_t> scope = std::nullopt) {
  PermissionEntry e;
  e.set_name(std::move(name));
  e.set_user_id(std::move(user));
  e.set_mask(mask);
  e.set_deny(deny);
  if (scope) e.set_scope(*scope);
  return e;
}

// A stand-in catalogue event: the record's action, drive and path.
inline Event TestEvent(const FileActivity& a) {
  auto ev = std::make_unique<CopiedFromSnapshotSource>();
  ev->set_snapshot_id(String(a.action));
  ev->set_dst_drive_id(a.DriveID);
  ev->set_dst_path(a.Path);
  return ev;
}

class Fixture : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    Exec("DELETE FROM file_activities");
    Exec("DELETE FROM key_values WHERE key LIKE 'file_activity_%'");
    tvpath::SetHostRoot(host_.path().string());
    team_ = tvorm::ToString(tvorm::NewUuid());
    other_ = tvorm::ToString(tvorm::NewUuid());
    personal_ = tvorm::ToString(tvorm::NewUuid());
    alice_ = tvorm::ToString(tvorm::NewUuid());
    suffix_ = team_.substr(0, 8);
    Exec("INSERT INTO shared_drives (id, quota, type, name, acl_type, storage_pool_id, status) VALUES "
         "($1::uuid, 0, 'shared', $3, 'rbac', 'pool1', 'active'), ($2::uuid, 0, 'shared', $4, 'rbac', 'pool1', 'active')",
         team_, other_, "Team" + suffix_, "Other" + suffix_);
    Exec("INSERT INTO policies (id, name, type, enable, quota, storage_pool_id) VALUES ($1::uuid, $2, 'personal', true, "
         "1, 'pool1')",
         personal_, "p" + suffix_);
    Exec("INSERT INTO users (id, username, applied_policy_id) VALUES ($1::uuid, $2, $3::uuid)", alice_,
         "alice" + suffix_, personal_);
    drives_ = std::make_shared<const drives::Drives>(Db(), drives::NoGroups());
    auto team = drives_->GetDrive(pellix::Context::Background(), team_);
    ASSERT_TRUE(team) << team.error().message();
    auto other = drives_->GetDrive(pellix::Context::Background(), other_);
    ASSERT_TRUE(other) << other.error().message();
    team_data_ = team->OSPath({}, "/");
    team_trash_ = team->OSPath({.is_trash = true}, "/");
    other_data_ = other->OSPath({}, "/");
    // The personal drive's folder sits beside the shared drives' in the service folder.
    const fs::path srv = fs::path(team_data_).parent_path().parent_path();
    personal_data_ = (srv / "homes" / ("alice" + suffix_) / ".data").string();
    for (const auto& d : {team_data_, team_trash_, other_data_, personal_data_}) fs::create_directories(d);
    logs_ = std::make_shared<pellix::logger::MemoryWriter>();
    log_ = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, logs_);
  }
  void TearDown() override {
    if (svc_) svc_->Stop();
    tvpath::SetHostRoot("/");
  }

  // Starts the service with the test's clock, its event hook and its logger.
  void StartService(Options extra = {}) {
    extra.db = Db();
    extra.log = log_;
    extra.drives = drives_;
    extra.clock = &clock_;
    if (!extra.to_event) extra.to_event = TestEvent;
    extra.report = [this](const google::protobuf::Message& m, WallTime at) {
      std::lock_guard lock(mu_);
      events_.push_back(m.ShortDebugString());
      event_times_.push_back(at);
    };
    svc_ = Service::New(std::move(extra));
  }

  // Writes a file (and its folders) at a path on disk; gives the path.
  static std::string Touch(const std::string& path, const std::string& text = "x") {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
    return path;
  }
  static std::uint64_t Ino(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_ino;
  }
  static std::int64_t Rows() {
    auto n = Strings("SELECT count(*) FROM file_activities");
    return n.empty() ? -1 : std::stoll(n[0]);
  }
  // Every stored row, oldest first.
  std::vector<FileActivity> Stored() const {
    auto all = svc_->ListAll(pellix::Context::Background());
    EXPECT_TRUE(all) << all.error().message();
    return all ? *all : std::vector<FileActivity>{};
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> LogLines() const { return logs_->Lines(); }
  bool Logged(std::string_view text) const {
    for (const auto& l : logs_->Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  pellix::testing::TempDir host_;
  std::string team_, other_, personal_, alice_, suffix_;
  std::string team_data_, team_trash_, other_data_, personal_data_;
  std::shared_ptr<const drives::Drives> drives_;
  pellix::clock::FakeClock clock_;
  std::shared_ptr<pellix::logger::MemoryWriter> logs_;
  pellix::logger::LoggerPtr log_;
  std::shared_ptr<Service> svc_;
  std::mutex mu_;
  std::vector<std::string> events_;
  std::vector<WallTime> event_times_;
};

}  // namespace tavix::fileactivity::testing
