// The NFS advanced-settings request and its validation, one table checked before
// anything is written: protocol version, domain, clients and per-drive permissions.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "internal/model/basic.h"
#include "pellix/error.h"

namespace tavix::api::services {

// The validation failures, each with the full text it is answered with; IsInvalidNFS
// tells any of them.
inline const pellix::Sentinel kInvalidNFS{"invalid NFS", pellix::Kind::kInvalid};
inline const pellix::Sentinel kNFSProtocolVersion{"invalid NFS protocol version", pellix::Kind::kInvalid};
inline const pellix::Sentinel kNFSDomainNameTooLong{"invalid NFS domain: name too long", pellix::Kind::kInvalid};
inline const pellix::Sentinel kNFSDomainLabelTooLong{"invalid NFS domain: label too long", pellix::Kind::kInvalid};
inline const pellix::Sentinel kNFSDomainInvalidCharacters{"invalid NFS domain: invalid characters", pellix::Kind::kInvalid};
inline const pellix::Sentinel kNFSDomainIPAddress{"invalid NFS domain: IP address not supported", pellix::Kind::kInvalid};
inline const pellix::Sentinel kNFSClient{"invalid NFS client", pellix::Kind::kInvalid};
inline const pellix::Sentinel kNFSSettings{"invalid NFS settings", pellix::Kind::kInvalid};
inline const pellix::Sentinel kNFSPermission{"invalid NFS permission", pellix::Kind::kInvalid};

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

[[nodiscard]] bool IsInvalidNFS(const pellix::Error& err);

// The body as decoded (keys without regard to case, unknown keys ignored); a value of the
// wrong type is an error of its own (answered 400).
[[nodiscard]] pellix::Result<NFSSettingsReq> DecodeNFSSettings(const boost::json::value& body);
// The first failure, in the order protocol version, domain, connections.
[[nodiscard]] pellix::Status ValidateNFSSettings(const NFSSettingsReq& req);

}  // namespace tavix::api::services
