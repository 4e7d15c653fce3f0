// Users by login name for callers that look the same few names up often (the owners of
// personal drives named in notifications). A user read is kept for a short time; lookups
// of one name that arrive while its query runs wait for that query instead of starting
// their own. Failures (a missing user included) are never kept.
//
//   UserCache cache(db, {});
//   auto user = cache.Get("alice");
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "internal/model/user.h"
#include "pellix/clock/clock.h"
#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/error.h"

namespace tavix::userservice {

class UserCache {
 public:
  // Required: none (tuning values, each with its default).
  struct Options {
    std::chrono::milliseconds ttl = std::chrono::seconds(30);
    std::chrono::milliseconds query_timeout = std::chrono::seconds(2);
    pellix::clock::Clock* clock = nullptr;  // the system clock when null
  };
  // Reads the user of a login name within the context's deadline.
  using Loader = std::function<pellix::Result<model::User>(const pellix::Context&, const std::string& username)>;

  UserCache(std::shared_ptr<pellix::database::Service> db, Options options);
  UserCache(Loader loader, Options options);

  // The stored user while fresh, else the result of one query for the name.
  [[nodiscard]] pellix::Result<model::User> Get(const std::string& username);
  // Callers waiting for the running query of a name.
  [[nodiscard]] int Waiting(const std::string& username);

 private:
  struct Item {
    model::User user;
    pellix::clock::TimePoint at;
  };
  struct Flight;

  Loader load_;
  Options options_;
  std::shared_mutex mu_;
  std::map<std::string, Item> items_;
  std::mutex flights_mu_;
  std::map<std::string, std::shared_ptr<Flight>> flights_;
};

}  // namespace tavix::userservice
