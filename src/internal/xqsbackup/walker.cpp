/*
 * Walks one drive's folder tree and stores it by content hash: file bytes as blobs, folder
 * listings as trees that name their children by hash. WalkDrive builds a Walker; its Run loads the
 * earlier snapshot's root tree and recurses through WalkDir, which hands regular files to worker
 * threads and walks subfolders on the calling thread. A folder's tree is encoded after its
 * children are done, since it carries their hashes and totals. The earlier trees travel down as
 * cursors, so an unchanged file reuses its old hash without being read. Slots bound the queued
 * work, and a terminal cloud error cancels the shared context and so ends the walk.
 */
#include "internal/xqsbackup/walker.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "internal/xqsbackup/locks.h"
#include "internal/xqsbackup/meta.h"
#include "internal/xqsbackup/verified.h"
#include "pellix/fileio/beneath.h"
#include "pellix/fileio/fd.h"
#include "pellix/thread/wait_group.h"
#include "pkg/tvorm/codec.h"
#include "pellix/clock/utc.h"

namespace tavix::xqsbackup {

// A false return means no slot was taken, so the caller must not call Release for it.
bool Slots::Acquire(const pellix::Context& ctx) {
  std::unique_lock lock(mu_);
  if (!pellix::Wait(ctx, cv_, lock, [&] { return free_ > 0; })) return false;
  // The wait can succeed on a context that has ended as well; the slot is then left for others and
  // the count stays as it was.
  if (ctx.Done()) return false;
  --free_;
  return true;
}

void Slots::Release() {
  {
    std::lock_guard lock(mu_);
    ++free_;
  }
  // Notifying after the inner scope closes lets the woken thread take the mutex without first
  // blocking on this one.
  cv_.notify_one();
}

// Purely lexical, the disk is not consulted. With root "/data", "/data/a/b" gives "/a/b", while
// "/data" itself and a path outside the root such as "/etc" both give "/".
std::string DriveRelPath(const std::string& root, const std::string& path) {
  const auto rel = std::filesystem::path(path).lexically_relative(std::filesystem::path(root)).string();
  // The slash in "../" matters: an entry in the root named "..a" is a real child and keeps its own
  // path.
  if (rel.empty() || rel == "." || rel == ".." || rel.starts_with("../")) return "/";
  return "/" + rel;
}

// Accepts what lies below a scope entry and also the folders above it, since the walk has to pass
// through those to get there. With scope {"/a/b"}, "/a/b/c" and "/a" are in, "/a/bc" and "/x" are
// out. An empty scope means the whole drive.
bool InScope(const std::vector<std::string>& scope, const std::string& rel) {
  if (scope.empty()) return true;
  for (const auto& s : scope) {
    if (rel == s) return true;
    // The character after the prefix must be a slash, or "/a/bc" would count as lying below
    // "/a/b".
    if (s == "/" || (rel.size() > s.size() && rel.starts_with(s) && rel[s.size()] == '/')) return true;
    // The same test with the roles swapped: rel is an ancestor of the scope entry.
    if (rel == "/" || (s.size() > rel.size() && s.starts_with(rel) && s[rel.size()] == '/')) return true;
  }
  return false;
}

namespace {

using SteadyClock = std::chrono::steady_clock;

// A regular file opened without following a link in its place and without blocking on
// a special file swapped in after its lstat.
// `shown` names the file in errors; `name` is opened relative to the folder `dir`.
pellix::Result<pellix::fileio::UniqueFd> OpenRegularAt(int dir, const std::string& name, const std::string& shown,
                                                       struct stat* st) {
  pellix::fileio::UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return pellix::Fail(pellix::Wrapf(SysError(errno), "open {}", shown));
  // The check is made on the open descriptor, so it describes the file that will be read, whatever
  // the name points to by now.
  if (::fstat(fd.get(), st) != 0 || !S_ISREG(st->st_mode)) return pellix::Failf("open {}: not a regular file", shown);
  return fd;
}

// Reads from the descriptor's current offset to the end in 64 KiB pieces and leaves the offset
// there, so a caller that reads the file again must seek back first. Cancellation is noticed
// between two reads.
pellix::Result<std::string> HashFd(const pellix::Context& ctx, int fd) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return pellix::Failf("sha256: init failed");
  std::vector<unsigned char> buf(64 * 1024);
  for (;;) {
    if (ctx.Done()) return pellix::Fail(ctx.Err());
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A signal cut the read short before it moved data; the same read is simply repeated.
      if (errno == EINTR) continue;
      return pellix::Fail(SysError(errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<std::size_t>(n));
  }
  std::array<std::uint8_t, 32> digest{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest.data(), &len);
  return ShaHex(digest);
}

// Kept as a sentinel so that both the reading and the upload paths report a changed file as the
// same error.
const pellix::Sentinel kFileChanged{"file changed while it was read"};

// A file's whole content, read once.
struct HeldBytes {
  std::unique_ptr<char[]> data;
  std::size_t size = 0;
  [[nodiscard]] std::string_view View() const { return {data.get(), size}; }
};
using HeldPtr = std::shared_ptr<const HeldBytes>;

std::string Sha256Hex(std::string_view bytes) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha256(), nullptr);
  return ShaHex(digest);
}

// The whole file into memory; `size` is its listed size. More or fewer bytes than that
// mean the file changed since it was listed.
pellix::Result<HeldPtr> ReadWhole(const pellix::Context& ctx, int fd, std::int64_t size) {
  auto held = std::make_shared<HeldBytes>();
  const std::size_t room = static_cast<std::size_t>(size) + 1;  // one byte more shows a file that grew
  // The buffer is left unfilled because just the bytes that were read are ever exposed, through
  // size.
  held->data = std::make_unique_for_overwrite<char[]>(room);
  std::size_t got = 0;
  // Ends on a full buffer or at end of file. For a listed size of 10 the room is 11: reading 11
  // bytes shows growth, reading 9 shows a cut, and both fail below. An empty file has room 1,
  // reads 0 and passes.
  while (got < room) {
    if (ctx.Done()) return pellix::Fail(ctx.Err());
    const ssize_t n = ::read(fd, held->data.get() + got, room - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return pellix::Fail(SysError(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != static_cast<std::size_t>(size)) return pellix::Fail(pellix::Error(kFileChanged));
  held->size = got;
  return HeldPtr(std::move(held));
}

// Whether a file still is what was listed: the same file, size and times. Any write
// moves ctime, so bytes read between two equal stats are the bytes that were listed.
bool SameFileState(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// A path that reaches `name` inside the open folder `dir` through the descriptor, for the
// calls that only take paths: no folder on the way can be swapped for a link. An empty
// name stands for the folder itself.
std::string AnchoredPath(int dir, const std::string& name) {
  // An empty name becomes "." so that the path resolves to the folder behind the descriptor and
  // not to the link in /proc.
  return fmt::format("/proc/self/fd/{}/{}", dir, name.empty() ? std::string(".") : name);
}

// Reads a descriptor its caller keeps open.
class FileSource final : public xqs::ReadSeeker {
 public:
  // The offset belongs to the descriptor, so reads and seeks here move it for everyone else who
  // uses the same one.
  explicit FileSource(int fd) : fd_(fd) {}
  pellix::Result<std::size_t> Read(std::span<std::byte> buf) override {
    for (;;) {
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return pellix::Fail(SysError(errno));
    }
  }
  pellix::Result<std::int64_t> Seek(std::int64_t offset, xqs::Whence whence) override {
    const int w = whence == xqs::Whence::kStart ? SEEK_SET : whence == xqs::Whence::kCurrent ? SEEK_CUR : SEEK_END;
    const off_t pos = ::lseek(fd_, offset, w);
    if (pos < 0) return pellix::Fail(SysError(errno));
    return static_cast<std::int64_t>(pos);
  }

 private:
  int fd_;
};

// Worker threads fed by a queue; the callers bound the queue with slots.
class TaskPool {
 public:
  explicit TaskPool(int workers) {
    // At least one thread is started, otherwise submitted tasks would wait for ever.
    for (int i = 0; i < std::max(workers, 1); ++i) threads_.emplace_back([this] { Loop(); });
  }
  // Tasks already queued still run: workers leave only once the queue is empty, and the joins wait
  // for that. Code that counts on a task to release a slot or finish a group is therefore not left
  // hanging.
  ~TaskPool() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void Submit(std::function<void()> task) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(task));
    }
    cv_.notify_one();
  }

 private:
  void Loop() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return closing_ || !queue_.empty(); });
        // Being awake with an empty queue can only mean that the pool is closing.
        if (queue_.empty()) return;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      // Runs outside the lock, so that other workers can take tasks and a task may take long
      // without blocking Submit.
      task();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

