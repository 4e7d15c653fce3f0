/*
 * Turns the JSON body of an NFS settings request into an NFSSettingsReq and checks its values, in
 * two separate steps. DecodeNFSSettings handles shape and types: the generic decoder reads the
 * body, and when it refuses, Diagnose walks the same body by hand to find the error text.
 * ValidateNFSSettings then applies the rules on versions, domain, clients and drives, so a decoded
 * request is not yet a valid one. Its failures are fixed sentinels, which IsInvalidNFS recognises.
 */
#include "internal/api/services/nfs.h"

#include <arpa/inet.h>

#include <set>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "internal/api/bodydecode.h"
#include "internal/utils/host_facts.h"
#include "pkg/tvorm/orm.h"

namespace tavix::api::services {
namespace {

namespace json = boost::json;

// Bad carries free text for a body of the wrong shape; Invalid wraps a fixed sentinel, which
// callers can later match by identity instead of by wording.
pellix::Error Bad(std::string text) { return pellix::Error(pellix::Kind::kInvalid, std::move(text)); }
pellix::Error Invalid(const pellix::Sentinel& s) { return pellix::Error(s); }

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char can hold for non-ASCII bytes.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
// The member named key (without regard to case); null when absent or null.
const json::value* Member(const json::object& o, std::string_view key) {
  for (const auto& [k, v] : o) {
    // The first match in the object's order decides: with "Async": null before "async": true the
    // result is null. The pointer refers into o and is valid only while o is.
    if (Lower(k) == Lower(key)) return v.is_null() ? nullptr : &v;
  }
  return nullptr;
}
pellix::Result<std::optional<std::string>> Text(const json::object& o, std::string_view key) {
  const auto* v = Member(o, key);
  // Absent and null both succeed with no value, while "" comes back as a present, empty text.
  if (!v) return std::optional<std::string>{};
  if (!v->is_string()) return pellix::Fail(Bad(fmt::format("{} must be a text", key)));
  return std::optional<std::string>(std::string(v->as_string()));
}
pellix::Result<bool> Flag(const json::object& o, std::string_view key) {
  const auto* v = Member(o, key);
  // Absent and null read as false. There is no conversion: 1 or "true" is an error.
  if (!v) return false;
  if (!v->is_bool()) return pellix::Fail(Bad(fmt::format("{} must be a boolean", key)));
  return v->as_bool();
}

bool IsIP(const std::string& s) {
  // in6_addr has 16 bytes, enough for either family's result; the parsed address itself is not
  // used.
  in6_addr a{};
  return inet_pton(AF_INET, s.c_str(), &a) == 1 || inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

pellix::Status ValidateDomain(const std::string& domain) {
  // Sizes are in bytes: 255 is the longest domain accepted and 63 the longest label. The order of
  // the checks decides which error a name with several faults gets.
  if (domain.size() >= 256) return pellix::Fail(Invalid(kNFSDomainNameTooLong));
  std::size_t start = 0;
  while (true) {
    // For "a..b" the second round starts at 2, finds the dot at 2 and gets an empty label. A
    // trailing dot fails too: "a." ends with start equal to the size, where substr gives an empty
    // view.
    const auto dot = domain.find('.', start);
    const auto label = std::string_view(domain).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (label.empty()) return pellix::Fail(Invalid(kNFSDomainInvalidCharacters));
    if (label.size() >= 64) return pellix::Fail(Invalid(kNFSDomainLabelTooLong));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (IsIP(domain)) return pellix::Fail(Invalid(kNFSDomainIPAddress));
  for (unsigned char c : domain) {
    if (!std::isalnum(c) && c != '.' && c != '-') return pellix::Fail(Invalid(kNFSDomainInvalidCharacters));
  }
  return pellix::Ok();
}

}  // namespace

bool IsInvalidNFS(const pellix::Error& err) {
  // A new sentinel for refused settings must be added to this list, or callers will not see it as
  // invalid input.
  for (const auto* s : {&kInvalidNFS, &kNFSProtocolVersion, &kNFSDomainNameTooLong, &kNFSDomainLabelTooLong,
                        &kNFSDomainInvalidCharacters, &kNFSDomainIPAddress, &kNFSClient, &kNFSSettings, &kNFSPermission}) {
    if (pellix::Is(err, *s)) return true;
  }
  return false;
}

namespace {

// Why a body that did not decode does not, in the words the routes have always used.
pellix::Result<NFSSettingsReq> Diagnose(const json::value& body) {
  // Stops at the first problem, in the order the fields are read here. It can also succeed on a
  // body the decoder refused; DecodeNFSSettings then uses the decoder's message.
  if (!body.is_object()) return pellix::Fail(Bad("body must be an object"));
  const auto& o = body.as_object();
  NFSSettingsReq req;
  PX_ASSIGN_OR_RETURN(req.max_protocol_version, Text(o, "maxProtocolVersion"));
  PX_ASSIGN_OR_RETURN(req.domain_name, Text(o, "domainName"));
  if (const auto* list = Member(o, "connections")) {
    if (!list->is_array()) return pellix::Fail(Bad("connections must be a list"));
    // Set before the loop, so that [] gives a present, empty list and not an absent one.
    req.connections.emplace();
    for (const auto& item : list->as_array()) {
      if (!item.is_object()) return pellix::Fail(Bad("a connection must be an object"));
      NFSConnectionReq conn;
      PX_ASSIGN_OR_RETURN(auto client, Text(item.as_object(), "client"));
      conn.client = client.value_or("");
      PX_ASSIGN_OR_RETURN(conn.async, Flag(item.as_object(), "async"));
      if (const auto* drives = Member(item.as_object(), "sharedDrives")) {
        if (!drives->is_array()) return pellix::Fail(Bad("sharedDrives must be a list"));
        for (const auto& d : drives->as_array()) {
          if (d.is_null()) {
            conn.shared_drives.emplace_back(std::nullopt);
            continue;
          }
          if (!d.is_object()) return pellix::Fail(Bad("a shared drive must be an object"));
          NFSSharedDriveReq drive;
          PX_ASSIGN_OR_RETURN(auto id, Text(d.as_object(), "id"));
          if (id) {
            auto parsed = tvorm::ParseUuid(*id);
            if (!parsed) return pellix::Fail(Bad("a shared drive's id must be a UUID"));
            drive.id = *parsed;
          }
          PX_ASSIGN_OR_RETURN(auto permission, Text(d.as_object(), "permission"));
          drive.permission = permission.value_or("");
          PX_ASSIGN_OR_RETURN(drive.no_root_squash, Flag(d.as_object(), "noRootSquash"));
          conn.shared_drives.emplace_back(std::move(drive));
        }
      }
      req.connections->push_back(std::move(conn));
    }
  }
  return req;
}

}  // namespace

pellix::Result<NFSSettingsReq> DecodeNFSSettings(const json::value& body) {
  NFSAdvancedSettingsReq b;
  if (auto st = bodies::Decode(body, b); !st) {
    auto why = Diagnose(body);
    // Only the error of Diagnose is used; a request it manages to build is dropped, since the
    // decoder has already refused the body.
    if (!why) return pellix::Fail(why.error());
    return pellix::Fail(Bad(st.error().message()));
  }
  NFSSettingsReq req;
  req.max_protocol_version = b.maxProtocolVersion;
  req.domain_name = b.domainName;
  if (b.connections) {
    req.connections.emplace();
    for (const auto& item : *b.connections) {
      NFSConnectionReq conn;
      conn.client = item.client;
      conn.async = item.async;
      for (const auto& d : item.sharedDrives) {
        // A null drive is kept as an empty entry and not skipped, so that ValidateNFSSettings can
        // refuse it.
        if (!d) {
          conn.shared_drives.emplace_back(std::nullopt);
          continue;
        }
        NFSSharedDriveReq drive;
        // The decoded body holds the id as text, so its form is checked here, in the same words as
        // in Diagnose.
        if (d->id) {
          auto parsed = tvorm::ParseUuid(*d->id);
          if (!parsed) return pellix::Fail(Bad("a shared drive's id must be a UUID"));
          drive.id = *parsed;
        }
        drive.permission = d->permission;
        drive.no_root_squash = d->noRootSquash;
        conn.shared_drives.emplace_back(std::move(drive));
      }
      req.connections->push_back(std::move(conn));
    }
  }
  return req;
}

// Fields that are absent are not checked, and the first failure ends the check.
pellix::Status ValidateNFSSettings(const NFSSettingsReq& req) {
  if (req.max_protocol_version && *req.max_protocol_version != "3" && *req.max_protocol_version != "4.1") {
    return pellix::Fail(Invalid(kNFSProtocolVersion));
  }
  // An empty domain is accepted here; ValidateDomain would refuse it for its empty label.
  if (req.domain_name && !req.domain_name->empty()) PX_TRY(ValidateDomain(*req.domain_name));
  if (!req.connections) return pellix::Ok();
  std::set<std::string> seen;  // "<drive id>-<client>" across the whole request
  for (const auto& conn : *req.connections) {
    if (!utils::IsValidIP(conn.client) && !utils::IsValidHostname(conn.client)) return pellix::Fail(Invalid(kNFSClient));
    for (const auto& drive : conn.shared_drives) {
      if (!drive) return pellix::Fail(Invalid(kNFSSettings));
      auto key = fmt::format("{}-{}", tvorm::ToString(drive->id), conn.client);
      if (seen.contains(key)) return pellix::Fail(Invalid(kNFSSettings));
      // The match is exact: "RW" and an empty permission are both refused.
      if (drive->permission != "ro" && drive->permission != "rw") return pellix::Fail(Invalid(kNFSPermission));
      seen.insert(std::move(key));
    }
  }
  return pellix::Ok();
}

}  // namespace tavix::api::services
