// The storage service's events as system events: the translator of the storage kind
// (ZFS or LVM/Btrfs) subscribes on the storage bus once, after the other storage
// subscribers, and hands what it builds to the event center (whose mail hook, wired with
// the system events, sends the mails some of them define).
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
  return std::make_unique<StorageEvents>();
}

}  // namespace tavix::cmd::subsystems
