// Small text helpers shared by the readers of configurations and answers.
#pragma once

#include <algorithm>
#include <cctype>
#include <string_view>

#include <boost/json/value.hpp>

namespace tavix::pkg::rclone::detail {

// Equal regardless of ASCII case, as the daemon's member and parameter names are matched.
inline bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// What kind of JSON value this is, for messages.
inline std::string_view KindText(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "boolean";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "value";
}

}  // namespace tavix::pkg::rclone::detail
