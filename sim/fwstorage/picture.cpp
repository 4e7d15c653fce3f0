/*
 * Builds each storage message afresh from the JSON state document and, when given, a statistics
 * sample; nothing is kept between calls. DiskSlots and CacheSlots share one template that splits
 * the disks by their "cache" flag, Peripherals takes the disks whose "enclosure" is not 0, and all
 * three describe a disk through Slot. Spaces joins pools to disks by id. The helpers hand out raw
 * pointers into the document and the sample, so both must stay alive and unchanged during a call.
 * ApplyMask is a separate last step that trims a finished message in place.
 */
#include "sim/fwstorage/picture.h"

#include <algorithm>
#include <map>
#include <set>
#include <optional>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <google/protobuf/util/field_mask_util.h>

#include "sim/fwstorage/records.h"

namespace tavsim::fwstorage {

namespace json = boost::json;
namespace pb = google::protobuf;

namespace {

// The value of an enumeration by its full name or by the part after the type's prefix.
int EnumValue(const pb::EnumDescriptor* e, const std::string& prefix, std::string name, int fallback) {
  // Gives the fallback only for an empty name and -1 for an unknown one, so callers can tell the
  // two apart; most clamp -1 to 0. Case and hyphens don't matter: "not-in-raid" becomes
  // "NOT_IN_RAID" and is found once the prefix is added. Camel case is not split: "atRisk" would
  // become "ATRISK" and match nothing, which is why callers rewrite such names first.
  if (name.empty()) return fallback;
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return c == '-' ? '_' : std::toupper(c); });
  if (const auto* v = e->FindValueByName(name)) return v->number();
  if (const auto* v = e->FindValueByName(prefix + name)) return v->number();
  return -1;
}

// Can return -1 for an unknown name. Slot clamps that to 0 for the status, while its
// self-assessment compares the raw result with BROKEN, so an unknown health still passes there.
int Health(const json::object& d) {
  std::string h = Str(d, "health", "healthy");
  if (h == "atRisk") h = "AT_RISK";
  return EnumValue(v2::DeviceHealthStatus_descriptor(), "DEVICE_HEALTH_STATUS_", h, v2::DEVICE_HEALTH_STATUS_HEALTHY);
}

// The pointers lead into doc, which must outlive the result. Entries that are not objects are
// skipped, and a missing "disks" gives an empty list.
std::vector<const json::object*> Disks(const json::object& doc) {
  std::vector<const json::object*> out;
  if (const auto* disks = Array(doc, "disks")) {
    for (const auto& d : *disks) {
      if (d.is_object()) out.push_back(&d.as_object());
    }
  }
  return out;
}

// The partition that the storage stack uses on a disk: sda5, nvme0n1p5.
std::string DataPartition(const std::string& device) {
  if (device.starts_with("nvme")) return device + "p5";
  return device + "5";
}

// The member pointer picks the map to search, Sample::disks or Sample::pools. Null means no
// figures: no sample, an empty id, or an id the sample doesn't hold. The result points into the
// sample.
const Figures* FiguresOf(const Sample* sample, const std::map<std::string, Figures> Sample::*list, const std::string& id) {
  if (sample == nullptr || id.empty()) return nullptr;
  const auto& m = sample->*list;
  auto it = m.find(id);
  return it == m.end() ? nullptr : &it->second;
}

