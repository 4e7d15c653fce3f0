// The statuses a listing keeps of watched folders' entries, the pages read ahead for
// walks and the written first pages, each trusted only while the folder's watch reports
// nothing.
#include "internal/api/listing/listing.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "pellix/executor/executor.h"

namespace tavix::listing {

namespace {

// What changes a kept status, or the folder's entries, or the folder itself.
constexpr std::uint32_t kWatchMask = IN_ATTRIB | IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// The background reads of walks' next pages, shared by all listings.
pellix::executor::Pool& AheadReaders() {
  static const bool configured = pellix::executor::Configure({.name = "listing-ahead", .workers = Statuses::kAheadReaders, .max_queued = 64});
  (void)configured;  // false only when it was configured before
  return pellix::executor::Shared("listing-ahead");
}

std::atomic<std::uint64_t> next_id{1};

}  // namespace

bool TrustedStatus(const drives::FileInfo& info) {
  return info.is_regular && !info.is_dir && !info.is_symlink && info.links == 1;
}

Statuses::Statuses(Limits limits)
    : limits_(std::move(limits)), id_(next_id.fetch_add(1)), background_(AheadReaders()) {
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
}

Statuses::~Statuses() {
  background_.Stop();
  if (fd_ >= 0) ::close(fd_);
}

std::chrono::steady_clock::time_point Statuses::Now() const {
  return limits_.now ? limits_.now() : std::chrono::steady_clock::now();
}

Statuses::Stats Statuses::stats() const {
  std::lock_guard lock(mu_);
  return Stats{.hits = hits_.load(std::memory_order_relaxed),
               .folders = by_wd_.size(),
               .entries = entries_,
               .written_hits = written_hits_.load(std::memory_order_relaxed),
               .written = written_};
}

void Statuses::ForgetEntriesLocked(Watched& w) {
  entries_ -= w.entries.size();
  w.entries.clear();
  written_ -= w.written.size();
  w.written.clear();
  w.generation = next_generation_++;
  if (std::erase_if(aheads_, [&](const HeldAhead& a) { return a.dev == w.dev && a.ino == w.ino; }) > 0) {
    ahead_changed_.notify_all();
  }
}

void Statuses::DropLocked(int wd) {
  auto it = by_wd_.find(wd);
  if (it == by_wd_.end()) return;
  entries_ -= it->second.entries.size();
  written_ -= it->second.written.size();
  if (std::erase_if(aheads_, [&](const HeldAhead& a) { return a.dev == it->second.dev && a.ino == it->second.ino; }) >
      0) {
    ahead_changed_.notify_all();
  }
  by_key_.erase({it->second.dev, it->second.ino});
  by_wd_.erase(it);
}

Statuses::Watched* Statuses::ByKeyLocked(std::uint64_t dev, std::uint64_t ino) {
  auto it = by_key_.find({dev, ino});
  if (it == by_key_.end()) return nullptr;
  auto w = by_wd_.find(it->second);
  return w == by_wd_.end() ? nullptr : &w->second;
}

void Statuses::Drain(bool quiet) {
  const int quick = fd_.load();
  if (quick < 0) return;
  // Nothing pending, and no one applying what was read before this call: nothing to do.
  // (A reader counts itself before it reads, so an empty queue it emptied is seen here.)
  // A quiet companion check looked at the descriptor already, after the listing began.
  if (!quiet) {
    struct pollfd pending{.fd = quick, .events = POLLIN, .revents = 0};
    quiet = ::poll(&pending, 1, 0) == 0;
  }
  if (quiet && draining_.load() == 0) return;
  std::lock_guard drain(drain_mu_);
  draining_.fetch_add(1);
  struct Done {
    std::atomic<int>& n;
    ~Done() { n.fetch_sub(1); }
  } done{draining_};
  const int fd = fd_.load();
  if (fd < 0) return;
  alignas(struct inotify_event) char buf[16384];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Nothing pending (EAGAIN). A descriptor that fails otherwise can no longer vouch
      // for anything: nothing is kept from now on.
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        std::lock_guard lock(mu_);
        for (auto& [wd, w] : by_wd_) ForgetEntriesLocked(w);
        fd_.store(-1);
        ::close(fd);
      }
      return;
    }
    // Applied before the next read, and before a caller waiting to read goes on.
    std::lock_guard lock(mu_);
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
      struct inotify_event ev;
      std::memcpy(&ev, buf + at, sizeof ev);
      at += static_cast<ssize_t>(sizeof ev + ev.len);
      if (ev.mask & IN_Q_OVERFLOW) {
        // Reports were lost: any folder may have changed.
        for (auto& [wd, w] : by_wd_) ForgetEntriesLocked(w);
        continue;
      }
      if (ev.mask & IN_IGNORED) {
        DropLocked(ev.wd);
        continue;
      }
      if (auto it = by_wd_.find(ev.wd); it != by_wd_.end()) ForgetEntriesLocked(it->second);
    }
  }
}

