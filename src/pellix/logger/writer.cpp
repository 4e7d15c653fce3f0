// Output writers: the size-rotating file, standard output and the tee of both.
//
// A file takes its lines in one of two ways. A caller that finds the file idle writes
// its own line at once (so a lone writer sees its line on disk when Write returns).
// When another write is under way, the line is appended to the file's bounded queue and
// the caller goes on; the file's flusher thread writes everything queued in as few
// writes as rotation allows. No caller waits on another's write, except when the queue
// is full or when it asks for a flush. A file with a linger queues every line; its
// flusher, woken by the first line of a batch, waits up to the linger for more (or for
// a batch's worth of bytes) before it writes them all. Its callers (request paths,
// event loops) never wait for the file: while its queue is full a line is dropped, and
// how many were is told on standard error once the file takes lines again.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "pellix/fileio/fileio.h"
#include "pellix/logger/logger.h"
#include "pellix/thread/brief_lock.h"
#include "pellix/thread/name.h"

namespace pellix::logger {
namespace {

namespace fs = std::filesystem;
using fileio::WriteAll;
using std::chrono::system_clock;

constexpr std::int64_t kMegabyte = 1024 * 1024;
constexpr int kDefaultMaxSizeMb = 100;

// "2026-03-01T08-15-30.250": the rotation time in a rotated file's name (UTC, ms).
std::string BackupTime(system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(t);
  const auto day = floor<days>(ms);
  const year_month_day ymd{day};
  const hh_mm_ss hms{ms - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
}

std::optional<system_clock::time_point> ParseBackupTime(std::string_view text) {
  using namespace std::chrono;
  int y = 0;
  unsigned mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
  const std::string buf(text);
  if (std::sscanf(buf.c_str(), "%4d-%2u-%2uT%2u-%2u-%2u.%3u", &y, &mo, &d, &h, &mi, &s, &ms) != 7) return std::nullopt;
  const year_month_day ymd{year{y}, month{mo}, day{d}};
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
  const system_clock::time_point t =
      sys_days{ymd} + hours{h} + minutes{mi} + seconds{s} + milliseconds{ms};
  if (BackupTime(t) != text) return std::nullopt;  // strict: only names this writer makes
  return t;
}

// Every file writer alive, flushed by FlushAll (a fatal entry, the process's exit).
struct Registry {
  std::mutex mu;
  std::vector<Writer*> writers;
};
Registry& Files() {
  static auto* r = new Registry;  // never destroyed: flushes may run during exit
  return *r;
}

constexpr std::size_t kQueueLimit = 4 << 20;  // queued bytes before callers wait
constexpr std::size_t kBatchBytes = 64 << 10;  // queued bytes that end a linger early
// A file's writing thread that had nothing to write for this long ends; its next line
// starts another. A burst of logging leaves no thread behind.
constexpr auto kFlusherIdle = std::chrono::seconds(2);
constexpr std::size_t kSpareBytes = 256 << 10;  // the largest batch buffer kept for the next

class RotatingWriter final : public Writer {
 public:
  explicit RotatingWriter(Config config)
      : config_(std::move(config)),
        path_(config_.filename),
        max_bytes_((config_.max_size_mb > 0 ? config_.max_size_mb : kDefaultMaxSizeMb) * kMegabyte) {
    static const bool at_exit = [] { return std::atexit(FlushAll) == 0; }();
    (void)at_exit;
    std::lock_guard lock(Files().mu);
    Files().writers.push_back(this);
  }

  ~RotatingWriter() override {
    {
      std::lock_guard lock(Files().mu);
      std::erase(Files().writers, this);
    }
    {
      std::unique_lock lock(q_mu_);
      stopping_ = true;
      q_cv_.notify_all();
    }
    if (flusher_.joinable()) flusher_.join();
    (void)Flush();
    std::lock_guard lock(mu_);
    Close();
  }

  Status Write(std::string_view line) override {
    // Request paths of every thread log here (the request log's line each).
    pellix::thread::LockBriefly(q_mu_);
    std::unique_lock lock(q_mu_, std::adopt_lock);
    if (config_.linger.count() <= 0 && !busy_ && queue_.empty()) {
      busy_ = true;
      lock.unlock();
      Status st = WriteNow(line);
      lock.lock();
      busy_ = false;
      Released();
      return st;
    }
    const bool full = queue_.size() + line.size() > kQueueLimit && !queue_.empty();
    if (full && config_.linger.count() > 0) {
      ++dropped_;
      return Ok();
    }
    space_cv_.wait(lock, [&] { return queue_.size() + line.size() <= kQueueLimit || queue_.empty(); });
    const bool first = queue_.empty();
    queue_.append(line);
    lengths_.push_back(line.size());
    if (flusher_ended_) {
      // It has left the loop and gives q_mu_ up as it returns.
      flusher_.join();
      flusher_ended_ = false;
    }
    if (!flusher_.joinable() && !stopping_) {
      flusher_ = std::jthread([this] { FlushLoop(); });
      pellix::thread::SetName(flusher_, "log-flush");
    }
    // The flusher needs waking only for a batch's first line, or when the batch is full.
    if (first || queue_.size() >= kBatchBytes || config_.linger.count() <= 0) q_cv_.notify_all();
    return Ok();
  }

  // Waits until every queued line is written; the first failure since the last flush.
  Status Flush() override {
    std::unique_lock lock(q_mu_);
    while (busy_ || !queue_.empty()) {
      if (!busy_) {
        DrainLocked(lock);
        continue;
      }
      space_cv_.wait(lock);
    }
    if (failure_) {
      Error e = std::move(*failure_);
      failure_.reset();
      return Fail(std::move(e));
    }
    return Ok();
  }

 private:
  // With q_mu_ held: wakes whoever waits for the file or for room in the queue.
  void Released() {
    space_cv_.notify_all();
    if (!queue_.empty()) q_cv_.notify_all();
  }

  // Writes the queue as it stands; called with q_mu_ held and the file idle.
  // The queue starts again in the buffers of an earlier batch, so that callers do not
  // grow a new one line by line.
  void DrainLocked(std::unique_lock<std::mutex>& lock) {
    busy_ = true;
    std::string batch = std::move(queue_);
    std::vector<std::size_t> lengths = std::move(lengths_);
    queue_ = std::move(spare_);
    lengths_ = std::move(spare_lengths_);
    queue_.clear();
    lengths_.clear();
    space_cv_.notify_all();
    const std::uint64_t dropped = std::exchange(dropped_, 0);
    lock.unlock();
    if (dropped > 0) {
      fmt::print(stderr, "Log {}: {} line(s) dropped while the file could not keep up\n", path_.string(), dropped);
    }
    Status st = WriteBatch(batch, lengths);
    lock.lock();
    if (!st) {
      fmt::print(stderr, "Failed to write to log, {}\n", st.error());
      if (!failure_) failure_ = st.error();
    }
    if (batch.capacity() <= kSpareBytes) {
      spare_ = std::move(batch);
      spare_lengths_ = std::move(lengths);
    }
    busy_ = false;
    Released();
  }

  void FlushLoop() {
    std::unique_lock lock(q_mu_);
    for (;;) {
      if (!q_cv_.wait_for(lock, kFlusherIdle, [&] { return stopping_ || (!busy_ && !queue_.empty()); })) {
        if (busy_ || !queue_.empty()) continue;
        flusher_ended_ = true;
        return;
      }
      if (config_.linger.count() > 0 && !stopping_) {
        q_cv_.wait_for(lock, config_.linger, [&] { return stopping_ || queue_.size() >= kBatchBytes; });
      }
      if (!busy_ && !queue_.empty()) {
        DrainLocked(lock);
        continue;
      }
      if (stopping_) return;
    }
  }

  Status WriteNow(std::string_view line) {
    std::lock_guard lock(mu_);
    return WriteLocked(line);
  }

  // Each line goes through the open and rotation rules; the lines after it that fit in
  // the same file go with it in one write.
  Status WriteBatch(std::string_view all, const std::vector<std::size_t>& lengths) {
    std::lock_guard lock(mu_);
    std::vector<Error> errors;
    std::size_t at = 0, i = 0;
    while (i < lengths.size()) {
      if (auto st = WriteLocked(all.substr(at, lengths[i])); !st) errors.push_back(std::move(st).error());
      at += lengths[i++];
      if (fd_ < 0) continue;
      std::size_t run = 0, j = i;
      while (j < lengths.size() && size_ + static_cast<std::int64_t>(run + lengths[j]) <= max_bytes_) run += lengths[j++];
      if (run == 0) continue;
      if (auto st = WriteAll(fd_, all.substr(at, run)); !st) {
        Close();
        errors.push_back(Wrap(st.error(), path_.string()));
      } else {
        size_ += static_cast<std::int64_t>(run);
      }
      at += run;
      i = j;
    }
    if (errors.empty()) return Ok();
    return Fail(Join(std::move(errors)));
  }

  Status WriteLocked(std::string_view line) {
    if (config_.filename.empty()) return Failf("log file name is empty");
    if (fd_ < 0) {
      PX_TRY(OpenExistingOrNew(line.size()));
    } else if (size_ > 0 && size_ + static_cast<std::int64_t>(line.size()) > max_bytes_) {
      PX_TRY(Rotate());
    }
    // A line larger than the limit goes whole into a file of its own.
    if (auto st = WriteAll(fd_, line); !st) {
      Close();  // the next line reopens and measures the file again
      return Fail(Wrap(st.error(), path_.string()));
    }
    size_ += static_cast<std::int64_t>(line.size());
    return Ok();
  }

 private:
  Status OpenExistingOrNew(std::size_t next) {
    Mill();
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) return OpenNew();
    if (st.st_size > 0 && st.st_size + static_cast<std::int64_t>(next) > max_bytes_) return Rotate();
    const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return OpenNew();
    fd_ = fd;
    size_ = st.st_size;
    return Ok();
  }

  // Moves the current file aside (when there is one) and starts an empty one.
  Status OpenNew() {
    std::error_code ec;
    if (path_.has_parent_path()) {
      fs::create_directories(path_.parent_path(), ec);
      if (ec) return Failf("create log folder {}: {}", path_.parent_path().string(), ec.message());
    }
    mode_t mode = 0600;
    if (struct stat st {}; ::stat(path_.c_str(), &st) == 0) {
      if (!S_ISREG(st.st_mode)) return Failf("open log file {}: not a regular file", path_.string());
      mode = st.st_mode & 07777;
      auto when = Now();
      while (fs::exists(BackupPath(when), ec)) when += std::chrono::milliseconds(1);
      if (::rename(path_.c_str(), BackupPath(when).c_str()) != 0) {
        return Failf("rotate log file {}: {}", path_.string(), std::strerror(errno));
      }
    }
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, mode);
    if (fd < 0) return Failf("open log file {}: {}", path_.string(), std::strerror(errno));
    fd_ = fd;
    size_ = 0;
    return Ok();
  }

