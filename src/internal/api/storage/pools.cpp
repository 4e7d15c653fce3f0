#include "internal/api/storage/pools.h"

#include <algorithm>
#include <set>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "internal/api/errors.h"
#include "internal/api/failures.h"
#include "internal/api/bodydecode.h"
#include "internal/api/storage/common.h"
#include "internal/api/storage/requests.h"
#include "pellix/jsonlimit/jsonlimit.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::storage {

namespace json = boost::json;
namespace ps = pkg::storage;

namespace {

constexpr std::size_t kMaxBody = 1 << 20;

// Reads the body as a JSON object; an empty body is an empty object when allowed.
pellix::Result<json::object> BodyObject(tree::Context& c, bool empty_ok) {
  auto text = c.Req.ReadAll(kMaxBody);
  if (!text) return pellix::Fail(text.error());
  if (text->empty() && empty_ok) return json::object{};
  boost::system::error_code ec;
  auto v = pellix::jsonlimit::Parse(*text, ec);
  if (ec || !v.is_object()) return pellix::Failf("body is not a JSON object");
  return v.as_object();
}

DedupInfoAnswer DedupOf(const ps::DedupInfo& d) {
  return {.dedupTableSize = d.dedup_table_size,
          .dedupTableQuota = d.dedup_table_quota,
          .dedupTableThresholdRatio = d.dedup_table_threshold_ratio,
          .metadataGroupAllocated = d.metadata_group_allocated,
          .metadataGroupSize = d.metadata_group_size,
          .metadataGroupThresholdRatio = d.metadata_group_threshold_ratio};
}

}  // namespace

std::optional<ISCSIInfoAnswer> PoolISCSIInfo(const PoolDeps& deps, const pellix::Context& ctx, const std::string& pool_id) {
  if (!deps.pool_luns) return std::nullopt;
  auto luns = deps.pool_luns(ctx, pool_id);
  if (!luns) {
    deps.log->Warn("failed to get iSCSI LUNs for pool {}: {}", pool_id, luns.error());
    return std::nullopt;
  }
  if (luns->empty()) return std::nullopt;
  std::int64_t thin = 0, thick = 0;
  std::uint64_t reserved = 0;
  for (const auto& l : *luns) {
    if (l.provision_type == "thin") {
      thin += l.usage_bytes;
    } else if (l.provision_type == "thick") {
      thick += l.usage_bytes;
      reserved += l.reserved_bytes;
    }
  }
  return ISCSIInfoAnswer{.usedByIscsiThin = thin, .usedByIscsiThick = thick, .reservedByIscsiThick = reserved};
}

namespace {

class Handler {
 public:
  explicit Handler(std::shared_ptr<const PoolDeps> d) : d_(std::move(d)), abort_(d_->log) {}

  void GetStorage(tree::Context& c) const {
    auto s = d_->storage->GetStorage();
    if (!s) return abort_.AbortWithInternalError(c, 500, "internal server error", &s.error());
    const auto states = d_->provision_states();
    auto out = StorageOverview(*s, states);
    // The deduplication table of each provisioned ZFS pool, where the service can tell it.
    if (d_->zfs) {
      for (auto& pool : out.pools) {
        const std::string& id = pool.id;
        auto state = states.find(id);
        if (state == states.end() || state->second != multipool::ProvisionState::kProvisioned) continue;
        pool.iscsiInfo = PoolISCSIInfo(*d_, Ctx(c), id);
        auto dedup = d_->storage->GetPoolDedupInfo(Ctx(c), id);
        if (!dedup) {
          d_->log->Warn("failed to get dedup info for pool {}: {}", id, dedup.error());
        } else if (*dedup) {
          pool.dedupInfo = DedupOf(**dedup);
        }
      }
    }
    // The scrubbing state of each pool, where the manager can tell it.
    if (d_->scrubbing) {
      for (auto& pool : out.pools) {
        auto info = d_->scrubbing->GetDataScrubbing(Ctx(c), pool.id);
        if (!info) {
          d_->log->Warn("failed to get data scrubbing info for pool {}: {}", pool.id, info.error());
        } else {
          pool.dataScrubbing = ToDataScrubResp(*info);
        }
      }
    }
    c.JSON(200, pellix::http::router::ToAnswer(out));
  }