std::optional<Statuses::Ticket> Statuses::Watch(int dir, const struct ::stat& self, bool quiet) {
  // Every listing passes here: a folder watched already costs a read of the reports and
  // a shared hold, so that listings on many threads do not queue behind each other.
  Drain(quiet);
  if (dir < 0) return std::nullopt;
  const auto now = Now();
  const auto ticks = now.time_since_epoch().count();
  {
    std::shared_lock lock(mu_);
    if (fd_ < 0) return std::nullopt;
    if (Watched* w = ByKeyLocked(self.st_dev, self.st_ino)) {
      w->used.store(ticks, std::memory_order_relaxed);
      return Ticket{.dev = w->dev, .ino = w->ino, .generation = w->generation, .at = now};
    }
  }
  std::lock_guard lock(mu_);
  if (fd_ < 0) return std::nullopt;
  if (Watched* w = ByKeyLocked(self.st_dev, self.st_ino)) {  // watched meanwhile
    w->used.store(ticks, std::memory_order_relaxed);
    return Ticket{.dev = w->dev, .ino = w->ino, .generation = w->generation, .at = now};
  }
  while (!by_wd_.empty() && by_wd_.size() >= limits_.folders) {
    auto oldest = std::min_element(by_wd_.begin(), by_wd_.end(), [](const auto& a, const auto& b) {
      return a.second.used.load(std::memory_order_relaxed) < b.second.used.load(std::memory_order_relaxed);
    });
    const int wd = oldest->first;
    DropLocked(wd);
    (void)::inotify_rm_watch(fd_, wd);
  }
  if (limits_.folders == 0) return std::nullopt;
  // The watch lands on the folder the descriptor holds, whatever its path names by now.
  const std::string path = fmt::format("/proc/self/fd/{}", dir);
  const int wd = ::inotify_add_watch(fd_, path.c_str(), kWatchMask);
  if (wd < 0) return std::nullopt;
  // The same folder under a key of old (moved, or its watch about to be reported gone):
  // what it kept is not trusted.
  DropLocked(wd);
  Watched& w = by_wd_[wd];
  w.wd = wd;
  w.dev = self.st_dev;
  w.ino = self.st_ino;
  w.generation = next_generation_++;
  w.used.store(ticks, std::memory_order_relaxed);
  by_key_[{w.dev, w.ino}] = wd;
  return Ticket{.dev = w.dev, .ino = w.ino, .generation = w.generation, .at = now};
}

void Statuses::Find(const Ticket& ticket, std::span<const std::string* const> names,
                    std::vector<std::optional<drives::FileInfo>>& out, std::chrono::steady_clock::time_point* oldest) {
  out.assign(names.size(), std::nullopt);
  std::shared_lock lock(mu_);
  Watched* w = ByKeyLocked(ticket.dev, ticket.ino);
  if (w == nullptr || w->generation != ticket.generation || w->entries.empty()) return;
  const auto now = Now();
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto it = w->entries.find(*names[i]);
    if (it == w->entries.end()) continue;
    if (now - it->second.at >= limits_.expiry) continue;
    out[i] = it->second.info;
    if (oldest != nullptr) *oldest = std::min(*oldest, it->second.at);
    hits_.fetch_add(1, std::memory_order_relaxed);
  }
}

bool Statuses::MakeAheadRoomLocked(std::size_t entries) {
  if (limits_.ahead_pages == 0 || entries > limits_.ahead_entries) return false;
  std::size_t held = 0;
  for (const auto& a : aheads_) held += a.ahead.names.size();
  bool dropped = false;
  while (!aheads_.empty() && (aheads_.size() >= limits_.ahead_pages || held + entries > limits_.ahead_entries)) {
    held -= aheads_.back().ahead.names.size();
    aheads_.pop_back();
    dropped = true;
  }
  if (dropped) ahead_changed_.notify_all();
  return true;
}

