// A session's event buffer: SMB clients express one user action as a burst of
// file-system operations (a creation followed by owner and ACL changes, Finder's double
// creation around the AFP information stream, the recycle bin moving a folder's files
// into the trash one by one before removing the folder). Activities wait here about two
// seconds; when one leaves, the activities that followed it decide whether it is reported,
// and renames into the trash are held apart and folded into one move of the deleted
// folder. The buffer has no lock of its own: its owner serialises every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/smbaudit/buffered_event.h"
#include "internal/smbaudit/puts.h"
#include "pellix/clock/clock.h"
#include "pellix/logger/logger.h"

namespace tavix::smbaudit {

// A ring of fixed capacity addressed by absolute indexes: the element of index i lives in
// slot i % capacity, the live ones are head <= i < next. Its slots are made once, at the
// first push, and reused after: a session whose process never buffers an event (a client
// that only lists) holds none.
template <typename T>
class Ring {
 public:
  explicit Ring(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  [[nodiscard]] std::uint64_t Head() const { return head_; }
  [[nodiscard]] std::size_t Cap() const { return capacity_; }
  [[nodiscard]] std::size_t Len() const { return count_; }

  [[nodiscard]] T* At(std::uint64_t i) {
    if (i < head_ || i >= next_) return nullptr;
    return &data_[i % capacity_];
  }
  [[nodiscard]] T* Peek() { return count_ == 0 ? nullptr : &data_[head_ % capacity_]; }
  std::optional<T> Pop() {
    if (count_ == 0) return std::nullopt;
    T v = std::move(data_[head_ % capacity_]);
    ++head_;
    --count_;
    return v;
  }
  // Appends, dropping the oldest element first when full; the index given to v.
  std::uint64_t Push(T v) {
    if (data_.empty()) data_.resize(capacity_);
    if (count_ == capacity_) (void)Pop();
    const auto at = next_++;
    data_[at % capacity_] = std::move(v);
    ++count_;
    return at;
  }
  // Whether its slots were made (a push happened).
  [[nodiscard]] bool Allocated() const { return !data_.empty(); }

 private:
  std::size_t capacity_;
  std::vector<T> data_;
  std::uint64_t head_ = 0;
  std::uint64_t next_ = 0;
  std::size_t count_ = 0;
};

struct PendingTrashRename {
  std::string user_id;
  std::string src_path;
  std::string trash_dst;
  bool is_dir = false;
};

class TrashRenameBuffer {
 public:
  void Push(PendingTrashRename entry, pellix::clock::TimePoint now);
  // Removes every entry whose source lies beneath `dir` (dir + "/" is a prefix); true when
  // any was removed.
  bool ConsumeUnder(std::string_view dir);
  // The whole list, emptied, when it is not empty and `quiet` has passed since the last
  // push (or quiet is not positive); otherwise nothing.
  std::vector<PendingTrashRename> FlushIfQuiet(pellix::clock::TimePoint now, pellix::clock::Duration quiet);
  [[nodiscard]] std::size_t Len() const { return entries_.size(); }

 private:
  std::vector<PendingTrashRename> entries_;
  pellix::clock::TimePoint last_pushed_at_{};
};

// The trash place of a folder deleted under a drive's data root: the drive's trash root
// joined with the folder's name ("/p/d/.data/a/b" -> "/p/d/.trashcan/b"); empty when the
// path lies under no data root.
[[nodiscard]] std::string DeriveFolderTrashDst(std::string_view path);

class EventBuffer {
 public:
  static constexpr std::size_t kCapacity = 256;
  static constexpr std::size_t kSignalAbove = 128;
  static constexpr std::size_t kWatermark = 64;
  static constexpr std::size_t kLookAhead = 64;
  static constexpr pellix::clock::Duration kMinAge = std::chrono::seconds(2);
  static constexpr pellix::clock::Duration kTrashQuiet = std::chrono::seconds(2);
  static constexpr pellix::clock::Duration kTick = std::chrono::seconds(1);

  using EmitFunc = std::function<void(const BufferedEvent&)>;
  // `signal` is called (with the owner's lock held) when the ring grows past 128 events;
  // it must not block.
  EventBuffer(pellix::clock::Clock& clock, EmitFunc emit, std::function<void()> signal,
              pellix::logger::LoggerPtr log);

  // Takes an event of a handler: a deletion that empties a folder of pending trash
  // renames becomes the folder's own trash rename; trash renames wait apart.
  void Push(BufferedEvent event);
  // Reports the oldest events until at most 64 remain.
  void DrainToWatermark();
  // Hands on quiet trash renames, then reports every event at least `min_age` old (all
  // of them, trash renames included, when min_age is zero).
  void Drain(pellix::clock::TimePoint now, pellix::clock::Duration min_age);
  // Whether a creation of `path` is among the 64 oldest (or newest) buffered events.
  [[nodiscard]] bool HasBufferedCreation(std::string_view path, bool newest_first);
  // Marks the newest buffered file creation of `path`, and the put open there, as one
  // whose content the server refused to write (no room): no upload. False when neither is.
  bool MarkWriteRefused(std::string_view path);

  // The file creations of a session wait for their file's close (OpenPuts): a creation
  // pushed here is reported once its file is closed with none of its writes refused.
  void PushCreation(BufferedEvent event);
  void Opened(std::string_view path) { puts_.Opened(path); }
  // A handle closed: a creation held for it is reported now, when it was the last one.
  void Closed(std::string_view path);
  // An open file removed (a copy abandoned): its creation is no upload. False when no put
  // was open there.
  bool RemovedWhileOpen(std::string_view path) { return puts_.Removed(path); }
  void Renamed(std::string_view from, const std::string& to) { puts_.Renamed(from, to); }
  // The session's end: everything is reported (Drain with no minimum age); the puts still
  // open are given up (reported where the server records no closes: OpenPuts::End).
  void End(pellix::clock::TimePoint now);
  [[nodiscard]] bool HoldsOpenPuts() const { return puts_.AnyOpen(); }
  [[nodiscard]] std::size_t HeldPuts() const { return puts_.Held(); }

  [[nodiscard]] std::size_t Len() const { return ring_.Len(); }
  [[nodiscard]] std::size_t PendingTrash() const { return trash_.Len(); }

 private:
  void PushDirect(BufferedEvent event);
  void FlushTrashRenames(pellix::clock::TimePoint now, pellix::clock::Duration min_age);
  // True when the popped event is to be dropped; may cancel later events.
  bool DetectAndCancelFollowups(const BufferedEvent& event);
  void ScanBuffered(bool newest_first, const std::function<bool(BufferedEvent&)>& visit);
  void MatchFinderFirstCreate(const BufferedEvent& probe);
  void EmitUnlessDropped(BufferedEvent& event);

  pellix::clock::Clock& clock_;
  Ring<BufferedEvent> ring_{kCapacity};
  TrashRenameBuffer trash_;
  OpenPuts puts_;
  EmitFunc emit_;
  std::function<void()> signal_;
  pellix::logger::LoggerPtr log_;
};

}  // namespace tavix::smbaudit
