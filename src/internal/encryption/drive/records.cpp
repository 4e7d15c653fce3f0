#include "internal/encryption/drive/records.h"

#include <map>
#include <set>
#include <utility>

#include "internal/utils/lookups.h"
#include "internal/utils/path_helpers.h"
#include "pkg/tvorm/orm.h"

namespace tavix::encryption::drive {
namespace {

namespace db = pellix::database;
using model::PersonalDriveEncryption;
using model::SharedDriveEncryption;

bool IsRunning(std::string_view s) { return s == model::kEncryptionEncrypting || s == model::kEncryptionDecrypting; }
bool IsSettled(std::string_view s) { return s == model::kEncryptionEncrypted || s == model::kEncryptionUnencrypted; }

template <typename T, typename Key>
pellix::Result<std::vector<T>> Merge(const std::vector<T>& stored, const std::vector<T>& requested, Key key,
                                     bool missing_is_unencrypted) {
  std::map<std::string, T> index;
  for (const auto& r : stored) index[r.*key] = r;
  for (const auto& r : requested) {
    auto it = index.find(r.*key);
    if (it != index.end()) {
      PX_TRY(CheckStatusTransition(it->second.status, r.status));
    } else if (missing_is_unencrypted) {
      PX_TRY(CheckStatusTransition(model::kEncryptionUnencrypted, r.status));
    }
    index[r.*key] = r;
  }
  std::vector<T> out;
  out.reserve(index.size());
  for (auto& [_, r] : index) out.push_back(std::move(r));
  return out;
}

template <typename T>
pellix::Status UpsertAll(db::Tx& tx, const tvorm::Table<T>& table, std::vector<T>& rows, std::string_view key,
                         bool status_only) {
  for (auto& r : rows) {
    if (status_only) {
      PX_TRY(tvorm::Upsert(tx, table, r, {key}, {"status", "updated_at"}));
    } else {
      PX_TRY(tvorm::Upsert(tx, table, r, {key}, {"updated_at", "status", "error_code", "error_metadata"}));
    }
  }
  return pellix::Ok();
}

std::string StatusConditions(const GetDriveEncryptionsConfig& cfg, std::vector<db::Param>& params) {
  std::string where;
  auto add = [&](std::string_view op, std::string_view status) {
    params.emplace_back(std::string(status));
    where += where.empty() ? "" : " AND ";
    where += "de.status " + std::string(op) + " $" + std::to_string(params.size());
  };
  if (cfg.with_protected) add("<>", model::kEncryptionUnencrypted);
  if (cfg.with_encrypting) add("=", model::kEncryptionEncrypting);
  if (cfg.with_decrypting) add("=", model::kEncryptionDecrypting);
  if (cfg.with_unencrypted) add("=", model::kEncryptionUnencrypted);
  return where;
}

template <typename T>
pellix::Result<std::vector<T>> Read(db::Querier& q, const tvorm::Table<T>& table, const GetDriveEncryptionsConfig& cfg,
                                    std::string_view join) {
  std::vector<db::Param> params;
  std::string where;
  std::string sql = "SELECT de.* FROM " + table.name() + " AS de";
  if (!cfg.with_storage_pool_id.empty()) {
    params.emplace_back(cfg.with_storage_pool_id);
    sql += " " + std::string(join);
    where = (table.name() == "personal_drive_encryptions" ? "policies" : "shared_drives") +
            std::string(".storage_pool_id = $1");
  }
  std::string status = StatusConditions(cfg, params);
  if (!status.empty()) where += (where.empty() ? "" : " AND ") + status;
  if (!where.empty()) sql += " WHERE " + where;
  PX_ASSIGN_OR_RETURN(auto rows, q.Exec(sql, params));
  std::vector<T> out(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) PX_TRY(table.Scan(rows, i, out[i]));
  return out;
}

bool Passes(const GetDriveEncryptionsConfig& cfg, std::string_view status) {
  if (cfg.with_protected && !(status == model::kEncryptionEncrypted || IsRunning(status))) return false;
  if (cfg.with_unencrypted && status != model::kEncryptionUnencrypted) return false;
  if (cfg.with_encrypting && status != model::kEncryptionEncrypting) return false;
  if (cfg.with_decrypting && status != model::kEncryptionDecrypting) return false;
  return true;
}

pellix::Result<std::map<Uuid, drivepath::PathHelper>> Helpers(
    pellix::Result<utils::PathHelperMap> got) {
  if (!got) return pellix::Fail(std::move(got.error()));
  if (got->missing) return pellix::Fail(std::move(*got->missing));
  return std::move(got->helpers);
}

void AppendOnce(std::vector<Uuid>& out, std::set<Uuid>& seen, const Uuid& id) {
  if (seen.insert(id).second) out.push_back(id);
}

std::vector<std::string> Texts(const std::vector<Uuid>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const auto& id : ids) out.push_back(tvorm::ToString(id));
  return out;
}

}  // namespace

