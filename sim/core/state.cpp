/*
 * Keeps one JSON document in memory and on disk in step. A change goes through Update: it is made
 * on a copy, saved, swapped in, and then shown to the watchers, so memory does not take a change
 * that could not be saved. Two locks divide the work: mu_ guards the document, watch_mu_ guards
 * the watcher list and the order of changes.
 */
#include "sim/core/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace tavsim::core {

boost::json::object DefaultState() {
  return boost::json::object{
      {kConsole,
       boost::json::object{{"name", "tavsim"},
                           {"model", "SIM-1"},
                           {"sysid", 61712},
                           {"serial", "SIM0000000001"},
                           {"mac", "02:00:00:00:00:01"},
                           {"firmwareVersion", "1.0.0"},
                           {"state", "STATE_RUNNING"}}},
      {kUsers, boost::json::array{}},
      {kGroups, boost::json::array{}},
      {kPools, boost::json::array{}},
      {kDisks, boost::json::array{}},
  };
}

pellix::Result<std::unique_ptr<State>> State::Load(std::string path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno != ENOENT) return pellix::Failf("open state {}: {}", path, std::strerror(errno));
    // No other thread can hold this object yet, so Save runs here without mu_.
    std::unique_ptr<State> state(new State(path, DefaultState()));
    PX_TRY(state->Save(state->doc_));
    return state;
  }
  std::stringstream text;
  text << in.rdbuf();
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(text.str(), ec);
  if (ec) return pellix::Failf("parse state {}: {}", path, ec.message());
  if (!doc.is_object()) return pellix::Failf("state {} is not a JSON object", path);
  boost::json::object obj = std::move(doc.as_object());
  // Sections the file leaves out start empty.
  for (auto& [key, value] : DefaultState()) {
    // Only whole sections are filled in: a file whose console holds just a name gets no default
    // model or serial.
    if (!obj.contains(key)) obj[key] = value;
  }
  return std::unique_ptr<State>(new State(std::move(path), std::move(obj)));
}

boost::json::object State::Snapshot() const {
  std::lock_guard lock(mu_);
  return doc_;
}

boost::json::value State::Section(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = doc_.find(name);
  return it == doc_.end() ? boost::json::value() : it->value();
}

pellix::Status State::Update(const Mutator& fn) {
  // The watch lock comes first: a watcher that reads the state (Section, Snapshot) while
  // another update waits must find mu_ free, or the two wait for each other.
  std::lock_guard watch(watch_mu_);
  std::unique_lock lock(mu_);
  // fn runs with both locks held, and neither is recursive: a mutator that calls Snapshot, Section
  // or Update on this state would hang.
  boost::json::object next = doc_;
  PX_TRY(fn(next));
  PX_TRY(Save(next));
  boost::json::object before = std::exchange(doc_, next);
  // Watchers may read the state from here on. watch_mu_ stays held until they return, so a later
  // update cannot overtake this one's calls.
  lock.unlock();
  for (const auto& fn : watchers_) fn(before, next);
  return pellix::Ok();
}

pellix::Status State::SetEntry(std::string_view section, std::string_view key, boost::json::value value) {
  return Update([&](boost::json::object& doc) -> pellix::Status {
    boost::json::value& s = doc[section];
    // A missing section appears as null and becomes an object; a section of another kind, such as
    // the users array, is replaced and loses its content.
    if (!s.is_object()) s = boost::json::object();
    s.as_object()[key] = std::move(value);
    return pellix::Ok();
  });
}

void State::Watch(Watcher fn) {
  std::lock_guard watch(watch_mu_);
  watchers_.push_back(std::move(fn));
}

pellix::Status State::Save(const boost::json::object& doc) const {
  // Written beside the file and renamed over it, so a crash never leaves half a file.
  std::string tmp = path_ + ".tmp";
  // The temporary name is fixed, so two saves must not overlap; Update ensures this by holding
  // mu_. A file left by an earlier run is truncated, and a link under that name is refused.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return pellix::Failf("save state {}: {}", tmp, std::strerror(errno));
  std::string text = boost::json::serialize(doc);
  text.push_back('\n');
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept aside because close may change errno.
      int err = errno;
      ::close(fd);
      return pellix::Failf("save state {}: {}", tmp, std::strerror(err));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0 || ::rename(tmp.c_str(), path_.c_str()) != 0) {
    return pellix::Failf("save state {}: {}", path_, std::strerror(errno));
  }
  return pellix::Ok();
}

}  // namespace tavsim::core
