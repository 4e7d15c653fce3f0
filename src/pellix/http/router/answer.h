// Answer records: described structs a handler fills and writes as its JSON answer, so that
// the answer's schema is made from the record it writes (as a request's from the record
// it binds, see schema.h).
//
//   struct ItemAnswer {
//     std::string id;
//     std::optional<std::int64_t> size;   // left out when empty
//     static pellix::http::router::BodyRules Rules() { return {.about = {{"size", "bytes"}}}; }
//   };
//   BOOST_DESCRIBE_STRUCT(ItemAnswer, (), (id, size))
//   c.JSON(200, ToAnswer(item));
//
// Keys are the members' JSON names (JSONName, or the record's `names`), in the order the
// record declares them. Every member that is not std::optional is always there (the
// schema requires it); an optional one is left out when it holds nothing. A Nullable<T>
// member is always there, null when it holds nothing.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/describe.hpp>
#include <boost/json.hpp>
#include <boost/mp11/algorithm.hpp>

#include "pellix/http/router/schema.h"

namespace pellix::http::router {

// A member that is always written: its value, or null.
template <typename T>
struct Nullable {
  std::optional<T> value;
};

namespace answer_detail {

template <typename T>
struct IsNullable : std::false_type {};
template <typename T>
struct IsNullable<Nullable<T>> : std::true_type {};

template <typename T>
std::string KeyOf(const BodyRules& rules, const char* member) {
  for (const auto& [m, key] : rules.names) {
    if (m == member) return std::string(key);
  }
  return JSONName(member);
}

template <typename T>
BodyRules RulesOf() {
  if constexpr (schema_detail::HasRules<T>) {
    return T::Rules();
  } else {
    return {};
  }
}

}  // namespace answer_detail

template <typename T>
boost::json::object AnswerSchemaOf();

template <typename T>
boost::json::value ToAnswer(const T& v);

namespace answer_detail {

template <typename T>
boost::json::object MemberSchema() {
  using namespace schema_detail;
  if constexpr (boost::describe::has_describe_members<T>::value) {
    return AnswerSchemaOf<T>();
  } else if constexpr (IsOptional<T>::value) {
    return MemberSchema<typename T::value_type>();
  } else if constexpr (IsNullable<T>::value) {
    using V = typename decltype(std::declval<T>().value)::value_type;
    return {{"anyOf", boost::json::array{MemberSchema<V>(), boost::json::object{{"type", "null"}}}}};
  } else if constexpr (IsVector<T>::value) {
    return {{"type", "array"}, {"items", MemberSchema<typename T::value_type>()}};
  } else if constexpr (IsStringMap<T>::value) {
    return {{"type", "object"}, {"additionalProperties", MemberSchema<typename T::mapped_type>()}};
  } else {
    return SchemaOf<T>();
  }
}

}  // namespace answer_detail

template <typename T>
boost::json::object AnswerSchemaOf() {
  namespace json = boost::json;
  static_assert(boost::describe::has_describe_members<T>::value, "an answer record is a described struct");
  const BodyRules rules = answer_detail::RulesOf<T>();
  json::object props;
  json::array required;
  boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public | boost::describe::mod_inherited>>([&](auto d) {
    using M = std::remove_cvref_t<decltype(std::declval<T&>().*d.pointer)>;
    const std::string key = answer_detail::KeyOf<T>(rules, d.name);
    json::object s = answer_detail::MemberSchema<M>();
    for (const auto& [member, values] : rules.allowed) {
      if (member != key) continue;
      json::array e;
      for (auto x : values) e.emplace_back(x);
      s["enum"] = std::move(e);
    }
    for (const auto& [member, text] : rules.about) {
      if (member == key) s["description"] = text;
    }
    if (!schema_detail::IsOptional<M>::value) required.emplace_back(key);
    props[key] = std::move(s);
  });
  json::object out{{"type", "object"}, {"properties", std::move(props)}};
  if (!required.empty()) out["required"] = std::move(required);
  return out;
}

namespace answer_detail {

// The JSON keys of a record's members in their order, worked out once a type (a record
// written for every item of a long list asks its rules nothing again).
template <typename T>
const std::vector<std::string>& KeysOf() {
  static const std::vector<std::string> keys = [] {
    const BodyRules rules = RulesOf<T>();
    std::vector<std::string> out;
    boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public | boost::describe::mod_inherited>>(
        [&](auto d) { out.push_back(KeyOf<T>(rules, d.name)); });
    return out;
  }();
  return keys;
}

}  // namespace answer_detail

template <typename T>
boost::json::value ToAnswer(const T& v) {
  namespace json = boost::json;
  using namespace schema_detail;
  if constexpr (boost::describe::has_describe_members<T>::value) {
    const std::vector<std::string>& keys = answer_detail::KeysOf<T>();
    json::object o(keys.size());
    std::size_t i = 0;
    boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public | boost::describe::mod_inherited>>([&](auto d) {
      using M = std::remove_cvref_t<decltype(std::declval<T&>().*d.pointer)>;
      const auto& member = v.*d.pointer;
      const std::string& key = keys[i++];
      if constexpr (IsOptional<M>::value) {
        if (!member) return;
        o[key] = ToAnswer(*member);
      } else {
        o[key] = ToAnswer(member);
      }
    });
    return o;
  } else if constexpr (IsOptional<T>::value) {
    return v ? ToAnswer(*v) : json::value(nullptr);
  } else if constexpr (answer_detail::IsNullable<T>::value) {
    return v.value ? ToAnswer(*v.value) : json::value(nullptr);
  } else if constexpr (IsVector<T>::value) {
    json::array a;
    a.reserve(v.size());
    for (const auto& e : v) a.push_back(ToAnswer(e));
    return a;
  } else if constexpr (IsStringMap<T>::value) {
    json::object o;
    for (const auto& [k, e] : v) o[k] = ToAnswer(e);
    return o;
  } else if constexpr (std::is_same_v<T, bool>) {
    return json::value(v);
  } else if constexpr (std::is_integral_v<T> || std::is_floating_point_v<T>) {
    return json::value(v);
  } else if constexpr (std::is_convertible_v<T, std::string_view>) {
    return json::value(json::string_view(std::string_view(v)));
  } else {
    // json::value, json::object and json::array as they are.
    return json::value(v);
  }
}

}  // namespace pellix::http::router
