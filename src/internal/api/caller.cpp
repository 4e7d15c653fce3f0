#include "internal/api/caller.h"

namespace tavix::api {

pellix::Result<AuthUser> StorageAndCaller(pellix::http::router::Context& c, const std::function<bool()>& storage_ready) {
  if (storage_ready && !storage_ready()) {
    pellix::Error err("storage is not ready");
    c.InternalError(err);
    return pellix::Fail(err);
  }
  return ParseAuthUser(c);
}

pellix::Result<std::string> CallerUserName(pellix::http::router::Context& c, pellix::database::Service& db,
                                           const pellix::logger::LoggerPtr& log, const AuthUser& u) {
  auto row = db.QueryRow(c.Req.ctx, "SELECT username FROM users WHERE id = $1::uuid", u.unique_id);
  if (!row) {
    log->Error("get user err: {}", row.error());
    c.InternalError(row.error());
    return pellix::Fail(row.error());
  }
  if (!row->has_value()) {
    pellix::Error err(kAccessProhibited, "access prohibited: unknown user");
    log->Warn("get user err: {}", err);
    c.Forbidden();
    return pellix::Fail(err);
  }
  return std::string((**row)[0].Text());
}

}  // namespace tavix::api
