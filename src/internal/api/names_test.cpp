#include "internal/api/names.h"

#include <gtest/gtest.h>

#include "internal/model/modeltest/modeltest.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api {
namespace {

class Users : public zulmgo::helper::UsersGetter {
 public:
  pellix::Result<zulmgo::helper::UserList> GetAllUsersWithCache() const override { return GetUsers(""); }
  pellix::Result<zulmgo::helper::UserList> GetUsers(std::string_view) const override {
    return std::make_shared<const std::vector<model::TavosUser>>(users);
  }
  std::vector<model::TavosUser> users;
};

class OwnerNames : public model::modeltest::MigratedTest {};

// The NFS account is named "NFS User" with the nil id, whatever identity users exist, and
// even when an identity user had taken that account name.
TEST_F(OwnerNames, HoldTheNFSUser) {
  Exec("DELETE FROM users");
  const model::Uuid ann = tvorm::NewUuid();
  Exec("INSERT INTO users (id, username) VALUES ($1::uuid, 'ann-sys')", tvorm::ToString(ann));
  Users identity;
  identity.users.push_back(
      model::TavosUser{.id = ann, .username = "ann", .first_name = "Ann", .full_name = "Ann Lee", .last_name = "Lee"});
  identity.users.push_back(model::TavosUser{
      .id = tvorm::NewUuid(), .username = "nfsnobody", .first_name = "Not", .full_name = "Not Me", .last_name = "Me"});
  auto names = UserFullNameMap(pellix::Context::Background(), identity, *Db(), "nfsnobody");
  ASSERT_TRUE(names) << names.error().message();
  const model::UserFullName nfs{.id = tvorm::kNilUuid, .first_name = "NFS", .last_name = "User", .full_name = "NFS User"};
  EXPECT_EQ(names->at("nfsnobody"), nfs);
  EXPECT_EQ(names->at("ann").full_name, "Ann Lee");
  EXPECT_EQ(names->at("ann-sys").full_name, "Ann Lee");

  auto without = UserFullNameMap(pellix::Context::Background(), identity, *Db(), "");
  ASSERT_TRUE(without);
  EXPECT_EQ(without->at("nfsnobody").full_name, "Not Me");
}

}  // namespace
}  // namespace tavix::api
