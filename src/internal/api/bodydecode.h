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
#include "pellix/http/http.h"
#include "pellix/http/router/context.h"
#include "pellix/http/router/schema.h"

namespace tavix::api::bodies {

namespace detail {
using pellix::http::router::schema_detail::IsOptional;
using pellix::http::router::schema_detail::IsStringMap;
using pellix::http::router::schema_detail::IsVector;
}  // namespace detail

namespace detail {

template <bool Lenient, typename T>
pellix::Status DecodeMembers(const boost::json::value& v, T& out);

// What is wrong with `v` for a T, in words that follow a member's name ("is no text"),
// or empty when it fits; a member record's own failures come back whole ("json: ...").
template <bool Lenient, typename T>
std::string Fit(const boost::json::value& v, T& out) {
  namespace json = boost::json;
  if constexpr (boost::describe::has_describe_members<T>::value) {
    if (!v.is_object()) return "is no object";
    auto st = DecodeMembers<Lenient>(v, out);
    return st ? std::string() : st.error().message();
  } else if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    typename T::value_type inner{};
    std::string why = Fit<Lenient>(v, inner);
    if (why.empty()) out = std::move(inner);
    return why;
  } else if constexpr (IsVector<T>::value) {
    if (!v.is_array()) return "is no list";
    T list;
    for (const json::value& e : v.as_array()) {
      typename T::value_type item{};
      std::string why = Fit<Lenient>(e, item);
      if (!why.empty()) return why.starts_with("json: ") ? why : "holds a value that " + why;
      list.push_back(std::move(item));
    }
    out = std::move(list);
    return {};
  } else if constexpr (IsStringMap<T>::value) {
    if (!v.is_object()) return "is no object";
    T map;
    for (const auto& [k, e] : v.as_object()) {
      typename T::mapped_type item{};
      std::string why = Fit<Lenient>(e, item);
      if (!why.empty()) return why.starts_with("json: ") ? why : "holds a value that " + why;
      map.emplace(std::string(k), std::move(item));
    }
    out = std::move(map);
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_bool()) return "is no bool";
    out = v.as_bool();
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    // Whole numbers only: 1.0 or "1" is no integer here.
    if (!v.is_int64() && !v.is_uint64()) return "is no integer";
    try {
      out = v.to_number<T>();
    } catch (const std::exception&) {
      return "is out of range";
    }
    return {};
  } else if constexpr (std::is_convertible_v<T, std::string_view> && std::is_assignable_v<T&, std::string>) {
    if (!v.is_string()) return "is no text";
    out = std::string(v.as_string());
    return {};
  } else if constexpr (std::is_same_v<T, json::value>) {
    out = v;
    return {};
  } else if constexpr (std::is_same_v<T, json::object>) {
    if (!v.is_object()) return "is no object";
    out = v.as_object();
    return {};
  } else {
    try {
      out = json::value_to<T>(v);
    } catch (const std::exception& e) {
      return std::string("does not fit: ") + e.what();
    }
    return {};
  }
}

template <bool Lenient, typename T>
pellix::Status DecodeMembers(const boost::json::value& v, T& out) {
  if (!v.is_object()) return pellix::Failf("json: the body is no object");
  const boost::json::object& o = v.as_object();
  std::string failure;
  boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>([&](auto d) {
    if (!failure.empty()) return;
    const boost::json::value* m = pellix::http::router::detail::FindFold(o, d.name);
    if (m == nullptr || m->is_null()) return;
    std::string why = Fit<Lenient>(*m, out.*d.pointer);
    if (why.empty()) return;
    if constexpr (Lenient) {
      out.*d.pointer = std::remove_cvref_t<decltype(out.*d.pointer)>{};
    } else {
      failure = why.starts_with("json: ") ? why : "json: " + pellix::http::router::JSONName(d.name) + " " + why;
    }
  });
  if (!failure.empty()) return pellix::Failf("{}", failure);
  return pellix::Ok();
}

}  // namespace detail

// Fills the described record `out` from the object `v`. A failure names the member as
// the body writes it: "json: the body is no object", "json: quota is no integer",
// "json: slotIds holds a value that is no text".
template <typename T>
pellix::Status Decode(const boost::json::value& v, T& out) {
  static_assert(boost::describe::has_describe_members<T>::value, "Decode fills a described record");
  return detail::DecodeMembers<false>(v, out);
}

// As Decode, for the handlers that have always taken what fits and passed over the rest:
// a member of the wrong kind (in a record it holds too) keeps its default. Only a body
// that is no object fails.
template <typename T>
pellix::Status DecodeLenient(const boost::json::value& v, T& out) {
  static_assert(boost::describe::has_describe_members<T>::value, "DecodeLenient fills a described record");
  return detail::DecodeMembers<true>(v, out);
}

// The object with, of keys equal but for letter case, only the last one (in the objects
// it holds too): for the handlers whose bodies have always let the last such key win.
inline boost::json::object LastKeysWin(const boost::json::object& o) {
  boost::json::object out;
  for (const auto& kv : o) {
    for (auto it = out.begin(); it != out.end(); ++it) {
      if (pellix::http::EqualFold(it->key(), kv.key())) {
        out.erase(it);
        break;
      }
    }
    out[kv.key()] = kv.value().is_object() ? boost::json::value(LastKeysWin(kv.value().as_object())) : kv.value();
  }
  return out;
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
