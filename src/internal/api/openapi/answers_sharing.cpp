// The answer records of share links, remote backup and ACLs (src/internal/api/filesharing, remotebackup, acl).
#include "internal/api/acl/answers.h"
#include "internal/api/openapi/answer_groups.h"
#include "pellix/http/router/answer.h"

namespace tavix::api::openapi {

namespace {

namespace json = boost::json;
namespace router = pellix::http::router;

void AddACLAnswers(std::vector<AnswerRecord>& r) {
  namespace acl = tavix::api::acl;
  r.push_back({"acl", {"getACLSettings"}, 200, "ACLSettingsAnswer", router::AnswerSchemaOf<acl::ACLSettingsAnswer>(),
               "Whether the Advanced ACL service is on."});
  r.push_back({"acl", {"getACLJobs"}, 200, "ACLJobListAnswer", router::AnswerSchemaOf<acl::ACLJobListAnswer>(),
               "Every job that matches \"type\", \"status\" and \"driveId\" (comma-separated lists; none: all), without "
               "paging; the drives' migrations are one job, \"serviceMigration\"."});
  r.push_back({"acl", {"getACLJob"}, 200, "ACLJobStateAnswer", router::AnswerSchemaOf<acl::ACLJobStateAnswer>(),
               "The job's state; the id ca2fa83d-8350-4fb8-9eaa-3493426c8944 reads the service migration, each drive's "
               "migration in \"subJobs\"."});
  r.push_back({"files", {"patchFileACL"}, 200, "ACLEntriesAnswer", router::AnswerSchemaOf<acl::ACLEntriesAnswer>(),
               "The item's inheritance is switched; its entries as they are now."});
  r.push_back({"users", {"getV2UserDriveACLs"}, 200, "PrincipalDriveACLsAnswer", router::AnswerSchemaOf<acl::PrincipalDriveACLsAnswer>(),
               "The user's explicit entries on the roots of the ACL-managed drives, with the user's effective rights there."});
  r.push_back({"groups", {"getGroupDriveACLs"}, 200, "PrincipalDriveACLsAnswer",
               router::AnswerSchemaOf<acl::PrincipalDriveACLsAnswer>(),
               "The group's explicit entries on the roots of the ACL-managed drives."});
  r.push_back({"users", {"putV2UserDriveACLs", "patchV2UserDriveACLs"}, 202, "PrincipalDriveJobsAnswer",
               router::AnswerSchemaOf<acl::PrincipalDriveJobsAnswer>(),
               "The jobs that write the user's entries were started, one a drive that changes."});
  r.push_back({"groups", {"putGroupDriveACLs", "patchGroupDriveACLs"}, 202, "PrincipalDriveJobsAnswer",
               router::AnswerSchemaOf<acl::PrincipalDriveJobsAnswer>(),
               "The jobs that write the group's entries were started, one a drive that changes."});
}

}  // namespace

void AddSharingAnswers(std::vector<AnswerRecord>& r) {
  AddACLAnswers(r);
}

}  // namespace tavix::api::openapi
