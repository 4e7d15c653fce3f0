// The JSON Schema of a request record that BindBody decodes: its members (by their JSON
// names), their types, and what the record says of them beyond its types (which members a
// request must carry, the values a text member may take, a sentence per member).
//
// A record declares the extra facts with a static member function:
//
//   struct FolderReq {
//     std::string folder;
//     static pellix::http::router::BodyRules Rules() { return {.required = {"folder"}}; }
//   };
//   BOOST_DESCRIBE_STRUCT(FolderReq, (), (folder))
//
// so a member added to the record appears in the schema without any other edit.
#pragma once

#include <cctype>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/describe.hpp>
#include <boost/json.hpp>
#include <boost/mp11/algorithm.hpp>

namespace pellix::http::router {

struct BodyRules {
  // JSON names (as JSONName gives them) of the members a request must carry.
  std::vector<std::string_view> required;
  // The values a member may take.
  std::vector<std::pair<std::string_view, std::vector<std::string_view>>> allowed;
  // A sentence on a member.
  std::vector<std::pair<std::string_view, std::string_view>> about;
  // The JSON name of a member (by its C++ name) whose JSONName is not its key, for
  // records read by a decoder of their own.
  std::vector<std::pair<std::string_view, std::string_view>> names;
};

// The member's name as clients write it: BindBody matches keys without regard to case,
// and the documents spell them in lower camel case ("MaxSnapshots" → "maxSnapshots",
// "URLPath" → "urlPath", "Id" → "id").
inline std::string JSONName(std::string_view member) {
  std::string out(member);
  std::size_t upper = 0;
  while (upper < out.size() && std::isupper(static_cast<unsigned char>(out[upper]))) ++upper;
  // Of a run of capitals before a lower-case letter, the last starts the next word.
  std::size_t lower_to = upper;
  if (upper > 1 && upper < out.size() && std::islower(static_cast<unsigned char>(out[upper]))) lower_to = upper - 1;
  for (std::size_t i = 0; i < lower_to; ++i) out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  return out;
}

namespace schema_detail {

template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsStringMap : std::false_type {};
template <typename V, typename C, typename A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {};

template <typename T>
concept HasRules = requires {
  { T::Rules() } -> std::convertible_to<BodyRules>;
};

}  // namespace schema_detail

template <typename T>
boost::json::object SchemaOf();

namespace schema_detail {

template <typename T>
boost::json::object DescribedSchema() {
  namespace json = boost::json;
  BodyRules rules;
  if constexpr (HasRules<T>) rules = T::Rules();
  json::object props;
  json::array required;
  boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>([&](auto d) {
    using M = std::remove_cvref_t<decltype(std::declval<T&>().*d.pointer)>;
    std::string name = JSONName(d.name);
    for (const auto& [member, key] : rules.names) {
      if (member == d.name) name = std::string(key);
    }
    json::object s = SchemaOf<M>();
    for (const auto& [member, values] : rules.allowed) {
      if (member != name) continue;
      json::array e;
      for (auto v : values) e.emplace_back(v);
      s["enum"] = std::move(e);
    }
    for (const auto& [member, text] : rules.about) {
      if (member == name) s["description"] = text;
    }
    props[name] = std::move(s);
  });
  for (auto r : rules.required) required.emplace_back(r);
  json::object out{{"type", "object"}, {"properties", std::move(props)}};
  if (!required.empty()) out["required"] = std::move(required);
  return out;
}

}  // namespace schema_detail

template <typename T>
boost::json::object SchemaOf() {
  namespace json = boost::json;
  using namespace schema_detail;
  if constexpr (boost::describe::has_describe_members<T>::value) {
    return DescribedSchema<T>();
  } else if constexpr (std::is_same_v<T, bool>) {
    return {{"type", "boolean"}};
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    // A 32-bit unsigned value (a mode, a progress count) passes 2^31: int64 holds it.
    return {{"type", "integer"}, {"minimum", 0}, {"format", sizeof(T) >= 4 ? "int64" : "int32"}};
  } else if constexpr (std::is_integral_v<T>) {
    return {{"type", "integer"}, {"format", sizeof(T) > 4 ? "int64" : "int32"}};
  } else if constexpr (std::is_floating_point_v<T>) {
    return {{"type", "number"}};
  } else if constexpr (std::is_convertible_v<T, std::string_view>) {
    return {{"type", "string"}};
  } else if constexpr (IsOptional<T>::value) {
    return SchemaOf<typename T::value_type>();
  } else if constexpr (IsVector<T>::value) {
    return {{"type", "array"}, {"items", SchemaOf<typename T::value_type>()}};
  } else if constexpr (IsStringMap<T>::value) {
    return {{"type", "object"}, {"additionalProperties", SchemaOf<typename T::mapped_type>()}};
  } else if constexpr (std::is_same_v<T, json::object>) {
    return {{"type", "object"}};
  } else if constexpr (std::is_same_v<T, json::array>) {
    return {{"type", "array"}};
  } else {
    // json::value and anything else value_to decodes: any JSON value.
    return {};
  }
}

}  // namespace pellix::http::router