  void CreatePool(tree::Context& c) const {
    auto body = BodyObject(c, false);
    CreatePoolReq req;
    if (!body || !bodies::Bind(*body, req)) return Bad(c, "invalid request body");
    if (req.preferLevel.empty() || !req.raidGroups) return Bad(c, "invalid request body");
    const auto& level = req.preferLevel;
    if (!LevelAccepted(LevelUse::kCreatePool, level)) return Bad(c, "invalid raid type");
    if (req.raidGroups->empty()) return Bad(c, "raidGroups is required");
    ps::PoolCreateOpts opts{.prefer_level = level};
    std::vector<std::string> all;
    for (const auto& g : *req.raidGroups) {
      if (g.slotIds.empty()) return Bad(c, "slotIds is required");
      all.insert(all.end(), g.slotIds.begin(), g.slotIds.end());
      // Every group is created as a data group, whatever the request says.
      opts.raid_groups.push_back({.is_ssd_cache = false, .slot_ids = g.slotIds});
    }
    for (const auto& g : req.metadataGroups) {
      all.insert(all.end(), g.slotIds.begin(), g.slotIds.end());
      opts.metadata_groups.push_back({.slot_ids = g.slotIds});
    }
    opts.is_force = req.isForce;
    if (auto st = ValidateSlots(all); !st) return Bad(c, st.error().message());
    if (auto st = d_->storage->CreatePool(opts); !st) return StorageError(c, st.error());
    c.JSON(202, nullptr);
  }

  void UpdatePool(tree::Context& c) const {
    auto body = BodyObject(c, false);
    UpdatePoolReq req;
    if (!body || !bodies::Bind(*body, req)) return Bad(c, "invalid request body");
    const auto pool_id = c.Param("poolId");
    const std::optional<std::string>& level = req.preferLevel;
    if (auto st = ValidateLevel(pool_id, level); !st) return Bad(c, st.error().message());
    ps::PoolUpdateOpts opts{.pool_id = pool_id};
    if (level) opts.prefer_level = *level;
    std::vector<std::string> all;
    for (const auto& g : req.newRaidGroups) {
      if (g.slotIds.empty()) return Bad(c, "slotIds is required to add new raid group");
      all.insert(all.end(), g.slotIds.begin(), g.slotIds.end());
      opts.new_raid_groups.push_back({.is_ssd_cache = false, .slot_ids = g.slotIds});
    }
    for (const auto& g : req.newMetadataGroups) {
      if (g.slotIds.empty()) return Bad(c, "slotIds is required to add new metadata group");
      all.insert(all.end(), g.slotIds.begin(), g.slotIds.end());
      opts.new_metadata_groups.push_back({.slot_ids = g.slotIds});
    }
    for (const auto& a : req.assignDisks) {
      const auto& raid = a.raidGroupId;
      const auto& meta = a.metadataGroupId;
      if (raid.empty() && meta.empty()) return Bad(c, "raidGroupId or metadataGroupId is required to assign disk");
      if (a.slotIds.empty()) return Bad(c, "slotIds is required to assign disk");
      all.insert(all.end(), a.slotIds.begin(), a.slotIds.end());
      if (!meta.empty()) {
        opts.expand_metadata_groups.push_back({.metadata_group_id = meta, .slot_ids = a.slotIds});
      } else {
        opts.expand_raid_groups.push_back({.raid_group_id = raid, .slot_ids = a.slotIds});
      }
    }
    if (auto st = ValidateSlots(all); !st) return Bad(c, st.error().message());
    if (auto st = d_->storage->UpdatePool(opts); !st) return StorageError(c, st.error());
    c.JSON(202, nullptr);
  }

