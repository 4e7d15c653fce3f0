// The NFS advanced-settings request and its validation, one table checked before
// anything is written: protocol version, domain, clients and per-drive permissions.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>
#include <boost/json/value.hpp>

#include "internal/model/basic.h"
#include "pellix/error.h"
#include "pellix/http/router/schema.h"

namespace tavix::api::services {

// The validation failures, each with the full text it is answered with; IsInvalidNFS
// tells any of them.
inline constexpr pellix::Sentinel kInvalidNFS{"invalid NFS", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kNFSProtocolVersion{"invalid NFS protocol version", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kNFSDomainNameTooLong{"invalid NFS domain: name too long", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kNFSDomainLabelTooLong{"invalid NFS domain: label too long", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kNFSDomainInvalidCharacters{"invalid NFS domain: invalid characters", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kNFSDomainIPAddress{"invalid NFS domain: IP address not supported", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kNFSClient{"invalid NFS client", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kNFSSettings{"invalid NFS settings", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kNFSPermission{"invalid NFS permission", pellix::Kind::kInvalid};

struct NFSSharedDriveReq {
  model::Uuid id{};
  std::string permission;
  bool no_root_squash = false;
};
struct NFSConnectionReq {
  std::string client;
  bool async = false;
  // A null entry stays none, which the validation refuses.
  std::vector<std::optional<NFSSharedDriveReq>> shared_drives;
};
// Absent fields are left as they are.
struct NFSSettingsReq {
  std::optional<std::string> max_protocol_version;
  std::optional<std::string> domain_name;
  std::optional<std::vector<NFSConnectionReq>> connections;
};

// The body as clients write it.
struct NFSSharedDriveBody {
  std::optional<std::string> id;
  std::string permission;
  bool noRootSquash = false;
  static pellix::http::router::BodyRules Rules() {
    return {.required = {"id"},
            .allowed = {{"permission", {"ro", "rw"}}},
            .about = {{"id", "the shared drive's id (a UUID)"},
                      {"permission", "what the client may do on it: read only or read and write; another: 400 \"invalid NFS permission\""},
                      {"noRootSquash", "true: the client's root is not mapped to an anonymous user"}}};
  }
};
BOOST_DESCRIBE_STRUCT(NFSSharedDriveBody, (), (id, permission, noRootSquash))

struct NFSConnectionBody {
  std::string client;
  bool async = false;
  std::vector<std::optional<NFSSharedDriveBody>> sharedDrives;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"client", "the client: a host name, an IP address or a network"},
                      {"async", "true: the client's writes are answered before they are on disk"},
                      {"sharedDrives", "the shared drives the client may mount"}}};
  }
};
BOOST_DESCRIBE_STRUCT(NFSConnectionBody, (), (client, async, sharedDrives))

struct NFSAdvancedSettingsReq {
  std::optional<std::string> maxProtocolVersion;
  std::optional<std::string> domainName;
  std::optional<std::vector<NFSConnectionBody>> connections;
  static pellix::http::router::BodyRules Rules() {
    return {.allowed = {{"maxProtocolVersion", {"3", "4.1"}}},
            .about = {{"maxProtocolVersion", "the highest NFS version served; absent: unchanged"},
                      {"domainName", "the NFSv4 domain: a name, not an IP address, labels under 64 and the whole under 256 characters"},
                      {"connections", "the clients allowed and their drives; the list replaces the clients (absent: unchanged)"}}};
  }
};
BOOST_DESCRIBE_STRUCT(NFSAdvancedSettingsReq, (), (maxProtocolVersion, domainName, connections))

[[nodiscard]] bool IsInvalidNFS(const pellix::Error& err);

// The body as decoded (keys without regard to case, unknown keys ignored); a value of the
// wrong type is an error of its own (answered 400).
[[nodiscard]] pellix::Result<NFSSettingsReq> DecodeNFSSettings(const boost::json::value& body);
// The first failure, in the order protocol version, domain, connections.
[[nodiscard]] pellix::Status ValidateNFSSettings(const NFSSettingsReq& req);

}  // namespace tavix::api::services
