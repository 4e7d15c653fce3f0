// The answers of the file-service routes, as the handlers write them in the legacy
// envelope's "data". The API document's schemas are made from these records.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "internal/model/nfs.h"
#include "internal/api/network_port_answer.h"
#include "pellix/http/router/answer.h"

namespace tavix::api::services {

using api::NetworkPortAnswer;

// The keys in Rules are plain strings that the compiler does not tie to the members, so renaming a
// member means changing its key here and its name in the describe line below.
struct GlobalServiceSettingsAnswer {
  std::string customDomain;
  std::vector<NetworkPortAnswer> networkInterfaces;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"customDomain", "always empty"}, {"networkInterfaces", "the console's network ports, in the model's order"}}};
  }
};
// Boost.Describe sees just the members listed here; the empty parentheses are the list of base
// classes. A new field left out of the list stays invisible to code that walks the described
// members.
BOOST_DESCRIBE_STRUCT(GlobalServiceSettingsAnswer, (), (customDomain, networkInterfaces))

struct ServiceSettingsAnswer {
  bool enable = false;
  static pellix::http::router::BodyRules Rules() { return {.about = {{"enable", "whether the service is on"}}}; }
};
BOOST_DESCRIBE_STRUCT(ServiceSettingsAnswer, (), (enable))

struct SMBAdvancedSettingsAnswer {
  bool personalDriveRecycleEnabled = false;
  std::string personalDriveRecycleStatus;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"personalDriveRecycleEnabled", "whether personal drives have an SMB recycle bin"},
                      {"personalDriveRecycleStatus", "the state of the personal drives' recycle bins taken together"}}};
  }
};
BOOST_DESCRIBE_STRUCT(SMBAdvancedSettingsAnswer, (), (personalDriveRecycleEnabled, personalDriveRecycleStatus))

struct NFSSharedDriveAnswer {
  // Held as text; NFSSettingsAnswerOf converts the model's id with tvorm::ToString.
  std::string id;
  std::string name;
  // status and encryptionStatus are passed on from the model unchanged and have no entry in Rules.
  std::string status;
  std::string encryptionStatus;
  std::string permission;
  // Optional so that "not set" differs from false. NFSSettingsAnswerOf never stores false: a drive
  // without the right gets nullopt.
  std::optional<bool> noRootSquash;
  std::vector<std::string> errorCodes;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"id", "the shared drive's id (UUID)"},
                      {"name", "the drive's name; empty when the drive is not found"},
                      {"permission", "\"rw\" or \"ro\""},
                      {"noRootSquash", "there (true) only when the client's root keeps its rights on the drive"},
                      {"errorCodes", "what went wrong applying the rule"}}};
  }
};
BOOST_DESCRIBE_STRUCT(NFSSharedDriveAnswer, (), (id, name, status, encryptionStatus, permission, noRootSquash, errorCodes))

struct NFSClientAnswer {
  std::string client;
  bool async = false;
  // Errors of the client as a whole; those of a single drive are in that drive's own errorCodes,
  // so a client can have an empty list here while one of its drives reports a failure.
  std::vector<std::string> errorCodes;
  std::vector<NFSSharedDriveAnswer> sharedDrives;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"client", "an IP address, a network or a host name"},
                      {"async", "whether the client's exports are asynchronous"},
                      {"errorCodes", "what went wrong applying the client"},
                      {"sharedDrives", "the drives exported to the client, in rule order"}}};
  }
};
BOOST_DESCRIBE_STRUCT(NFSClientAnswer, (), (client, async, errorCodes, sharedDrives))

struct NFSSettingsAnswer {
  std::string maxProtocolVersion;
  std::string domainName;
  std::string security;
  // Nullable rather than a bare vector, because a missing list and an empty one mean different
  // things to the reader: null against [].
  pellix::http::router::Nullable<std::vector<NFSClientAnswer>> connections;
  static pellix::http::router::BodyRules Rules() {
    // This text must match the literal that NFSSettingsAnswerOf puts in security; changing one
    // alone makes the answer break its own rule.
    return {.allowed = {{"security", {"AUTH_SYS"}}},
            .about = {{"maxProtocolVersion", "\"3\" or \"4.1\""},
                      {"security", "always \"AUTH_SYS\""},
                      {"connections", "the clients and their drives, by client; null where none were read"}}};
  }
};
BOOST_DESCRIBE_STRUCT(NFSSettingsAnswer, (), (maxProtocolVersion, domainName, security, connections))
NFSSettingsAnswer NFSSettingsAnswerOf(const model::NFSSettings& s);

struct NFSActiveConnectionAnswer {
  std::string client;
  // A list, since one client can be connected with more than one version at the same time.
  std::vector<std::string> protocolVersions;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"client", "the configured client the connection is"},
                      {"protocolVersions", "the NFS versions it is connected with"}}};
  }
};
BOOST_DESCRIBE_STRUCT(NFSActiveConnectionAnswer, (), (client, protocolVersions))

struct NFSActiveConnectionsAnswer {
  // The list sits in a named member, so the answer is an object and not a bare array.
  std::vector<NFSActiveConnectionAnswer> connections;
};
BOOST_DESCRIBE_STRUCT(NFSActiveConnectionsAnswer, (), (connections))

struct NFSHostnameAnswer {
  std::string hostname;
  // Kept per name, so one answer can hold names that resolved beside names that failed.
  std::string errorCode;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"errorCode", "empty when the name resolves; \"E_INVALID_HOSTNAME\" or \"E_RESOLVE_HOSTNAME_FAILED\""}}};
  }
};
BOOST_DESCRIBE_STRUCT(NFSHostnameAnswer, (), (hostname, errorCode))

struct NFSHostnamesAnswer {
  std::vector<NFSHostnameAnswer> hostnames;
};
BOOST_DESCRIBE_STRUCT(NFSHostnamesAnswer, (), (hostnames))

}  // namespace tavix::api::services