v2::SlotDisk Slot(std::uint32_t index, const json::object* d, const Sample* sample) {
  v2::SlotDisk slot;
  slot.set_index(index);
  // An empty slot carries only its index and state. The disk submessage is never touched, so
  // has_disk() stays false for it.
  if (d == nullptr) {
    slot.set_state(v2::SLOT_STATE_EMPTY_SLOT);
    return slot;
  }
  // A state name that matches nothing comes back as -1 and is sent as 0; only a missing or empty
  // one counts as present.
  int state = EnumValue(v2::SlotState_descriptor(), "SLOT_STATE_", Str(*d, "state", "present"), v2::SLOT_STATE_PRESENT);
  slot.set_state(static_cast<v2::SlotState>(std::max(state, 0)));
  auto* disk = slot.mutable_disk();
  disk->set_device(Str(*d, "device"));
  disk->set_status(static_cast<v2::DeviceHealthStatus>(std::max(Health(*d), 0)));
  // Set only when the state gives an id, so that has_identifier() tells the truth; ApplyMask
  // relies on it to decide what to put back after trimming.
  if (auto by_id = Str(*d, "byId"); !by_id.empty()) disk->mutable_identifier()->set_by_id(by_id);
  auto* info = disk->mutable_info();
  auto* smart = info->mutable_smart_info();
  bool ssd = Str(*d, "type", "HDD") == "SSD";
  smart->set_type(ssd ? v2::DISK_TYPE_SSD : v2::DISK_TYPE_HDD);
  smart->set_protocol(v2::DISK_PROTOCOL_SATA);
  smart->set_model(Str(*d, "model"));
  smart->set_serial(Str(*d, "serial"));
  smart->set_firmware(Str(*d, "firmware"));
  smart->set_sector_format(v2::DISK_SECTOR_FORMAT_512E);
  smart->set_size_bytes(Num(*d, "size"));
  smart->mutable_sata()->set_version("SATA 3.3");
  smart->mutable_sata()->set_ata_version("ACS-3");
  auto* attr = info->mutable_smart_attr();
  attr->set_smart_self_assessment(Health(*d) != v2::DEVICE_HEALTH_STATUS_BROKEN);
  // A sampled temperature takes the place of the state's own "temperature", which defaults to 35.
  // The I/O statistics exist only with a sample, so without one the stats submessage is absent
  // rather than full of zeros.
  const Figures* figures = FiguresOf(sample, &Sample::disks, Str(*d, "id"));
  attr->set_temperature_celsius(figures ? figures->temperature : static_cast<std::uint32_t>(Num(*d, "temperature", 35)));
  if (figures) FillIOStat(*figures, *disk->mutable_stats()->mutable_io());
  attr->set_power_on_hours(static_cast<std::uint32_t>(Num(*d, "powerOnHours", 100)));
  if (ssd) {
    // Calling mutable_ssd() is enough to make the submessage present, although no field in it is
    // set.
    smart->mutable_ssd();
    attr->mutable_ssd()->set_lifespan(static_cast<std::uint32_t>(Num(*d, "lifespan", 100)));
  } else {
    smart->mutable_hdd()->set_rpm(static_cast<std::uint32_t>(Num(*d, "rpm", 7200)));
    attr->mutable_hdd()->set_bad_sector_count(static_cast<std::uint32_t>(Num(*d, "badSectors", 0)));
  }
  // Without "raidState" the value follows from whether the disk names a pool. The assignment state
  // below looks at "pool" alone, so an explicit "raidState" does not change it.
  std::string raid = Str(*d, "raidState", Str(*d, "pool").empty() ? "NOT_IN_RAID" : "ACTIVE");
  info->set_raid_state(static_cast<v2::DiskRaidState>(
      std::max(EnumValue(v2::DiskRaidState_descriptor(), "DISK_RAID_STATE_", raid, 0), 0)));
  info->set_assignment_state(Str(*d, "pool").empty() ? v2::DISK_ASSIGNMENT_STATE_UNASSIGNED
                                                     : v2::DISK_ASSIGNMENT_STATE_ASSIGNED);
  // A reason may be a name or a number. Unknown names, negative numbers and other types end up
  // below 0 and are dropped, and abnormal_info is created only when the first usable reason is
  // added.
  if (const auto* reasons = Array(*d, "riskReasons")) {
    for (const auto& r : *reasons) {
      int n = r.is_string() ? EnumValue(v2::DiskRiskReason_descriptor(), "DISK_RISK_REASON_", std::string(r.as_string()), -1)
                            : (r.is_int64() ? static_cast<int>(r.as_int64()) : -1);
      if (n >= 0) info->mutable_abnormal_info()->add_risk_reasons(static_cast<v2::DiskRiskReason>(n));
    }
  }
  return slot;
}

