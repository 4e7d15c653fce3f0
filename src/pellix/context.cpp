#include "pellix/context.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace pellix {

namespace {

// Why a context's stop was requested; the first reason recorded wins.
enum Reason : int { kNotStopped = 0, kByCancel = 1, kByDeadline = 2 };

}  // namespace

struct Context::State {
  ~State();

  std::shared_ptr<State> parent;
  // The state whose stop this context shares: itself for the root and for contexts made
  // to be cancelled or to end at a deadline; a value's context shares its parent's (it
  // costs no stop state of its own, and no link to keep up).
  State* stops = this;
  std::stop_source source{std::nostopstate};
  // Forwards the parent's stop to this context's source. A callable of its own rather
  // than a std::function, whose weak pointer would take an allocation of its own.
  struct Forward {
    std::weak_ptr<State> child;
    void operator()() const noexcept;
  };
  std::optional<std::stop_callback<Forward>> link;
  std::optional<Clock::time_point> deadline;
  std::atomic<int> reason = kNotStopped;
  const void* key = nullptr;
  // A value's context holds it just past its own state, in the same allocation.
  void* value = nullptr;
  void (*destroy_value)(void*) noexcept = nullptr;
  // Set while the deadline timer holds an entry for this context.
  std::atomic<bool> timed = false;
};

namespace {

// Requests the stop of s, recording why, unless it was requested already.
void Stop(Context::State& s, int why) {
  int expected = kNotStopped;
  if (s.reason.compare_exchange_strong(expected, why)) s.source.request_stop();
}

// One thread for the whole process that requests the stop of contexts whose deadline
// passes. It holds contexts weakly, and a context forgets its entry when it goes away.
// The timer is never destroyed (contexts may still die during static destruction); its
// thread idles on a condition once nothing is due.
class DeadlineTimer {
 public:
  struct Entry {
    Context::State* raw;  // the key of where_, valid while the entry is
    std::weak_ptr<Context::State> weak;
  };
  using Entries = std::multimap<Context::Clock::time_point, Entry>;

  static DeadlineTimer& Get() {
    static auto* timer = new DeadlineTimer;
    return *timer;
  }

  void Add(const std::shared_ptr<Context::State>& s) {
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) {
      thread_ = std::thread([this] { Loop(); });
      ::pthread_setname_np(thread_.native_handle(), "ctx-deadlines");
    }
    auto it = entries_.emplace(*s->deadline, Entry{s.get(), s});
    where_[s.get()] = it;
    s->timed = true;
    if (it == entries_.begin()) cv_.notify_one();
  }

  void Remove(Context::State* s) {
    std::lock_guard lock(mu_);
    if (auto w = where_.find(s); w != where_.end()) {
      entries_.erase(w->second);
      where_.erase(w);
    }
  }

 private:
  DeadlineTimer() = default;

  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto now = Context::Clock::now();
      if (const auto next = entries_.begin()->first; next > now) {
        cv_.wait_until(lock, next);  // a copy: the entry may go while we wait
        continue;
      }
      while (!entries_.empty() && entries_.begin()->first <= now) {
        auto node = entries_.extract(entries_.begin());
        where_.erase(node.mapped().raw);
        if (auto s = node.mapped().weak.lock()) {
          s->timed = false;
          lock.unlock();
          // Stop callbacks run here and the last reference may go here: neither under mu_.
          Stop(*s, kByDeadline);
          s.reset();
          lock.lock();
        }
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  Entries entries_;
  std::unordered_map<const Context::State*, Entries::iterator> where_;
  std::thread thread_;
};

}  // namespace

Context::State::~State() {
  if (timed.load()) DeadlineTimer::Get().Remove(this);
  if (destroy_value != nullptr) destroy_value(value);
}

Context Context::Background() {
  // The root is never destroyed and nothing counts its holders: every request, on every
  // thread, starts from it, and a shared count would be one memory word they all write.
  // Its pointer owns nothing (use_count 0), so copies cost no atomic operation, and no
  // weak pointer is ever taken of it (only of the children made beneath it).
  static State* const state = [] {
    auto* s = new State();
    s->source = std::stop_source(std::nostopstate);
    return s;
  }();
  return Context(std::shared_ptr<State>(std::shared_ptr<State>(), state));
}

std::stop_token Context::token() const { return s_->stops->source.get_token(); }

