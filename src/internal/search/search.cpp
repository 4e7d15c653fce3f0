#include "internal/search/search.h"

#include <dirent.h>
#include <limits.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <type_traits>
#include <utility>

#include "pellix/fileio/beneath.h"
#include "pellix/fileio/fd.h"
#include "pellix/http/servecontent.h"
#include "pellix/path/path.h"
#include "pellix/executor/executor.h"

namespace tavix::search {
namespace {

using pellix::Context;
using pellix::Error;
using pellix::Fail;
using pellix::Ok;
using pellix::Result;
using pellix::Status;
using pellix::fileio::UniqueFd;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

void EraseAll(std::string& s, std::string_view what) {
  for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at)) s.erase(at, what.size());
}

std::string Trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

bool IsWord(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

bool TypeHolds(std::string_view type, std::string_view name) {
  auto dot = name.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  auto mime_starts = [&](std::string_view prefix) {
    return !ext.empty() && pellix::http::ContentTypeByName(ext).starts_with(prefix);
  };
  if (type == "image") return mime_starts("image");
  if (type == "audio" || type == "music") return mime_starts("audio");
  if (type == "video") return mime_starts("video");
  return ext.size() == type.size() + 1 && ext.substr(1) == type;
}

}  // namespace

Query Query::Parse(std::string_view text) {
  Query q;
  std::string s(text);
  if (s.find("case:sensitive") != std::string::npos) {
    q.case_sensitive = true;
    EraseAll(s, "case:insensitive");
    EraseAll(s, "case:sensitive");
    s = Trim(s);
  }
  std::string rest;
  for (std::size_t i = 0; i < s.size();) {
    if (s.compare(i, 5, "type:") == 0 && i + 5 < s.size() && IsWord(s[i + 5])) {
      std::size_t e = i + 5;
      while (e < s.size() && IsWord(s[e])) ++e;
      q.types.push_back(s.substr(i + 5, e - i - 5));
      i = e;
      continue;
    }
    rest.push_back(s[i++]);
  }
  if (!q.case_sensitive) rest = Lower(rest);
  q.terms = Query::Terms(rest);
  return q;
}

std::vector<std::string> Query::Terms(std::string_view text) {
  const std::string rest = Trim(text);
  if (rest.empty()) return {};
  if (rest.size() >= 2 && rest.front() == '"' && rest.back() == '"') return {rest.substr(1, rest.size() - 2)};
  std::vector<std::string> terms;
  for (std::size_t at = 0;;) {
    auto blank = rest.find(' ', at);
    terms.push_back(rest.substr(at, blank == std::string::npos ? std::string::npos : blank - at));
    if (blank == std::string::npos) return terms;
    at = blank + 1;
  }
}

std::string Query::Build(std::string_view type, std::string_view query) {
  std::string s = "type:";
  s.append(type).append(" ").append(query);
  return s;
}

bool Query::Matches(std::string_view name, bool is_dir) const {
  if (!types.empty()) {
    // Type conditions are about files: a folder never holds one.
    if (is_dir) return false;
    if (std::none_of(types.begin(), types.end(), [&](const std::string& t) { return TypeHolds(t, name); })) {
      return false;
    }
  }
  if (terms.empty()) return true;
  std::string_view n = name;
  if (!case_sensitive) {
    // Lowered into the walker's own room: a name is matched without an allocation.
    thread_local std::string lowered;
    lowered.assign(name);
    // ASCII letters only, as the process's "C" character classes lower them.
    for (char& c : lowered) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    n = lowered;
  }
  return std::any_of(terms.begin(), terms.end(), [&](const std::string& t) { return n.find(t) != std::string_view::npos; });
}

Filter Query::AsFilter() const {
  return [q = *this](std::string_view name, const struct stat& st) { return q.Matches(name, S_ISDIR(st.st_mode)); };
}

// Walkers of every search in the process.
bool ConfigureWalkers(std::size_t workers, std::size_t max_queued) {
  return pellix::executor::Configure(
      {.name = "search", .workers = std::max<std::size_t>(1, workers), .max_queued = std::max<std::size_t>(1, max_queued)});
}

pellix::executor::Pool& Walkers() { return pellix::executor::Shared("search"); }

