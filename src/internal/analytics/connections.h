// Connection statistics: every request of the internal server is counted by the connection
// type the console's proxy names in "X-Connection-Type" (unknown or missing ones count as
// "local"), with its declared body bytes, the response bytes written and the client's
// browser. Requests only add to atomics under a shared lock; every interval the non-zero
// counters move into rows of `connections` with one insert, and the stop writes the
// interval in progress.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "brevane/application/config.h"
#include "internal/model/analytics.h"
#include "pellix/executor/timer.h"
#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/http/http.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"
#include "pkg/httpext/httpext.h"

namespace tavix::analytics {

// The known connection types: six plain ones, then the five drop types ("local" has none).
inline constexpr std::array<std::string_view, 11> kConnectionTypes = {
    "rtc_relay", "rtc_nat", "rtc_direct", "direct", "local", "unknown",
    "drop_rtc_relay", "drop_rtc_nat", "drop_rtc_direct", "drop_direct", "drop_unknown"};
inline constexpr std::chrono::seconds kDefaultCollectInterval{10};
inline constexpr std::string_view kConnectionTypeHeader = "X-Connection-Type";

class ConnCollector {
 public:
  virtual ~ConnCollector() = default;
  virtual void AddData(std::string_view conn_type, std::uint64_t request_size, std::uint64_t response_size,
                       const httpext::UserAgent& user_agent) = 0;
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

// Required: db (Check, when the collector is made).
struct ConnCollectorOptions {
  pellix::logger::LoggerPtr log;  // null: nothing is logged
  std::shared_ptr<pellix::database::Service> db;
  // The "report" subsection of "analytics"; its `collectInterval` sets the flush period.
  std::optional<brevane::application::Config> report;
  // Stamps the rows; the system clock when absent.
  std::function<std::chrono::system_clock::time_point()> now;

  [[nodiscard]] pellix::Status Check() const { return pellix::RequireMembers("analytics::ConnCollectorOptions", {PX_MEMBER(db)}); }
};

class ConnectionCollector final : public ConnCollector {
 public:
  explicit ConnectionCollector(ConnCollectorOptions o);
  ~ConnectionCollector() override;

  void AddData(std::string_view conn_type, std::uint64_t request_size, std::uint64_t response_size,
               const httpext::UserAgent& user_agent) override;
  void Start() override;
  // Ends the flush loop and writes what the interval in progress gathered.
  void Stop() override;
  // One flush now: the non-zero counters become rows, and start again from zero.
  void Flush(const pellix::Context& ctx);
  std::chrono::nanoseconds interval() const { return interval_; }

 private:
  struct Counters {
    std::atomic<std::uint64_t> times{0}, request_size{0}, response_size{0};
    std::atomic<std::uint64_t> chrome{0}, safari{0}, edge{0}, firefox{0}, other{0};
  };
  Counters& Of(std::string_view conn_type);

  pellix::logger::LoggerPtr log_;
  std::shared_ptr<pellix::database::Service> db_;
  std::chrono::nanoseconds interval_;
  std::function<std::chrono::system_clock::time_point()> now_;
  std::shared_mutex mu_;
  std::array<Counters, kConnectionTypes.size()> counters_;
  std::mutex run_mu_;                 // Start and Stop
  pellix::executor::Ticker flusher_;  // every interval, on the shared timer; last: stopped first
};

// Counts every request on the collector once its handler returned; requests of the
// identity service's client and of the console core are not counted.
pellix::http::Middleware ConnectionTrace(ConnCollector& collector);

}  // namespace tavix::analytics
