/*
 * Listens for devices by multicast, broadcast and unicast and keeps what they announce, by
 * hardware address. RunDiscoverRoutine starts a thread for each listener and one that sends
 * requests through the unicast listener at an interval; messages heard go through OnDiscover into
 * two bounded records. GetDiscoveryMessage empties one of them, while Discovered looks into the
 * other, which outlasts a collection. Stop ends the threads and is also run by the destructor.
 * Three mutexes guard separate state: the records, the task list and the count of finished tasks.
 */
#include "brevane/internal/discovery/discovery.h"

#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>
#include <typeinfo>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace brevane::internal::discovery {
namespace {

namespace d = brevane::discovery;

class ManagerImpl final : public d::Manager {
 public:
  ManagerImpl(pellix::logger::LoggerPtr logger, Options options) : logger_(std::move(logger)), options_(std::move(options)) {
    auto trigger = [this](d::Message m, std::vector<std::string>) { OnDiscover(std::move(m)); };
    const d::Addr dst = options_.destination.value_or(
        d::Addr{.ip = options_.group, .port = static_cast<std::uint16_t>(options_.port), .valid = true});
    auto interfaces = options_.list_interfaces ? options_.list_interfaces : d::ListMulticastInterfaces;
    listeners_.emplace("multicast", std::make_shared<d::MulticastListener>(LineLog(), options_.group, options_.port,
                                                                           trigger, interfaces));
    listeners_.emplace("broadcast", std::make_shared<d::BroadcastListener>(LineLog(), options_.port, trigger));
    auto unicast = std::make_shared<d::UnicastListener>(LineLog(), trigger, dst);
    finder_ = unicast;
    listeners_.emplace("unicast", std::move(unicast));
  }

  ~ManagerImpl() override { Stop(); }

  std::map<std::string, d::DiscoveryMessage> GetDiscoveryMessage() override {
    std::map<std::string, d::DiscoveryMessage> out;
    std::lock_guard lock(buffer_mu_);
    out = buffer_.Take();
    if (dropped_ > 0) {
      logger_->Warn("discovery buffer full: {} devices dropped since the last collection", dropped_);
      dropped_ = 0;
    }
    if (logger_->Enabled(pellix::logger::Level::kTrace)) {
      for (const auto& [mac, msg] : out) logger_->Trace("Got discovery message mac: {}, msg: {}", mac, msg.String());
    }
    return out;
  }

  bool Discovered(const std::string& mac, const std::string& address) const override {
    std::string key = mac;
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::lock_guard lock(buffer_mu_);
    // `m` points into heard_, where the next Put may overwrite or drop the entry, so the lock is
    // held until the comparison is done.
    const d::DiscoveryMessage* m = heard_.Find(key);
    if (m == nullptr) return false;
    const auto& from = m->From();
    // Either address will do: the one the packet came from or, failing that, the one the device
    // announces.
    if (from.valid && fmt::format("{}.{}.{}.{}", from.ip[0], from.ip[1], from.ip[2], from.ip[3]) == address) return true;
    auto announced = m->IPv4();
    return announced && d::IPString(*announced) == address;
  }

  void RunDiscoverRoutine() override {
    std::lock_guard lock(tasks_mu_);
    // started_ is never reset, so a call after Stop starts nothing.
    if (started_) return;
    started_ = true;
    for (const auto& [name, listener] : listeners_) {
      logger_->Info("listen {}", name);
      tasks_.emplace_back([this, name, listener](std::stop_token stop) {
        Guarded("discovery routine listen()", [&] { Listen(stop, name, *listener); });
      });
    }
    tasks_.emplace_back([this](std::stop_token stop) {
      Guarded("discovery routine sendRequest()", [&] {
        // The first request goes out at once; the interval is waited after it.
        do {
          SendRequest();
        } while (Pause(stop, options_.request_interval));
      });
    });
  }

  void SendRequest() override {
    logger_->Debug("send discovery request");
    finder_->SendRequest();
  }

