// The answers of the testing rows, as the handlers write them (the API document's schemas
// are made from these records).
#pragma once

#include <string>
#include <vector>

#include <boost/describe.hpp>
#include <boost/json/object.hpp>

#include "pellix/http/router/answer.h"

namespace tavix::api::testingapi {

// A system event of one kind, its members filled with made-up values.
struct FakeEventAnswer {
  std::string name;
  boost::json::object data;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"name", "the event's name, as POST /api/testing/system-events takes it"},
                      {"data", "the event's members with made-up values, in the event's JSON form"}}};
  }
};
BOOST_DESCRIBE_STRUCT(FakeEventAnswer, (), (name, data))

struct FakeEventsAnswer {
  std::vector<FakeEventAnswer> events;
};
BOOST_DESCRIBE_STRUCT(FakeEventsAnswer, (), (events))

}  // namespace tavix::api::testingapi
