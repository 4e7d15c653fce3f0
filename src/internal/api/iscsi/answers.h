// The answers of the iSCSI routes: a LUN, a host group and their lists, as the handlers
// write them (every key present, empty lists as []). The API document's schemas are made
// from these records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "internal/iscsi/service.h"
#include "pellix/http/router/answer.h"

namespace tavix::api::iscsi {

struct InterfaceAnswer {
  std::string interfaceName;
  std::string ip;
  // Sent as it is stored, so 0 reaches the client as 0, and the client has to read it as 3260.
  std::int32_t port = 0;
  bool inUse = false;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"interfaceName", "the network interface the target listens on"},
                      {"port", "the TCP port; 0 stands for 3260"},
                      {"inUse", "whether the interface is up and serves the target"}}};
  }
};
// The list in the macro is all that Boost.Describe sees of the struct. A new member has to be
// added here as well, or code that walks the described members passes over it.
BOOST_DESCRIBE_STRUCT(InterfaceAnswer, (), (interfaceName, ip, port, inUse))

struct InitiatorAnswer {
  std::string iqn;
  // An initiator here is one that is allowed to connect, connected or not, which is why it has no
  // address; ActiveInitiatorAnswer is the one for live connections.
  std::string os;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"iqn", "the initiator's iSCSI qualified name"}, {"os", "the initiator's operating system, as it was given"}}};
  }
};
BOOST_DESCRIBE_STRUCT(InitiatorAnswer, (), (iqn, os))

struct HostGroupAnswer {
  std::string id;
  std::string name;
  std::string targetIqn;
  bool enabled = false;
  std::vector<InterfaceAnswer> interfaces;
  std::vector<InitiatorAnswer> hostInitiators;
  // Only ids, not whole LUNs. LUNAnswer::hostGroupIds holds the same relation from the other side,
  // so a client can join the two lists without nested copies.
  std::vector<std::string> lunIds;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"id", "UUID"},
                      {"targetIqn", "the target's iSCSI qualified name"},
                      {"enabled", "whether the target accepts connections"},
                      {"interfaces", "the network interfaces the target listens on"},
                      {"hostInitiators", "the initiators allowed to connect"},
                      {"lunIds", "the LUNs the target exposes (UUIDs)"}}};
  }
};
BOOST_DESCRIBE_STRUCT(HostGroupAnswer, (), (id, name, targetIqn, enabled, interfaces, hostInitiators, lunIds))

struct ActiveInitiatorAnswer {
  std::string iqn;
  std::string os;
  // The one member that InitiatorAnswer lacks: an address exists only while the initiator is
  // connected.
  std::string ip;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"ip", "the address the initiator is connected from"}}};
  }
};
BOOST_DESCRIBE_STRUCT(ActiveInitiatorAnswer, (), (iqn, os, ip))

struct LUNAnswer {
  std::string id;
  std::string name;
  std::string storagePoolId;
  // Counted in GB, while the four usage and reservation figures below are in bytes, so the two
  // cannot be compared without converting.
  std::int64_t quota = 0;
  std::string provisionType;
  std::string dataSync;
  std::string recordSize;
  std::string compressionLevel;
  std::int64_t usage = 0;
  std::int64_t backstoreUsage = 0;
  // This figure and reserved are unsigned, while usage and backstoreUsage are signed. Comparing or
  // subtracting across the two kinds converts the signed side: -1 would turn into
  // 18446744073709551615.
  std::uint64_t uncompressedUsage = 0;
  std::uint64_t reserved = 0;
  std::vector<ActiveInitiatorAnswer> activeHostInitiators;
  std::vector<std::string> hostGroupIds;
  // An empty text means that the status was not read, not that the LUN is well; only "optimal"
  // says that.
  std::string status;
  static pellix::http::router::BodyRules Rules() {
    // Explains just the keys that need it; name, dataSync, recordSize and compressionLevel go
    // without a text but are still part of the answer through the describe list.
    return {.about = {{"id", "UUID"},
                      {"storagePoolId", "the storage pool that holds the LUN"},
                      {"quota", "the LUN's size in GB"},
                      {"provisionType", "\"thin\" or \"thick\""},
                      {"usage", "bytes the LUN's data takes on its pool"},
                      {"backstoreUsage", "bytes the LUN's backing file takes"},
                      {"uncompressedUsage", "bytes the LUN's data would take uncompressed"},
                      {"reserved", "bytes reserved for the LUN on its pool"},
                      {"activeHostInitiators", "the initiators connected now"},
                      {"hostGroupIds", "the host groups that expose the LUN (UUIDs)"},
                      {"status",
                       "\"optimal\", or what keeps the LUN from serving (\"configFSLUNMissing\", \"poolStorageNotFound\", "
                       "\"poolFailed\", \"poolSuspended\"); empty where it was not read"}}};
  }
};
BOOST_DESCRIBE_STRUCT(LUNAnswer, (),
                      (id, name, storagePoolId, quota, provisionType, dataSync, recordSize, compressionLevel, usage,
                       backstoreUsage, uncompressedUsage, reserved, activeHostInitiators, hostGroupIds, status))

struct LUNListAnswer {
  // The list sits under a key, so the answer is an object, {"luns": []} when there is nothing to
  // show.
  std::vector<LUNAnswer> luns;
};
BOOST_DESCRIBE_STRUCT(LUNListAnswer, (), (luns))

struct HostGroupListAnswer {
  std::vector<HostGroupAnswer> hostGroups;
};
BOOST_DESCRIBE_STRUCT(HostGroupListAnswer, (), (hostGroups))

// The answers of the service's values.
LUNAnswer LUNAnswerOf(const ::tavix::iscsi::LUN& l);
// Reads the value by reference and returns a record with its own strings and lists.
HostGroupAnswer HostGroupAnswerOf(const ::tavix::iscsi::HostGroup& h);

}  // namespace tavix::api::iscsi
