// Failures as values: pellix::Error, pellix::Result<T> and the helpers around them.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace pellix {

// A sentinel is an error identity that callers compare against with Is().
// Declare one per failure a caller must recognise, at namespace scope:
//   inline const pellix::Sentinel kUserNotFound{"user not found"};
// Identity is the object's address, so two sentinels with the same text differ.
class Sentinel {
 public:
  explicit constexpr Sentinel(std::string_view text) : text_(text) {}
  Sentinel(const Sentinel&) = delete;
  Sentinel& operator=(const Sentinel&) = delete;
  constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

// An error: a message, an optional wrapped cause, an optional sentinel identity,
// and, for joined errors, the list of errors it combines.
class Error {
 public:
  // A plain error with a message and no identity.
  explicit Error(std::string message);
  // The sentinel itself, with its own text.
  Error(const Sentinel& sentinel);  // NOLINT(google-explicit-constructor): `return kNotFound;` reads well
  // A sentinel identity with a message of its own ("user 42: not found").
  Error(const Sentinel& sentinel, std::string message);

  // The full text: "outer: inner: innermost", joined errors "a; b".
  std::string message() const;
  // The text added at this level only.
  const std::string& text() const { return text_; }
  const Sentinel* sentinel() const { return sentinel_; }
  const Error* cause() const { return cause_.get(); }
  const std::vector<Error>& joined() const { return joined_; }

  friend Error Wrap(Error cause, std::string prefix);
  friend Error Join(std::vector<Error> errors);

 private:
  Error() = default;
  std::string text_;
  const Sentinel* sentinel_ = nullptr;
  std::shared_ptr<const Error> cause_;
  std::vector<Error> joined_;
};

// "prefix: <cause>", keeping the cause recognisable through Is().
[[nodiscard]] Error Wrap(Error cause, std::string prefix);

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

// Common identities.
inline const Sentinel kCanceled{"context canceled"};
inline const Sentinel kDeadlineExceeded{"context deadline exceeded"};
inline const Sentinel kNotFound{"not found"};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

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