  void DeletePool(tree::Context& c) const {
    // The body (credentials for the write-once gate) is optional: one that does not read
    // simply carries none.
    std::optional<WormDeleteAuth> cred;
    if (auto body = BodyObject(c, true)) {
      DeletePoolReq req;
      if (bodies::Bind(*body, req) && req.auth) cred = WormDeleteAuth{req.auth->account, req.auth->password};
    }
    const auto pool_id = c.Param("poolId");
    if (d_->worm_states && d_->owner_auth) {
      auto verdict = WormPoolDeleteGate(*d_->log, *d_->worm_states, *d_->owner_auth, pool_id, cred);
      if (!verdict.proceed) return GinErrorWithErrCode(c, verdict.status, verdict.message, verdict.code);
    }
    if (auto st = d_->storage->DeletePool(pool_id); !st) return StorageError(c, st.error());
    c.JSON(202, nullptr);
  }

  void UpdateRaidGroup(tree::Context& c) const {
    auto body = BodyObject(c, false);
    if (!body) return Bad(c, "invalid request body");
    // A level that is no text is no level the group can move to.
    UpdateRaidGroupReq req;
    if (!bodies::Bind(*body, req)) req.preferLevel.clear();
    const auto& level = req.preferLevel;
    if (!LevelAccepted(LevelUse::kUpdateRaidGroup, level)) return Bad(c, "invalid raid type");
    auto ctx = pellix::Context::Background();
    if (auto st = d_->storage->UpdateRaidGroup(ctx, c.Param("poolId"), c.Param("raidGroupId"), {.prefer_level = level});
        !st)
      return StorageError(c, st.error());
    c.JSON(200, nullptr);
  }

  void DeleteRaidGroup(tree::Context& c) const {
    if (auto st = d_->storage->DeleteRaidGroup(c.Param("poolId"), c.Param("raidGroupId")); !st)
      return StorageError(c, st.error());
    c.JSON(202, nullptr);
  }


  // ---- single disks and cache slots ----

  void ReplaceDisks(tree::Context& c) const {
    auto body = BodyObject(c, false);
    ReplaceDisksReq req;
    if (!body || !bodies::Bind(*body, req) || !req.replace) return Bad(c, "invalid request body");
    ps::DiskReplacesOpts opts;
    for (const auto& e : *req.replace) opts.replaces.push_back({.old_slot_id = e.oldSlotId, .new_slot_id = e.newSlotId});
    Answer(c, d_->storage->ReplaceDisk(Ctx(c), c.Param("poolId"), opts), 202);
  }

  // A route on one disk slot: the slot is checked, then the operation answers `ok`.
  template <typename Op>
  void OnDisk(tree::Context& c, int ok, Op op) const {
    const auto slot = c.Param("slotId");
    if (auto st = ValidateSlots({slot}); !st) return Bad(c, st.error().message());
    Answer(c, op(Ctx(c), slot), ok);
  }
  template <typename Op>
  void OnCacheSlot(tree::Context& c, int ok, Op op) const {
    const auto slot = c.Param("slotId");
    if (auto st = CheckCacheSlots({slot}); !st) return Bad(c, st.error().message());
    Answer(c, op(Ctx(c), slot), ok);
  }

  void OfflineDisk(tree::Context& c) const {
    Answer(c, d_->storage->OfflineDisk(Ctx(c), c.Param("poolId"), c.Param("slotId")), 200);
  }
  void OnlineDisk(tree::Context& c) const {
    Answer(c, d_->storage->OnlineDisk(Ctx(c), c.Param("poolId"), c.Param("slotId")), 200);
  }

  // The cache options of a request: pool ids from the body on ZFS, the path's pool and the
  // body's mode otherwise. False when it has answered.
  bool CacheOptions(tree::Context& c, std::string* pool_id, std::vector<std::string>* pool_ids, std::string* mode,
                    bool with_body) const {
    if (d_->zfs) {
      *mode = std::string(ps::cache_mode::kReadOnly);
      if (!with_body) return true;
      auto body = BodyObject(c, false);
      CacheReq req;
      if (!body || !bodies::Bind(*body, req) || req.poolIds.empty()) {
        Bad(c, "invalid request body");
        return false;
      }
      *pool_ids = req.poolIds;
      return true;
    }
    *pool_id = c.Param("poolId");
    if (!with_body) return true;
    auto body = BodyObject(c, false);
    CacheReq req;
    if (!body || !bodies::Bind(*body, req) || !bodies::Has(*body, "mode")) {
      Bad(c, "invalid request body");
      return false;
    }
    *mode = req.mode;
    if (*mode != ps::cache_mode::kReadOnly && *mode != ps::cache_mode::kReadWrite) {
      Bad(c, "invalid cache mode");
      return false;
    }
    return true;
  }