void Statuses::KeepAhead(const Ticket& ticket, Ahead ahead) {
  const auto now = Now();
  std::lock_guard lock(mu_);
  // As with Keep: a change reported since the ticket was taken moved the generation.
  Watched* w = ByKeyLocked(ticket.dev, ticket.ino);
  if (w == nullptr || w->generation != ticket.generation) return;
  if (!MakeAheadRoomLocked(ahead.names.size())) return;
  aheads_.push_front(HeldAhead{.dev = ticket.dev, .ino = ticket.ino, .generation = ticket.generation, .at = now,
                               .ahead = std::move(ahead), .id = next_ahead_++});
  ahead_changed_.notify_all();
}

void Statuses::FinishAhead(std::uint64_t id, const Ticket& ticket, Ahead ahead) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(aheads_.begin(), aheads_.end(), [&](const HeldAhead& a) { return a.id == id; });
  if (it == aheads_.end()) return;  // dropped meanwhile
  Watched* w = ByKeyLocked(ticket.dev, ticket.ino);
  if (w == nullptr || w->generation != ticket.generation) {
    aheads_.erase(it);
  } else {
    it->ahead = std::move(ahead);
    it->ready = true;
  }
  ahead_changed_.notify_all();
}

std::optional<Statuses::Ahead> Statuses::TakeAhead(const Ticket& ticket, std::span<const Child> entries) {
  if (entries.empty()) return std::nullopt;
  // Every listing with kept statuses asks: one of a folder no page is held for is
  // answered under the shared hold, not queued behind the others.
  {
    std::shared_lock shared(mu_);
    if (std::none_of(aheads_.begin(), aheads_.end(),
                     [&](const HeldAhead& a) { return a.dev == ticket.dev && a.ino == ticket.ino; })) {
      return std::nullopt;
    }
  }
  auto same = [&](const HeldAhead& a) {
    const auto& names = a.ahead.names;
    return a.generation == ticket.generation && names.size() == entries.size() &&
           std::equal(names.begin(), names.end(), entries.begin(),
                      [](const std::string& n, const Child& c) { return n == c.info.name; });
  };
  const auto give_up = std::chrono::steady_clock::now() + limits_.ahead_wait;
  std::unique_lock lock(mu_);
  for (;;) {
    const auto now = Now();
    Watched* w = ByKeyLocked(ticket.dev, ticket.ino);
    bool reading = false;
    for (auto it = aheads_.begin(); it != aheads_.end();) {
      if (it->dev != ticket.dev || it->ino != ticket.ino) {
        ++it;
        continue;
      }
      // The folder changed, or what was read is too old to be trusted: of no use to anyone.
      if (it->ready && (w == nullptr || it->generation != w->generation || now - it->at >= limits_.expiry)) {
        it = aheads_.erase(it);
        continue;
      }
      if (!same(*it)) {
        ++it;
        continue;
      }
      if (!it->ready) {
        reading = true;
        break;
      }
      Ahead got = std::move(it->ahead);
      got.read_at = it->at;
      aheads_.erase(it);
      const auto trusted =
          std::count_if(got.infos.begin(), got.infos.end(), [](const auto& i) { return i.has_value(); });
      hits_.fetch_add(static_cast<std::size_t>(trusted), std::memory_order_relaxed);
      return got;
    }
    // The page is still being read: it comes sooner than a read of its own would.
    if (!reading || ahead_changed_.wait_until(lock, give_up) == std::cv_status::timeout) return std::nullopt;
  }
}

void Statuses::KeepWritten(const Ticket& ticket, Written page, std::chrono::steady_clock::time_point oldest) {
  if (page.infos.empty() || page.infos.size() > limits_.written_entries || limits_.written_pages == 0) return;
  std::vector<std::string> names;
  names.reserve(page.infos.size());
  for (const auto& info : page.infos) names.push_back(info.name);
  std::lock_guard lock(mu_);
  // As with Keep: a change reported since the ticket was taken moved the generation.
  Watched* w = ByKeyLocked(ticket.dev, ticket.ino);
  if (w == nullptr || w->generation != ticket.generation) return;
  // The same page written again (its kept one expired, or two listings wrote it at once).
  std::erase_if(w->written, [&](const HeldWritten& h) {
    const bool same = h.names == names && h.page.render_key == page.render_key &&
                      h.page.render_state == page.render_state && h.page.select_key == page.select_key;
    if (same) --written_;
    return same;
  });
  while (written_ >= limits_.written_pages) {
    // Room is made from the folder used longest ago, from this one only when no other
    // holds any.
    Watched* victim = nullptr;
    for (auto& [wd, other] : by_wd_) {
      if (&other == w || other.written.empty()) continue;
      if (victim == nullptr ||
          other.used.load(std::memory_order_relaxed) < victim->used.load(std::memory_order_relaxed)) {
        victim = &other;
      }
    }
    if (victim == nullptr) victim = w;
    if (victim->written.empty()) return;
    written_ -= victim->written.size();
    victim->written.clear();
  }
  w->written.push_back(HeldWritten{.names = std::move(names), .page = std::move(page), .oldest = oldest});
  ++written_;
}

