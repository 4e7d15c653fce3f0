/*
 * Recognises eight application events by exact name and turns each into one background task that
 * re-syncs cloud storage and then, where needed, notifies clients. Handle answers at once, so its
 * caller learns only whether the name was known, not how the work went. mu_ guards stopped_; Stop
 * sets it, cancels the context in life_ that the re-syncs share and joins the tasks, and the
 * destructor does the same.
 */
#include "internal/api/cloudstorage/events.h"

#include <array>
#include <exception>
#include <utility>

namespace tavix::api::cloudstorage {

std::optional<bool> CloudStorageEventNotifies(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, bool>, 8> kEvents = {{
      {"cloudstorage.subscription.changed", true},
      {"cloudstorage.encryption_key.rotated", false},
      {"cloudstorage.application_key.expired", false},
      {"cloudstorage.application_key.revoked", false},
      {"cloudstorage.quota.restored", true},
      {"cloudstorage.quota.changed", true},
      {"cloudstorage.host.transferred", true},
      {"cloudstorage.owner_transfer.completed", true},
  }};
  for (const auto& [event, notify] : kEvents) {
    if (event == name) return notify;
  }
  return std::nullopt;
}

CloudStorageEvents::CloudStorageEvents(EventDeps deps)
    : deps_((pellix::MustHave(deps.Check()), std::move(deps))), life_(pellix::WithCancel(pellix::Context::Background())) {}

CloudStorageEvents::~CloudStorageEvents() { Stop(); }

bool CloudStorageEvents::Handle(const std::string& name) {
  auto notify = CloudStorageEventNotifies(name);
  if (!notify) return false;
  deps_.log->Info("received application event {}, resyncing cloud storage", name);
  if (name == "cloudstorage.host.transferred" && deps_.report_m365) deps_.report_m365();
  // Held across both the check and Start, so Stop cannot slip in between: a task is either started
  // before stopped_ is set, and then joined, or not started.
  std::lock_guard l(mu_);
  if (stopped_) {
    deps_.log->Warn("ignoring application event {}: shutting down", name);
    return true;
  }
  tasks_.Start([this, name, notifies = *notify] {
    // A thread entry: what the re-sync or the notification throws ends here, logged.
    try {
      bool failed = false;
      if (deps_.resync) {
        if (auto st = deps_.resync(life_.first); !st) {
          failed = true;
          deps_.log->Warn("failed to resync cloud storage after {}: {}", name, st.error());
        }
      }
      // A failure overrides the table: "cloudstorage.encryption_key.rotated" is silent after a
      // good re-sync but is announced after a failed one.
      if ((notifies || failed) && deps_.notify) deps_.notify(name);
    } catch (const std::exception& e) {
      deps_.log->Error("cloud storage reaction to {} stopped: {}", name, e.what());
    } catch (...) {
      deps_.log->Error("cloud storage reaction to {} stopped: unknown exception", name);
    }
  });
  return true;
}

void CloudStorageEvents::Wait() { tasks_.JoinAll(); }

void CloudStorageEvents::Stop() {
  {
    std::lock_guard l(mu_);
    stopped_ = true;
  }
  // Cancelling comes before joining, so that a re-sync that heeds the context can end early
  // instead of being waited for in full.
  life_.second();
  tasks_.JoinAll();
}

}  // namespace tavix::api::cloudstorage
