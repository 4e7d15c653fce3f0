// Column codecs: how record fields travel to and from PostgreSQL columns.
//
// Every codec gives a bound parameter (never SQL text) and reads a field back:
//   Codec<T>::Encode(value) -> database::Param
//   Codec<T>::Decode(field, value) -> Status
// Built in: bool, integers, double, std::string, Uuid, Time (with the zero time of
// year 1), std::optional<T> (NULL when absent), Json and RawJson (jsonb), Bytes
// (bytea), SliceString (a list of texts kept as one CSV record in a text column) and
// lists of uuids, texts and integers (array parameters for `= ANY($1)`).
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/json/value.hpp>
#include <boost/uuid/uuid.hpp>

#include "pellix/database/database.h"
#include "pellix/error.h"
#include "pellix/jsonlimit/jsonlimit.h"

namespace tavix::tvorm {

namespace db = pellix::database;

using Uuid = boost::uuids::uuid;
using Bytes = db::Bytes;

// Times are kept to the microsecond, as PostgreSQL keeps them; the range reaches the
// zero time (0001-01-01T00:00:00Z) that stands for "not set".
using Time = std::chrono::sys_time<std::chrono::microseconds>;
inline constexpr Time kZeroTime{std::chrono::sys_days{std::chrono::year{1} / 1 / 1}};
[[nodiscard]] inline bool IsZero(Time t) { return t == kZeroTime; }
// The current time, truncated to the microsecond.
[[nodiscard]] Time Now();

// The nil uuid, a new random (version 4) one, the canonical lower-case text, and
// parsing of the 36-character hyphenated text (either case; braces are refused).
inline constexpr Uuid kNilUuid{};
[[nodiscard]] Uuid NewUuid();
[[nodiscard]] std::string ToString(const Uuid& id);
[[nodiscard]] pellix::Result<Uuid> ParseUuid(std::string_view text);

// PostgreSQL timestamp text (any session time zone, offsets with seconds, "BC" years)
// to a time, and a time to the text sent as a parameter (UTC, "+00").
[[nodiscard]] pellix::Result<Time> ParseTimestamp(std::string_view text);
[[nodiscard]] std::string FormatTimestamp(Time t);

// JSON that is stored or passed on may nest this deep (objects and arrays); deeper
// documents are refused with "too deep". The toolkit's one limit, which the HTTP body
// reader and the log redaction hold too.
inline constexpr std::size_t kMaxJsonDepth = pellix::jsonlimit::kMaxDepth;
// boost::json::parse with that depth limit.
[[nodiscard]] boost::json::value ParseJson(std::string_view text, boost::system::error_code& ec);

// A JSON document kept in a jsonb column.
struct Json {
  boost::json::value value;
  bool operator==(const Json&) const = default;
};
// JSON text kept as the caller gave it (jsonb normalises spacing on the way back).
struct RawJson {
  std::string text;
  bool operator==(const RawJson&) const = default;
};

// A list of texts kept in one text column as one CSV record followed by a line feed;
// the empty list is the empty text. NULL is not a list: reading it fails.
struct SliceString {
  std::vector<std::string> items;
  bool operator==(const SliceString&) const = default;
};
inline constexpr pellix::Sentinel kNotText{"src value cannot cast to string"};
[[nodiscard]] std::string EncodeCsvRecord(const std::vector<std::string>& fields);
[[nodiscard]] pellix::Result<std::vector<std::string>> DecodeCsvRecord(std::string_view text);

// The value a field holds while it is not set: the zero time for times, T{} otherwise.
template <typename T>
[[nodiscard]] T ZeroValue() {
  if constexpr (std::is_same_v<T, Time>) {
    return kZeroTime;
  } else {
    return T{};
  }
}

template <typename T, typename = void>
struct Codec;

namespace detail {
[[nodiscard]] pellix::Error DecodeError(const db::Field& f, std::string_view what);
[[nodiscard]] pellix::Result<std::int64_t> ParseInt(const db::Field& f);
[[nodiscard]] db::Param ArrayParam(const std::vector<std::string>& items);
}  // namespace detail

// A NULL column reads as the zero value of a plain field (false, 0, "", the nil uuid,
// the zero time), as rows of outer joins need; NULL list columns are refused.
template <>
struct Codec<bool> {
  static db::Param Encode(bool v) { return db::Param(v); }
  static pellix::Status Decode(const db::Field& f, bool& v) {
    if (f.IsNull()) {
      v = false;
      return pellix::Ok();
    }
    PX_ASSIGN_OR_RETURN(v, f.Bool());
    return pellix::Ok();
  }
};

template <typename T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static db::Param Encode(T v) { return db::Param(v); }
  static pellix::Status Decode(const db::Field& f, T& v) {
    if (f.IsNull()) {
      v = 0;
      return pellix::Ok();
    }
    PX_ASSIGN_OR_RETURN(auto n, detail::ParseInt(f));
    if (n < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        n > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
      return pellix::Fail(detail::DecodeError(f, "integer out of range"));
    }
    v = static_cast<T>(n);
    return pellix::Ok();
  }
};
// bigint columns hold unsigned 64-bit values in their two's-complement form.
template <>
struct Codec<std::uint64_t> {
  static db::Param Encode(std::uint64_t v) { return db::Param(static_cast<long long>(v)); }
  static pellix::Status Decode(const db::Field& f, std::uint64_t& v) {
    if (f.IsNull()) {
      v = 0;
      return pellix::Ok();
    }
    PX_ASSIGN_OR_RETURN(auto n, detail::ParseInt(f));
    v = static_cast<std::uint64_t>(n);
    return pellix::Ok();
  }
};

