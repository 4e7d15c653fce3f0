// The files a session created and has not closed yet. A file created over SMB is an upload
// only once it is closed with none of its writes refused: a creation that leaves the event
// buffer while its file is still open is held here, however long the put takes, until the
// close (reported then) or a refused write (never reported). Every open of the path by the
// session counts, so that the close of a second handle leaves the put open. What a session
// holds is bounded: at most kMaxPuts puts, and a put never closed is given up with the
// session's end. No lock of its own: the event buffer's owner serialises every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/smbaudit/buffered_event.h"

namespace tavix::smbaudit {

class OpenPuts {
 public:
  static constexpr std::size_t kMaxPuts = 1024;

  // A creation event of `path` (a file): it joins the put open there already (a second
  // creation of the same file) or starts one; its put is set on the event.
  void Created(BufferedEvent& event);
  // Another handle of `path` was opened.
  void Opened(std::string_view path);
  // A handle of `path` was closed: the held creations of a put whose last handle this was,
  // to be reported.
  std::vector<BufferedEvent> Closed(std::string_view path);
  // A write into `path` was refused: its put is no upload (its held creations are dropped).
  // False when no put is open there.
  bool Refused(std::string_view path);
  // `path` was removed while open: what it held is dropped, as after a refusal.
  bool Removed(std::string_view path) { return Refused(path); }
  void Renamed(std::string_view from, const std::string& to);

  enum class Fate { kReport, kDrop, kHeld, kGivenUp };
  // A creation event leaves the buffer: reported (its file closed), dropped (a write was
  // refused, or its put was given up), or held here (still open; the event is moved in).
  // Once the session ends, an open put is no longer held: given up, or reported where the
  // server records no closes (End).
  Fate Leave(BufferedEvent& event);
  // A creation event that left the buffer unreported for a reason of its own (cancelled).
  void Forget(const BufferedEvent& event);
  // The session's end, before the buffer's last drain. Its held creations are given back
  // to be reported only when the server was never seen recording a close (one that records
  // none would otherwise have no upload at all); else they were never closed and are given
  // up. Clear() after the drain.
  struct Ended {
    std::vector<BufferedEvent> report;
    std::vector<std::string> given_up;  // the paths
  };
  Ended End();
  void Clear();

  [[nodiscard]] std::size_t Len() const { return puts_.size(); }
  [[nodiscard]] std::size_t Held() const;
  [[nodiscard]] bool AnyOpen() const { return !open_.empty(); }

 private:
  struct Put {
    std::string path;
    int handles = 1;
    int events = 0;  // creation events that refer to it, in the buffer or held
    bool closed = false;
    bool refused = false;
    std::vector<BufferedEvent> held;
  };
  using Map = std::map<std::uint64_t, Put>;
  void Tidy(Map::iterator it);
  void Drop(Map::iterator it);

  Map puts_;  // by age
  std::unordered_map<std::string, std::uint64_t> open_;  // path -> the put open there
  std::uint64_t next_ = 1;
  bool seen_close_ = false;
  bool ending_ = false;
};

}  // namespace tavix::smbaudit
