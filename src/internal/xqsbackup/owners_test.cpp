// The profile of a task's owner: the stored user with the identity
// service's fields merged in, the stored columns alone when the identity service has no
// answer, and a failure only when the user row cannot be read.
#include "internal/xqsbackup/owners.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/model/modeltest/modeltest.h"
#include "pkg/tvorm/orm.h"

namespace tavix::xqsbackup {
namespace {

using ::testing::HasSubstr;

// SetUp inserts a row for kAda only. kNobody differs in the last two digits and stands for a
// well-formed id without a row.
constexpr std::string_view kAda = "6b1f8f0e-4d3a-4c11-9a55-0d1f6a2b3c01";
constexpr std::string_view kNobody = "6b1f8f0e-4d3a-4c11-9a55-0d1f6a2b3c99";

class OwnerProfilesTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // Removes a row left by an earlier test, so that the insert cannot collide on the id and each
    // test starts from the same columns.
    Exec("DELETE FROM users WHERE id = $1::uuid", std::string(kAda));
    Exec("INSERT INTO users (id, username, status) VALUES ($1::uuid, 'ada', 'deactivated')", std::string(kAda));
  }
  // Dereferences the parse result unchecked, so pass only valid literals.
  static Uuid Id(std::string_view text) { return *tvorm::ParseUuid(text); }
  // The user name and the status differ from the stored row on purpose, so that a test can tell
  // which side won the merge.
  static model::TavosUser Identity() {
    model::TavosUser u;
    u.username = "ada.console";
    u.first_name = "Ada";
    u.last_name = "Lovelace";
    u.full_name = "Ada Lovelace";
    u.email = "ada@example.com";
    u.avatar_sso_path = "https://sso.example/ada.png";
    u.sso_id = "sso-ada";
    u.user_status = "active";
    return u;
  }
};

TEST_F(OwnerProfilesTest, StoredUserWithTheIdentityFieldsMergedIn) {
  std::vector<std::string> asked;
  auto owners = NewOwnerProfiles(Db(), [&](const std::string& id) -> pellix::Result<model::TavosUser> {
    asked.push_back(id);
    return Identity();
  });
  auto got = owners->OwnerProfile(Id(kAda));
  ASSERT_TRUE(got) << got.error().message();
  // The stored name "ada" stays although the service says "ada.console", while the status goes the
  // other way: "active" replaces the stored "deactivated". The remaining fields are empty in the
  // row and come from the service.
  EXPECT_EQ(*got, (TaskConfigUser{.sso_id = "sso-ada",
                                             .username = "ada",
                                             .full_name = "Ada Lovelace",
                                             .first_name = "Ada",
                                             .last_name = "Lovelace",
                                             .email = "ada@example.com",
                                             .avatar = "https://sso.example/ada.png",
                                             .status = "active"}));
  // One call, with the id in the same lower-case text form as the literal.
  EXPECT_EQ(asked, std::vector<std::string>{std::string(kAda)});
}

TEST_F(OwnerProfilesTest, WithoutAnIdentityAnswerOnlyTheStoredColumns) {
  // Fields not named here keep their defaults, so the comparisons also prove that no identity
  // field slipped in.
  const TaskConfigUser stored{.username = "ada", .status = "deactivated"};
  auto failing = NewOwnerProfiles(Db(), [](const std::string&) -> pellix::Result<model::TavosUser> {
    return pellix::Fail(pellix::Error(pellix::Kind::kUnavailable, "identity service down"));
  });
  auto got = failing->OwnerProfile(Id(kAda));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, stored);
  // nullptr becomes an empty std::function, which takes the branch that skips the service; the
  // failing one above is called and its error ignored. Both must give the same profile.
  auto without = NewOwnerProfiles(Db(), nullptr)->OwnerProfile(Id(kAda));
  ASSERT_TRUE(without) << without.error().message();
  EXPECT_EQ(*without, stored);
}

TEST_F(OwnerProfilesTest, AMissingUserRowFails) {
  bool asked = false;
  auto owners = NewOwnerProfiles(Db(), [&](const std::string&) -> pellix::Result<model::TavosUser> {
    asked = true;
    return Identity();
  });
  auto got = owners->OwnerProfile(Id(kNobody));
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), HasSubstr(fmt::format("get user {}", kNobody)));
  // The added "get user" text must not hide the cause: callers can still recognise a missing row
  // by its sentinel.
  EXPECT_TRUE(pellix::Is(got.error(), tvorm::kRecordNotFound));
  // The row read fails before the identity step, so the callback must not have run.
  EXPECT_FALSE(asked);
}

}  // namespace
}  // namespace tavix::xqsbackup
