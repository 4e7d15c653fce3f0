// Reading the records of the simulator's state leniently: a member that is absent or of
// another type reads as its fallback, so that a hand-edited state never stops the
// firmware's picture of it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json.hpp>

namespace tavsim::fwstorage {

inline const boost::json::array* Array(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_array() ? &v->as_array() : nullptr;
}

inline std::string Str(const boost::json::object& o, std::string_view key, std::string_view fallback = "") {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string(fallback);
}

// A count from 0 (a negative or non-numeric value reads as the fallback).
inline std::uint64_t Num(const boost::json::object& o, std::string_view key, std::uint64_t fallback = 0) {
  const auto* v = o.if_contains(key);
  if (!v) return fallback;
  if (v->is_uint64()) return v->as_uint64();
  if (v->is_int64() && v->as_int64() >= 0) return static_cast<std::uint64_t>(v->as_int64());
  if (v->is_double() && v->as_double() >= 0) return static_cast<std::uint64_t>(v->as_double());
  return fallback;
}

inline bool Flag(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_bool() && v->as_bool();
}

}  // namespace tavsim::fwstorage