  void CreateCache(tree::Context& c) const {
    ps::CacheCreateOpts o;
    if (!CacheOptions(c, &o.pool_id, &o.pool_ids, &o.mode, true)) return;
    Answer(c, d_->storage->CreateCache(o), 202);
  }
  void UpdateCache(tree::Context& c) const {
    ps::CacheUpdateOpts o;
    if (!CacheOptions(c, &o.pool_id, &o.pool_ids, &o.mode, true)) return;
    auto st = d_->storage->UpdateCache(o);
    if (!st && pellix::Is(st.error(), ps::ErrCacheNotExist))
      return abort_.AbortWithError(c, 403, st.error().message(), &st.error());
    Answer(c, st, 202);
  }
  void RemoveCache(tree::Context& c) const {
    ps::CacheRemoveOpts o;
    std::vector<std::string> unused_ids;
    std::string unused_mode;
    if (!CacheOptions(c, &o.pool_id, &unused_ids, &unused_mode, false)) return;
    auto st = d_->storage->RemoveCache(o);
    if (!st && pellix::Is(st.error(), ps::ErrCacheNotExist))
      return abort_.AbortWithError(c, 404, st.error().message(), &st.error());
    Answer(c, st, 202);
  }

  // ---- SMART self-tests ----

  pellix::Status CheckSlot(const std::string& slot, bool cache) const {
    return cache ? CheckCacheSlots({slot}) : ValidateSlots({slot});
  }

  void CreateSmartTest(tree::Context& c, bool cache) const {
    const auto slot = c.Param("slotId");
    if (auto st = CheckSlot(slot, cache); !st) return Bad(c, st.error().message());
    auto body = BodyObject(c, false);
    SmartTestReq req;
    if (!body || !bodies::Bind(*body, req) || !bodies::Has(*body, "type")) return Bad(c, "invalid request body");
    const std::string& type = req.type;
    if (type != ps::smart_test_type::kQuick && type != ps::smart_test_type::kExtended)
      return Bad(c, "invalid SMART test type");
    Answer(c, d_->storage->CreateSmartTest(Ctx(c), slot, cache, type), 202);
  }

  void CancelSmartTest(tree::Context& c, bool cache) const {
    const auto slot = c.Param("slotId");
    if (auto st = CheckSlot(slot, cache); !st) return Bad(c, st.error().message());
    const auto user_id = api::GetUserID(c.Req);
    if (!tvorm::ParseUuid(user_id)) return Bad(c, "invalid user ID");
    auto name = d_->user_full_name(user_id);
    if (!name) return abort_.AbortWithError(c, 500, "internal server error", &name.error());
    Answer(c, d_->storage->CancelSmartTest(Ctx(c), slot, cache, *name), 200);
  }

  void SmartTestHistory(tree::Context& c, bool cache) const {
    const auto serial = internal::QueryValue(c.Req, "serial");
    const auto slot = c.Param("slotId");
    if (auto st = CheckSlot(slot, cache); !st) return Bad(c, st.error().message());
    int limit = 5;
    if (auto text = internal::QueryValue(c.Req, "limit"); !text.empty()) {
      auto n = ParseLimit(text);
      if (!n) return Bad(c, "invalid limit parameter");
      if (*n > 0) limit = *n;
    }
    auto got = d_->storage->GetSmartTestHistory(Ctx(c), slot, cache, serial, limit);
    if (!got) return abort_.AbortWithError(c, 500, "internal server error", &got.error());
    std::vector<SmartTestAnswer> tests;
    tests.reserve(got->size());
    for (const auto& t : *got) tests.push_back(SmartTestOf(t));
    c.JSON(200, pellix::http::router::ToAnswer(tests));
  }
 private:
  void Bad(tree::Context& c, std::string_view msg) const { abort_.AbortWithError(c, 400, msg, nullptr); }

