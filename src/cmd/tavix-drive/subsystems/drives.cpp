// Drive lookups and the checkers of typed names: one of each per daemon, shared by the
// API handlers, the user service and every manager that looks drives up.
#include "cmd/tavix-drive/subsystems/drives.h"

#include <chrono>

#include "brevane/application/host_root.h"
#include "cmd/tavix-drive/subsystems/settings.h"
#include "cmd/tavix-drive/subsystems/wiring.h"
#include "internal/drives/root_cache.h"
#include "pellix/database/readcache.h"
#include "pellix/executor/timer.h"

namespace tavix::cmd::subsystems {

namespace {

class Named final : public subsystem::Subsystem {
 public:
  explicit Named(std::string_view name) : name_(name) {}
  std::string_view Name() const override { return name_; }

 private:
  std::string_view name_;
};

// The process's held drive roots: swept now and then, so that an idle daemon keeps none
// open past their age, and let go at the stop (their cache no longer reads the database).
class DriveRoots final : public subsystem::Subsystem {
 public:
  explicit DriveRoots(bool held) : held_(held) {}
  ~DriveRoots() override {
    if (held_) drives::SetRootCache(nullptr);
  }
  std::string_view Name() const override { return "drives"; }
  pellix::Status Start(const pellix::Context&) override {
    if (!held_) return pellix::Ok();
    sweeper_.Start({.name = "drive roots sweep", .period = std::chrono::seconds(1)},
                   [](const pellix::Context&) { drives::SweepDriveRoots(); });
    return pellix::Ok();
  }
  void Stop() override {
    sweeper_.Stop();
    if (held_) drives::SetRootCache(nullptr);
  }

 private:
  const bool held_;
  pellix::executor::Ticker sweeper_;
};

}  // namespace

std::shared_ptr<const strchecker::CheckerFactory> NewStrCheckerFactory(const brevane::application::Config& root,
                                                                       pellix::logger::Logger& log) {
  auto black_list = strchecker::NewBlackListChecker(
      root.GetString("nameBlacklist.path"),
      brevane::application::HostPath(root, strchecker::kFallbackBlackListPath));
  if (!black_list) {
    log.Error("failed to create black list checker: {}", black_list.error());
    return strchecker::NewCheckerFactory(nullptr);
  }
  return strchecker::NewCheckerFactory(std::move(*black_list));
}

pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewStrChecker(Wiring& w) {
  w.str_checkers = NewStrCheckerFactory(w.app.GetConfig().value_or(brevane::application::Config()), *w.app.Logger("app"));
  return std::make_unique<Named>("strchecker");
}

pellix::Result<std::shared_ptr<pellix::database::ReadCache>> AccessReadsOf(Wiring& w) {
  if (w.access_reads) return w.access_reads;
  auto db = w.app.DBService();
  if (!db) return std::shared_ptr<pellix::database::ReadCache>();
  // Single drives, the rows of permission decisions and the drives' places are kept
  // between requests, up to "database.readCacheSize" answers, while the database reports
  // every change of them.
  const auto root = w.app.GetConfig().value_or(brevane::application::Config());
  PX_ASSIGN_OR_RETURN(const int reads, IntSetting(root, "database.readCacheSize", 4096, 0, 1 << 20));
  w.access_reads = std::make_shared<pellix::database::ReadCache>(
      db, pellix::database::ReadCacheOptions{.capacity = static_cast<std::size_t>(reads)});
  return w.access_reads;
}

pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewDrives(Wiring& w) {
  PX_TRY(AccessReadsOf(w));
  if (auto db = w.app.DBService()) {
    // Drive roots stay open between requests while the database reports no change. The
    // process-wide cache does not keep the database alive: it is let go at the stop.
    drives::SetRootCache(std::make_shared<drives::RootCache>(
        [weak = std::weak_ptr<pellix::database::Service>(db)]() -> pellix::database::ChangeState {
          auto live = weak.lock();
          return live ? live->Changes() : pellix::database::ChangeState{};
        }));
  }
  // Group roles count in every permission decision through the group service's lookup.
  w.drives = std::make_shared<const drives::Drives>(w.app.DBService(), GroupsOf(w), w.access_reads);
  return std::make_unique<DriveRoots>(w.access_reads != nullptr);
}

}  // namespace tavix::cmd::subsystems