// Lists slots 1 to count without gaps, filling those no disk claims with empty ones. The count
// grows to the highest slot in use: with 4 bays and a disk in slot 6, six slots are sent and slot
// 5 is empty unless another disk has it.
template <typename Response>
Response SlotList(const json::object& doc, bool cache, std::uint32_t count, const Sample* sample) {
  std::map<std::uint32_t, const json::object*> by_slot;
  for (const auto* d : Disks(doc)) {
    // Disks in an enclosure are left to Peripherals; only those of the console itself, enclosure
    // 0, belong here.
    if (Flag(*d, "cache") != cache || Num(*d, "enclosure") != 0) continue;
    auto index = static_cast<std::uint32_t>(Num(*d, "slot"));
    // Slots are numbered from 1, so 0 means the disk has no place in the list.
    if (index == 0) continue;
    // When two disks claim the same slot, the later one in the document wins.
    by_slot[index] = d;
    count = std::max(count, index);
  }
  Response out;
  for (std::uint32_t i = 1; i <= count; ++i) {
    auto it = by_slot.find(i);
    *out.add_slot() = Slot(i, it == by_slot.end() ? nullptr : it->second, sample);
  }
  return out;
}

}  // namespace

// Values missing from the section keep the defaults of Layout. The limits, 64 bays and 16 cache
// slots, are applied in 64 bits before narrowing: 4294967297 bays become 64, where a plain cast
// would wrap to 1.
Layout LayoutOf(const json::object& doc) {
  Layout l;
  if (const auto* s = doc.if_contains("fwstorage"); s && s->is_object()) {
    l.bays = static_cast<std::uint32_t>(std::min<std::uint64_t>(Num(s->as_object(), "bays", l.bays), 64));
    l.cache_slots = static_cast<std::uint32_t>(std::min<std::uint64_t>(Num(s->as_object(), "cacheSlots", l.cache_slots), 16));
  }
  return l;
}

// Shared by disks and spaces so that both use the same units, with 1024 bytes to the kilobyte. The
// totals are converted to double before the division to keep the fraction: 1536 bytes give 1.5.
void FillIOStat(const Figures& f, v2::IOStat& io) {
  io.set_read_operations_per_second(static_cast<float>(f.read_ops_per_sec));
  io.set_read_speed_kilobytes_per_second(static_cast<float>(f.read_bytes_per_sec / 1024));
  io.set_write_operations_per_second(static_cast<float>(f.write_ops_per_sec));
  io.set_write_speed_kilobytes_per_second(static_cast<float>(f.write_bytes_per_sec / 1024));
  io.set_accumulative_read_kilobytes(static_cast<double>(f.total.read_bytes) / 1024);
  io.set_accumulative_write_kilobytes(static_cast<double>(f.total.write_bytes) / 1024);
}

// Disks flagged "cache" are left out here and appear in CacheSlots instead, so the same slot
// number can be used once in each list.
v2::DiskStateResponse DiskSlots(const json::object& doc, const Sample* sample) {
  return SlotList<v2::DiskStateResponse>(doc, false, LayoutOf(doc).bays, sample);
}

v2::CacheSlotStateResponse CacheSlots(const json::object& doc, const Sample* sample) {
  return SlotList<v2::CacheSlotStateResponse>(doc, true, LayoutOf(doc).cache_slots, sample);
}

