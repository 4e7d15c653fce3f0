#include "internal/search/search.h"

#include <dirent.h>
#include <limits.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "pellix/fileio/beneath.h"
#include "pellix/fileio/fd.h"
#include "pellix/http/servecontent.h"
#include "pellix/path/path.h"
#include "pellix/queue/bounded.h"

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
  const std::string n = case_sensitive ? std::string(name) : Lower(name);
  return std::any_of(terms.begin(), terms.end(), [&](const std::string& t) { return n.find(t) != std::string::npos; });
}

Filter Query::AsFilter() const {
  return [q = *this](std::string_view name, const struct stat& st) { return q.Matches(name, S_ISDIR(st.st_mode)); };
}

// The walk's shared state. Walkers take folders from `pending`; a folder being read counts in
// `active`; the walk is over when both are empty, or when the context ends.
struct Stream::State {
  Context ctx;
  pellix::CancelFunc cancel;
  std::vector<Root> roots;
  std::vector<UniqueFd> root_dirs;  // each root's location folder, opened beneath its drive root
  Filter filter;
  pellix::queue::Bounded<Hit> results;

  std::mutex mu;
  std::condition_variable_any cv;
  struct Folder {
    std::size_t root;
    std::string rel;  // below the root's location, "" for the location itself
  };
  std::deque<Folder> pending;
  int active = 0;
  std::optional<Error> first_error;
  std::vector<std::thread> walkers;
  std::atomic<int> running{0};

  State(Context c, pellix::CancelFunc cf, std::size_t cap)
      : ctx(std::move(c)), cancel(std::move(cf)), results(cap) {}

  void Fail(Error err) {
    {
      std::lock_guard lock(mu);
      if (!first_error) first_error = std::move(err);
    }
    cancel();
    cv.notify_all();
  }

  Status ReadFolder(const Folder& f);
  void Walk();
};

Status Stream::State::ReadFolder(const Folder& f) {
  const std::string& loc = roots[f.root].location;
  // A folder nested past the longest path the system takes cannot be opened by its path:
  // the walk ends there, the rest of the drive is searched all the same.
  if (f.rel.size() >= PATH_MAX) return Ok();
  auto opened = f.rel.empty() ? pellix::fileio::OpenBeneath(root_dirs[f.root].get(), ".", O_RDONLY | O_DIRECTORY,
                                                            pellix::fileio::Links::kNone)
                              : pellix::fileio::OpenDirBeneath(root_dirs[f.root].get(), f.rel,
                                                               pellix::fileio::Links::kNone);
  if (!opened) {
    // Gone, no longer a folder or swapped for a link since it was listed: nothing to read there.
    const Error& e = opened.error();
    if (pellix::KindOf(e) == pellix::Kind::kNotFound || pellix::Is(e, pellix::fileio::kNotDir) ||
        pellix::Is(e, pellix::fileio::kLinkRefused) || pellix::Is(e, pellix::fileio::kOutsideRoot)) {
      return Ok();
    }
    return pellix::Fail(pellix::Wrapf(e, "read dir {} failed", pellix::path::Join({loc, f.rel})));
  }
  int fd = opened->get();
  UniqueFd dup(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  DIR* d = dup ? ::fdopendir(dup.get()) : nullptr;
  if (d == nullptr) return pellix::Failf("read dir {} failed: {}", pellix::path::Join({loc, f.rel}), std::strerror(errno));
  (void)dup.Release();
  // Entry types come from the folder listing where the file system gives them, so an entry
  // whose name the filter refuses is never looked at further; its status is read only for a hit.
  std::vector<std::pair<std::string, unsigned char>> entries;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") entries.emplace_back(n, e->d_type);
  }
  int read_errno = errno;
  ::closedir(d);
  if (read_errno != 0) {
    return pellix::Failf("read dir {} failed: {}", pellix::path::Join({loc, f.rel}), std::strerror(read_errno));
  }
  std::sort(entries.begin(), entries.end());
  for (const auto& [name, type] : entries) {
    if (ctx.Done()) return pellix::Fail(ctx.Err());
    struct stat st {};
    bool have_status = false;
    auto read_status = [&, &name = name]() -> Result<bool> {
      if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
      if (errno == ENOENT) return false;  // gone meanwhile
      return pellix::Failf("get file info {} failed: {}", pellix::path::Join({loc, f.rel, name}), std::strerror(errno));
    };
    if (type == DT_UNKNOWN) {
      PX_ASSIGN_OR_RETURN(bool found, read_status());
      if (!found) continue;
      have_status = true;
    } else if (type == DT_LNK) {
      continue;
    } else {
      st.st_mode = type == DT_DIR ? S_IFDIR : type == DT_REG ? S_IFREG : type == DT_FIFO ? S_IFIFO
                 : type == DT_SOCK ? S_IFSOCK : type == DT_CHR ? S_IFCHR : S_IFBLK;
    }
    if (S_ISLNK(st.st_mode)) continue;
    std::string rel = f.rel.empty() ? name : f.rel + "/" + name;
    if (S_ISDIR(st.st_mode)) {
      {
        std::lock_guard lock(mu);
        pending.push_back({f.root, rel});
      }
      cv.notify_one();
    }
    if (filter && !filter(name, st)) continue;
    if (!have_status) {
      const mode_t listed = st.st_mode;
      PX_ASSIGN_OR_RETURN(bool found, read_status());
      // Gone, or replaced by an entry of another type since the listing: not reported.
      if (!found || (st.st_mode & S_IFMT) != listed) continue;
    }
    Hit hit{.root = f.root,
            .path = pellix::path::Join({"/", loc, rel}),
            .name = name,
            .is_dir = S_ISDIR(st.st_mode),
            .size = static_cast<std::int64_t>(st.st_size),
            .mode = st.st_mode,
            .mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec),
            .mtime_nsec = static_cast<std::int64_t>(st.st_mtim.tv_nsec),
            .uid = st.st_uid};
    PX_TRY(results.Push(ctx, std::move(hit)));
  }
  return Ok();
}

