// The answer records of the system, console core, file service and iSCSI routes (src/internal/api/systemapi, services, iscsi; src/brevane/internal/core).
#include "internal/api/openapi/answer_groups.h"

namespace tavix::api::openapi {

void AddSystemAnswers(std::vector<AnswerRecord>& r) {
  (void)r;
}

}  // namespace tavix::api::openapi
