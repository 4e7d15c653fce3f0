// The storage service's events as system events: the translator of the storage kind
// (ZFS or LVM/Btrfs) subscribes on the storage bus once, after the other storage
// subscribers, and hands what it builds to the event center. The event mails that some
// of these events define have no sender until the alarm bridge is wired; the log says
// so once.
#include <atomic>

#include "cmd/tavix-drive/subsystems/wiring.h"
#include "internal/storageevent/translator.h"
#include "internal/sysevent/service.h"
#include "pkg/storage/kind.h"
#include "pkg/storage/service.h"

namespace tavix::cmd::subsystems {

namespace {

class StorageEvents final : public subsystem::Subsystem {
 public:
  std::string_view Name() const override { return "storageevents"; }
};

}  // namespace

pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewStorageEvents(Wiring& w) {
  if (!w.storage || !w.event_center) return pellix::Failf("storage events: the storage service and event center come first");
  auto log = w.app.Logger("system_event");
  storageevent::TranslatorDeps deps{.reporter = storageevent::CenterReporter(w.event_center), .log = log};
  if (w.storage_kind == pkg::storage::kFileSystemZFS) {
    storageevent::OnZFSStorageV2Changed(std::move(deps), w.storage->Events());
  } else {
    storageevent::OnStorageV2Changed(std::move(deps), w.storage->Events());
  }
  if (w.event_log) {
    w.event_log->AddAfterInsertHook(
        [log, said = std::make_shared<std::atomic<bool>>(false)](const pellix::Context&,
                                                                 const std::vector<sysevent::StoredEvent>& stored) {
          for (const auto& e : stored) {
            if (e.mail_data == nullptr || e.definition == nullptr || e.definition->GetMailDefinition() == nullptr) continue;
            if (!said->exchange(true)) {
              log->Debug("event mail {} not sent: no mail sender is wired yet",
                         e.definition->GetMailDefinition()->alarm_id());
            }
            return;
          }
        });
  }
  return std::make_unique<StorageEvents>();
}

}  // namespace tavix::cmd::subsystems
