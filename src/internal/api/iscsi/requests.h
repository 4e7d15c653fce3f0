// The bodies the iSCSI rows read (keys as written).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>
#include <boost/json.hpp>

#include "internal/api/bodies.h"
#include "pellix/http/router/schema.h"

namespace tavix::api::iscsi {

// Adds the rules for the two drive properties that creating and changing a LUN share, so both
// accept the same values. It appends to what the caller passes: CreateLUNReq comes with
// provisionType and recordSize and leaves with four allowed entries.
inline pellix::http::router::BodyRules DrivePropRules(pellix::http::router::BodyRules r) {
  r.allowed.push_back({"dataSync", {"standard", "disabled"}});
  r.allowed.push_back({"compressionLevel", {"disabled", "default", "high"}});
  r.about.push_back({"dataSync", "synchronous writes of the LUN's volume; left out: the pool's default"});
  r.about.push_back({"compressionLevel", "compression of the LUN's volume; left out: the pool's default"});
  return r;
}

// The member names here and in the structs below are the JSON keys themselves, so renaming a
// member changes the API.
struct InterfaceReq {
  std::string interfaceName;
  static pellix::http::router::BodyRules Rules() { return {.about = {{"interfaceName", "a network interface of the console"}}}; }
};
// The reader finds members through this list. A new member must be added here as well, or its key
// is not read.
BOOST_DESCRIBE_STRUCT(InterfaceReq, (), (interfaceName))

struct InitiatorReq {
  std::string iqn;
  std::string os;
  static pellix::http::router::BodyRules Rules() {
    return {.allowed = {{"os", {"vmware_esxi", "windows", "windows_failover_cluster", "linux", "macos", "citrix_hypervisor", "others"}}},
            .about = {{"iqn", "the initiator's IQN (compared without regard to case)"}, {"os", "the initiator's operating system"}}};
  }
};
BOOST_DESCRIBE_STRUCT(InitiatorReq, (), (iqn, os))

struct CreateLUNReq {
  // The keys that may be left out (dataSync, recordSize, compressionLevel) stay "" when absent.
  std::string name, storagePoolId, provisionType, dataSync, recordSize, compressionLevel;
  // Starts at 0 so that it is never indeterminate; the rules require the key.
  std::int64_t quota = 0;
  std::optional<std::vector<std::string>> hostGroupIds;
  static pellix::http::router::BodyRules Rules() {
    return DrivePropRules({.required = {"name", "storagePoolId", "quota", "provisionType"},
                           .allowed = {{"provisionType", {"thin", "thick"}},
                                       {"recordSize", {"512", "1K", "2K", "4K", "8K", "16K", "32K", "64K", "128K", "256K", "612K", "1M",
                                                       "2M", "4M", "8M", "16M"}}},
                           .about = {{"name", "the LUN's name"},
                                     {"storagePoolId", "the pool the LUN's volume is made on"},
                                     {"quota", "the LUN's size in GB, at least 1"},
                                     {"provisionType", "thick reserves the whole size on the pool"},
                                     {"recordSize", "the volume's block size; left out: the pool's default"},
                                     {"hostGroupIds", "ids of the host groups that see the LUN"}}});
  }
};
BOOST_DESCRIBE_STRUCT(CreateLUNReq, (), (name, storagePoolId, quota, provisionType, dataSync, recordSize, compressionLevel, hostGroupIds))

struct UpdateLUNReq {
  // No key is required, so "{}" is a valid body. The pool, provision type and record size have no
  // member, as they cannot be changed through this request.
  std::optional<std::string> name;
  std::optional<std::int64_t> quota;
  // Not optional, unlike the others: "" stands for a key left out and is passed on to the service
  // as such.
  std::string dataSync, compressionLevel;
  // Absent and empty differ: without the key nothing is said about the host groups, while [] sends
  // an empty list.
  std::optional<std::vector<std::string>> hostGroupIds;
  static pellix::http::router::BodyRules Rules() {
    return DrivePropRules({.about = {{"name", "a new name"},
                                     {"quota", "a new size in GB; a LUN never shrinks"},
                                     {"hostGroupIds", "the host groups that see the LUN from now on"}}});
  }
};
BOOST_DESCRIBE_STRUCT(UpdateLUNReq, (), (name, quota, dataSync, compressionLevel, hostGroupIds))

// A new host group, or the changes to one: name, target IQN and LUNs; or the interfaces;
// or the initiators; or enabled: one kind of change at a time.
struct HostGroupReq {
  // All members are optional because the struct serves both creating and changing. Nothing is
  // marked as required, so even a creation with "{}" gets past these rules, and refusing it is up
  // to the service.
  std::optional<std::string> name, targetIqn;
  // Optional so that {"enabled": false} is told apart from a body that does not mention it.
  std::optional<bool> enabled;
  std::optional<std::vector<std::string>> lunIds;
  std::optional<std::vector<InterfaceReq>> interfaces;
  std::optional<std::vector<InitiatorReq>> hostInitiators;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"name", "the group's name"},
                      {"targetIqn", "the IQN of the group's target"},
                      {"enabled", "whether initiators may log in"},
                      {"lunIds", "ids of the LUNs the group sees"},
                      {"interfaces", "the network interfaces the target listens on"},
                      {"hostInitiators", "the initiators allowed in"}}};
  }
};
BOOST_DESCRIBE_STRUCT(HostGroupReq, (), (name, targetIqn, enabled, lunIds, interfaces, hostInitiators))

template <typename T>
  requires boost::describe::has_describe_members<T>::value
T tag_invoke(const boost::json::value_to_tag<T>&, const boost::json::value& v) {
  // Members begin at their defaults, and a key the body lacks leaves its member there: {"enabled":
  // false} read as HostGroupReq sets one optional and leaves the other five empty. The constraint
  // above limits this conversion to described types.
  T r;
  ReadMembers(brevane::jsonwire::Reader(v), r);
  return r;
}

}  // namespace tavix::api::iscsi
