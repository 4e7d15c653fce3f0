// The ledger rebuild by a full scan of a drive (the cold seed). The walk goes by folder
// descriptors beneath the data root with links refused and stays on the root's file
// system; only regular files are read, locked ones recorded with their folders, unlocked
// ones enrolled on drives with an automatic lock. Rows the walk did not meet are removed
// only after a complete scan, and only when the Bloom filter of the inodes met says they
// are certainly absent.
#include <dirent.h>
#include <fcntl.h>
#include <linux/stat.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "internal/worm/bloom.h"
#include "internal/worm/daemon.h"
#include "internal/worm/errors.h"
#include "pellix/fileio/beneath.h"
#include "pkg/tvorm/codec.h"

namespace tavix::worm {
namespace {

using namespace std::chrono_literals;

// Rows collected before they are written, which bounds the memory a large drive needs.
constexpr std::size_t kFlush = 1000;
constexpr int kStalePage = 1000;

// An empty name stats the folder behind the descriptor itself. Links are not followed, so a link
// is reported as a link and the caller can skip it.
pellix::Result<FileFacts> StatAt(int dir, const char* name) {
  struct statx sx{};
  if (::statx(dir, name, AT_SYMLINK_NOFOLLOW | (name[0] == '\0' ? AT_EMPTY_PATH : 0), STATX_BASIC_STATS, &sx) != 0)
    return pellix::Fail(pellix::Errorf("stat {}: {}", name, std::strerror(errno)));
  return FactsOf(sx);
}

// One folder on the path from the data root to the folder being read. When its stat failed, ok is
// false and its inode is kept out of the ancestor lists.
struct Frame {
  std::string rel;  // "" for the root
  std::int64_t ino = 0;
  bool ok = false;
};
// A folder still to be read; depth says how many frames to keep when its turn comes.
struct PendingDir {
  std::string rel;
  std::size_t depth = 0;  // frames above it
};

}  // namespace

// Walks depth first with an explicit stack, writes locked and pending rows in batches, then prunes
// the ledger. The counts are returned on failure too and cover what was met until then. Batches
// already written stay written when the scan ends early.
std::pair<Daemon::SeedCounts, pellix::Status> Daemon::ColdSeed(const pellix::Context& ctx, Time now, const DriveTarget& t) {
  const std::string id = tvorm::ToString(t.id);
  const auto start = std::chrono::steady_clock::now();
  SeedCounts c;
  // The count only sizes the filter. If it is too low, more stale rows look present and survive
  // until a later rebuild, but no inode added to the filter is ever taken for absent.
  auto rows = d_.store->CountLocked(ctx, t.id);
  if (!rows) return {c, pellix::Fail(rows.error())};
  InoBloom bloom(*rows);
  d_.log->Debug("worm reconcile: scanning drive {}", id);

  std::vector<LockRow> locked;
  std::vector<model::WormPending> candidates;
  std::optional<pellix::Error> flush_err, root_err;
  bool complete = true;
  auto last_progress = start;
  // Keeps the first write error and lets the walk go on. The error blocks the pruning below and is
  // returned at the end.
  auto remember = [&](pellix::Status st) {
    if (!st && !flush_err) flush_err = st.error();
  };

  if (ctx.Done()) return {c, ctx.Check()};
  struct statx root_sx{};
  pellix::fileio::UniqueFd root;
  // The root is checked without following links, so a data root that is itself a link is refused.
  if (::statx(AT_FDCWD, t.data_root.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &root_sx) != 0 ||
      (root_sx.stx_mode & S_IFMT) != S_IFDIR) {
    root_err = pellix::Errorf("data root {}: {}", t.data_root, std::strerror(errno));
  } else if (auto r = pellix::fileio::OpenRoot(t.data_root); !r) {
    root_err = r.error();
  } else {
    root = std::move(*r);
  }

  std::uint64_t root_dev = 0;
  std::vector<Frame> frames;
  std::vector<PendingDir> stack;
  if (!root_err) stack.push_back({"", 0});
  while (!stack.empty()) {
    if (ctx.Done()) return {c, ctx.Check()};
    PendingDir pd = std::move(stack.back());
    stack.pop_back();
    auto opened = open_dir_(root.get(), pd.rel);
    // An unreadable subfolder only marks the scan incomplete, which rules out pruning. An
    // unreadable root fails the whole rebuild as an unavailable data root.
    if (!opened) {
      complete = false;
      if (pd.rel.empty()) root_err = opened.error();
      continue;
    }
    pellix::fileio::UniqueFd dirfd(*opened);
    // Drops the frames of branches already finished. With frames for root, a and a/b, a sibling c
    // of depth 1 cuts them back to the root before its own frame is added.
    frames.resize(pd.depth);
    auto df = StatAt(dirfd.get(), "");
    // The root is the first folder taken from the stack, so its device is set before any subfolder
    // is compared with it.
    if (pd.rel.empty() && df) root_dev = df->dev;
    if (df && df->dev != root_dev) continue;  // another file system mounted inside: not ours
    // Pushed even when the stat failed, because the depth of the subfolders is counted from the
    // number of frames.
    frames.push_back({pd.rel, df ? df->ino : 0, df.has_value()});

    // closedir closes the descriptor it was given, so the stream gets a duplicate and dirfd stays
    // with its owner for the stats below.
    DIR* dp = ::fdopendir(::dup(dirfd.get()));
    if (dp == nullptr) {
      complete = false;
      if (pd.rel.empty()) root_err = pellix::Errorf("read {}: {}", t.data_root, std::strerror(errno));
      continue;
    }
    std::vector<std::string> subdirs;
    errno = 0;
    while (struct dirent* e = ::readdir(dp)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (ctx.Done()) break;
      const std::string rel = pd.rel.empty() ? std::string(name) : pd.rel + "/" + std::string(name);
      if (e->d_type == DT_DIR) {
        subdirs.push_back(rel);
        continue;
      }
      // Some file systems do not fill in d_type; those entries go on to the stat, which decides.
      if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;  // links, devices, pipes, sockets
      auto f = StatAt(dirfd.get(), e->d_name);
      // A file that vanished since readdir also lands here, so the pruning then waits for a later
      // complete scan.
      if (!f) {
        complete = false;
        continue;
      }
      if (f->type == FileType::kDir) {
        subdirs.push_back(rel);
        continue;
      }
      if (f->type != FileType::kRegular) continue;
      ++c.scanned;
      // The clock is read only at every 10000th file, and a line is logged only if 30 seconds have
      // passed since the last one.
      if (c.scanned % 10000 == 0 && std::chrono::steady_clock::now() - last_progress > 30s) {
        last_progress = std::chrono::steady_clock::now();
        d_.log->Info("worm reconcile: drive {} scanned {}, rebuilt {} locked, {}s elapsed", id, c.scanned, c.locked,
                     std::chrono::duration_cast<std::chrono::seconds>(last_progress - start).count());
      }
      const std::string abs = JoinRoot(t.data_root, "/" + rel);
      if (f->Locked()) {
        // Only locked files enter the filter, so the ledger row of a file now met unlocked can be
        // pruned as well.
        bloom.Add(f->ino);
        std::vector<std::int64_t> anc;
        // Collects the folder inodes from the root down to the file's parent.
        for (const auto& fr : frames)
          if (fr.ok) anc.push_back(fr.ino);
        const std::string status(f->immutable ? model::kWormLockImmutable : model::kWormLockAppendOnly);
        locked.push_back(LockedFileRow(t.data_root, abs, *f, status, std::move(anc), t.id));
        ++c.locked;
        if (locked.size() >= kFlush) {
          remember(d_.store->LockBatch(ctx, std::move(locked)));
          // A moved-from vector has an unspecified content; clearing it makes it usable for the
          // next batch.
          locked.clear();
        }
      } else if (t.config.auto_write_lock) {
        model::WormPending p;
        p.drive_id = t.id;
        p.ino = f->ino;
        p.path = "/" + rel;
        p.lock_ref = f->LastChange();
        candidates.push_back(std::move(p));
        ++c.enrolled;
        if (candidates.size() >= kFlush) {
          remember(Enroll(ctx, t, candidates, now));
          candidates.clear();
        }
      }
    }
    if (errno != 0 && !ctx.Done()) complete = false;
    ::closedir(dp);
    // Subfolders after the folder's files, in the order the folder gave them.
    for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) stack.push_back({std::move(*it), frames.size()});
  }
  // A cancelled scan drops what is still buffered and must not reach the pruning.
  if (ctx.Done()) return {c, ctx.Check()};
  remember(Enroll(ctx, t, candidates, now));
  remember(d_.store->LockBatch(ctx, std::move(locked)));
  if (root_err) return {c, pellix::Fail(kErrDataRootUnavailable)};
  // Every row missing from the filter is removed below, so a folder not read or a batch not
  // written would make valid rows look stale.
  if (!flush_err && complete) {
    // Starts at the lowest value so that no inode is passed over. Paging by the last inode rather
    // than by an offset keeps the next page in place after removals; 2500 rows come as 1000, 1000
    // and 500, and the short page ends the loop.
    std::int64_t after = std::numeric_limits<std::int64_t>::min();
    for (;;) {
      auto page = d_.store->LockedInosPage(ctx, t.id, after, kStalePage);
      if (!page) return {c, pellix::Fail(page.error())};
      if (page->empty()) break;
      std::vector<std::int64_t> stale;
      for (auto ino : *page)
        if (!bloom.MayContain(ino)) stale.push_back(ino);
      if (auto st = d_.store->RemoveMany(ctx, t.id, stale); !st) return {c, st};
      if (page->size() < static_cast<std::size_t>(kStalePage)) break;
      after = page->back();
    }
  }
  if (flush_err) return {c, pellix::Fail(*flush_err)};
  d_.log->Info("worm reconcile: drive {} rebuilt {} locked, enrolled {} pending, scanned {} in {}", id, c.locked, c.enrolled,
               c.scanned, CompactDuration(std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)));
  return {c, pellix::Ok()};
}

}  // namespace tavix::worm
