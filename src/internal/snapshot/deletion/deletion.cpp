/*
 * Tracks how many snapshot deletions are pending per drive and turns queue changes into notices.
 * PreAnnounce and OnSnapshotDeletionChange raise a drive's entry in totals_; once the changed name
 * has left the queue, BuildNotice adds the count still pending and the drive or owner looked up in
 * the source. GetSnapshotDeletion stands apart: it recounts the list it is given, filtered by what
 * the user may see, and never reads totals_. totals_mu_ guards that map alone and is not held
 * during source lookups or the callback.
 */
#include "internal/snapshot/deletion/deletion.h"

#include <set>

#include "internal/tvdc/snapshot/snapshot.h"

namespace tavix::snapshot::deletion {

namespace {

using tvdc::snapshot::ParseDeferredDeletionName;

// Pending names counted per personal drive, per shared drive, and those that do not parse.
struct Counts {
  // For a personal drive the id parsed from the name is the owner's user id, for a shared drive
  // the drive's own id, so the two are counted in separate maps.
  std::map<model::Uuid, int> personal, shared;
  int system = 0;
};

Counts CountPending(const std::vector<std::string>& pending) {
  Counts c;
  for (const auto& n : pending) {
    const auto d = ParseDeferredDeletionName(n);
    if (!d.valid) {
      ++c.system;
    } else if (d.personal) {
      ++c.personal[d.drive_id];
    } else {
      ++c.shared[d.drive_id];
    }
  }
  return c;
}

}  // namespace

// A null logger is replaced by a discarding one, so log_ is used without a check; notify_ may stay
// empty and is tested before the call.
DeletionManager::DeletionManager(std::shared_ptr<Source> source, Notify notify, pellix::logger::LoggerPtr logger)
    : source_(std::move(source)),
      notify_(std::move(notify)),
      log_(logger ? std::move(logger) : pellix::logger::Discard()) {}

// drive_id has to be the text tvorm::ToString gives for the id, since OnSnapshotDeletionChange
// keys totals_ by that text.
void DeletionManager::PreAnnounce(const std::string& drive_id, int count) {
  if (drive_id.empty() || count <= 0) return;
  std::lock_guard lock(totals_mu_);
  auto& total = totals_[drive_id];
  // Announcements do not add up: 3 followed by 2 leaves 3. A new entry starts at 0.
  total = std::max(total, count);
}

int DeletionManager::Total(const std::string& drive_id) const {
  std::lock_guard lock(totals_mu_);
  auto it = totals_.find(drive_id);
  return it == totals_.end() ? 0 : it->second;
}

// The total is settled before the still_pending test, so a newly queued name raises it even though
// no notice goes out.
void DeletionManager::OnSnapshotDeletionChange(const std::string& name, const std::vector<std::string>& pending) {
  const bool still_pending = std::find(pending.begin(), pending.end(), name) != pending.end();
  const auto parsed = ParseDeferredDeletionName(name);
  int total = 0;
  if (parsed.valid) {
    int remaining = 0;
    for (const auto& n : pending) {
      const auto d = ParseDeferredDeletionName(n);
      if (d.valid && d.drive_id == parsed.drive_id) ++remaining;
    }
    const std::string key = tvorm::ToString(parsed.drive_id);
    std::lock_guard lock(totals_mu_);
    auto& t = totals_[key];
    t = std::max(t, remaining);
    // Copied before the erase, which destroys the entry t refers to. The last notice of three
    // deletions thus still says 0 left of 3.
    total = t;
    // An emptied queue drops the entry, so the drive's next batch starts counting from 0.
    if (remaining == 0) totals_.erase(key);
  }
  if (still_pending) return;
  auto notice = BuildNotice(name, pending, total);
  if (!notice) {
    log_->Error("failed to get snapshot deletion notif: {}", notice.error());
    return;
  }
  if (notify_) notify_(*notice);
}

// Fills exactly one part of the notice: system for a name that does not parse, otherwise the
// personal or the shared drive. `total` is not used for system work.
pellix::Result<model::SnapshotDeletionNotif> DeletionManager::BuildNotice(const std::string& name,
                                                                          const std::vector<std::string>& pending,
                                                                          int total) {
  const auto counts = CountPending(pending);
  const auto d = ParseDeferredDeletionName(name);
  model::SnapshotDeletionNotif out;
  const auto ctx = pellix::Context::Background();
  if (!d.valid) {
    out.system = counts.system;
    return out;
  }
  if (d.personal) {
    PX_ASSIGN_OR_RETURN(auto owner, source_->PersonalDriveOwner(ctx, d.drive_id));
    // No entry means the drive's last pending deletion has just ended, which is reported as 0.
    auto it = counts.personal.find(d.drive_id);
    out.personal_drive = model::PDSnapshotDeletion{
        .count = it == counts.personal.end() ? 0 : it->second, .total = total, .user = std::move(owner)};
    return out;
  }
  PX_ASSIGN_OR_RETURN(auto drive, source_->SharedDrive(ctx, d.drive_id));
  auto it = counts.shared.find(d.drive_id);
  out.shared_drive = model::SDSnapshotDeletion{
      .count = it == counts.shared.end() ? 0 : it->second, .total = total, .shared_drive = std::move(drive)};
  return out;
}

pellix::Result<model::SnapshotDeletion> DeletionManager::GetSnapshotDeletion(const pellix::Context& ctx,
                                                                            const std::vector<std::string>& pending,
                                                                            const std::string& user_id) {
  auto manager = source_->IsManager(ctx, user_id);
  if (!manager) return pellix::Fail(pellix::Wrap(manager.error(), "check mgr"));
  std::vector<model::Uuid> groups;
  if (!*manager) {
    // A failed group lookup only narrows the answer to drives the user reaches directly, while a
    // failed manager check or drive query ends the call.
    if (auto g = source_->GroupIDs(ctx, user_id); !g) {
      log_->Warn("get group ids for user {}: {}, continuing with direct permissions", user_id, g.error());
    } else {
      groups = std::move(*g);
    }
  }
  auto drives = source_->Drives(ctx, user_id, *manager, groups);
  if (!drives) return pellix::Fail(pellix::Wrap(drives.error(), "query drives"));

  std::map<model::Uuid, model::SharedDriveIDName> shared;
  std::vector<model::Uuid> owners;
  for (const auto& drive : *drives) {
    if (drive.type == "shared") {
      if (auto id = tvorm::ParseUuid(drive.id)) shared[*id] = {.id = *id, .name = drive.name};
    } else if (drive.type == "personal") {
      if (auto id = tvorm::ParseUuid(drive.owner_id)) owners.push_back(*id);
    }
  }
  std::map<model::Uuid, model::UserIDName> names;
  if (!owners.empty()) {
    // A manager's owners are matched against one bulk list, and an owner missing from it ends up
    // with an empty user. For a member each owner is fetched singly, and a failure there fails the
    // whole call.
    if (*manager) {
      auto all = source_->IdentityUsers(ctx);
      if (!all) return pellix::Fail(pellix::Wrap(all.error(), "get zulm users"));
      for (const auto& o : owners) {
        if (auto it = all->find(o); it != all->end()) names[o] = it->second;
      }
    } else {
      for (const auto& o : owners) {
        auto u = source_->IdentityUser(ctx, o);
        if (!u) return pellix::Fail(pellix::Wrapf(u.error(), "get zulm user {}", tvorm::ToString(o)));
        names[o] = std::move(*u);
      }
    }
  }

  const auto own = tvorm::ParseUuid(user_id);
  std::map<model::Uuid, int> personal_counts, shared_counts;
  int system = 0;
  for (const auto& n : pending) {
    const auto d = ParseDeferredDeletionName(n);
    if (!d.valid) {
      ++system;
    } else if (d.personal) {
      // The id in the name is the owner's, hence the comparison with the caller's own. If user_id
      // does not parse, `own` is empty and a member matches no personal drive.
      if (*manager || (own && *own == d.drive_id)) {
        ++personal_counts[d.drive_id];
      } else {
        ++system;
      }
    } else if (shared.contains(d.drive_id)) {
      ++shared_counts[d.drive_id];
    } else {
      ++system;
    }
  }
  model::SnapshotDeletion out;
  // Both lists are created up front, so with nothing pending the result holds empty lists, not
  // absent ones.
  out.personal_drives.emplace();
  out.shared_drives.emplace();
  for (const auto& [id, count] : personal_counts) {
    model::PDSnapshotDeletion e{.count = count, .total = 0, .user = {}};
    if (auto it = names.find(id); it != names.end()) e.user = it->second;
    out.personal_drives->push_back(std::move(e));
  }
  for (const auto& [id, count] : shared_counts) {
    // at() cannot throw here: an id enters shared_counts only after shared.contains() found it.
    out.shared_drives->push_back({.count = count, .total = 0, .shared_drive = shared.at(id)});
  }
  // Work on drives hidden from a member was folded into `system` above; reporting 0 keeps even its
  // amount from them.
  out.system = *manager ? system : 0;
  return out;
}

}  // namespace tavix::snapshot::deletion
