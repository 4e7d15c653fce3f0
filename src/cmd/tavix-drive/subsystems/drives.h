// The drive facade and the name and password checkers, built once at start and handed to
// the subsystems after them through the wiring (`Wiring::drives`, `Wiring::str_checkers`).
#pragma once

#include <memory>

#include "brevane/application/config.h"
#include "internal/drives/drives.h"
#include "internal/strchecker/strchecker.h"
#include "pellix/database/readcache.h"
#include "pellix/logger/logger.h"

namespace tavix::cmd::subsystems {

struct Wiring;

// The checker factory with the black list of names from `nameBlacklist.path` (the host's
// fixed list when that file does not exist). A black list that cannot be read is logged
// ("failed to create black list checker: …") and the factory works without one.
[[nodiscard]] std::shared_ptr<const strchecker::CheckerFactory> NewStrCheckerFactory(
    const brevane::application::Config& root, pellix::logger::Logger& log);

// The read cache of the drive-access tables (`Wiring::access_reads`), made at its first
// call (null without a database).
[[nodiscard]] pellix::Result<std::shared_ptr<pellix::database::ReadCache>> AccessReadsOf(Wiring& w);

}  // namespace tavix::cmd::subsystems
