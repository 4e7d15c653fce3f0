// The answer records of snapshots, photo backup, groups, users and file batches (src/internal/api/snapshots…, photobackup, groups, users, filebatch).
#include "internal/api/openapi/answer_groups.h"

namespace tavix::api::openapi {

void AddSnapshotAndAccountAnswers(std::vector<AnswerRecord>& r) {
  (void)r;
}

}  // namespace tavix::api::openapi
