// The daemon's copy of the console's groups and their members, as the identity service
// lists them. Reads are served from an immutable snapshot that callers may keep: every
// change builds new records and installs a new snapshot (copy on write). No call to the
// identity service is made while the cache's lock is held; a change fetches first and
// then swaps its snapshot in. Concurrent full reloads share one identity call.
//
//   group::Cache cache(group::IdentitySource(identity), log);
//   PX_TRY(cache.RefreshCache(ctx));
//   auto groups = cache.GetAllGroups();  // kept valid across later changes
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/model/group.h"
#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/thread/singleflight.h"

namespace tavix::zulmgo {
class Client;
}

namespace tavix::group {

// Every lookup that misses a group carries this identity.
inline constexpr pellix::Sentinel kGroupNotFound{"group not found", pellix::Kind::kNotFound};

using GroupList = std::vector<model::Group>;
// user id text → ids (text) of the groups the user belongs to
using UserGroupMap = std::map<std::string, std::set<std::string>>;

// Where the groups come from: the identity service in the daemon.
class GroupSource {
 public:
  virtual ~GroupSource() = default;
  // Every group with its users and member count.
  [[nodiscard]] virtual pellix::Result<std::vector<model::TavosGroup>> AllGroups(const pellix::Context& ctx) const = 0;
  // The ids of one group's members.
  [[nodiscard]] virtual pellix::Result<std::vector<model::Uuid>> GroupUserIDs(const pellix::Context& ctx,
                                                                             const model::Uuid& group) const = 0;
  // One user with the user's groups; an error of kind kNotFound when the user is gone.
  [[nodiscard]] virtual pellix::Result<model::TavosUser> User(const pellix::Context& ctx, const model::Uuid& id) const = 0;
};
[[nodiscard]] std::shared_ptr<const GroupSource> IdentitySource(std::shared_ptr<const zulmgo::Client> client);

class Cache {
 public:
  Cache(std::shared_ptr<const GroupSource> source, pellix::logger::LoggerPtr log);

  // The groups in the identity service's order; the list never changes once handed out.
  [[nodiscard]] std::shared_ptr<const GroupList> GetAllGroups() const;
  [[nodiscard]] pellix::Result<model::Group> GetGroup(const model::Uuid& id) const;
  // Every member of every group when users is empty, otherwise only those users; users
  // in no group are absent.
  [[nodiscard]] UserGroupMap GetUserGroupMap(const std::vector<std::string>& users) const;
  // How many callers wait for the full reload under way (0 when none runs).
  [[nodiscard]] std::size_t ReloadWaiters() const { return reloads_.Joined("refresh"); }
  // When the last snapshot was installed.
  [[nodiscard]] std::chrono::system_clock::time_point Timestamp() const;

  // Reloads every group; callers that arrive while a reload runs share its result.
  [[nodiscard]] pellix::Result<std::shared_ptr<const GroupList>> RefreshCache(const pellix::Context& ctx);
  // Fetches one group and appends it when it is not cached yet.
  [[nodiscard]] pellix::Status AddGroup(const pellix::Context& ctx, const model::Uuid& id);
  // Replaces a cached group with the identity service's record; a group the service no
  // longer lists stays (it goes with RemoveGroup or a full reload).
  [[nodiscard]] pellix::Status RefreshGroup(const pellix::Context& ctx, const model::Uuid& id);
  // Re-reads a cached group's members; an uncached group is left alone.
  [[nodiscard]] pellix::Status UpdateGroupUsers(const pellix::Context& ctx, const model::Uuid& id);
  void RemoveGroup(const model::Uuid& id);
  // Makes the user a member of exactly the wanted cached groups; returns the ids of the
  // groups that held the user before, in list order. Unknown wanted ids are ignored.
  std::vector<model::Uuid> SetUserGroups(const model::Uuid& user, const std::vector<model::Uuid>& wanted);

 private:
  struct Snapshot {
    std::shared_ptr<const GroupList> groups;
    std::map<model::Uuid, std::size_t> index;  // id → position in groups
    std::chrono::system_clock::time_point timestamp;
  };
  [[nodiscard]] std::shared_ptr<const Snapshot> Current() const;
  void Install(GroupList groups);  // the write lock is held
  [[nodiscard]] pellix::Result<std::vector<model::TavosGroup>> FetchAll(const pellix::Context& ctx) const;

  std::shared_ptr<const GroupSource> source_;
  pellix::logger::LoggerPtr log_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<const Snapshot> snapshot_;
  pellix::thread::SingleFlight<std::string, pellix::Result<std::shared_ptr<const GroupList>>> reloads_;
};

}  // namespace tavix::group
