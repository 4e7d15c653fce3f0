// Mirroring of ACL changes that SMB clients make. On an ACL-managed shared drive every
// entry naming a drive user must come with an identical entry for that user's shadow SMB
// account; the service's own writes place both, but a client can set a descriptor
// directly. The audit listener reports each item whose descriptor a client set; the syncer
// waits until the item has been quiet for 2 seconds, re-reads it over SMB, drops the
// shadow entries, adds one mirror per drive-user entry, writes the result back when it
// differs and, for a drive root, projects the entries back onto drive roles. Up to four
// workers share one rate limit (130 items a second, burst 4); they start as items come
// and end 3 seconds after the pending set has emptied.
//
//   auto syncer = std::make_shared<acl::ExternalSyncer>(deps);
//   syncer->Start();
//   audit.SetACLChangeNotifier([syncer](const std::string& p) { syncer->NotifyACLChanged(p); });
//   ...
//   syncer->Stop();
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/acl/cache/cache.h"
#include "internal/acl/interfaces.h"
#include "internal/acl/ntacl/ntacl.h"
#include "internal/acl/resolver.h"
#include "pellix/thread/reaper.h"
#include "pellix/clock/clock.h"
#include "pellix/context.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"

namespace tavix::acl {

// One pending item: a drive's display name and the path inside it (no leading or trailing
// "/"; empty for the root).
struct DirtyEntry {
  std::string drive;
  std::string rel;
  bool subtree = false;
  pellix::clock::TimePoint not_before{};
  int attempts = 0;
  std::string key;
  std::ptrdiff_t index = -1;
};

// The pending items: a min-heap by due time with a map by key (drive name, NUL, path).
class DirtyQueue {
 public:
  static constexpr std::size_t kSoftLimit = 65536;

  static std::string Key(std::string_view drive, std::string_view rel);
  // The longest run of equal leading components; empty when either is empty.
  static std::string CommonAncestor(std::string_view a, std::string_view b);

  // Queues the item due at `due`, or pushes a queued one back to `due`. Over the soft
  // limit the drive's entries collapse into one subtree entry at their common ancestor;
  // the path of that entry is returned then.
  std::optional<std::string> Enqueue(std::string_view drive, std::string_view rel, pellix::clock::TimePoint due);
  // Queues a failed entry again unless its key is queued already or the queue is full;
  // true when it was queued.
  bool Requeue(std::shared_ptr<DirtyEntry> entry);
  // The earliest entry when it is due by `now`, removed.
  std::shared_ptr<DirtyEntry> PopDue(pellix::clock::TimePoint now);
  [[nodiscard]] std::optional<pellix::clock::TimePoint> Earliest() const;
  void RemoveDrive(std::string_view drive);
  [[nodiscard]] std::size_t Len() const { return heap_.size(); }
  [[nodiscard]] std::shared_ptr<const DirtyEntry> Find(std::string_view drive, std::string_view rel) const;

 private:
  void Push(std::shared_ptr<DirtyEntry> e);
  void Remove(const std::shared_ptr<DirtyEntry>& e);
  void Fix(std::size_t i);
  bool Up(std::size_t i);
  void Down(std::size_t i);
  void Swap(std::size_t a, std::size_t b);