using TaskGroup = pellix::thread::WaitGroup;

// Counters for the closing log line. They are atomics because worker threads and the walking
// thread add to them without a lock. Times are summed over threads and nested folders' threads run
// side by side, so a sum can exceed the wall time.
struct Profile {
  std::atomic<std::int64_t> hash_nanos{0}, stat_nanos{0}, upload_nanos{0}, open_nanos{0}, tree_nanos{0},
      descend_nanos{0}, walk_dir_count{0}, file_count{0}, tree_uploaded{0}, blob_uploaded{0}, blob_deduped{0},
      blob_already_on_cloud{0}, reuse_hit{0}, tree_reused{0};
};

// Adds the time from its construction to the end of its scope, so early returns inside the scope
// are measured too.
class Timed {
 public:
  explicit Timed(std::atomic<std::int64_t>& into) : into_(into), start_(SteadyClock::now()) {}
  ~Timed() { into_.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - start_).count()); }
  Timed(const Timed&) = delete;
  Timed& operator=(const Timed&) = delete;

 private:
  std::atomic<std::int64_t>& into_;
  SteadyClock::time_point start_;
};

// Whole milliseconds, rounded down: 1'999'999 ns gives 1.
std::int64_t Ms(const std::atomic<std::int64_t>& nanos) { return nanos.load() / 1'000'000; }

// One directory of the earlier snapshot.
struct Cursor {
  std::map<std::string, TreeNode, std::less<>> children;
  std::string sha;
};
using CursorPtr = std::shared_ptr<const Cursor>;

CursorPtr CursorOf(const Tree& tree, std::string sha) {
  auto c = std::make_shared<Cursor>();
  // emplace keeps the first node if a tree should hold the same name twice.
  for (const auto& n : tree.nodes) c->children.emplace(n.name, n);
  c->sha = std::move(sha);
  return c;
}

// One prefetch of a child folder's earlier tree; `done` is set once, after `cursor`.
struct SubtreeFetch {
  std::string name;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  CursorPtr cursor;
  // The shared state is set under the lock, so a waiter that comes later finds done already true
  // and returns at once. A null cursor is a valid result and means that nothing was fetched.
  void Finish(CursorPtr c) {
    std::lock_guard lock(mu);
    cursor = std::move(c);
    done = true;
    cv.notify_all();
  }
  CursorPtr Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
    return cursor;
  }
};

// The prefetches of one folder's children, used by the walking thread only.
struct Prefetcher {
  CursorPtr cursor;
  std::deque<std::string> to_fetch;
  std::deque<std::shared_ptr<SubtreeFetch>> pending;
};

// Bounds both the prefetches in flight for one folder and, through the size of the prefetch pool,
// the threads that run them.
inline constexpr std::size_t kMaxPendingPrefetch = 16;
// A budget in tree entries for the whole walk. It is a soft limit: it is tested before a fetch and
// charged after it, so fetches running together can pass it.
inline constexpr std::int64_t kMaxPriorHeld = 180'000;

// The one hash serves twice: it forms the object's key and is what FetchVerified is given to check
// the body against.
pellix::Result<Tree> DownloadTreeBlob(const pellix::Context& ctx, xqs::CloudStorage& cloud, const Uuid& task,
                                      const std::string& sha, std::int64_t cap) {
  auto key = TreeKey(sha, task);
  if (!key) return pellix::Fail(key.error());
  auto body = FetchVerified(ctx, cloud, *key, 0, cap, sha);
  if (!body) return pellix::Fail(body.error());
  return ParseTree(*body);
}

const pellix::Sentinel kErrSnapshotNotFound{"xqsbackup: snapshot not found", pellix::Kind::kNotFound};

