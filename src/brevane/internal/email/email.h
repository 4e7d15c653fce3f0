// The e-mail manager: the core-service client's SendEmail with a log line.
#pragma once

#include <memory>

#include "brevane/internal/tavcore/tavcore.h"
#include "brevane/pkg/email/email.h"
#include "pellix/logger/logger.h"

namespace brevane::email {

// `log` is the "EmailManager" topic.
std::unique_ptr<Manager> NewManager(tavcore::TavCore& tavcore, pellix::logger::LoggerPtr log);

}  // namespace brevane::email
