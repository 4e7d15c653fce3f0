#include "pkg/storage/records.h"

#include <algorithm>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "internal/model/basic.h"

namespace tavix::pkg::storage {

namespace json = boost::json;

bool IsNotFound(const pellix::Error& err) {
  return pellix::Is(err, ErrNotFound) || pellix::Is(err, ErrPoolNotFound) || pellix::Is(err, ErrRaidGroupNotFound) ||
         pellix::Is(err, ErrDiskNotFound) || pellix::Is(err, ErrCacheSlotNotFound);
}

pellix::Error ValidationFailed(std::string_view reason) {
  return pellix::Error(ErrValidationFailed, fmt::format("{}: {}", ErrValidationFailed.text(), reason));
}

std::string DiskName::String() const {
  std::string_view rest = slot_id;
  if (enclosure_type == enclosure_type::kExpansion) {
    std::string prefix = fmt::format("exp-{}-", enclosure_index);
    if (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
  }
  return fmt::format("{} {}", type.empty() ? std::string("Bay") : type, rest);
}

std::string SlotID(std::uint32_t index, std::string_view enclosure_type, std::uint32_t enclosure_index) {
  if (enclosure_type == enclosure_type::kExpansion) return fmt::format("exp-{}-{}", enclosure_index, index);
  return std::to_string(index);
}

std::string Location(std::string_view enclosure_type, std::uint32_t enclosure_index) {
  if (enclosure_type == enclosure_type::kExpansion) return fmt::format("exp-{}", enclosure_index);
  return std::string(enclosure_type::kMain);
}

ExpansionDeviceLayout GenerateDefaultExpansionDeviceLayout(std::uint32_t enclosure_index) {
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
  return TransformExpansionDeviceLayout(enclosure_index, layout);
}

ExpansionDeviceLayout TransformExpansionDeviceLayout(std::uint32_t enclosure_index,
                                                     const ExpansionDeviceLayout& layout) {
  ExpansionDeviceLayout out{.version = layout.version, .slot_count = layout.slot_count};
  for (const auto& id : layout.slot_ids) out.slot_ids.push_back(fmt::format("exp-{}-{}", enclosure_index, id));
  for (const auto& row : layout.data) {
    std::vector<ExpansionSlot> slots;
    for (const auto& s : row) slots.push_back({.slot_id = fmt::format("exp-{}-{}", enclosure_index, s.slot_id), .type = s.type});
    out.data.push_back(std::move(slots));
  }
  return out;
}

bool HasInvestigationNeeded(const std::vector<std::string>& risk_reasons) {
  return std::ranges::find(risk_reasons, kRiskInvestigationNeeded) != risk_reasons.end();
}

int DiskHealthScore(std::string_view state, std::string_view type, const HealthInputs& in) {
  if (state == disk_state::kEmpty || state == disk_state::kFailed || !in.has_smart_attributes) return 0;
  int points = 0;
  int critical = 0;
  if (type == disk_type::kHDD) {
    std::uint32_t bad = in.hdd_bad_sector_count;
    points += bad <= 2 ? 2 : bad <= 9 ? 1 : 0;
    critical += bad >= 10 ? 1 : 0;
  } else if (type == disk_type::kSSD) {
    if (!in.ssd_life_span || *in.ssd_life_span >= 70) {
      points += 2;
    } else if (*in.ssd_life_span >= 31) {
      points += 1;
    } else {
      critical += 1;
    }
  }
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
  int score = critical == 0 ? points : std::min(points, 2) - critical + 1;
  return std::clamp(score, 1, 5);
}

namespace {

json::array Strings(const std::vector<std::string>& v) {
  json::array a;
  for (const auto& s : v) a.emplace_back(s);
  return a;
}

json::array RaidGroups(const std::vector<RaidGroup>& groups) {
  json::array a;
  for (const auto& g : groups) a.emplace_back(ToJson(g));
  return a;
}

void DiskFields(const Disk& d, json::object& o) {
  o["slotId"] = d.slot_id;
  o["location"] = d.location;
  o["poolId"] = d.pool_id;
  o["raidGroupId"] = d.raid_group_id;
  o["metadataGroupId"] = d.metadata_group_id;
  o["isGlobalHotSpare"] = d.is_global_hot_spare;
  o["isLocalHotSpare"] = d.is_local_hot_spare;
  o["type"] = d.type;
  o["state"] = d.state;
  o["rpm"] = d.rpm;
  o["model"] = d.model;
  o["size"] = d.size;
  o["sata"] = d.sata;
  o["ata"] = d.ata;
  o["nvmeVersion"] = d.nvme_version;
  o["firmware"] = d.firmware;
  o["sectorFormat"] = d.sector_format;
  o["serial"] = d.serial;
  o["temperature"] = d.temperature;
  o["powerOnHours"] = d.power_on_hours;
  o["badSectorCount"] = d.bad_sector_count;
  o["uncorrectableSectorCount"] = d.uncorrectable_sector_count;
  if (d.life_span) o["lifeSpan"] = *d.life_span;
  o["readErrorRate"] = d.read_error_rate;
  o["smartReadErrorCount"] = d.smart_read_error_count;
  // A list never set is null, as an absent list is.
  o["riskReasons"] = d.risk_reasons.empty() ? json::value(nullptr) : json::value(Strings(d.risk_reasons));
  o["incompatibleReasons"] =
      d.incompatible_reasons.empty() ? json::value(nullptr) : json::value(Strings(d.incompatible_reasons));
  o["readKBPS"] = d.read_kbps;
  o["writeKBPS"] = d.write_kbps;
  if (d.smart_test) o["smartTest"] = ToJson(*d.smart_test);
  o["smartTestSupported"] = d.smart_test_supported;
  o["healthScore"] = d.health_score;
}

}  // namespace

json::object ToJson(const RaidGroup& g) {
  return {{"number", g.number},
          {"id", g.id},
          {"remnantReason", g.remnant_reason},
          {"isSSDCache", g.is_ssd_cache},
          {"currentLevel", g.current_level},
          {"configLevel", g.config_level},
          {"currentProtection", g.current_protection},
          {"expectedProtection", g.expected_protection},
          {"recommendedDiskSize", g.recommended_disk_size},
          {"progress", g.progress},
          {"estimate", g.estimate}};
}

json::object ToJson(const Pool& p) {
  json::object o{{"number", p.number},  {"id", p.id},       {"preferLevel", p.prefer_level},
                 {"type", p.type},      {"status", p.status}, {"capacity", p.capacity},
                 {"usage", p.usage}};
  if (p.cache) {
    const Cache& c = *p.cache;
    o["cache"] = json::object{{"Type", c.type},         {"Status", c.status},
                              {"Mode", c.mode},         {"ConfiguredMode", c.configured_mode},
                              {"Size", c.size},         {"UsedSize", c.used_size},
                              {"DirtySize", c.dirty_size}, {"ReadHitRate", c.read_hit_rate},
                              {"WriteHitRate", c.write_hit_rate}};
  }
  o["activeCacheRaidGroupId"] = p.active_cache_raid_group_id;
  o["activeRaidGroupId"] = p.active_raid_group_id;
  o["raidGroups"] = p.raid_groups.empty() ? json::value(nullptr) : json::value(RaidGroups(p.raid_groups));
  o["metadataGroups"] = p.metadata_groups.empty() ? json::value(nullptr) : json::value(RaidGroups(p.metadata_groups));
  return o;
}

json::object ToJson(const SmartTestDB& t) {
  json::object o{{"id", t.id}, {"type", t.type}, {"status", t.status}, {"result", t.result}};
  if (!t.error_code.empty()) o["errorCode"] = t.error_code;
  if (!t.aborted_by.empty()) o["abortedBy"] = t.aborted_by;
  o["createdAt"] = model::FormatRFC3339(t.created_at);
  o["finishedAt"] = t.finished_at ? json::value(model::FormatRFC3339(*t.finished_at)) : json::value(nullptr);
  if (t.progress != 0) o["progress"] = t.progress;
  return o;
}

json::object ToJson(const Disk& d) {
  json::object o;
  DiskFields(d, o);
  return o;
}

json::object ToJson(const CacheSlot& c) {
  json::object o;
  DiskFields(c, o);
  if (!c.pool_ids.empty()) o["poolIds"] = Strings(c.pool_ids);
  o["pairFormat"] = c.pair_format;
  return o;
}

json::object ToJson(const Expansion& e) {
  json::array disks;
  for (const auto& d : e.disks) disks.emplace_back(ToJson(d));
  return {{"index", e.index}, {"status", e.status}, {"disks", e.disks.empty() ? json::value(nullptr) : json::value(disks)}};
}

json::object ToJson(const Storage& s) {
  json::array pools, disks, slots, expansions;
  for (const auto& p : s.pools) pools.emplace_back(ToJson(p));
  for (const auto& d : s.disks) disks.emplace_back(ToJson(d));
  for (const auto& c : s.cache_slots) slots.emplace_back(ToJson(c));
  for (const auto& e : s.expansions) expansions.emplace_back(ToJson(e));
  auto list = [](json::array a, bool empty) { return empty ? json::value(nullptr) : json::value(std::move(a)); };
  return {{"pools", list(std::move(pools), s.pools.empty())},
          {"disks", list(std::move(disks), s.disks.empty())},
          {"cacheSlots", list(std::move(slots), s.cache_slots.empty())},
          {"expansions", list(std::move(expansions), s.expansions.empty())}};
}

}  // namespace tavix::pkg::storage
