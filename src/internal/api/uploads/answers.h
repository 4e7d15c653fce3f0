// The answers of the upload rows, as the handlers write them (the API document's schemas
// are made from these records).
#pragma once

#include <string>

#include <boost/describe.hpp>

#include "pellix/http/router/answer.h"

namespace tavix::api::uploads {

// Where an upload stands.
struct UploadStatusAnswer {
  std::string status;
  static pellix::http::router::BodyRules Rules() {
    return {.allowed = {{"status", {"uploading", "processing", "completed", "failed"}}},
            .about = {{"status",
                       "\"uploading\" while bytes are still to come; once all are there \"processing\" while the file "
                       "is put into its drive, then \"completed\" or \"failed\""}}};
  }
};
BOOST_DESCRIBE_STRUCT(UploadStatusAnswer, (), (status))

}  // namespace tavix::api::uploads