pellix::Status CheckStatusTransition(std::string_view from, std::string_view to) {
  if ((IsRunning(from) && IsRunning(to)) || (IsSettled(from) && IsSettled(to))) {
    return pellix::Fail(pellix::Error(kErrInvalidStatusTransition,
                                      fmt::format("{}: {} to {}", kErrInvalidStatusTransition.text(), from, to)));
  }
  if (from == model::kEncryptionEncrypted && to == model::kEncryptionEncrypting) return pellix::Fail(kErrEncryptedAlready);
  if (from == model::kEncryptionUnencrypted && to == model::kEncryptionDecrypting) {
    return pellix::Fail(kErrDecryptedAlready);
  }
  return pellix::Ok();
}

pellix::Result<std::vector<PersonalDriveEncryption>> MergePersonalDriveEncryptions(
    const std::vector<PersonalDriveEncryption>& stored, const std::vector<PersonalDriveEncryption>& requested) {
  return Merge(stored, requested, &PersonalDriveEncryption::policy_id, true);
}

pellix::Result<std::vector<SharedDriveEncryption>> MergeSharedDriveEncryptions(
    const std::vector<SharedDriveEncryption>& stored, const std::vector<SharedDriveEncryption>& requested) {
  return Merge(stored, requested, &SharedDriveEncryption::shared_drive_id, false);
}

pellix::Status UpsertDriveEncryptions(const pellix::Context& ctx, db::Service& dbs,
                                      std::vector<PersonalDriveEncryption> personal,
                                      std::vector<SharedDriveEncryption> shared) {
  return dbs.WithTx(ctx, [&](db::Tx& tx) -> pellix::Status {
    PX_TRY(UpsertAll(tx, model::PersonalDriveEncryptionTable(), personal, "policy_id", false));
    return UpsertAll(tx, model::SharedDriveEncryptionTable(), shared, "shared_drive_id", false);
  });
}

pellix::Status UpsertDriveEncryptionsStatus(const pellix::Context& ctx, db::Service& dbs,
                                            std::vector<PersonalDriveEncryption> personal,
                                            std::vector<SharedDriveEncryption> shared) {
  return dbs.WithTx(ctx, [&](db::Tx& tx) -> pellix::Status {
    PX_TRY(UpsertAll(tx, model::PersonalDriveEncryptionTable(), personal, "policy_id", true));
    return UpsertAll(tx, model::SharedDriveEncryptionTable(), shared, "shared_drive_id", true);
  });
}

pellix::Status UpdatePersonalDriveEncryption(const pellix::Context& ctx, db::Service& dbs, std::string status,
                                             model::EncryptionError error, const Uuid& storage_profile_id) {
  PersonalDriveEncryption r;
  r.status = std::move(status);
  r.error = std::move(error);
  r.policy_id = tvorm::ToString(storage_profile_id);
  return UpsertDriveEncryptions(ctx, dbs, {std::move(r)}, {});
}

