#include "pkg/rollback/rollback.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavix::rollback {
namespace {

inline constexpr pellix::Sentinel kDriveBusy{"drive busy"};

// The message part of a captured line with its level: "[error] - text".
std::string Tail(const std::string& line) {
  auto at = line.find(" [");
  return line.substr(at + 1, line.size() - at - 2);
}

// Undo steps named by a letter; those listed in `failing` fail with "<letter> failed".
struct Steps {
  std::string ran;
  Fn Step(char name, bool fail = false) {
    return [this, name, fail]() -> pellix::Status {
      ran += name;
      if (fail) return pellix::Failf("{} failed", name);
      return pellix::Ok();
    };
  }
};

TEST(RollbackTest, RunsStepsNewestFirstAndLogsTheOutcomeOnce) {
  struct Case {
    std::string name;
    std::string collection_name;
    bool abort_on_error;
    std::string failing;
    std::string want_ran;
    std::string want_err;  // empty: success
    std::vector<std::string> want_log;
  };
  const std::vector<Case> cases = {
      {"all succeed", "create user (bob)", false, "", "cba", "",
       {"[info] - create user (bob): rollback successfully"}},
      {"all succeed without a name", "", false, "", "cba", "", {}},
      {"one fails, the rest still run", "create user (bob)", false, "b", "cba", "b failed",
       {"[error] - create user (bob): rollback err: b failed"}},
      {"two fail, joined in the order of failure", "create user (bob)", false, "ab", "cba", "b failed; a failed",
       {"[error] - create user (bob): rollback err: b failed; a failed"}},
      {"failure without a name", "", false, "c", "cba", "c failed", {"[error] - rollback err: c failed"}},
      {"abort on error stops at the failing step", "lock drive", true, "ab", "cb", "b failed",
       {"[error] - lock drive: rollback err: b failed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto capture = std::make_shared<pellix::logger::MemoryWriter>();
    auto undo = NewCollection({WithName(c.collection_name), WithAbortOnError(c.abort_on_error),
                               WithLogger(pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, capture))});
    Steps steps;
    for (char s : std::string("abc")) undo->Append(steps.Step(s, c.failing.find(s) != std::string::npos));

    auto st = undo->Rollback();
    EXPECT_EQ(steps.ran, c.want_ran);
    if (c.want_err.empty()) {
      EXPECT_TRUE(st.has_value());
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.want_err);
    }
    std::vector<std::string> log;
    for (const auto& line : capture->Lines()) log.push_back(Tail(line));
    EXPECT_EQ(log, c.want_log);
  }
}

TEST(RollbackTest, EmptyCollectionSucceedsAndNullStepsAreIgnored) {
  auto capture = std::make_shared<pellix::logger::MemoryWriter>();
  auto undo = NewCollection({WithName("take snapshot"),
                             WithLogger(pellix::logger::NewWithWriter(pellix::logger::Level::kInfo, capture))});
  undo->Append(nullptr);
  EXPECT_TRUE(undo->Rollback().has_value());
  ASSERT_EQ(capture->Lines().size(), 1u);
  EXPECT_EQ(Tail(capture->Lines()[0]), "[info] - take snapshot: rollback successfully");
}

TEST(RollbackTest, WithoutALoggerNothingIsLoggedAndANullLoggerLeavesItUnset) {
  auto capture = std::make_shared<pellix::logger::MemoryWriter>();
  auto log = pellix::logger::NewWithWriter(pellix::logger::Level::kTrace, capture);
  // A later null logger does not undo an earlier one.
  auto kept = NewCollection({WithLogger(log), WithLogger(nullptr), WithName("n")});
  (void)kept->Rollback();
  EXPECT_EQ(capture->Lines().size(), 1u);

  auto silent = NewCollection({WithName("n")});
  Steps steps;
  silent->Append(steps.Step('a', true));
  EXPECT_FALSE(silent->Rollback().has_value());
  EXPECT_EQ(capture->Lines().size(), 1u);
}

TEST(RollbackTest, JoinedErrorsKeepEachCauseRecognisable) {
  auto undo = NewCollection();
  undo->Append([] { return pellix::Status(pellix::Fail(kDriveBusy)); });
  undo->Append([] { return pellix::Status(pellix::Fail(pellix::kNotFound)); });
  auto st = undo->Rollback();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(pellix::Is(st.error(), kDriveBusy));
  EXPECT_TRUE(pellix::Is(st.error(), pellix::kNotFound));
  EXPECT_EQ(st.error().message(), "not found; drive busy");
}

TEST(RollbackTest, NestedCollectionIsUndoneAsAWholeInItsOwnOrder) {
  Steps steps;
  auto inner = NewCollection({WithName("encrypt drive")});
  inner->Append(steps.Step('x'));
  inner->Append(steps.Step('y'));
  auto outer = NewCollection();
  outer->Append(steps.Step('a'));
  outer->Append([inner] { return inner->Rollback(); });
  outer->Append(steps.Step('c'));
  EXPECT_TRUE(outer->Rollback().has_value());
  EXPECT_EQ(steps.ran, "cyxa");

  // The list is kept: a second call runs every step again.
  steps.ran.clear();
  EXPECT_TRUE(outer->Rollback().has_value());
  EXPECT_EQ(steps.ran, "cyxa");
}

}  // namespace
}  // namespace tavix::rollback
