// How deep the JSON that the system stores, passes on or logs may nest, and the parse
// options that hold it. Boost.JSON's own default (32 levels) refuses documents that users
// and peers legitimately send; beyond this limit a document is refused as "too deep".
//
//   boost::system::error_code ec;
//   auto v = pellix::jsonlimit::Parse(text, ec);
//   boost::json::stream_parser p({}, pellix::jsonlimit::Options());
#pragma once

#include <cstddef>
#include <string_view>

#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>

namespace pellix::jsonlimit {

// Levels of nested objects and arrays.
inline constexpr std::size_t kMaxDepth = 512;

[[nodiscard]] inline boost::json::parse_options Options() {
  boost::json::parse_options options;
  options.max_depth = kMaxDepth;
  return options;
}

// boost::json::parse with the limit.
[[nodiscard]] inline boost::json::value Parse(std::string_view text, boost::system::error_code& ec) {
  return boost::json::parse(text, ec, {}, Options());
}

}  // namespace pellix::jsonlimit
