/*
 * Checks that identity, kind, text and typed detail survive wrapping, joining and conversion
 * between result types. Parse is the source of failures, and Twice and Check pass them on through
 * the two propagation macros. The sentinels at namespace scope are shared by the tests, which
 * compare them by address and not by text. KindOf is checked with a table of cases, the rest with
 * direct expectations.
 */
#include "pellix/error.h"

#include <gtest/gtest.h>

namespace pellix {
namespace {

const Sentinel kTestMissing{"missing"};
const Sentinel kTestOther{"missing"};  // same text, different identity

// Gives one outcome for each path the macros must carry: an empty input fails with a sentinel, "x"
// fails with a formatted message that has no identity, and other input yields its length.
Result<int> Parse(std::string_view s) {
  if (s.empty()) return Fail(kTestMissing);
  if (s == "x") return Failf("bad value {:?}", s);
  return static_cast<int>(s.size());
}

Result<int> Twice(std::string_view s) {
  // The macro expands to several statements, so that n stays in scope after it; it can't be the
  // unbraced body of an if. For "abc" n is 3 and the result 6.
  PX_ASSIGN_OR_RETURN(int n, Parse(s));
  return n * 2;
}

Status Check(std::string_view s) {
  // The length is dropped and only a failure leaves here, its error moved from a Result<int> into
  // a Status.
  PX_TRY(Parse(s));
  return Ok();
}

TEST(ErrorTest, WrapKeepsIdentityAndPrefixesText) {
  Error e = Wrap(Wrap(kTestMissing, "read config"), "start");
  EXPECT_EQ(e.message(), "start: read config: missing");
  EXPECT_TRUE(Is(e, kTestMissing));
  EXPECT_FALSE(Is(e, kTestOther));
  // Equal text isn't enough: an error built from a string holds no sentinel address to compare.
  EXPECT_FALSE(Is(Error("missing"), kTestMissing));
}

TEST(ErrorTest, WrapWithAnIdentityOfItsOwnKeepsTheCauseAndGivesItsKind) {
  // Errors point to their sentinel, so it has static storage and doesn't end with the block.
  static const Sentinel kBusy{"busy", Kind::kConflict};
  Error e = Wrap(Error(kTestMissing, "row 3 missing"), kBusy, "drive busy");
  EXPECT_EQ(e.message(), "drive busy: row 3 missing");
  EXPECT_EQ(e.text(), "drive busy");
  EXPECT_TRUE(Is(e, kBusy));
  EXPECT_TRUE(Is(e, kTestMissing));
  EXPECT_EQ(KindOf(e), Kind::kConflict);
  // The cause has a kind too, but KindOf stops at the outer level, which took kConflict from
  // kBusy.
  EXPECT_EQ(KindOf(Wrap(Error(Kind::kNotFound, "gone"), kBusy, "drive busy")), Kind::kConflict);
}

// A header's sentinels are made by the compiler, not by start-up code (a sentinel that
// is only `const` is not usable in a constant expression, and g++ makes it at run time
// behind a guard in every file that includes the header): a static constructor of
// another file may read them.
constinit const Sentinel* const kCanceledAtCompileTime = &kCanceled;
// Evaluated while compiling, so these lines stop the build if the header's sentinels are no longer
// usable as constants.
static_assert(kNotFound.text() == "not found" && kNotFound.kind() == Kind::kNotFound);
static_assert(kDeadlineExceeded.kind() == Kind::kDeadline);

TEST(ErrorTest, HeaderSentinelsAreConstantsWithOneIdentity) {
  // The same object as every other file's: Is() compares addresses.
  EXPECT_EQ(kCanceledAtCompileTime, &kCanceled);
  EXPECT_TRUE(Is(Error(*kCanceledAtCompileTime), kCanceled));
  EXPECT_FALSE(Is(Error(kCanceled), kDeadlineExceeded));
  EXPECT_EQ(KindOf(Error(kCanceled)), Kind::kCanceled);
}

TEST(ErrorTest, SentinelWithOwnMessage) {
  Error e(kTestMissing, "user 42 missing");
  EXPECT_EQ(e.message(), "user 42 missing");
  // The new level has the text "lookup 42" and no sentinel, so Is finds the identity one step
  // down, in the cause.
  EXPECT_TRUE(Is(Wrapf(e, "lookup {}", 42), kTestMissing));
}

TEST(ErrorTest, JoinTextAndIdentity) {
  Error j = Join({Error("a"), Wrap(kTestMissing, "b"), Error("c")});
  EXPECT_EQ(j.message(), "a; b: missing; c");
  // The sentinel sits below the second joined error, so the search has to go into a joined error
  // and then along its causes.
  EXPECT_TRUE(Is(j, kTestMissing));
  EXPECT_TRUE(Is(Wrap(j, "outer"), kTestMissing));
  EXPECT_EQ(Join({Error("only")}).message(), "only");
}

TEST(ErrorTest, PropagationMacros) {
  EXPECT_EQ(Twice("abc").value(), 6);
  EXPECT_TRUE(Is(Twice("").error(), kTestMissing));
  // The quotes come from the {:?} format in Parse, which prints a string in its escaped, quoted
  // form.
  EXPECT_EQ(Twice("x").error().message(), "bad value \"x\"");
  EXPECT_TRUE(Check("ok").has_value());
  EXPECT_FALSE(Check("").has_value());
}

TEST(ErrorTest, FormatsWithFmt) {
  EXPECT_EQ(fmt::format("failed: {}", Wrap(Error("boom"), "step")), "failed: step: boom");
}

const Sentinel kTestGone{"gone", Kind::kNotFound};
const Sentinel kTestTaken{"taken", Kind::kConflict};

TEST(ErrorTest, KindOfWalksTheChain) {
  struct Case {
    const char* name;
    Error err;
    Kind want;
  };
  // Levels without a kind are passed over, not taken as the answer. In the joined case "a" has
  // none, so the search moves on to kTestTaken and returns kConflict before it gets to kTestGone.
  const Case cases[] = {
      {"plain error has no kind", Error("boom"), Kind::kNone},
      {"sentinel without kind", Error(kTestMissing), Kind::kNone},
      {"sentinel's kind", Error(kTestGone), Kind::kNotFound},
      {"sentinel with own message keeps kind", Error(kTestGone, "user 7 gone"), Kind::kNotFound},
      {"kind without identity", Error(Kind::kInvalid, "name is empty"), Kind::kInvalid},
      {"wrapped twice", Wrap(Wrap(kTestTaken, "insert"), "create share"), Kind::kConflict},
      {"outermost kind wins", Wrap(Error(Kind::kPermission, "denied"), "x"), Kind::kPermission},
      {"first joined error with a kind", Join({Error("a"), Error(kTestTaken), Error(kTestGone)}), Kind::kConflict},
      {"joined inside a wrap", Wrap(Join({Error("a"), Wrap(kTestGone, "b")}), "c"), Kind::kNotFound},
      {"toolkit deadline", Wrap(kDeadlineExceeded, "wait"), Kind::kDeadline},
      {"toolkit canceled", Error(kCanceled), Kind::kCanceled},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KindOf(c.err), c.want) << c.name;
  }
}

TEST(ErrorTest, KindNames) {
  EXPECT_EQ(KindName(Kind::kNone), "");
  EXPECT_EQ(KindName(Kind::kNotFound), "not found");
  EXPECT_EQ(KindName(Kind::kTooMany), "too many");
}

struct TestDetail {
  int code;
};
struct OtherDetail {
  std::string text;
};

// A detail stays on the level it was attached to. Wrapf adds a level without one, so DetailOf
// finds the 23 by stepping down to the cause.
TEST(ErrorTest, DetailTravelsThroughWrapsAndJoins) {
  Error base = WithDetail(Error(kTestTaken, "duplicate"), TestDetail{23});
  Error wrapped = Wrapf(base, "insert {}", "row");
  ASSERT_NE(DetailOf<TestDetail>(wrapped), nullptr);
  EXPECT_EQ(DetailOf<TestDetail>(wrapped)->code, 23);
  EXPECT_EQ(DetailOf<OtherDetail>(wrapped), nullptr) << "another type does not match";
  EXPECT_EQ(DetailOf<TestDetail>(Error("plain")), nullptr);
  EXPECT_EQ(wrapped.message(), "insert row: duplicate") << "the detail does not change the text";
  EXPECT_TRUE(Is(wrapped, kTestTaken));

  // The outermost detail of a type wins over an inner one.
  Error outer = WithDetail(Wrap(base, "outer"), TestDetail{7});
  EXPECT_EQ(DetailOf<TestDetail>(outer)->code, 7);
  EXPECT_EQ(DetailOf<TestDetail>(Join({Error("a"), base}))->code, 23);

  // Copies share the detail; the original is unchanged by a later WithDetail on a copy.
  Error copy = WithDetail(base, OtherDetail{"x"});
  // WithDetail changes its by-value argument, so base still holds its TestDetail while the copy's
  // has been replaced.
  EXPECT_EQ(DetailOf<OtherDetail>(base), nullptr);
  EXPECT_EQ(DetailOf<OtherDetail>(copy)->text, "x");
}

TEST(ErrorTest, ResultConvertsFromAndToExpected) {
  std::expected<int, Error> e = std::unexpected(Error(kTestGone));
  // Goes through the constructor that Result adds for its std::expected base, and the error keeps
  // its identity.
  Result<int> r = e;
  EXPECT_TRUE(Is(r.error(), kTestGone));
  Result<long> widened = Result<int>(5);
  EXPECT_EQ(widened.value(), 5);
  std::expected<int, Error> back = Twice("ab");
  EXPECT_EQ(back.value(), 4);
  Status st = Check("");
  EXPECT_FALSE(st.has_value());
  // A default-made Status is a success, which is what Ok() relies on.
  EXPECT_TRUE(Status{}.has_value());
}

}  // namespace
}  // namespace pellix