  Status Rotate() {
    Close();
    PX_TRY(OpenNew());
    Mill();
    return Ok();
  }

  fs::path BackupPath(system_clock::time_point t) const {
    return path_.parent_path() / (path_.stem().string() + "-" + BackupTime(t) + path_.extension().string());
  }

  // Removes rotated files beyond max_backups and those older than max_age_days.
  void Mill() const {
    if (config_.max_backups <= 0 && config_.max_age_days <= 0) return;
    const std::string prefix = path_.stem().string() + "-";
    const std::string ext = path_.extension().string();
    const fs::path dir = path_.has_parent_path() ? path_.parent_path() : fs::path(".");
    std::vector<std::pair<system_clock::time_point, fs::path>> backups;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.size() <= prefix.size() + ext.size() || !name.starts_with(prefix) || !name.ends_with(ext)) continue;
      const auto when = ParseBackupTime(
          std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - ext.size()));
      if (when) backups.emplace_back(*when, it->path());
    }
    std::sort(backups.begin(), backups.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    const auto cutoff = Now() - std::chrono::days(config_.max_age_days);
    for (std::size_t i = 0; i < backups.size(); ++i) {
      const bool surplus = config_.max_backups > 0 && i >= static_cast<std::size_t>(config_.max_backups);
      const bool stale = config_.max_age_days > 0 && backups[i].first < cutoff;
      if (!surplus && !stale) continue;
      if (fs::remove(backups[i].second, ec); ec) {
        fmt::print(stderr, "Failed to remove old log file {}: {}\n", backups[i].second.string(), ec.message());
      }
    }
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  const Config config_;
  const fs::path path_;
  const std::int64_t max_bytes_;
  std::mutex mu_;  // the file: fd_ and size_
  int fd_ = -1;
  std::int64_t size_ = 0;

  std::mutex q_mu_;  // the queue and busy_
  std::condition_variable q_cv_;      // the flusher's: lines queued, or stop
  std::condition_variable space_cv_;  // callers': room in the queue, the file idle
  bool busy_ = false;                 // a write is under way
  bool stopping_ = false;
  bool flusher_ended_ = false;        // the writing thread left its loop, idle; not joined yet
  std::string queue_;
  std::vector<std::size_t> lengths_;
  std::string spare_;  // an earlier batch's buffers, emptied
  std::vector<std::size_t> spare_lengths_;
  std::optional<Error> failure_;  // a queued line's write failed
  std::uint64_t dropped_ = 0;     // lines of a lingering file not taken: its queue was full
  std::jthread flusher_;
};

