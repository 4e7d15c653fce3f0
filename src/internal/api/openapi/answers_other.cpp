// The answer records of the remaining families: files, trash, resources, uploads, shared drives, events, the document, routes, user state, sign-in services, alarms, access, notifications.
#include "internal/api/openapi/answer_groups.h"

namespace tavix::api::openapi {

void AddOtherAnswers(std::vector<AnswerRecord>& r) {
  (void)r;
}

}  // namespace tavix::api::openapi