namespace {

// The status fields of a statx answer.
struct stat StatOf(const struct statx& sx) {
  struct stat st {};
  st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  st.st_ino = sx.stx_ino;
  st.st_mode = sx.stx_mode;
  st.st_nlink = sx.stx_nlink;
  st.st_uid = sx.stx_uid;
  st.st_gid = sx.stx_gid;
  st.st_rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
  st.st_size = static_cast<off_t>(sx.stx_size);
  st.st_blksize = static_cast<blksize_t>(sx.stx_blksize);
  st.st_blocks = static_cast<blkcnt_t>(sx.stx_blocks);
  st.st_atim = {static_cast<time_t>(sx.stx_atime.tv_sec), static_cast<long>(sx.stx_atime.tv_nsec)};
  st.st_mtim = {static_cast<time_t>(sx.stx_mtime.tv_sec), static_cast<long>(sx.stx_mtime.tv_nsec)};
  st.st_ctim = {static_cast<time_t>(sx.stx_ctime.tv_sec), static_cast<long>(sx.stx_ctime.tv_nsec)};
  return st;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// A folder waiting to be read: below the root's location, "" for the location itself.
struct Folder {
  std::size_t root;
  std::string rel;
};

// A folder being read: what is left of its current batch, and the listing's position.
struct Cursor {
  Folder folder;
  int fd = -1;  // the folder's own descriptor, owned by `dir`
  std::unique_ptr<DIR, DirCloser> dir;
  std::vector<std::pair<std::string, unsigned char>> batch;
  std::size_t next = 0;
  bool listing_done = false;
  std::vector<Hit> found;  // hits not handed to the consumer yet
  Block block;             // the same, rendered (Options::render)
  std::size_t block_room = 0;  // the text of the block handed over last, with some slack
  Hit scratch;             // the hit being rendered, its strings kept from hit to hit
};

}  // namespace

// The walk's shared state. Folders wait in `pending`; each cursor reads one folder at a time
// as a chain of steps on the walker pool. The walk is over when no folder waits and no
// cursor holds one, or when the context ends; `closed` then lets the consumer finish.
struct Stream::State : std::enable_shared_from_this<Stream::State> {
  Context ctx;
  pellix::CancelFunc cancel;
  std::vector<Root> roots;
  std::vector<UniqueFd> root_dirs;  // each root's location folder, opened beneath its drive root
  Filter filter;
  Describe describe;
  Render render;
  OpenFolder open_folder;
  std::size_t capacity = 50;
  int concurrency = 1;

  std::mutex mu;  // guards everything below
  std::condition_variable_any cv;  // the consumer waits here for hits or the end
  std::deque<Hit> results;
  std::deque<Block> blocks;  // the same, rendered
  // Hits found and not handed out by the consumer yet, wherever they wait (with a walker,
  // in `results`, or taken by the consumer): what the capacity bounds. Rendered hits are
  // counted here once handed over, and by their walker until then (Full(c)), so that
  // walkers do not take turns on one counter for every hit.
  std::atomic<std::size_t> queued{0};
  bool Full() const { return queued.load(std::memory_order_relaxed) >= capacity; }
  bool Full(const Cursor& c) const {
    return queued.load(std::memory_order_relaxed) + c.block.hits >= capacity;
  }
  std::deque<Folder> pending;
  std::vector<std::unique_ptr<Cursor>> parked;  // waiting for room in `results`
  int cursors = 0;                               // running or parked
  bool closed = false;
  std::optional<Error> first_error;

  std::unique_ptr<pellix::executor::TaskGroup> group;

  State(Context c, pellix::CancelFunc cf) : ctx(std::move(c)), cancel(std::move(cf)) {}

  void Fail(Error err) {
    {
      std::lock_guard lock(mu);
      if (!first_error) first_error = std::move(err);
    }
    cancel();
  }

  // Starts cursors while folders wait and the search has room for more. Called with mu held.
  void StartCursorsLocked() {
    while (!pending.empty() && cursors < concurrency && !ctx.Done()) {
      auto c = std::make_unique<Cursor>();
      c->folder = std::move(pending.front());
      pending.pop_front();
      ++cursors;
      if (!Submit(std::move(c))) return;
    }
    CloseIfOverLocked();
  }

  // Called with mu held.
  void CloseIfOverLocked() {
    if (closed) return;
    if (cursors == 0 && (pending.empty() || ctx.Done())) {
      closed = true;
      cv.notify_all();
    }
  }

