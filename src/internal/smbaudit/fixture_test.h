// A listener over recording fakes: the file activities and access events it hands on are
// kept as text lines, users come from a small table, and the clock is a fake one.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/smbaudit/service.h"
#include "internal/tvpath/servicepath.h"
#include "pellix/logger/logger.h"
#include "pellix/testing/eventually.h"
#include "pellix/testing/temp_dir.h"

namespace tavix::smbaudit::testing {

class Recorder final : public FileActivityClient, public AccessEventSink {
 public:
  void ReportUpload(const std::string& u, const std::string& p) override { Add("upload " + u + " " + p); }
  void ReportCreate(const std::string& u, const std::string& p) override { Add("create " + u + " " + p); }
  void ReportEdit(const std::string& u, const std::string& p) override { Add("edit " + u + " " + p); }
  void ReportMove(const std::string& u, const std::string& s, const std::string& d) override {
    Add("move " + u + " " + s + " -> " + d);
  }
  void ReportPermanentDelete(const std::string& u, const std::string& p, bool dir) override {
    Add("delete " + u + " " + p + (dir ? " (dir)" : ""));
  }
  void ReportOwnershipChanged(const std::string& u, const std::string& p, const std::string& o) override {
    Add("chown " + u + " " + p + " to " + o);
  }
  void ReportPermissionUpdated(const std::string& u, const std::string& p) override { Add("acl " + u + " " + p); }
  void ReportPermissionUpdateFailed(const std::string& u, const std::string& p) override {
    Add("acl-refused " + u + " " + p);
  }
  void Report(const AccessEvent& e) override {
    Add(fmt::format("{} user={} protocol={} address={} target={}", AccessEventMessageName(e.kind), e.user, e.protocol,
                    e.address, e.target_user_id.value_or("-")));
  }

  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Called with each line before it is kept (a test may hold the reporting thread there).
  std::function<void(const std::string&)> before_add;
  std::size_t Count() const {
    std::lock_guard lock(mu_);
    return lines_.size();
  }

 private:
  void Add(std::string line) {
    if (before_add) before_add(line);
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class FakeUsers final : public UserDirectory {
 public:
  std::map<std::string, SambaUser> by_name{{"alice", {"id-alice", "Alice Liddell"}}, {"bob", {"id-bob", "Bob Stone"}}};
  std::map<std::string, std::string> uid_to_name{{"1001", "alice"}, {"1002", "bob"}};

  pellix::Result<SambaUser> FetchSambaUser(const std::string& name) override {
    std::lock_guard lock(mu_);
    ++fetches;
    auto it = by_name.find(name);
    if (it == by_name.end()) return pellix::Failf("get user id from db: record not found");
    return it->second;
  }
  pellix::Result<SambaUser> LookupUserByUID(const std::string& uid) override {
    std::string name;
    {
      std::lock_guard lock(mu_);
      auto it = uid_to_name.find(uid);
      if (it == uid_to_name.end()) return pellix::Failf("lookup uid: unknown uid {}", uid);
      name = it->second;
    }
    return FetchSambaUser(name);
  }
  int fetches = 0;

 private:
  std::mutex mu_;
};

// The daemon's namespace of one shared drive.
inline const std::string kData = "/volume/p1/.srv/.tavix-drive/team/.data";
inline const std::string kTrash = "/volume/p1/.srv/.tavix-drive/team/.trashcan";

inline std::string Line(std::int64_t pid, std::string_view kind, std::string_view msg, std::int64_t ts = 1700000000) {
  std::string quoted;
  for (char c : msg) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return fmt::format(R"({{"ts":{},"kind":"{}","pid":{},"msg":"{}"}})", ts, kind, pid, quoted);
}
inline std::string Audit(std::int64_t pid, std::string_view msg, std::int64_t ts = 1700000000) {
  return Line(pid, "full_audit", msg, ts);
}

// Drive paths parse in the pool layout under "/volume" (no database needed to parse).
inline void UsePoolLayout() {
  static const bool once = [] {
    tvpath::SetDefaultHelper(std::make_shared<tvpath::ServicePathHelper>(
        tvpath::NewDummyServicePathDB(), tvpath::NewMultiPoolVolumePaths("/volume"),
        [] { return pellix::Result<std::string>("p1"); }));
    return true;
  }();
  (void)once;
}

struct Listener {
  Listener() { UsePoolLayout(); }
  pellix::testing::TempDir dir{"smbaudit"};
  pellix::clock::FakeClock clock;
  std::shared_ptr<pellix::logger::MemoryWriter> log_lines = std::make_shared<pellix::logger::MemoryWriter>();
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  std::shared_ptr<FakeUsers> users = std::make_shared<FakeUsers>();
  std::vector<std::string> acl_notices;
  std::mutex acl_mu;
  std::function<pellix::Result<WallTime>(const std::string&)> birth_time;
  std::unique_ptr<Service> svc;

  std::string Socket() const { return (dir.path() / "audit.sock").string(); }

  void Start(Options extra = {}) {
    extra.socket = extra.socket.empty() || extra.socket == kDefaultSocket ? Socket() : extra.socket;
    extra.log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, log_lines);
    extra.users = users;
    extra.activities = rec;
    extra.access_events = rec;
    extra.clock = &clock;
    if (!extra.birth_time) {
      extra.birth_time = [this](const std::string& p) -> pellix::Result<WallTime> {
        if (birth_time) return birth_time(p);
        return pellix::Failf("get btime {}: not supported", p);
      };
    }
    svc = std::make_unique<Service>(std::move(extra));
    svc->SetACLChangeNotifier([this](const std::string& path) {
      std::lock_guard lock(acl_mu);
      acl_notices.push_back(path);
    });
    svc->Start();
  }
  void Feed(const std::vector<std::string>& lines) {
    for (const auto& l : lines) svc->ProcessLine(l);
  }
  // Stops the service, which drains every session, and gives what was reported.
  std::vector<std::string> StopAndReports() {
    svc->Stop();
    return rec->Lines();
  }
  int Count(std::string_view text) const {
    int n = 0;
    for (const auto& l : log_lines->Lines()) n += l.find(text) != std::string::npos;
    return n;
  }
  bool Logged(std::string_view text) const {
    for (const auto& l : log_lines->Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

}  // namespace tavix::smbaudit::testing
