// The answer records of share links, remote backup and ACLs (src/internal/api/filesharing, remotebackup, acl).
#include "internal/api/openapi/answer_groups.h"

namespace tavix::api::openapi {

void AddSharingAnswers(std::vector<AnswerRecord>& r) {
  (void)r;
}

}  // namespace tavix::api::openapi
