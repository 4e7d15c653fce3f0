// Redaction of sensitive values before a JSON document is logged.
//
//   log->Debug("request body {}", redact::Run(body));
//
// Members whose key (lower-cased, blanks trimmed) names a secret are replaced by
// "REDACTED" at any depth, inside objects and lists. Whatever cannot be treated as a
// JSON object (a list, a number, text that is not JSON) comes out as
// "sensitive data redacted", so nothing unredacted ever leaves on failure.
#pragma once

#include <concepts>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

namespace pellix::logger::redact {

inline constexpr std::string_view kRedacted = "REDACTED";
inline constexpr std::string_view kSensitiveDataRedacted = "sensitive data redacted";

struct FilterOpts {
  std::set<std::string> extra_filters;       // added to the default names for one call
  std::set<std::string> replace_filter_set;  // used instead of the default names when override_set
  bool override_set = false;
};
using Option = std::function<void(FilterOpts&)>;

// Adds key names to the default set for one call.
Option WithExtraFilters(std::vector<std::string> names);
// Uses these key names instead of the default set.
Option WithFilterSet(std::vector<std::string> names);

// The default sensitive key names, lower case.
const std::set<std::string, std::less<>>& DefaultFilters();

// The redacted compact JSON of a JSON text (keys sorted, <>& escaped, numbers as doubles).
std::string Run(std::string_view json_text, const std::vector<Option>& options = {});
// The redacted compact JSON of a JSON value.
std::string Run(const boost::json::value& value, const std::vector<Option>& options = {});

// A URL query ("a=1&token=x") with the values of sensitive names replaced by "REDACTED";
// names are percent-decoded, lower-cased and trimmed before the comparison.
std::string Query(std::string_view raw_query, const std::vector<Option>& options = {});

// Free text (an error message) with the values of sensitive names replaced by
// "REDACTED": `name=value`, `name: value` and `"name":"value"` forms, the name matched
// case-insensitively as a whole word, the value up to the end of its quotes or the next
// blank, comma, semicolon, ampersand or closing bracket ("Bearer x" and "Basic x" whole).
std::string Text(std::string_view text, const std::vector<Option>& options = {});

// Any value Boost.JSON can convert (a header map, a record with a tag_invoke conversion).
template <typename T>
  requires(!std::convertible_to<const T&, std::string_view> && !std::same_as<T, boost::json::value>)
std::string Run(const T& value, const std::vector<Option>& options = {}) {
  try {
    return Run(boost::json::value_from(value), options);
  } catch (...) {
    return std::string(kSensitiveDataRedacted);
  }
}

}  // namespace pellix::logger::redact
