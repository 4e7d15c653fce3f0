#include "internal/room/room.h"

#include <algorithm>
#include <vector>

#include "pellix/path/path.h"
#include "tavix-drive-config/client/quota_sets.h"

namespace tavix::room {

namespace {
constexpr auto kReadTimeout = std::chrono::seconds(30);
}

// One drive's account. Guarded by Shared::mu.
struct Hold::Drive {
  bool known = false;          // figures were read once
  bool stale = true;           // changed since they were read
  tvdc::quota::Quota read;     // as last read
  std::int64_t held = 0;       // by holds under way
  std::int64_t written = 0;    // by holds that ended since the last read began
  std::uint64_t changes = 0;   // Changed() calls
  bool reading = false;
  std::uint64_t started = 0;   // reads begun
  std::uint64_t finished = 0;  // the last read that ended
  pellix::Status last;         // its outcome
  pellix::clock::TimePoint used{};

  // What the drive may still take beyond what is held and written.
  [[nodiscard]] std::int64_t Left() const { return read.avail - held - written; }
  // Whether the quota is what `bytes` pass (not the pool's free space): only a drive with
  // a quota has one to pass.
  [[nodiscard]] bool QuotaShort(std::int64_t bytes) const {
    return read.limit > 0 && read.limit - read.usage - held - written < bytes;
  }
};

struct Hold::Shared {
  std::mutex mu;
  std::condition_variable_any cv;
  std::map<std::string, std::shared_ptr<Drive>> drives;  // by DriveKey
};

std::string DriveKey(const std::string& drive) { return pellix::path::Clean(drive); }

Hold::Hold(std::shared_ptr<Shared> shared, std::shared_ptr<Drive> drive, std::int64_t bytes)
    : shared_(std::move(shared)), drive_(std::move(drive)), bytes_(bytes) {}

Hold::Hold(Hold&& other) noexcept
    : shared_(std::move(other.shared_)), drive_(std::move(other.drive_)), bytes_(std::exchange(other.bytes_, 0)) {}

Hold& Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    End(bytes_);
    shared_ = std::move(other.shared_);
    drive_ = std::move(other.drive_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

Hold::~Hold() { End(bytes_); }

void Hold::End(std::int64_t written) {
  if (!shared_ || !drive_) return;
  {
    std::lock_guard lock(shared_->mu);
    drive_->held -= bytes_;
    drive_->written += std::clamp<std::int64_t>(written, 0, bytes_);
  }
  shared_.reset();
  drive_.reset();
  bytes_ = 0;
}

Ledger::Ledger(std::shared_ptr<tvdc::quota::Source> source, Options options)
    : source_(std::move(source)), options_(options), shared_(std::make_shared<Shared>()) {
  if (options_.refresh < std::chrono::seconds(1)) options_.refresh = std::chrono::seconds(1);
  // A quota the daemon set is met by the next write into the drive.
  watch_ = drive_config::client::WatchQuotaSets(
      [weak = std::weak_ptr<Shared>(shared_)](const std::string& path) {
        auto shared = weak.lock();
        if (!shared) return;
        std::lock_guard lock(shared->mu);
        auto it = shared->drives.find(DriveKey(path));
        if (it == shared->drives.end()) return;
        ++it->second->changes;
        it->second->stale = true;
      });
  feed_ = std::jthread([this](std::stop_token stop) {
    try {
      Feed(stop);
    } catch (...) {
      // The figures then come from the questions alone; writers go on.
    }
  });
}

Ledger::~Ledger() { Stop(); }

void Ledger::Stop() {
  watch_.reset();
  feed_.request_stop();
  shared_->cv.notify_all();
  if (feed_.joinable()) feed_.join();
}

void Ledger::Changed(const std::string& drive) {
  std::lock_guard lock(shared_->mu);
  auto it = shared_->drives.find(DriveKey(drive));
  if (it == shared_->drives.end()) return;
  ++it->second->changes;
  it->second->stale = true;
}

pellix::Status Ledger::Read(const pellix::Context& ctx, std::unique_lock<std::mutex>& lock, Drive& d,
                            const std::string& key, bool again) {
  // With `again`, only a read that begins from now on answers.
  const std::uint64_t need = d.started + 1;
  for (;;) {
    if (!again && d.known && !d.stale) return pellix::Ok();
    if (again && d.finished >= need) return d.last;
    if (d.reading) {
      const std::uint64_t running = d.started;
      if (!pellix::Wait(ctx, shared_->cv, lock, [&] { return !d.reading || d.started != running; })) {
        return pellix::Fail(ctx.Err());
      }
      // The read waited for failed: its failure is the answer, not a read of our own.
      if (!again && d.finished == running && !d.last) return d.last;
      continue;
    }
    d.reading = true;
    const std::uint64_t seq = ++d.started;
    const std::uint64_t changes = d.changes;
    const std::int64_t written = d.written;
    lock.unlock();
    auto q = source_->DriveQuotaGet(ctx, key, false);
    lock.lock();
    d.reading = false;
    d.finished = seq;
    if (q) {
      d.read = *q;
      d.known = true;
      // What holds wrote before the read began is in its figures now.
      d.written -= written;
      d.stale = d.changes != changes;
      d.last = pellix::Ok();
    } else {
      d.last = pellix::Fail(pellix::Wrap(std::move(q).error(), "failed to get quota"));
    }
    shared_->cv.notify_all();
    if (!d.last) return d.last;
  }
}

pellix::Result<std::shared_ptr<Hold::Drive>> Ledger::Room(const pellix::Context& ctx, std::unique_lock<std::mutex>& lock,
                                                          const std::string& key, std::int64_t bytes) {
  if (key.empty() || key == "/") return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "invalid destination"));
  if (bytes < 0) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "negative size"));
  auto& slot = shared_->drives[key];
  if (!slot) slot = std::make_shared<Drive>();
  std::shared_ptr<Drive> d = slot;
  d->used = pellix::clock::System().Now();
  PX_TRY(Read(ctx, lock, *d, key, false));
  if (d->Left() < bytes) {
    // Kept figures may be older than room made since: asked once more before refusing.
    PX_TRY(Read(ctx, lock, *d, key, true));
    if (d->Left() < bytes) {
      const std::int64_t left = std::max<std::int64_t>(0, d->Left());
      if (!d->QuotaShort(bytes)) {
        return pellix::Fail(
            pellix::Error(kNoPoolSpace, fmt::format("{} bytes do not fit: the drive's pool has {} free", bytes, left)));
      }
      return pellix::Fail(pellix::Error(kNoRoom, fmt::format("{} bytes do not fit: the drive has {} left", bytes, left)));
    }
  }
  return d;
}

