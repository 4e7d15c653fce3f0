// Which storage stack this console runs, decided first of all, before any manager that
// depends on it: a console meant for ZFS whose ZFS tools cannot run stops here.
#include "brevane/application/host_root.h"
#include "cmd/tavix-drive/subsystems/wiring.h"
#include "pkg/storage/kind.h"

namespace tavix::cmd::subsystems {

namespace {

class StorageKind final : public subsystem::Subsystem {
 public:
  std::string_view Name() const override { return "storagekind"; }
};

}  // namespace

pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewStorageKind(Wiring& w) {
  namespace storage = tavix::pkg::storage;
  auto root = w.app.GetConfig().value_or(brevane::application::Config());
  auto settings = storage::LoadSettings(root.Section("storage").value_or(brevane::application::Config()),
                                        brevane::application::HostRoot(root));
  auto log = w.app.Logger("storageService");
  auto detector = storage::NewZfsDetector(log, storage::Tools(settings.tool_paths));
  PX_ASSIGN_OR_RETURN(std::string kind, storage::DecideFileSystemType(*log, settings, *detector));
  log->Info("storage kind: {}", kind);
  w.storage_kind = kind;
  return std::make_unique<StorageKind>();
}

}  // namespace tavix::cmd::subsystems
