// GoogleMock matchers for results and errors:
//   EXPECT_THAT(svc.Open(path), IsOk());
//   EXPECT_THAT(Parse("42"), IsOkAndHolds(42));
//   EXPECT_THAT(repo.Get(ctx, id), ErrorIs(tvorm::kRecordNotFound));
//   EXPECT_THAT(handler_result, KindIs(pellix::Kind::kConflict));
// ErrorIs and KindIs take a failed Result/Status or an Error; a successful result
// does not match them, and the failure text shows the error's message.
#pragma once

#include <expected>
#include <string>

#include <gmock/gmock.h>

#include "pellix/error.h"

namespace pellix::testing {

namespace matchers_internal {

inline const Error* ErrorOf(const Error& e) { return &e; }
template <typename T>
const Error* ErrorOf(const std::expected<T, Error>& r) {
  return r.has_value() ? nullptr : &r.error();
}

}  // namespace matchers_internal

MATCHER(IsOk, "succeeds") {
  if (arg.has_value()) return true;
  *result_listener << "failed with \"" << arg.error().message() << "\"";
  return false;
}

MATCHER_P(IsOkAndHolds, inner, std::string(negation ? "does not succeed" : "succeeds") + " with a matching value") {
  if (!arg.has_value()) {
    *result_listener << "failed with \"" << arg.error().message() << "\"";
    return false;
  }
  return ::testing::ExplainMatchResult(inner, *arg, result_listener);
}

// Matches an error (or failed result) that Is() the sentinel.
class ErrorIsMatcher {
 public:
  using is_gtest_matcher = void;
  explicit ErrorIsMatcher(const Sentinel& s) : sentinel_(&s) {}
  template <typename R>
  bool MatchAndExplain(const R& r, std::ostream* os) const {
    const Error* e = matchers_internal::ErrorOf(r);
    if (e == nullptr) {
      if (os) *os << "succeeded";
      return false;
    }
    if (os) *os << "failed with \"" << e->message() << "\"";
    return Is(*e, *sentinel_);
  }
  void DescribeTo(std::ostream* os) const { *os << "fails with \"" << sentinel_->text() << "\""; }
  void DescribeNegationTo(std::ostream* os) const { *os << "does not fail with \"" << sentinel_->text() << "\""; }

 private:
  const Sentinel* sentinel_;
};
inline ErrorIsMatcher ErrorIs(const Sentinel& s) { return ErrorIsMatcher(s); }

// Matches an error (or failed result) whose KindOf() is the kind.
class KindIsMatcher {
 public:
  using is_gtest_matcher = void;
  explicit KindIsMatcher(Kind k) : kind_(k) {}
  template <typename R>
  bool MatchAndExplain(const R& r, std::ostream* os) const {
    const Error* e = matchers_internal::ErrorOf(r);
    if (e == nullptr) {
      if (os) *os << "succeeded";
      return false;
    }
    if (os) *os << "failed with \"" << e->message() << "\" of kind \"" << KindName(KindOf(*e)) << "\"";
    return KindOf(*e) == kind_;
  }
  void DescribeTo(std::ostream* os) const { *os << "fails with an error of kind \"" << KindName(kind_) << "\""; }
  void DescribeNegationTo(std::ostream* os) const { *os << "does not fail with kind \"" << KindName(kind_) << "\""; }

 private:
  Kind kind_;
};
inline KindIsMatcher KindIs(Kind k) { return KindIsMatcher(k); }

}  // namespace pellix::testing