class StdoutLineWriter final : public Writer {
 public:
  Status Write(std::string_view line) override {
    static std::mutex mu;
    std::lock_guard lock(mu);
    return WriteAll(STDOUT_FILENO, line);
  }
};

class TeeWriter final : public Writer {
 public:
  explicit TeeWriter(std::vector<std::shared_ptr<Writer>> writers) : writers_(std::move(writers)) {}
  Status Write(std::string_view line) override {
    std::vector<Error> errors;
    for (const auto& w : writers_) {
      if (auto st = w->Write(line); !st) errors.push_back(std::move(st).error());
    }
    if (errors.empty()) return Ok();
    return Fail(Join(std::move(errors)));
  }
  Status Flush() override {
    std::vector<Error> errors;
    for (const auto& w : writers_) {
      if (auto st = w->Flush(); !st) errors.push_back(std::move(st).error());
    }
    if (errors.empty()) return Ok();
    return Fail(Join(std::move(errors)));
  }

 private:
  std::vector<std::shared_ptr<Writer>> writers_;
};

}  // namespace

Status MemoryWriter::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(line);
  return Ok();
}

std::vector<std::string> MemoryWriter::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

void FlushAll() {
  std::lock_guard lock(Files().mu);
  for (Writer* w : Files().writers) (void)w->Flush();
}

std::shared_ptr<Writer> GenWriter(const Config& config) { return std::make_shared<RotatingWriter>(config); }
std::shared_ptr<Writer> StdoutWriter() { return std::make_shared<StdoutLineWriter>(); }
std::shared_ptr<Writer> Tee(std::vector<std::shared_ptr<Writer>> writers) {
  return std::make_shared<TeeWriter>(std::move(writers));
}

}  // namespace pellix::logger