  // Runs a cursor's next step on the pool. Called with mu held; false when the pool refused it.
  bool Submit(std::unique_ptr<Cursor> c) {
    auto st = group->Go([self = shared_from_this(), c = std::move(c)](const Context&) mutable {
      self->Step(std::move(c));
    });
    if (!st) {
      --cursors;
      if (!first_error && !pellix::Is(st.error(), pellix::executor::kStopped)) {
        first_error = pellix::Wrap(st.error(), "search walkers busy");
      }
      cancel();
      return false;
    }
    return true;
  }

  // Hands the cursor's hits to the consumer. Called with mu held.
  void HandOverLocked(Cursor& c) {
    if (c.found.empty() && c.block.hits == 0) return;
    // The consumer waits only on an empty buffer.
    const bool was_empty = results.empty() && blocks.empty();
    for (Hit& h : c.found) results.push_back(std::move(h));
    c.found.clear();
    if (c.block.hits > 0) {
      queued.fetch_add(c.block.hits, std::memory_order_relaxed);
      c.block_room = c.block.text.size() + c.block.text.size() / 8;
      blocks.push_back(std::move(c.block));
      c.block = Block{};
    }
    if (was_empty) cv.notify_all();
  }

  Status Open(Cursor& c);
  Status ReadBatch(Cursor& c);
  // Reads until the folder is done, the buffer is full (parked) or a slice is used up
  // (submitted again, so that searches take turns on the walkers).
  void Step(std::unique_ptr<Cursor> c);
  // Handles one listed entry; false when it must wait for room in the buffer.
  Result<bool> Entry(Cursor& c, const std::string& name, unsigned char type);
};

Status Stream::State::Open(Cursor& c) {
  const Folder& f = c.folder;
  const std::string& loc = roots[f.root].location;
  // A folder nested past the longest path the system takes cannot be opened by its path:
  // the walk ends there, the rest of the drive is searched all the same.
  if (f.rel.size() >= PATH_MAX) {
    c.listing_done = true;
    return Ok();
  }
  auto opened = open_folder(root_dirs[f.root].get(), f.rel);
  if (!opened) {
    // Gone, no longer a folder or swapped for a link since it was listed: nothing to read there.
    const Error& e = opened.error();
    if (pellix::KindOf(e) == pellix::Kind::kNotFound || pellix::Is(e, pellix::fileio::kNotDir) ||
        pellix::Is(e, pellix::fileio::kLinkRefused) || pellix::Is(e, pellix::fileio::kOutsideRoot)) {
      c.listing_done = true;
      return Ok();
    }
    return pellix::Fail(pellix::Wrapf(e, "read dir {} failed", pellix::path::Join({loc, f.rel})));
  }
  const int fd = opened->get();
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) return pellix::Failf("read dir {} failed: {}", pellix::path::Join({loc, f.rel}), std::strerror(errno));
  (void)opened->Release();
  c.dir.reset(d);
  c.fd = fd;
  return Ok();
}

Status Stream::State::ReadBatch(Cursor& c) {
  c.batch.clear();
  c.next = 0;
  errno = 0;
  while (c.batch.size() < kReadBatch) {
    dirent* e = ::readdir(c.dir.get());
    if (e == nullptr) {
      if (errno != 0) {
        return pellix::Failf("read dir {} failed: {}", pellix::path::Join({roots[c.folder.root].location, c.folder.rel}),
                             std::strerror(errno));
      }
      c.listing_done = true;
      break;
    }
    std::string_view n = e->d_name;
    if (n != "." && n != "..") c.batch.emplace_back(n, e->d_type);
  }
  // Within a batch, names come in order.
  std::sort(c.batch.begin(), c.batch.end());
  return Ok();
}

namespace {

// An entry's in-drive path: its root's location (rooted and clean) joined with its
// folder below it and its name, whose names are as read (never "." or "..", never
// holding "/").
void HitPath(std::string& p, const std::string& location, const std::string& folder, const std::string& name) {
  p.reserve(location.size() + folder.size() + name.size() + 3);
  if (location.empty()) {
    p.assign(1, '/');
  } else {
    p.assign(location);
  }
  if (p.size() > 1) p += '/';
  if (!folder.empty()) {
    p += folder;
    p += '/';
  }
  p += name;  // clean already
}

}  // namespace

