// The schema steps of a mailbox backup database: step 1 the tables and indexes (each
// guarded so that it also runs over files written before steps were numbered), step 2
// the well-known name of folder versions.
#pragma once

#include <vector>

#include "pkg/safesqlite/safesqlite.h"

namespace tavix::protect::m365backup::mailbox::migrations {

[[nodiscard]] std::vector<safesqlite::Step> Steps();

}  // namespace tavix::protect::m365backup::mailbox::migrations
