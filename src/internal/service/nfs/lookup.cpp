// Host-name lookups with one deadline for all of them and at most eight at a time. A
// lookup runs on a thread of its own that is left behind when it outlives the deadline,
// so no caller ever waits past it.
#include "internal/service/nfs/lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <condition_variable>
#include <thread>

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

std::map<std::string, std::vector<std::string>> LookupAll(const std::set<std::string>& names,
                                                          std::chrono::milliseconds deadline, const ResolveFn& resolve) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t running = 0;
    std::map<std::string, std::vector<std::string>> done;
  };
  auto s = std::make_shared<Shared>();
  const auto until = std::chrono::steady_clock::now() + deadline;
  ResolveFn fn = resolve ? resolve : ResolveFn(SystemResolve);
  std::unique_lock lock(s->mu);
  for (const auto& name : names) {
    if (!s->cv.wait_until(lock, until, [&] { return s->running < kMaxLookups; })) break;
    ++s->running;
    std::thread([s, name, fn] {
      auto ips = fn(name);
      std::lock_guard l(s->mu);
      s->done.emplace(name, std::move(ips));
      --s->running;
      s->cv.notify_all();
    }).detach();
  }
  s->cv.wait_until(lock, until, [&] { return s->running == 0; });
  return s->done;
}

}  // namespace tavix::service::nfs
