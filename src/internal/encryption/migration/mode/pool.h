// Setting a pool up in the mode registry when it becomes ready: its migration folders,
// its mode list (created from the drives encrypted at that moment, all of them and their
// snapshots recorded as hybrid, when it has none), and then its start in the operation
// center. Until this has succeeded, every operation registration on the pool's drives
// fails with "operation center not started".
//
//   pools->AddOnStoragePoolReadyCallback({[mgr, db, log](const auto& ctx, const auto& p) {
//     (void)mode::PreparePool(ctx, *db, *mgr, p.id, *log);
//   }});
#pragma once

#include <string>

#include "internal/encryption/migration/mode/mode.h"

namespace tavix::encryption::migration::mode {

// The folders below a pool's service directory that the migration works in.
inline constexpr std::string_view kMigrationTmpDir = ".migration_snapshot_tmp";

// The encrypted drives of one pool and their snapshots, read from the database.
struct EncryptedDrives {
  std::vector<Uuid> personal;  // storage profile ids
  std::vector<Uuid> shared;
  std::map<Uuid, Uuid> user_to_profile;
  std::vector<model::PersonalDriveSnapshot> personal_snapshots;
  std::vector<model::SharedDriveSnapshot> shared_snapshots;
};
[[nodiscard]] pellix::Result<EncryptedDrives> GetEncryptedDrives(const pellix::Context& ctx,
                                                                 pellix::database::Service& db,
                                                                 const std::string& pool_id);

// Prepares the pool and starts it in the center: without options on success; with the
// migration barred when only the list could not be written for lack of space; not at all
// after any other failure, which is logged and returned.
pellix::Status PreparePool(const pellix::Context& ctx, pellix::database::Service& db, Manager& mgr,
                           const std::string& pool_id, const pellix::logger::Logger& logger);

}  // namespace tavix::encryption::migration::mode
