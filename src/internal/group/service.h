// The group service: the console's groups mirrored in the daemon (the cache of
// cache.h), their roles on drives, and the reads the rest of the daemon makes through
// the group lookup of the drive facade (Helper below).
//
// Every operation that may reach the identity service runs on a context that ends with
// the caller's context or with the service, whichever comes first: after Close such
// calls fail as cancelled, while reads that only touch the cache still answer.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/drives/permission.h"
#include "internal/group/cache.h"
#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"

namespace tavix::group {

struct Deps {
  pellix::logger::LoggerPtr log;
  std::shared_ptr<pellix::database::Service> db;
  std::shared_ptr<const GroupSource> source;  // the identity service's groups
};

class Service {
 public:
  explicit Service(Deps deps);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service();

  // Ends the service's context: identity calls under way or made later fail as cancelled.
  void Close();

  // The cached groups (empty until the first refresh); the list is never changed.
  [[nodiscard]] std::shared_ptr<const GroupList> GetAllGroups() const;
  // A group, fetched from the identity service when the cache lacks it; kGroupNotFound
  // when neither knows it.
  [[nodiscard]] pellix::Result<model::Group> GetGroup(const pellix::Context& ctx, const model::Uuid& id);
  // The ids of the user's groups, sorted; the user id must be a UUID.
  [[nodiscard]] pellix::Result<std::vector<std::string>> GetGroupIDsByUserID(const pellix::Context& ctx,
                                                                            std::string_view user_id) const;
  // The members of the named cached groups, each once, sorted.
  [[nodiscard]] std::vector<std::string> GetUserIDsByGroupIDs(const std::vector<std::string>& group_ids) const;
  [[nodiscard]] UserGroupMap GetUserGroupMap(const std::vector<std::string>& user_ids) const;
  // Re-reads one cached group's members from the identity service.
  [[nodiscard]] pellix::Status UpdateGroupUsers(const pellix::Context& ctx, const model::Uuid& id);
  // Reloads every group from the identity service.
  [[nodiscard]] pellix::Result<std::shared_ptr<const GroupList>> RefreshGroups(const pellix::Context& ctx);

  Cache& cache() { return cache_; }

 private:
  Deps deps_;
  Cache cache_;
  std::pair<pellix::Context, pellix::CancelFunc> life_;  // the service's own lifetime
};

// The group facts the drive facade, the permission checks and the user service need.
// Failures become warnings and empty answers, so a group problem never stops a caller:
// an empty answer means "no group facts", never proof that a user is in no group, and
// for permissions it only ever denies.
class Helper final : public drives::GroupLookup {
 public:
  Helper(std::shared_ptr<Service> service, std::shared_ptr<pellix::database::Service> db,
         pellix::logger::LoggerPtr log);
  pellix::Result<std::vector<model::Uuid>> GetGroupIDsByUserID(const pellix::Context& ctx,
                                                               const model::Uuid& user) const override;
  // The given ids (non-empty ones) with the members of every group holding a role on the
  // drive, each once, sorted. When the drive's groups cannot be read the ids come back
  // as given.
  pellix::Result<std::vector<std::string>> ExpandDriveUserIDsWithGroup(const pellix::Context& ctx,
                                                                       std::string_view drive_id,
                                                                       std::vector<std::string> user_ids) const override;
  [[nodiscard]] std::vector<std::string> GetUserIDsByGroupIDs(const std::vector<std::string>& group_ids) const;
  [[nodiscard]] UserGroupMap GetUserGroupMap(const std::vector<std::string>& user_ids) const;
  [[nodiscard]] std::shared_ptr<const GroupList> GetAllGroups() const;

 private:
  std::shared_ptr<Service> service_;
  std::shared_ptr<pellix::database::Service> db_;
  pellix::logger::LoggerPtr log_;
};

}  // namespace tavix::group