  static pellix::Context Ctx(tree::Context& c) { return c.Req.ctx; }

  // Success answers `ok` with a JSON null; a failure goes through the storage error table.
  void Answer(tree::Context& c, const pellix::Status& st, int ok) const {
    if (!st) return StorageError(c, st.error());
    c.JSON(ok, nullptr);
  }

  // A decimal integer, sign allowed; nullopt for anything else or past the int range.
  static std::optional<int> ParseLimit(const std::string& text) {
    std::size_t i = text[0] == '-' || text[0] == '+' ? 1 : 0;
    if (i == text.size() || text.size() - i > 9) return std::nullopt;
    for (std::size_t k = i; k < text.size(); ++k)
      if (text[k] < '0' || text[k] > '9') return std::nullopt;
    return std::stoi(text);
  }

  // The console's two cache slots.
  static pellix::Status CheckCacheSlots(const std::vector<std::string>& ids) {
    for (const auto& id : ids)
      if (id != "1" && id != "2") return pellix::Failf("invalid slot ID: {}", id);
    return pellix::Ok();
  }

  void StorageError(tree::Context& c, const pellix::Error& err) const {
    auto a = AnswerForStorageError(err);
    if (a.code.empty()) return abort_.AbortWithError(c, a.status, a.message, &err);
    abort_.AbortWithErrorCode(c, a.status, a.code, a.message, &err);
  }

  // Every id must be a slot of the console's disks (enclosure slots do not exist here).
  pellix::Status ValidateSlots(const std::vector<std::string>& ids) const {
    if (ids.empty()) return pellix::Ok();
    std::set<std::string> valid;
    if (auto s = d_->storage->GetStorage()) {
      for (const auto& d : s->disks) valid.insert(d.slot_id);
    } else {
      d_->log->Warn("failed to get storage: {}", s.error().message());
    }
    if (auto x = d_->storage->GetExpansionInfos()) {
      for (const auto& e : *x)
        if (e.is_present)
          for (const auto& id : e.device_layout.slot_ids) valid.insert(id);
    } else {
      d_->log->Warn("failed to get expansion infos: {}", x.error().message());
    }
    for (const auto& id : ids)
      if (!valid.contains(id)) return pellix::Failf("invalid slot ID: {}", id);
    return pellix::Ok();
  }

  pellix::Status ValidateLevel(const std::string& pool_id, const std::optional<std::string>& level) const {
    auto sys_id = d_->sys_id ? d_->sys_id() : std::nullopt;
    if (!sys_id) return pellix::Failf("hardware unavailable");
    const bool two_bay = std::find(d_->two_bay_sys_ids.begin(), d_->two_bay_sys_ids.end(), *sys_id) !=
                         d_->two_bay_sys_ids.end();
    if (!level) return pellix::Ok();
    if (!two_bay) {
      if (!LevelAccepted(LevelUse::kUpdatePool, *level)) return pellix::Failf("invalid raid type");
      return pellix::Ok();
    }
    if (!LevelAccepted(LevelUse::kUpdatePoolTwoBay, *level)) return pellix::Failf("invalid raid type");
    if (*level != "raid1") return pellix::Ok();
    auto s = d_->storage->GetStorage();
    if (!s) return pellix::Fail(pellix::Wrap(s.error(), "failed to get storage"));
    for (const auto& p : s->pools) {
      if (p.id != pool_id) continue;
      for (const auto& g : p.raid_groups)
        if (g.current_level != "raid1") return pellix::Failf("current raid type must be raid1 to configure raid type as raid1");
      return pellix::Ok();
    }
    return pellix::Failf("pool not found");
  }

  std::shared_ptr<const PoolDeps> d_;
  Aborter abort_;

