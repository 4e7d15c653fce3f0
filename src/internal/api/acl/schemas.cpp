// The bodies of the ACL rows as JSON Schemas: the keys the handlers read, the rights and
// inheritance flags of the tables ParseACEWrites reads them by.
#include <boost/json.hpp>

#include "internal/api/acl/acl.h"
#include "internal/api/acl/payload.h"

namespace tavix::api::acl {

namespace json = boost::json;

namespace {

// A string property with its description; further keywords such as an enum or a format need the
// object spelled out, as the mode and jobIds items below do.
json::object Text(std::string_view about) { return {{"type", "string"}, {"description", about}}; }

// Takes the item schema by value and moves it into the array schema. A caller that passes a named
// object, as patch_item is passed three times below, keeps its own copy intact.
json::object List(json::object items, std::string_view about) {
  return {{"type", "array"}, {"items", std::move(items)}, {"description", about}};
}

}  // namespace

// Builds the rows in a fixed order that the code relies on: the first two are filled in by index
// after they are pushed, and the groups PUT row copies its schema from the row just before it.
// Insert a new row only where neither of these is disturbed.
std::vector<BodySchema> BodySchemas() {
  std::vector<BodySchema> out;
  out.push_back({"files", {"putFileACL"}, "ACLWriteReq", {}});
  out.push_back({"drives", {"putDriveACL"}, "ACLWriteReq", {}});
  // Both PUT routes take the same body, so the rows go in with an empty schema and get it here.
  // The pointers lead into the vector's storage: a push_back inside this loop could reallocate it
  // and leave them dangling.
  for (auto* s : {&out[0], &out[1]}) {
    // Only aces is required. Put in writes.cpp reads a missing or null propagation, or a missing
    // or null mode, as kUpdateChildren, which is what the mode's description tells the client.
    s->schema = json::object{
        {"type", "object"},
        {"properties",
         json::object{
             {"propagation",
              json::object{{"type", "object"},
                           {"description", "how the entries reach the items beneath"},
                           {"properties", json::object{{"mode", json::object{{"type", "string"},
                                                                               {"enum", json::array{kUpdateChildren, kReplaceChildren}},
                                                                               {"description", "left out: updateChildren"}}}}}}},
             {"aces", List(ACEWriteSchema(true), "the item's explicit entries, at most 1024 rows")}}},
        {"required", json::array{"aces"}}};
  }
  // Required at both levels, as PatchFileACL refuses a body without acl and an acl without
  // inheritanceEnabled.
  out.push_back({"files",
                 {"patchFileACL"},
                 "ACLInheritanceReq",
                 json::object{{"type", "object"},
                              {"properties",
                               json::object{{"acl", json::object{{"type", "object"},
                                                                 {"description", "the item's ACL settings"},
                                                                 {"properties", json::object{{"inheritanceEnabled",
                                                                                              json::object{{"type", "boolean"},
                                                                                                           {"description", "the item inherits its folder's entries"}}}}},
                                                                 {"required", json::array{"inheritanceEnabled"}}}}}},
                              {"required", json::array{"acl"}}}});
  // One drive's element of driveAcls. Only driveId is required, so an element without aces still
  // fits the schema.
  json::object drive_entries{{"type", "object"},
                             {"properties", json::object{{"driveId", Text("the drive's id")},
                                                         {"aces", List(ACEWriteSchema(false), "the principal's entries on the drive's root")}}},
                             {"required", json::array{"driveId"}}};
  out.push_back({"users",
                 {"putV2UserDriveACLs"},
                 "PrincipalDriveACLsReq",
                 json::object{{"type", "object"},
                              {"properties", json::object{{"driveAcls", List(drive_entries, "the principal's complete set: drives left out lose its entries")}}},
                              {"required", json::array{"driveAcls"}}}});
  // The schema is copied from the users row into a temporary before push_back may grow the vector,
  // so the reallocation does not touch it. This works only while the users PUT row is the last one
  // pushed.
  out.push_back({"groups", {"putGroupDriveACLs"}, "PrincipalDriveACLsReq", out.back().schema});
  // One item shape serves add, update and remove. Their rules on aces and principal differ, so
  // only driveId is required and the descriptions carry the rest.
  json::object patch_item{
      {"type", "object"},
      {"properties",
       json::object{{"driveId", Text("the drive's id")},
                    {"principal", json::object{{"type", "object"},
                                               {"description", "add: this user or group by kind and id; update and remove: by sid, one of its own"},
                                               {"properties", json::object{{"kind", json::object{{"type", "string"}, {"enum", json::array{"user", "group"}}, {"description", "the route's own kind"}}},
                                                                           {"id", Text("the user's or group's id")},
                                                                           {"sid", Text("one of its SIDs")}}}}},
                    {"aces", List(ACEWriteSchema(false), "add and update: the entries, at least one; remove: none")}}},
      {"required", json::array{"driveId"}}};
  // No required list here: naming the three keys there would demand all of them, while a patch may
  // hold just one. The at-least-one rule is stated in the description.
  json::object patch{{"type", "object"},
                     {"description", "At least one of add, update and remove."},
                     {"properties", json::object{{"add", List(patch_item, "entries on drives it has none on")},
                                                 {"update", List(patch_item, "entries that replace its entries on a drive")},
                                                 {"remove", List(patch_item, "drives whose entries for it are deleted")}}}};
  // Copied, not moved, since the groups row below uses the same object.
  out.push_back({"users", {"patchV2UserDriveACLs"}, "PrincipalDriveACLsPatchReq", patch});
  out.push_back({"groups", {"patchGroupDriveACLs"}, "PrincipalDriveACLsPatchReq", patch});
  out.push_back({"acl",
                 {"batchDeleteACLJobs"},
                 "ACLJobsBatchDeleteReq",
                 json::object{{"type", "object"},
                              {"properties", json::object{{"jobIds", json::object{{"type", "array"},
                                                                                   {"items", json::object{{"type", "string"}, {"format", "uuid"}}},
                                                                                   {"description", "the finished jobs to delete, at least one"}}}}},
                              {"required", json::array{"jobIds"}}}});
  return out;
}

}  // namespace tavix::api::acl
