// Output writers: the size-rotating file, standard output and the tee of both.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "pellix/fileio/fileio.h"
#include "pellix/logger/logger.h"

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

class RotatingWriter final : public Writer {
 public:
  explicit RotatingWriter(Config config)
      : config_(std::move(config)),
        path_(config_.filename),
        max_bytes_((config_.max_size_mb > 0 ? config_.max_size_mb : kDefaultMaxSizeMb) * kMegabyte) {}

  ~RotatingWriter() override { Close(); }

  Status Write(std::string_view line) override {
    std::lock_guard lock(mu_);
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
  std::mutex mu_;
  int fd_ = -1;
  std::int64_t size_ = 0;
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

std::shared_ptr<Writer> GenWriter(const Config& config) { return std::make_shared<RotatingWriter>(config); }
std::shared_ptr<Writer> StdoutWriter() { return std::make_shared<StdoutLineWriter>(); }
std::shared_ptr<Writer> Tee(std::vector<std::shared_ptr<Writer>> writers) {
  return std::make_shared<TeeWriter>(std::move(writers));
}

}  // namespace pellix::logger
