// Request records read member by member under their JSON names, for handlers whose
// bodies have always matched keys exactly as written (the wire names of
// pellix::http::router::JSONName: "storagePoolId", "lunIds").
//
//   struct HostGroupReq {
//     std::optional<std::string> name;
//     std::optional<std::vector<std::string>> lunIds;
//     static pellix::http::router::BodyRules Rules() { return {.about = {{"name", "the group's name"}}}; }
//   };
//   BOOST_DESCRIBE_STRUCT(HostGroupReq, (), (name, lunIds))
//
//   ReadMembers(jsonwire::Reader(v), req);      // a member of the wrong kind throws, naming its key
//   ReadMembersLenient(body_object, req);       // a member of the wrong kind is left alone
//   ReadMembersChecked(body_object, req);       // false for a member of the wrong kind
//
// (the last two from pellix/http/router/members.h).
//
// The record is then both what the handler reads and what the API reference shows
// (pellix::http::router::SchemaOf), so a member added to it appears in both.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/describe.hpp>
#include <boost/json.hpp>
#include <boost/mp11/algorithm.hpp>

#include "brevane/pkg/jsonwire/jsonwire.h"
#include "pellix/http/router/members.h"
#include "pellix/http/router/schema.h"

namespace tavix::api {

// Every described member of `out` through `r.Get` under its JSON name: absent or null
// leaves it alone; a member of the wrong kind throws std::invalid_argument naming the key
// (decode through jsonwire::Decode, which turns that into an error).
template <typename T>
brevane::jsonwire::Reader& ReadMembers(brevane::jsonwire::Reader&& r, T& out) {
  boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>(
      [&](auto d) { r.Get(pellix::http::router::JSONName(d.name), out.*d.pointer); });
  return r;
}

using pellix::http::router::ReadMembersChecked;
using pellix::http::router::ReadMembersLenient;

}  // namespace tavix::api
