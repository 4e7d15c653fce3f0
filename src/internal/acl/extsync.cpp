/*
 * Takes reported paths through a delayed queue to a small pool of workers that re-read and correct
 * the descriptors. NotifyACLChanged enqueues an item and Wake starts or signals a worker; Run then
 * gets a due entry from NextDue, waits for a rate token and calls Process, whose failures go
 * through Retry back into the queue. mu_ guards the queue, the wake flag and the worker counts,
 * limiter_mu_ the token bucket, and snap_mu_ the cached identity index. None of the three is taken
 * while another is held, and none is held during SMB calls. DirtyQueue has no lock of its own and
 * relies on its caller holding mu_.
 */
#include "internal/acl/extsync.h"

#include <sys/stat.h>

#include <cerrno>

#include "internal/acl/errors.h"
#include "internal/acl/service.h"
#include "internal/acl/subtree.h"
#include "internal/model/basic.h"
#include "internal/tvpath/drivepath.h"
#include "pellix/strconv/strconv.h"

namespace tavix::acl {

namespace {

using pellix::strconv::Quote;

// Returns a view into the argument, which must outlive it. "//a/b/" becomes "a/b" and "/" becomes
// empty, the form that stands for the drive root; queue keys depend on this single spelling.
std::string_view Trim(std::string_view p) {
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return p;
}

// The parts are views into p. A trailing slash adds no part, but a doubled one inside does: "a//b"
// gives "a", an empty part and "b".
std::vector<std::string_view> Components(std::string_view p) {
  std::vector<std::string_view> out;
  while (!p.empty()) {
    auto slash = p.find('/');
    out.push_back(p.substr(0, slash));
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  return out;
}

// An empty result means the path is of no concern here and is not an error: NotifyACLChanged drops
// such paths without logging.
std::optional<std::pair<std::string, std::string>> ParseWithDrivePaths(std::string_view path) {
  auto parsed = tvpath::ParseDriveFilePath(path);
  if (!parsed) return std::nullopt;
  const auto& drive = parsed->GetDrivePath();
  if (!drive->IsShared() || parsed->IsTrash() || parsed->IsSnapshot()) return std::nullopt;
  if (parsed->Root() != tvpath::DriveFileRoot::kData) return std::nullopt;
  return std::pair{drive->DriveName(), std::string(Trim(parsed->FilePath()))};
}

}  // namespace

// --- The queue ------------------------------------------------------------------------

std::string DirtyQueue::Key(std::string_view drive, std::string_view rel) {
  // The NUL keeps the two parts apart, so drive "ab" with "c" and drive "a" with "bc" get
  // different keys. It also makes Key(drive, "") usable as a prefix: the one for "team" does not
  // match entries of "team2".
  std::string key(drive);
  key.push_back('\0');
  key.append(rel);
  return key;
}

// Compares whole components, not characters: "a/b/c" and "a/b/d" give "a/b", while "ab/x" and
// "a/x" give the root.
std::string DirtyQueue::CommonAncestor(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return "";
  auto ca = Components(a);
  auto cb = Components(b);
  std::string out;
  for (std::size_t i = 0; i < ca.size() && i < cb.size() && ca[i] == cb[i]; ++i) {
    if (!out.empty()) out.push_back('/');
    out.append(ca[i]);
  }
  return out;
}

std::optional<std::string> DirtyQueue::Enqueue(std::string_view drive, std::string_view rel,
                                               pellix::clock::TimePoint due) {
  auto key = Key(drive, rel);
  if (auto it = by_key_.find(key); it != by_key_.end()) {
    // A repeated report restarts the quiet period: with a delay of 2 s, reports at 0 s and 1.5 s
    // make the item due at 3.5 s. For an entry waiting on a longer retry delay the new time can be
    // earlier, so Fix has to handle both directions. The subtree flag and the attempt count stay
    // as they are.
    it->second->not_before = due;
    Fix(static_cast<std::size_t>(it->second->index));
    return std::nullopt;
  }
  if (heap_.size() < kSoftLimit) {
    auto e = std::make_shared<DirtyEntry>();
    e->drive = std::string(drive);
    e->rel = std::string(rel);
    e->not_before = due;
    e->key = std::move(key);
    Push(std::move(e));
    return std::nullopt;
  }
  // Full: the drive's entries collapse into one subtree sync at their common ancestor.
  std::string path(rel);
  const auto prefix = Key(drive, "");
  // The loop runs over a copy because Remove reorders heap_.
  auto copy = heap_;
  for (const auto& e : copy) {
    if (!e->key.starts_with(prefix)) continue;
    // The path can only get shorter as entries are folded in: "a/b/c" with "a/b/d" and then "a/e"
    // ends at "a". If the drive has nothing queued, the path stays at rel and the heap grows past
    // the limit by one, which is why the limit is soft.
    path = CommonAncestor(path, e->rel);
    Remove(e);
  }
  auto e = std::make_shared<DirtyEntry>();
  e->drive = std::string(drive);
  e->rel = path;
  e->subtree = true;
  e->not_before = due;
  e->key = Key(drive, path);
  Push(std::move(e));
  return path;
}

bool DirtyQueue::Requeue(std::shared_ptr<DirtyEntry> entry) {
  // by_key_ holds one entry per key. Pushing a second one would replace the first in the map while
  // both stayed in the heap.
  if (by_key_.contains(entry->key) || heap_.size() >= kSoftLimit) return false;
  Push(std::move(entry));
  return true;
}

std::shared_ptr<DirtyEntry> DirtyQueue::PopDue(pellix::clock::TimePoint now) {
  if (heap_.empty() || heap_.front()->not_before > now) return nullptr;
  // Needs its own pointer, not a reference to the front slot, because Remove swaps that slot with
  // the last one.
  auto e = heap_.front();
  Remove(e);
  return e;
}

std::optional<pellix::clock::TimePoint> DirtyQueue::Earliest() const {
  if (heap_.empty()) return std::nullopt;
  return heap_.front()->not_before;
}

void DirtyQueue::RemoveDrive(std::string_view drive) {
  const auto prefix = Key(drive, "");
  auto copy = heap_;
  for (const auto& e : copy) {
    if (e->key.starts_with(prefix)) Remove(e);
  }
}

std::shared_ptr<const DirtyEntry> DirtyQueue::Find(std::string_view drive, std::string_view rel) const {
  auto it = by_key_.find(Key(drive, rel));
  return it == by_key_.end() ? nullptr : it->second;
}

void DirtyQueue::Push(std::shared_ptr<DirtyEntry> e) {
  // The index must be right before Up runs, since Swap and later lookups through by_key_ rely on
  // each entry knowing its slot.
  e->index = static_cast<std::ptrdiff_t>(heap_.size());
  by_key_[e->key] = e;
  heap_.push_back(std::move(e));
  (void)Up(heap_.size() - 1);
}

void DirtyQueue::Remove(const std::shared_ptr<DirtyEntry>& e) {
  // Ignores an entry that is no longer queued: its index is -1, or the slot holds another entry.
  if (e->index < 0 || static_cast<std::size_t>(e->index) >= heap_.size() || heap_[e->index] != e) return;
  const auto i = static_cast<std::size_t>(e->index);
  by_key_.erase(e->key);
  const auto last = heap_.size() - 1;
  if (i != last) Swap(i, last);
  heap_.pop_back();
  e->index = -1;
  // The former last entry now sits at i and may belong higher or lower, as it can come from
  // another branch. When the removed entry was itself the last, i equals the new size and nothing
  // needs to move.
  if (i < heap_.size()) Fix(i);
}

void DirtyQueue::Fix(std::size_t i) {
  if (!Up(i)) Down(i);
}

bool DirtyQueue::Up(std::size_t i) {
  bool moved = false;
  while (i > 0) {
    const auto parent = (i - 1) / 2;
    // Strictly earlier: entries with equal due times do not swap.
    if (!(heap_[i]->not_before < heap_[parent]->not_before)) break;
    Swap(i, parent);
    i = parent;
    moved = true;
  }
  return moved;
}

void DirtyQueue::Down(std::size_t i) {
  for (;;) {
    const auto l = 2 * i + 1;
    if (l >= heap_.size()) return;
    auto child = l;
    // Takes the earlier of the two children, so that after the swap the new parent is not later
    // than its other child.
    if (l + 1 < heap_.size() && heap_[l + 1]->not_before < heap_[l]->not_before) child = l + 1;
    if (!(heap_[child]->not_before < heap_[i]->not_before)) return;
    Swap(i, child);
    i = child;
  }
}

void DirtyQueue::Swap(std::size_t a, std::size_t b) {
  // Every move within the heap goes through here, which keeps each entry's index equal to its
  // slot. Enqueue and Remove find entries by that index.
  std::swap(heap_[a], heap_[b]);
  heap_[a]->index = static_cast<std::ptrdiff_t>(a);
  heap_[b]->index = static_cast<std::ptrdiff_t>(b);
}

// --- Convergence ----------------------------------------------------------------------

Converged ConvergeShadowMirrors(const std::vector<ntacl::ACE>& aces, const SyncSnapshot& index) {
  // Shadow entries in the input are discarded and rebuilt, so a stale or altered mirror does not
  // survive. Running the function on its own result changes nothing, which lets the report of a
  // corrected item settle without another write.
  Converged out;
  std::set<std::tuple<std::string, std::uint8_t, std::uint8_t, std::uint32_t>> placed;
  for (const auto& ace : aces) {
    const auto sid = ace.sid.String();
    if (index.shadows.contains(sid)) continue;
    out.aces.push_back(ace);
    auto shadow = index.primary_to_shadow.find(sid);
    if (shadow == index.primary_to_shadow.end()) continue;
    auto key = std::tuple{shadow->second.String(), ace.type, ace.flags.bits, ace.mask.bits};
    // Two identical entries of one user yield a single mirror: P, P becomes P, S, P, where S is
    // the shadow's entry. Entries that differ in type, flags or mask each get their own.
    if (!placed.insert(key).second) continue;
    ntacl::ACE mirror = ace;
    mirror.sid = shadow->second;
    out.aces.push_back(std::move(mirror));
  }
  out.changed = !ACEsEqual(out.aces, aces);
  return out;
}

// --- The syncer -----------------------------------------------------------------------

struct ExternalSyncer::Worker {
  std::unique_ptr<Session> session;
  // Counts the items taken since the last Close, including those for which no session could be
  // opened.
  int served = 0;
  bool counted = true;  // counted as waiting by its start, until its first look
  void Close() {
    if (session) (void)session->Close();
    session.reset();
    served = 0;
  }
};

// The check runs before deps is moved from, by the comma operator. clock_ is set from d_, so d_
// must stay declared ahead of it in the class.
ExternalSyncer::ExternalSyncer(ExternalSyncDeps deps)
    : d_((pellix::MustHave(deps.Check()), std::move(deps))), clock_(d_.clock != nullptr ? *d_.clock : pellix::clock::System()) {
  if (!d_.logger) d_.logger = pellix::logger::Discard();
  if (!d_.parse) d_.parse = ParseWithDrivePaths;
  // The bucket starts full, so the first burst of items does not wait.
  tokens_ = d_.burst;
  refilled_at_ = clock_.Now();
}

ExternalSyncer::~ExternalSyncer() { Stop(); }

void ExternalSyncer::Start() {
  std::lock_guard lock(mu_);
  if (started_) return;
  started_ = true;
  // Each start needs a fresh context, as Stop cancels the previous one. Entries still queued from
  // an earlier run get workers at once through SpawnLocked.
  auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  SpawnLocked();
  d_.logger->Info("acl external sync started");
}

void ExternalSyncer::Stop() {
  {
    std::lock_guard lock(mu_);
    if (!started_) return;
    started_ = false;
    // Clearing started_ and cancelling under mu_ means that no worker can start afterwards. The
    // join below must happen without the lock, because ending workers need mu_ to update the
    // counts.
    cancel_();
  }
  wake_.notify_all();
  workers_.JoinAll();
  d_.logger->Info("acl external sync stopped");
}

void ExternalSyncer::SpawnLocked() {
  // A worker for each pending item that no waiting worker will take, up to the limit.
  while (started_ && running_ < d_.workers && static_cast<std::size_t>(waiting_) < dirty_.Len()) {
    ++running_;
    ++waiting_;  // until its first look at the pending set
    workers_.Start([this, ctx = ctx_] { Run(ctx); });
  }
}

void ExternalSyncer::Wake() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock, so a worker that has looked at the queue but not yet begun to wait still
    // sees the signal.
    woken_ = true;
    SpawnLocked();
  }
  wake_.notify_one();
}

