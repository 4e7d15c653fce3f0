// Enrolment of changed files and the sealing of due ones (the drive sweep's second half).
#include <algorithm>

#include "internal/worm/daemon.h"
#include "internal/worm/errors.h"
#include "pellix/fileio/beneath.h"
#include "pkg/tvorm/codec.h"

namespace tavix::worm {
namespace {

using namespace std::chrono_literals;

// An empty result means the lock has no end: LockedAt reads a missing expiry as still locked. A
// setting without a duration is treated like one marked forever. Otherwise the retention runs from
// the sweep's now, not from the file's last change.
std::optional<Time> ExpiryOf(const model::AutoWriteLock& awl, Time now) {
  if (awl.retention.forever || !awl.retention.duration) return std::nullopt;
  return awl.retention.duration->AddTo(now);
}

}  // namespace

// The ledger row of a file that carries a lock attribute, built from its facts.
LockRow LockedFileRow(const std::string& root, const std::string& abs, const FileFacts& f, const std::string& status,
                      std::vector<std::int64_t> ancestors, const Uuid& drive) {
  LockRow r;
  r.file.drive_id = drive;
  // If the path can't be expressed relative to the drive, the absolute path is recorded so that
  // the row still names the file.
  auto rel = InDrivePath(root, abs);
  r.file.path = rel ? *rel : abs;
  r.file.ino = f.ino;
  r.file.lock_status = status;
  r.file.locked_at = f.ctime;
  // A locked file carries its expiry in its access time. The value kForeverAtimeSec leaves
  // expires_at unset, which the ledger reads as locked without end.
  if (f.atime_sec != kForeverAtimeSec) r.file.expires_at = f.atime;
  r.ancestors = std::move(ancestors);
  return r;
}

// Turns a change list into pending rows. Removals are gathered by path and the remaining regular
// files are stat'ed for their current inode and last change, so the queue reflects the disk now,
// not the moment the change was listed.
pellix::Status Daemon::ApplyChanges(const pellix::Context& ctx, const DriveTarget& t, const RollResult& r, Time now) {
  const std::string id = tvorm::ToString(t.id);
  int undecidable = 0, outside = 0;
  std::vector<std::string> removed;
  std::vector<model::WormPending> candidates;
  for (const auto& c : r.changes) {
    auto rel = InDrivePath(t.data_root, c.path);
    if (!rel) {
      // Paths outside the data root are counted apart from paths that could not be resolved: the
      // first are logged at debug level, the second as a warning, once per call with a count.
      if (pellix::Is(rel.error(), pellix::fileio::kOutsideRoot)) {
        ++outside;
      } else {
        ++undecidable;
      }
      continue;
    }
    if (c.change_type == "-") {
      removed.push_back(*rel);
      continue;
    }
    if (c.file_type != "F" || *rel == "/") continue;
    const std::string abs = JoinRoot(t.data_root, *rel);
    auto f = stat_(t.data_root, abs);
    if (!f) {
      // A file that has vanished since the change was listed is skipped without a log line; other
      // stat errors are logged, and the file is not enrolled by this call.
      if (!pellix::Is(f.error(), pellix::kNotFound))
        d_.log->Warn("worm autolock: stat {} for enroll on drive {}: {}", abs, id, f.error());
      continue;
    }
    if (f->type != FileType::kRegular) continue;  // a link or anything else planted under the name
    model::WormPending p;
    p.drive_id = t.id;
    p.ino = f->ino;
    p.path = *rel;
    p.lock_ref = f->LastChange();
    candidates.push_back(std::move(p));
  }
  if (undecidable > 0)
    d_.log->Warn("worm autolock: {} change(s) with undecidable path on drive {}, not enrolled", undecidable, id);
  if (outside > 0) d_.log->Debug("worm autolock: skipped {} change(s) outside data root on drive {}", outside, id);
  // Deletion must come before enrolment. If a path was removed and created again within one change
  // list, the reverse order would delete the row just written for the new file.
  PX_TRY(d_.store->DeletePendingByPaths(ctx, t.id, removed));
  return Enroll(ctx, t, candidates, now);
}

// Filters the candidates against the ledger, then queues the rest with a deadline worked out from
// their lock_ref.
pellix::Status Daemon::Enroll(const pellix::Context& ctx, const DriveTarget& t,
                              const std::vector<model::WormPending>& candidates, Time now) {
  if (candidates.empty()) return pellix::Ok();
  std::vector<std::int64_t> inos;
  for (const auto& c : candidates) inos.push_back(c.ino);
  PX_ASSIGN_OR_RETURN(auto rows, d_.store->FilesByInos(ctx, t.id, inos));
  std::vector<model::WormPending> out;
  for (const auto& c : candidates) {
    auto it = rows.find(c.ino);
    // A file whose recorded lock still runs needs no second seal. One whose expiry has passed goes
    // through and is queued again.
    if (it != rows.end() && LockedAt(it->second.expires_at, now)) continue;
    auto p = c;
    p.deadline = PendingDeadline(t.config.auto_write_lock, c.lock_ref, now);
    out.push_back(std::move(p));
  }
  return d_.store->UpsertPendingBatch(ctx, std::move(out));
}

// Works through due rows page by page. The bool is true only when the time budget ended the run
// with a full page just handled, so more rows may be due; a failed scan returns false with the
// count reached so far.
std::pair<int, bool> Daemon::SealDue(const pellix::Context& ctx, const DriveTarget& t, Time now) {
  const auto start = std::chrono::steady_clock::now();
  const std::string id = tvorm::ToString(t.id);
  int sealed = 0;
  auto page = d_.store->DuePending(ctx, t.id, now);
  for (;;) {
    if (!page) {
      d_.log->Warn("worm autolock: due scan {}: {}", id, page.error());
      return {sealed, false};
    }
    sealed += SealPage(ctx, t, *page, now);
    // A short page is the last one. Passing this test also means the page is full, which is what
    // makes page->back() valid below.
    if (page->size() < Store::kChunk) return {sealed, false};
    // The budget is tested between pages, so a page once started is finished and even a tiny
    // budget allows one page per sweep.
    if (std::chrono::steady_clock::now() - start >= seal_budget_) {
      d_.log->Info("worm autolock: seal budget spent on drive {}, {} sealed, remainder next sweep", id, sealed);
      return {sealed, true};
    }
    // Paging goes on from the last row's position, because rows that were deferred or failed may
    // still be in the table and would fill the first page again.
    const auto last = page->back();
    page = d_.store->DuePendingAfter(ctx, t.id, now, last);
  }
}

// Seals the files one at a time but records them as one batch, and returns the number recorded,
// not the number sealed.
int Daemon::SealPage(const pellix::Context& ctx, const DriveTarget& t, const std::vector<model::WormPending>& page,
                     Time now) {
  const std::string id = tvorm::ToString(t.id);
  std::vector<LockRow> rows;
  std::vector<std::int64_t> inos;
  for (const auto& p : page) {
    if (auto r = SealOne(ctx, t, p, now)) {
      inos.push_back(p.ino);
      rows.push_back(std::move(*r));
    }
  }
  if (rows.empty()) return 0;
  // The ledger is written before the pending rows are cleared. If this write fails, the rows stay
  // queued, and a later pass finds the files already locked and records them without a new seal
  // request.
  if (auto st = d_.store->LockBatch(ctx, rows); !st) {
    d_.log->Warn("worm autolock: record {} locked file(s) on drive {}: {}", rows.size(), id, st.error());
    return 0;
  }
  if (auto st = d_.store->DeletePendingByInos(ctx, t.id, inos); !st)
    d_.log->Warn("worm autolock: clear {} pending row(s) on drive {}: {}", inos.size(), id, st.error());
  const int n = static_cast<int>(rows.size());
  Announce(t, std::move(rows));
  return n;
}

// Returns a row only for a file that is now locked and must be recorded. On the other paths it has
// already dropped the pending row or written it back with a new deadline.
std::optional<LockRow> Daemon::SealOne(const pellix::Context& ctx, const DriveTarget& t, const model::WormPending& row,
                                       Time now) {
  const std::string id = tvorm::ToString(t.id);
  const std::string abs = JoinRoot(t.data_root, row.path);
  auto drop = [&] {
    if (auto st = d_.store->DeletePending(ctx, t.id, row.ino); !st)
      d_.log->Warn("worm autolock: delete pending {}/{}: {}", id, row.ino, st.error());
  };
  auto write_back = [&](Time ref, Time deadline, std::string_view what) {
    auto p = row;
    p.lock_ref = ref;
    p.deadline = deadline;
    if (auto st = d_.store->UpsertPending(ctx, p); !st) d_.log->Warn("worm autolock: {} {}: {}", what, abs, st.error());
  };
  auto f = stat_(t.data_root, abs);
  // Only the regular file that was enrolled is ever sealed: anything else under its name
  // (a link an SMB user swapped in, a folder, another file) drops the row.
  if (!f || f->ino != row.ino || f->type != FileType::kRegular) {
    drop();
    return std::nullopt;
  }
  const Time ref = f->LastChange();
  const auto& awl = t.config.auto_write_lock;
  // The wait is measured again from the current last change. With an immediate lock, a reference
  // of 12:00:00 gives 12:01:00; if the reference has moved to 12:00:50, a sweep at 12:01:00 defers
  // the file to 12:01:50.
  const Time deadline = PendingDeadline(awl, ref, now);
  if (deadline > now) {
    write_back(ref, deadline, "defer pending");
    return std::nullopt;
  }
  // The file is already locked, so the row is built from what the disk says and the sealer is not
  // called.
  if (f->Locked()) {
    const std::string status(f->immutable ? model::kWormLockImmutable : model::kWormLockAppendOnly);
    return LockedFileRow(t.data_root, abs, *f, status, AncestorInodes(stat_, t.data_root, abs), t.id);
  }
  const std::string status = awl ? awl->lock_status : std::string(model::kWormLockImmutable);
  const std::optional<Time> expiry = awl ? ExpiryOf(*awl, now) : std::nullopt;
  // The same file right before the request: a swap since the check above is refused too.
  auto again = stat_(t.data_root, abs);
  if (!again || again->ino != row.ino || again->type != FileType::kRegular) {
    drop();
    return std::nullopt;
  }
  auto st = d_.sealer->Seal(ctx, abs, status == model::kWormLockAppendOnly, expiry);
  if (st) {
    LockRow r;
    r.file.drive_id = t.id;
    r.file.ino = row.ino;
    r.file.path = row.path;
    r.file.lock_status = status;
    r.file.locked_at = now;
    r.file.expires_at = expiry;
    r.ancestors = AncestorInodes(stat_, t.data_root, abs);
    return r;
  }
  if (pellix::Is(st.error(), kErrSealDeferred)) {
    d_.log->Debug("worm autolock: {} held open for write, deferring seal", abs);
    // The deadline written here is not later than now, so the row stays due and the next sweep
    // tries again.
    write_back(ref, deadline, "defer held");
  } else if (pellix::Is(st.error(), kErrSealFileGone)) {
    d_.log->Debug("worm autolock: {} gone before seal committed, dropping", abs);
    drop();
  } else {
    d_.log->Warn("worm autolock: lock {}: {}", abs, st.error());
    // Only the stored deadline moves, to keep the row out of due scans for five minutes. The
    // reference stays true, so the next attempt computes the real deadline afresh.
    write_back(ref, now + 5min, "back off pending");
  }
  return std::nullopt;
}

}  // namespace tavix::worm
