#include "internal/api/names.h"

#include "pkg/tvorm/codec.h"

namespace tavix::api {

model::UserFullName NFSUserFullName() {
  return model::UserFullName{.id = tvorm::kNilUuid, .first_name = "NFS", .last_name = "User", .full_name = "NFS User"};
}

pellix::Result<model::NameMap> UserFullNameMap(const pellix::Context& ctx, const zulmgo::helper::UsersGetter& identity,
                                              pellix::database::Service& db, std::string_view nfs_user) {
  PX_ASSIGN_OR_RETURN(auto names, zulmgo::helper::GetUserFullNameMap(identity));
  PX_ASSIGN_OR_RETURN(auto by_id, zulmgo::helper::GetIDUserFullNameMap(identity));
  PX_ASSIGN_OR_RETURN(auto rows, db.Query(ctx, "SELECT id::text, username FROM users"));
  for (const auto& row : rows) {
    auto id = tvorm::ParseUuid(row[0].Text());
    if (!id) continue;
    if (auto it = by_id.find(*id); it != by_id.end()) names[std::string(row[1].Text())] = it->second;
  }
  if (!nfs_user.empty()) names[std::string(nfs_user)] = NFSUserFullName();
  return names;
}

}  // namespace tavix::api
