#include "internal/api/storage/pools.h"

#include <algorithm>
#include <set>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "internal/api/errors.h"
#include "pellix/jsonlimit/jsonlimit.h"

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

// A list of texts under key: absent or null is none; anything else but a list of texts fails.
pellix::Result<std::vector<std::string>> Texts(const json::object& o, std::string_view key) {
  std::vector<std::string> out;
  const auto* v = o.if_contains(key);
  if (!v || v->is_null()) return out;
  if (!v->is_array()) return pellix::Failf("{} is not a list", key);
  for (const auto& e : v->as_array()) {
    if (!e.is_string()) return pellix::Failf("{} holds a value that is not a text", key);
    out.emplace_back(e.as_string());
  }
  return out;
}

pellix::Result<std::vector<json::object>> Objects(const json::object& o, std::string_view key) {
  std::vector<json::object> out;
  const auto* v = o.if_contains(key);
  if (!v || v->is_null()) return out;
  if (!v->is_array()) return pellix::Failf("{} is not a list", key);
  for (const auto& e : v->as_array()) {
    if (!e.is_object()) return pellix::Failf("{} holds a value that is not an object", key);
    out.push_back(e.as_object());
  }
  return out;
}

std::string Text(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

class Handler {
 public:
  explicit Handler(std::shared_ptr<const PoolDeps> d) : d_(std::move(d)), abort_(d_->log) {}

  void GetStorage(tree::Context& c) const {
    auto s = d_->storage->GetStorage();
    if (!s) return abort_.AbortWithInternalError(c, 500, "failed to get storage", &s.error());
    c.JSON(200, json::value_from(*s));
  }

  void CreatePool(tree::Context& c) const {
    auto body = BodyObject(c, false);
    if (!body) return Bad(c, "invalid request body");
    const auto level = Text(*body, "preferLevel");
    const auto* groups_value = body->if_contains("raidGroups");
    if (level.empty() || !groups_value || groups_value->is_null()) return Bad(c, "invalid request body");
    auto groups = Objects(*body, "raidGroups");
    auto metadata = Objects(*body, "metadataGroups");
    if (!groups || !metadata) return Bad(c, "invalid request body");
    if (!LevelAccepted(LevelUse::kCreatePool, level)) return Bad(c, "invalid raid type");
    if (groups->empty()) return Bad(c, "raidGroups is required");
    ps::PoolCreateOpts opts{.prefer_level = level};
    std::vector<std::string> all;
    for (const auto& g : *groups) {
      auto slots = Texts(g, "slotIds");
      if (!slots) return Bad(c, "invalid request body");
      if (slots->empty()) return Bad(c, "slotIds is required");
      all.insert(all.end(), slots->begin(), slots->end());
      // Every group is created as a data group, whatever the request says.
      opts.raid_groups.push_back({.is_ssd_cache = false, .slot_ids = *slots});
    }
    for (const auto& g : *metadata) {
      auto slots = Texts(g, "slotIds");
      if (!slots) return Bad(c, "invalid request body");
      all.insert(all.end(), slots->begin(), slots->end());
      opts.metadata_groups.push_back({.slot_ids = *slots});
    }
    if (const auto* f = body->if_contains("isForce"); f && f->is_bool()) opts.is_force = f->as_bool();
    if (auto st = ValidateSlots(all); !st) return Bad(c, st.error().message());
    if (auto st = d_->storage->CreatePool(opts); !st) return StorageError(c, st.error());
    c.JSON(202, nullptr);
  }

  void UpdatePool(tree::Context& c) const {
    auto body = BodyObject(c, false);
    if (!body) return Bad(c, "invalid request body");
    const auto pool_id = c.Param("poolId");
    std::optional<std::string> level;
    if (const auto* v = body->if_contains("preferLevel"); v && !v->is_null()) {
      if (!v->is_string()) return Bad(c, "invalid request body");
      level = std::string(v->as_string());
    }
    auto groups = Objects(*body, "newRaidGroups");
    auto metadata = Objects(*body, "newMetadataGroups");
    auto assign = Objects(*body, "assignDisks");
    if (!groups || !metadata || !assign) return Bad(c, "invalid request body");
    if (auto st = ValidateLevel(pool_id, level); !st) return Bad(c, st.error().message());
    ps::PoolUpdateOpts opts{.pool_id = pool_id};
    if (level) opts.prefer_level = *level;
    std::vector<std::string> all;
    for (const auto& g : *groups) {
      auto slots = Texts(g, "slotIds");
      if (!slots) return Bad(c, "invalid request body");
      if (slots->empty()) return Bad(c, "slotIds is required to add new raid group");
      all.insert(all.end(), slots->begin(), slots->end());
      opts.new_raid_groups.push_back({.is_ssd_cache = false, .slot_ids = *slots});
    }
    for (const auto& g : *metadata) {
      auto slots = Texts(g, "slotIds");
      if (!slots) return Bad(c, "invalid request body");
      if (slots->empty()) return Bad(c, "slotIds is required to add new metadata group");
      all.insert(all.end(), slots->begin(), slots->end());
      opts.new_metadata_groups.push_back({.slot_ids = *slots});
    }
    for (const auto& a : *assign) {
      auto slots = Texts(a, "slotIds");
      if (!slots) return Bad(c, "invalid request body");
      const auto raid = Text(a, "raidGroupId"), meta = Text(a, "metadataGroupId");
      if (raid.empty() && meta.empty()) return Bad(c, "raidGroupId or metadataGroupId is required to assign disk");
      if (slots->empty()) return Bad(c, "slotIds is required to assign disk");
      all.insert(all.end(), slots->begin(), slots->end());
      if (!meta.empty()) {
        opts.expand_metadata_groups.push_back({.metadata_group_id = meta, .slot_ids = *slots});
      } else {
        opts.expand_raid_groups.push_back({.raid_group_id = raid, .slot_ids = *slots});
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
      if (const auto* a = body->if_contains("auth"); a && a->is_object())
        cred = WormDeleteAuth{Text(a->as_object(), "account"), Text(a->as_object(), "password")};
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
    const auto level = Text(*body, "preferLevel");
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

 private:
  void Bad(tree::Context& c, std::string_view msg) const { abort_.AbortWithError(c, 400, msg, nullptr); }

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
};

}  // namespace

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
      {&ps::ErrCacheAlreadyExist, 403, "", ""},
      {&ps::ErrCacheNotApplicable, 403, "", ""},
      {&ps::ErrSameCacheMode, 400, "", ""},
      {&ps::ErrValidationFailed, 422, "", ""},
  };
  for (const auto& r : kRows)
    if (pellix::Is(err, *r.sentinel))
      return {r.status, std::string(r.code), r.message.empty() ? err.message() : std::string(r.message)};
  return {500, "", "internal server error"};
}

api::Handlers PoolHandlers(std::shared_ptr<const PoolDeps> deps) {
  auto h = std::make_shared<const Handler>(std::move(deps));
  api::Handlers out;
  out[{"storage", "getStorage"}] = [h](tree::Context& c) { h->GetStorage(c); };
  out[{"storage", "createPool"}] = [h](tree::Context& c) { h->CreatePool(c); };
  out[{"storage", "updatePool"}] = [h](tree::Context& c) { h->UpdatePool(c); };
  out[{"storage", "deletePool"}] = [h](tree::Context& c) { h->DeletePool(c); };
  out[{"storage", "updateRaidGroup"}] = [h](tree::Context& c) { h->UpdateRaidGroup(c); };
  out[{"storage", "deleteRaidGroup"}] = [h](tree::Context& c) { h->DeleteRaidGroup(c); };
  return out;
}

}  // namespace tavix::api::storage
