// One page of a drive folder, in the order the client asks for, read as a stream: only
// the best `limit` entries after the cursor are kept (a bounded heap), and an order on
// names, types or the folder flag reads the attributes of the page's entries only.
// Symbolic links are never listed. The next page continues from a token that records the
// page's last entry and the order it was listed in.
//
// The statuses of a folder's files read for its pages are kept (`Statuses`) while the
// kernel reports no change in the folder, so that a folder listed again and again is not
// stated entry by entry each time.
//
// A walk through a large folder in such an order keeps the folder's sorted names between
// its pages (`Snapshots`, bounded per user and in all, dropped when unused): a later page
// finds its cursor in them and costs what it holds. The snapshot is trusted only while
// the folder's own status is what it was when it was read, so an entry made or removed
// meanwhile shows exactly as it would when the folder is read again.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/drives/drives.h"
#include "internal/drives/fileinfo.h"
#include "internal/drives/folder.h"
#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/executor/executor.h"

namespace tavix::listing {

inline constexpr pellix::Sentinel kInvalidTokenEncoding{"invalid next token encoding", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kInvalidToken{"invalid next token", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kOrderMismatch{"orderBy parameter mismatch with next token", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kNotDirectory{"path is not a directory", pellix::Kind::kInvalid};

// An entry as the listing compares it: its status (only name and folder flag while the
// order needs no attributes) and what the orders read besides.
struct Child {
  drives::FileInfo info;
  std::string type;                                  // from the name; empty when unknown
  std::optional<drives::FileTime> photo_create_time;  // photo capture time
  std::string owner;                                 // the owner's full name
  drives::FileTime delete_time{};                    // trash listings
  std::string deleted_by;                            // the deleter's full name (trash)
  std::string lock_status;                           // retention lock; empty counts as "editable"
};

// Negative, zero or positive as a sorts before, with or after b.
using Compare = std::function<int(const Child& a, const Child& b)>;

// Writes the text of consecutive entries of a page, in order, into `out` (see
// SelectOptions::render). It may throw: the part is then left to be written again.
using Render = std::function<void(std::span<const Child> entries, std::string& out)>;

// The order of an "orderBy" text ("size desc,name"): keys compared in turn, names
// ascending as the last tie-break; unknown keys are skipped. "photoCreateTime" anywhere
// makes it the photo order: folders, then files with a capture time (newest last, or
// first with "desc"), then the rest, ties by name. Unknown keys are added to `unknown`
// for the caller's warning.
[[nodiscard]] Compare ParseOrder(std::string_view order_by, std::vector<std::string>* unknown = nullptr);
// Whether the order compares anything besides names, types, the folder flag and the
// photo capture time (unknown keys count as needing attributes).
[[nodiscard]] bool OrderNeedsAttributes(std::string_view order_by);

// The continuation token of a page.
struct NextToken {
  std::string name;
  bool is_dir = false;
  std::int64_t birth_time_micro = 0;
  std::int64_t modify_time_micro = 0;
  std::int64_t size = 0;
  std::string order_by;
  std::int32_t limit = 0;
  std::int64_t photo_create_time_micro = 0;
};
[[nodiscard]] pellix::Result<std::string> EncodeNextToken(const NextToken& token);
// kInvalidTokenEncoding when the text is not padded URL-safe Base64, kInvalidToken when
// the bytes are not a token.
[[nodiscard]] pellix::Result<NextToken> DecodeNextToken(std::string_view text);
// The token after `last` of a listing in `order_by` with page size `limit`.
[[nodiscard]] NextToken TokenAfter(const Child& last, std::string_view order_by, std::int32_t limit);
// The cursor entry a token stands for.
[[nodiscard]] Child CursorOf(const NextToken& token);

// Where a page begins: after the token's entry (none without a token), with the page
// size asked for, or the token's when none was asked (`limit` 0). A token of another
// order is kOrderMismatch.
struct Cursor {
  std::optional<Child> after;
  std::int64_t limit = 0;
};
[[nodiscard]] pellix::Result<Cursor> ReadCursor(std::string_view next_token, std::string_view order_by,
                                                std::int64_t limit);

// Keeps the `limit` entries that sort first among those offered after the cursor.
class TopK {
 public:
  TopK(Compare compare, std::optional<Child> after, std::size_t limit);
  void Offer(Child entry);
  // More entries passed the cursor than were kept.
  [[nodiscard]] bool Overflowed() const { return passed_ > limit_; }
  // The kept entries in ascending order; the selector is empty afterwards.
  [[nodiscard]] std::vector<Child> Drain();

 private:
  bool Before(const Child& a, const Child& b) const { return compare_(a, b) < 0; }
  Compare compare_;
  std::optional<Child> after_;
  std::size_t limit_;
  std::size_t passed_ = 0;
  std::vector<Child> items_;  // a heap whose top sorts last
};

// Which entries a listing keeps (symbolic links are dropped before it is asked).
using Filter = std::function<bool(const Child&)>;
// The "types" filter: "folder" keeps folders, a type keeps files of that type, "others"
// files without a known type. Items are not trimmed; an empty text keeps nothing.
[[nodiscard]] Filter TypesFilter(std::string_view types);

// One folder's kept statuses (Statuses) as of a moment: valid while nothing was reported
// since.
struct StatusTicket {
  std::uint64_t dev = 0, ino = 0;
  std::uint64_t generation = 0;
  std::chrono::steady_clock::time_point at{};  // when it was taken: statuses read later are younger
};


// Bounds of the folder snapshots kept for cursor walks.
struct SnapshotLimits {
  std::size_t total_bytes = std::size_t{128} << 20;   // all users together
  std::size_t user_bytes = std::size_t{32} << 20;     // one user; a larger folder is never kept
  std::size_t user_snapshots = 16;                    // one user's folders at once
  std::chrono::milliseconds idle{std::chrono::minutes(2)};  // dropped when unused this long
  // A folder changed this recently may still change within the same tick of the file
  // system's clock without its times moving: it is read, never kept.
  std::chrono::milliseconds settle{200};
  std::function<std::chrono::system_clock::time_point()> now;  // empty: the system clock
};

// The sorted entries of folders being walked with a cursor, by user, folder, order and
// filter. Safe for concurrent use.
class Snapshots {
 public:
  explicit Snapshots(SnapshotLimits limits = {});

  struct Stats {
    std::size_t hits = 0;    // cursor pages answered from a snapshot
    std::size_t reads = 0;   // folder reads
    std::size_t kept = 0;    // snapshots held now
    std::size_t bytes = 0;   // their size
  };
  [[nodiscard]] Stats stats() const;

  // One kept entry: what a name-only order compares.
  struct Entry {
    std::string name;
    std::string type;
    bool is_dir = false;
  };
  // The folder's status when it was read.
  struct Stamp {
    std::uint64_t dev = 0, ino = 0;
    std::int64_t mtime_ns = 0, ctime_ns = 0;
    bool operator==(const Stamp&) const = default;
  };
  struct Folder {
    Stamp stamp;
    std::vector<Entry> entries;  // sorted in the listing's order
    std::size_t bytes = 0;
  };

  // The snapshot under `key` while its folder still has `stamp`; a stale one is dropped.
  [[nodiscard]] std::shared_ptr<const Folder> Find(const std::string& user, const std::string& key,
                                                   const Stamp& stamp);
  // Keeps `folder` under `key` for `user`, unless the folder changed too recently or it
  // is larger than one user may hold; older snapshots make room.
  void Keep(const std::string& user, const std::string& key, std::shared_ptr<const Folder> folder);
  [[nodiscard]] const SnapshotLimits& limits() const { return limits_; }
  void CountRead();

 private:
  struct Held {
    std::string user;
    std::string key;
    std::shared_ptr<const Folder> folder;
    std::chrono::system_clock::time_point used;
  };
  std::chrono::system_clock::time_point Now() const;
  void DropLocked(std::list<Held>::iterator it);
  void ExpireLocked(std::chrono::system_clock::time_point now);

  SnapshotLimits limits_;
  mutable std::mutex mu_;  // guards everything below
  std::list<Held> lru_;    // most recently used first
  std::unordered_map<std::string, std::list<Held>::iterator> by_key_;
  std::unordered_map<std::string, std::pair<std::size_t, std::size_t>> per_user_;  // bytes, count
  std::size_t bytes_ = 0;
  std::size_t hits_ = 0;
  std::size_t reads_ = 0;
};

// The names of a walk's next pages where the folder's kept snapshot holds them, held
// with it: a view, so that a page names what follows it without copying those names,
// and two views of the same snapshot and place name the same entries.
class AheadNames {
 public:
  AheadNames() = default;
  AheadNames(std::shared_ptr<const Snapshots::Folder> folder, std::size_t begin, std::size_t count)
      : folder_(std::move(folder)), begin_(begin), count_(count) {}
  [[nodiscard]] bool empty() const { return count_ == 0; }
  [[nodiscard]] std::size_t size() const { return count_; }
  [[nodiscard]] const std::string& operator[](std::size_t i) const { return folder_->entries[begin_ + i].name; }
  // The entry as the folder's read found it: its type, and whether it was a folder.
  [[nodiscard]] const Snapshots::Entry& entry(std::size_t i) const { return folder_->entries[begin_ + i]; }
  [[nodiscard]] const std::string& front() const { return (*this)[0]; }
  [[nodiscard]] const std::string& back() const { return (*this)[count_ - 1]; }
  // `n` of them from `from` on.
  [[nodiscard]] AheadNames Sub(std::size_t from, std::size_t n) const { return {folder_, begin_ + from, n}; }
  [[nodiscard]] std::vector<std::string> Copy() const;
  // The snapshot they are taken from, and where in it they begin.
  [[nodiscard]] const std::shared_ptr<const Snapshots::Folder>& source() const { return folder_; }
  [[nodiscard]] std::size_t begin() const { return begin_; }

 private:
  std::shared_ptr<const Snapshots::Folder> folder_;
  std::size_t begin_ = 0, count_ = 0;
};

struct Page {
  std::vector<Child> children;
  bool more = false;
  // While `more`, the entry the next page continues after: the page's last, or the last
  // one it had chosen when every chosen entry vanished before its status was read.
  std::optional<Child> last;
  // What SelectOptions::render wrote for the page's consecutive parts, in order (a part
  // whose entries all vanished wrote nothing); false when the page was not rendered.
  bool rendered = false;
  std::vector<std::string> texts;
  // While `more`, for a page listed from a kept folder with kept statuses: the entries
  // the next pages of the same size hold unless the folder changes (as many pages as
  // SelectOptions::ahead_pages asks for), for ReadAhead and Statuses::ReadAheadLater.
  AheadNames ahead;
  // With `ahead`: the folder's kept statuses as of before the page was read, which what
  // is read ahead for it is trusted as of (Statuses::ReadAheadLater).
  std::optional<StatusTicket> ticket;
};

// Gives the page's buffers (its entries and texts) to the calling thread for its next
// listing; the caller is done with the page.
void Recycle(Page&& page);

// Whether a kept status of the entry stays true while its folder's watch reports
// nothing: a change through a file's other name is reported to that name's folder, a
// change inside a subfolder to the subfolder.
[[nodiscard]] bool TrustedStatus(const drives::FileInfo& info);

// The statuses of files of folders listed lately, each folder's kept while an inotify
// watch on it reports nothing: a write, truncation, change of attributes, times or
// extended attributes, creation, removal or rename of an entry, or the folder's own
// removal or move drops what is kept of it. Pending reports are read before a folder's
// statuses are trusted, so a change made before a listing began shows in it. Only
// regular files with a single name are kept (a change through another name of the file
// would be reported to that name's folder, as would a change inside a subfolder to the
// subfolder), and no status is used once older than `expiry`: a file changed through a
// shared mapping or given a second name elsewhere shows within that time. The access
// time of a kept status may be older than the file's. A walk's next page read ahead is
// held whole under the same rules, with the text written of it, for the page that asks
// for exactly its entries. So is a small first page written from such statuses, for the
// listings that ask for it again (a folder opened again and again): they take its text
// as it was written, under the same rules and never past the expiry of the oldest
// status it shows. Bounded in folders, entries, pages read ahead and pages written;
// without inotify nothing is kept. Safe for concurrent use.
class Statuses {
 public:
  struct Limits {
    std::size_t folders = 256;       // watched folders at once
    std::size_t entries = 1 << 16;   // kept statuses of all folders together
    std::size_t folder_entries = 4096;  // of one folder: a larger one is mostly walked once
    std::chrono::milliseconds expiry{1000};
    std::size_t ahead_pages = 32;  // pages read ahead held (or being read) at once, of all folders
    std::size_t ahead_entries = 8192;  // their entries together
    // How long a listing waits for the page it asks for while that page is still being
    // read ahead, before it reads the page itself.
    std::chrono::milliseconds ahead_wait{200};
    // Written first pages kept for listings that ask for them again: of all folders, and
    // the most entries such a page may hold (a larger page is written anew each time).
    std::size_t written_pages = 256;
    std::size_t written_entries = 100;
    std::function<std::chrono::steady_clock::time_point()> now;  // empty: the steady clock
  };
  // The background readers of walks' pages ahead, shared by all listings.
  static constexpr std::size_t kAheadReaders = 4;

  explicit Statuses(Limits limits);
  Statuses() : Statuses(Limits{}) {}
  ~Statuses();
  Statuses(const Statuses&) = delete;
  Statuses& operator=(const Statuses&) = delete;

  // One folder's kept statuses as of a moment: valid while nothing was reported since.
  using Ticket = StatusTicket;
  // The folder open at `dir`, whose status is `self`, watched from now on; nullopt when
  // it cannot be watched. Reads what the kernel reported meanwhile; `quiet` (the
  // Companion's, checked by this listing's own thread since the listing began) says
  // nothing was pending then, which spares the look at the descriptor.
  [[nodiscard]] std::optional<Ticket> Watch(int dir, const struct ::stat& self, bool quiet = false);
  // The descriptor a check of the held folders' watches may look at in the same call
  // (see drives::PathWatch::Companion).
  [[nodiscard]] drives::PathWatch::Companion Companion() const { return {.id = id_, .fd = fd_.load()}; }
  // The kept statuses of `names` (nullopt where none is kept or still valid); with
  // `oldest`, lowered to when the oldest of those found was kept.
  void Find(const Ticket& ticket, std::span<const std::string* const> names,
            std::vector<std::optional<drives::FileInfo>>& out,
            std::chrono::steady_clock::time_point* oldest = nullptr);
  // Keeps statuses read after `ticket` was taken, unless the folder changed since; past
  // the folder's share, no more.
  void Keep(const Ticket& ticket, std::span<const drives::FileInfo* const> infos);

  // A walk's next page read ahead of its request (ReadAhead), for the one listing that
  // lists exactly its entries to take whole: their statuses in the page's order and,
  // part by part, the text the page's writer made of them. Trusted as kept statuses
  // are: only while the folder reports nothing since its reading began, never past the
  // expiry, and per entry only for a regular file with one name.
  struct Ahead {
    std::vector<std::string> names;
    std::vector<std::optional<drives::FileInfo>> infos;  // per entry; nullopt: not trusted
    // Per part (the parts of ForEachPart over the names): whether every entry of it is
    // trusted, and then what SelectOptions::render wrote of them under `render_key`
    // (empty texts without a writer).
    std::vector<char> whole;
    std::vector<std::string> texts;
    bool rendered = false;  // the whole parts' texts were written
    std::string render_key;
    std::chrono::steady_clock::time_point read_at{};  // when its reading began (set by TakeAhead)
  };
  // Holds `ahead`, read after `ticket` was taken, unless the folder changed since; the
  // oldest held page makes room.
  void KeepAhead(const Ticket& ticket, Ahead ahead);
  // The page held for the folder whose names are those of `entries`, in their order,
  // while still trusted; it is no longer held afterwards. A page still being read ahead
  // (ReadAheadLater) is waited for, at most Limits::ahead_wait.
  [[nodiscard]] std::optional<Ahead> TakeAhead(const Ticket& ticket, std::span<const Child> entries);

  // A first page written from trusted statuses (regular files with one name), for the
  // listings that ask for exactly it again: its entries' statuses in order and, per part
  // (ForEachPart over the entries), the text written under `render_key` with what the
  // writer showed besides the statuses (`render_state`, compared by identity and held).
  struct Written {
    std::vector<drives::FileInfo> infos;
    std::vector<std::string> types;  // the entries' types, as the listing found them
    std::vector<std::string> texts;
    std::string render_key;
    std::shared_ptr<const void> render_state;
    // For a page that holds every entry its selection kept (nothing more to list) chosen
    // by names alone: the selection's order, filter and bound, under which the same page
    // is found without the folder's names (FindWhole). Empty: found by its names only.
    std::string select_key;
  };
  // Keeps `page`, whose oldest status was read or kept at `oldest`, unless the folder
  // changed since `ticket` was taken or the page is larger than Limits::written_entries;
  // an older page of the same entries and key gives way, and past Limits::written_pages
  // the pages of the folder used longest ago make room.
  void KeepWritten(const Ticket& ticket, Written page, std::chrono::steady_clock::time_point oldest);
  // The texts of the page kept for the folder of `ticket` whose entries are the names of
  // `entries` in their order, written under `render_key` and `render_state`, while the
  // folder reported nothing since and its oldest status is younger than the expiry: the
  // entries' statuses are set from it and its texts copied into `texts`. False, and
  // nothing set, otherwise.
  [[nodiscard]] bool FindWritten(const Ticket& ticket, std::span<Child> entries, std::string_view render_key,
                                 const void* render_state, std::vector<std::string>& texts);
  // The same for the whole page kept under `select_key` (see Written): while the folder
  // reports nothing, no entry was made, removed or renamed in it, so the selection would
  // choose the same entries. Sets `entries` to the page's entries.
  [[nodiscard]] bool FindWhole(const Ticket& ticket, std::string_view select_key, std::string_view render_key,
                               const void* render_state, std::vector<Child>& entries, std::vector<std::string>& texts);

  // Reads ahead, in the background, the walk's next pages: `names` in pages of `page`
  // entries, each page read and written as ReadAhead does and held as KeepAhead holds
  // it. A page already held or being read is not read again; past the bounds on pages
  // held (Limits::ahead_pages, ahead_entries) the oldest make room. Returns at once. The
  // reads stop with this object.
  // With `ticket` (Page::ticket of the page listed from `dir`), what is read is trusted
  // as of that ticket, not of a new one.
  // A page is known as held by where it lies in the snapshot `names` views, not by its
  // names (another snapshot of the folder's: by its names). A large page (256 entries
  // or more) is given to every reader at once, each taking its parts in turn, and held
  // when the last one stops. Small pages go to the readers three at a time, read one
  // after the other; of a walk of many small pages ahead, the last ones missing alone
  // (fewer than three) wait for the next call, so that a reader is woken about once for
  // every three pages the walk takes.
  void ReadAheadLater(std::shared_ptr<const drives::Folder> dir, const AheadNames& names, std::size_t page,
                      Render render = {}, std::string_view render_key = {},
                      std::optional<Ticket> ticket = std::nullopt);
  // Ends the background reads (those running are waited for); later ones are refused.
  // For an owner whose render functions must not run past it.
  void StopReadingAhead() { background_.Stop(); }

  struct Stats {
    std::size_t hits = 0, folders = 0, entries = 0;
    std::size_t written_hits = 0;  // pages answered from a kept written page
    std::size_t written = 0;       // such pages held now
  };
  [[nodiscard]] Stats stats() const;
  [[nodiscard]] const Limits& limits() const { return limits_; }

 private:
  struct Kept {
    drives::FileInfo info;
    std::chrono::steady_clock::time_point at;
  };
  struct HeldWritten {
    std::vector<std::string> names;
    Written page;
    std::chrono::steady_clock::time_point oldest;  // of the statuses it shows
  };
  struct Watched {
    int wd = -1;
    std::uint64_t dev = 0, ino = 0;
    std::uint64_t generation = 0;
    std::unordered_map<std::string, Kept> entries;
    std::vector<HeldWritten> written;  // first pages written of it, in this generation
    // When a listing last used it (steady clock ticks): set under a shared hold.
    std::atomic<std::chrono::steady_clock::rep> used{0};
  };
  std::chrono::steady_clock::time_point Now() const;
  // Reads and applies what the kernel reported; a caller that returns has seen applied
  // every report made before it came in. `quiet`: as for Watch.
  void Drain(bool quiet);
  void ForgetEntriesLocked(Watched& w);
  void DropLocked(int wd);
  Watched* ByKeyLocked(std::uint64_t dev, std::uint64_t ino);

  Limits limits_;
  const std::uint64_t id_;  // tells this descriptor from an earlier one of the same number
  // Reports are read by one thread at a time (taken before mu_); `draining_` counts the
  // threads reading or applying them, so that a caller finding nothing pending knows
  // whether reports it came after are still being applied.
  std::mutex drain_mu_;
  std::atomic<int> draining_{0};
  // The inotify descriptor; -1 when none could be made or it failed. Changed only with
  // both drain_mu_ and mu_ held.
  std::atomic<int> fd_{-1};
  // Guards everything below; shared while folders and statuses are only found.
  mutable std::shared_mutex mu_;
  struct HeldAhead {
    std::uint64_t dev = 0, ino = 0, generation = 0;
    std::chrono::steady_clock::time_point at;  // when its reading began
    Ahead ahead;                               // while being read: its names alone
    std::uint64_t id = 0;
    bool ready = true;  // false while ReadAheadLater still reads it
    // For a page ReadAheadLater reads: the snapshot its names are taken from (watched,
    // not held: while it is known its address names no other) and where they begin.
    std::weak_ptr<const Snapshots::Folder> source;
    std::size_t source_begin = 0;
  };
  // Holds a page ReadAheadLater read (`id`), unless the folder changed since `ticket`.
  void FinishAhead(std::uint64_t id, const Ticket& ticket, Ahead ahead);
  // The written page of the folder of `ticket` that `match` accepts, under the same key
  // and state and still trusted: handed to `take` and its texts copied, under the hold.
  template <typename Match, typename Take>
  bool FindWrittenBy(const Ticket& ticket, std::string_view render_key, const void* render_state, const Match& match,
                     const Take& take, std::vector<std::string>& texts);
  // Drops held pages from the oldest until `entries` more fit; false when they cannot.
  bool MakeAheadRoomLocked(std::size_t entries);
  std::list<HeldAhead> aheads_;  // newest first
  std::condition_variable_any ahead_changed_;  // a page was held, taken or dropped
  std::uint64_t next_ahead_ = 1;
  std::unordered_map<int, Watched> by_wd_;
  std::map<std::pair<std::uint64_t, std::uint64_t>, int> by_key_;  // (device, inode) -> watch
  std::uint64_t next_generation_ = 1;
  std::size_t entries_ = 0;
  std::size_t written_ = 0;  // pages held in all folders' `written`
  std::atomic<std::size_t> hits_{0};
  std::atomic<std::size_t> written_hits_{0};
  // The background reads of ReadAheadLater; stopped first when this object goes.
  pellix::executor::TaskGroup background_;
};

// Required: none (the arguments of one call).
struct SelectOptions {
  std::string order_by = "name";
  Filter filter;               // empty: keep everything
  std::optional<Child> after;  // the cursor entry
  std::int64_t limit = 0;      // below 1: no bound
  // Fills what the order reads beyond the status (owners, deleters, photo times, locks)
  // for a batch of full entries; called only where the order compares them (before the
  // page is chosen); empty: nothing more.
  std::function<void(std::vector<Child>&)> complete;
  // Writes the text of consecutive entries of the page, in order, into `out`, while their
  // statuses are read: for a page listed in an order on names, types or the folder flag,
  // each part of the page is read and written in one go, parts on several threads at
  // once (one part each), and Page::texts holds the parts' texts. Pages chosen by other
  // orders are not rendered. The entries' `type` is their name's for files, empty for
  // folders. Empty: nothing is written.
  std::function<void(std::span<const Child> entries, std::string& out)> render;
  // What the text `render` writes depends on besides the entries (whose walk, how times
  // are shown): a page read ahead is used as written only under the same key.
  std::string render_key;
  // Where a walk in an order on names, types or the folder flag keeps the folder's sorted
  // entries between pages (none: every page reads the folder), whose walk it is, and the
  // filter's own text (the same text must mean the same filter).
  Snapshots* snapshots = nullptr;
  std::string user;
  std::string filter_key;
  // Where the statuses of a page's files are kept between listings (none: every page
  // states its entries). Not used for trash listings.
  Statuses* statuses = nullptr;
  // The filter reads only an entry's name, type and folder flag, which the folder's times
  // follow: a first page may then come from a kept folder too (without a filter it may).
  bool filter_on_names = false;
  // The folder as Folder::Open gave it for the same drive, root and path (a caller that
  // checked it already); none: opened here.
  const drives::Folder* folder = nullptr;
  // The caller opened `folder` passing `statuses`' Companion, and it came back quiet.
  bool statuses_quiet = false;
  // How many of the following pages Page::ahead names (at least one).
  std::size_t ahead_pages = 1;
  // What `render` shows besides the entries and the key (the owners' names), held by a
  // kept written page and compared by identity: such a page is used only under the same.
  std::shared_ptr<const void> render_state;
};

// Reads the statuses of `names` of the folder `dir` (a cursor walk's next page,
// Page::ahead, while the client reads this one) and, with `render`, writes the text of
// each part of them whose entries may all be trusted, as SelectOptions::render would:
// the next page listing exactly these entries takes them whole from `statuses`, and
// uses the texts when it is rendered under the same `render_key`. Best effort: entries
// that cannot be read or trusted are left to that page; a page larger than one folder's
// share of kept statuses is not read ahead.
void ReadAhead(const drives::Folder& dir, Statuses& statuses, std::span<const std::string> names,
               const Render& render = {}, std::string_view render_key = {});

// Runs `fn(part, begin, end)` over the consecutive parts of [0, n), `PartsOf(n)` of them
// (16 entries or more each, at most 64): from 32 entries on, on this thread and up to
// three helpers of the listings' shared pool (one per 48 entries; those not free at once
// are not waited for), a small n here at once. Parts run in any order.
[[nodiscard]] std::size_t PartsOf(std::size_t n);
void ForEachPart(std::size_t n, const std::function<void(std::size_t part, std::size_t begin, std::size_t end)>& fn);

// Selects one page of the folder `path` of `drive` under `root`. A folder that is a
// file is kNotDirectory; other failures of the stream or of reading an entry end the
// listing; entries that vanish meanwhile are skipped. The context's end stops the read.
[[nodiscard]] pellix::Result<Page> SelectChildren(const pellix::Context& ctx, const drives::Drive& drive,
                                                  const drives::RootType& root, std::string_view path,
                                                  const SelectOptions& opts);

}  // namespace tavix::listing
