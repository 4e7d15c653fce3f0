// Decoding a request body into the described record a handler binds, with the rules the
// hand-read bodies of these routes always had:
//   - keys are matched without regard to case (an exact match wins), unknown keys ignored;
//   - a member that is absent or null keeps its default (an optional one stays empty);
//   - a member of the wrong type fails the decoding, and the handler answers with the
//     refusal it gives any other unusable body.
// The record's members, types and Rules() make the route's body schema in the API
// reference (pellix/http/router/schema.h).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/describe.hpp>
#include <boost/json.hpp>
#include <boost/mp11/algorithm.hpp>

#include "pellix/error.h"
#include "pellix/http/router/context.h"
#include "pellix/http/router/schema.h"

namespace tavix::api::bodies {

namespace detail {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsStringMap : std::false_type {};
template <typename V, typename C, typename A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {};

}  // namespace detail

template <typename T>
pellix::Status Decode(const boost::json::value& v, T& out) {
  namespace json = boost::json;
  try {
    if constexpr (boost::describe::has_describe_members<T>::value) {
      if (!v.is_object()) return pellix::Failf("json: cannot decode {} into an object", json::serialize(v));
      const json::object& o = v.as_object();
      pellix::Status st = pellix::Ok();
      boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>([&](auto d) {
        if (!st) return;
        const json::value* m = pellix::http::router::detail::FindFold(o, d.name);
        if (m == nullptr || m->is_null()) return;
        st = Decode(*m, out.*d.pointer);
        if (!st) st = pellix::Failf("json: {}: {}", pellix::http::router::JSONName(d.name), st.error().message());
      });
      return st;
    } else if constexpr (detail::IsOptional<T>::value) {
      if (v.is_null()) {
        out.reset();
        return pellix::Ok();
      }
      typename T::value_type inner{};
      PX_TRY(Decode(v, inner));
      out = std::move(inner);
      return pellix::Ok();
    } else if constexpr (detail::IsVector<T>::value) {
      if (!v.is_array()) return pellix::Failf("json: cannot decode {} into a list", json::serialize(v));
      T list;
      for (const json::value& e : v.as_array()) {
        typename T::value_type item{};
        PX_TRY(Decode(e, item));
        list.push_back(std::move(item));
      }
      out = std::move(list);
      return pellix::Ok();
    } else if constexpr (detail::IsStringMap<T>::value) {
      if (!v.is_object()) return pellix::Failf("json: cannot decode {} into an object", json::serialize(v));
      T map;
      for (const auto& [k, e] : v.as_object()) {
        typename T::mapped_type item{};
        PX_TRY(Decode(e, item));
        map.emplace(std::string(k), std::move(item));
      }
      out = std::move(map);
      return pellix::Ok();
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!v.is_bool()) return pellix::Failf("json: {} is no bool", json::serialize(v));
      out = v.as_bool();
      return pellix::Ok();
    } else if constexpr (std::is_integral_v<T>) {
      // Whole numbers only: 1.0 or "1" is no integer here.
      if (!v.is_int64() && !v.is_uint64()) return pellix::Failf("json: {} is no integer", json::serialize(v));
      out = v.to_number<T>();
      return pellix::Ok();
    } else if constexpr (std::is_convertible_v<T, std::string_view> && std::is_assignable_v<T&, std::string>) {
      if (!v.is_string()) return pellix::Failf("json: {} is no text", json::serialize(v));
      out = std::string(v.as_string());
      return pellix::Ok();
    } else {
      out = json::value_to<T>(v);
      return pellix::Ok();
    }
  } catch (const std::exception& e) {
    return pellix::Failf("json: {}", e.what());
  }
}

// Whether the object carries `key` (matched as Decode matches it) with a value other than null.
inline bool Has(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = pellix::http::router::detail::FindFold(o, key);
  return v != nullptr && !v->is_null();
}

// Decodes and then runs the record's Validate(), where it has one.
template <typename T>
pellix::Status Bind(const boost::json::value& v, T& out) {
  PX_TRY(Decode(v, out));
  return pellix::http::router::Validate(out);
}

}  // namespace tavix::api::bodies
