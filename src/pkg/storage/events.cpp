#include "pkg/storage/events.h"

#include <boost/json.hpp>

namespace tavix::pkg::storage {

namespace json = boost::json;

namespace {

json::value Ints(const std::vector<std::int64_t>& v) {
  if (v.empty()) return nullptr;  // a list never filled is null
  json::array a;
  for (auto n : v) a.emplace_back(n);
  return a;
}

void GroupResults(json::object& o, const auto& e) {
  o["successfulRaidGroups"] = Ints(e.successful_raid_groups);
  o["failedRaidGroups"] = Ints(e.failed_raid_groups);
  o["successfulMetadataGroups"] = Ints(e.successful_metadata_groups);
  o["failedMetadataGroups"] = Ints(e.failed_metadata_groups);
}

}  // namespace

json::object ToJson(const PoolAddedEvent& e) {
  json::object o{{"poolNumber", e.pool_number}, {"poolId", e.pool_id}};
  GroupResults(o, e);
  o["status"] = e.status;
  return o;
}

json::object ToJson(const PoolUpdatedEvent& e) {
  json::object o{{"poolNumber", e.pool_number}, {"poolId", e.pool_id}};
  GroupResults(o, e);
  o["status"] = e.status;
  o["partiallySuccessfulType"] = e.partially_successful_type;
  o["preferLevel"] = e.prefer_level;
  return o;
}

json::object ToJson(const PoolRemovedEvent& e) {
  return {{"poolNumber", e.pool_number},
          {"poolId", e.pool_id},
          {"poolOldStatus", e.pool_old_status},
          {"status", e.status}};
}

}  // namespace tavix::pkg::storage
