#include "internal/api/wormgate.h"

#include <string>

#include "pkg/tvorm/codec.h"

namespace tavix::api {

pellix::Result<bool> IsWormDrive(const pellix::Context& ctx, pellix::database::Service& db, std::string_view drive_id) {
  auto id = tvorm::ParseUuid(drive_id);
  if (!id) return false;
  PX_ASSIGN_OR_RETURN(auto row, db.QueryRow(ctx,
                                            "SELECT worm IS NOT NULL AND jsonb_typeof(worm::jsonb) <> 'null' "
                                            "FROM shared_drives WHERE id = $1::uuid",
                                            tvorm::ToString(*id)));
  if (!row) return false;
  return (*row)[0].Bool().value_or(false);
}

pellix::Status WormGate(const pellix::Context& ctx, pellix::database::Service& db, std::string_view drive_id) {
  PX_ASSIGN_OR_RETURN(bool worm, IsWormDrive(ctx, db, drive_id));
  if (worm) {
    return pellix::Fail(pellix::Error(kWormStatusUnavailable, fmt::format("drive {}: worm ledger not ready", drive_id)));
  }
  return pellix::Ok();
}

}  // namespace tavix::api
