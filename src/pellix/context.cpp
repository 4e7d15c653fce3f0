#include "pellix/context.h"

#include <condition_variable>
#include <mutex>

namespace pellix {

struct Context::State {
  std::shared_ptr<State> parent;
  std::stop_source source;
  // Forwards the parent's cancellation to this context's source.
  std::optional<std::stop_callback<std::function<void()>>> link;
  std::optional<Clock::time_point> deadline;
  std::string key;
  std::any value;
  bool has_value = false;
};

Context Context::Background() {
  static const auto root = [] {
    auto s = std::make_shared<State>();
    s->source = std::stop_source(std::nostopstate);
    return s;
  }();
  return Context(root);
}

std::stop_token Context::token() const { return s_->source.get_token(); }

std::optional<Context::Clock::time_point> Context::deadline() const { return s_->deadline; }

std::optional<Context::Clock::duration> Context::Remaining() const {
  if (!s_->deadline) return std::nullopt;
  auto left = *s_->deadline - Clock::now();
  return left > Clock::duration::zero() ? left : Clock::duration::zero();
}

bool Context::Done() const {
  if (s_->source.stop_possible() && s_->source.stop_requested()) return true;
  return s_->deadline && Clock::now() >= *s_->deadline;
}

Error Context::Err() const {
  if (s_->source.stop_possible() && s_->source.stop_requested()) {
    // A context cancelled because its deadline passed reports the deadline.
    if (s_->deadline && Clock::now() >= *s_->deadline) return Error(kDeadlineExceeded);
    return Error(kCanceled);
  }
  return Error(kDeadlineExceeded);
}

Status Context::Check() const {
  if (Done()) return Fail(Err());
  return Ok();
}

bool Context::SleepFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  bool cut_by_deadline = false;
  if (s_->deadline && *s_->deadline < until) {
    until = *s_->deadline;
    cut_by_deadline = true;
  }
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  auto tok = token();
  bool stopped = cv.wait_until(lock, tok, until, [] { return false; });
  (void)stopped;
  if (tok.stop_requested()) return false;
  return !cut_by_deadline || Clock::now() < *s_->deadline;
}

const std::any* Context::FindValue(const std::string& key) const {
  for (const State* s = s_.get(); s != nullptr; s = s->parent.get()) {
    if (s->has_value && s->key == key) return &s->value;
  }
  return nullptr;
}

void CancelFunc::operator()() const {
  if (auto s = s_.lock()) s->source.request_stop();
}

namespace {

std::shared_ptr<Context::State> NewChild(const std::shared_ptr<Context::State>& parent) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent;
  s->deadline = parent->deadline;
  if (parent->source.stop_possible()) {
    std::weak_ptr<Context::State> weak = s;
    s->link.emplace(parent->source.get_token(), std::function<void()>([weak] {
                      if (auto c = weak.lock()) c->source.request_stop();
                    }));
  }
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
  if (!s->deadline || deadline < *s->deadline) s->deadline = deadline;
  CancelFunc cancel{std::weak_ptr<Context::State>(s)};
  return {Context(std::move(s)), cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration timeout) {
  return WithDeadline(parent, Context::Clock::now() + timeout);
}

Context WithValue(const Context& parent, std::string key, std::any value) {
  auto s = NewChild(parent.s_);
  s->key = std::move(key);
  s->value = std::move(value);
  s->has_value = true;
  return Context(std::move(s));
}

}  // namespace pellix
