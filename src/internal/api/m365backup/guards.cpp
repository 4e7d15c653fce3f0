// The guards of the routes and the answers several handlers share.
#include "internal/api/m365backup/api.h"

namespace tavix::api::m365backup {

void M365BackupApi::TaskPoolReady(tree::Context&) const {}
void M365BackupApi::EncryptionLock(tree::Context&) const {}
bool M365BackupApi::RequireProvisionedStoragePool(tree::Context&, std::string_view, std::string_view) const {
  return true;
}
void M365BackupApi::AbortWithStoragePoolLocked(tree::Context&, std::string_view, std::string_view) const {}
bool M365BackupApi::HandleOpenTaskError(tree::Context&, const pellix::Error* err) const { return err != nullptr; }
std::optional<Performer> M365BackupApi::EventPerformer(tree::Context&) const { return std::nullopt; }

}  // namespace tavix::api::m365backup
