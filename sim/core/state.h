// The simulator's state: console facts, users, groups, pools, disks and whatever the
// modules keep, as one JSON document loaded at start and saved after every change.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "pellix/error.h"

namespace tavsim::core {

// The sections every state has; modules may add sections of their own.
inline constexpr std::string_view kConsole = "console";
inline constexpr std::string_view kUsers = "users";
inline constexpr std::string_view kGroups = "groups";
inline constexpr std::string_view kPools = "pools";
inline constexpr std::string_view kDisks = "disks";
// Expansion enclosures: {"id", "index", "present", "cableLink", "state"}.
inline constexpr std::string_view kExpansions = "expansions";

class State {
 public:
  // Loads the file at path; a missing file starts the default state (and writes it).
  [[nodiscard]] static pellix::Result<std::unique_ptr<State>> Load(std::string path);

  // A copy of the whole document, or of one section (null when absent).
  boost::json::object Snapshot() const;
  boost::json::value Section(std::string_view name) const;

  // Runs fn on the document under the state's lock; when fn succeeds the document is
  // saved, when it fails (or saving fails) the document is left as it was.
  using Mutator = std::function<pellix::Status(boost::json::object&)>;
  [[nodiscard]] pellix::Status Update(const Mutator& fn);
  // Sets one entry of a section (an object, made when absent).
  [[nodiscard]] pellix::Status SetEntry(std::string_view section, std::string_view key, boost::json::value value);

  // Called after every saved change with the document before and after it, one change
  // at a time in the order they were made, without the state's lock held. A watcher
  // must not change the state itself.
  using Watcher = std::function<void(const boost::json::object& before, const boost::json::object& after)>;
  void Watch(Watcher fn);

  const std::string& path() const { return path_; }

 private:
  State(std::string path, boost::json::object doc) : path_(std::move(path)), doc_(std::move(doc)) {}
  pellix::Status Save(const boost::json::object& doc) const;

  const std::string path_;
  mutable std::mutex mu_;
  boost::json::object doc_;
  std::mutex watch_mu_;  // taken before mu_, held while the watchers run
  std::vector<Watcher> watchers_;
};

// The default document: an empty console with a few facts and no users, groups,
// pools or disks.
boost::json::object DefaultState();

}  // namespace tavsim::core
