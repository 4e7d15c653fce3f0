// The retention (WORM) autolock daemon. On every shared drive with retention settings it
// keeps the ledger of store.h in step with the drive: each sweep (every 30 seconds, at
// most 3 drives at once) reports the locks that expired since the previous sweep; on
// drives with an automatic write lock it has the configuration service roll the drive's
// change snapshot, enrols changed files with a deadline and seals the due ones within a
// budget of two thirds of the interval; and it rebuilds a drive's ledger from the drive
// itself (the cold seed) when asked to, when the service says so, or after repeated
// failures of the change listing.
//
// Owners of a drive's data root quiesce the drive before tearing it down and resume it
// afterwards (QuiesceAndReset / Resume); a drive nobody resumes is swept again five
// minutes after it was excluded. LedgerReady is false while a drive's rebuild is pending,
// and the API refuses deletes on such a drive.
//
// Files are read only through StatFn (facts.h), relative to the data root's descriptor and
// never through a link; only regular files are enrolled, recorded or sealed, and a due
// file is checked again (regular, same inode) right before its seal is requested.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/model/worm.h"
#include "internal/worm/facts.h"
#include "internal/worm/store.h"
#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/executor/executor.h"
#include "pellix/executor/timer.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"

namespace tavix::worm {

// One WORM drive to sweep.
struct DriveTarget {
  Uuid id{};
  std::string data_root;  // absolute path of the drive's data folder
  model::WormDriveConfig config;
};

class DriveScanner {
 public:
  virtual ~DriveScanner() = default;
  [[nodiscard]] virtual pellix::Result<std::vector<DriveTarget>> WormDrives(const pellix::Context& ctx) = 0;
};

// Seals, extends and converts single files (absent expiry: forever).
class Sealer {
 public:
  virtual ~Sealer() = default;
  [[nodiscard]] virtual pellix::Status ConvertToImmutable(const pellix::Context& ctx, const std::string& path) = 0;
  [[nodiscard]] virtual pellix::Status Extend(const pellix::Context& ctx, const std::string& path,
                                              const std::optional<Time>& expiry) = 0;
  [[nodiscard]] virtual pellix::Status Seal(const pellix::Context& ctx, const std::string& path, bool append_only,
                                            const std::optional<Time>& expiry) = 0;
};

struct DiffChange {
  std::string change_type;  // "-" for a removed entry
  std::string file_type;    // "F" for a regular file
  std::string path;         // absolute
  std::string old_path;
};
struct RollResult {
  std::vector<DiffChange> changes;
  bool cold_seed_required = false;
  bool not_mounted = false;
};

class Roller {
 public:
  virtual ~Roller() = default;
  [[nodiscard]] virtual pellix::Status WormAutolockReset(const pellix::Context& ctx, const std::string& data_root) = 0;
  [[nodiscard]] virtual pellix::Result<RollResult> WormAutolockRollAndDiff(const pellix::Context& ctx,
                                                                          const std::string& data_root,
                                                                          bool advance_previous) = 0;
};

// Told of every file the daemon locked or saw expire (absolute path).
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void WormFileChanged(const std::string& path) = 0;
};
class NotifierFunc final : public Notifier {
 public:
  explicit NotifierFunc(std::function<void(const std::string&)> fn) : fn_(std::move(fn)) {}
  void WormFileChanged(const std::string& path) override { fn_(path); }

 private:
  std::function<void(const std::string&)> fn_;
};

// Item-locked and item-expired file activities of the system source.
class ActivityReporter {
 public:
  virtual ~ActivityReporter() = default;
  virtual void ItemLocked(const Uuid& drive, const std::string& path, const std::string& lock_status,
                          const std::optional<Time>& until, const model::WormLockAfter& delay) = 0;
  virtual void ItemExpired(const Uuid& drive, const std::string& path) = 0;
};