void ExternalSyncer::NotifyACLChanged(const std::string& path) {
  auto item = d_.parse(path);
  if (!item) return;
  std::optional<std::string> escalated;
  {
    std::lock_guard lock(mu_);
    // The default delay is 2 s from the latest report, so a client that sets a descriptor several
    // times in a row causes one sync.
    escalated = dirty_.Enqueue(item->first, Trim(item->second), clock_.Now() + d_.debounce);
  }
  if (escalated) {
    d_.logger->Warn("acl external sync: pending set full, escalated drive {} to a subtree sync at {}",
                    Quote(item->first), Quote(*escalated));
  }
  Wake();
}

void ExternalSyncer::OnDriveDeleted(const std::string& drive_name) {
  {
    std::lock_guard lock(mu_);
    // Removes only what is queued; an entry that a worker has already taken is not stopped.
    // Dropping the index below makes the next lookup read the drives afresh.
    dirty_.RemoveDrive(drive_name);
  }
  std::lock_guard lock(snap_mu_);
  snap_.reset();
}

int ExternalSyncer::Workers() const {
  std::lock_guard lock(mu_);
  return running_;
}

std::size_t ExternalSyncer::Pending() const {
  std::lock_guard lock(mu_);
  return dirty_.Len();
}

std::optional<DirtyEntry> ExternalSyncer::PendingEntry(std::string_view drive, std::string_view rel) const {
  std::lock_guard lock(mu_);
  auto e = dirty_.Find(drive, rel);
  if (!e) return std::nullopt;
  // Hands out a copy, so the caller cannot see or disturb an entry that the heap is still
  // ordering.
  return *e;
}

