/*
 * Decides which snapshots of a drive have to go to keep it within its maximum. Both snapshot
 * models are first reduced to a RetentionRow, the two blocking predicates sort out the rows that
 * must stay, and PlanRetention ranks the rest. Nothing is deleted here: callers get ids or a
 * status, and pass in the current time.
 */
#include "internal/snapshot/core/retention.h"

#include <algorithm>

#include "internal/snapshot/errors/errors.h"

namespace tavix::snapshot::core {

RetentionRow ToRetentionRow(const model::PersonalDriveSnapshot& s) {
  return RetentionRow{.id = s.id, .locked = s.locked, .worm = std::nullopt, .created = s.created_at};
}

RetentionRow ToRetentionRow(const model::SharedDriveSnapshot& s) {
  return RetentionRow{.id = s.id, .locked = s.locked, .worm = s.worm, .created = s.created_at};
}

namespace {
// Looks at the kind of lock only, not at its expiry; callers that need the expiry test
// BlocksForcedDelete first.
bool Immutable(const RetentionRow& row) { return row.worm && row.worm->lock_kind == model::kSnapshotLockImmutable; }
}  // namespace

bool BlocksForcedDelete(const RetentionRow& row, model::Time now) { return model::IsUnexpiredImmutable(row.worm, now); }

bool BlocksAutoRotation(const RetentionRow& row, model::Time now) {
  if (BlocksForcedDelete(row, now)) return true;
  // An expired immutable lock no longer protects the snapshot, even with its standard lock.
  return row.locked && !Immutable(row);
}

std::vector<model::Uuid> PlanRetention(const std::vector<RetentionRow>& rows, std::int64_t max, bool forced,
                                       model::Time now) {
  struct Cand {
    model::Uuid id;
    int tier;
    model::Time created;
  };
  std::int64_t blocked = 0;
  std::vector<Cand> cands;
  for (const auto& row : rows) {
    if (forced ? BlocksForcedDelete(row, now) : BlocksAutoRotation(row, now)) {
      ++blocked;
      continue;
    }
    // Tier 1 occurs only in a forced run, since otherwise such rows were counted as blocked above.
    cands.push_back({row.id, row.locked && !Immutable(row) ? 1 : 0, row.created});
  }
  std::stable_sort(cands.begin(), cands.end(), [](const Cand& a, const Cand& b) {
    if (a.tier != b.tier) return a.tier < b.tier;
    return a.created < b.created;
  });
  // With max 3, two blocked rows and three candidates, keep is 1 and two go. Without the floor at
  // 0, more blocked rows than max would push n past the end of cands.
  const std::int64_t keep = std::max<std::int64_t>(max - blocked, 0);
  const std::int64_t n = std::max<std::int64_t>(static_cast<std::int64_t>(cands.size()) - keep, 0);
  std::vector<model::Uuid> out;
  out.reserve(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) out.push_back(cands[static_cast<std::size_t>(i)].id);
  return out;
}

pellix::Status CheckRetentionCounts(std::int64_t max, std::int64_t blocking) {
  if (blocking > max) return pellix::Fail(errors::kErrLimitExceeded);
  if (blocking == max) return pellix::Fail(errors::kErrRetention);
  return pellix::Ok();
}

}  // namespace tavix::snapshot::core