  std::vector<std::shared_ptr<DirtyEntry>> heap_;
  std::map<std::string, std::shared_ptr<DirtyEntry>, std::less<>> by_key_;
};

// The identity index: drive users' account SIDs to their shadows' SIDs, every shadow SID,
// and the active shared drives by name.
struct SyncSnapshot {
  struct DriveRef {
    Uuid id{};
    bool acl = false;  // in ACL mode and the service enabled
  };
  std::map<std::string, ntacl::SID> primary_to_shadow;
  std::set<std::string> shadows;
  std::map<std::string, DriveRef, std::less<>> drives;
  pellix::clock::TimePoint built_at{};
};

// Drops every shadow entry and places after each entry of a drive user with a known
// shadow an identical entry for the shadow (one per distinct mirror). Changed: the result
// differs from the input as a multiset.
struct Converged {
  std::vector<ntacl::ACE> aces;
  bool changed = false;
};
Converged ConvergeShadowMirrors(const std::vector<ntacl::ACE>& aces, const SyncSnapshot& index);

// Required: store, smb, mapper, accounts, drives, sd_cache, project_root (Check, when the
// syncer is made); the others are test seams or tuning values with their defaults.
struct ExternalSyncDeps {
  std::shared_ptr<ACLStore> store;
  std::shared_ptr<Cmdable> smb;
  std::shared_ptr<Mapper> mapper;
  std::shared_ptr<LocalAccounts> accounts;
  DriveResolver* drives = nullptr;         // the ACL service's
  cache::Invalidator* sd_cache = nullptr;  // the ACL service's descriptor cache
  // The ACL service's projection of root entries onto drive roles.
  std::function<void(const std::vector<ntacl::ACE>&, const Uuid& drive_id)> project_root;
  // A path of the daemon's namespace as drive name and in-drive path; nothing for paths
  // that are not items of a shared drive's data tree (the trash, snapshots, personal and
  // USB drives). The drive-path parser when empty.
  std::function<std::optional<std::pair<std::string, std::string>>(std::string_view path)> parse;
  pellix::logger::LoggerPtr logger;        // "aclExternalSync"; discarded when null
  pellix::clock::Clock* clock = nullptr;   // the system clock when null
  double rate = 130;                       // items a second
  int burst = 4;
  int workers = 4;  // at most, started as items come
  pellix::clock::Duration debounce = std::chrono::seconds(2);
  pellix::clock::Duration retry_delay = std::chrono::seconds(10);

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("acl::ExternalSyncDeps",
                                  {PX_MEMBER(store), PX_MEMBER(smb), PX_MEMBER(mapper), PX_MEMBER(accounts),
                                   PX_MEMBER(drives), PX_MEMBER(sd_cache), PX_MEMBER(project_root)});
  }
};

class ExternalSyncer {
 public:
  static constexpr int kMaxAttempts = 3;
  static constexpr int kMaxConsecutiveFailures = 64;
  static constexpr std::size_t kBusyBacklog = 32;
  static constexpr int kSessionItems = 1024;

  explicit ExternalSyncer(ExternalSyncDeps deps);
  ~ExternalSyncer();
  ExternalSyncer(const ExternalSyncer&) = delete;
  ExternalSyncer& operator=(const ExternalSyncer&) = delete;

  void Start();
  void Stop();
  // An SMB client set the descriptor of the item at this absolute path.
  void NotifyACLChanged(const std::string& path);
  // A shared drive of that display name is about to go: its queued items go first.
  void OnDriveDeleted(const std::string& drive_name);

  // For tests: the queue as it stands, and one entry processed as a worker would.
  [[nodiscard]] std::size_t Pending() const;
  // Workers started and not ending (for tests and diagnostics).
  [[nodiscard]] int Workers() const;
  [[nodiscard]] std::optional<DirtyEntry> PendingEntry(std::string_view drive, std::string_view rel) const;
  enum class Outcome { kDone, kFailed };
  Outcome Process(Cmdable& smb, std::shared_ptr<DirtyEntry> entry);

 private:
  struct Worker;
  void Run(const pellix::Context& ctx);
  std::shared_ptr<DirtyEntry> NextDue(const pellix::Context& ctx, Worker& w);
  void Retry(std::shared_ptr<DirtyEntry> entry, const pellix::Error& err);
  pellix::Status SyncTarget(const pellix::Context& ctx, Cmdable& smb, const std::string& drive, const Uuid& drive_id,
                            const std::string& rel);
  pellix::Status SyncSubtree(const pellix::Context& ctx, const std::string& drive, const Uuid& drive_id,
                             const std::string& rel);
  pellix::Result<std::shared_ptr<const SyncSnapshot>> Snapshot(const pellix::Context& ctx);
  pellix::Result<std::shared_ptr<const SyncSnapshot>> BuildSnapshot(const pellix::Context& ctx);
  pellix::Result<std::optional<SyncSnapshot::DriveRef>> DriveByName(const pellix::Context& ctx, const std::string& name);
  pellix::Result<std::optional<ntacl::SID>> AccountSID(const pellix::Context& ctx, const std::string& name);
  bool TakeToken(const pellix::Context& ctx);
  void Wake();
  void SpawnLocked();  // under mu_

  ExternalSyncDeps d_;
  pellix::clock::Clock& clock_;
  mutable std::mutex mu_;
  std::condition_variable_any wake_;
  bool woken_ = false;
  DirtyQueue dirty_;
  bool started_ = false;
  pellix::CancelFunc cancel_;
  pellix::Context ctx_ = pellix::Context::Background();
  int running_ = 0;  // workers started and not ending
  int waiting_ = 0;  // of them, those waiting for a due item
  pellix::thread::Reaper workers_;

  std::mutex limiter_mu_;
  double tokens_;
  pellix::clock::TimePoint refilled_at_;

  std::mutex snap_mu_;
  std::shared_ptr<const SyncSnapshot> snap_;
};

}  // namespace tavix::acl