Result<bool> Stream::State::Entry(Cursor& c, const std::string& name, unsigned char type) {
  const Folder& f = c.folder;
  const std::string& loc = roots[f.root].location;
  struct stat st {};
  bool have_status = false;
  struct statx_timestamp btime {};  // zero when the file system keeps none
  // One call gives the status and the birth time a hit shows.
  auto read_status = [&]() -> Result<bool> {
    struct statx sx {};
    if (::statx(c.fd, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) == 0) {
      st = StatOf(sx);
      if (sx.stx_mask & STATX_BTIME) btime = sx.stx_btime;
      return true;
    }
    if (errno == ENOENT) return false;  // gone meanwhile
    return pellix::Failf("get file info {} failed: {}", pellix::path::Join({loc, f.rel, name}), std::strerror(errno));
  };
  if (type == DT_UNKNOWN) {
    PX_ASSIGN_OR_RETURN(bool found, read_status());
    if (!found) return true;
    have_status = true;
  } else if (type == DT_LNK) {
    return true;
  } else {
    st.st_mode = type == DT_DIR ? S_IFDIR : type == DT_REG ? S_IFREG : type == DT_FIFO ? S_IFIFO
               : type == DT_SOCK ? S_IFSOCK : type == DT_CHR ? S_IFCHR : S_IFBLK;
  }
  if (S_ISLNK(st.st_mode)) return true;
  const bool wanted = !filter || filter(name, st);
  // A hit waits for room first, so that the folder is queued once, whatever happens.
  if (wanted && Full(c)) return false;
  if (S_ISDIR(st.st_mode)) {
    std::lock_guard lock(mu);
    pending.push_back({f.root, f.rel.empty() ? name : f.rel + "/" + name});
    StartCursorsLocked();
  }
  if (!wanted) return true;
  if (!have_status) {
    const mode_t listed = st.st_mode;
    PX_ASSIGN_OR_RETURN(bool found, read_status());
    // Gone, or replaced by an entry of another type since the listing: not reported.
    if (!found || (st.st_mode & S_IFMT) != listed) return true;
  }
  // A rendered hit is built in the cursor's own, its strings' room kept from hit to hit.
  Hit own;
  Hit& hit = render ? c.scratch : own;
  hit.root = f.root;
  HitPath(hit.path, loc, f.rel, name);
  hit.name.assign(name);
  hit.is_dir = S_ISDIR(st.st_mode);
  hit.size = static_cast<std::int64_t>(st.st_size);
  hit.mode = st.st_mode;
  hit.mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  hit.mtime_nsec = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
  hit.uid = st.st_uid;
  hit.btime = static_cast<std::int64_t>(btime.tv_sec);
  hit.btime_nsec = static_cast<std::int64_t>(btime.tv_nsec);
  hit.type_class.clear();
  // What the caller adds runs on this walker: a throw there fails the search (its reader
  // would otherwise wait for hits that never come). A hit not shown, failed or thrown
  // leaves nothing of its text in the block, which is still handed over before the failure.
  const std::size_t before = c.block.text.size();
  try {
    if (describe) describe(c.fd, name, st, hit);
    if (render) {
      // A new block takes the room the last one needed at once, instead of growing to it.
      if (c.block.hits == 0 && c.block.text.capacity() < c.block_room) c.block.text.reserve(c.block_room);
      auto shown = render(hit, c.block.text);
      if (!shown) {
        c.block.text.resize(before);
        return pellix::Fail(pellix::Wrapf(shown.error(), "search hit {} failed", pellix::path::Join({loc, f.rel, name})));
      }
      if (!*shown) {
        c.block.text.resize(before);
        return true;
      }
      ++c.block.hits;
    } else {
      queued.fetch_add(1, std::memory_order_relaxed);
      c.found.push_back(std::move(hit));
    }
  } catch (const std::exception& e) {
    c.block.text.resize(before);
    return pellix::Failf("search hit {} failed: {}", pellix::path::Join({loc, f.rel, name}), e.what());
  }
  if (c.found.size() + c.block.hits >= kHandOver) {
    std::lock_guard lock(mu);
    HandOverLocked(c);
  }
  return true;
}