// Turns line breaks into spaces, so that a file name containing one cannot spread an error log
// entry over two lines.
std::string SanitizeLine(std::string text) {
  for (auto& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

// A path that ends in a slash gives an empty name; one without a slash is returned whole.
std::string BaseName(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Avoids a doubled slash when the folder is the root: "/" and "a" give "/a".
std::string JoinPath(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

using ReachKey = std::pair<std::uint8_t, std::array<std::uint8_t, 32>>;

// A blob goes from kPending to kStored or kFailed. A failed one may become kPending again when
// another file with the same content comes up.
enum class BlobState : std::uint8_t { kPending, kStored, kFailed };

class Walker {
 public:
  // Each pool has as many threads as its slots have capacity, so a task that holds a slot need not
  // queue behind others of its kind from this walk. The params are kept by reference and must
  // outlive the walker.
  Walker(const pellix::Context& ctx, const WalkParams& p)
      : p_(p), walk_(pellix::WithCancel(ctx)), files_(p.blob_slots->Capacity()), trees_(p.tree_slots->Capacity()) {}
  // The context is cancelled before the members go, so tasks still running see the end while the
  // pools are being joined.
  ~Walker() { walk_.second(); }

  pellix::Result<DriveWalkResult> Run();

 private:
  // Without a tree the folder could not be read; that has been recorded already and the parent
  // just leaves it out. A failed Result instead means that the folder's tree could not be
  // completed.
  struct Outcome {
    std::optional<Tree> tree;
    std::string sha;
  };
  // The result for one directory entry. Both fields stay empty for an entry that is left out
  // without counting as a failure of its own here.
  struct EntrySlot {
    std::optional<TreeNode> node;
    std::optional<pellix::Error> err;
  };

  const pellix::Context& Ctx() const { return walk_.first; }
  CursorPtr LoadPriorRootCursor();
  std::optional<std::string> SubtreeSha(const CursorPtr& cursor, const std::string& name) const;
  CursorPtr FetchSubtree(const CursorPtr& cursor, const std::string& name, std::int64_t cap);
  void TopUp(Prefetcher& pf);
  CursorPtr Descend(Prefetcher& pf, const std::string& name);
  // Walks the folder `name` inside the open folder `parent` (the drive root itself when
  // parent is -1); `own` is its listed lstat, which the opened folder must still match.
  pellix::Result<Outcome> WalkDir(int parent, const std::string& name, const std::string& path,
                                  const struct stat* own, const CursorPtr& cursor);
  pellix::Result<std::optional<TreeNode>> HandleEntry(int dir, const std::string& path, const std::string& name,
                                                      const struct stat& st, const CursorPtr& cursor,
                                                      Prefetcher* pf);
  pellix::Result<TreeNode> HandleFile(int dir, const std::string& path, const std::string& name,
                                      const struct stat& st, const CursorPtr& cursor);
  // `held` is the file's content when it was read whole, else null (the file is read again).
  pellix::Status UploadBlobIfNew(int fd, const struct stat& listed, const std::string& sha, std::int64_t size,
                                 HeldPtr held);
  pellix::Status UploadTreeIfNew(const std::string& sha, std::string bytes, const Tree& tree, const CursorPtr& cursor);
  bool ReserveBlob(const std::string& sha);
  void FinishBlob(const std::string& sha, bool stored);
  void RecordReachLocked(ReachEntryType type, const std::string& sha);
  void WarnLocked(std::string kind, std::string path, std::string text);
  void Warn(std::string kind, std::string path, std::string text) {
    std::lock_guard lock(mu_);
    WarnLocked(std::move(kind), std::move(path), std::move(text));
  }
  void RecordFailed(const std::string& path, const pellix::Error& err);
  void RecordFatal(const pellix::Error& err);
  void RecordTreeErr(const pellix::Error& err);
  void RecordItem(std::int64_t size);
  void LogProfile(SteadyClock::time_point start);
  std::string DriveText() const { return tvorm::ToString(p_.drive_id); }

  const WalkParams& p_;
  std::pair<pellix::Context, pellix::CancelFunc> walk_;
  Profile stats_;
  TaskGroup tree_wg_;
  std::mutex tree_err_mu_;
  std::optional<pellix::Error> tree_first_err_;
  // Guards the visited sets, the reach list and result_. Methods whose names end in Locked expect
  // it to be held, and it is not recursive, so they must not be reached through Warn.
  std::mutex mu_;
  std::condition_variable_any blob_cv_;
  // Hashes of trees this walk has handled, whether uploaded, being uploaded or reused.
  std::set<std::string, std::less<>> visited_tree_;
  std::map<std::string, BlobState, std::less<>> visited_blob_;
  // Shadows reach_ to keep it free of duplicates, while the vector keeps the order of first sight.
  std::set<ReachKey> in_reach_;
  std::vector<ReachEntry> reach_;
  DriveWalkResult result_;
  std::mutex fatal_mu_;
  std::optional<pellix::Error> fatal_err_;
  std::atomic<std::int64_t> prior_held_{0};  // entries of prefetched trees; only grows
  // Declared last so that their threads end before anything they use goes.
  TaskPool files_;
  TaskPool trees_;
  TaskPool prefetches_{static_cast<int>(kMaxPendingPrefetch)};
};

// Picks the task's snapshot with the highest version that is not marked failed, and returns the
// root tree it holds for this drive. Every problem on the way yields null: the walk then hashes
// all files, which is slower but gives the same kind of backup.
CursorPtr Walker::LoadPriorRootCursor() {
  const auto& ctx = Ctx();
  auto& cloud = *p_.cloud;
  auto ids = ListSnapshotIDsForTask(ctx, cloud, p_.task_id);
  std::optional<Uuid> best;
  std::uint64_t best_version = 0;
  std::optional<pellix::Error> probe_err;
  if (!ids) {
    probe_err = ids.error();
  } else {
    for (const auto& id : *ids) {
      auto st = cloud.StatObject(ctx, SnapshotManifestKey(p_.task_id, id));
      if (!st) {
        // One failed probe gives up the whole search, since a choice among the remaining snapshots
        // could miss the newest.
        probe_err = st.error();
        break;
      }
      // An id whose manifest object is not there cannot serve as a base.
      if (!st->found) continue;
      const auto& info = st->info.file_info;
      if (auto it = info.find(std::string(kTaskStatusMeta)); it != info.end() && it->second == kDriveStatusFailed) {
        continue;
      }
      std::uint64_t version = 0;
      if (auto it = info.find(std::string(kVersionIDMeta)); it != info.end()) {
        const auto& t = it->second;
        // A value that is not a number or does not fit counts as version 0. Trailing text is
        // ignored, so "12x" reads as 12.
        if (std::from_chars(t.data(), t.data() + t.size(), version).ec != std::errc{}) version = 0;
      }
      // The test on best lets a snapshot of version 0 be chosen when there is no other; among
      // equal versions the first one listed stays.
      if (!best || version > best_version) {
        best = id;
        best_version = version;
      }
    }
  }
  if (probe_err) {
    p_.logger->Debug("xqsbackup writer: prior tree probe failed for drive {}: {} (full-hash fallback)", DriveText(),
                     *probe_err);
    return nullptr;
  }
  if (!best) return nullptr;
  auto body = StatAndDownloadVerifiedByHeader(ctx, cloud, SnapshotManifestKey(p_.task_id, *best), kMetaObjectCap,
                                              kErrSnapshotNotFound);
  // Folds a failed download and a failed parse into one Result, so both end in the same log line.
  pellix::Result<Snapshot> manifest = body ? ParseSnapshot(*body) : pellix::Result<Snapshot>(pellix::Fail(body.error()));
  if (!manifest) {
    p_.logger->Debug("xqsbackup writer: prior manifest fetch {} failed: {} (full-hash fallback)",
                     tvorm::ToString(*best), manifest.error());
    return nullptr;
  }
  std::string ref;
  if (manifest->drives) {
    for (const auto& d : *manifest->drives) {
      if (d.drive_id == p_.drive_id) {
        ref = d.root_tree_id;
        break;
      }
    }
  }
  // The chosen snapshot does not contain this drive or names no root tree for it.
  if (ref.empty()) return nullptr;
  auto sha = DecodeShaRef(ref);
  if (!sha) return nullptr;
  auto tree = DownloadTreeBlob(ctx, cloud, p_.task_id, *sha, kTreeCap);
  if (!tree) {
    p_.logger->Debug("xqsbackup writer: prior root tree fetch {} failed: {} (full-hash fallback)", *sha, tree.error());
    return nullptr;
  }
  return CursorOf(*tree, *sha);
}

// Gives nothing when there is no earlier folder, when the name is new, when it was not a folder
// then, or when its reference does not decode. Callers treat all of these as "no earlier tree".
std::optional<std::string> Walker::SubtreeSha(const CursorPtr& cursor, const std::string& name) const {
  if (!cursor) return std::nullopt;
  auto it = cursor->children.find(name);
  if (it == cursor->children.end() || it->second.type != kNodeTypeDir) return std::nullopt;
  auto sha = DecodeShaRef(it->second.subtree);
  if (!sha) return std::nullopt;
  return *sha;
}

// Failure is logged and returned as null, never as an error: the child folder is then walked
// without a base and its files are hashed in full.
CursorPtr Walker::FetchSubtree(const CursorPtr& cursor, const std::string& name, std::int64_t cap) {
  auto sha = SubtreeSha(cursor, name);
  if (!sha) return nullptr;
  auto tree = DownloadTreeBlob(Ctx(), *p_.cloud, p_.task_id, *sha, cap);
  if (!tree) {
    p_.logger->Debug("xqsbackup writer: fetch prior tree \"{}\" ({}): {}", name, *sha, tree.error());
    return nullptr;
  }
  return CursorOf(*tree, *sha);
}

// Refills the window of running prefetches from the front of to_fetch. Both queues stay in
// ascending name order, which Descend relies on.
void Walker::TopUp(Prefetcher& pf) {
  while (pf.pending.size() < kMaxPendingPrefetch && !pf.to_fetch.empty()) {
    auto fetch = std::make_shared<SubtreeFetch>();
    fetch->name = std::move(pf.to_fetch.front());
    pf.to_fetch.pop_front();
    pf.pending.push_back(fetch);
    // The task holds its own references to the fetch and the cursor, so neither depends on the
    // Prefetcher it came from.
    prefetches_.Submit([this, fetch, cursor = pf.cursor] {
      // Prefetches share these slots with tree uploads, so both together stay within one limit.
      if (!p_.tree_slots->Acquire(Ctx())) {
        // Finish has to be called even when nothing was fetched; otherwise Descend or the folder's
        // drain would wait for ever.
        fetch->Finish(nullptr);
        return;
      }
      CursorPtr got;
      // With the budget spent the fetch ends as null, and Descend loads the tree itself once the
      // walk gets to that folder.
      if (prior_held_.load() < kMaxPriorHeld) {
        got = FetchSubtree(cursor, fetch->name, kTreePrefetchCap);
        if (got) prior_held_.fetch_add(static_cast<std::int64_t>(got->children.size()));
      }
      p_.tree_slots->Release();
      fetch->Finish(std::move(got));
    });
  }
}

// Returns the earlier tree of one child folder. The walk visits names in ascending order, so a
// pending fetch with a smaller name will not be asked for again and is dropped: with a, c, d
// pending, a call for "c" discards a and takes c.
CursorPtr Walker::Descend(Prefetcher& pf, const std::string& name) {
  if (!pf.cursor) return nullptr;
  TopUp(pf);
  while (!pf.pending.empty() && pf.pending.front()->name < name) {
    // Waiting before the drop keeps the number of running fetches per folder within the window, as
    // a dropped one makes room for the next.
    pf.pending.front()->Wait();
    pf.pending.pop_front();
    TopUp(pf);
  }
  if (!pf.pending.empty() && pf.pending.front()->name == name) {
    auto fetch = pf.pending.front();
    pf.pending.pop_front();
    TopUp(pf);
    if (auto got = fetch->Wait()) return got;
    // Skipped (budget spent, walk ending) or failed: fetched here with the full cap.
  }
  // Also reached by folders that were never queued, for example because the listing gave no type
  // for them.
  return FetchSubtree(pf.cursor, name, kTreeCap);
}

// The list holds at most kMaxDriveWarnings real entries plus one closing note. Adding the note
// lifts the size above the limit, so neither branch matches from then on. The caller holds mu_.
void Walker::WarnLocked(std::string kind, std::string path, std::string text) {
  auto& w = result_.warnings;
  if (w.size() < kMaxDriveWarnings) {
    w.push_back(SnapshotWarning{std::move(kind), p_.drive_id, std::move(path), std::move(text)});
  } else if (w.size() == kMaxDriveWarnings) {
    w.push_back(SnapshotWarning{
        "warnings_truncated", Uuid{}, "",
        fmt::format("warnings truncated at {} entries; failed_count carries the true tally", kMaxDriveWarnings)});
  }
}

// Sorts an entry's error into one of three: a terminal cloud error ends the walk, an error caused
// by the ending walk is ignored, and anything else drops this one entry while the walk goes on.
void Walker::RecordFailed(const std::string& path, const pellix::Error& err) {
  if (IsTerminalCloudErr(err)) {
    RecordFatal(err);
    return;
  }
  // Entries cut short by the end of the walk are no failures of their own: the walk
  // fails as a whole and its result is dropped, so they reach neither log nor list.
  if (Ctx().Done() && (pellix::Is(err, pellix::kCanceled) || pellix::Is(err, pellix::kDeadlineExceeded))) return;
  const std::string text = err.message();
  {
    std::lock_guard lock(mu_);
    // The count grows for each failure, while the warnings and the sample below are capped.
    ++result_.failed_count;
    WarnLocked("file_dropped", path, text);
    if (result_.failed_sample.size() < kMaxFailedSample) result_.failed_sample.push_back(FailedItem{path, text});
  }
  // Logging is done after the lock is released, so slow log output does not hold up the other
  // workers.
  p_.logger->Error("xqsbackup: item dropped from backup: path={}: {}", path, text);
  if (p_.error_log != nullptr) {
    const std::tm now = pellix::clock::UtcTm(std::chrono::system_clock::now());
    p_.error_log->Log("{:%Y-%m-%d %H:%M:%S} ({}, {}): {}", now, SanitizeLine(path), SanitizeLine(BaseName(path)),
                      SanitizeLine(text));
  }
}

// The first error is kept because those that follow tend to be mere results of the cancellation.
// Do not call this with fatal_mu_ held.
void Walker::RecordFatal(const pellix::Error& err) {
  {
    std::lock_guard lock(fatal_mu_);
    if (!fatal_err_) fatal_err_ = err;
  }
  // Cancelling the context makes the loops, slot waits and cloud calls of all threads end early.
  walk_.second();
  // Wakes threads in ReserveBlob that wait for another file's upload, so that they notice the
  // ended context.
  blob_cv_.notify_all();
}

// Unlike a failed file, a failed tree cannot just be left out: its parent already names its hash.
// The error is kept and makes Run fail after the walk, even if it was not terminal.
void Walker::RecordTreeErr(const pellix::Error& err) {
  if (IsTerminalCloudErr(err)) RecordFatal(err);
  std::lock_guard lock(tree_err_mu_);
  if (!tree_first_err_) tree_first_err_ = err;
}

// Called once for each file that gets a node, whether it was reused or had to be read.
void Walker::RecordItem(std::int64_t size) {
  {
    std::lock_guard lock(mu_);
    ++result_.item_count;
    result_.total_size += size;
  }
  if (p_.tracker != nullptr) {
    p_.tracker->bytes.fetch_add(size);
    p_.tracker->items.fetch_add(1);
  }
}

void Walker::RecordReachLocked(ReachEntryType type, const std::string& sha) {
  auto bytes = ShaBytes(sha);
  // A hash that does not decode is logged and left out of the reach list; the walk goes on.
  if (!bytes) {
    p_.logger->Error("xqsbackup walker: malformed {} sha \"{}\": {}", type == ReachEntryType::kBlob ? "content" : "tree",
                     sha, pellix::Wrap(bytes.error(), "decode sha hex"));
    return;
  }
  if (in_reach_.emplace(static_cast<std::uint8_t>(type), *bytes).second) reach_.push_back(ReachEntry{type, *bytes});
}

// True when the caller is to store the blob; false when it is stored or found already.
// A blob whose first upload in this walk is still running is waited for, and one whose
// upload failed is tried again, so no node refers to a blob that was never stored.
bool Walker::ReserveBlob(const std::string& sha) {
  std::unique_lock lock(mu_);
  // Recorded before the outcome is known and also for duplicates, which in_reach_ filters out.
  RecordReachLocked(ReachEntryType::kBlob, sha);
  for (;;) {
    auto it = visited_blob_.find(sha);
    if (it == visited_blob_.end() || it->second == BlobState::kFailed) {
      // Claims the hash while the lock is held, so of two files with equal content just one starts
      // to upload. If that upload fails, the waiting one finds kFailed here and takes over.
      visited_blob_[sha] = BlobState::kPending;
      return true;
    }
    if (it->second == BlobState::kStored) {
      stats_.blob_deduped.fetch_add(1);
      return false;
    }
    if (!pellix::Wait(Ctx(), blob_cv_, lock, [&] { return visited_blob_[sha] != BlobState::kPending; })) {
      return true;  // the walk ends; the caller's own calls fail on the ended context
    }
  }
}

// Ends the claim made by a ReserveBlob that returned true. Skipping it would leave files with the
// same content waiting on kPending.
void Walker::FinishBlob(const std::string& sha, bool stored) {
  {
    std::lock_guard lock(mu_);
    visited_blob_[sha] = stored ? BlobState::kStored : BlobState::kFailed;
  }
  blob_cv_.notify_all();
}

// Stores a file's bytes under their hash unless they are there already. Ok means that a node may
// refer to the blob; on an error the hash is marked failed, so the next file with this content
// tries again.
pellix::Status Walker::UploadBlobIfNew(int fd, const struct stat& listed, const std::string& sha, std::int64_t size,
                                       HeldPtr held) {
  if (!ReserveBlob(sha)) return pellix::Ok();
  bool stored = false;
  // Reports the outcome on every return path. stored starts as false and turns true only where the
  // object is known to exist, so an early return counts as failed.
  struct Finish {
    Walker* w;
    const std::string& sha;
    bool& stored;
    ~Finish() { w->FinishBlob(sha, stored); }
  } finish{this, sha, stored};

  auto key = BlobKey(sha, p_.task_id);
  if (!key) return pellix::Fail(key.error());
  {
    Timed t(stats_.stat_nanos);
    auto st = p_.cloud->StatObject(Ctx(), *key);
    // An error from the stat is not fatal: it falls through to the upload, which either works or
    // brings up the real problem.
    if (st && st->found) {
      stats_.blob_already_on_cloud.fetch_add(1);
      stored = true;
      return pellix::Ok();
    }
  }
  // Bytes read again from the file are hashed again as they are sent: the object holds
  // what was sent, and only bytes of this hash may be stored under it. Held bytes are the
  // hashed bytes themselves.
  std::shared_ptr<SentDigest> sent;
  std::shared_ptr<xqs::ReadSeeker> source;
  if (held) {
    struct HeldSource final : xqs::ReadSeeker {
      explicit HeldSource(HeldPtr b) : bytes(std::move(b)), reader(bytes->View()) {}
      pellix::Result<std::size_t> Read(std::span<std::byte> buf) override { return reader.Read(buf); }
      pellix::Result<std::int64_t> Seek(std::int64_t offset, xqs::Whence whence) override {
        return reader.Seek(offset, whence);
      }
      // Declared before reader, because members are initialised in this order and reader views the
      // memory that bytes keeps alive.
      HeldPtr bytes;
      BytesReader reader;
    };
    source = std::make_shared<HeldSource>(std::move(held));
  } else {
    // Hashing left the offset at the end of the file; without the rewind the upload would send
    // nothing.
    if (::lseek(fd, 0, SEEK_SET) < 0) return pellix::Fail(pellix::Wrap(SysError(errno), "rewind for upload"));
    sent = std::make_shared<SentDigest>(std::make_shared<FileSource>(fd));
    source = sent;
  }
  ProgressTracker* tracker = p_.tracker;
  auto counted = eta::NewStreamCounter(source, [tracker](std::int64_t n) { AddStreamed(tracker, n); });
  pellix::Status up;
  {
    Timed t(stats_.upload_nanos);
    up = p_.cloud->Upload(Ctx(), *key, *counted, BlobMetadata(sha, size));
  }
  // Takes back exactly what this stream counted, whether the upload worked or not, so a failed one
  // leaves no remainder in inflight.
  if (tracker != nullptr) tracker->inflight.fetch_sub(counted->Counted());
  if (!up) {
    auto err = pellix::Wrapf(up.error(), "upload {}", *key);
    if (IsTerminalCloudErr(err)) RecordFatal(err);
    return pellix::Fail(err);
  }
  // Bytes written while they were sent are not the bytes hashed: the object goes again,
  // so no later walk finds other bytes stored under this hash. What was sent is known
  // from its own digest; the file's state also tells of a change the reads did not see.
  struct stat after{};
  if ((sent && sent->Digest(size) != sha) || ::fstat(fd, &after) != 0 || !SameFileState(listed, after)) {
    // If the delete fails as well, that is logged and the file is still reported as changed.
    if (auto del = p_.cloud->DeleteObject(Ctx(), *key); !del) {
      p_.logger->Error("xqsbackup walker: delete {} of a file changed during its upload: {}", *key, del.error());
    }
    return pellix::Fail(pellix::Error(kFileChanged));
  }
  stored = true;
  stats_.blob_uploaded.fetch_add(1);
  if (tracker != nullptr) tracker->uploaded.fetch_add(size);
  return pellix::Ok();
}

// Queues the upload of a folder's encoded tree and returns without waiting for it. Ok therefore
// does not mean stored: later failures arrive through RecordTreeErr, and Run checks for them once
// tree_wg_ is done.
pellix::Status Walker::UploadTreeIfNew(const std::string& sha, std::string bytes, const Tree& tree,
                                       const CursorPtr& cursor) {
  {
    std::lock_guard lock(mu_);
    // Comes before the early returns, so trees that are reused or seen twice are still listed as
    // part of this snapshot.
    RecordReachLocked(ReachEntryType::kTree, sha);
    // Two folders with identical content have the same hash and need one upload. If that one
    // fails, the whole walk fails, so the second need not wait for it.
    if (!visited_tree_.insert(sha).second) return pellix::Ok();
  }
  // The folder's encoding equals the earlier one bit for bit, and that tree was downloaded from
  // storage, so there is nothing to send.
  if (cursor && cursor->sha == sha) {
    stats_.tree_reused.fetch_add(1);
    return pellix::Ok();
  }
  auto key = TreeKey(sha, p_.task_id);
  if (!key) return pellix::Fail(key.error());
  // Needs the encoded bytes and so has to run before they are moved into body.
  auto meta = TreeMetadata(tree, bytes);
  // Taken on the walking thread: with all slots in use the walk pauses here, which limits how many
  // encoded trees are held in memory.
  if (!p_.tree_slots->Acquire(Ctx())) return pellix::Fail(Ctx().Err());
  // Added before the task is queued, so that Run's wait cannot pass between the two.
  tree_wg_.Add();
  // Held by pointer because std::function copies its target; a copy then shares the text and does
  // not duplicate it.
  auto body = std::make_shared<std::string>(std::move(bytes));
  trees_.Submit([this, key = *key, meta = std::move(meta), body] {
    BytesReader reader(*body);
    pellix::Status st;
    {
      Timed t(stats_.tree_nanos);
      st = p_.cloud->Upload(Ctx(), key, reader, meta);
    }
    if (!st) {
      RecordTreeErr(pellix::Wrapf(st.error(), "upload {}", key));
    } else {
      stats_.tree_uploaded.fetch_add(1);
      if (p_.tracker != nullptr) p_.tracker->uploaded.fetch_add(static_cast<std::int64_t>(body->size()));
    }
    // Done comes last: once it is called, Run may go on to read the errors and counters set above.
    p_.tree_slots->Release();
    tree_wg_.Done();
  });
  return pellix::Ok();
}

// Produces a file's node by one of two routes. If the earlier node matches in size and times, its
// hash is taken over unread. Otherwise the file is opened, hashed and uploaded, and its state is
// compared with the listing after opening, after hashing and after sending.
pellix::Result<TreeNode> Walker::HandleFile(int dir, const std::string& path, const std::string& name,
                                            const struct stat& st, const CursorPtr& cursor) {
  stats_.file_count.fetch_add(1);
  auto base = NodeMetaFromInfoBase(&st);
  if (!base) return pellix::Fail(base.error());
  TreeNode node;
  static_cast<NodeMeta&>(node) = *base;
  node.name = name;
  node.type = std::string(kNodeTypeFile);
  node.size = st.st_size;
  if (cursor) {
    auto it = cursor->children.find(name);
    if (it != cursor->children.end()) {
      const TreeNode& prior = it->second;
      // All of type, size, mtime and ctime must match. A chmod moves ctime alone and so causes a
      // new read. An earlier ctime of 0 is accepted as a match, leaving size and mtime to decide.
      if (prior.type == kNodeTypeFile && prior.size == st.st_size && prior.mtime == base->mtime &&
          (prior.ctime == base->ctime || prior.ctime == 0)) {
        if (auto sha = DecodeShaRef(prior.content)) {
          // This route returns before EnrichMetaFromFS runs, so these fields are carried over from
          // the earlier node.
          node.btime = prior.btime;
          node.xattrs = prior.xattrs;
          node.xattrs_truncated = prior.xattrs_truncated;
          node.xattrs_truncated_count = prior.xattrs_truncated_count;
          {
            std::lock_guard lock(mu_);
            // Lets a later file with the same content skip its upload, as the earlier snapshot
            // refers to this blob already.
            visited_blob_[*sha] = BlobState::kStored;
            RecordReachLocked(ReachEntryType::kBlob, *sha);
          }
          stats_.reuse_hit.fetch_add(1);
          RecordItem(st.st_size);
          node.content = ShaRef(*sha);
          return node;
        }
      }
    }
  }
  EnrichMetaFromFS(AnchoredPath(dir, name), node);
  // One descriptor serves the hash and the upload; the file must stay what was listed
  // from the listing until its bytes are stored.
  struct stat opened{};
  // A placeholder that is overwritten inside the timed scope; it exists because the result is
  // needed after that scope ends.
  pellix::Result<pellix::fileio::UniqueFd> fd = pellix::Fail(pellix::Error("not opened"));
  {
    Timed t(stats_.open_nanos);
    fd = OpenRegularAt(dir, name, path, &opened);
  }
  if (!fd) return pellix::Fail(pellix::Wrap(fd.error(), "hash file"));
  // Catches a file replaced or written between the listing and the open, before any time goes into
  // hashing it.
  if (!SameFileState(st, opened)) return pellix::Fail(pellix::Wrap(pellix::Error(kFileChanged), "hash file"));
  pellix::Result<std::string> sha = pellix::Fail(pellix::Error("not hashed"));
  HeldPtr held;
  {
    Timed t(stats_.hash_nanos);
    // Small files are read once and uploaded from the same memory. Larger ones are hashed from
    // disk in pieces and read a second time for the upload, so they never sit in memory whole.
    if (st.st_size <= kReadOnceMax) {
      auto bytes = ReadWhole(Ctx(), fd->get(), st.st_size);
      if (bytes) {
        held = std::move(*bytes);
        sha = Sha256Hex(held->View());
      } else {
        sha = pellix::Fail(bytes.error());
      }
    } else {
      sha = HashFd(Ctx(), fd->get());
    }
  }
  if (!sha) return pellix::Fail(pellix::Wrap(sha.error(), "hash file"));
  struct stat hashed{};
  // Only if the state is still the listed one does the hash belong to the size and times put into
  // the node.
  if (::fstat(fd->get(), &hashed) != 0 || !SameFileState(st, hashed)) {
    return pellix::Fail(pellix::Wrap(pellix::Error(kFileChanged), "hash file"));
  }
  if (auto up = UploadBlobIfNew(fd->get(), st, *sha, st.st_size, std::move(held)); !up) {
    return pellix::Fail(pellix::Wrap(up.error(), "upload blob"));
  }
  RecordItem(st.st_size);
  node.content = ShaRef(*sha);
  return node;
}

// Turns one directory entry into a node. An empty optional means that the entry is left out and
// has been recorded already; an error is left for WalkDir to record. File tasks pass no
// Prefetcher, as that may be used by the walking thread alone.
pellix::Result<std::optional<TreeNode>> Walker::HandleEntry(int dir, const std::string& path, const std::string& name,
                                                            const struct stat& st, const CursorPtr& cursor,
                                                            Prefetcher* pf) {
  std::function<void()> end_item = [] {};
  // Folders are not announced as items, as their handling spans that of everything inside them.
  if (!S_ISDIR(st.st_mode)) end_item = BeginItem(p_.tracker, path);
  // Ends the item on each way out, including the error returns.
  struct EndItem {
    std::function<void()>& f;
    ~EndItem() { f(); }
  } end{end_item};

  if (S_ISREG(st.st_mode)) {
    auto node = HandleFile(dir, path, name, st, cursor);
    if (!node) return pellix::Fail(node.error());
    return std::optional<TreeNode>(std::move(*node));
  }
  auto base = NodeMetaFromInfoBase(&st);
  if (!base) return pellix::Fail(base.error());
  TreeNode node;
  static_cast<NodeMeta&>(node) = *base;
  node.name = name;
  if (S_ISDIR(st.st_mode)) {
    EnrichMetaFromFS(AnchoredPath(dir, name), node);
    CursorPtr child;
    {
      Timed t(stats_.descend_nanos);
      // The earlier tree is taken from the prefetch window where there is one, else fetched on the
      // spot.
      child = pf != nullptr ? Descend(*pf, name) : FetchSubtree(cursor, name, kTreeCap);
    }
    if (p_.tracker != nullptr) p_.tracker->items.fetch_add(1);
    auto sub = WalkDir(dir, name, path, &st, child);
    if (!sub) return pellix::Fail(sub.error());
    // The folder could not be read and WalkDir has recorded that, so the parent's tree simply
    // lacks it.
    if (!sub->tree) return std::optional<TreeNode>();
    node.type = std::string(kNodeTypeDir);
    node.subtree = ShaRef(sub->sha);
    // The folder's totals were summed up by its own WalkDir, so each level adds just its direct
    // children.
    node.item_count = sub->tree->self.item_count;
    node.size = sub->tree->self.size;
    return std::optional<TreeNode>(std::move(node));
  }
  if (S_ISLNK(st.st_mode)) {
    EnrichMetaFromFS(AnchoredPath(dir, name), node);
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(dir, name.c_str(), target.data(), target.size());
    if (n < 0) return pellix::Fail(pellix::Wrap(SysError(errno), "readlink"));
    // readlinkat writes no terminating zero; the returned length is the true end of the target.
    target.resize(static_cast<std::size_t>(n));
    node.type = std::string(kNodeTypeSymlink);
    node.target = NormalizeSymlinkTarget(p_.root_path, path, target);
    struct stat followed{};
    // Flags 0 make this call follow the link. Size is that of the regular file it leads to, and 0
    // for a dangling link or one to a folder.
    node.size = (::fstatat(dir, name.c_str(), &followed, 0) == 0 && S_ISREG(followed.st_mode)) ? followed.st_size : 0;
    return std::optional<TreeNode>(std::move(node));
  }
  // Sockets, pipes and devices end here: they count as failed entries and get no node.
  RecordFailed(path, pellix::Errorf("unsupported node type mode={}", ModeString(st.st_mode)));
  return std::optional<TreeNode>();
}

// Lists a folder, handles its entries, then encodes and queues its tree. A folder that cannot be
// opened or listed is recorded and returned as an empty Outcome, so its siblings go on; a failed
// Result is kept for a cancelled walk or a tree that could not be handed on.
pellix::Result<Walker::Outcome> Walker::WalkDir(int parent, const std::string& name, const std::string& path,
                                                const struct stat* own, const CursorPtr& cursor) {
  stats_.walk_dir_count.fetch_add(1);
  if (Ctx().Done()) return pellix::Fail(Ctx().Err());

  auto opened = parent < 0 ? pellix::fileio::OpenRoot(path) : pellix::fileio::OpenChildDir(parent, name);
  if (!opened) {
    RecordFailed(path, pellix::Wrap(opened.error(), "read dir"));
    return Outcome{};
  }
  const pellix::fileio::UniqueFd dir_fd = std::move(*opened);
  struct stat self_st{};
  if (::fstat(dir_fd.get(), &self_st) != 0) {
    RecordFailed(path, pellix::Wrap(SysError(errno), "read dir"));
    return Outcome{};
  }
  // Device and inode must be those seen by the parent's lstat, otherwise another folder has taken
  // the name since.
  if (own != nullptr && (own->st_dev != self_st.st_dev || own->st_ino != self_st.st_ino)) {
    RecordFailed(path, pellix::Wrap(pellix::Error(pellix::fileio::kLinkRefused), "read dir: folder replaced"));
    return Outcome{};
  }
  // The drive root has no parent listing, so its own fstat serves as the reference for its
  // metadata.
  if (own == nullptr) own = &self_st;

  std::vector<std::string> names;
  std::set<std::string> listed_dirs;
  {
    // closedir closes the descriptor it was given, while dir_fd is still needed for every child;
    // hence the duplicate.
    const int fd = ::dup(dir_fd.get());
    DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
    if (dir == nullptr) {
      // Saved first, because close may overwrite errno.
      const int e = errno;
      if (fd >= 0) ::close(fd);
      RecordFailed(path, pellix::Wrap(SysError(e), "read dir"));
      return Outcome{};
    }
    // readdir returns null both at the end and on error, and only errno tells them apart. It is
    // cleared before each call, since the work in the loop body may set it too.
    errno = 0;
    while (const dirent* d = ::readdir(dir)) {
      const std::string_view n(d->d_name);
      if (n != "." && n != "..") {
        names.emplace_back(n);
        // The type is merely a hint for prefetching. On file systems that do not report it the set
        // stays empty, and the fstatat below decides what an entry really is.
        if (d->d_type == DT_DIR) listed_dirs.emplace(n);
      }
      errno = 0;
    }
    const int e = errno;
    ::closedir(dir);
    // A listing that broke off is not used: a tree built from it would silently lack entries.
    if (e != 0) {
      RecordFailed(path, pellix::Wrap(SysError(e), "read dir"));
      return Outcome{};
    }
  }
  // A fixed order makes equal folders encode to equal bytes whatever order the disk returns, and
  // it is the order that Descend expects.
  std::sort(names.begin(), names.end());

  Prefetcher pf{.cursor = cursor};
  if (cursor) {
    for (const auto& n : names) {
      // Only folders the walk will enter and that have an earlier tree are worth fetching ahead.
      if (listed_dirs.contains(n) && InScope(p_.scope, DriveRelPath(p_.root_path, JoinPath(path, n))) &&
          SubtreeSha(cursor, n)) {
        pf.to_fetch.push_back(n);
      }
    }
  }
  // Frees the set before the recursion, so it is not held at every level of a deep tree.
  listed_dirs.clear();
  if (p_.after_list) p_.after_list(DriveRelPath(p_.root_path, path));
  // Prefetches never consumed end before this folder's state goes.
  struct DrainPrefetches {
    Prefetcher& pf;
    ~DrainPrefetches() {
      for (auto& f : pf.pending) f->Wait();
    }
  } drain{pf};

  // Sized once and never resized while tasks run, so each task can write to its own element
  // without a lock.
  std::vector<EntrySlot> slots(names.size());
  TaskGroup tasks;
  auto wait_tasks = [&] { tasks.Wait(); };
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (Ctx().Done()) {
      // Running tasks hold references to slots and tasks and use dir_fd, so even a cancelled
      // folder must wait for them before it returns.
      wait_tasks();
      return pellix::Fail(Ctx().Err());
    }
    const std::string child = JoinPath(path, names[i]);
    // Leaves both fields of the slot empty: an entry out of scope is neither a node nor a failure.
    if (!InScope(p_.scope, DriveRelPath(p_.root_path, child))) continue;
    struct stat st{};
    // The link itself is examined and not its target, so a link to a folder is stored as a link
    // and not walked.
    if (::fstatat(dir_fd.get(), names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      slots[i].err = pellix::Wrap(SysError(errno), "lstat");
      continue;
    }
    if (S_ISREG(st.st_mode)) {
      // Taken on the walking thread, so the queue cannot grow beyond the slots: in a folder with a
      // million files the loop pauses here until a task releases one.
      if (!p_.blob_slots->Acquire(Ctx())) {
        slots[i].err = Ctx().Err();
        continue;
      }
      tasks.Add();
      // The task runs before this folder's descriptor closes: the folder waits for its tasks.
      files_.Submit([this, &slots, &tasks, i, dir = dir_fd.get(), child, name = names[i], st, cursor] {
        auto node = HandleEntry(dir, child, name, st, cursor, nullptr);
        if (!node) {
          slots[i].err = node.error();
        } else {
          slots[i].node = std::move(*node);
        }
        p_.blob_slots->Release();
        // Must be the task's last step, because the folder may return and destroy slots and tasks
        // right after it.
        tasks.Done();
      });
      continue;
    }
    // Folders and links are handled on the walking thread. The recursion goes depth first while
    // this folder's files are still being hashed.
    auto node = HandleEntry(dir_fd.get(), child, names[i], st, cursor, &pf);
    if (!node) {
      slots[i].err = node.error();
    } else {
      slots[i].node = std::move(*node);
    }
  }
  wait_tasks();

  Tree tree;
  // Runs after all tasks are done, so failures are recorded in name order and the nodes stay
  // sorted. A failed entry is missing from the tree, but the tree is still stored.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (slots[i].err) {
      RecordFailed(JoinPath(path, names[i]), *slots[i].err);
    } else if (slots[i].node) {
      tree.nodes.push_back(std::move(*slots[i].node));
    }
  }
  slots.clear();
  auto self = DirSelfMeta(AnchoredPath(dir_fd.get(), ""), own);
  if (!self) {
    // Costs the folder its own metadata but not its content, hence a warning and no failure.
    Warn("dir_self_meta_failed", path, self.error().message());
  } else {
    tree.self = std::move(*self);
  }
  // Totals are always computed from the children. Two files of 10 and 5 bytes beside a subfolder
  // of 3 items and 100 bytes give 5 items and 115 bytes; links add nothing, and the subfolder
  // itself is not counted.
  tree.self.item_count = 0;
  tree.self.size = 0;
  for (const auto& n : tree.nodes) {
    if (n.type == kNodeTypeDir) {
      tree.self.item_count += n.item_count;
      tree.self.size += n.size;
    } else if (n.type == kNodeTypeFile) {
      tree.self.item_count += 1;
      tree.self.size += n.size;
    }
  }
  std::string bytes = MarshalCanonical(tree);
  // The hash is taken over the very bytes that are uploaded, and it becomes the tree's name in the
  // parent.
  std::string sha = Sha256OfBytes(bytes);
  if (auto st = UploadTreeIfNew(sha, std::move(bytes), tree, cursor); !st) {
    return pellix::Fail(pellix::Wrapf(st.error(), "upload tree at \"{}\"", path));
  }
  return Outcome{std::move(tree), std::move(sha)};
}

void Walker::LogProfile(SteadyClock::time_point start) {
  const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
  p_.logger->Info(
      "xqsbackup profile drive={} wall={}ms walkdirs={} files={} reuseHit={} blobsUp={} blobsDedup={} "
      "blobsAlreadyOnCloud={} treesUp={} treesReused={} openMs={} hashMs={} statMs={} uploadMs={} treeMs={} "
      "descendMs={}",
      DriveText(), wall, stats_.walk_dir_count.load(), stats_.file_count.load(), stats_.reuse_hit.load(),
      stats_.blob_uploaded.load(), stats_.blob_deduped.load(), stats_.blob_already_on_cloud.load(),
      stats_.tree_uploaded.load(), stats_.tree_reused.load(), Ms(stats_.open_nanos), Ms(stats_.hash_nanos),
      Ms(stats_.stat_nanos), Ms(stats_.upload_nanos), Ms(stats_.tree_nanos), Ms(stats_.descend_nanos));
}

// Drives the walk and decides its result. Failed files are just reported in the result, while a
// terminal cloud error, a failed root or a failed tree upload makes the whole walk fail.
pellix::Result<DriveWalkResult> Walker::Run() {
  const auto start = SteadyClock::now();
  // Logs the profile and cancels the context on every return, after the result has been built.
  struct Exit {
    Walker* w;
    SteadyClock::time_point start;
    ~Exit() {
      w->LogProfile(start);
      w->walk_.second();
    }
  } exit{this, start};

  for (const auto& s : p_.scope) {
    struct stat st{};
    // The leading slash is stripped because JoinPath adds one. A missing source folder gives a
    // warning, and the rest of the scope is still walked.
    if (::lstat(JoinPath(p_.root_path, s.starts_with("/") ? s.substr(1) : s).c_str(), &st) != 0) {
      Warn("scope_path_not_found", s, "backup source subfolder does not exist");
    }
  }
  const CursorPtr root_cursor = LoadPriorRootCursor();
  auto root = WalkDir(-1, "", p_.root_path, nullptr, root_cursor);
  // Tree uploads run on after WalkDir returns. Their errors and reach data are complete only after
  // this wait.
  tree_wg_.Wait();

  const std::string drive = DriveText();
  {
    std::lock_guard lock(fatal_mu_);
    // Looked at before root, because after a fatal error root often holds just the cancellation
    // that followed, which would hide the cause.
    if (fatal_err_) return pellix::Fail(pellix::Wrapf(*fatal_err_, "walk drive {}", drive));
  }
  if (!root) return pellix::Fail(pellix::Wrapf(root.error(), "walk drive {}", drive));
  {
    std::lock_guard lock(tree_err_mu_);
    if (tree_first_err_) return pellix::Fail(pellix::Wrapf(*tree_first_err_, "walk drive {}: async tree upload", drive));
  }
  std::lock_guard lock(mu_);
  if (root->tree) {
    result_.root_tree_sha = root->sha;
    auto body = EncodeReach(reach_);
    if (!body) return pellix::Fail(pellix::Wrapf(body.error(), "encode reach for drive {}", drive));
    result_.reach_body = std::move(*body);
    // Hashes the encoded list, so result_ carries the body and its own digest together.
    result_.reach_sha = Sha256OfBytes(result_.reach_body);
    return std::move(result_);
  }
  // Reached when the root folder itself could not be read: the call succeeds, but root_tree_sha is
  // not set and the warning says why.
  WarnLocked("drive_root_unreadable", p_.root_path, "root tree build returned nil");
  return std::move(result_);
}

}  // namespace

// The checks come before the construction because Walker's constructor already asks the slots for
// their capacity. The tracker and the error log may be null; they are tested where they are used.
pellix::Result<DriveWalkResult> WalkDrive(const pellix::Context& ctx, const WalkParams& params) {
  if (params.cloud == nullptr || params.blob_slots == nullptr || params.tree_slots == nullptr || !params.logger) {
    return pellix::Failf("walk drive {}: walker is not set up", tvorm::ToString(params.drive_id));
  }
  Walker walker(ctx, params);
  return walker.Run();
}

pellix::Result<std::string> HashFileSha256(const pellix::Context& ctx, const std::string& path) {
  struct stat st{};
  // Only a link in the last part of the path is refused; folders on the way are resolved as usual.
  auto fd = OpenRegularAt(AT_FDCWD, path, path, &st);
  if (!fd) return pellix::Fail(fd.error());
  return HashFd(ctx, fd->get());
}

// Rewrites an absolute target inside the root as one relative to the link's folder, so it still
// fits when the tree is placed elsewhere. With root "/data", the link "/data/a/l" to "/data/b/f"
// gets "../b/f". Relative targets and those outside the root stay as they are.
std::string NormalizeSymlinkTarget(const std::string& root, const std::string& link_path, const std::string& target) {
  if (target.empty() || target.front() != '/' || root.empty()) return target;
  auto clean = [](const std::string& p) {
    std::string s = std::filesystem::path(p).lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
  };
  const std::string t = clean(target);
  const std::string r = clean(root);
  // The slash test keeps "/database" from counting as inside "/data"; a root of "/" contains every
  // absolute target.
  if (t != r && !(t.starts_with(r) && t.size() > r.size() && (r == "/" || t[r.size()] == '/'))) return target;
  const auto dir = std::filesystem::path(clean(link_path)).parent_path();
  const auto rel = std::filesystem::path(t).lexically_relative(dir).string();
  if (rel.empty()) return target;
  return rel;
}

// Builds a readable mode for the error text: letters for type and special bits, then nine
// permission characters. A regular file with 0644 gives "-rw-r--r--", with 04755 "urwxr-xr-x", and
// a pipe with 0600 "prw-------".
std::string ModeString(mode_t mode) {
  std::string out;
  const auto type = mode & S_IFMT;
  if (type == S_IFDIR) out += 'd';
  if (type == S_IFLNK) out += 'L';
  if (type == S_IFBLK || type == S_IFCHR) out += 'D';
  if (type == S_IFIFO) out += 'p';
  if (type == S_IFSOCK) out += 'S';
  if ((mode & S_ISUID) != 0) out += 'u';
  if ((mode & S_ISGID) != 0) out += 'g';
  // Character devices get this second letter after the "D" they share with block devices, so they
  // start with "Dc".
  if (type == S_IFCHR) out += 'c';
  if ((mode & S_ISVTX) != 0) out += 't';
  if (type != 0 && type != S_IFREG && type != S_IFDIR && type != S_IFLNK && type != S_IFBLK && type != S_IFCHR &&
      type != S_IFIFO && type != S_IFSOCK) {
    out += '?';
  }
  // The dash appears only if no letter was set, so the prefix varies in length.
  if (out.empty()) out = "-";
  static constexpr char kRwx[] = "rwxrwxrwx";
  // Goes from the highest permission bit down: i = 0 tests 0400, the owner's read bit, and i = 8
  // tests 0001.
  for (int i = 0; i < 9; ++i) out += (mode & (1u << (8 - i))) != 0 ? kRwx[i] : '-';
  return out;
}

// Returns the ids in the order the storage lists them, which says nothing about their age;
// LoadPriorRootCursor compares versions for that.
pellix::Result<std::vector<Uuid>> ListSnapshotIDsForTask(const pellix::Context& ctx, xqs::CloudStorage& cloud,
                                                         const Uuid& task) {
  auto names = cloud.ListCommonPrefixes(ctx, SnapshotsPrefix(task), "/");
  if (!names) return pellix::Fail(names.error());
  std::vector<Uuid> ids;
  for (const auto& n : *names) {
    // Names that are not UUIDs are skipped, so an unrelated folder under the prefix does not make
    // the listing fail.
    if (auto id = tvorm::ParseUuid(n)) ids.push_back(*id);
  }
  return ids;
}

}  // namespace tavix::xqsbackup
