/*
 * Builds path helpers for a list of drive ids with one database query per call, then one pass over
 * the ids in the caller's order. The rows are first put in a hash map keyed by the id's text, so
 * the order in which the database returns them does not matter. An id without a row is noted and
 * the pass goes on, but a helper that cannot be built ends the call with an error and the helpers
 * gathered so far are dropped.
 */
#include "internal/utils/path_helpers.h"

#include <unordered_map>
#include <vector>

#include "internal/drives/drive_query.h"
#include "internal/drives/permission.h"
#include "internal/utils/lookups.h"
#include "pkg/tvorm/codec.h"

namespace tavix::utils {
namespace {

// No errors must give an absent value, not an empty error, because callers test `missing` for
// presence.
std::optional<pellix::Error> Joined(std::vector<pellix::Error> errors) {
  if (errors.empty()) return std::nullopt;
  return pellix::Join(std::move(errors));
}

}  // namespace

pellix::Result<PathHelperMap> GetPersonalDrivePathHelperMap(const pellix::Context& ctx, pellix::database::Service& db,
                                                            std::span<const model::Uuid> ids) {
  struct Brief {
    std::string username, profile_name, pool_id;
  };
  // The LEFT JOIN keeps profiles that no user has, and COALESCE turns their NULLs into empty
  // strings, which the checks below rely on.
  PX_ASSIGN_OR_RETURN(auto rows, db.Query(ctx,
                                          "SELECT p.id::text, COALESCE(u.username, ''), COALESCE(p.name, ''), "
                                          "COALESCE(p.storage_pool_id, '') FROM policies p "
                                          "LEFT JOIN users u ON p.id = u.applied_policy_id WHERE p.id = ANY($1::uuid[])",
                                          drives::UuidArray(ids)));
  std::unordered_map<std::string, Brief> found;
  for (const auto& r : rows) {
    found[std::string(r[0].Text())] = {std::string(r[1].Text()), std::string(r[2].Text()), std::string(r[3].Text())};
  }
  PathHelperMap out;
  std::vector<pellix::Error> missing;
  for (const auto& id : ids) {
    // The lookup works only while this text has the same form as id::text in the query.
    const std::string key = tvorm::ToString(id);
    auto it = found.find(key);
    if (it == found.end()) {
      missing.push_back(pellix::Wrapf(drives::kDriveNotFound, "personal drive {}", key));
      continue;
    }
    const Brief& b = it->second;
    const drivepath::Options pool{.storage_pool_id = b.pool_id};
    // A user's name wins over the profile name, so a live user's drive is never looked for in the
    // trash.
    if (!b.username.empty()) {
      auto h = drivepath::NewPathHelperFromMyDrive(b.username, "/", pool);
      if (!h) return pellix::Fail(pellix::Wrapf(std::move(h).error(), "username {}", b.username));
      // An id given twice keeps its first helper, while an unknown id given twice is listed twice
      // in `missing`.
      out.helpers.emplace(id, std::move(*h));
      continue;
    }
    if (b.profile_name.empty()) return pellix::Fail(pellix::Errorf("invalid personal drive"));
    auto h = LocatePersonalDrive(b.pool_id, b.profile_name).in_trash
                 ? drivepath::NewPathHelperFromRemovedPersonalDrive(b.profile_name, b.pool_id, "/")
                 : drivepath::NewPathHelperFromMyDrive(b.profile_name, "/", pool);
    if (!h) return pellix::Fail(pellix::Wrapf(std::move(h).error(), "profile name {}", b.profile_name));
    out.helpers.emplace(id, std::move(*h));
  }
  out.missing = Joined(std::move(missing));
  return out;
}

pellix::Result<PathHelperMap> GetSharedDrivePathHelperMap(const pellix::Context& ctx, pellix::database::Service& db,
                                                          std::span<const model::Uuid> ids) {
  PX_ASSIGN_OR_RETURN(auto rows, db.Query(ctx, "SELECT id::text, name FROM shared_drives WHERE id = ANY($1::uuid[])",
                                          drives::UuidArray(ids)));
  std::unordered_map<std::string, std::string> names;
  for (const auto& r : rows) names[std::string(r[0].Text())] = std::string(r[1].Text());
  PathHelperMap out;
  std::vector<pellix::Error> missing;
  for (const auto& id : ids) {
    const std::string key = tvorm::ToString(id);
    auto it = names.find(key);
    if (it == names.end()) {
      missing.push_back(pellix::Wrapf(drives::kDriveNotFound, "shared drive {}", key));
      continue;
    }
    // The helper takes the drive's name, not its folder on disk, which may be called something
    // else.
    auto h = drivepath::NewPathHelperFromSharedDrive(it->second, "/");
    if (!h) return pellix::Fail(pellix::Wrapf(std::move(h).error(), "shared drive {}", it->second));
    out.helpers.emplace(id, std::move(*h));
  }
  out.missing = Joined(std::move(missing));
  return out;
}

}  // namespace tavix::utils