std::shared_ptr<DirtyEntry> ExternalSyncer::NextDue(const pellix::Context& ctx, Worker& w) {
  constexpr auto kIdle = std::chrono::seconds(3);
  // A fake clock moves without telling anyone: waits are re-checked at least this often.
  constexpr auto kPoll = std::chrono::milliseconds(200);
  bool idle_pending = true;
  const auto idle_at = clock_.Now() + kIdle;
  std::unique_lock lock(mu_);
  if (!std::exchange(w.counted, false)) ++waiting_;
  // Leaving: no longer waiting, and no longer running unless an item was found. Under the
  // lock, so that an item queued meanwhile either is seen here or starts a worker.
  auto leave = [&](std::shared_ptr<DirtyEntry> e) {
    --waiting_;
    if (!e) --running_;
    return e;
  };
  for (;;) {
    if (ctx.Done()) return leave(nullptr);
    const auto now = clock_.Now();
    if (auto e = dirty_.PopDue(now)) return leave(std::move(e));
    // Read under the same lock as the pop. A worker ends for idleness only with an empty queue; an
    // entry that is queued but not yet due keeps it alive.
    auto earliest = dirty_.Earliest();
    // Idle with nothing pending: the worker ends (its session with it).
    if (!earliest && now >= idle_at) return leave(nullptr);
    pellix::clock::Duration wait = kPoll;
    // With the next item due in 10 s, say after a failure, the worker gives up its session after 3
    // s but stays to serve the item. idle_pending makes this happen once per call.
    if (idle_pending && (!earliest || *earliest - now > kIdle)) {
      if (now >= idle_at) {
        // Idle for a while: the worker's session goes.
        lock.unlock();
        w.Close();
        lock.lock();
        idle_pending = false;
        continue;
      }
      wait = idle_at - now;
    } else if (earliest) {
      wait = *earliest - now;
    }
    const auto until = pellix::Context::Clock::now() + std::min<pellix::clock::Duration>(wait, kPoll);
    if (pellix::WaitUntil(ctx, wake_, lock, until, [&] { return woken_; })) woken_ = false;
  }
}

