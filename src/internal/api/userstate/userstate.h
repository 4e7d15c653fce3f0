// The interface state of the signed-in user on the daemon's router: every value, one
// value by key, storing, deleting one key and deleting all, over the user-state store.
// The store's limits (key and value sizes, keys per user) answer 400 with its text.
//
//   api::Handlers h = userstate::Handlers(std::make_shared<const userstate::Deps>(deps));
#pragma once

#include <memory>

#include <boost/describe.hpp>
#include <boost/json/value.hpp>

#include "internal/api/filters.h"
#include "internal/api/register.h"
#include "internal/userstate/userstate.h"
#include "pellix/http/router/schema.h"
#include "pellix/required.h"

namespace tavix::api::userstate {

// The body of a state's write.
struct SetStateReq {
  boost::json::value value;
  static pellix::http::router::BodyRules Rules() {
    return {.required = {"value"},
            .about = {{"value", "the state's value, any JSON value (null too); missing: 400 \"invalid request body\""}}};
  }
};
BOOST_DESCRIBE_STRUCT(SetStateReq, (), (value))

// Required: filters, store (Check, when the routes are built).
struct Deps {
  std::shared_ptr<const Filters> filters;  // the answers and their log
  std::shared_ptr<tavix::userstate::Manager> store;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("api::userstate::Deps", {PX_MEMBER(filters), PX_MEMBER(store)});
  }
};

// ("userstate", "GetAllState"), ("userstate", "GetState"), ("userstate", "SetState"),
// ("userstate", "DeleteState") and ("userstate", "DeleteAllState").
[[nodiscard]] api::Handlers Handlers(std::shared_ptr<const Deps> deps);

}  // namespace tavix::api::userstate
