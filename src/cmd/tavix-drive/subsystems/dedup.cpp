// Deduplication estimates of shared drives, only on consoles of ZFS pools: the manager
// (its rows left running by an earlier process dropped at the start), its updates told
// to the console's owners, the shared drives' deletions followed, and its four drive
// routes for the router.
#include <any>

#include "brevane/application/host_root.h"
#include "cmd/tavix-drive/subsystems/wiring.h"
#include "internal/api/drivesapi/dedup.h"
#include "internal/api/filters.h"
#include "internal/notification/subscribers.h"
#include "internal/shareddrive/shareddrive.h"
#include "internal/storage/dedup/manager.h"
#include "pkg/storage/settings.h"

namespace tavix::cmd::subsystems {

namespace {

namespace dd = storage::dedup;

// The manager's updates as the notification subscriber takes them.
class EstimateFeed final : public notification::DeduplicationEstimateSubject {
 public:
  explicit EstimateFeed(std::shared_ptr<dd::DedupManager> m) : m_(std::move(m)) {}
  // Wraps the type-erased subscriber in a typed one that packs each estimate into a std::any
  // before passing it on. A receiver has to any_cast to exactly
  // model::ZFSDeduplicationRatioEstimation; a cast to another type fails at run time, not when
  // compiling.
  void Register(pellix::observer::subscriber::SubscriberPtr<std::any> s) override {
    m_->OnDeduplicationRatioEstimationUpdated().Register(
        pellix::observer::subscriber::New<model::ZFSDeduplicationRatioEstimation>(
            [s](const model::ZFSDeduplicationRatioEstimation& e) { s->Invoke(std::any(e)); }));
  }
  void Unregister(const pellix::observer::subscriber::SubscriberPtr<std::any>&) override {}

 private:
  std::shared_ptr<dd::DedupManager> m_;
};

class Dedup final : public subsystem::Subsystem {
 public:
  Dedup(std::shared_ptr<dd::DedupManager> m, pellix::logger::LoggerPtr log) : m_(std::move(m)), log_(std::move(log)) {}
  std::string_view Name() const override { return "dedup"; }
  pellix::Status Start(const pellix::Context&) override {
    m_->Start();
    return pellix::Ok();
  }
  void Stop() override {
    log_->Info("stopping deduplication manager...");
    m_->Close();
  }

 private:
  std::shared_ptr<dd::DedupManager> m_;
  pellix::logger::LoggerPtr log_;
};

// Stands in on consoles of other pools under the same subsystem name. It overrides nothing else,
// so the base class's defaults serve for start, stop and routes.
class NoDedup final : public subsystem::Subsystem {
 public:
  std::string_view Name() const override { return "dedup"; }
};

}  // namespace

pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewDedup(Wiring& w) {
  if (w.storage_kind != "ZFS") {
    // Uses the same name that the drive-change listener gets below, so the registry accounts for
    // it on either kind of console. Keep the two strings equal.
    w.registered->Skip("dedup.drive-changes", "deduplication runs on ZFS consoles only");
    return std::make_unique<NoDedup>();
  }
  auto root = w.app.GetConfig().value_or(brevane::application::Config());
  // A missing "storage" section is read as an empty configuration, so LoadSettings still runs. The
  // host root comes from the whole configuration, not from that section.
  auto settings = pkg::storage::LoadSettings(root.Section("storage").value_or(brevane::application::Config()),
                                             brevane::application::HostRoot(root));
  auto m = dd::NewDedupManager({.log = w.app.Logger("deduplicationManager"),
                                .db = w.app.DBService(),
                                .tools = std::make_shared<const pkg::storage::Tools>(settings.tool_paths),
                                .max_tasks = 100});
  // The feed is a temporary that keeps no subscribers itself: its Register passes them straight to
  // the manager's own subject.
  if (w.notifications) notification::OnDeduplicationRatioEstimationUpdated(w.notifications, *std::make_shared<EstimateFeed>(m));
  // Without the shared-drive service no listener is attached, yet the manager and its routes are
  // still built.
  if (w.shared_drives) m->OnSharedDriveChanged(w.registered->Named("dedup.drive-changes", w.shared_drives->OnChanged()));
  auto filters = std::make_shared<const api::Filters>(
      api::FilterDeps{.log = w.app.Logger("api"), .db = w.app.DBService(), .drives = w.drives});
  for (auto& [key, h] : api::drivesapi::DedupHandlers(std::make_shared<const api::drivesapi::DedupDeps>(
           api::drivesapi::DedupDeps{.log = w.app.Logger("api"), .filters = filters, .dedup = m}))) {
    // Assignment by key replaces a handler that an earlier entry stored under the same key.
    w.api_handlers[key] = std::move(h);
  }
  // The manager is moved only here because the listener, the feed and the handlers above take it
  // first.
  return std::make_unique<Dedup>(std::move(m), w.app.Logger("app"));
}

}  // namespace tavix::cmd::subsystems
