// Bounded host-name lookups for the host-name test and the connection matching.
//
// Lookups run on worker threads shared by every caller, started as names come: at most
// kMaxLookups at once in the whole process, however many calls give up on a resolver
// that hangs. A caller waits only until its deadline; a name still being looked up for
// an earlier caller is not looked up twice, and a queued name whose every caller has
// given up is dropped unresolved.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tavix::service::nfs {

// The lookups that run at once.
inline constexpr std::size_t kMaxLookups = 8;
// Names waiting for a worker; past it a name is answered as not looked up.
inline constexpr std::size_t kMaxQueuedLookups = 1024;

// The address texts of a name, empty when it does not resolve.
using ResolveFn = std::function<std::vector<std::string>(const std::string& name)>;

// The system resolver (any family), addresses in their canonical text form.
[[nodiscard]] std::vector<std::string> SystemResolve(const std::string& name);

class LookupPool {
 public:
  // `resolve` null is the system resolver.
  explicit LookupPool(ResolveFn resolve = {}, std::size_t workers = kMaxLookups, std::size_t max_queued = kMaxQueuedLookups);
  // Joins the workers once the lookups in progress have ended.
  ~LookupPool();
  LookupPool(const LookupPool&) = delete;
  LookupPool& operator=(const LookupPool&) = delete;

  // The pool of the system resolver, shared by the whole process and never torn down.
  static LookupPool& System();

  // Looks every name up within one deadline. A name missing from the answer was not
  // looked up or did not answer in time.
  [[nodiscard]] std::map<std::string, std::vector<std::string>> LookupAll(const std::set<std::string>& names,
                                                                          std::chrono::milliseconds deadline);
  // Lookups started so far (each a call of the resolver).
  [[nodiscard]] std::size_t Started() const;

 private:
  struct Pending {
    std::string name;
    std::chrono::steady_clock::time_point wanted_until;  // the latest caller's deadline
    bool done = false;
    bool dropped = false;  // left unresolved: every caller had given up
    std::vector<std::string> ips;
  };
  void Work(std::stop_token st);

  ResolveFn resolve_;
  std::size_t max_queued_;
  mutable std::mutex mu_;  // everything below
  std::condition_variable_any cv_;       // work queued, or stop
  std::condition_variable_any done_cv_;  // a lookup ended
  std::deque<std::shared_ptr<Pending>> queue_;
  std::map<std::string, std::shared_ptr<Pending>> in_flight_;  // queued or running, by name
  std::size_t started_ = 0;
  std::size_t max_workers_ = kMaxLookups;
  std::size_t idle_ = 0;  // workers waiting for a name
  std::vector<std::jthread> workers_;
};

}  // namespace tavix::service::nfs
