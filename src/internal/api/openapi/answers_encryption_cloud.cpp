// The answer records of encryption, the cloud storage service and cloud backup (src/internal/api/encryption, cloudstorage, cloudbackup).
#include "internal/api/openapi/answer_groups.h"

namespace tavix::api::openapi {

void AddEncryptionAndCloudAnswers(std::vector<AnswerRecord>& r) {
  (void)r;
}

}  // namespace tavix::api::openapi
