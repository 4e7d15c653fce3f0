/*
 * Gives the added, updated and removed pool events their JSON form through tag_invoke overloads,
 * which Boost.JSON's value_from finds by argument-dependent lookup. Keys are listed by hand, so a
 * new payload field stays out of the JSON until it is added here.
 */
#include "pkg/storage/events.h"

#include <boost/json.hpp>

#include "brevane/pkg/jsonwire/jsonwire.h"

namespace tavix::pkg::storage {

namespace json = boost::json;

using brevane::jsonwire::Writer;

namespace {

// A list never filled is null.
void GroupResults(Writer& w, const auto& e) {
  // Works on both event types by field name alone, as they share no base. An empty list cannot be
  // told from an unfilled one, so both give null.
  w.NullIfEmpty("successfulRaidGroups", e.successful_raid_groups)
      .NullIfEmpty("failedRaidGroups", e.failed_raid_groups)
      .NullIfEmpty("successfulMetadataGroups", e.successful_metadata_groups)
      .NullIfEmpty("failedMetadataGroups", e.failed_metadata_groups);
}

}  // namespace

void tag_invoke(const json::value_from_tag&, json::value& v, const PoolAddedEvent& x) {
  Writer w(v);
  w.Always("poolNumber", x.pool_number).Always("poolId", x.pool_id);
  GroupResults(w, x);
  w.Always("status", x.status);
}

void tag_invoke(const json::value_from_tag&, json::value& v, const PoolUpdatedEvent& x) {
  Writer w(v);
  w.Always("poolNumber", x.pool_number).Always("poolId", x.pool_id);
  GroupResults(w, x);
  w.Always("status", x.status)
      .Always("partiallySuccessfulType", x.partially_successful_type)
      .Always("preferLevel", x.prefer_level);
}

void tag_invoke(const json::value_from_tag&, json::value& v, const PoolRemovedEvent& x) {
  Writer(v)
      .Always("poolNumber", x.pool_number)
      .Always("poolId", x.pool_id)
      .Always("poolOldStatus", x.pool_old_status)
      .Always("status", x.status);
}

}  // namespace tavix::pkg::storage
