#include "internal/model/nfs.h"

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>

#include "pkg/tvorm/orm.h"

namespace tavix::model {

using tvorm::Col;
using tvorm::kPrimaryKey;

const tvorm::Table<NFSSettingsRow>& NFSSettingsRowTable() {
  using R = NFSSettingsRow;
  static const tvorm::Table<R> t("nfs_settings", {Col<R>("singleton", kPrimaryKey, &R::singleton),
                                                  Col<R>("max_protocol_version", &R::max_protocol_version),
                                                  Col<R>("domain_name", &R::domain_name)});
  return t;
}

const tvorm::Table<NFSClient>& NFSClientTable() {
  static const tvorm::Table<NFSClient> t(
      "nfs_clients", {Col<NFSClient>("name", kPrimaryKey, &NFSClient::name),
                      Col<NFSClient>("error_codes", &NFSClient::error_codes)});
  return t;
}

std::string NFSRuleOptions::ToJsonb() const {
  boost::json::object o{{"permission", permission}, {"async", async}};
  if (no_root_squash) o["noRootSquash"] = true;
  return boost::json::serialize(o);
}

pellix::Result<NFSRuleOptions> ParseNFSRuleOptions(std::string_view text) {
  boost::system::error_code ec;
  auto v = tvorm::ParseJson(text, ec);
  if (ec) return pellix::Failf("decode NFS rule options: {}", ec.message());
  if (!v.is_object()) return pellix::Failf("decode NFS rule options: not an object");
  const auto& o = v.as_object();
  NFSRuleOptions out;
  auto field = [&](std::string_view key) -> const boost::json::value* {
    auto it = o.find(key);
    return it == o.end() || it->value().is_null() ? nullptr : &it->value();
  };
  if (const auto* p = field("permission")) {
    if (!p->is_string()) return pellix::Failf("decode NFS rule options: permission is not a string");
    out.permission = p->as_string();
  }
  if (const auto* a = field("async")) {
    if (!a->is_bool()) return pellix::Failf("decode NFS rule options: async is not a boolean");
    out.async = a->as_bool();
  }
  if (const auto* n = field("noRootSquash")) {
    if (!n->is_bool()) return pellix::Failf("decode NFS rule options: noRootSquash is not a boolean");
    out.no_root_squash = n->as_bool();
  }
  return out;
}

const tvorm::Table<NFSSharedDriveRule>& NFSSharedDriveRuleTable() {
  using R = NFSSharedDriveRule;
  static const tvorm::Table<R> t("nfs_shared_drive_rules",
                                 Concat({Col<R>("shared_drive_id", kPrimaryKey, &R::shared_drive_id),
                                         Col<R>("client", kPrimaryKey, &R::client), Col<R>("options", &R::options),
                                         Col<R>("error_codes", &R::error_codes)},
                                        TimestampColumns<R>()));
  return t;
}

namespace {
}  // namespace

boost::json::object NFSSharedDrive::ToJson() const {
  boost::json::object o{{"id", IdValue(id)},         {"name", name},
                        {"status", status},          {"encryptionStatus", encryption_status},
                        {"permission", permission}};
  if (no_root_squash) o["noRootSquash"] = true;
  o["errorCodes"] = TextArray(error_codes);
  return o;
}

boost::json::object NFSConnection::ToJson() const {
  boost::json::array drives;
  for (const auto& d : shared_drives) drives.push_back(d.ToJson());
  return {{"client", client}, {"async", async}, {"errorCodes", TextArray(error_codes)}, {"sharedDrives", std::move(drives)}};
}

pellix::Result<std::optional<std::vector<NFSConnection>>> ToNFSConnections(
    const std::optional<std::vector<NFSSharedDriveRule>>& rules, const std::map<Uuid, SharedDrive>& drives) {
  if (!rules) return std::optional<std::vector<NFSConnection>>();
  std::map<std::string, NFSConnection> by_client;  // ordered by client bytes
  for (const auto& rule : *rules) {
    auto [it, fresh] = by_client.try_emplace(rule.client);
    NFSConnection& conn = it->second;
    if (fresh) {
      conn.client = rule.client;
      if (rule.nfs_client) conn.error_codes = rule.nfs_client->error_codes.items;
    }
    if (rule.shared_drive_id == tvorm::kNilUuid) continue;
    PX_ASSIGN_OR_RETURN(auto opts, ParseNFSRuleOptions(rule.options.text));
    conn.async = opts.async;
    NFSSharedDrive entry{.id = rule.shared_drive_id,
                         .permission = opts.permission,
                         .no_root_squash = opts.no_root_squash,
                         .error_codes = rule.error_codes.items};
    if (auto d = drives.find(rule.shared_drive_id); d != drives.end()) {
      entry.name = d->second.name;
      entry.status = d->second.status;
      entry.encryption_status = d->second.encryption_status;
    }
    conn.shared_drives.push_back(std::move(entry));
  }
  std::vector<NFSConnection> out;
  for (auto& [_, conn] : by_client) out.push_back(std::move(conn));
  return std::optional<std::vector<NFSConnection>>(std::move(out));
}

pellix::Result<boost::json::value> NFSSettings::ToBrief() const {
  boost::json::object o{{"maxProtocolVersion", max_protocol_version}, {"domainName", domain_name}, {"security", "AUTH_SYS"}};
  if (connections) {
    boost::json::array list;
    for (const auto& c : *connections) list.push_back(c.ToJson());
    o["connections"] = std::move(list);
  } else {
    o["connections"] = nullptr;
  }
  return o;
}

}  // namespace tavix::model
