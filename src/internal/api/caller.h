// The caller of a legacy route as a user of this daemon: the user name its users table
// gives the signed-in console user.
#pragma once

#include <functional>
#include <string>

#include "internal/api/failures.h"
#include "pellix/database/database.h"
#include "pellix/http/router/context.h"
#include "pellix/logger/logger.h"

namespace tavix::api {

// No pool is provisioned yet (the first seconds after a start, or a console without
// one): a state that passes, answered 503.
inline constexpr pellix::Sentinel kStorageNotReady{"storage is not ready", pellix::Kind::kUnavailable};

// The prelude of routes that need storage: without a provisioned pool (`storage_ready`
// false; absent counts as ready) the request is answered 503 with kStorageNotReady's
// text, then the caller is read as ParseAuthUser does. On a failure the handler returns
// at once.
[[nodiscard]] pellix::Result<AuthUser> StorageAndCaller(pellix::http::router::Context& c,
                                                        const std::function<bool()>& storage_ready);

// The user name of the user with that id; kNotFound when there is no such user.
[[nodiscard]] pellix::Result<std::string> UserNameByID(const pellix::Context& ctx, pellix::database::Service& db,
                                                       const std::string& unique_id);

// The caller's user name. A caller without a user record is answered 403 (logged as the
// warning "get user err: ..."), a failed lookup 500; on a failure the handler returns at once.
[[nodiscard]] pellix::Result<std::string> CallerUserName(pellix::http::router::Context& c, pellix::database::Service& db,
                                                         const pellix::logger::LoggerPtr& log, const AuthUser& u);

}  // namespace tavix::api
