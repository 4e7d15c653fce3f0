// The encryption mode registry and the per-drive operation center it carries: built before
// the drive encryption engine and the snapshot manager, which register their long drive
// operations with it. Each pool that becomes ready is set up in it (its migration folders
// and its mode list) and then started in the center; a removed pool is forgotten and
// stopped. The mode list's place below every pool's service directory is the key
// "encryption.migration.listPath", which has no default.
#include "cmd/tavix-drive/subsystems/wiring.h"
#include "internal/encryption/migration/mode/mode.h"
#include "internal/encryption/migration/mode/pool.h"
#include "internal/storage/multipool/multipool.h"

namespace tavix::cmd::subsystems {
namespace {

namespace mode = encryption::migration::mode;

class EncryptionMode final : public subsystem::Subsystem {
 public:
  std::string_view Name() const override { return "encryptionmode"; }
};

}  // namespace

pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewEncryptionMode(Wiring& w) {
  const auto config = w.app.GetConfig();
  const std::string list_path = config->GetString("encryption.migration.listPath");
  auto db = w.app.DBService();
  auto log = w.app.Logger("encryptionMigration");
  PX_ASSIGN_OR_RETURN(auto mgr, mode::New(mode::NewOperationCenter(log), db, list_path, log));
  w.encryption_mode = mgr;
  if (w.pools) {
    w.pools->AddOnStoragePoolReadyCallback(
        {[weak = std::weak_ptr<mode::Manager>(mgr), db, log](const pellix::Context& ctx,
                                                             const multipool::StoragePoolReadyData& pool) {
          if (auto m = weak.lock()) (void)mode::PreparePool(ctx, *db, *m, pool.id, *log);  // logged there
        }});
    w.pools->AddOnStoragePoolRemovedCallback(
        {[weak = std::weak_ptr<mode::Manager>(mgr)](const pellix::Context&, const multipool::StoragePoolNotReadyData& pool) {
          if (auto m = weak.lock()) m->OnStoragePoolRemoved(pool.id);
        }});
  }
  return std::make_unique<EncryptionMode>();
}

}  // namespace tavix::cmd::subsystems