pellix::Status UpdateSharedDriveEncryption(const pellix::Context& ctx, db::Service& dbs, std::string status,
                                           model::EncryptionError error, const Uuid& shared_drive_id) {
  SharedDriveEncryption r;
  r.status = std::move(status);
  r.error = std::move(error);
  r.shared_drive_id = tvorm::ToString(shared_drive_id);
  return UpsertDriveEncryptions(ctx, dbs, {}, {std::move(r)});
}

pellix::Result<DriveEncryptions> QueryDriveEncryptions(const pellix::Context& ctx, db::Service& dbs,
                                                       const GetDriveEncryptionsConfig& cfg) {
  DriveEncryptions out;
  PX_TRY(dbs.WithTx(ctx, [&](db::Tx& tx) -> pellix::Status {
    PX_ASSIGN_OR_RETURN(out.personal, Read(tx, model::PersonalDriveEncryptionTable(), cfg,
                                           "JOIN policies ON de.policy_id = policies.id::text"));
    PX_ASSIGN_OR_RETURN(out.shared, Read(tx, model::SharedDriveEncryptionTable(), cfg,
                                         "JOIN shared_drives ON de.shared_drive_id = shared_drives.id::text"));
    return pellix::Ok();
  }));
  return out;
}

pellix::Result<DriveEncryptions> GetDriveEncryptionsFromEncryptor(const pellix::Context& ctx, db::Service& dbs,
                                                                  system::Encryptor& encryptor,
                                                                  const pellix::logger::LoggerPtr& logger,
                                                                  const GetDriveEncryptionsConfig& cfg) {
  std::vector<Uuid> profiles, drives;
  const std::string& pool = cfg.with_storage_pool_id;
  if (!pool.empty()) {
    PX_ASSIGN_OR_RETURN(auto conn, dbs.Acquire(ctx));
    auto p = tvorm::Pluck<Uuid>(conn, "SELECT id FROM policies WHERE storage_pool_id = $1", pool);
    if (!p) return pellix::Fail(pellix::Wrap(p.error(), "get personal drive ids for storage pool failed"));
    profiles = std::move(*p);
    auto s = tvorm::Pluck<Uuid>(conn, "SELECT id FROM shared_drives WHERE storage_pool_id = $1", pool);
    if (!s) return pellix::Fail(pellix::Wrap(s.error(), "get shared drive ids for storage pool failed"));
    drives = std::move(*s);
  } else {
    auto p = utils::GetStorageProfileIDs(ctx, dbs);
    if (!p) return pellix::Fail(pellix::Wrap(p.error(), "get all personal drive ids failed"));
    profiles = std::move(*p);
    auto s = utils::GetSharedDriveIDs(ctx, dbs);
    if (!s) return pellix::Fail(pellix::Wrap(s.error(), "get all shared drive ids failed"));
    drives = std::move(*s);
  }
  auto pmap = Helpers(utils::GetPersonalDrivePathHelperMap(ctx, dbs, profiles));
  if (!pmap) return pellix::Fail(pellix::Wrap(pmap.error(), "get personal drive path helper map failed"));
  auto smap = Helpers(utils::GetSharedDrivePathHelperMap(ctx, dbs, drives));
  if (!smap) return pellix::Fail(pellix::Wrap(smap.error(), "get shared drive path helper map failed"));

  std::map<std::string, Uuid> personal_by_path, shared_by_path;
  for (const auto& [id, ph] : *pmap) personal_by_path[ph.DriveFullPath()] = id;
  for (const auto& [id, ph] : *smap) shared_by_path[ph.DriveFullPath()] = id;

  auto seen = pool.empty() ? encryptor.GetEncryptions() : encryptor.GetStoragePoolEncryptions(pool);
  if (!seen) return pellix::Fail(pellix::Wrap(seen.error(), "get encryptions from encryptor failed"));

  DriveEncryptions out;
  for (const auto& e : *seen) {
    if (!Passes(cfg, e.status)) continue;
    if (auto it = personal_by_path.find(e.drive_path); it != personal_by_path.end()) {
      PersonalDriveEncryption r;
      r.status = e.status;
      r.policy_id = tvorm::ToString(it->second);
      out.personal.push_back(std::move(r));
    } else if (auto sit = shared_by_path.find(e.drive_path); sit != shared_by_path.end()) {
      SharedDriveEncryption r;
      r.status = e.status;
      r.shared_drive_id = tvorm::ToString(sit->second);
      out.shared.push_back(std::move(r));
    } else {
      logger->Error("there is a drive {} in storage but not record in db", e.drive_path);
    }
  }
  return out;
}

