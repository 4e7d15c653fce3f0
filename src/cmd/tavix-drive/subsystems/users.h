// The user service's share of the steps after a configuration restore, built by the entry
// "users" (users.cpp): the identity service is told the storage profiles' names and every
// user's drives again, and the users are synchronised with it.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "cmd/tavix-drive/subsystems/wiring.h"
#include "pellix/clock/clock.h"
#include "pellix/context.h"
#include "pellix/logger/logger.h"

namespace tavix::userservice {
class UserService;
}

namespace tavix::cmd::subsystems {

// How the identity service is retried by the publishing steps: from 1 s, each wait half
// as long again (varied by up to half either way, never over a minute), for at most 15 s.
inline constexpr pellix::clock::BackoffPolicy kIdentityPublishRetry{.initial = std::chrono::seconds(1),
                                                                    .max = std::chrono::minutes(1),
                                                                    .multiplier = 1.5,
                                                                    .jitter = 0.5,
                                                                    .budget = std::chrono::seconds(15)};

// Runs `publish` under kIdentityPublishRetry until it succeeds, `ctx` ends or the time is
// up; logs `done` at info on success only (each failure is the publisher's to log).
void PublishToIdentity(const pellix::Context& ctx, pellix::clock::Clock& clock, const pellix::logger::LoggerPtr& log,
                       const std::function<pellix::Status()>& publish, std::string_view done);

struct UserRestoreSteps {
  std::weak_ptr<userservice::UserService> users;  // a step finds it gone: nothing
  pellix::logger::LoggerPtr log;                  // the "app" topic: the success lines
  pellix::Context ctx = pellix::Context::Background();  // ends the retries (the daemon's stop)
  pellix::clock::Clock* clock = nullptr;          // the system clock when null
};

// Appends "storage profile names", "user assignments" and "sync users", in that order.
void AddUserRestoreSteps(std::vector<PostRestoreStep>& steps, const UserRestoreSteps& d);

}  // namespace tavix::cmd::subsystems
