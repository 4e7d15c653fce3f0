// Answers of the ACL rows, as the handlers write them.
#pragma once

#include <cstdint>
#include <string>

#include <boost/describe.hpp>

#include "pellix/http/router/answer.h"

namespace tavix::api::acl {

// A background ACL job was started: follow it at GET /api/v2/acl/jobs/{jobId}.
struct ACLJobAnswer {
  std::string jobId;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"jobId", "the job's id: GET /api/v2/acl/jobs/{jobId} tells its state and, when it ends, its errors"}}};
  }
};
BOOST_DESCRIBE_STRUCT(ACLJobAnswer, (), (jobId))

struct ACLJobsDeletedAnswer {
  std::int64_t deleted = 0;
  static pellix::http::router::BodyRules Rules() { return {.about = {{"deleted", "how many of the jobs were deleted"}}}; }
};
BOOST_DESCRIBE_STRUCT(ACLJobsDeletedAnswer, (), (deleted))

}  // namespace tavix::api::acl
