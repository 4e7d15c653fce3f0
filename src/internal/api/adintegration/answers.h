// The answer of the directory join's status row.
#pragma once

#include <string>

#include <boost/describe.hpp>

#include "pellix/http/router/answer.h"

namespace tavix::api::adintegration {

// How the console's join to the directory stands, and why it failed.
struct StatusAnswer {
  std::string status;
  std::string errorCode;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"status", "\"unknown\", \"unsupported\", \"enabled\", \"disabled\" or \"error\""},
                      {"errorCode",
                       "why the join failed (\"noPermissionToJoin\", \"dnsLookupFailed\" …); \"none\" when "
                       "it did not"}}};
  }
};
BOOST_DESCRIBE_STRUCT(StatusAnswer, (), (status, errorCode))

}  // namespace tavix::api::adintegration
