/*
 * Counts, for a file the session created, its open handles and the creation events that still
 * refer to it, so that a creation can wait for the last close. Created stamps the put's number on
 * the event; Leave and Forget find the put again by that number, while Closed, Refused and Renamed
 * find it by path through open_. Tidy erases a put once its events count is down to zero.
 */
#include "internal/smbaudit/puts.h"

#include <utility>

namespace tavix::smbaudit {

void OpenPuts::Created(BufferedEvent& event) {
  if (auto at = open_.find(event.path); at != open_.end()) {
    auto& put = puts_.at(at->second);
    ++put.handles;
    ++put.events;
    event.put = at->second;
    return;
  }
  // Full: the oldest goes (given up, its creations are no uploads).
  if (puts_.size() >= kMaxPuts) Drop(puts_.begin());
  const auto id = next_++;
  puts_.emplace(id, Put{.path = event.path, .events = 1});
  open_[event.path] = id;
  event.put = id;
}

void OpenPuts::Opened(std::string_view path) {
  if (auto at = open_.find(std::string(path)); at != open_.end()) ++puts_.at(at->second).handles;
}

std::vector<BufferedEvent> OpenPuts::Closed(std::string_view path) {
  seen_close_ = true;
  auto at = open_.find(std::string(path));
  if (at == open_.end()) return {};
  auto it = puts_.find(at->second);
  if (--it->second.handles > 0) return {};
  open_.erase(at);
  it->second.closed = true;
  auto done = std::exchange(it->second.held, {});
  // Creations still in the buffer keep events above zero, so the closed put stays and Leave can
  // report them later.
  it->second.events -= static_cast<int>(done.size());
  Tidy(it);
  return done;
}

bool OpenPuts::Refused(std::string_view path) {
  auto at = open_.find(std::string(path));
  if (at == open_.end()) return false;
  auto it = puts_.find(at->second);
  open_.erase(at);
  it->second.refused = true;
  it->second.events -= static_cast<int>(it->second.held.size());
  it->second.held.clear();
  Tidy(it);
  return true;
}

void OpenPuts::Renamed(std::string_view from, const std::string& to) {
  auto at = open_.find(std::string(from));
  if (at == open_.end() || open_.contains(to)) return;
  const auto id = at->second;
  open_.erase(at);
  open_[to] = id;
  // Drop looks in open_ under put.path, so the two must change together. Held events keep the path
  // they came with.
  puts_.at(id).path = to;
}

OpenPuts::Fate OpenPuts::Leave(BufferedEvent& event) {
  if (event.put == 0) return Fate::kReport;
  auto it = puts_.find(event.put);
  if (it == puts_.end()) return Fate::kDrop;  // given up
  if (it->second.refused || it->second.closed) {
    --it->second.events;
    // Read before Tidy, which may erase the put.
    const bool refused = it->second.refused;
    Tidy(it);
    return refused ? Fate::kDrop : Fate::kReport;
  }
  if (ending_) {
    --it->second.events;
    Tidy(it);
    return seen_close_ ? Fate::kGivenUp : Fate::kReport;
  }
  it->second.held.push_back(std::move(event));
  return Fate::kHeld;
}

void OpenPuts::Forget(const BufferedEvent& event) {
  if (event.put == 0) return;
  auto it = puts_.find(event.put);
  if (it == puts_.end()) return;
  --it->second.events;
  Tidy(it);
}

OpenPuts::Ended OpenPuts::End() {
  Ended out;
  ending_ = true;
  for (auto& [id, put] : puts_) {
    if (put.refused || put.held.empty()) continue;
    put.events -= static_cast<int>(put.held.size());
    if (seen_close_) {
      out.given_up.push_back(put.path);
    } else {
      for (auto& e : put.held) out.report.push_back(std::move(e));
    }
    // No Tidy here: erasing the current put would break the loop's iterator. Clear removes what is
    // left.
    put.held.clear();
  }
  return out;
}

void OpenPuts::Clear() {
  // next_ is not reset, so a number handed out before matches no later put.
  puts_.clear();
  open_.clear();
  ending_ = false;
}

std::size_t OpenPuts::Held() const {
  std::size_t n = 0;
  for (const auto& [id, put] : puts_) n += put.held.size();
  return n;
}

void OpenPuts::Tidy(Map::iterator it) {
  // A put no creation refers to any more is of no use, open or not.
  if (it->second.events > 0) return;
  Drop(it);
}

void OpenPuts::Drop(Map::iterator it) {
  // The path may belong to a newer put by now: closed and created again, it maps to put 2 while
  // put 1 still waits for its events.
  if (auto at = open_.find(it->second.path); at != open_.end() && at->second == it->first) open_.erase(at);
  puts_.erase(it);
}

}  // namespace tavix::smbaudit
