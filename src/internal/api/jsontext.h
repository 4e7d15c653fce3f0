// Answers written as JSON text directly, for the routes that write many entries (a
// listing page, search hits): the bytes are what serializing the same values as JSON
// trees gives, without building the trees.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavix::api {

// `s` as a quoted JSON string, escaped as the JSON serializer escapes: quote, backslash
// and control characters; every other byte (UTF-8 or not) as it is.
void AppendJSONString(std::string& out, std::string_view s);
// A decimal integer.
void AppendJSONInt(std::string& out, std::int64_t n);
void AppendJSONUint(std::string& out, std::uint64_t n);

}  // namespace tavix::api
