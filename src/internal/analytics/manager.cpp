#include "internal/analytics/manager.h"

#include <algorithm>
#include <optional>

#include <boost/json/value_from.hpp>
#include <fmt/format.h>

#include "internal/model/analytics.h"
#include "pellix/logger/redact/redact.h"
#include "pellix/queue/bounded.h"
#include "pellix/thread/name.h"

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
  explicit ManagerImpl(ManagerOptions o) : o_(std::move(o)), queue_(std::max<std::size_t>(o_.queue_size, 1)) {
    if (o_.clock == nullptr) o_.clock = &pellix::clock::System();
    auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
    ctx_ = std::move(ctx);
    cancel_ = std::move(cancel);
  }
  ~ManagerImpl() override { Stop(); }

  void SendTrace(Namespace ns, const json::value& payload) override { Send(ctx_, ns, payload); }

  bool Post(Namespace ns, json::value payload) override {
    // Full or stopped: dropped at once, never waited for.
    if (queue_.TryPush({std::string(ns), std::move(payload)})) return true;
    const std::uint64_t n = ++dropped_;
    // A line for the first drop and every thousandth after it, so a storm cannot flood the log.
    if (n == 1 || n % 1000 == 0) o_.log->Warn("analytics queue full, {} trace(s) dropped so far", n);
    return false;
  }

  void SendError(std::string_view category, std::string_view message) override {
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

  void Start() override {
    std::lock_guard lock(mu_);
    if (worker_.joinable() || queue_.Closed()) return;
    worker_ = std::jthread([this] {
      try {
        Loop();
      } catch (const std::exception& e) {
        o_.log->Error("analytics sender stopped: {}", e.what());
      } catch (...) {
        o_.log->Error("analytics sender stopped: unknown exception");
      }
    });
    pellix::thread::SetName(worker_, "analytics");
  }

  void Stop() override {
    std::lock_guard lock(mu_);
    if (!queue_.Close()) return;
    cancel_();
    // What is still queued is dropped, not sent.
    std::size_t left = 0;
    while (queue_.Pop(ctx_)) ++left;
    dropped_ += left;
    if (worker_.joinable()) worker_.join();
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

  void Loop() {
    for (;;) {
      auto item = queue_.Pop(ctx_);
      if (!item) return;  // stopped
      if (queue_.Closed()) {
        ++dropped_;  // taken just as Stop came
        continue;
      }
      Send(ctx_, item->ns, item->payload);
    }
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

  ManagerOptions o_;
  pellix::Context ctx_ = pellix::Context::Background();  // cancelled by Stop
  pellix::CancelFunc cancel_;
  pellix::queue::Bounded<Item> queue_;  // closed by Stop
  std::mutex mu_;  // worker_
  std::atomic<std::uint64_t> dropped_{0};
  std::jthread worker_;
};

}  // namespace

Delivery Deliver(const pellix::Context& ctx, const DeliverOptions& o, std::string_view ns_text, std::string_view type,
                 const json::value& payload) {
  pellix::clock::Clock& clock = o.clock != nullptr ? *o.clock : pellix::clock::System();
  pellix::clock::Backoff backoff(kBackoff, clock, o.rand01);
  Delivery d;
  for (std::int64_t retries = 0;; ++retries) {
    pellix::Status st = o.framework != nullptr ? o.framework->SendTrace(ns_text, type, std::nullopt, payload)
                                               : pellix::Status(pellix::Fail(brevane::analytics::kDisabled));
    if (st) return Delivery{};
    if (pellix::Is(st.error(), brevane::analytics::kDisabled)) return Delivery{.outcome = Delivery::Outcome::kDisabled};
    d.outcome = Delivery::Outcome::kFailed;
    d.last = st.error();
    if (o.retry_limit >= 0 && retries >= o.retry_limit) return d;
    auto wait = backoff.Next();
    if (!wait || !clock.Sleep(ctx, *wait)) return d;
  }
}

std::string TraceNamespace(Namespace ns) { return fmt::format("tavix:drive:application:{}", ns); }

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

std::shared_ptr<Manager> NewManager(ManagerOptions options) { return std::make_shared<ManagerImpl>(std::move(options)); }

}  // namespace tavix::analytics
