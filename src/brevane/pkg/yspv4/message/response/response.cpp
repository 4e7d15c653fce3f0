/*
 * Builds responses and reads the code and error text out of received ones. Both values live among
 * the header's extra entries, so the readers first allow for a message without a header, then for
 * an absent entry or one of another kind.
 */
#include "brevane/pkg/yspv4/message/response/response.h"

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

namespace brevane::yspv4::message::response {
namespace {

namespace json = boost::json;

// A received JSON value in its plain text form: texts unquoted, numbers shortest.
std::string Plain(const json::value& v) {
  switch (v.kind()) {
    case json::kind::string:
      return std::string(v.get_string());
    case json::kind::int64:
      return fmt::format("{}", v.get_int64());
    case json::kind::uint64:
      return fmt::format("{}", v.get_uint64());
    case json::kind::double_:
      return fmt::format("{}", v.get_double());
    case json::kind::bool_:
      return v.get_bool() ? "true" : "false";
    case json::kind::null:
      return "<nil>";
    default:
      // Only arrays and objects get here; they are written as JSON text.
      return json::serialize(v);
  }
}

}  // namespace

std::optional<std::int64_t> Response::ReturnCode() const {
  return Header() ? TruncatedInteger(Header()->Extra("errorCode")) : std::nullopt;
}

std::string Response::ErrorMessage() const {
  const auto* error = Header() ? Header()->Extra("error") : nullptr;
  if (error == nullptr) return {};
  if (error->is_string()) return std::string(error->get_string());
  if (!error->is_array()) return {};
  std::string out = "[";
  for (const auto& element : error->get_array()) {
    if (out.size() > 1) out += ' ';
    out += Plain(element);
  }
  return out + "]";
}

// Replaces an existing entry of that key. The message must have a header, as the pointer is used
// unchecked.
void Response::SetHeader(std::string_view key, json::value value) { Header()->Add(key, std::move(value)); }

Response New(std::string id, std::int64_t error_code, std::string_view error_text) {
  // WithID runs after New has filled in a fresh id and replaces it with the request's.
  Response r(yspv4::New(kResponse, {WithID(std::move(id))}));
  r.Header()->Add("errorCode", error_code);
  r.Header()->Add("error", json::string(error_text));
  return r;
}

}  // namespace brevane::yspv4::message::response