void Stream::State::Walk() {
  while (true) {
    Folder f;
    {
      std::unique_lock lock(mu);
      bool got = pellix::Wait(ctx, cv, lock, [&] { return !pending.empty() || active == 0; });
      if (!got || pending.empty()) break;  // the context ended, or nothing is left to read
      f = std::move(pending.front());
      pending.pop_front();
      ++active;
    }
    Status st = ReadFolder(f);
    {
      std::lock_guard lock(mu);
      --active;
    }
    cv.notify_all();
    if (!st) {
      const Error& e = st.error();
      if (pellix::KindOf(e) != pellix::Kind::kCanceled && pellix::KindOf(e) != pellix::Kind::kDeadline) Fail(e);
      break;
    }
  }
  if (running.fetch_sub(1) == 1) {
    // The last walker out closes the queue, with the error that ended the walk, if any.
    std::optional<Error> err;
    {
      std::lock_guard lock(mu);
      err = first_error;
    }
    results.Close(std::move(err));
  }
}

Stream::Stream(std::shared_ptr<State> st) : st_(std::move(st)) {}

std::unique_ptr<Stream> Stream::Start(const Context& ctx, std::vector<Root> roots, Filter filter, Options opts) {
  auto [child, cancel] = pellix::WithCancel(ctx);
  auto st = std::make_shared<State>(child, cancel, opts.queue_capacity);
  st->filter = std::move(filter);
  st->roots = std::move(roots);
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
  int n = std::max(1, opts.concurrency);
  st->running = n;
  for (int i = 0; i < n; ++i) st->walkers.emplace_back([s = st.get()] { s->Walk(); });
  return std::unique_ptr<Stream>(new Stream(std::move(st)));
}

Stream::~Stream() {
  st_->cancel();
  st_->cv.notify_all();
  for (auto& t : st_->walkers) t.join();
}

void Stream::Cancel() {
  st_->cancel();
  st_->cv.notify_all();
}

Result<std::optional<Hit>> Stream::Next(const Context& ctx) {
  auto got = st_->results.Pop(ctx);
  if (got) return std::optional<Hit>(std::move(*got));
  // The closing error is reported once; after it the stream reads as finished.
  if (pellix::Is(got.error(), pellix::queue::kClosed) || (st_->results.Closed() && error_reported_)) {
    return std::optional<Hit>();
  }
  if (st_->results.Closed()) error_reported_ = true;
  return Fail(got.error());
}

Result<std::size_t> Deliver(const Context& ctx, Stream& stream, const Limits& limits,
                            const std::function<Status(std::vector<Hit>)>& send, const Keep& keep) {
  std::size_t sent = 0;
  std::vector<Hit> batch;
  auto want = [&] { return sent == 0 ? limits.first_batch : limits.batch; };
  while (sent + batch.size() < limits.max_hits) {
    // A consumer that was cancelled sends nothing more, not even what is already queued.
    if (ctx.Done()) {
      stream.Cancel();
      return Fail(ctx.Err());
    }
    auto next = stream.Next(ctx);
    if (!next) {
      if (ctx.Done()) return Fail(next.error());
      continue;  // the walk's own error ends it; the queue is closed right after
    }
    if (!*next) break;
    if (keep && !keep(**next)) continue;
    batch.push_back(std::move(**next));
    if (batch.size() >= want()) {
      sent += batch.size();
      PX_TRY(send(std::exchange(batch, {})));
    }
  }
  stream.Cancel();
  if (!batch.empty()) {
    sent += batch.size();
    PX_TRY(send(std::move(batch)));
  }
  return sent;
}

}  // namespace tavix::search
