// The answers of the user-state rows, as the handlers write them (the API document's
// schemas are made from these records).
#pragma once

#include <map>
#include <string>

#include <boost/describe.hpp>
#include <boost/json/value.hpp>

#include "pellix/http/router/answer.h"

namespace tavix::api::userstate {

// Every value the caller has stored, by its key.
struct StatesAnswer {
  std::map<std::string, boost::json::value> values;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"values", "each stored key with the JSON value it was given (any kind of value)"}}};
  }
};
BOOST_DESCRIBE_STRUCT(StatesAnswer, (), (values))

// One stored value.
struct StateAnswer {
  boost::json::value value;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"value", "the JSON value as it was stored (any kind of value)"}}};
  }
};
BOOST_DESCRIBE_STRUCT(StateAnswer, (), (value))

}  // namespace tavix::api::userstate
