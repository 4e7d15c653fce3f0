#include "internal/service/nfs/lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

namespace tavix::service::nfs {

std::vector<std::string> SystemResolve(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0) return {};
  std::vector<std::string> out;
  for (auto* p = res; p != nullptr; p = p->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* addr = nullptr;
    if (p->ai_family == AF_INET) addr = &reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr;
    if (p->ai_family == AF_INET6) addr = &reinterpret_cast<const sockaddr_in6*>(p->ai_addr)->sin6_addr;
    if (addr != nullptr && inet_ntop(p->ai_family, addr, text, sizeof text) != nullptr) out.emplace_back(text);
  }
  freeaddrinfo(res);
  return out;
}

LookupPool::LookupPool(ResolveFn resolve, std::size_t workers, std::size_t max_queued)
    : resolve_(resolve ? std::move(resolve) : ResolveFn(SystemResolve)), max_queued_(max_queued) {
  max_workers_ = workers == 0 ? 1 : workers;
}

LookupPool::~LookupPool() {
  for (auto& w : workers_) w.request_stop();
  {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
  workers_.clear();  // joins
}

LookupPool& LookupPool::System() {
  // Left alive at exit: a worker may sit in a resolver call that cannot be interrupted.
  static LookupPool* pool = new LookupPool();
  return *pool;
}

std::size_t LookupPool::Started() const {
  std::lock_guard lock(mu_);
  return started_;
}

void LookupPool::Work(std::stop_token st) {
  for (;;) {
    std::shared_ptr<Pending> p;
    {
      std::unique_lock lock(mu_);
      ++idle_;
      cv_.wait(lock, st, [&] { return !queue_.empty(); });
      --idle_;
      if (st.stop_requested()) return;
      p = std::move(queue_.front());
      queue_.pop_front();
      if (std::chrono::steady_clock::now() >= p->wanted_until) {
        // Every caller has given up: not worth a worker.
        in_flight_.erase(p->name);
        p->done = p->dropped = true;
        done_cv_.notify_all();
        continue;
      }
      ++started_;
    }
    std::vector<std::string> ips;
    try {
      ips = resolve_(p->name);
    } catch (...) {
      ips.clear();
    }
    std::lock_guard lock(mu_);
    p->ips = std::move(ips);
    p->done = true;
    in_flight_.erase(p->name);
    done_cv_.notify_all();
  }
}

std::map<std::string, std::vector<std::string>> LookupPool::LookupAll(const std::set<std::string>& names,
                                                                      std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  std::vector<std::shared_ptr<Pending>> mine;
  std::unique_lock lock(mu_);
  for (const auto& name : names) {
    if (auto it = in_flight_.find(name); it != in_flight_.end()) {
      it->second->wanted_until = std::max(it->second->wanted_until, until);
      mine.push_back(it->second);
      continue;
    }
    if (queue_.size() >= max_queued_) continue;
    auto p = std::make_shared<Pending>(Pending{.name = name, .wanted_until = until});
    in_flight_.emplace(name, p);
    queue_.push_back(p);
    mine.push_back(std::move(p));
    // Workers start as names come, up to the bound: a pool nobody asks holds no thread.
    if (queue_.size() > idle_ && workers_.size() < max_workers_) {
      workers_.emplace_back([this](std::stop_token st) { Work(st); });
    }
    cv_.notify_one();
  }
  done_cv_.wait_until(lock, until, [&] {
    for (const auto& p : mine) {
      if (!p->done) return false;
    }
    return true;
  });
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& p : mine) {
    if (p->done && !p->dropped) out.emplace(p->name, p->ips);
  }
  return out;
}

}  // namespace tavix::service::nfs