// A token bucket shared by the workers. Returns false when the context ends during the wait; the
// caller must then leave its item unprocessed.
bool ExternalSyncer::TakeToken(const pellix::Context& ctx) {
  for (;;) {
    pellix::clock::Duration wait{};
    {
      std::lock_guard lock(limiter_mu_);
      const auto now = clock_.Now();
      const double elapsed = std::chrono::duration<double>(now - refilled_at_).count();
      // Refills by elapsed time up to the burst: after a full second at 130 a second the bucket
      // holds 4, not 130.
      tokens_ = std::min<double>(d_.burst, tokens_ + elapsed * d_.rate);
      refilled_at_ = now;
      if (tokens_ >= 1) {
        tokens_ -= 1;
        return true;
      }
      // The time until one whole token is there: with 0.35 tokens left, 0.65 / 130 gives 5 ms.
      // Another worker may take that token first, so the loop checks again after sleeping.
      wait = std::chrono::duration_cast<pellix::clock::Duration>(std::chrono::duration<double>((1 - tokens_) / d_.rate));
    }
    if (ctx.Done() || !clock_.Sleep(ctx, wait)) return false;
  }
}

void ExternalSyncer::Run(const pellix::Context& ctx) {
  Worker w;
  for (;;) {
    auto e = NextDue(ctx, w);
    if (!e) break;
    // Counted after the entry was taken. From 32 waiting items on, one session is kept for many
    // items; below that, single items go through d_.smb.
    const bool busy = Pending() >= kBusyBacklog;
    if (!e->subtree && busy) {
      // Renews the session after 1024 items. If opening one fails, the item is still processed
      // through d_.smb and the next busy item tries again.
      if (w.served >= kSessionItems) w.Close();
      if (!w.session) {
        auto s = d_.smb->WithSession(ctx);
        if (s) w.session = std::move(*s);
      }
      ++w.served;
    } else if (!e->subtree) {
      w.Close();
      (void)clock_.Sleep(ctx, std::chrono::milliseconds(50));
    } else {
      w.Close();
    }
    if (!TakeToken(ctx)) {
      // Stopping: the entry waits for a later start.
      std::lock_guard lock(mu_);
      (void)dirty_.Requeue(e);
      --running_;
      break;
    }
    Cmdable& smb = w.session ? static_cast<Cmdable&>(*w.session) : *d_.smb;
    // After a failure the session itself may be the cause, so it is not reused for the next item.
    if (Process(smb, e) == Outcome::kFailed && w.session) w.Close();
  }
  w.Close();
}