v2::SpaceStateResponse Spaces(const json::object& doc, const Sample* sample) {
  v2::SpaceStateResponse out;
  const auto* pools = Array(doc, "pools");
  if (pools == nullptr) return out;
  auto disks = Disks(doc);
  // Counts only the entries that are objects, so a malformed one doesn't shift the default numbers
  // of the pools after it. The second valid pool without a "number" gets 2, and from that
  // /dev/vg2/lv2, vg2 and md2.
  std::uint32_t n = 0;
  for (const auto& pv : *pools) {
    if (!pv.is_object()) continue;
    const auto& p = pv.as_object();
    ++n;
    std::string id = Str(p, "id");
    auto number = Num(p, "number", n);
    auto* space = out.add_space();
    space->set_device(Str(p, "device", fmt::format("/dev/vg{}/lv{}", number, number)));
    std::string state = Str(p, "state", "healthy");
    // EnumValue can't split camel case, so these two spellings are rewritten before the lookup.
    if (state == "atRisk") state = "AT_RISK";
    if (state == "readOnly") state = "READ_ONLY";
    space->set_state(static_cast<v2::SpaceState>(
        std::max(EnumValue(v2::SpaceState_descriptor(), "SPACE_STATE_", state, v2::SPACE_STATE_HEALTHY), 0)));
    space->set_type(v2::SPACE_TYPE_DATA);
    auto* info = space->mutable_info();
    // A removed space has no file system left to report, nor has the leftover of an SSD
    // cache ("cacheOnly": its array is made of cache-slot disks).
    v2::FilesystemInfo no_fs;
    const bool cache_only = Flag(p, "cacheOnly");
    // Merely calling mutable_filesystem() would make the field present, so for these spaces the
    // setters below write to a local message that is thrown away. The test reads the state back
    // from the message, so set_state must come first.
    auto* fs = space->state() == v2::SPACE_STATE_REMOVED || cache_only ? &no_fs : info->mutable_filesystem();
    fs->set_uuid(id);
    // A zfs pool leaves the file system type unspecified; what marks it is the pool type ZPOOL set
    // further down.
    fs->set_type(Str(p, "fsType", "btrfs") == "zfs" ? v2::FILESYSTEM_TYPE_UNSPECIFIED : v2::FILESYSTEM_TYPE_BTRFS);
    fs->set_mount_point(Str(p, "mountPoint", "/volume/" + id));
    fs->set_mount_status(v2::FILESYSTEM_MOUNT_STATUS_MOUNTED);
    fs->set_total_bytes(Num(p, "totalBytes", 4000000000000ull));
    fs->set_used_bytes(Num(p, "usedBytes", 0));
    // The pool's statistics, while it has a file system to do I/O on.
    if (const Figures* figures = FiguresOf(sample, &Sample::pools, id); figures && fs != &no_fs)
      FillIOStat(*figures, *space->mutable_stats()->mutable_io());
    auto* pool = info->mutable_pool();
    pool->set_name(Str(p, "name", fmt::format("vg{}", number)));
    pool->set_type(Str(p, "fsType", "btrfs") == "zfs" ? v2::POOL_TYPE_ZPOOL : v2::POOL_TYPE_LVM);
    // The default level for the pool's own arrays, whether listed or implied. The cache array
    // doesn't use it.
    std::string level = Str(p, "level", "raid1");
    // A pool's arrays: "raids" when given, each {"id", "device", "level", "syncAction",
    // "progress", "disks": [disk ids]}; otherwise one array of every disk naming the pool.
    auto add_raid = [&](const std::string& raid_id, const std::string& device, const std::string& raid_level,
                        const std::string& sync, std::uint64_t progress, const std::vector<const json::object*>& members_of) {
      // Each call appends one array to this space, so arrays appear in call order and the cache's
      // array comes last.
      auto* raid = info->add_raid();
      raid->set_device(device);
      raid->set_state(v2::RAID_STATE_HEALTHY);
      auto* ri = raid->mutable_info();
      ri->set_uuid(raid_id);
      // Clamped to 1 here, not to 0 as elsewhere: an unknown action gives -1 and is sent as value
      // 1.
      ri->set_sync_action(static_cast<v2::RaidSyncAction>(std::max(
          EnumValue(v2::RaidSyncAction_descriptor(), "RAID_SYNC_ACTION_", sync, v2::RAID_SYNC_ACTION_NONE), 1)));
      ri->set_action_progress_percent(static_cast<std::uint32_t>(progress));
      // Levels are matched exactly, unlike names that go through EnumValue: "RAID1" in capitals
      // comes out as unspecified.
      static const std::map<std::string, v2::RaidLevel> kLevels = {
          {"raid0", v2::RAID_LEVEL_0}, {"raid1", v2::RAID_LEVEL_1}, {"raid4", v2::RAID_LEVEL_4},
          {"raid5", v2::RAID_LEVEL_5}, {"raid6", v2::RAID_LEVEL_6}, {"raid10", v2::RAID_LEVEL_10}};
      auto lv = kLevels.contains(raid_level) ? kLevels.at(raid_level) : v2::RAID_LEVEL_UNSPECIFIED;
      ri->set_current_level(lv);
      ri->set_configured_level(lv);
      auto* members = raid->mutable_members();
      for (const auto* d : members_of) members->add_names(DataPartition(Str(*d, "device")));
      // Both counts are taken from the members just added, so a disk missing from the state makes
      // the array smaller instead of showing it as short of a member.
      members->set_expected_count(static_cast<std::uint32_t>(members->names_size()));
      members->set_max_configured_count(static_cast<std::uint32_t>(members->names_size()));
      members->set_parity_count(raid_level == "raid6" ? 2 : (raid_level == "raid0" ? 0 : 1));
    };
    // Any "raids" array switches off the implied one, even when it is empty; the pool then has no
    // array of its own.
    if (const auto* raids = Array(p, "raids")) {
      std::uint32_t k = 0;
      for (const auto& rv : *raids) {
        if (!rv.is_object()) continue;
        const auto& r = rv.as_object();
        ++k;
        std::vector<const json::object*> members_of;
        // Members keep the order of the id list. An id that matches no disk, or a disk without a
        // device, adds nothing.
        if (const auto* ids = Array(r, "disks")) {
          for (const auto& idv : *ids) {
            if (!idv.is_string()) continue;
            for (const auto* d : disks)
              if (Str(*d, "id") == idv.as_string() && !Str(*d, "device").empty()) members_of.push_back(d);
          }
        }
        // The defaults combine the pool with the array's position: for pool "p2" with number 2,
        // the first array is "p2-md1" on device md21. A level not given is the pool's.
        add_raid(Str(r, "id", fmt::format("{}-md{}", id, k)), Str(r, "device", fmt::format("md{}{}", number, k)),
                 Str(r, "level", level), Str(r, "syncAction", "NONE"), Num(r, "progress", 0), members_of);
      }
    } else {
      std::vector<const json::object*> members_of;
      for (const auto* d : disks)
        if (Str(*d, "pool") == id && !Str(*d, "device").empty()) members_of.push_back(d);
      add_raid(Str(p, "raidId", id + "-md"), Str(p, "raidDevice", fmt::format("md{}", number)), level,
               Str(p, "syncAction", "NONE"), Num(p, "progress", 0), members_of);
    }
    // An SSD cache: "cache": {"mode", "configuredMode" ("writeback" or "writethrough"),
    // "policy" ("smq" or "cleaner"), "dirtyKB", "state" ("creating", "active"), "raidId",
    // "raidDevice", "level", "disks": [cache-slot disk ids]}, shown as the space's cache and
    // an array of those disks.
    if (const auto* cv = p.if_contains("cache"); cv && cv->is_object()) {
      const auto& c = cv->as_object();
      std::vector<const json::object*> members_of;
      if (const auto* ids = Array(c, "disks"))
        for (const auto& idv : *ids)
          for (const auto* d : disks)
            if (idv.is_string() && Str(*d, "id") == idv.as_string() && !Str(*d, "device").empty()) members_of.push_back(d);
      const auto raid_device = Str(c, "raidDevice", "md200");
      // The default level depends on the disks actually found, not on the ids listed: two ids of
      // which one matches no disk give one member and so raid0.
      add_raid(Str(c, "raidId", id + "-cache"), raid_device, Str(c, "level", members_of.size() >= 2 ? "raid1" : "raid0"),
               "NONE", 0, members_of);
      auto* cache = info->mutable_cache();
      cache->set_state(Str(c, "state", "active") == "creating" ? v2::CACHE_STATE_CREATING : v2::CACHE_STATE_ACTIVE);
      cache->set_type(v2::CACHE_TYPE_LVM_CACHE_POOL);
      auto* ci = cache->mutable_cache_info();
      // Anything but "writeback" counts as write-through, misspellings included.
      auto mode = [](const std::string& m) {
        return m == "writeback" ? v2::CACHE_MODE_WRITE_BACK : v2::CACHE_MODE_WRITE_THROUGH;
      };
      ci->set_mode(mode(Str(c, "mode", "writethrough")));
      // Without "configuredMode" both modes agree; giving it shows a cache whose current mode
      // differs from the configured one.
      ci->set_configured_mode(mode(Str(c, "configuredMode", Str(c, "mode", "writethrough"))));
      ci->set_policy(Str(c, "policy", "smq") == "cleaner" ? v2::CACHE_POLICY_LVM_CLEANER : v2::CACHE_POLICY_LVM_SMQ);
      // The same name as the array added above, which lets a reader of the message link the cache
      // to its array.
      ci->add_devices(raid_device);
      std::uint64_t total = 0;
      // The size comes from the largest member, not from the sum: members of 1024000 and 512000
      // bytes give 1000 kilobytes. No members give 0.
      for (const auto* d : members_of) total = std::max(total, Num(*d, "size"));
      ci->mutable_usage()->set_total_size_kilobytes(total / 1024);
      ci->mutable_usage()->set_dirty_size_kilobytes(Num(c, "dirtyKB", 0));
    }
    // RAID bad blocks the firmware found on the array: "warning", "atRisk" or "failed".
    if (std::string bad = Str(p, "badBlocks"); !bad.empty()) {
      int severity = EnumValue(v2::SpaceIssueSeverity_descriptor(), "SPACE_ISSUE_SEVERITY_", bad == "atRisk" ? "AT_RISK" : bad, -1);
      // Leaves out both unknown names (-1) and the value 0, so an issue is added only with a real
      // severity.
      if (severity > 0) {
        auto* issue = info->add_issues();
        issue->set_type(v2::SPACE_ISSUE_TYPE_RAID_BAD_BLOCKS);
        issue->set_severity(static_cast<v2::SpaceIssueSeverity>(severity));
      }
    }
  }
  return out;
}

