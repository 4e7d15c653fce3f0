// The answer records of the Microsoft 365 backup routes (src/internal/api/m365backup).
#include "internal/api/openapi/answer_groups.h"

namespace tavix::api::openapi {

void AddMicrosoftBackupAnswers(std::vector<AnswerRecord>& r) {
  (void)r;
}

}  // namespace tavix::api::openapi