 public:
  const ps::ServicePtr& Storage() const { return d_->storage; }
};

}  // namespace

RaidGroupAnswer RaidGroupOf(const ps::RaidGroup& g) {
  return {.number = g.number,
          .id = g.id,
          .remnantReason = g.remnant_reason,
          .isSSDCache = g.is_ssd_cache,
          .currentLevel = g.current_level,
          .configLevel = g.config_level,
          .currentProtection = g.current_protection,
          .expectedProtection = g.expected_protection,
          .recommendedDiskSize = g.recommended_disk_size,
          .progress = g.progress,
          .estimate = g.estimate};
}

SmartTestAnswer SmartTestOf(const ps::SmartTestDB& t) {
  SmartTestAnswer a{.id = t.id, .type = t.type, .status = t.status, .result = t.result};
  if (!t.error_code.empty()) a.errorCode = t.error_code;
  if (!t.aborted_by.empty()) a.abortedBy = t.aborted_by;
  a.createdAt = model::FormatRFC3339(t.created_at);
  a.finishedAt.value = model::FormatRFC3339(t.finished_at);
  if (t.progress != 0) a.progress = t.progress;
  return a;
}

namespace {

// A list the service leaves unset is null, as an empty one.
Nullable<std::vector<std::string>> NullIfEmpty(const std::vector<std::string>& list) {
  if (list.empty()) return {};
  return {list};
}

}  // namespace

DiskAnswer DiskOf(const ps::Disk& d) {
  DiskAnswer a{.slotId = d.slot_id,
               .location = d.location,
               .poolId = d.pool_id,
               .raidGroupId = d.raid_group_id,
               .metadataGroupId = d.metadata_group_id,
               .isGlobalHotSpare = d.is_global_hot_spare,
               .isLocalHotSpare = d.is_local_hot_spare,
               .type = d.type,
               .state = d.state,
               .rpm = d.rpm,
               .model = d.model,
               .size = d.size,
               .sata = d.sata,
               .ata = d.ata,
               .nvmeVersion = d.nvme_version,
               .firmware = d.firmware,
               .sectorFormat = d.sector_format,
               .serial = d.serial,
               .temperature = d.temperature,
               .powerOnHours = d.power_on_hours,
               .badSectorCount = d.bad_sector_count,
               .uncorrectableSectorCount = d.uncorrectable_sector_count,
               .lifeSpan = d.life_span,
               .readErrorRate = d.read_error_rate,
               .smartReadErrorCount = d.smart_read_error_count,
               .riskReasons = NullIfEmpty(d.risk_reasons),
               .incompatibleReasons = NullIfEmpty(d.incompatible_reasons),
               .readKBPS = d.read_kbps,
               .writeKBPS = d.write_kbps,
               .smartTest = std::nullopt,
               .smartTestSupported = d.smart_test_supported,
               .healthScore = d.health_score};
  if (d.smart_test) a.smartTest = SmartTestOf(*d.smart_test);
  return a;
}

CacheSlotAnswer CacheSlotOf(const ps::CacheSlot& s) {
  CacheSlotAnswer a;
  static_cast<DiskAnswer&>(a) = DiskOf(s);
  if (!s.pool_ids.empty()) a.poolIds = s.pool_ids;
  a.pairFormat = s.pair_format;
  return a;
}

EnclosureAnswer EnclosureOf(const ps::Expansion& e) {
  EnclosureAnswer a{.index = e.index, .status = e.status, .disks = {}};
  if (!e.disks.empty()) {
    a.disks.value.emplace();
    for (const auto& d : e.disks) a.disks.value->push_back(DiskOf(d));
  }
  return a;
}

