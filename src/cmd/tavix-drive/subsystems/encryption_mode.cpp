// The encryption mode registry and the per-drive operation center it carries: built before
// the drive encryption engine and the snapshot manager, which register their long drive
// operations with it. Each pool that becomes ready is set up in it (its migration folders
// and its mode list) and then started in the center; a removed pool is forgotten and
// stopped. Once the migrator is built, both go through its callbacks instead. The mode
// list's place below every pool's service directory is the key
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
    // Registered here, ahead of every other pool callback; the migrator, built later,
    // takes both over (its set-up is the same, plus the removal of legacy backups).
    auto setup = w.pool_mode_setup;
    w.pools->AddOnStoragePoolReadyCallback({w.registered->Named(
        "encryption_mode.pool-ready", [setup, weak = std::weak_ptr<mode::Manager>(mgr), db, log](
                                          const pellix::Context& ctx, const multipool::StoragePoolReadyData& pool) {
          if (setup->ready) return setup->ready(ctx, pool);
          if (auto m = weak.lock()) (void)mode::PreparePool(ctx, *db, *m, pool.id, *log);  // logged there
        })});
    w.pools->AddOnStoragePoolRemovedCallback({w.registered->Named(
        "encryption_mode.pool-removed", [setup, weak = std::weak_ptr<mode::Manager>(mgr)](
                                            const pellix::Context& ctx, const multipool::StoragePoolNotReadyData& pool) {
          if (setup->removed) return setup->removed(ctx, pool);
          if (auto m = weak.lock()) m->OnStoragePoolRemoved(pool.id);
        })});
  }
  return std::make_unique<EncryptionMode>();
}

}  // namespace tavix::cmd::subsystems
