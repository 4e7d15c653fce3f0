// The export list built from the stored rules, the one replace-all request and the error
// codes kept from what the export tool reported.
#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "internal/service/nfs/nfs.h"
#include "internal/tvpath/servicepath.h"
#include "pkg/tvorm/codec.h"

namespace tavix::service::nfs {
namespace {

namespace tvdc = drive_config::client;
namespace db = pellix::database;

pellix::Result<std::vector<std::string>> Codes(const db::Field& f) {
  if (f.IsNull() || f.Text().empty()) return std::vector<std::string>();
  return tvorm::DecodeCsvRecord(f.Text());
}

// The codes of every client and rule after a replace, saved on q.
pellix::Status SaveConfigError(db::Querier& q, const ExportfsDigest* digest, bool replace_failed) {
  auto clients = q.Query("SELECT name, error_codes FROM nfs_clients ORDER BY name FOR UPDATE");
  if (!clients) return pellix::Fail(pellix::Wrap(std::move(clients).error(), "failed to get NFS clients"));
  for (const auto& row : *clients) {
    std::string name(row[0].Text());
    PX_ASSIGN_OR_RETURN(auto current, Codes(row[1]));
    auto next = NextClientErrorCodes(current, name, digest, replace_failed);
    if (next == current) continue;
    auto st = q.Query("UPDATE nfs_clients SET error_codes = $1 WHERE name = $2", tvorm::EncodeCsvRecord(next), name);
    if (!st) return pellix::Fail(pellix::Wrap(std::move(st).error(), "failed to save error codes"));
  }
  if (!digest) return pellix::Ok();
  auto rules = q.Query(
      "SELECT shared_drive_id::text, client, error_codes FROM nfs_shared_drive_rules ORDER BY shared_drive_id, client FOR UPDATE");
  if (!rules) return pellix::Fail(pellix::Wrap(std::move(rules).error(), "failed to get NFS shared drive rules"));
  for (const auto& row : *rules) {
    std::string drive(row[0].Text());
    PX_ASSIGN_OR_RETURN(auto current, Codes(row[2]));
    std::vector<std::string> next;
    if (digest->protocol_switch_failed.contains(drive)) next.emplace_back(kProtocolSwitchFailed);
    if (next == current) continue;
    auto st = q.Query("UPDATE nfs_shared_drive_rules SET error_codes = $1, updated_at = now() "
                      "WHERE shared_drive_id = $2::uuid AND client = $3",
                      tvorm::EncodeCsvRecord(next), drive, std::string(row[1].Text()));
    if (!st) return pellix::Fail(pellix::Wrap(std::move(st).error(), "failed to save share error codes"));
  }
  return pellix::Ok();
}

}  // namespace

pellix::Result<std::vector<tvdc::NFSExportConfig>> BuildExportConfigs(
    const std::vector<ExportRule>& rules, std::string_view max_protocol_version, const SquashIDs& ids,
    const std::function<std::string(const std::string& pool_id)>& root_of) {
  const bool v41 = max_protocol_version == "4.1";
  std::vector<tvdc::NFSExportConfig> out;
  for (const auto& rule : rules) {
    if (!rule.drive_found) continue;
    PX_ASSIGN_OR_RETURN(auto opts, model::ParseNFSRuleOptions(rule.options));
    tvdc::NFSExportClient client{.hostname = rule.client,
                                 .readonly = opts.permission != "rw",
                                 .no_subtree_check = true,
                                 .crossmnt = !v41,
                                 .async = opts.async,
                                 .no_root_squash = opts.no_root_squash};
    if (!opts.no_root_squash) {
      client.all_squash = true;
      client.anon_uid = ids.nfs_user_id;
      client.anon_gid = ids.drive_user_id;
    }
    const std::string id = tvorm::ToString(rule.drive_id);
    if (!out.empty() && out.back().id == id) {
      out.back().clients.push_back(std::move(client));
      continue;
    }
    tvdc::NFSExportConfig config{.type = tvdc::NFSExportDriveType::kShared,
                                 .id = id,
                                 .name = rule.drive_name,
                                 .clients = {std::move(client)},
                                 .root_path = root_of ? root_of(rule.storage_pool_id)
                                                      : tvpath::GetServicePathByStoragePoolID(rule.storage_pool_id).String()};
    if (v41) config.fsid = id;
    out.push_back(std::move(config));
  }
  return out;
}

pellix::Status Exports::Replace(const pellix::Context& ctx, db::Tx* tx, const std::vector<tvdc::NFSExportConfig>& configs,
                                const std::string& version, const std::string& domain) {
  const Deps& d = d_;
  auto result = d.tvdc->NFSExportConfigReplaceAll(ctx, configs, version, domain);
  std::optional<pellix::Error> replace_failure;
  std::optional<ExportfsDigest> digest;
  if (!result) {
    replace_failure = pellix::Wrap(std::move(result).error(), "failed to replace all NFS configs");
  } else if (*result) {
    digest = DigestExportfsResult(**result);
  }
  pellix::Status saved = pellix::Ok();
  if (digest || replace_failure) {
    auto save = [&](db::Querier& on) { return SaveConfigError(on, digest ? &*digest : nullptr, replace_failure.has_value()); };
    saved = tx ? save(*tx) : d.db->WithTx(ctx, [&](db::Tx& own) { return save(own); });
  }
  if (digest && !digest->resolve_hostname_failed.empty() && d.events) {
    // A std::set iterates in ascending byte order.
    std::vector<std::string> names(digest->resolve_hostname_failed.begin(), digest->resolve_hostname_failed.end());
    auto st = tasks_->Go([events = d.events, names = std::move(names)](const pellix::Context&) { events->HostnamesUnresolved(names); });
    if (!st) d.log->Warn("unresolved NFS host names not reported: {}", st.error());
  }
  std::vector<pellix::Error> failures;
  if (replace_failure) failures.push_back(std::move(*replace_failure));
  if (!saved) failures.push_back(std::move(saved).error());
  if (failures.empty()) return pellix::Ok();
  return pellix::Fail(pellix::Join(std::move(failures)));
}

Exports::Exports(Deps d)
    : d_((pellix::MustHave(d.Check()), std::move(d))), tasks_(std::make_unique<pellix::executor::TaskGroup>(d_.pool ? *d_.pool : pellix::executor::Shared("services"))) {
  if (!d_.log) d_.log = pellix::logger::Discard();
}

void Exports::Stop() { tasks_->Stop(); }

std::mutex& Exports::settings_lock() {
  // One lock for the package: every rebuild and every partial update of the settings.
  static std::mutex mu;
  return mu;
}

pellix::Status Exports::Rebuild(const pellix::Context& ctx) {
  std::lock_guard lock(settings_lock());
  model::NFSSettingsRow row{.singleton = true, .max_protocol_version = "3"};
  std::vector<ExportRule> rules;
  {
    // The connection goes back before the replace takes one for its bookkeeping.
    PX_ASSIGN_OR_RETURN(auto conn, d_.db->Acquire(ctx));
    auto settings = conn.QueryRow("SELECT max_protocol_version, domain_name FROM nfs_settings WHERE singleton");
    if (!settings) return pellix::Fail(pellix::Wrap(std::move(settings).error(), "get nfs settings row"));
    if (*settings) {
      row.max_protocol_version = std::string((**settings)[0].Text());
      row.domain_name = std::string((**settings)[1].Text());
    }
    auto rows = conn.Query(
        "SELECT r.shared_drive_id::text, r.client, r.options::text, d.name, d.storage_pool_id "
        "FROM nfs_shared_drive_rules r JOIN shared_drives d ON d.id = r.shared_drive_id AND d.status = 'active' "
        "JOIN nfs_clients c ON c.name = r.client ORDER BY r.shared_drive_id, r.client");
    if (!rows) return pellix::Fail(pellix::Wrap(std::move(rows).error(), "failed to get NFS rules"));
    for (const auto& r : *rows) {
      PX_ASSIGN_OR_RETURN(auto id, tvorm::ParseUuid(r[0].Text()));
      rules.push_back({.drive_id = id,
                       .client = std::string(r[1].Text()),
                       .options = std::string(r[2].Text()),
                       .drive_found = true,
                       .drive_name = std::string(r[3].Text()),
                       .storage_pool_id = std::string(r[4].Text())});
    }
  }
  auto configs = BuildExportConfigs(rules, row.max_protocol_version, d_.ids, d_.root_of);
  if (!configs) {
    return pellix::Fail(pellix::Wrap(std::move(configs).error(), "failed to convert NFS rules to NFS export configs"));
  }
  return Replace(ctx, nullptr, *configs, row.max_protocol_version, row.domain_name);
}

}  // namespace tavix::service::nfs