ExternalSyncer::Outcome ExternalSyncer::Process(Cmdable& smb, std::shared_ptr<DirtyEntry> e) {
  auto drive = DriveByName(ctx_, e->drive);
  if (!drive) {
    Retry(e, pellix::Wrapf(std::move(drive).error(), "resolve drive {}", Quote(e->drive)));
    return Outcome::kFailed;
  }
  // An unknown drive or one outside ACL mode is dropped without a retry, since trying again would
  // not help. A failed lookup above is different and does go to Retry.
  if (!*drive) {
    d_.logger->Debug("acl external sync: drop {}/{}: not an ACL-managed drive", Quote(e->drive), Quote(e->rel));
    return Outcome::kDone;
  }
  if (!(*drive)->acl) {
    d_.logger->Debug("acl external sync: drop {}/{}: drive not in acl state", Quote(e->drive), Quote(e->rel));
    return Outcome::kDone;
  }
  // A subtree sync opens its own session and does not use smb.
  auto st = e->subtree ? SyncSubtree(ctx_, e->drive, (*drive)->id, e->rel)
                       : SyncTarget(ctx_, smb, e->drive, (*drive)->id, e->rel);
  if (!st) {
    if (ctx_.Done()) return Outcome::kDone;
    Retry(e, st.error());
    return Outcome::kFailed;
  }
  return Outcome::kDone;
}

void ExternalSyncer::Retry(std::shared_ptr<DirtyEntry> e, const pellix::Error& err) {
  ++e->attempts;
  // Counts failures: with the defaults an entry is tried three times, the later two at least 10 s
  // after the failure before, and then given up.
  if (e->attempts >= kMaxAttempts) {
    d_.logger->Error("acl external sync: giving up on {}/{} (subtree={}) after {} attempts: {}", Quote(e->drive),
                     Quote(e->rel), e->subtree, e->attempts, err.message());
    return;
  }
  d_.logger->Warn("acl external sync: {}/{} attempt {} failed, retrying: {}", Quote(e->drive), Quote(e->rel),
                  e->attempts, err.message());
  // Set before Requeue, because the heap places the entry by this time. The entry is in no queue
  // at this point, so changing it needs no lock.
  e->not_before = clock_.Now() + d_.retry_delay;
  bool queued = false;
  {
    std::lock_guard lock(mu_);
    queued = dirty_.Requeue(std::move(e));
  }
  if (queued) Wake();
}

