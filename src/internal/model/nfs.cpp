/*
 * Maps the NFS settings, clients and export rules to their tables and turns them into the JSON of
 * the API. A rule keeps its options as JSON text, which is parsed only when the rules are grouped
 * into connections. That grouping joins each rule with its client and its drive, and the settings
 * then render the result.
 */
#include "internal/model/nfs.h"

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>

#include <algorithm>

#include "brevane/pkg/jsonwire/jsonwire.h"
#include "pkg/tvorm/orm.h"

namespace tavix::model {

using brevane::jsonwire::Reader;
using brevane::jsonwire::Writer;
using tvorm::Col;
using tvorm::kPrimaryKey;

const tvorm::Table<NFSSettingsRow>& NFSSettingsRowTable() {
  using R = NFSSettingsRow;
  // The key column defaults to true, so rows left at that default share one primary key.
  static const tvorm::Table<R> t(
      "nfs_settings", {Col<R>("singleton", kPrimaryKey, &R::singleton), Col<R>("max_protocol_version", &R::max_protocol_version),
                       Col<R>("domain_name", &R::domain_name)});
  return t;
}

const tvorm::Table<NFSClient>& NFSClientTable() {
  static const tvorm::Table<NFSClient> t("nfs_clients", {Col<NFSClient>("name", kPrimaryKey, &NFSClient::name),
                                                         Col<NFSClient>("error_codes", &NFSClient::error_codes)});
  return t;
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const NFSRuleOptions& o) {
  Writer(v).Always("permission", o.permission).Always("async", o.async).OmitEmpty("noRootSquash", o.no_root_squash);
}

NFSRuleOptions tag_invoke(const boost::json::value_to_tag<NFSRuleOptions>&, const boost::json::value& v) {
  NFSRuleOptions o;
  Reader(v).Get("permission", o.permission).Get("async", o.async).Get("noRootSquash", o.no_root_squash);
  return o;
}

// Malformed text is reported through ec, and well-formed JSON that does not fit the struct through
// Decode; both errors get the same prefix. ec has to be checked before v is decoded.
pellix::Result<NFSRuleOptions> ParseNFSRuleOptions(std::string_view text) {
  boost::system::error_code ec;
  auto v = tvorm::ParseJson(text, ec);
  if (ec) return pellix::Failf("decode NFS rule options: {}", ec.message());
  auto o = brevane::jsonwire::Decode<NFSRuleOptions>(v);
  if (!o) return pellix::Fail(pellix::Wrap(o.error(), "decode NFS rule options"));
  return o;
}

// The key is the pair of drive and client, so a client has at most one rule per drive. The loaded
// nfs_client relation has no column here.
const tvorm::Table<NFSSharedDriveRule>& NFSSharedDriveRuleTable() {
  using R = NFSSharedDriveRule;
  static const tvorm::Table<R> t(
      "nfs_shared_drive_rules",
      Concat({Col<R>("shared_drive_id", kPrimaryKey, &R::shared_drive_id), Col<R>("client", kPrimaryKey, &R::client),
              Col<R>("options", &R::options), Col<R>("error_codes", &R::error_codes)},
             TimestampColumns<R>()));
  return t;
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const NFSSharedDrive& d) {
  Writer(v)
      .Id("id", d.id)
      .Always("name", d.name)
      .Always("status", d.status)
      .Always("encryptionStatus", d.encryption_status)
      .Always("permission", d.permission)
      .OmitEmpty("noRootSquash", d.no_root_squash)
      .Always("errorCodes", d.error_codes);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const NFSConnection& c) {
  Writer(v)
      .Always("client", c.client)
      .Always("async", c.async)
      .Always("errorCodes", c.error_codes)
      .Always("sharedDrives", c.shared_drives);
}

// Rules for host2 on drive A, host10 on A and host2 on B give host10 with [A], then host2 with [A,
// B]: clients sort by bytes, so "host10" precedes "host2". An empty rule list gives a present,
// empty result, unlike an absent one.
pellix::Result<std::optional<std::vector<NFSConnection>>> ToNFSConnections(
    const std::optional<std::vector<NFSSharedDriveRule>>& rules, const std::map<Uuid, SharedDrive>& drives) {
  if (!rules) return std::optional<std::vector<NFSConnection>>();
  std::map<std::string, NFSConnection> by_client;  // ordered by client bytes
  for (const auto& rule : *rules) {
    auto [it, fresh] = by_client.try_emplace(rule.client);
    NFSConnection& conn = it->second;
    // The client's name and error codes are taken from its first rule only; later rules of that
    // client add drives.
    if (fresh) {
      conn.client = rule.client;
      if (rule.nfs_client) conn.error_codes = rule.nfs_client->error_codes.items;
    }
    // A rule with the nil drive id still lists its client, but adds no drive, and its options are
    // never parsed.
    if (rule.shared_drive_id == tvorm::kNilUuid) continue;
    // One rule with unreadable options fails the whole conversion, not just its own entry.
    PX_ASSIGN_OR_RETURN(auto opts, ParseNFSRuleOptions(rule.options.text));
    // async belongs to the connection, so the client's last rule with a drive decides: true
    // followed by false gives false.
    conn.async = opts.async;
    NFSSharedDrive entry{.id = rule.shared_drive_id,
                         .permission = opts.permission,
                         .no_root_squash = opts.no_root_squash,
                         .error_codes = rule.error_codes.items};
    // A drive missing from the map is still listed, with its id and options but an empty name and
    // statuses.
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

// The security value is the fixed text AUTH_SYS, whatever the member holds. Absent connections are
// written as null, which keeps them apart from an empty list.
pellix::Result<boost::json::value> NFSSettings::ToBrief() const {
  boost::json::object o{{"maxProtocolVersion", max_protocol_version}, {"domainName", domain_name}, {"security", "AUTH_SYS"}};
  Writer(o).NullIfAbsent("connections", connections);
  return o;
}

}  // namespace tavix::model
