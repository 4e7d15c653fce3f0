// The JSON bodies of the drive-file rows (keys as written).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "pellix/http/router/schema.h"

namespace tavix::api::files {

// The list is optional so that an absent one stays distinct from an empty one. The member's name
// also stands as text in Rules() and in the describe line, so renaming it touches all three.
struct CheckFilenamesReq {
  std::optional<std::vector<std::string>> filenames;
  static pellix::http::router::BodyRules Rules() {
    return {.required = {"filenames"},
            .about = {{"filenames", "the names about to be uploaded into the folder, none empty; the answer lists those "
                                    "there already, in the order asked"}}};
  }
};
BOOST_DESCRIBE_STRUCT(CheckFilenamesReq, (), (filenames))

}  // namespace tavix::api::files