StorageAnswer StorageOverview(const ps::Storage& storage, const std::map<std::string, multipool::ProvisionState>& provision) {
  StorageAnswer out;
  for (const auto& p : storage.pools) {
    std::vector<RaidGroupAnswer> data, cache_groups;
    for (const auto& g : p.raid_groups) (g.is_ssd_cache ? cache_groups : data).push_back(RaidGroupOf(g));
    auto state = provision.find(p.id);
    StoragePoolAnswer o{.number = p.number,
                        .id = p.id,
                        .preferLevel = p.prefer_level,
                        .type = p.type,
                        .status = p.status,
                        .dataStatus = p.data_status,
                        .capacity = p.capacity,
                        .usage = p.usage,
                        .activeRaidGroupId = p.active_raid_group_id,
                        .raidGroups = std::move(data),
                        .initializingStatus = std::string(multipool::InitializingStatus(
                            state == provision.end() ? multipool::ProvisionState::kUnknown : state->second,
                            p.is_tavix_storage_found))};
    if (!p.metadata_groups.empty()) {
      o.metadataGroups.emplace();
      for (const auto& g : p.metadata_groups) o.metadataGroups->push_back(RaidGroupOf(g));
    }
    if (p.cache)
      o.cache = PoolCacheAnswer{
          .status = p.cache->status,
          .mode = p.cache->mode,
          .configuredMode = p.cache->configured_mode,
          .size = p.cache->size,
          .raidGroups = std::move(cache_groups),
          .composition = {.used = p.cache->used_size,
                          .dirty = p.cache->dirty_size,
                          .readHitRate = p.cache->read_hit_rate,
                          .writeHitRate = p.cache->write_hit_rate},
          // The stack tool reports no transfer progress.
          .transferProgress = {}};
    if (!p.bad_blocks_severity.empty()) o.raidBadBlocks = BadBlocksAnswer{.severity = p.bad_blocks_severity};
    out.pools.push_back(std::move(o));
  }
  for (const auto& d : storage.disks) out.disks.push_back(DiskOf(d));
  for (const auto& s : storage.cache_slots) out.cacheSlots.push_back(CacheSlotOf(s));
  for (const auto& e : storage.expansions) out.expansions.push_back(EnclosureOf(e));
  return out;
}

bool LevelAccepted(LevelUse use, std::string_view level) {
  static const std::set<std::string_view> kCreate = {"raid1",  "raid5",  "raid6",  "raid10",
                                                     "raidz1", "raidz2", "raidz3", "mirror"};
  static const std::set<std::string_view> kUpdate = {"raid5", "raid6", "raid10", "raidz1", "raidz2", "raidz3", "mirror"};
  static const std::set<std::string_view> kTwoBay = {"raid1", "raid5", "raid6", "raid10"};
  static const std::set<std::string_view> kGroup = {"raid5", "raid6", "raid10", "raidz1", "raidz2", "raidz3"};
  switch (use) {
    case LevelUse::kCreatePool:
      return kCreate.contains(level);
    case LevelUse::kUpdatePool:
      return kUpdate.contains(level);
    case LevelUse::kUpdatePoolTwoBay:
      return kTwoBay.contains(level);
    case LevelUse::kUpdateRaidGroup:
      return kGroup.contains(level);
  }
  return false;
}

StorageErrorAnswer AnswerForStorageError(const pellix::Error& err) {
  struct Row {
    const pellix::Sentinel* sentinel;
    int status;
    std::string_view code;
    std::string_view message;  // empty: the error's text
  };
  static const Row kRows[] = {
      {&ps::ErrPoolReadOnly, 403, "E_POOL_READ_ONLY", "Forbidden"},
      {&ps::ErrPoolHasUnrecoverableRaidBadBlocks, 409, "E_RAID_BAD_BLOCKS_AT_RISK", ""},
      {&ps::ErrPoolHasRaidBadBlocks, 409, "E_RAID_BAD_BLOCKS_DETECTED", ""},
      {&ps::ErrTaskIsProcessing, 409, "", "previous task is processing"},
      {&datascrubbing::ErrScrubAlreadyInProgress, 409, "", ""},
      {&datascrubbing::ErrPoolNotEligible, 409, "", ""},
      {&datascrubbing::ErrNoActiveRun, 409, "", ""},
      {&datascrubbing::ErrInvalidScrubState, 409, "", ""},
      {&ps::ErrCacheAlreadyExist, 403, "", ""},
      {&ps::ErrCacheNotApplicable, 403, "", ""},
      {&ps::ErrSameCacheMode, 400, "", ""},
      {&ps::ErrValidationFailed, 422, "", ""},
  };
  for (const auto& r : kRows)
    if (pellix::Is(err, *r.sentinel))
      return {r.status, std::string(r.code), r.message.empty() ? err.message() : std::string(r.message)};
  const int status = pellix::http::StatusForError(err);
  if (status != 500 && status >= 400) return {status, "", err.message()};
  return {500, "", "internal server error"};
}