class Reconciler {
 public:
  virtual ~Reconciler() = default;
  virtual void RequestReconcile(const std::vector<std::string>& drive_ids) = 0;
};

// A duration as operators read it: "30s", "5m0s", "1.234s", "250ms".
[[nodiscard]] std::string CompactDuration(std::chrono::nanoseconds d);

// The ledger row of a file that carries a lock attribute, built from its facts: its
// in-drive path, the status given, locked at its status-change time, expiring at its
// access time (never for 9223372036 seconds).
[[nodiscard]] LockRow LockedFileRow(const std::string& root, const std::string& abs, const FileFacts& f,
                                    const std::string& status, std::vector<std::int64_t> ancestors, const Uuid& drive);

// Lists the WORM drives and asks for a ledger rebuild of every one ("startup", "restore").
void ReconcileAll(const pellix::Context& ctx, DriveScanner& scanner, Reconciler& reconciler,
                  const pellix::logger::Logger& log, std::string_view label);

// Required: scanner, store, sealer, roller, notifier, activity (Check, when the daemon is made).
struct DaemonDeps {
  std::shared_ptr<DriveScanner> scanner;
  std::shared_ptr<Store> store;
  std::shared_ptr<Sealer> sealer;
  std::shared_ptr<Roller> roller;
  std::chrono::nanoseconds interval = std::chrono::seconds(30);
  std::shared_ptr<Notifier> notifier;          // the drive's clients told of a changed file
  std::shared_ptr<ActivityReporter> activity;  // the file activities of locks and expiries
  pellix::logger::LoggerPtr log;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("worm::DaemonDeps", {PX_MEMBER(scanner), PX_MEMBER(store), PX_MEMBER(sealer), PX_MEMBER(roller),
                                                       PX_MEMBER(notifier), PX_MEMBER(activity)});
  }
};

