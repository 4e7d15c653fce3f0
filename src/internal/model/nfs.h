// NFS: advanced settings, known clients, export rules, and the connections view of the API.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>
#include <boost/json/object.hpp>

#include "internal/model/basic.h"
#include "internal/model/shared_drive.h"

namespace tavix::model {

struct NFSSettingsRow {
  bool singleton = true;
  std::string max_protocol_version;  // "3" or "4.1"
  std::string domain_name;
  bool operator==(const NFSSettingsRow&) const = default;
};
const tvorm::Table<NFSSettingsRow>& NFSSettingsRowTable();

struct NFSClient {
  std::string name;
  tvorm::SliceString error_codes;
  bool operator==(const NFSClient&) const = default;
};
const tvorm::Table<NFSClient>& NFSClientTable();

// The options of one export (the options column).
// Required: none (the fields of a stored record, each with its default).
struct NFSRuleOptions {
  std::string permission;  // "rw" or "ro"
  bool async = false;
  bool no_root_squash = false;
  bool operator==(const NFSRuleOptions&) const = default;
};
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const NFSRuleOptions& o);
NFSRuleOptions tag_invoke(const boost::json::value_to_tag<NFSRuleOptions>&, const boost::json::value& v);
[[nodiscard]] pellix::Result<NFSRuleOptions> ParseNFSRuleOptions(std::string_view json_text);

struct NFSSharedDriveRule : Timestamps {
  Uuid shared_drive_id{};
  std::string client;
  tvorm::RawJson options;
  tvorm::SliceString error_codes;
  std::optional<NFSClient> nfs_client;  // the relation, when loaded
  bool operator==(const NFSSharedDriveRule&) const = default;
};
const tvorm::Table<NFSSharedDriveRule>& NFSSharedDriveRuleTable();

struct NFSSharedDrive {
  Uuid id{};
  std::string name, status, encryption_status, permission;
  bool no_root_squash = false;
  std::vector<std::string> error_codes;
};
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const NFSSharedDrive& d);

struct NFSConnection {
  std::string client;
  bool async = false;
  std::vector<std::string> error_codes;
  std::vector<NFSSharedDrive> shared_drives;
};
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const NFSConnection& c);

// One connection per client, sorted by client, each listing its drives in rule order.
// An absent rule list gives an absent result.
[[nodiscard]] pellix::Result<std::optional<std::vector<NFSConnection>>> ToNFSConnections(
    const std::optional<std::vector<NFSSharedDriveRule>>& rules, const std::map<Uuid, SharedDrive>& drives);

struct NFSSettings {
  std::string max_protocol_version;
  std::string domain_name;
  std::string security;
  std::optional<std::vector<NFSConnection>> connections;
  [[nodiscard]] pellix::Result<boost::json::value> ToBrief() const;
  [[nodiscard]] pellix::Result<boost::json::value> ToDetail() const { return ToBrief(); }
};

}  // namespace tavix::model
