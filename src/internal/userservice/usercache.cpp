/*
 * Answers a lookup from the stored users while the entry is fresh, else through one shared query
 * per name. The first caller to miss becomes the leader: it loads, stores a success, removes the
 * flight and publishes the result. Callers that find the flight wait on it and get the same user
 * or error. No mutex is held while the query runs.
 */
#include "internal/userservice/usercache.h"

#include <condition_variable>
#include <optional>

#include "pkg/tvorm/orm.h"

namespace tavix::userservice {

// One running query and the callers waiting for it.
struct UserCache::Flight {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<pellix::Result<model::User>> result;
  int waiting = 0;
};

int UserCache::Waiting(const std::string& username) {
  std::lock_guard lock(flights_mu_);
  auto it = flights_.find(username);
  if (it == flights_.end()) return 0;
  // Taken while flights_mu_ is held; Get never holds both, so the two cannot deadlock.
  std::lock_guard flight(it->second->mu);
  return it->second->waiting;
}

UserCache::UserCache(std::shared_ptr<pellix::database::Service> db, Options options)
    : UserCache(
          [db = std::move(db)](const pellix::Context& ctx, const std::string& username) -> pellix::Result<model::User> {
            PX_ASSIGN_OR_RETURN(auto conn, db->Acquire(ctx));
            return tvorm::First(conn, model::UserTable(), "WHERE username = $1", username);
          },
          options) {}

UserCache::UserCache(Loader loader, Options options) : load_(std::move(loader)), options_(options) {
  if (options_.clock == nullptr) options_.clock = &pellix::clock::System();
}

pellix::Result<model::User> UserCache::Get(const std::string& username) {
  {
    std::shared_lock lock(mu_);
    if (auto it = items_.find(username); it != items_.end() && options_.clock->Now() - it->second.at < options_.ttl) {
      return it->second.user;
    }
  }
  std::shared_ptr<Flight> flight;
  bool leader = false;
  {
    std::lock_guard lock(flights_mu_);
    auto& slot = flights_[username];
    if (!slot) {
      slot = std::make_shared<Flight>();
      leader = true;
    }
    flight = slot;
  }
  if (!leader) {
    std::unique_lock lock(flight->mu);
    ++flight->waiting;
    // The running query ends within its own time limit; the wait is bounded beyond it.
    if (!flight->cv.wait_for(lock, options_.query_timeout * 2 + std::chrono::seconds(1),
                             [&] { return flight->result.has_value(); })) {
      return pellix::Failf("user cache: lookup of {} timed out", username);
    }
    return *flight->result;
  }
  auto [ctx, cancel] = pellix::WithTimeout(pellix::Context::Background(), options_.query_timeout);
  pellix::Result<model::User> result = load_(ctx, username);
  cancel();
  if (result) {
    // Stored before the flight is erased, so a caller arriving after the erase finds the fresh
    // user instead of querying again.
    std::unique_lock lock(mu_);
    items_[username] = Item{*result, options_.clock->Now()};
  }
  {
    std::lock_guard lock(flights_mu_);
    flights_.erase(username);
  }
  {
    std::lock_guard lock(flight->mu);
    // Set under the mutex so that a waiter between its check and its sleep cannot miss the
    // notification. Waiters share ownership, so the flight outlives its map entry.
    flight->result = result;
  }
  flight->cv.notify_all();
  return result;
}

}  // namespace tavix::userservice
