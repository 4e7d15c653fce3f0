// The answer records of snapshots, photo backup, groups, users and file batches (src/internal/api/snapshots…, photobackup, groups, users, filebatch).
#include "internal/api/groups/answers.h"
#include "internal/api/openapi/answer_groups.h"
#include "pellix/http/router/answer.h"

namespace tavix::api::openapi {

namespace json = boost::json;

void AddSnapshotAndAccountAnswers(std::vector<AnswerRecord>& r) {
  namespace router = pellix::http::router;
  const json::object kNull{{"type", "null"}};

  namespace gr = tavix::api::groups;
  r.push_back({"groups", {"getGroups"}, 200, "GroupsAnswer", router::AnswerSchemaOf<gr::GroupsAnswer>(),
               "Every group the console knows, each with the roles it has on drives."});
  r.push_back({"groups", {"getGroup"}, 200, "GroupAnswer", router::AnswerSchemaOf<gr::GroupAnswer>(),
               "The group and the roles it has on drives."});
  r.push_back({"groups", {"updateGroupDrivePermissions"}, 204, "", {}, "The group's roles on the drives are changed; no body."});
  r.push_back({"drives", {"UpdateGroupPermissions", "UpdateGroupPermissions2"}, 204, "", {},
               "The groups' roles on the drive are changed; no body."});
  r.push_back({"users", {"getGroups"}, 200, "LegacyGroupListAnswer",
               json::object{{"type", "array"}, {"items", json::object{{"$ref", "#/components/schemas/LegacyGroupAnswer"}}}},
               "Every group, oldest first, each with its members; \"total\" counts them.", true});
  r.push_back({"users", {"createGroup"}, 201, "LegacyGroupAnswer", router::AnswerSchemaOf<gr::LegacyGroupAnswer>(),
               "The group is made: its detail.", true});
  r.push_back({"users", {"editGroup", "deleteGroup"}, 200, "NullAnswer", kNull, "Done; the answer is null."});
}

}  // namespace tavix::api::openapi
