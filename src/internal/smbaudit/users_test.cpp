#include "internal/smbaudit/users.h"

#include <gtest/gtest.h>

#include "internal/model/modeltest/modeltest.h"
#include "pellix/testing/matchers.h"

namespace tavix::smbaudit {
namespace {

using pellix::testing::ErrorIs;
using pellix::testing::IsOkAndHolds;

class UserDirectoryTest : public model::modeltest::MigratedTest {};

// A share refusal or a sign-in names the account as the client typed it; the file servers
// take any case of it, and so does the look-up of its console user.
TEST_F(UserDirectoryTest, ANameIsFoundInAnyCaseTheExactSpellingFirst) {
  Exec("DELETE FROM users");
  Exec("INSERT INTO users (id, username) VALUES ('11111111-1111-4111-8111-111111111111', 'bob'), "
       "('22222222-2222-4222-8222-222222222222', 'Olive'), ('33333333-3333-4333-8333-333333333333', 'olive')");
  DBUserDirectory users(Db(), nullptr, osext::AccountFiles("/nonexistent/"));
  const std::vector<std::pair<std::string, std::string>> cases{
      {"bob", "11111111-1111-4111-8111-111111111111"},
      {"BOB", "11111111-1111-4111-8111-111111111111"},
      {"Bob", "11111111-1111-4111-8111-111111111111"},
      {"Olive", "22222222-2222-4222-8222-222222222222"},  // two spellings (rows older than the rule): the exact one
      {"olive", "33333333-3333-4333-8333-333333333333"},
      {"OLIVE", "22222222-2222-4222-8222-222222222222"},  // neither is exact: the first by id
  };
  for (const auto& [name, id] : cases) EXPECT_THAT(users.GetDBUserIDByUsername(name), IsOkAndHolds(id)) << name;
  EXPECT_THAT(users.GetDBUserIDByUsername("bobby"), ErrorIs(pellix::kNotFound));
}

}  // namespace
}  // namespace tavix::smbaudit
