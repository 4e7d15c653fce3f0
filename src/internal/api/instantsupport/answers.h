// The answers of the instant-support rows, as the handlers write them (the API document's
// schemas are made from these records).
#pragma once

#include <string>
#include <vector>

#include <boost/describe.hpp>
#include <boost/json/object.hpp>

#include "pellix/http/router/answer.h"

namespace tavix::api::instantsupport {

// One problem a detector found.
struct IssueAnswer {
  std::string key;
  boost::json::object parameters;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"key", "the detector's issue key; DELETE /api/v2/instant-support-issues/{key} marks it submitted"},
                      {"parameters", "what the detector recorded of the problem (its own members)"}}};
  }
};
BOOST_DESCRIBE_STRUCT(IssueAnswer, (), (key, parameters))

struct IssuesAnswer {
  std::vector<IssueAnswer> issues;
};
BOOST_DESCRIBE_STRUCT(IssuesAnswer, (), (issues))

}  // namespace tavix::api::instantsupport
