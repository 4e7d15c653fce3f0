// Failures as values: pellix::Error, pellix::Result<T> and the helpers around them.
//
// An error carries a message, an optional wrapped cause, an optional sentinel identity
// (compared with Is()), an optional kind that a generic layer can classify without
// knowing the sentinel (KindOf()), and an optional typed detail (DetailOf<T>()).
// Result<T> and Status are [[nodiscard]]: a dropped result warns, and the test build
// turns that warning into an error.
#pragma once

#include <any>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace pellix {

// What kind of failure an error is, for layers that answer many packages' errors the
// same way (an HTTP status, an RPC code). kNone: the error says nothing about its kind.
enum class Kind : std::uint8_t {
  kNone,
  kInvalid,          // the caller's input is wrong
  kNotFound,         // what was asked for does not exist
  kConflict,         // the state does not allow it now (exists already, busy, changed meanwhile)
  kPermission,       // the caller is known but not allowed
  kUnauthenticated,  // the caller is not known
  kUnavailable,      // a peer or resource is away; trying later may work
  kCanceled,         // the caller gave up
  kDeadline,         // time ran out
  kTooMany,          // a rate or count limit was reached
  kInternal,         // a fault of ours
};

// "invalid", "not found", ...; "" for kNone.
[[nodiscard]] std::string_view KindName(Kind kind);

// A sentinel is an error identity that callers compare against with Is().
// Declare one per failure a caller must recognise, at namespace scope, with its kind
// when a generic layer should be able to classify it:
//   inline constexpr pellix::Sentinel kUserNotFound{"user not found", pellix::Kind::kNotFound};
// Identity is the object's address, so two sentinels with the same text differ. A header's
// sentinel is `constexpr`: g++ makes a plain `inline const` one at run time, behind a guard
// checked by the start-up code of every file that includes the header.

class Sentinel {
 public:
  explicit constexpr Sentinel(std::string_view text, Kind kind = Kind::kNone) : text_(text), kind_(kind) {}
  Sentinel(const Sentinel&) = delete;
  Sentinel& operator=(const Sentinel&) = delete;
  constexpr std::string_view text() const { return text_; }
  constexpr Kind kind() const { return kind_; }

 private:
  std::string_view text_;
  Kind kind_;
};

// An error: a message, an optional wrapped cause, an optional sentinel identity or
// kind, an optional detail, and, for joined errors, the list of errors it combines.
class Error {
 public:
  // A plain error with a message and no identity.
  explicit Error(std::string message);
  // A plain error of a kind, with no identity: Error(Kind::kInvalid, "name is empty").
  Error(Kind kind, std::string message);
  // The sentinel itself, with its own text.
  Error(const Sentinel& sentinel);  // NOLINT(google-explicit-constructor): `return kNotFound;` reads well
  // A sentinel identity with a message of its own ("user 42: not found").
  Error(const Sentinel& sentinel, std::string message);

  // The full text: "outer: inner: innermost", joined errors "a; b".
  std::string message() const;
  // The text added at this level only.
  const std::string& text() const { return text_; }
  const Sentinel* sentinel() const { return sentinel_; }
  // The kind given at this level (the sentinel's, or the one passed in), or kNone.
  Kind kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }
  const std::vector<Error>& joined() const { return joined_; }
  // The detail attached at this level, or null.
  const std::any* detail() const { return detail_.get(); }

  friend Error Wrap(Error cause, std::string prefix);
  friend Error Wrap(Error cause, const Sentinel& sentinel, std::string prefix);
  friend Error Join(std::vector<Error> errors);
  template <typename D>
  friend Error WithDetail(Error err, D detail);

 private:
  Error() = default;
  std::string text_;
  const Sentinel* sentinel_ = nullptr;
  Kind kind_ = Kind::kNone;
  std::shared_ptr<const Error> cause_;
  std::vector<Error> joined_;
  std::shared_ptr<const std::any> detail_;
};

// "prefix: <cause>", keeping the cause recognisable through Is() and KindOf().
[[nodiscard]] Error Wrap(Error cause, std::string prefix);

