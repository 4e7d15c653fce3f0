/*
 * Carries analytics traces to the framework, either on the caller's thread or through a bounded
 * queue served by one pool worker. Post and the error reports go through Queue, which parks traces
 * in early_ until Start and afterwards hands them to the task group by GoLocked; the worker then
 * runs Send. Send and SendTrace meet in Deliver, the retry loop, which needs no manager. Stop is
 * final: it cancels the shared context, empties both waiting places and counts what they held in
 * dropped_.
 */
#include "internal/analytics/manager.h"

#include <algorithm>
#include <optional>

#include <boost/json/value_from.hpp>
#include <fmt/format.h>

#include "internal/model/analytics.h"
#include "pellix/logger/redact/redact.h"
#include "pellix/executor/executor.h"

namespace tavix::analytics {

namespace json = boost::json;

namespace {

constexpr std::string_view kGeneralError = "general_error";
constexpr std::string_view kErrorType = "error";

const pellix::clock::BackoffPolicy kBackoff{.initial = std::chrono::milliseconds(500),
                                            .max = std::chrono::seconds(60),
                                            .multiplier = 1.5,
                                            .jitter = 0.5,
                                            .budget = std::chrono::minutes(15)};

class ManagerImpl final : public Manager {
 public:
  // A queue_size of 0 becomes 1, and the same number bounds early_ and the pool's queue. The
  // single worker is what keeps the traces in order.
  explicit ManagerImpl(ManagerOptions o)
      : o_(std::move(o)),
        capacity_(std::max<std::size_t>(o_.queue_size, 1)),
        pool_({.name = "analytics", .workers = 1, .max_queued = capacity_, .logger = o_.log}),
        sends_(pool_) {
    if (o_.clock == nullptr) o_.clock = &pellix::clock::System();
    auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
    ctx_ = std::move(ctx);
    cancel_ = std::move(cancel);
  }
  ~ManagerImpl() override { Stop(); }

  // Needs no Start: the send runs on the caller's thread and takes no place in the queue. It
  // shares ctx_ with the worker, so Stop also cuts short a back-off under way here.
  void SendTrace(Namespace ns, const json::value& payload) override { Send(ctx_, ns, payload); }

  bool Post(Namespace ns, json::value payload) override {
    // Full or stopped: dropped at once, never waited for.
    if (Queue(Item{std::string(ns), std::move(payload)})) return true;
    const std::uint64_t n = ++dropped_;
    // A line for the first drop and every thousandth after it, so a storm cannot flood the log.
    if (n == 1 || n % 1000 == 0) o_.log->Warn("analytics queue full, {} trace(s) dropped so far", n);
    return false;
  }

  void SendError(std::string_view category, std::string_view message) override {
    // Redacted once, before both uses, so the log line and the trace carry the same masked text.
    const std::string text = pellix::logger::redact::Text(message);
    o_.log->Info("report error: type: {}, message: {}", category, text);
    Post(kEventsNamespace, ErrorMetric(std::string(category), text));
  }

  void SendGeneralError(std::string_view message) override {
    const std::string text = pellix::logger::redact::Text(message);
    o_.log->Info("report general error: {}", text);
    Post(kEventsNamespace, ErrorMetric("", text));
  }

  std::uint64_t Dropped() const override { return dropped_.load(); }

  // The traces go out one at a time, in order, on a pool of one worker that ends when
  // none is left to send (an idle sender holds no thread).
  void Start() override {
    std::vector<Item> early;
    {
      // mu_ is held until the last early trace is handed over, so a Post at the same moment cannot
      // get ahead of them.
      std::lock_guard lock(mu_);
      if (started_ || stopped_) return;
      started_ = true;
      early.swap(early_);
      for (auto& item : early) {
        if (!GoLocked(std::move(item))) ++dropped_;
      }
    }
  }

  void Stop() override {
    std::size_t left = 0;
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      // Set first and under mu_: from here on Queue refuses, so nothing can be added behind the
      // counts taken below.
      stopped_ = true;
      left = early_.size();
      early_.clear();
    }
    cancel_();
    // What is still queued is dropped, not sent; the trace in flight ends with the context.
    sends_.Cancel();
    // Taken before Wait, so that a task the worker picks up from now on finds 0 and does not send
    // a trace already counted as dropped.
    left += queued_.exchange(0);
    dropped_ += left;
    // Outside mu_, since a send in flight may take long and Post must not block on the lock
    // meanwhile.
    sends_.Wait();
    if (left > 0) o_.log->Info("analytics sender stopped, {} queued trace(s) dropped", left);
  }

 private:
  struct Item {
    std::string ns;
    json::value payload;
  };

  static json::value ErrorMetric(std::string error_type, std::string message) {
    return json::value_from(model::EventMetric{.event_name = std::string(kGeneralError),
                                               .event_type = std::string(kErrorType),
                                               .error_type = std::move(error_type),
                                               .error_msg = std::move(message)});
  }

