// A database that is out of reach, for a test whose routes or filters hold a database
// they never ask: every statement fails at once, as a closed service's do.
#pragma once

#include <functional>
#include <memory>

#include "pellix/database/database.h"
#include "pellix/logger/logger.h"
#include "pellix/testing/closed_database.h"

namespace tavix::api::apitest {

using ClosedDatabase = pellix::testing::ClosedDatabase;

inline std::shared_ptr<pellix::database::Service> Closed() { return std::make_shared<ClosedDatabase>(); }

}  // namespace tavix::api::apitest