namespace {

// Spelled out because EnumValue would turn "linkNotDetected" into "LINKNOTDETECTED" and not find
// it. Matching is case-sensitive, and any other name gives UNSPECIFIED.
accessory::StorageExpansionCableLinkState CableLink(std::string_view name) {
  if (name == "connected") return accessory::STORAGE_EXPANSION_CABLE_LINK_STATE_CONNECTED;
  if (name == "disconnected") return accessory::STORAGE_EXPANSION_CABLE_LINK_STATE_DISCONNECTED;
  if (name == "linkNotDetected") return accessory::STORAGE_EXPANSION_CABLE_LINK_STATE_LINK_NOT_DETECTED;
  if (name == "detecting") return accessory::STORAGE_EXPANSION_CABLE_LINK_STATE_DETECTING;
  return accessory::STORAGE_EXPANSION_CABLE_LINK_STATE_UNSPECIFIED;
}

// Exact, case-sensitive names as in CableLink; an unknown one gives UNSPECIFIED, not the "running"
// that Peripherals assumes when no state is given.
accessory::StorageExpansionOperationalState Operational(std::string_view name) {
  if (name == "booting") return accessory::STORAGE_EXPANSION_OPERATIONAL_STATE_BOOTING;
  if (name == "running") return accessory::STORAGE_EXPANSION_OPERATIONAL_STATE_RUNNING;
  if (name == "upgrading") return accessory::STORAGE_EXPANSION_OPERATIONAL_STATE_UPGRADING;
  if (name == "shutdown") return accessory::STORAGE_EXPANSION_OPERATIONAL_STATE_SHUTDOWN;
  if (name == "error") return accessory::STORAGE_EXPANSION_OPERATIONAL_STATE_ERROR;
  return accessory::STORAGE_EXPANSION_OPERATIONAL_STATE_UNSPECIFIED;
}

}  // namespace

