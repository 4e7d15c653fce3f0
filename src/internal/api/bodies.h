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
#include "pellix/http/router/context.h"
#include "pellix/http/router/schema.h"

namespace tavix::api {

namespace bodies_detail {
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace bodies_detail

// Every described member of `out` through `r.Get` under its JSON name: absent or null
// leaves it alone; a member of the wrong kind throws std::invalid_argument naming the key
// (decode through jsonwire::Decode, which turns that into an error).
template <typename T>
brevane::jsonwire::Reader& ReadMembers(brevane::jsonwire::Reader&& r, T& out) {
  boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>(
      [&](auto d) { r.Get(pellix::http::router::JSONName(d.name), out.*d.pointer); });
  return r;
}

// Every described member of `out` from `o` under its JSON name, as handlers that take
// what fits and pass over the rest read their bodies: absent, null or of the wrong kind
// leaves the member alone.
// With `fold`, keys are matched without regard to case.
template <typename T>
void ReadMembersLenient(const boost::json::object& o, T& out, bool fold = false) {
  boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>([&](auto d) {
    using M = std::remove_cvref_t<decltype(out.*d.pointer)>;
    const std::string key = pellix::http::router::JSONName(d.name);
    const boost::json::value* m = fold ? pellix::http::router::detail::FindFold(o, key) : o.if_contains(key);
    if (m == nullptr || m->is_null()) return;
    try {
      if constexpr (bodies_detail::IsOptional<M>::value) {
        out.*d.pointer = boost::json::value_to<typename M::value_type>(*m);
      } else {
        out.*d.pointer = boost::json::value_to<M>(*m);
      }
    } catch (const std::exception&) {
      // Of the wrong kind: as if absent.
    }
  });
}

// Every described member of `out` from `o` under its JSON name, matched exactly
// (`fold`: without regard to case): absent or null leaves it alone; false for a member of
// the wrong kind (members before it may be set).
template <typename T>
[[nodiscard]] bool ReadMembersChecked(const boost::json::object& o, T& out, bool fold = false) {
  bool ok = true;
  boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>([&](auto d) {
    if (!ok) return;
    using M = std::remove_cvref_t<decltype(out.*d.pointer)>;
    const std::string key = pellix::http::router::JSONName(d.name);
    const boost::json::value* m = fold ? pellix::http::router::detail::FindFold(o, key) : o.if_contains(key);
    if (m == nullptr || m->is_null()) return;
    try {
      if constexpr (bodies_detail::IsOptional<M>::value) {
        out.*d.pointer = boost::json::value_to<typename M::value_type>(*m);
      } else {
        out.*d.pointer = boost::json::value_to<M>(*m);
      }
    } catch (const std::exception&) {
      ok = false;
    }
  });
  return ok;
}

}  // namespace tavix::api