pellix::Status ExternalSyncer::SyncTarget(const pellix::Context& parent, Cmdable& smb, const std::string& drive,
                                          const Uuid& drive_id, const std::string& rel) {
  auto [ctx, cancel] = pellix::WithTimeout(parent, std::chrono::seconds(30));
  auto where = d_.drives->ResolveNamed(ctx, drive, drive_id, rel);
  if (where.err) return pellix::Fail(*where.err);
  struct stat st {};
  // An item deleted since the report counts as done. Other lstat errors do not end the sync here;
  // the SMB read below decides.
  if (::lstat(where.fs_path.c_str(), &st) != 0 && errno == ENOENT) return pellix::Ok();
  // The client's change went past this cache, so the old descriptor has to go before the read: if
  // the read fails, no stale entry is left behind.
  d_.sd_cache->Invalidate(where.fs_path);
  PX_ASSIGN_OR_RETURN(auto sd, smb.Get(ctx, where.target));
  auto index = Snapshot(ctx);
  if (!index) return pellix::Fail(pellix::Wrap(std::move(index).error(), "identity index"));
  auto conv = ConvergeShadowMirrors(sd.dacl.aces, **index);
  if (conv.changed) {
    ntacl::SecurityDescriptor out;
    out.revision = 1;
    // Of the control bits that were read, only 0x1000 is carried over: 0x9404 becomes 0x9004. The
    // new descriptor holds just a DACL, with no owner or group filled in.
    out.control = ntacl::SDControl(static_cast<std::uint16_t>(0x8004 | (sd.control.bits & 0x1000)));
    out.dacl.revision = 2;
    // A mirror sits right after its source entry, so the list is put into canonical order before
    // it is written.
    out.dacl.aces = ntacl::CanonicalDACL(conv.aces);
    PX_TRY(smb.Set(ctx, where.target, out, {}));
    d_.sd_cache->Invalidate(where.fs_path);
  } else {
    d_.sd_cache->Put(where.fs_path, sd);
  }
  cancel();
  // Only the drive root feeds the drive roles. It runs on unchanged entries too, because a
  // client's edit may need no new mirror and still alter a role.
  if (rel.empty() && d_.project_root) d_.project_root(conv.aces, drive_id);
  return pellix::Ok();
}

pellix::Status ExternalSyncer::SyncSubtree(const pellix::Context& ctx, const std::string& drive, const Uuid& drive_id,
                                           const std::string& rel) {
  auto root = d_.drives->ResolveNamed(ctx, drive, drive_id, rel);
  if (root.err) return pellix::Fail(*root.err);
  PX_ASSIGN_OR_RETURN(auto session, d_.smb->WithSession(ctx));
  // Refers to the variable, not to one session, so it closes whichever session is current when the
  // function returns, and nothing if a redial failed.
  struct Closer {
    std::unique_ptr<Session>& s;
    ~Closer() {
      if (s) (void)s->Close();
    }
  } closer{session};
  // The root goes first, and a failure there ends the sync before the walk. Its token was already
  // taken by Run.
  if (auto st = SyncTarget(ctx, *session, drive, drive_id, rel); !st) {
    return pellix::Fail(pellix::Wrap(st.error(), "sync root"));
  }
  PX_ASSIGN_OR_RETURN(auto walk, WalkSubtree(root.target));
  if (!walk.target_is_dir) return pellix::Ok();
  std::int64_t node = 0, failures = 0, run = 0;
  std::optional<pellix::Error> abort;
  walk.each([&](const SubtreeNode& n) {
    // Each node costs one token from the shared bucket, so a large subtree slows the other workers
    // down instead of exceeding the rate.
    if (!TakeToken(ctx)) {
      abort = ctx.Done() ? ctx.Err() : pellix::Error("rate limiter stopped");
      return false;
    }
    ++node;
    if (node % kSessionItems == 0) {
      (void)session->Close();
      // Cleared before redialling: if that fails, closer finds no session and does not close the
      // old one a second time.
      session.reset();
      auto again = d_.smb->WithSession(ctx);
      if (!again) {
        abort = pellix::Errorf("redial at node {}: {}", node, again.error().message());
        return false;
      }
      session = std::move(*again);
    }
    auto st = SyncTarget(ctx, *session, drive, drive_id, std::string(Trim(n.rel)));
    if (st) {
      run = 0;
      return true;
    }
    ++failures;
    ++run;
    // Only an unbroken run of 64 failures ends the walk, as one success resets run. Scattered
    // failures are logged and the walk goes on.
    if (run < kMaxConsecutiveFailures) {
      d_.logger->Warn("acl external sync: subtree node {}: {}", Quote(n.rel), st.error().message());
      return true;
    }
    abort = pellix::Errorf("subtree sync aborted after {} consecutive node failures (drive gone?): last: {}", run,
                           st.error().message());
    return false;
  });
  if (abort) return pellix::Fail(*abort);
  // One failed node makes the whole subtree fail, so Retry queues it again and the next attempt
  // repeats nodes that had succeeded.
  if (failures > 0) return pellix::Failf("subtree sync: {} nodes failed", failures);
  return pellix::Ok();
}