std::optional<Context::Clock::time_point> Context::deadline() const { return s_->deadline; }

std::optional<Context::Clock::duration> Context::Remaining() const {
  if (!s_->deadline) return std::nullopt;
  auto left = *s_->deadline - Clock::now();
  return left > Clock::duration::zero() ? left : Clock::duration::zero();
}

bool Context::Done() const {
  const State& stops = *s_->stops;
  if (stops.source.stop_possible() && stops.source.stop_requested()) return true;
  return s_->deadline && Clock::now() >= *s_->deadline;
}

Error Context::Err() const {
  if (s_->stops->reason.load() == kByCancel) return Error(kCanceled);
  return Error(kDeadlineExceeded);
}

Status Context::Check() const {
  if (Done()) return Fail(Err());
  return Ok();
}

bool Context::SleepFor(Clock::duration d) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  WaitUntil(*this, cv, lock, Clock::now() + d, [] { return false; });
  return !Done();
}

const void* Context::FindValue(const void* key) const {
  for (const State* s = s_.get(); s != nullptr; s = s->parent.get()) {
    if (s->key == key && s->value != nullptr) return s->value;
  }
  return nullptr;
}

void Context::State::Forward::operator()() const noexcept {
  if (auto c = child.lock()) Stop(*c, c->parent->stops->reason.load());
}

void CancelFunc::operator()() const {
  if (auto s = s_.lock()) Stop(*s, kByCancel);
}

namespace {

// A child with a stop of its own, requested with its parent's.
std::shared_ptr<Context::State> NewChild(const std::shared_ptr<Context::State>& parent) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent;
  s->deadline = parent->deadline;
  s->source = std::stop_source();
  const Context::State& above = *parent->stops;
  if (above.source.stop_possible()) s->link.emplace(above.source.get_token(), Context::State::Forward{s});
  return s;
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = NewChild(parent.s_);
  CancelFunc cancel{std::weak_ptr<Context::State>(s)};
  return {Context(std::move(s)), cancel};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline) {
  auto s = NewChild(parent.s_);
  if (!s->deadline || deadline < *s->deadline) {
    // A deadline no earlier than the parent's is the parent's to enforce.
    s->deadline = deadline;
    if (deadline <= Context::Clock::now()) {
      Stop(*s, kByDeadline);
    } else if (!s->source.stop_requested()) {
      DeadlineTimer::Get().Add(s);
    }
  }
  CancelFunc cancel{std::weak_ptr<Context::State>(s)};
  return {Context(std::move(s)), cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration timeout) {
  return WithDeadline(parent, Context::Clock::now() + timeout);
}

namespace {

// Allocates a shared state with `tail` more bytes after it (for the value), in one block;
// `*at` is set to where those bytes start.
template <typename T>
struct TailAllocator {
  using value_type = T;
  static constexpr std::size_t kAlign = __STDCPP_DEFAULT_NEW_ALIGNMENT__;

  TailAllocator(std::size_t tail, void** at) : tail(tail), at(at) {}
  template <typename U>
  TailAllocator(const TailAllocator<U>& o) : tail(o.tail), at(o.at) {}  // NOLINT: rebinding

  static std::size_t Head(std::size_t n) { return (n * sizeof(T) + kAlign - 1) / kAlign * kAlign; }
  T* allocate(std::size_t n) {
    auto* block = static_cast<char*>(::operator new(Head(n) + tail));
    *at = block + Head(n);
    return reinterpret_cast<T*>(block);
  }
  void deallocate(T* p, std::size_t n) { ::operator delete(p, Head(n) + tail); }
  template <typename U>
  bool operator==(const TailAllocator<U>& o) const {
    return tail == o.tail;
  }

  std::size_t tail;
  void** at;
};

}  // namespace

Context WithStoredValue(const Context& parent, const void* key, const Context::ValueType& type, void* value) {
  void* at = nullptr;
  auto s = std::allocate_shared<Context::State>(TailAllocator<Context::State>(type.size, &at));
  s->parent = parent.s_;
  s->stops = parent.s_->stops;
  s->deadline = parent.s_->deadline;
  s->key = key;
  type.move_into(at, value);
  s->value = at;
  s->destroy_value = type.destroy;
  return Context(std::move(s));
}

}  // namespace pellix