void Stream::State::Step(std::unique_ptr<Cursor> c) {
  // Entries handled before the step gives its walker to the next search.
  constexpr int kSlice = 2048;
  Status st = Ok();
  bool parked_now = false;
  for (int handled = 0; handled < kSlice;) {
    if (ctx.Done()) break;
    if (!c->dir && !c->listing_done) {
      st = Open(*c);
      if (!st) break;
    }
    if (c->next >= c->batch.size()) {
      if (c->listing_done) {
        // This folder is read: take the next one waiting, if any.
        c->dir.reset();
        c->fd = -1;
        c->batch.clear();
        c->next = 0;
        std::lock_guard lock(mu);
        if (pending.empty()) break;
        c->folder = std::move(pending.front());
        pending.pop_front();
        c->listing_done = false;
        ++handled;
        continue;
      }
      st = ReadBatch(*c);
      if (!st) break;
      continue;
    }
    const auto& [name, type] = c->batch[c->next];
    auto done = Entry(*c, name, type);
    if (!done) {
      st = pellix::Fail(done.error());
      break;
    }
    if (!*done) {
      parked_now = true;
      break;
    }
    ++c->next;
    ++handled;
  }
  if (!st) {
    const Error& e = st.error();
    if (pellix::KindOf(e) != pellix::Kind::kCanceled && pellix::KindOf(e) != pellix::Kind::kDeadline) {
      // The hits found before the failure are reported before it.
      {
        std::lock_guard lock(mu);
        HandOverLocked(*c);
      }
      Fail(e);
    }
  }
  std::lock_guard lock(mu);
  // A step hands over what it found, whatever comes next.
  if (!ctx.Done()) HandOverLocked(*c);
  const bool more = c->dir || !c->listing_done || !pending.empty();
  if (!st || ctx.Done() || !more) {
    --cursors;
    CloseIfOverLocked();
    cv.notify_all();
    return;
  }
  if (parked_now) {
    // The consumer's next read starts it again; room may have come meanwhile.
    if (!Full()) {
      (void)Submit(std::move(c));
    } else {
      parked.push_back(std::move(c));
    }
    CloseIfOverLocked();
    return;
  }
  (void)Submit(std::move(c));
  CloseIfOverLocked();
}

Stream::Stream(std::shared_ptr<State> st) : st_(std::move(st)) {}

std::unique_ptr<Stream> Stream::Start(const Context& ctx, std::vector<Root> roots, Filter filter, Options opts) {
  auto [child, cancel] = pellix::WithCancel(ctx);
  auto st = std::make_shared<State>(child, cancel);
  st->filter = std::move(filter);
  st->describe = std::move(opts.describe);
  st->render = std::move(opts.render);
  st->open_folder = opts.open_folder ? std::move(opts.open_folder) : OpenFolder([](int location, const std::string& rel) {
    return rel.empty() ? pellix::fileio::OpenBeneath(location, ".", O_RDONLY | O_DIRECTORY, pellix::fileio::Links::kNone)
                       : pellix::fileio::OpenDirBeneath(location, rel, pellix::fileio::Links::kNone);
  });
  st->capacity = std::max<std::size_t>(1, opts.queue_capacity);
  st->concurrency = std::max(1, opts.concurrency);
  st->roots = std::move(roots);
  st->group = std::make_unique<pellix::executor::TaskGroup>(opts.pool ? *opts.pool : Walkers(), child);
  for (std::size_t i = 0; i < st->roots.size(); ++i) {
    Root& r = st->roots[i];
    r.location = pellix::path::Clean("/" + r.location);
    st->root_dirs.emplace_back();
    // A root that cannot be opened, or whose location leaves its drive or ends in a link,
    // is searched as empty.
    auto drive = pellix::fileio::OpenRoot(r.drive_root);
    if (!drive) continue;
    std::string rel = r.location == "/" ? "." : r.location.substr(1);
    auto loc = pellix::fileio::OpenBeneath(drive->get(), rel, O_RDONLY | O_DIRECTORY | O_NOFOLLOW,
                                           pellix::fileio::Links::kInside);
    if (!loc) continue;
    st->root_dirs.back() = std::move(*loc);
    st->pending.push_back({i, ""});
  }
  {
    std::lock_guard lock(st->mu);
    st->StartCursorsLocked();
  }
  return std::unique_ptr<Stream>(new Stream(std::move(st)));
}

