// Write-once retention: the ledger store and the autolock daemon over the shared drives
// with retention settings. The daemon sweeps on a thread of its own from Start until
// Stop (which cancels and joins it); right after it starts, every WORM drive's ledger is
// queued for a rebuild ("startup"), and a configuration restore queues them again
// ("restore"). The daemon is the shared drives' quiescer and the API's ledger-readiness
// source through the wiring's slot, which stays empty without the configuration service.
#include "cmd/tavix-drive/subsystems/wiring.h"
#include "internal/api/wormgate.h"
#include "internal/fileactivity/service.h"
#include "internal/notification/resource.h"
#include "internal/worm/adapters.h"
#include "internal/worm/daemon.h"

namespace tavix::cmd::subsystems {
namespace {

class Worm final : public subsystem::Subsystem {
 public:
  Worm(std::shared_ptr<worm::Daemon> daemon, std::shared_ptr<worm::DBScanner> scanner,
       std::shared_ptr<std::shared_ptr<worm::Daemon>> slot, pellix::logger::LoggerPtr log)
      : daemon_(std::move(daemon)), scanner_(std::move(scanner)), slot_(std::move(slot)), log_(std::move(log)) {}
  std::string_view Name() const override { return "worm"; }
  pellix::Status Start(const pellix::Context& ctx) override {
    daemon_->Start(pellix::Context::Background());
    worm::ReconcileAll(ctx, *scanner_, *daemon_, *log_, "startup");
    return pellix::Ok();
  }
  // The slot is emptied too: the storage service and the shared drives hold it, and the
  // daemon holds what holds them, so a filled slot would keep the whole graph alive.
  void Stop() override {
    daemon_->Stop();
    slot_->reset();
  }

 private:
  std::shared_ptr<worm::Daemon> daemon_;
  std::shared_ptr<worm::DBScanner> scanner_;
  std::shared_ptr<std::shared_ptr<worm::Daemon>> slot_;
  pellix::logger::LoggerPtr log_;
};

class NoSubsystem final : public subsystem::Subsystem {
 public:
  std::string_view Name() const override { return "worm"; }
};

}  // namespace

pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewWorm(Wiring& w) {
  // Without the configuration service nothing can be sealed or rolled.
  if (!w.tvdc) return std::make_unique<NoSubsystem>();
  auto db = w.app.DBService();
  auto log = w.app.Logger("wormAutolock");
  auto scanner = std::make_shared<worm::DBScanner>(db);
  worm::DaemonDeps d;
  d.scanner = scanner;
  d.store = std::make_shared<worm::Store>(db);
  d.sealer = std::make_shared<worm::TvdcSealer>(w.tvdc);
  d.roller = std::make_shared<worm::TvdcRoller>(w.tvdc);
  d.interval = std::chrono::seconds(30);
  if (auto notifier = w.resource_notifier) {
    d.notifier = std::make_shared<worm::NotifierFunc>(
        [notifier](const std::string& path) { notifier->ResourceUpdatedFromPaths(path, path); });
  }
  if (w.file_activity) d.activity = std::make_shared<worm::ClientActivity>(w.file_activity->NewClient(fileactivity::SOURCE_SYSTEM));
  d.log = log;
  auto daemon = std::make_shared<worm::Daemon>(std::move(d));
  *w.worm_slot = daemon;
  api::SetWormLedgerReadiness([weak = std::weak_ptr<worm::Daemon>(daemon)](const std::string& id) {
    auto dm = weak.lock();
    return dm && dm->LedgerReady(id);
  });
  w.post_restore.push_back({"worm ledger rebuild", [scanner, weak = std::weak_ptr<worm::Daemon>(daemon),
                                                    restore_log = w.app.Logger("wormRestore")] {
                              if (auto dm = weak.lock())
                                worm::ReconcileAll(pellix::Context::Background(), *scanner, *dm, *restore_log, "restore");
                            }});
  return std::make_unique<Worm>(std::move(daemon), std::move(scanner), w.worm_slot, std::move(log));
}

}  // namespace tavix::cmd::subsystems
