// The daemon's trace sender in front of the framework's analytics manager: every trace
// is named "tavix:drive:application:<namespace>" with the type "report", a failed upload
// is retried with exponential back-off (0.5 s, growing by half, up to 60 s a wait and 15
// minutes in all) capped at `analytics.report.retryLimit` retries, and analytics switched
// off on the console counts as sent. Error reports become "general_error" traces of the
// namespace "events".
//
// SendTrace waits for its trace (the daily report calls it from its own job). Error
// reports and Post never wait: they join a bounded queue that one background thread
// sends in order; when the queue is full the trace is dropped and counted. Messages pass
// through the logger's redaction list before they leave the process.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/json/value.hpp>

#include "brevane/pkg/analytics/analytics.h"
#include "pellix/clock/clock.h"
#include "pellix/context.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"
#include "pkg/analytics/analytics.h"

namespace tavix::analytics {

// The kind of a trace: "events" (errors and sign-ins), "report" and "features" (the
// daily usage report).
using Namespace = std::string_view;
inline constexpr Namespace kEventsNamespace = "events";
inline constexpr Namespace kReportNamespace = "report";
inline constexpr Namespace kFeaturesNamespace = "features";
inline constexpr std::string_view kTraceType = "report";

// "tavix:drive:application:<ns>".
[[nodiscard]] std::string TraceNamespace(Namespace ns);

// The sign-in event names by sign-in type ("tavix", "local_tavos", "local_drive_portal",
// "cloud_drive_portal", "qvid", "samba").
[[nodiscard]] const std::map<std::string, std::string, std::less<>>& LoginSuccessEventNames();
[[nodiscard]] const std::map<std::string, std::string, std::less<>>& LoginFailureEventNames();

inline constexpr std::size_t kDefaultQueueSize = 256;

// One trace through the framework with the standard back-off: the first wait 0.5 s, each
// one and a half times the one before, randomised by half either way, none over 60 s, no
// try later than 15 minutes after the first; at most `retry_limit` retries (negative: no
// cap but the 15 minutes). Analytics switched off ends it at once.
struct Delivery {
  enum class Outcome { kSent, kDisabled, kFailed } outcome = Outcome::kSent;
  std::optional<pellix::Error> last;  // the last try's failure when kFailed
};
// Required: none (the arguments of one delivery; a routine that holds them checks its own).
struct DeliverOptions {
  brevane::analytics::Manager* framework = nullptr;  // null: every delivery counts as disabled
  std::int64_t retry_limit = 0;  // retries after the first try; negative: no cap
  pellix::clock::Clock* clock = nullptr;  // the system clock when null
  std::function<double()> rand01;  // the back-off's jitter; its own engine when empty
};
[[nodiscard]] Delivery Deliver(const pellix::Context& ctx, const DeliverOptions& o, std::string_view ns_text,
                               std::string_view type, const boost::json::value& payload);

class Manager : public pkg::analytics::ErrorSender {
 public:
  // Sends one trace and waits until it is accepted, analytics are off, or the retries
  // are spent (then one error line is logged). Never fails its caller.
  virtual void SendTrace(Namespace ns, const boost::json::value& payload) = 0;
  // Queues one trace for the background sender; false when the queue was full (or the
  // sender stopped) and the trace was dropped.
  virtual bool Post(Namespace ns, boost::json::value payload) = 0;
  // Traces dropped so far because the queue was full or the sender had stopped.
  [[nodiscard]] virtual std::uint64_t Dropped() const = 0;
  // Starts the background sender; Stop cancels the trace in flight, drops the queue and
  // joins the thread. Both may be called more than once.
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

// Required: log, framework (Check, when the manager is made).
struct ManagerOptions {
  pellix::logger::LoggerPtr log;  // topic "analyticsManager"
  // The framework's manager; outlives this one.
  brevane::analytics::Manager* framework = nullptr;
  // Retries after the first try: 0 one try, negative no cap but the 15 minutes.
  std::int64_t retry_limit = 0;
  pellix::clock::Clock* clock = nullptr;  // the back-off's; the system clock when null
  std::function<double()> rand01;         // the back-off's jitter; its own engine when empty
  std::size_t queue_size = kDefaultQueueSize;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("analytics::ManagerOptions", {PX_MEMBER(log), PX_MEMBER(framework)});
  }
};

[[nodiscard]] std::shared_ptr<Manager> NewManager(ManagerOptions options);

}  // namespace tavix::analytics
