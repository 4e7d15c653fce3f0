// JSON on the wire, one idiom: every wire type maps to and from JSON through Boost.JSON's
// tag_invoke, declared beside the type and built from the field helpers below, which say
// per field whether it is always present, left out when empty, or written as null when
// absent (or empty). Times travel as RFC 3339 texts and ids as their canonical texts.
//
//   struct Share {
//     std::string id;                      // "id"
//     std::string name;                    // "name"
//     std::optional<std::int64_t> limit;   // "limit": null when absent
//     std::vector<std::string> tags;       // "tags": left out when empty
//     util::Time created;                  // "createdAt"
//   };
//   void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const Share& s) {
//     jsonwire::Writer(v).Always("id", s.id).Always("name", s.name).NullIfAbsent("limit", s.limit)
//         .OmitEmpty("tags", s.tags).Time("createdAt", s.created);
//   }
//   Share tag_invoke(const boost::json::value_to_tag<Share>&, const boost::json::value& v) {
//     Share s;
//     jsonwire::Reader(v).Get("id", s.id).Get("name", s.name).Get("limit", s.limit).Get("tags", s.tags)
//         .Time("createdAt", s.created);
//     return s;
//   }
//   boost::json::value out = boost::json::value_from(share);
//   PX_ASSIGN_OR_RETURN(Share in, jsonwire::DecodeText<Share>(body));   // the one exception boundary
//
// Reading is lenient the same way for every type: a member that is absent or null leaves
// the field alone; a member of the wrong kind fails the whole read, naming the key.
#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>
#include <boost/system/system_error.hpp>
#include <boost/uuid/uuid.hpp>

#include "brevane/pkg/util/rfc3339.h"
#include "pellix/error.h"

namespace brevane::jsonwire {

namespace detail {

// What went wrong, in words a client can read: the library's own errors carry the source
// file and line they were raised at, which is left out.
inline std::string Why(const std::exception& e) {
  if (const auto* se = dynamic_cast<const boost::system::system_error*>(&e)) return se->code().message();
  return e.what();
}

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Empty texts, lists and maps, zero numbers, false, and absent optionals.
template <typename T>
bool IsEmpty(const T& v) {
  if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return v == T{};
  }
}

}  // namespace detail

// Writes the members of one JSON object, in the order they are named.
class Writer {
 public:
  // Makes `v` an object (keeping members already there).
  explicit Writer(boost::json::value& v) : o_(v.is_object() ? v.get_object() : v.emplace_object()) {}
  explicit Writer(boost::json::object& o) : o_(o) {}

  // Always present; an absent optional is written as null.
  template <typename T>
  Writer& Always(std::string_view key, const T& v) {
    if constexpr (detail::IsOptional<T>::value) {
      return NullIfAbsent(key, v);
    } else {
      o_[key] = boost::json::value_from(v);
      return *this;
    }
  }
  // Left out when empty (see detail::IsEmpty).
  template <typename T>
  Writer& OmitEmpty(std::string_view key, const T& v) {
    if (detail::IsEmpty(v)) return *this;
    if constexpr (detail::IsOptional<T>::value) {
      o_[key] = boost::json::value_from(*v);
    } else {
      o_[key] = boost::json::value_from(v);
    }
    return *this;
  }
  // Always present: the value, or null when empty (see detail::IsEmpty), as for a list
  // that peers read as absent when it has no entries.
  template <typename T>
  Writer& NullIfEmpty(std::string_view key, const T& v) {
    if (detail::IsEmpty(v)) {
      o_[key] = nullptr;
      return *this;
    }
    return OmitEmpty(key, v);
  }
  // Always present: the value, or null when absent.
  template <typename T>
  Writer& NullIfAbsent(std::string_view key, const std::optional<T>& v) {
    if (v) {
      o_[key] = boost::json::value_from(*v);
    } else {
      o_[key] = nullptr;
    }
    return *this;
  }
  // An RFC 3339 text; with `omit_zero`, left out for the zero time.
  Writer& Time(std::string_view key, util::Time t, bool omit_zero = false) {
    if (omit_zero && t == util::Time{}) return *this;
    o_[key] = util::FormatRFC3339Nano(t);
    return *this;
  }
  // An RFC 3339 text, or null when absent.
  Writer& Time(std::string_view key, const std::optional<util::Time>& t) {
    if (t) return Time(key, *t);
    o_[key] = nullptr;
    return *this;
  }
  // An id as its canonical text ("8f0c…-…"); with `omit_nil`, left out for the nil id.
  Writer& Id(std::string_view key, const boost::uuids::uuid& id, bool omit_nil = false);

 private:
  boost::json::object& o_;
};

// Reads the members of one JSON object into fields. Throws std::invalid_argument naming
// the key on a member of the wrong kind (and when the value is no object): call it from a
// tag_invoke, and decode through Decode(), which turns that into an error.
class Reader {
 public:
  explicit Reader(const boost::json::value& v) : o_(AsObject(v)) {}

  // Absent or null leaves `out` alone; an optional field is set from any other value.
  template <typename T>
  Reader& Get(std::string_view key, T& out) {
    const boost::json::value* m = o_.if_contains(key);
    if (m == nullptr || m->is_null()) return *this;
    try {
      if constexpr (detail::IsOptional<T>::value) {
        out = boost::json::value_to<typename T::value_type>(*m);
      } else {
        out = boost::json::value_to<T>(*m);
      }
    } catch (const std::exception& e) {
      throw std::invalid_argument(std::string(key) + ": " + detail::Why(e));
    }
    return *this;
  }
  // An RFC 3339 text; absent or null leaves `out` alone.
  Reader& Time(std::string_view key, util::Time& out);
  Reader& Time(std::string_view key, std::optional<util::Time>& out);
  // An id from its canonical text; absent or null leaves `out` alone.
  Reader& Id(std::string_view key, boost::uuids::uuid& out);

 private:
  static const boost::json::object& AsObject(const boost::json::value& v);
  const boost::json::object& o_;
};

// Decodes a JSON value into T through its tag_invoke; failures become an invalid error.
template <typename T>
[[nodiscard]] pellix::Result<T> Decode(const boost::json::value& v) {
  try {
    return boost::json::value_to<T>(v);
  } catch (const std::exception& e) {
    return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, std::string("json: ") + detail::Why(e)));
  }
}

// Parses JSON text; a parse failure is an invalid error.
[[nodiscard]] pellix::Result<boost::json::value> Parse(std::string_view text);

// Parses the text, then decodes it.
template <typename T>
[[nodiscard]] pellix::Result<T> DecodeText(std::string_view text) {
  PX_ASSIGN_OR_RETURN(auto v, Parse(text));
  return Decode<T>(v);
}

}  // namespace brevane::jsonwire
