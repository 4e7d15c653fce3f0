#include "internal/api/caller.h"

namespace tavix::api {

pellix::Result<AuthUser> StorageAndCaller(pellix::http::router::Context& c, const std::function<bool()>& storage_ready) {
  if (storage_ready && !storage_ready()) {
    pellix::Error err(kStorageNotReady);
    c.InternalError(err);
    return pellix::Fail(err);
  }
  return ParseAuthUser(c);
}

pellix::Result<std::string> UserNameByID(const pellix::Context& ctx, pellix::database::Service& db,
                                         const std::string& unique_id) {
  PX_ASSIGN_OR_RETURN(auto row, db.QueryRow(ctx, "SELECT username FROM users WHERE id = $1::uuid", unique_id));
  if (!row) return pellix::Fail(pellix::Error(pellix::kNotFound, "user not found"));
  return std::string((*row)[0].Text());
}

pellix::Result<std::string> CallerUserName(pellix::http::router::Context& c, pellix::database::Service& db,
                                           const pellix::logger::LoggerPtr& log, const AuthUser& u) {
  auto name = UserNameByID(c.Req.ctx, db, u.unique_id);
  if (name) return name;
  if (!pellix::Is(name.error(), pellix::kNotFound)) {
    log->Error("get user err: {}", name.error());
    c.InternalError(name.error());
    return name;
  }
  pellix::Error err(kAccessProhibited, "access prohibited: unknown user");
  log->Warn("get user err: {}", err);
  c.Forbidden();
  return pellix::Fail(err);
}

}  // namespace tavix::api