  void Stop() override {
    std::vector<std::jthread> tasks;
    {
      std::lock_guard lock(tasks_mu_);
      // Taken out under the lock, so a second Stop finds no tasks, n is 0 and it returns without
      // closing anything.
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t.request_stop();
    {
      // Taking the mutex makes sure that a task which has just checked for the stop is already
      // waiting when the notice comes; otherwise it could sleep through its whole pause.
      std::lock_guard lock(pause_mu_);
      pause_cv_.notify_all();
    }
    // A listener blocked in its read ends when its socket closes; a task may reopen its
    // socket once more before it sees the stop, so close again until every task is over.
    const std::size_t n = tasks.size();
    for (bool done = n == 0; !done;) {
      for (const auto& [name, l] : listeners_) (void)l->Close();
      std::unique_lock lock(pause_mu_);
      // With three listeners and the requester, n is 4, and Guarded counts each one as it ends. At
      // most 20 ms pass here before the sockets are closed again.
      done = pause_cv_.wait_for(lock, std::chrono::milliseconds(20), [&] { return finished_ >= n; });
    }
    for (auto& t : tasks) t.join();
  }

 private:
  // Each line is written into the info log headed by the UTC date and time.
  d::LineLogger LineLog() {
    return [log = logger_](const std::string& line) {
      const std::time_t now = std::time(nullptr);
      std::tm tm{};
      gmtime_r(&now, &tm);
      log->Info("{:%Y/%m/%d %H:%M:%S} {}", tm, line);
    };
  }

  void OnDiscover(d::Message m) {
    std::lock_guard lock(buffer_mu_);
    d::DiscoveryMessage dm;
    static_cast<d::Message&>(dm) = std::move(m);
    dm.receive_time = std::chrono::system_clock::now();
    auto mac = dm.Mac();
    if (!mac) return;
    (void)heard_.Put(d::MacString(*mac), dm);  // a full record drops the device heard longest ago
    // dropped_ goes up only when Put dropped an entry, and the warning comes with the first drop
    // since the last collection: after three drops there is one warning here, and
    // GetDiscoveryMessage reports 3 and starts again from 0. heard_ is given a copy beforehand, as
    // this call moves the message away.
    if (buffer_.Put(d::MacString(*mac), std::move(dm)) && dropped_++ == 0) {
      logger_->Warn("discovery buffer holds {} devices; the ones heard longest ago are dropped", kMaxBufferedDevices);
    }
  }

  void Listen(const std::stop_token& stop, const std::string& name, d::Listener& l) {
    // Listen opens the socket itself; a socket that cannot be opened (the port taken, no
    // interface taking multicast yet) is tried again after the pause like a failed read.
    while (!stop.stop_requested()) {
      const auto pause = std::chrono::duration_cast<std::chrono::seconds>(options_.retry_pause);
      if (auto st = l.Listen(); !st) {
        logger_->Warn("discovery [{}] failed, retry after {}s: {}", name, pause.count(), st.error());
      } else {
        logger_->Warn("discovery [{}] disconnected, retry after {}s", name, pause.count());
      }
      if (!Pause(stop, options_.retry_pause)) break;
    }
  }

  // Waits `d` or until the stop; false when stopped.
  bool Pause(const std::stop_token& stop, std::chrono::milliseconds d) {
    std::unique_lock lock(pause_mu_);
    // wait_for returns the predicate's value, so a stop requested before the wait ends it at once,
    // and running out of time gives true.
    return !pause_cv_.wait_for(lock, d, [&] { return stop.stop_requested(); });
  }

  template <typename F>
  void Guarded(const char* tag, F&& run) {
    try {
      run();
    } catch (const std::exception& e) {
      logger_->Error("tag: {}, panic: {}, debug: {}", tag, e.what(), typeid(e).name());
    } catch (...) {
      logger_->Error("tag: {}, panic: unknown fault, debug: none", tag);
    }
    // Reached after a fault as well: Stop loops until finished_ covers every task, so one left
    // uncounted would keep it there forever. A faulted task is not started again.
    std::lock_guard lock(pause_mu_);
    ++finished_;
    pause_cv_.notify_all();
  }

  pellix::logger::LoggerPtr logger_;
  Options options_;
  std::map<std::string, std::shared_ptr<d::Listener>> listeners_;
  std::shared_ptr<d::Finder> finder_;

  mutable std::mutex buffer_mu_;  // guards buffer_, heard_, dropped_
  DeviceBuffer buffer_;
  // The devices heard, as the buffer but never emptied: what adoption asks about.
  DeviceBuffer heard_;
  std::uint64_t dropped_ = 0;

  std::mutex tasks_mu_;  // guards tasks_, started_
  std::vector<std::jthread> tasks_;
  bool started_ = false;

  std::mutex pause_mu_;  // guards finished_; the pauses wait on pause_cv_
  std::condition_variable pause_cv_;
  std::size_t finished_ = 0;
};

}  // namespace

bool DeviceBuffer::Put(const std::string& mac, d::DiscoveryMessage msg) {
  if (auto it = entries_.find(mac); it != entries_.end()) {
    it->second.msg = std::move(msg);
    // splice moves the node without invalidating iterators, so the stored `at` stays good. With
    // room for two, hearing A, B, A, C drops B, since A was heard again after it.
    order_.splice(order_.end(), order_, it->second.at);
    return false;
  }
  bool dropped = false;
  if (entries_.size() >= cap_) {
    // The map entry goes first, since its key is read from the list node that pop_front destroys.
    entries_.erase(order_.front());
    order_.pop_front();
    dropped = true;
  }
  order_.push_back(mac);
  entries_.emplace(mac, Entry{std::move(msg), std::prev(order_.end())});
  return dropped;
}

const d::DiscoveryMessage* DeviceBuffer::Find(const std::string& mac) const {
  auto it = entries_.find(mac);
  return it == entries_.end() ? nullptr : &it->second.msg;
}

std::map<std::string, d::DiscoveryMessage> DeviceBuffer::Take() {
  std::map<std::string, d::DiscoveryMessage> out;
  for (auto& [mac, e] : entries_) out.emplace(mac, std::move(e.msg));
  entries_.clear();
  order_.clear();
  return out;
}

// No task runs until RunDiscoverRoutine is called on the result.
std::unique_ptr<brevane::discovery::Manager> New(pellix::logger::LoggerPtr logger, Options options) {
  return std::make_unique<ManagerImpl>(std::move(logger), std::move(options));
}

}  // namespace brevane::internal::discovery