template <typename Match, typename Take>
bool Statuses::FindWrittenBy(const Ticket& ticket, std::string_view render_key, const void* render_state,
                             const Match& match, const Take& take, std::vector<std::string>& texts) {
  std::shared_lock lock(mu_);
  Watched* w = ByKeyLocked(ticket.dev, ticket.ino);
  if (w == nullptr || w->generation != ticket.generation || w->written.empty()) return false;
  const auto now = Now();
  for (const HeldWritten& h : w->written) {
    if (h.page.render_key != render_key || h.page.render_state.get() != render_state ||
        now - h.oldest >= limits_.expiry || !match(h)) {
      continue;
    }
    take(h);
    texts.resize(h.page.texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) texts[i].assign(h.page.texts[i]);
    written_hits_.fetch_add(1, std::memory_order_relaxed);
    hits_.fetch_add(h.page.infos.size(), std::memory_order_relaxed);
    return true;
  }
  return false;
}

bool Statuses::FindWritten(const Ticket& ticket, std::span<Child> entries, std::string_view render_key,
                           const void* render_state, std::vector<std::string>& texts) {
  if (entries.empty()) return false;
  auto same_names = [&](const HeldWritten& h) {
    return std::equal(h.names.begin(), h.names.end(), entries.begin(), entries.end(),
                      [](const std::string& n, const Child& c) { return n == c.info.name; });
  };
  auto take = [&](const HeldWritten& h) {
    for (std::size_t i = 0; i < entries.size(); ++i) entries[i].info = h.page.infos[i];
  };
  return FindWrittenBy(ticket, render_key, render_state, same_names, take, texts);
}

bool Statuses::FindWhole(const Ticket& ticket, std::string_view select_key, std::string_view render_key,
                         const void* render_state, std::vector<Child>& entries, std::vector<std::string>& texts) {
  if (select_key.empty()) return false;
  auto same_selection = [&](const HeldWritten& h) { return h.page.select_key == select_key; };
  auto take = [&](const HeldWritten& h) {
    entries.resize(h.page.infos.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      entries[i].info = h.page.infos[i];
      entries[i].type = h.page.types[i];
    }
  };
  return FindWrittenBy(ticket, render_key, render_state, same_selection, take, texts);
}

void Statuses::Keep(const Ticket& ticket, std::span<const drives::FileInfo* const> infos) {
  std::lock_guard lock(mu_);
  // A change reported since the ticket was taken may have come after a status was read:
  // the folder's generation moved when it was read, or it moves when the next Watch
  // reads it, before anything kept here is found.
  Watched* w = ByKeyLocked(ticket.dev, ticket.ino);
  if (w == nullptr || w->generation != ticket.generation) return;
  const auto now = Now();
  for (const drives::FileInfo* info : infos) {
    if (!TrustedStatus(*info)) continue;
    auto it = w->entries.find(info->name);
    if (it != w->entries.end()) {
      it->second = Kept{.info = *info, .at = now};
      continue;
    }
    if (w->entries.size() >= limits_.folder_entries) return;
    if (entries_ >= limits_.entries) {
      // Room is made from the folders used longest ago, never from this one.
      Watched* oldest = nullptr;
      for (auto& [wd, other] : by_wd_) {
        if (&other != w && !other.entries.empty() &&
            (oldest == nullptr ||
             other.used.load(std::memory_order_relaxed) < oldest->used.load(std::memory_order_relaxed))) {
          oldest = &other;
        }
      }
      if (oldest == nullptr) return;
      ForgetEntriesLocked(*oldest);
    }
    w->entries.emplace(info->name, Kept{.info = *info, .at = now});
    ++entries_;
  }
}

}  // namespace tavix::listing
