// The answer records of the storage routes: pools, disks, volumes, drives' storage (src/internal/api/storage).
#include "internal/api/openapi/answer_groups.h"

namespace tavix::api::openapi {

void AddStorageAnswers(std::vector<AnswerRecord>& r) {
  (void)r;
}

}  // namespace tavix::api::openapi