api::Handlers PoolHandlers(std::shared_ptr<const PoolDeps> deps) {
  pellix::MustHave(deps->Check());
  auto out = UsageHandlers(deps);
  for (auto& [key, fn] : ScrubbingHandlers(deps)) out[key] = std::move(fn);
  for (auto& [key, fn] : ExpansionHandlers(deps)) out[key] = std::move(fn);
  auto h = std::make_shared<const Handler>(std::move(deps));
  out[{"storage", "getStorage"}] = [h](tree::Context& c) { h->GetStorage(c); };
  out[{"storage", "createPool"}] = [h](tree::Context& c) { h->CreatePool(c); };
  out[{"storage", "updatePool"}] = [h](tree::Context& c) { h->UpdatePool(c); };
  out[{"storage", "deletePool"}] = [h](tree::Context& c) { h->DeletePool(c); };
  out[{"storage", "updateRaidGroup"}] = [h](tree::Context& c) { h->UpdateRaidGroup(c); };
  out[{"storage", "deleteRaidGroup"}] = [h](tree::Context& c) { h->DeleteRaidGroup(c); };
  out[{"storage", "replaceDisks"}] = [h](tree::Context& c) { h->ReplaceDisks(c); };
  out[{"storage", "offlineDisk"}] = [h](tree::Context& c) { h->OfflineDisk(c); };
  out[{"storage", "onlineDisk"}] = [h](tree::Context& c) { h->OnlineDisk(c); };
  using SlotOp = pellix::Status (ps::Service::*)(const pellix::Context&, const std::string&);
  auto disk = [h](SlotOp op, int ok) -> tree::HandlerFunc {
    return [h, op, ok](tree::Context& c) {
      h->OnDisk(c, ok, [&](const pellix::Context& ctx, const std::string& slot) { return ((*h->Storage()).*op)(ctx, slot); });
    };
  };
  out[{"storage", "assignHotspare"}] = disk(&ps::Service::AssignHotspare, 202);
  out[{"storage", "removeHotspare"}] = disk(&ps::Service::RemoveHotspare, 202);
  out[{"storage", "convertHotspare"}] = disk(&ps::Service::ConvertHotspare, 202);
  out[{"storage", "eraseDisk"}] = disk(&ps::Service::EraseDisk, 200);
  out[{"storage", "eraseCacheSlot"}] = [h](tree::Context& c) {
    h->OnCacheSlot(c, 200, [&](const pellix::Context& ctx, const std::string& slot) {
      return h->Storage()->EraseCacheSlot(ctx, slot);
    });
  };
  out[{"storage", "createCache"}] = [h](tree::Context& c) { h->CreateCache(c); };
  out[{"storage", "updateCache"}] = [h](tree::Context& c) { h->UpdateCache(c); };
  out[{"storage", "removeCache"}] = [h](tree::Context& c) { h->RemoveCache(c); };
  for (const bool cache : {false, true}) {
    const std::string of = cache ? "CacheSlot" : "Disk";
    out[{"storage", "create" + of + "SmartTest"}] = [h, cache](tree::Context& c) { h->CreateSmartTest(c, cache); };
    out[{"storage", "cancel" + of + "SmartTest"}] = [h, cache](tree::Context& c) { h->CancelSmartTest(c, cache); };
    out[{"storage", "get" + of + "SmartTestHistory"}] = [h, cache](tree::Context& c) { h->SmartTestHistory(c, cache); };
  }
  return out;
}

}  // namespace tavix::api::storage
