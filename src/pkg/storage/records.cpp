/*
 * Builds the storage errors, slot names and enclosure layouts, scores a disk's health and turns
 * the public records into JSON. The functions keep no state between calls, so their order does not
 * matter. The default layout is made with plain slot numbers and then passed through the same
 * prefixing step as any other layout. For JSON, Boost.JSON finds the tag_invoke overload of each
 * record by its argument type, so converting a Storage reaches its pools, groups, disks and tests
 * in turn. Disks and cache slots share one field writer, which keeps their common keys the same.
 */
#include "pkg/storage/records.h"

#include <algorithm>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "brevane/pkg/jsonwire/jsonwire.h"
#include "internal/model/basic.h"

namespace tavix::pkg::storage {

namespace json = boost::json;
using brevane::jsonwire::Writer;

// Tests the sentinels one by one and does not look at an error's kind, so a new not-found value
// has to be added here too.
bool IsNotFound(const pellix::Error& err) {
  return pellix::Is(err, ErrNotFound) || pellix::Is(err, ErrPoolNotFound) || pellix::Is(err, ErrRaidGroupNotFound) ||
         pellix::Is(err, ErrDiskNotFound) || pellix::Is(err, ErrCacheSlotNotFound);
}

// The sentinel is passed along with the finished text, so callers can still match
// ErrValidationFailed whatever the reason says.
pellix::Error ValidationFailed(std::string_view reason) {
  return pellix::Error(ErrValidationFailed, fmt::format("{}: {}", ErrValidationFailed.text(), reason));
}

// NotFoundError(ErrDiskNotFound, "7") reads "disk not found: 7". The sentinel goes in with the
// text, which keeps the particular kind of object matchable.
pellix::Error NotFoundError(const pellix::Sentinel& what, std::string_view id) {
  return pellix::Error(what, fmt::format("{}: {}", what.text(), id));
}

// An HDD with slot id "exp-1-7" in expansion enclosure 1 becomes "HDD 7". An id without the
// expected prefix is printed whole.
std::string DiskName::String() const {
  std::string_view rest = slot_id;
  if (enclosure_type == enclosure_type::kExpansion) {
    // The dash after the index matters: the prefix for enclosure 1, "exp-1-", does not match
    // "exp-12-3", which belongs to enclosure 12.
    std::string prefix = fmt::format("exp-{}-", enclosure_index);
    if (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
  }
  return fmt::format("{} {}", type.empty() ? std::string("Bay") : type, rest);
}

std::string SlotID(std::uint32_t index, std::string_view enclosure_type, std::uint32_t enclosure_index) {
  // The parameter and a namespace share the name enclosure_type. Before :: the compiler looks for
  // namespaces and types but not variables, so both uses resolve.
  if (enclosure_type == enclosure_type::kExpansion) return fmt::format("exp-{}-{}", enclosure_index, index);
  return std::to_string(index);
}

std::string Location(std::string_view enclosure_type, std::uint32_t enclosure_index) {
  if (enclosure_type == enclosure_type::kExpansion) return fmt::format("exp-{}", enclosure_index);
  // Whatever is not an expansion counts as main, an empty type included.
  return std::string(enclosure_type::kMain);
}

// Ids run row by row from 1: row 2, column 3 is 2 * 4 + 3 = 11, which ends up as "exp-1-11" in
// enclosure 1.
ExpansionDeviceLayout GenerateDefaultExpansionDeviceLayout(std::uint32_t enclosure_index) {
  // The slot count is written out, not derived, and has to agree with the four by four loops
  // below.
  ExpansionDeviceLayout layout{.version = "v1", .slot_count = 16};
  for (int row = 0; row < 4; ++row) {
    std::vector<ExpansionSlot> slots;
    for (int col = 1; col <= 4; ++col) {
      std::string id = std::to_string(row * 4 + col);
      layout.slot_ids.push_back(id);
      slots.push_back({.slot_id = id, .type = "slot"});
    }
    layout.data.push_back(std::move(slots));
  }
  // The prefix is added here, once. Transforming a layout that already has it would give ids such
  // as "exp-1-exp-1-3".
  return TransformExpansionDeviceLayout(enclosure_index, layout);
}

// Leaves its input unchanged. The flat id list and the rows name the same slots, so both get the
// prefix; the version and slot count are carried over as they are.
ExpansionDeviceLayout TransformExpansionDeviceLayout(std::uint32_t enclosure_index, const ExpansionDeviceLayout& layout) {
  ExpansionDeviceLayout out{.version = layout.version, .slot_count = layout.slot_count};
  for (const auto& id : layout.slot_ids) out.slot_ids.push_back(fmt::format("exp-{}-{}", enclosure_index, id));
  for (const auto& row : layout.data) {
    std::vector<ExpansionSlot> slots;
    for (const auto& s : row) slots.push_back({.slot_id = fmt::format("exp-{}-{}", enclosure_index, s.slot_id), .type = s.type});
    out.data.push_back(std::move(slots));
  }
  return out;
}

// Compares whole strings exactly; an empty list gives false.
bool HasInvestigationNeeded(const std::vector<std::string>& risk_reasons) {
  return std::ranges::find(risk_reasons, kRiskInvestigationNeeded) != risk_reasons.end();
}

// Healthy figures earn points and bad ones are counted as critical. An HDD with 1 bad sector and
// nothing else wrong gets 2 + 1 + 1 + 1 = 5. With 12 bad sectors it has 3 points and one critical,
// so min(3, 2) - 1 + 1 = 2.
int DiskHealthScore(std::string_view state, std::string_view type, const HealthInputs& in) {
  // Comes first because 0 means that there is no score, while the worst scored disk gets 1.
  if (state == disk_state::kEmpty || state == disk_state::kFailed || !in.has_smart_attributes) return 0;
  int points = 0;
  int critical = 0;
  if (type == disk_type::kHDD) {
    std::uint32_t bad = in.hdd_bad_sector_count;
    points += bad <= 2 ? 2 : bad <= 9 ? 1 : 0;
    critical += bad >= 10 ? 1 : 0;
  } else if (type == disk_type::kSSD) {
    // An unknown life span earns the full two points, as 70 and above do. 31 to 69 earns one, and
    // 30 or less is critical.
    if (!in.ssd_life_span || *in.ssd_life_span >= 70) {
      points += 2;
    } else if (*in.ssd_life_span >= 31) {
      points += 1;
    } else {
      critical += 1;
    }
  }
  // Counts of 3 and 4 fall between the two limits: they earn nothing and are not critical.
  points += in.uncorrectable_sector_count <= 2 ? 1 : 0;
  critical += in.uncorrectable_sector_count >= 5 ? 1 : 0;
  if (in.smart_self_assessment) {
    points += 1;
  } else {
    critical += 1;
  }
  if (in.failed_smart_request_count < 60) {
    points += 1;
  } else {
    critical += 1;
  }
  // One critical figure caps the score at 2, and each further one takes off another point, however
  // good the rest is.
  int score = critical == 0 ? points : std::min(points, 2) - critical + 1;
  // The lower bound is the one that matters: 0 points with 4 criticals gives -3, raised to 1. The
  // points cannot add up to more than 5.
  return std::clamp(score, 1, 5);
}

namespace {

// Writes into an object the caller owns, so that CacheSlot can add its own keys to it. The disk's
// device is not written.
void DiskFields(const Disk& d, json::object& o) {
  // A list never set is null, as an absent list is.
  Writer(o)
      .Always("slotId", d.slot_id)
      .Always("location", d.location)
      .Always("poolId", d.pool_id)
      .Always("raidGroupId", d.raid_group_id)
      .Always("metadataGroupId", d.metadata_group_id)
      .Always("isGlobalHotSpare", d.is_global_hot_spare)
      .Always("isLocalHotSpare", d.is_local_hot_spare)
      .Always("type", d.type)
      .Always("state", d.state)
      .Always("rpm", d.rpm)
      .Always("model", d.model)
      .Always("size", d.size)
      .Always("sata", d.sata)
      .Always("ata", d.ata)
      .Always("nvmeVersion", d.nvme_version)
      .Always("firmware", d.firmware)
      .Always("sectorFormat", d.sector_format)
      .Always("serial", d.serial)
      .Always("temperature", d.temperature)
      .Always("powerOnHours", d.power_on_hours)
      .Always("badSectorCount", d.bad_sector_count)
      .Always("uncorrectableSectorCount", d.uncorrectable_sector_count)
      .OmitEmpty("lifeSpan", d.life_span)
      .Always("readErrorRate", d.read_error_rate)
      .Always("smartReadErrorCount", d.smart_read_error_count)
      .NullIfEmpty("riskReasons", d.risk_reasons)
      .NullIfEmpty("incompatibleReasons", d.incompatible_reasons)
      .Always("readKBPS", d.read_kbps)
      .Always("writeKBPS", d.write_kbps)
      .OmitEmpty("smartTest", d.smart_test)
      .Always("smartTestSupported", d.smart_test_supported)
      .Always("healthScore", d.health_score);
}

}  // namespace

// These keys start with a capital, unlike those of the other records here; readers depend on the
// exact spelling.
void tag_invoke(const json::value_from_tag&, json::value& v, const Cache& x) {
  Writer(v)
      .Always("Type", x.type)
      .Always("Status", x.status)
      .Always("Mode", x.mode)
      .Always("ConfiguredMode", x.configured_mode)
      .Always("Size", x.size)
      .Always("UsedSize", x.used_size)
      .Always("DirtySize", x.dirty_size)
      .Always("ReadHitRate", x.read_hit_rate)
      .Always("WriteHitRate", x.write_hit_rate);
}

// The device, the scrub flags and the member count are not written.
void tag_invoke(const json::value_from_tag&, json::value& v, const RaidGroup& x) {
  Writer(v)
      .Always("number", x.number)
      .Always("id", x.id)
      .Always("remnantReason", x.remnant_reason)
      .Always("isSSDCache", x.is_ssd_cache)
      .Always("currentLevel", x.current_level)
      .Always("configLevel", x.config_level)
      .Always("currentProtection", x.current_protection)
      .Always("expectedProtection", x.expected_protection)
      .Always("recommendedDiskSize", x.recommended_disk_size)
      .Always("progress", x.progress)
      .Always("estimate", x.estimate);
}

void tag_invoke(const json::value_from_tag&, json::value& v, const Pool& x) {
  Writer(v)
      .Always("number", x.number)
      .Always("id", x.id)
      .Always("preferLevel", x.prefer_level)
      .Always("type", x.type)
      .Always("status", x.status)
      .Always("capacity", x.capacity)
      .Always("usage", x.usage)
      .OmitEmpty("cache", x.cache)
      .Always("activeCacheRaidGroupId", x.active_cache_raid_group_id)
      .Always("activeRaidGroupId", x.active_raid_group_id)
      .NullIfEmpty("raidGroups", x.raid_groups)
      .NullIfEmpty("metadataGroups", x.metadata_groups);
}

// The slot id, serial and cache slot flag are not written; within a disk's JSON the test already
// sits beside the disk's own slot and serial.
void tag_invoke(const json::value_from_tag&, json::value& v, const SmartTestDB& x) {
  Writer(v)
      .Always("id", x.id)
      .Always("type", x.type)
      .Always("status", x.status)
      .Always("result", x.result)
      .OmitEmpty("errorCode", x.error_code)
      .OmitEmpty("abortedBy", x.aborted_by)
      .Always("createdAt", model::FormatRFC3339(x.created_at))
      .NullIfAbsent("finishedAt", model::FormatRFC3339(x.finished_at))
      .OmitEmpty("progress", x.progress);
}

void tag_invoke(const json::value_from_tag&, json::value& v, const Disk& x) { DiskFields(x, v.emplace_object()); }

// The slot's two own keys go into the same object as the disk's, so a reader of disks can read
// cache slots too.
void tag_invoke(const json::value_from_tag&, json::value& v, const CacheSlot& x) {
  json::object& o = v.emplace_object();
  DiskFields(x, o);
  Writer(o).OmitEmpty("poolIds", x.pool_ids).Always("pairFormat", x.pair_format);
}

void tag_invoke(const json::value_from_tag&, json::value& v, const Expansion& x) {
  Writer(v).Always("index", x.index).Always("status", x.status).NullIfEmpty("disks", x.disks);
}

void tag_invoke(const json::value_from_tag&, json::value& v, const Storage& x) {
  Writer(v)
      .NullIfEmpty("pools", x.pools)
      .NullIfEmpty("disks", x.disks)
      .NullIfEmpty("cacheSlots", x.cache_slots)
      .NullIfEmpty("expansions", x.expansions);
}

}  // namespace tavix::pkg::storage