template <>
struct Codec<double> {
  static db::Param Encode(double v) { return db::Param(v); }
  static pellix::Status Decode(const db::Field& f, double& v) {
    if (f.IsNull()) {
      v = 0;
      return pellix::Ok();
    }
    PX_ASSIGN_OR_RETURN(v, f.Double());
    return pellix::Ok();
  }
};

template <>
struct Codec<std::string> {
  static db::Param Encode(const std::string& v) { return db::Param(v); }
  static pellix::Status Decode(const db::Field& f, std::string& v) {
    v = std::string(f.Text());  // "" for NULL
    return pellix::Ok();
  }
};

// Parameters only.
template <>
struct Codec<std::string_view> {
  static db::Param Encode(std::string_view v) { return db::Param(v); }
};

template <>
struct Codec<Uuid> {
  static db::Param Encode(const Uuid& v) { return db::Param(ToString(v)); }
  static pellix::Status Decode(const db::Field& f, Uuid& v);
};

template <>
struct Codec<Time> {
  static db::Param Encode(Time v) { return db::Param(FormatTimestamp(v)); }
  static pellix::Status Decode(const db::Field& f, Time& v);
};

template <>
struct Codec<Json> {
  static db::Param Encode(const Json& v);
  static pellix::Status Decode(const db::Field& f, Json& v);
};

template <>
struct Codec<RawJson> {
  static db::Param Encode(const RawJson& v) { return db::Param(v.text); }
  static pellix::Status Decode(const db::Field& f, RawJson& v) {
    v.text = std::string(f.Text());
    return pellix::Ok();
  }
};

template <>
struct Codec<Bytes> {
  static db::Param Encode(const Bytes& v) { return db::Param(v); }
  static pellix::Status Decode(const db::Field& f, Bytes& v) {
    PX_ASSIGN_OR_RETURN(v, f.Blob());
    return pellix::Ok();
  }
};

template <>
struct Codec<SliceString> {
  static db::Param Encode(const SliceString& v) { return db::Param(EncodeCsvRecord(v.items)); }
  static pellix::Status Decode(const db::Field& f, SliceString& v);
};

// Lists as array parameters: `WHERE id = ANY($1)`.
template <>
struct Codec<std::vector<Uuid>> {
  static db::Param Encode(const std::vector<Uuid>& v);
  static pellix::Status Decode(const db::Field& f, std::vector<Uuid>& v);
};
template <>
struct Codec<std::vector<std::string>> {
  static db::Param Encode(const std::vector<std::string>& v) { return detail::ArrayParam(v); }
};
template <>
struct Codec<std::vector<std::int64_t>> {
  static db::Param Encode(const std::vector<std::int64_t>& v) { return db::Param(v); }
};

// NULL when absent.
template <typename T>
struct Codec<std::optional<T>> {
  static db::Param Encode(const std::optional<T>& v) { return v ? Codec<T>::Encode(*v) : db::Param(nullptr); }
  static pellix::Status Decode(const db::Field& f, std::optional<T>& v) {
    if (f.IsNull()) {
      v.reset();
      return pellix::Ok();
    }
    T inner{};
    PX_TRY(Codec<T>::Decode(f, inner));
    v = std::move(inner);
    return pellix::Ok();
  }
};

// The parameter of any value that has a codec.
template <typename T>
[[nodiscard]] db::Param Bind(const T& v) {
  return Codec<std::decay_t<T>>::Encode(v);
}
[[nodiscard]] inline db::Param Bind(const char* v) { return db::Param(v); }

}  // namespace tavix::tvorm