accessory::PeripheralStateResponse Peripherals(const json::object& doc, const Sample* sample) {
  accessory::PeripheralStateResponse out;
  std::map<std::uint32_t, std::vector<const json::object*>> by_enclosure;
  for (const auto* d : Disks(doc)) {
    // Enclosure 0 is the console, whose disks the slot lists carry. Only 1 to 15 are taken here,
    // so a disk with a higher number appears in no list of slots.
    if (auto e = Num(*d, "enclosure"); e > 0 && e < 16) by_enclosure[static_cast<std::uint32_t>(e)].push_back(d);
  }
  // The enclosures the "expansions" section describes; one only named by its disks is
  // present, running and connected.
  std::map<std::uint32_t, const json::object*> described;
  if (const auto* list = doc.if_contains("expansions"); list != nullptr && list->is_array()) {
    for (const auto& e : list->as_array())
      if (e.is_object()) described[static_cast<std::uint32_t>(Num(e.as_object(), "index"))] = &e.as_object();
  }
  // The union of both sources, each index once and in ascending order, so the order of the message
  // doesn't depend on that of the document.
  std::set<std::uint32_t> indexes;
  for (const auto& [i, d] : by_enclosure) indexes.insert(i);
  for (const auto& [i, e] : described) indexes.insert(i);
  auto* peripheral = out.mutable_peripheral();
  for (const auto index : indexes) {
    const auto it = described.find(index);
    const json::object* e = it == described.end() ? nullptr : it->second;
    auto* exp = peripheral->add_expansions();
    exp->set_index(index);
    // Only a "present" that is there and false makes an enclosure absent.
    const bool present = e == nullptr || !e->contains("present") || Flag(*e, "present");
    exp->set_is_present(present);
    // An absent enclosure is still listed, with its index and is_present false, but without slots
    // or status.
    if (!present) continue;
    // Only occupied slots are listed, in document order and with no empty ones between them,
    // unlike in SlotList. The "cache" flag plays no part here.
    if (auto d = by_enclosure.find(index); d != by_enclosure.end())
      for (const auto* disk : d->second)
        *exp->mutable_info()->add_slots() = Slot(static_cast<std::uint32_t>(Num(*disk, "slot")), disk, sample);
    exp->mutable_status()->set_state(e ? Operational(Str(*e, "state", "running"))
                                       : accessory::STORAGE_EXPANSION_OPERATIONAL_STATE_RUNNING);
    // Three cases: no "cableLink" means connected, "none" leaves the field unset, and any other
    // text goes through CableLink, where an unknown name becomes UNSPECIFIED.
    if (e == nullptr || !e->contains("cableLink"))
      exp->mutable_status()->set_cable_link_state(accessory::STORAGE_EXPANSION_CABLE_LINK_STATE_CONNECTED);
    else if (Str(*e, "cableLink") != "none")
      exp->mutable_status()->set_cable_link_state(CableLink(Str(*e, "cableLink")));
  }
  return out;
}

