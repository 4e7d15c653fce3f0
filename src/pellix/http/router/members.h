// Described request records read member by member under their JSON names (JSONName of
// schema.h), for handlers that read their bodies themselves: the record is both what the
// handler reads and what the API reference shows (SchemaOf), so a member added to it
// appears in both.
#pragma once

#include <optional>
#include <string>
#include <type_traits>

#include <boost/describe.hpp>
#include <boost/json.hpp>
#include <boost/mp11/algorithm.hpp>

#include "pellix/http/router/context.h"
#include "pellix/http/router/schema.h"

namespace pellix::http::router {

namespace members_detail {

// Every described member of `out` from `o` under its JSON name (`fold`: without regard
// to case); absent or null leaves it alone. A member of the wrong kind is left alone too
// and, with `stop`, ends the reading; false when one was met.
template <typename T>
bool ReadMembers(const boost::json::object& o, T& out, bool fold, bool stop) {
  bool ok = true;
  boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>([&](auto d) {
    if (!ok && stop) return;
    using M = std::remove_cvref_t<decltype(out.*d.pointer)>;
    const std::string key = JSONName(d.name);
    const boost::json::value* m = fold ? detail::FindFold(o, key) : o.if_contains(key);
    if (m == nullptr || m->is_null()) return;
    try {
      if constexpr (schema_detail::IsOptional<M>::value) {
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

}  // namespace members_detail

// Every described member of `out` from `o` under its JSON name, as handlers that take
// what fits and pass over the rest read their bodies: absent, null or of the wrong kind
// leaves the member alone.
// With `fold`, keys are matched without regard to case.
template <typename T>
void ReadMembersLenient(const boost::json::object& o, T& out, bool fold = false) {
  (void)members_detail::ReadMembers(o, out, fold, /*stop=*/false);
}

// Every described member of `out` from `o` under its JSON name, matched exactly
// (`fold`: without regard to case): absent or null leaves it alone; false for a member of
// the wrong kind (members before it may be set).
template <typename T>
[[nodiscard]] bool ReadMembersChecked(const boost::json::object& o, T& out, bool fold = false) {
  return members_detail::ReadMembers(o, out, fold, /*stop=*/true);
}

}  // namespace pellix::http::router
