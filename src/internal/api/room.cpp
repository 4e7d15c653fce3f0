/*
 * Asks the room ledger for space or for a mere check, and turns its two kinds of shortage into the
 * errors the routes answer with.
 */
#include "internal/api/room.h"

#include "internal/api/failures.h"

namespace tavix::api {

namespace {

// Other errors pass through unchanged, so a ledger that cannot tell is not mistaken by IsNoRoom
// for a refusal.
pellix::Error Translated(pellix::Error err) {
  // The answers name the shortage in the routes' own words; the figures stay out of them.
  if (pellix::Is(err, room::kNoRoom)) return pellix::Error(kInsufficientDiskQuota);
  if (pellix::Is(err, room::kNoPoolSpace)) return pellix::Error(kInsufficientSpace);
  return err;
}

}  // namespace

// Expects errors already translated; the ledger's own kinds are not looked for here.
bool IsNoRoom(const pellix::Error& err) {
  return pellix::Is(err, kInsufficientDiskQuota) || pellix::Is(err, kInsufficientSpace);
}

pellix::Result<room::Hold> HoldRoom(const pellix::Context& ctx, room::Ledger& ledger, const std::string& drive_folder,
                                    std::int64_t size) {
  auto hold = ledger.Take(ctx, drive_folder, size);
  if (!hold) return pellix::Fail(Translated(std::move(hold).error()));
  return std::move(*hold);
}

pellix::Status CheckRoom(const pellix::Context& ctx, room::Ledger& ledger, const std::string& drive_folder,
                         std::int64_t size) {
  auto fits = ledger.Fits(ctx, drive_folder, size);
  if (!fits) return pellix::Fail(Translated(std::move(fits).error()));
  return pellix::Ok();
}

}  // namespace tavix::api