// An empty mask keeps everything. Mask paths can't pass through a repeated field, so the list's
// name is cut off and the rest applied to each element. All paths are checked before anything is
// trimmed, so a failure leaves the response as it was.
pellix::Status ApplyMask(const pb::FieldMask& mask, pb::Message& response) {
  if (mask.paths_size() == 0) return pellix::Ok();
  const auto* desc = response.GetDescriptor();
  // The response must consist of exactly one field, a repeated message; otherwise there is no
  // single element type to check the paths against.
  if (desc->field_count() != 1 || !desc->field(0)->is_repeated() || desc->field(0)->message_type() == nullptr) {
    return pellix::Failf("{} has no single list to mask", desc->full_name());
  }
  const auto* list = desc->field(0);
  const auto* element = list->message_type();
  pb::FieldMask inner;
  bool whole = false;
  for (const auto& path : mask.paths()) {
    if (path == list->name()) {
      // Naming the list itself keeps its elements whole, whatever the other paths say. The loop
      // still goes on, so that a bad path later in the mask is reported.
      whole = true;
      continue;
    }
    std::string prefix = list->name() + ".";
    if (!path.starts_with(prefix)) return pellix::Failf("mask path {:?} does not begin with {:?}", path, prefix);
    // For example "slot.disk.info" becomes "disk.info", which is then looked up in the element's
    // type.
    std::string rest = path.substr(prefix.size());
    if (!pb::util::FieldMaskUtil::GetFieldDescriptors(element, rest, nullptr)) {
      return pellix::Failf("mask path {:?} names no field", path);
    }
    inner.add_paths(rest);
  }
  if (whole) return pellix::Ok();
  const auto* reflection = response.GetReflection();
  for (int i = 0; i < reflection->FieldSize(response, list); ++i) {
    pb::Message* e = reflection->MutableRepeatedMessage(&response, list, i);
    // A disk keeps its identifier whatever the mask: without it a disk has no key.
    v2::SlotDisk* slot = e->GetDescriptor() == v2::SlotDisk::descriptor() ? static_cast<v2::SlotDisk*>(e) : nullptr;
    std::optional<v2::DeviceIdentifier> identifier;
    // Copied before TrimMessage, which would clear it. With the mask "slot.index" a disk's slot
    // thus keeps its index and its identifier. An empty slot has no identifier to save, so it
    // doesn't gain a disk when the copy is put back.
    if (slot != nullptr && slot->disk().has_identifier()) identifier = slot->disk().identifier();
    pb::util::FieldMaskUtil::TrimMessage(inner, e);
    if (identifier) *slot->mutable_disk()->mutable_identifier() = *identifier;
  }
  return pellix::Ok();
}

}  // namespace tavsim::fwstorage
