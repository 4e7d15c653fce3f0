// The shared-token manager over the core-service client. Tokens are never logged.
#pragma once

#include <memory>

#include "brevane/internal/tavcore/tavcore.h"
#include "brevane/pkg/sharedtoken/sharedtoken.h"
#include "pellix/logger/logger.h"

namespace brevane::sharedtoken {

// `log` is the "sharedTokenManager" topic.
std::unique_ptr<Manager> NewManager(tavcore::TavCore& tavcore, pellix::logger::LoggerPtr log);

}  // namespace brevane::sharedtoken