class Daemon final : public Reconciler {
 public:
  explicit Daemon(DaemonDeps d);
  ~Daemon() override;
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Sweeps one interval after Start and then every interval, on the shared timer (no
  // thread of the daemon's own); Stop ends them, waiting for a sweep under way and the
  // announcements still running. A sweep ends with `parent` too.
  void Start(const pellix::Context& parent);
  void Stop();
  // One pass over the drives, kSweepWorkers at a time.
  void Sweep(const pellix::Context& ctx);
  static constexpr std::size_t kSweepWorkers = 3;

  void RequestReconcile(const std::vector<std::string>& drive_ids) override;
  // False exactly while a rebuild of the drive's ledger is pending.
  [[nodiscard]] bool LedgerReady(const std::string& drive_id) const;
  // Whether any drive's rebuild is pending (pool-wide questions fail meanwhile).
  [[nodiscard]] bool AnyRebuildPending() const;

  [[nodiscard]] pellix::Status QuiesceAndReset(const pellix::Context& ctx, const std::string& drive_id,
                                               const std::string& data_root);
  void Resume(const std::string& drive_id);
  [[nodiscard]] bool Excluded(const std::string& drive_id) const;

  // The cold seed of one drive: files scanned, locked files rebuilt, candidates enrolled.
  struct SeedCounts {
    std::int64_t scanned = 0, locked = 0, enrolled = 0;
  };
  [[nodiscard]] std::pair<SeedCounts, pellix::Status> ColdSeed(const pellix::Context& ctx, Time now, const DriveTarget& t);
  // Applies a roll's change list; seals the due files (number sealed, budget spent).
  [[nodiscard]] pellix::Status ApplyChanges(const pellix::Context& ctx, const DriveTarget& t, const RollResult& r, Time now);
  std::pair<int, bool> SealDue(const pellix::Context& ctx, const DriveTarget& t, Time now);
  // Waits for the announcements that run.
  void WaitAnnouncements();
  [[nodiscard]] std::int64_t sweeps() const { return sweeps_; }

  // Test seams: the clock, the budget and the folder opener of the walk.
  void SetClock(std::function<Time()> now) { now_ = std::move(now); }
  void SetSealBudget(std::chrono::nanoseconds b) { seal_budget_ = b; }
  // Opens a folder beneath the root descriptor for the walk (relative path, "" for the root).
  using DirOpener = std::function<pellix::Result<int>(int root_fd, const std::string& rel)>;
  void SetDirOpener(DirOpener fn) { open_dir_ = std::move(fn); }

 private:
  struct DriveState {
    bool last_committed = false;
    bool reconcile_pending = false;
    bool mounted = false;
    bool mount_known = false;
    int rebuild_fails = 0;
    int diff_fails = 0;
    int seal_saturation = 0;
  };
  struct Signal {
    std::mutex mu;
    std::condition_variable_any cv;
    bool fired = false;
  };
  using SignalPtr = std::shared_ptr<Signal>;

  DriveState& State(const Uuid& id);
  bool ReconcilePending(const Uuid& id);
  void SweepDrive(const pellix::Context& ctx, const DriveTarget& t, Time now);
  void ReportExpiries(const pellix::Context& ctx, const DriveTarget& t, Time from, Time now);
  void RunSealing(const pellix::Context& ctx, const DriveTarget& t, DriveState& st, Time now);
  void NoteRebuildFailure(const DriveTarget& t, DriveState& st, const pellix::Error& err);
  void FinishRebuild(const DriveTarget& t, DriveState& st);
  // Marks the drive mounted or not; false (and a rebuild requested) when it just came back
  // or is not reachable, so the sweep of the drive stops there.
  bool MountCheck(DriveState& st, const std::string& id, bool reachable);
  void SetMounted(DriveState& st, bool m) {
    st.mounted = m;
    st.mount_known = true;
  }
  std::optional<LockRow> SealOne(const pellix::Context& ctx, const DriveTarget& t, const model::WormPending& row, Time now);
  int SealPage(const pellix::Context& ctx, const DriveTarget& t, const std::vector<model::WormPending>& page, Time now);
  pellix::Status Enroll(const pellix::Context& ctx, const DriveTarget& t,
                        const std::vector<model::WormPending>& candidates, Time now);
  void Announce(const DriveTarget& t, std::vector<LockRow> rows);
  // Exclusion of drives (quiescing).
  SignalPtr TryEnter(const std::string& id);
  void Leave(const std::string& id, const SignalPtr& sig);
  void CollectStaleExclusions(const std::vector<std::string>& listed);
  void EndTeardown(const std::string& id);

  DaemonDeps d_;
  std::chrono::nanoseconds seal_budget_;
  std::function<Time()> now_;
  StatFn stat_;
  DirOpener open_dir_;

  std::optional<Time> expiry_from_;
  std::int64_t sweeps_ = 0;

  mutable std::mutex mu_;  // guards states_ and reconcile_pending
  std::map<Uuid, DriveState> states_;

  mutable std::mutex exclude_mu_;  // guards the four maps below
  std::map<std::string, Time> excluded_;
  std::map<std::string, SignalPtr> in_flight_;
  std::map<std::string, int> tearing_down_;
  std::map<std::string, Time> pending_resume_;

  // Announcements: at most kAnnouncers at once; the next one waits in Announce for one
  // to end, so a sweep never runs far ahead of what it tells.
  static constexpr int kAnnouncers = 4;
  std::mutex announce_mu_;
  std::condition_variable announce_cv_;
  int announcing_ = 0;  // given to the group and not yet ended
  void EndAnnouncement();
  pellix::executor::Pool announcers_{{.name = "wormAnnounce", .workers = kAnnouncers, .max_queued = kAnnouncers}};
  pellix::executor::TaskGroup announcements_{announcers_};

  std::chrono::steady_clock::time_point next_sweep_{};  // the sweeps' beat, on the ticker's runs
  pellix::executor::Ticker ticker_;                     // last: stopped first
};

}  // namespace tavix::worm