pellix::Result<AffectedDrives> GetProtectedDriveIDs(const pellix::Context& ctx, db::Service& dbs,
                                                    system::Encryptor& encryptor,
                                                    const pellix::logger::LoggerPtr& logger,
                                                    const std::string& pool_id) {
  GetDriveEncryptionsConfig cfg;
  cfg.with_protected = true;
  cfg.with_storage_pool_id = pool_id;
  auto recorded = QueryDriveEncryptions(ctx, dbs, cfg);
  if (!recorded) return pellix::Fail(pellix::Wrap(recorded.error(), "get protected drive IDs from db"));
  auto seen = GetDriveEncryptionsFromEncryptor(ctx, dbs, encryptor, logger, cfg);
  if (!seen) return pellix::Fail(pellix::Wrap(seen.error(), "get protected drive IDs from encryptor"));

  AffectedDrives out;
  std::set<Uuid> seen_profiles, seen_drives;
  for (const auto* list : {&recorded->personal, &seen->personal}) {
    for (const auto& r : *list) {
      auto id = tvorm::ParseUuid(r.policy_id);
      if (id) AppendOnce(out.storage_profile_ids, seen_profiles, *id);
    }
  }
  for (const auto* list : {&recorded->shared, &seen->shared}) {
    for (const auto& r : *list) {
      auto id = tvorm::ParseUuid(r.shared_drive_id);
      if (id) AppendOnce(out.shared_drive_ids, seen_drives, *id);
    }
  }
  return out;
}

pellix::Status ClearDriveEncryptionErrors(const pellix::Context& ctx, db::Service& dbs, bool all,
                                          const std::vector<Uuid>& storage_profile_ids,
                                          const std::vector<Uuid>& shared_drive_ids) {
  // The details column holds JSON null once cleared: the rows stay readable.
  return dbs.WithTx(ctx, [&](db::Tx& tx) -> pellix::Status {
    const std::string set = " SET error_code = '', error_metadata = 'null'::jsonb";
    if (all) {
      PX_TRY(tvorm::Exec(tx, "UPDATE personal_drive_encryptions" + set));
      PX_TRY(tvorm::Exec(tx, "UPDATE shared_drive_encryptions" + set));
      return pellix::Ok();
    }
    PX_TRY(tvorm::Exec(tx, "UPDATE personal_drive_encryptions" + set + " WHERE policy_id = ANY($1::text[])",
                       Texts(storage_profile_ids)));
    PX_TRY(tvorm::Exec(tx, "UPDATE shared_drive_encryptions" + set + " WHERE shared_drive_id = ANY($1::text[])",
                       Texts(shared_drive_ids)));
    return pellix::Ok();
  });
}

pellix::Status DeletePersonalDriveEncryption(db::Querier& q, const Uuid& storage_profile_id) {
  PX_TRY(tvorm::Exec(q, "DELETE FROM personal_drive_encryptions WHERE policy_id = $1",
                     tvorm::ToString(storage_profile_id)));
  return pellix::Ok();
}

}  // namespace tavix::encryption::drive