  // Queues a trace: kept until Start before it, sent in turn after it; false when full
  // or stopped.
  bool Queue(Item item) {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    if (!started_) {
      if (early_.size() >= capacity_) return false;
      early_.push_back(std::move(item));
      return true;
    }
    return GoLocked(std::move(item));
  }

  bool GoLocked(Item item) {
    // Raised before Go: the worker may take the item before Go returns, and finding 0 it would
    // throw the trace away as one dropped by Stop.
    ++queued_;
    auto st = sends_.Go([this, item = std::move(item)](const pellix::Context&) {
      // fetch_sub returns the old value. An old 1 leaves 0 and the trace is sent; an old 0 wraps
      // the unsigned counter round, which the store below puts right.
      if (queued_.fetch_sub(1) == 0) {
        queued_.store(0);  // Stop counted it as dropped just as it was taken
        return;
      }
      Send(ctx_, item.ns, item.payload);
    });
    if (st) return true;
    --queued_;
    return false;
  }

  void Send(const pellix::Context& ctx, Namespace ns, const json::value& payload) {
    const Delivery d = Deliver(ctx, {.framework = o_.framework, .retry_limit = o_.retry_limit, .clock = o_.clock, .rand01 = o_.rand01},
                               TraceNamespace(ns), kTraceType, payload);
    if (d.outcome == Delivery::Outcome::kDisabled) {
      o_.log->Debug("analytics is disabled, skip sending {} trace", ns);
    } else if (d.outcome == Delivery::Outcome::kFailed) {
      o_.log->Error("send trace err: {}", *d.last);
    }
  }

  // Stays the first member: the initialisers of capacity_ and pool_ read it, and members are built
  // in the order declared.
  ManagerOptions o_;
  pellix::Context ctx_ = pellix::Context::Background();  // cancelled by Stop
  pellix::CancelFunc cancel_;
  const std::size_t capacity_;  // traces waiting at most
  std::mutex mu_;  // guards the members below
  bool started_ = false;
  bool stopped_ = false;
  std::vector<Item> early_;  // queued before Start
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::size_t> queued_{0};  // given to the pool and not yet taken
  pellix::executor::Pool pool_;
  pellix::executor::TaskGroup sends_;  // declared after the pool: stopped first
};

}  // namespace

Delivery Deliver(const pellix::Context& ctx, const DeliverOptions& o, std::string_view ns_text, std::string_view type,
                 const json::value& payload) {
  pellix::clock::Clock& clock = o.clock != nullptr ? *o.clock : pellix::clock::System();
  pellix::clock::Backoff backoff(kBackoff, clock, o.rand01);
  Delivery d;
  for (std::int64_t retries = 0;; ++retries) {
    // A null framework yields the disabled status, so it leaves by the same branch as analytics
    // switched off.
    pellix::Status st = o.framework != nullptr ? o.framework->SendTrace(ns_text, type, std::nullopt, payload)
                                               : pellix::Status(pellix::Fail(brevane::analytics::kDisabled));
    if (st) return Delivery{};
    if (pellix::Is(st.error(), brevane::analytics::kDisabled)) return Delivery{.outcome = Delivery::Outcome::kDisabled};
    d.outcome = Delivery::Outcome::kFailed;
    d.last = st.error();
    // retries counts from 0, so a limit of 2 returns at the third failure: one try and two
    // retries.
    if (o.retry_limit >= 0 && retries >= o.retry_limit) return d;
    auto wait = backoff.Next();
    // Ends when the budget is spent or ctx cuts the sleep short; d then holds the newest failure.
    // ctx is not given to the framework's call, so a try under way runs to its end.
    if (!wait || !clock.Sleep(ctx, *wait)) return d;
  }
}

std::string TraceNamespace(Namespace ns) { return fmt::format("tavix:drive:application:{}", ns); }

// Built once, on first use; std::less<> allows a lookup by string_view without making a string.
const std::map<std::string, std::string, std::less<>>& LoginSuccessEventNames() {
  static const std::map<std::string, std::string, std::less<>> kNames{
      {"tavix", "tavix_login_success"},
      {"local_tavos", "local_tavos_login_success"},
      {"local_drive_portal", "local_drive_portal_login_success"},
      {"cloud_drive_portal", "cloud_drive_portal_login_success"},
      {"qvid", "qvid_login_success"},
      {"samba", "samba_login_success"}};
  return kNames;
}

const std::map<std::string, std::string, std::less<>>& LoginFailureEventNames() {
  static const std::map<std::string, std::string, std::less<>> kNames{
      {"tavix", "tavix_login_failure"},
      {"local_tavos", "local_tavos_login_failure"},
      {"local_drive_portal", "local_drive_portal_login_failure"},
      {"cloud_drive_portal", "cloud_drive_portal_login_failure"},
      {"qvid", "qvid_login_failure"},
      {"samba", "samba_login_failure"}};
  return kNames;
}

std::shared_ptr<Manager> NewManager(ManagerOptions options) {
  pellix::MustHave(options.Check());
  return std::make_shared<ManagerImpl>(std::move(options));
}

}  // namespace tavix::analytics