pellix::Result<Hold> Ledger::Take(const pellix::Context& ctx, const std::string& drive, std::int64_t bytes) {
  const std::string key = DriveKey(drive);
  std::unique_lock lock(shared_->mu);
  PX_ASSIGN_OR_RETURN(auto d, Room(ctx, lock, key, bytes));
  d->held += bytes;
  return Hold(shared_, std::move(d), bytes);
}

pellix::Status Ledger::Fits(const pellix::Context& ctx, const std::string& drive, std::int64_t bytes) {
  const std::string key = DriveKey(drive);
  std::unique_lock lock(shared_->mu);
  PX_ASSIGN_OR_RETURN(auto d, Room(ctx, lock, key, bytes));
  (void)d;
  return pellix::Ok();
}

void Ledger::Feed(const std::stop_token& stop) {
  auto [root, cancel] = pellix::WithCancel(pellix::Context::Background());
  std::stop_callback on_stop(stop, [cancel = cancel] { cancel(); });
  std::unique_lock lock(shared_->mu);
  while (!stop.stop_requested()) {
    shared_->cv.wait_for(lock, stop, options_.refresh, [] { return false; });
    if (stop.stop_requested()) break;
    const auto now = pellix::clock::System().Now();
    std::vector<std::pair<std::string, std::shared_ptr<Drive>>> due;
    for (auto it = shared_->drives.begin(); it != shared_->drives.end();) {
      Drive& d = *it->second;
      if (now - d.used > options_.idle && d.held == 0 && !d.reading) {
        it = shared_->drives.erase(it);
        continue;
      }
      if (d.known && !d.reading) due.emplace_back(it->first, it->second);
      ++it;
    }
    for (auto& [key, d] : due) {
      if (stop.stop_requested()) break;
      auto [ctx, done] = pellix::WithTimeout(root, kReadTimeout);
      // A failed read keeps the figures before it; the next refresh tries again.
      (void)Read(ctx, lock, *d, key, true);
      done();
    }
  }
}

}  // namespace tavix::room
