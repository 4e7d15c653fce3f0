/*
 * Checks RequireMembers and MustHave together through a sample struct that has one member of each
 * supported kind: handle, function, raw pointer and optional. Each table row builds the struct
 * with chosen gaps, runs Check and passes the same Status on to MustHave.
 */
#include "pellix/required.h"

#include <functional>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

namespace pellix {
namespace {

struct Deps {
  std::shared_ptr<int> db;
  std::function<void()> on_done;
  int* raw = nullptr;
  std::optional<int> limit;
  [[nodiscard]] Status Check() const {
    // PX_MEMBER reads this->m, so the list has to be built inside a member function. Its order is
    // the order of names in the message.
    return RequireMembers("thing::Deps", {PX_MEMBER(db), PX_MEMBER(on_done), PX_MEMBER(raw), PX_MEMBER(limit)});
  }
};

TEST(RequiredMembers, EveryUnsetMemberIsNamedWithItsStruct) {
  int x = 0;
  const struct {
    const char* name;
    Deps deps;
    const char* message;  // empty: passes
  } cases[] = {
      {"all set", {std::make_shared<int>(1), [] {}, &x, 3}, ""},
      {"a null handle", {nullptr, [] {}, &x, 3}, "thing::Deps.db is required"},
      {"an empty function and a null pointer", {std::make_shared<int>(1), nullptr, nullptr, 3},
       "thing::Deps.on_done, thing::Deps.raw are required"},
      {"an empty optional", {std::make_shared<int>(1), [] {}, &x, std::nullopt}, "thing::Deps.limit is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = c.deps.Check();
    if (std::string(c.message).empty()) {
      EXPECT_TRUE(st);
      EXPECT_NO_THROW(MustHave(st));
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), kMissingDependency));
    // A substring match leaves room for the text that Wrap and the sentinel may add around the
    // names.
    EXPECT_NE(st.error().message().find(c.message), std::string::npos) << st.error().message();
    EXPECT_THROW(MustHave(st), MissingDependency);
  }
}

}  // namespace
}  // namespace pellix