// An account or mapping that does not exist gives an empty value, while a failed lookup gives an
// error. The difference matters: an error stops BuildSnapshot, whereas an empty value merely
// leaves the user out of the index.
pellix::Result<std::optional<ntacl::SID>> ExternalSyncer::AccountSID(const pellix::Context& ctx, const std::string& name) {
  auto uid = d_.accounts->UIDByName(name);
  if (!uid) return pellix::Fail(pellix::Wrapf(std::move(uid).error(), "resolve {}", name));
  if (!*uid) return std::optional<ntacl::SID>();
  auto sid = d_.mapper->UIDToSID(ctx, **uid);
  if (!sid) {
    if (CodeOf(sid.error()) == kNotFound.text()) return std::optional<ntacl::SID>();
    return pellix::Fail(pellix::Wrapf(std::move(sid).error(), "resolve {}", name));
  }
  return std::optional<ntacl::SID>(*sid);
}

pellix::Result<std::shared_ptr<const SyncSnapshot>> ExternalSyncer::BuildSnapshot(const pellix::Context& ctx) {
  PX_ASSIGN_OR_RETURN(auto users, d_.store->DriveUsers(ctx));
  PX_ASSIGN_OR_RETURN(auto drives, d_.store->ActiveSharedDrives(ctx));
  PX_ASSIGN_OR_RETURN(auto enabled, d_.store->ServiceEnabled(ctx));
  auto snap = std::make_shared<SyncSnapshot>();
  for (const auto& u : users) {
    PX_ASSIGN_OR_RETURN(auto primary, AccountSID(ctx, u.username));
    PX_ASSIGN_OR_RETURN(auto shadow, AccountSID(ctx, model::GenShadowUsername(u.id)));
    // Recorded even when the user's own SID is unknown, so that entries for that shadow are still
    // dropped although nothing can be mirrored to it.
    if (shadow) snap->shadows.insert(shadow->String());
    if (primary && shadow) snap->primary_to_shadow[primary->String()] = *shadow;
  }
  for (const auto& d : drives) snap->drives[d.name] = {d.id, d.acl_mode && enabled};
  snap->built_at = clock_.Now();
  // Locked only for the swap, after all lookups have succeeded; a failed build leaves the previous
  // index in place.
  std::lock_guard lock(snap_mu_);
  snap_ = snap;
  return std::shared_ptr<const SyncSnapshot>(snap);
}

pellix::Result<std::shared_ptr<const SyncSnapshot>> ExternalSyncer::Snapshot(const pellix::Context& ctx) {
  {
    std::lock_guard lock(snap_mu_);
    // An index is reused for up to 30 s, so a change of users or drive mode can take that long to
    // be noticed. The shared pointer keeps it valid for its holders after a replacement.
    if (snap_ && clock_.Now() - snap_->built_at < std::chrono::seconds(30)) return snap_;
  }
  return BuildSnapshot(ctx);
}

pellix::Result<std::optional<SyncSnapshot::DriveRef>> ExternalSyncer::DriveByName(const pellix::Context& ctx,
                                                                                   const std::string& name) {
  PX_ASSIGN_OR_RETURN(auto snap, Snapshot(ctx));
  if (auto it = snap->drives.find(name); it != snap->drives.end()) return std::optional(it->second);
  // A drive may have been created after the index was built, so a miss leads to one rebuild. An
  // index under a second old is believed, which keeps a stream of reports for unknown drives from
  // rebuilding it each time.
  if (clock_.Now() - snap->built_at < std::chrono::seconds(1)) return std::optional<SyncSnapshot::DriveRef>();
  PX_ASSIGN_OR_RETURN(snap, BuildSnapshot(ctx));
  if (auto it = snap->drives.find(name); it != snap->drives.end()) return std::optional(it->second);
  return std::optional<SyncSnapshot::DriveRef>();
}

}  // namespace tavix::acl
