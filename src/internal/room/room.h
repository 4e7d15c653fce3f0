// The room ledger: one account per drive of what the daemon's own writers (copies and
// moves into a drive, upload chunks, archive extractions, restores) are about to write,
// so that writers at once never pass the drive's quota between their check and their end.
//
// A writer takes a hold of the bytes it brings before it writes and keeps it until it is
// done; a hold is refused when the drive's usage, the bytes held and the new bytes pass
// what the drive may take: with kNoRoom when its quota is what they pass, with
// kNoPoolSpace when it is the free space of its pool. The drive's figures are kept between questions:
// they are read from the configuration service at the first question, read again in the
// background at every refresh while the drive is in use (what other doors wrote, SMB and
// rsync, comes in so), and at once after a quota the daemon set (the configuration
// client's quota-set feed) or a Changed of its own. The bytes of a hold that ended count
// as written until figures read after its end take them in. Before a refusal the figures
// are read once more, so a kept figure never refuses room that was freed meanwhile.
//
//   auto hold = ledger->Take(ctx, drive_folder, size);
//   if (!hold && pellix::Is(hold.error(), room::kNoRoom)) return Answer507();
//   ... write ...
//   hold->End(written);  // or let the hold go: every byte it held counts as written
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/tvdc/quota/quota.h"
#include "pellix/clock/clock.h"
#include "pellix/context.h"
#include "pellix/error.h"

namespace tavix::room {

// The bytes do not fit into what the drive's quota has left.
inline constexpr pellix::Sentinel kNoRoom{"disk quota exceeded"};
// The bytes would fit into the drive's quota (or the drive has none), but not into the
// free space of the pool the drive lies on.
inline constexpr pellix::Sentinel kNoPoolSpace{"no space left on device"};

class Ledger;

// Room held in one drive; the bytes go back to the drive's account when the hold ends.
// Move-only; an empty hold holds nothing.
class Hold {
 public:
  Hold() = default;
  Hold(Hold&& other) noexcept;
  Hold& operator=(Hold&& other) noexcept;
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  ~Hold();

  // Ends the hold: `written` bytes of it (at most those held) count as written into the
  // drive until its figures are next read; the rest is free again.
  void End(std::int64_t written);
  [[nodiscard]] std::int64_t bytes() const { return bytes_; }

 private:
  friend class Ledger;
  struct Drive;
  struct Shared;
  Hold(std::shared_ptr<Shared> shared, std::shared_ptr<Drive> drive, std::int64_t bytes);

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Drive> drive_;
  std::int64_t bytes_ = 0;
};

class Ledger {
 public:
  // Required: none (tuning values, each with its default).
  struct Options {
    // How often the figures of the drives in use are read again.
    pellix::clock::Duration refresh = std::chrono::seconds(5);
    // A drive nobody asked about for this long, with nothing held, is forgotten.
    pellix::clock::Duration idle = std::chrono::minutes(10);
  };

  // Starts the background reads; watches the quota-set feed of the configuration client.
  Ledger(std::shared_ptr<tvdc::quota::Source> source, Options options);
  ~Ledger();
  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;

  // Holds `bytes` in the drive folder `drive` (its path as the configuration service
  // names it). kNoRoom or kNoPoolSpace when they do not fit, the source's failure when the
  // figures cannot be read.
  [[nodiscard]] pellix::Result<Hold> Take(const pellix::Context& ctx, const std::string& drive, std::int64_t bytes);
  // Whether `bytes` would fit now, holding nothing (kNoRoom or kNoPoolSpace when not).
  [[nodiscard]] pellix::Status Fits(const pellix::Context& ctx, const std::string& drive, std::int64_t bytes);
  // The drive's figures changed outside the holds (its quota, files removed for good):
  // the next question reads them first.
  void Changed(const std::string& drive);
  // Ends the background reads (a read under way is cancelled) and the quota-set watch,
  // before the source's client goes; questions are still answered, each read as it comes.
  // Idempotent; the destructor stops too.
  void Stop();

 private:
  using Drive = Hold::Drive;
  using Shared = Hold::Shared;
  [[nodiscard]] pellix::Status Read(const pellix::Context& ctx, std::unique_lock<std::mutex>& lock, Drive& d,
                                    const std::string& key, bool again);
  [[nodiscard]] pellix::Result<std::shared_ptr<Drive>> Room(const pellix::Context& ctx,
                                                            std::unique_lock<std::mutex>& lock, const std::string& key,
                                                            std::int64_t bytes);
  void Feed(const std::stop_token& stop);

  std::shared_ptr<tvdc::quota::Source> source_;
  Options options_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<void> watch_;
  std::jthread feed_;
};

// The key of a drive folder in the ledger: the path cleaned.
[[nodiscard]] std::string DriveKey(const std::string& drive);

}  // namespace tavix::room
