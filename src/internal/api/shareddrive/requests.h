// The bodies the drive rows bind (internal/api/bodies.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "pellix/http/router/schema.h"

namespace tavix::api::shareddrive {

struct PatchDriveReq {
  std::optional<std::string> name;
  std::optional<std::int64_t> quota;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"name", "the drive's new name, not blank (a USB drive: its label); needs the drive permission to edit settings"},
                      {"quota", "the drive's new limit in bytes, above 0 (not for USB drives); needs the drive permission to edit the quota"}}};
  }
};
BOOST_DESCRIBE_STRUCT(PatchDriveReq, (), (name, quota))

struct DriveMemberReq {
  std::string id;
  std::string role;
  static pellix::http::router::BodyRules Rules() {
    return {.required = {"id", "role"},
            .about = {{"id", "the member's user or group id"}, {"role", "the role's system key, such as \"owner\", \"editor\" or \"viewer\""}}};
  }
};
BOOST_DESCRIBE_STRUCT(DriveMemberReq, (), (id, role))

struct DriveMembersReq {
  std::vector<DriveMemberReq> members;
  std::vector<std::string> revokeMemberIds;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"members", "members added or given another role; a blank id or role: 400 \"invalid request body\""},
                      {"revokeMemberIds", "ids of members removed from the drive"}}};
  }
};
BOOST_DESCRIBE_STRUCT(DriveMembersReq, (), (members, revokeMemberIds))

struct FormatDriveReq {
  std::string fsType;
  static pellix::http::router::BodyRules Rules() {
    return {.required = {"fsType"},
            .allowed = {{"fsType", {"exfat", "ext4", "vfat"}}},
            .about = {{"fsType", "the file system the USB drive is formatted with; another: 400 \"invalid request body\""}}};
  }
};
BOOST_DESCRIBE_STRUCT(FormatDriveReq, (), (fsType))

}  // namespace tavix::api::shareddrive