// "prefix: <cause>" where the prefix level carries an identity and kind of its own, so
// Is() finds both the sentinel and what the cause is, and KindOf() gives the sentinel's
// kind: Wrap(db_err, kInternalCode, "create job error").
[[nodiscard]] Error Wrap(Error cause, const Sentinel& sentinel, std::string prefix);
// fmt-formatted Wrap: Wrapf(err, "open {}", path).
template <typename... Args>
[[nodiscard]] Error Wrapf(Error cause, fmt::format_string<Args...> f, Args&&... args) {
  return Wrap(std::move(cause), fmt::format(f, std::forward<Args>(args)...));
}

// A plain error from a format string.
template <typename... Args>
[[nodiscard]] Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Combines several errors into one whose text joins theirs with "; " and which
// Is() every one of them. Joining one error returns it unchanged.
[[nodiscard]] Error Join(std::vector<Error> errors);

// True when the error, one of its causes, or one of the errors it joins is the sentinel.
[[nodiscard]] bool Is(const Error& err, const Sentinel& sentinel);

// The kind of the outermost level that has one, walking causes and joined errors
// depth first; kNone when no level has a kind.
[[nodiscard]] Kind KindOf(const Error& err);

// Attaches a typed detail to the error's outermost level (replacing one of the same
// level): WithDetail(Error(kUniqueViolation, text), ServerState{"23505"}).
template <typename D>
[[nodiscard]] Error WithDetail(Error err, D detail) {
  err.detail_ = std::make_shared<const std::any>(std::move(detail));
  return err;
}

// The nearest detail of type D in the chain (outermost first, then causes and joined
// errors depth first), or null.
template <typename D>
[[nodiscard]] const D* DetailOf(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (const std::any* d = e->detail()) {
      if (const D* v = std::any_cast<D>(d)) return v;
    }
    for (const Error& j : e->joined()) {
      if (const D* v = DetailOf<D>(j)) return v;
    }
  }
  return nullptr;
}

// Common identities.
inline constexpr Sentinel kCanceled{"context canceled", Kind::kCanceled};
inline constexpr Sentinel kDeadlineExceeded{"context deadline exceeded", Kind::kDeadline};
inline constexpr Sentinel kNotFound{"not found", Kind::kNotFound};

// A value or the error that stopped it. It is std::expected<T, Error> in all but its
// [[nodiscard]], so every member and comparison of std::expected works on it.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  Result(const Base& other) : Base(other) {}        // NOLINT(google-explicit-constructor)
  Result(Base&& other) : Base(std::move(other)) {}  // NOLINT(google-explicit-constructor)
};

// Success or the error that stopped it.
using Status = Result<void>;

// Return-statement helpers: `return pellix::Fail(kNotFound);`, `return pellix::Ok();`
[[nodiscard]] inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
[[nodiscard]] inline std::unexpected<Error> Fail(const Sentinel& s) { return std::unexpected<Error>(Error(s)); }
template <typename... Args>
[[nodiscard]] std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Errorf(f, std::forward<Args>(args)...));
}
[[nodiscard]] inline Status Ok() { return {}; }

}  // namespace pellix

template <>
struct fmt::formatter<pellix::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const pellix::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};

#define PX_CONCAT_INNER_(a, b) a##b
#define PX_CONCAT_(a, b) PX_CONCAT_INNER_(a, b)

// Returns the error of a failed result from the enclosing function.
#define PX_TRY(expr)                                                        \
  do {                                                                      \
    auto&& px_try_result_ = (expr);                                         \
    if (!px_try_result_) return ::pellix::Fail(std::move(px_try_result_).error()); \
  } while (0)

// Declares or assigns `lhs` from a successful result, or returns its error.
//   PX_ASSIGN_OR_RETURN(auto conn, pool.Acquire(ctx));
#define PX_ASSIGN_OR_RETURN(lhs, expr) PX_ASSIGN_OR_RETURN_IMPL_(PX_CONCAT_(px_result_, __LINE__), lhs, expr)
#define PX_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)                  \
  auto tmp = (expr);                                                \
  if (!tmp) return ::pellix::Fail(std::move(tmp).error());          \
  lhs = std::move(*tmp)
