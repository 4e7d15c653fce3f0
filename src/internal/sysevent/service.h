// The event log's writer: catalogue events are resolved against the registry, queued
// (256 entries) and written in batches of up to 100 rows into system_events, at most one
// batch per 3-second cycle unless a batch fills first. A reporter never stalls for long:
// a full queue is waited on for a bounded time, then the event is dropped and counted;
// after the writer has stopped, reports are dropped at once. Hooks run after each stored
// batch (upload, mails) on tasks the writer joins before it returns.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/sysevent/registry.h"
#include "pellix/clock/clock.h"
#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/executor/executor.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"

namespace tavix::sysevent {

using WallTime = std::chrono::system_clock::time_point;

// One row of system_events.
struct SystemEventRecord {
  std::int64_t id = 0;
  WallTime created_at;
  int event_type = 0;
  std::string event_name;
  int severity = 0;
  std::optional<std::string> data;        // wire encoding; null without a data part
  std::optional<std::string> panel_data;  // wire encoding; null without panel data
};

// A stored event as the hooks see it: its row (with its id), its definition and its mail data.
struct StoredEvent {
  SystemEventRecord row;
  const EventDefinitionWithName* definition = nullptr;
  std::shared_ptr<const Message> mail_data;  // null when the message carries none
};

// The event id the world sees: the version-5 UUID of the row id and the time in
// milliseconds (both big-endian 64-bit) under a fixed namespace.
[[nodiscard]] std::string EventUUID(std::int64_t id, WallTime created_at);

// Required: db (Check, when the service is made); the rest are tuning values, each with
// its default, and test seams.
struct Options {
  pellix::logger::LoggerPtr log;  // optional: nothing logged
  std::shared_ptr<pellix::database::Service> db;
  pellix::clock::Clock* clock = nullptr;     // the cycle timer; the system clock when null
  std::function<WallTime()> now;             // event times; system_clock::now when empty
  std::size_t queue_capacity = 256;
  std::size_t batch_size = 100;
  pellix::clock::Duration cycle = std::chrono::seconds(3);
  // How long a report waits for room in a full queue before it is dropped.
  std::chrono::milliseconds report_wait = std::chrono::seconds(5);
  std::chrono::milliseconds statement_timeout = std::chrono::seconds(30);
  // A failed insert is tried this many times in all, with back-off, before the batch is dropped.
  int insert_attempts = 4;
  pellix::clock::BackoffPolicy retry{.initial = std::chrono::milliseconds(500), .max = std::chrono::seconds(5)};
  // How often a writer waiting for its cycle timer looks at the clock again (a fake
  // clock moves without telling anyone); the real clock needs no polling.
  std::chrono::milliseconds timer_poll = std::chrono::hours(1);

  [[nodiscard]] pellix::Status Check() const { return pellix::RequireMembers("sysevent::Options", {PX_MEMBER(db)}); }
};

// Runs after a batch has been stored, on a task of its own; the writer joins it.
using AfterInsertHook = std::function<void(const pellix::Context&, const std::vector<StoredEvent>&)>;

class Service {
 public:
  explicit Service(Options options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Before Init: reports are dropped silently.
  void AddAfterInsertHook(AfterInsertHook hook);
  // From here on reports are accepted, even before Start runs.
  void Init();
  [[nodiscard]] bool IsInitialized() const { return initialized_.load(); }
  // Calls fn once the log is initialised (at once when it is already).
  void OnInitialized(std::function<void()> fn);

  // Stamps the current time and queues the event; a null message is ignored.
  void Report(const Message* message);
  void ReportWithTime(const Message* message, WallTime t);

  // Writes batches until ctx ends, then drains the queue, logs "System event service
  // stopped" and joins the hooks' tasks. Reports made afterwards are dropped at once.
  void Start(const pellix::Context& ctx);

  // Inserts rows in one statement, filling in their ids.
  [[nodiscard]] pellix::Status InsertLogs(const pellix::Context& ctx, std::vector<SystemEventRecord>& rows);

  struct Counters {
    std::uint64_t dropped_queue_full = 0;
    std::uint64_t dropped_stopped = 0;
    std::uint64_t dropped_unknown = 0;
    std::uint64_t batches_dropped = 0;
    std::uint64_t rows_written = 0;
  };
  [[nodiscard]] Counters GetCounters() const;

 private:
  struct Entry {
    const EventDefinitionWithName* definition;
    std::shared_ptr<const Message> data, panel_data, mail_data;
    WallTime t;
  };
  void WriteBatch(std::vector<Entry>& batch);

  Options opt_;
  pellix::clock::Clock& clock_;
  std::atomic<bool> initialized_{false};
  mutable std::mutex mu_;
  std::condition_variable_any cv_;     // entries arrived
  std::condition_variable_any space_;  // the writer took entries, or stopped
  std::deque<Entry> queue_;
  bool stopped_ = false;
  std::vector<AfterInsertHook> hooks_;
  std::vector<std::function<void()>> on_init_;
  Counters counters_;
  std::unique_ptr<pellix::executor::Pool> pool_;
};

}  // namespace tavix::sysevent
