// One route of an application's route table for the framework's servers.
#pragma once

#include <string>

#include "pellix/http/router/context.h"

namespace brevane::restful {

struct API {
  std::string method;  // "GET", "PUT", "HEAD", "POST", "PATCH" or "DELETE"
  std::string path;    // under "/api", or "/public/api" when public
  pellix::http::router::HandlerFunc handler;
  bool is_public = false;
};

}  // namespace brevane::restful
