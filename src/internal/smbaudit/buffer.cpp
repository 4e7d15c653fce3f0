/*
 * Queues a session's events in a ring and decides, as each one leaves, whether it is reported,
 * judging it by the events still behind it. Push keeps trash renames in a separate list, where a
 * folder's deletion replaces the renames beneath it; FlushTrashRenames later puts that list into
 * the ring as moves. Events popped by a drain go through EmitUnlessDropped, where file creations
 * also pass puts_, which may hold them until Closed. An event cancelled or evicted must be
 * forgotten in puts_ too.
 */
#include "internal/smbaudit/buffer.h"

#include <utility>

namespace tavix::smbaudit {

void TrashRenameBuffer::Push(PendingTrashRename entry, pellix::clock::TimePoint now) {
  entries_.push_back(std::move(entry));
  // One time serves the whole list: a new rename restarts the quiet period for the entries before
  // it.
  last_pushed_at_ = now;
}

bool TrashRenameBuffer::ConsumeUnder(std::string_view dir) {
  bool removed = false;
  for (std::size_t i = 0; i < entries_.size();) {
    const auto& src = entries_[i].src_path;
    // The slash test keeps siblings apart: for "/d/top", "/d/top/c" matches but "/d/topper/c" does
    // not. The size test goes first, as it makes dir.size() a valid index into src.
    if (src.size() > dir.size() && src.starts_with(dir) && src[dir.size()] == '/') {
      // The last entry takes the removed one's place.
      entries_[i] = std::move(entries_.back());
      entries_.pop_back();
      removed = true;
    } else {
      // Advances only past an entry that stays; after a removal, slot i holds one not yet tested.
      ++i;
    }
  }
  return removed;
}

std::vector<PendingTrashRename> TrashRenameBuffer::FlushIfQuiet(pellix::clock::TimePoint now,
                                                                pellix::clock::Duration quiet) {
  if (entries_.empty()) return {};
  if (quiet > pellix::clock::Duration::zero() && now - last_pushed_at_ < quiet) return {};
  return std::exchange(entries_, {});
}

std::string DeriveFolderTrashDst(std::string_view path) {
  constexpr std::string_view kData = "/.data/";
  const auto at = path.find(kData);
  // The closing slash has to be there, so "/p/d/.data" alone yields an empty result.
  if (at == std::string_view::npos) return "";
  auto name = path;
  while (name.size() > 1 && name.ends_with('/')) name.remove_suffix(1);
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::string out(path.substr(0, at));
  out += "/.trashcan/";
  out += name;
  return out;
}

EventBuffer::EventBuffer(pellix::clock::Clock& clock, EmitFunc emit, std::function<void()> signal,
                         pellix::logger::LoggerPtr log)
    : clock_(clock), emit_(std::move(emit)), signal_(std::move(signal)), log_(std::move(log)) {}

void EventBuffer::Push(BufferedEvent event) {
  // ConsumeUnder removes the renames as it answers, so the single entry pushed below stands for
  // them all. That entry can be swallowed in turn when the parent folder is deleted.
  if (event.action == BufferedAction::kDelete && trash_.ConsumeUnder(event.path)) {
    // The recycle bin has just emptied this folder into the trash.
    event.action = BufferedAction::kTrash;
    event.trash_dst = DeriveFolderTrashDst(event.path);
    event.is_dir = true;
  }
  if (event.action == BufferedAction::kTrash) {
    // A long run of deletes never goes quiet: past half a ring the list moves on at once
    // (room left in the ring, the reader woken), so it stays bounded and each delete
    // scans at most that many.
    if (trash_.Len() >= kSignalAbove) FlushTrashRenames(clock_.Now(), pellix::clock::Duration::zero());
    trash_.Push({event.user_id, std::move(event.path), std::move(event.trash_dst), event.is_dir}, clock_.Now());
    return;
  }
  PushDirect(std::move(event));
}

void EventBuffer::PushDirect(BufferedEvent event) {
  // Stamped on entry to the ring, so a trash rename handed on as a move begins a new wait.
  event.added_at = clock_.Now();
  // Ring::Push would drop the oldest by itself, but silently; popping it first lets puts_ forget
  // it and leaves a warning.
  if (ring_.Len() == ring_.Cap()) {
    log_->Warn("smbaudit event buffer overflow, evicting oldest");
    if (auto lost = ring_.Pop()) puts_.Forget(*lost);
  }
  ring_.Push(std::move(event));
  // Fires on each push that leaves more than 128 events, not just on the one that crosses the
  // mark.
  if (ring_.Len() > kSignalAbove && signal_) signal_();
}

void EventBuffer::EmitUnlessDropped(BufferedEvent& event) {
  // The event is already out of the ring, so the scan meets only later ones. A cancelled event
  // skips the scan and cancels nothing in turn.
  if (event.cancelled || DetectAndCancelFollowups(event)) {
    puts_.Forget(event);
    return;
  }
  if (event.action == BufferedAction::kCreateFile) {
    const std::string path = event.path;
    switch (puts_.Leave(event)) {
      case OpenPuts::Fate::kHeld:
        log_->Debug("smb put of {} is still open: its upload waits for the close", path);
        return;
      case OpenPuts::Fate::kGivenUp:
        log_->Info("smb put of {} was never closed: no upload", path);
        return;
      case OpenPuts::Fate::kDrop: return;
      case OpenPuts::Fate::kReport: break;
    }
  }
  emit_(event);
}

void EventBuffer::PushCreation(BufferedEvent event) {
  // Has to come before Push, which takes the event away.
  puts_.Created(event);
  Push(std::move(event));
}

void EventBuffer::Closed(std::string_view path) {
  // Straight to emit_: a held creation had its follow-ups cancelled when it left the ring.
  for (const auto& event : puts_.Closed(path)) emit_(event);
}

void EventBuffer::End(pellix::clock::TimePoint now) {
  // The held creations left the buffer before what is still in it.
  auto ended = puts_.End();
  for (const auto& path : ended.given_up) log_->Info("smb put of {} was never closed: no upload", path);
  for (const auto& event : ended.report) emit_(event);
  Drain(now, pellix::clock::Duration::zero());
  puts_.Clear();
}

void EventBuffer::DrainToWatermark() {
  while (ring_.Len() > kWatermark) {
    auto event = ring_.Pop();
    EmitUnlessDropped(*event);
  }
}

void EventBuffer::FlushTrashRenames(pellix::clock::TimePoint now, pellix::clock::Duration min_age) {
  // min_age only chooses between the two-second quiet period and none; its length plays no part.
  const auto quiet = min_age != pellix::clock::Duration::zero() ? kTrashQuiet : pellix::clock::Duration::zero();
  for (auto& entry : trash_.FlushIfQuiet(now, quiet)) {
    BufferedEvent move;
    move.user_id = std::move(entry.user_id);
    move.action = BufferedAction::kMove;
    move.path = std::move(entry.trash_dst);
    move.src_path = std::move(entry.src_path);
    move.is_dir = entry.is_dir;
    PushDirect(std::move(move));
  }
}

void EventBuffer::Drain(pellix::clock::TimePoint now, pellix::clock::Duration min_age) {
  // Comes first so that, with a zero min_age, the loop below also pops the moves added here.
  FlushTrashRenames(now, min_age);
  while (auto* oldest = ring_.Peek()) {
    // Events are stamped in push order, so the first one that is too young ends the loop.
    if (min_age > pellix::clock::Duration::zero() && now - oldest->added_at < min_age) break;
    auto event = ring_.Pop();
    EmitUnlessDropped(*event);
  }
}

void EventBuffer::ScanBuffered(bool newest_first, const std::function<bool(BufferedEvent&)>& visit) {
  const auto len = ring_.Len();
  const auto n = std::min(len, kLookAhead);
  for (std::size_t k = 0; k < n; ++k) {
    // With Head() at 10 and three events, newest first visits 12, 11, 10. Cancelled events are not
    // visited but still use up places among the 64.
    const auto index = newest_first ? ring_.Head() + len - 1 - k : ring_.Head() + k;
    auto* event = ring_.At(index);
    if (event == nullptr || event->cancelled) continue;
    if (!visit(*event)) return;
  }
}

namespace {
bool IsCreation(BufferedAction a) { return a == BufferedAction::kCreateFile || a == BufferedAction::kCreateDir; }
}  // namespace

bool EventBuffer::HasBufferedCreation(std::string_view path, bool newest_first) {
  bool found = false;
  ScanBuffered(newest_first, [&](BufferedEvent& e) {
    if (IsCreation(e.action) && e.path == path) found = true;
    return !found;
  });
  return found;
}

bool EventBuffer::MarkWriteRefused(std::string_view path) {
  const bool open = puts_.Refused(path);
  if (open) log_->Debug("smb put of {}: a write was refused, no upload", path);
  bool found = false;
  // Newest first, stopping at one match: when a path was created twice, the refusal goes to the
  // later creation.
  ScanBuffered(true, [&](BufferedEvent& e) {
    if (e.action == BufferedAction::kCreateFile && e.path == path) {
      e.write_refused = true;
      found = true;
    }
    return !found;
  });
  return found || open;
}

bool EventBuffer::DetectAndCancelFollowups(const BufferedEvent& event) {
  switch (event.action) {
    case BufferedAction::kCreateFile:
    case BufferedAction::kCreateDir:
      // The owner and ACL a client sets right after creating an object belong to the creation.
      ScanBuffered(false, [&](BufferedEvent& e) {
        if ((e.action == BufferedAction::kChown || e.action == BufferedAction::kSetACL) && e.path == event.path) {
          e.cancelled = true;
        }
        return true;
      });
      return false;
    case BufferedAction::kDelete:
    case BufferedAction::kSetACL:
      return HasBufferedCreation(event.path, false);
    case BufferedAction::kChown:
      // Takes along one ACL change only; a second one for the path is left to be reported.
      ScanBuffered(false, [&](BufferedEvent& e) {
        if (e.action == BufferedAction::kSetACL && e.path == event.path) {
          e.cancelled = true;
          return false;
        }
        return true;
      });
      return HasBufferedCreation(event.path, false);
    case BufferedAction::kFinderProbe:
      MatchFinderFirstCreate(event);
      return true;
    default:
      return false;
  }
}

void EventBuffer::MatchFinderFirstCreate(const BufferedEvent& probe) {
  BufferedEvent* first = nullptr;
  bool afp = false;
  bool second = false;
  ScanBuffered(false, [&](BufferedEvent& e) {
    if (e.path != probe.path) return true;
    if (first == nullptr) {
      if (IsCreation(e.action)) first = &e;
      return true;
    }
    if (e.action == BufferedAction::kAfpInfo) afp = true;
    if (IsCreation(e.action)) second = true;
    // The two may come in either order, but both after the first creation. The later creation then
    // stands for the file. Nothing is pushed during the scan, so the pointer stays valid.
    if (afp && second) {
      first->cancelled = true;
      return false;
    }
    return true;
  });
}

}  // namespace tavix::smbaudit
