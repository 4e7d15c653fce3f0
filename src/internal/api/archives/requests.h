// The body of a folder archive's creation (keys matched without regard to case).
#pragma once

#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "pellix/error.h"
#include "pellix/http/router/context.h"
#include "pellix/http/router/schema.h"

namespace tavix::api::archives {

struct CreateArchiveReq {
  std::string ResourcePath;
  std::string Algo;
  std::vector<std::string> Files;

  pellix::Status Validate() const {
    if (pellix::http::router::IsBlank(Algo)) return pellix::Failf("Algo is required");
    return pellix::Ok();
  }
  static pellix::http::router::BodyRules Rules() {
    return {.required = {"algo"},
            .allowed = {{"algo", {"zip", "tar", "tar.gz", "tar.bz2", "tar.xz", "tar.lz4", "tar.sz"}}},
            .about = {{"resourcePath", "the web path of the folder (\"/mydrive/…\" or \"/shared/<drive>/…\")"},
                      {"algo", "the archive's format"},
                      {"files", "names of the folder's items to put in it; none: the whole folder"}}};
  }
};
BOOST_DESCRIBE_STRUCT(CreateArchiveReq, (), (ResourcePath, Algo, Files))

}  // namespace tavix::api::archives
