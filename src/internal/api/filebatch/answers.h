// Answers of the file batch rows, as the handlers write them (the API document's schemas
// are made from these records).
#pragma once

#include <cstdint>

#include <boost/describe.hpp>

#include "pellix/http/router/answer.h"

namespace tavix::api::filebatch {

// A folder's size, measured inside the request.
struct FolderSizeAnswer {
  std::int64_t size = 0;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"size", "bytes the folder and everything beneath it take on disk"}}};
  }
};
BOOST_DESCRIBE_STRUCT(FolderSizeAnswer, (), (size))

}  // namespace tavix::api::filebatch