Stream::~Stream() {
  st_->cancel();
  st_->group->Stop();
  std::unique_ptr<pellix::executor::TaskGroup> group;
  {
    std::lock_guard lock(st_->mu);
    st_->parked.clear();
    group = std::move(st_->group);
  }
  // A walker may still hold the state for a moment after its step: the group is gone by then.
}

void Stream::Cancel() {
  st_->cancel();
  std::vector<std::unique_ptr<Cursor>> dropped;
  {
    std::lock_guard lock(st_->mu);
    st_->cursors -= static_cast<int>(st_->parked.size());
    dropped = std::move(st_->parked);
    st_->parked.clear();
    st_->CloseIfOverLocked();
  }
  st_->cv.notify_all();
}

namespace {

// What a hit or a block counts against the walk's capacity.
std::size_t HitsIn(const Hit&) { return 1; }
std::size_t HitsIn(const Block& b) { return b.hits; }

}  // namespace

template <typename T>
Result<std::optional<T>> Stream::Take(const Context& ctx, std::deque<T>& taken) {
  // Hits are taken from the walk's buffer all at once, then handed out without its lock.
  State& s = *st_;
  std::deque<T>& results = [&]() -> std::deque<T>& {
    if constexpr (std::is_same_v<T, Block>) {
      return s.blocks;
    } else {
      return s.results;
    }
  }();
  auto hand_out = [&] {
    T one = std::move(taken.front());
    taken.pop_front();
    s.queued.fetch_sub(HitsIn(one), std::memory_order_relaxed);
    return std::optional<T>(std::move(one));
  };
  if (!taken.empty()) return hand_out();
  std::unique_lock lock(s.mu);
  // Room again: parked cursors go on.
  auto restart = [&] {
    while (!s.parked.empty() && !s.ctx.Done() && !s.Full()) {
      auto c = std::move(s.parked.back());
      s.parked.pop_back();
      if (!s.Submit(std::move(c))) break;
    }
  };
  restart();
  // The walk's own end (its context) closes the stream; only the consumer's ctx ends the wait.
  auto ready = [&] {
    if (!results.empty() || s.closed) return true;
    if (s.ctx.Done() && s.cursors == static_cast<int>(s.parked.size())) {
      // Cancelled while cursors were parked: they are dropped and the stream ends.
      s.cursors = 0;
      s.parked.clear();
      s.CloseIfOverLocked();
      return true;
    }
    return false;
  };
  if (!pellix::Wait(ctx, s.cv, lock, ready)) return Fail(ctx.Err());
  if (!results.empty()) {
    taken.swap(results);
    auto one = hand_out();
    restart();
    return one;
  }
  // Closed and drained: the error that ended the walk, once.
  if (s.first_error) {
    Error e = std::move(*s.first_error);
    s.first_error.reset();
    return Fail(std::move(e));
  }
  return std::optional<T>();
}

Result<std::optional<Hit>> Stream::Next(const Context& ctx) { return Take(ctx, taken_); }

Result<std::optional<Block>> Stream::NextBlock(const Context& ctx) { return Take(ctx, taken_blocks_); }

Result<std::size_t> Deliver(const Context& ctx, Stream& stream, const Limits& limits,
                            const std::function<Status(std::vector<Hit>)>& send, const Keep& keep) {
  std::size_t sent = 0;
  std::vector<Hit> batch;
  auto want = [&] { return sent == 0 ? limits.first_batch : limits.batch; };
  std::optional<Error> walk_error;
  while (sent + batch.size() < limits.max_hits) {
    // A consumer that was cancelled sends nothing more, not even what is already queued.
    if (ctx.Done()) {
      stream.Cancel();
      return Fail(ctx.Err());
    }
    auto next = stream.Next(ctx);
    if (!next) {
      if (ctx.Done()) {
        stream.Cancel();
        return Fail(next.error());
      }
      // The walk failed: what was found before goes out, then the failure.
      walk_error = next.error();
      break;
    }
    if (!*next) break;
    if (keep && !keep(**next)) continue;
    batch.push_back(std::move(**next));
    if (batch.size() >= want()) {
      sent += batch.size();
      PX_TRY(send(std::exchange(batch, {})));
    }
  }
  // The answer is complete (or failed): the walk stops here.
  stream.Cancel();
  if (!batch.empty()) {
    sent += batch.size();
    PX_TRY(send(std::move(batch)));
  }
  if (walk_error) return Fail(std::move(*walk_error));
  return sent;
}

}  // namespace tavix::search
