// The daemon's token service, built from the "auth" section (see auth.cpp).
#pragma once

#include <memory>

#include "brevane/application/config.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pkg/auth/auth.h"

namespace tavix::cmd::subsystems {

// The RS256 token service named "tavix-drive" on the key files of `auth.jwtPublicKey` and
// `auth.jwtPrivateKey` (absolute paths read under hostRoot; the files under
// /srv/.tavix-drive/auth when absent), made first when the pair is missing. A failure is
// logged on `log` as "failed to create auth service: <error>" and returned.
[[nodiscard]] pellix::Result<std::shared_ptr<const auth::Service>> InitAuthSvc(const brevane::application::Config& root,
                                                                               const pellix::logger::Logger& log);

}  // namespace tavix::cmd::subsystems
