/*
 * Takes event messages from reporters, queues copies of their parts and writes them to
 * system_events in batches, then passes the stored rows to hooks. Init must come first, as reports
 * before it are ignored and Start returns at once. Start is the blocking consumer loop: it ends
 * once its context is done and the queue is drained. Reporters and the loop share the queue,
 * counters and stop flag under mu_; cv_ announces new entries and space_ announces room.
 */
#include "internal/sysevent/service.h"

#include <openssl/sha.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace tavix::sysevent {

namespace {

namespace gp = ::google::protobuf;

// The namespace of event ids: f47ac10b-58cc-4372-a567-0e02b2c3d479.
constexpr std::array<unsigned char, 16> kEventNamespace = {0xf4, 0x7a, 0xc1, 0x0b, 0x58, 0xcc, 0x43, 0x72,
                                                           0xa5, 0x67, 0x0e, 0x02, 0xb2, 0xc3, 0xd4, 0x79};

// Writes exactly eight bytes, highest first, so 258 ends in 01 02. The unsigned copy keeps the
// shifts well defined for negative values, such as times before the epoch.
void PutBigEndian(unsigned char* out, std::int64_t v) {
  auto u = static_cast<std::uint64_t>(v);
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<unsigned char>(u & 0xff);
    u >>= 8;
  }
}

// Times keep microseconds, as the column does, so a stored row reads back equal.
WallTime Truncate(WallTime t) { return std::chrono::floor<std::chrono::microseconds>(t); }

// Goes by size, so zero bytes inside an encoded message are kept.
pellix::database::Bytes ToBytes(const std::string& s) {
  pellix::database::Bytes b(s.size());
  std::transform(s.begin(), s.end(), b.begin(), [](char c) { return static_cast<std::byte>(c); });
  return b;
}

// Returns a deep copy, so a queued entry does not depend on the caller's message after the report
// returns. The result is null if the type has no such single message field or the field is unset.
std::shared_ptr<const Message> Part(const Message& msg, const char* name) {
  const gp::FieldDescriptor* f = msg.GetDescriptor()->FindFieldByName(name);
  if (f == nullptr || f->cpp_type() != gp::FieldDescriptor::CPPTYPE_MESSAGE || f->is_repeated()) return nullptr;
  // A part that is set but empty passes this check and is later stored as zero bytes, while an
  // unset one becomes NULL.
  if (!msg.GetReflection()->HasField(msg, f)) return nullptr;
  const Message& sub = msg.GetReflection()->GetMessage(msg, f);
  std::shared_ptr<Message> copy(sub.New());
  copy->CopyFrom(sub);
  return copy;
}

}  // namespace

// Builds a name-based UUID from the SHA-1 of 32 bytes: namespace, id and creation time in
// milliseconds. The same id and millisecond give the same text, so changing the layout changes the
// ids of existing events.
std::string EventUUID(std::int64_t id, WallTime created_at) {
  unsigned char buf[32];
  std::copy(kEventNamespace.begin(), kEventNamespace.end(), buf);
  PutBigEndian(buf + 16, id);
  PutBigEndian(buf + 24,
               std::chrono::duration_cast<std::chrono::milliseconds>(created_at.time_since_epoch()).count());
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(buf, sizeof buf, digest);
  // Forces the version digit to 5 and the next line the variant bits: 0xab here becomes 0x5b, and
  // 0xff in byte 8 becomes 0xbf.
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0f) | 0x50);
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3f) | 0x80);
  std::string out;
  out.reserve(36);
  // Uses 16 of the 20 digest bytes; hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 form
  // of 36 characters.
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", digest[i]);
  }
  return out;
}

// The comma operator runs the check before the options are moved from. clock_ reads opt_, so opt_
// has to be declared ahead of it in the class.
Service::Service(Options options)
    : opt_((pellix::MustHave(options.Check()), std::move(options))), clock_(opt_.clock != nullptr ? *opt_.clock : pellix::clock::System()) {
  if (!opt_.log) opt_.log = pellix::logger::Discard();
  if (!opt_.now) opt_.now = [] { return std::chrono::system_clock::now(); };
  pool_ = std::make_unique<pellix::executor::Pool>(
      pellix::executor::PoolOptions{.name = "sysevent", .workers = 4, .max_queued = 1024, .logger = opt_.log});
}

Service::~Service() { pool_->Stop(); }

// Start copies the hooks once when it begins, so a hook added later is not called by a loop
// already running.
void Service::AddAfterInsertHook(AfterInsertHook hook) {
  std::lock_guard lock(mu_);
  hooks_.push_back(std::move(hook));
}

void Service::Init() {
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard lock(mu_);
    // Setting the flag and taking the callbacks under one lock means a racing OnInitialized either
    // gets into this list or sees the flag; no callback is lost. A second Init does nothing.
    if (initialized_.exchange(true)) return;
    fns.swap(on_init_);
  }
  // Runs without the lock, so a callback may itself call methods that take mu_.
  for (auto& fn : fns) fn();
}

void Service::OnInitialized(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!initialized_.load()) {
      on_init_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

void Service::Report(const Message* message) { ReportWithTime(message, opt_.now()); }

// May block the caller for up to report_wait when the queue is full, then drops the event and
// counts it.
void Service::ReportWithTime(const Message* message, WallTime t) {
  if (!initialized_.load() || message == nullptr) return;
  const std::string& name = message->GetDescriptor()->name();
  const EventDefinitionWithName* def = GetEventDefinition(name);
  // Comparing descriptors as well as names turns away a message of another package or pool that
  // merely shares an event's name.
  if (def == nullptr || def->MessageType() != message->GetDescriptor()) {
    opt_.log->Error("Event definition {} not found", name);
    std::lock_guard lock(mu_);
    ++counters_.dropped_unknown;
    return;
  }
  Entry e{def, Part(*message, "data"), Part(*message, "panel_data"), Part(*message, "mail_data"), Truncate(t)};
  std::unique_lock lock(mu_);
  if (stopped_) {
    ++counters_.dropped_stopped;
    return;
  }
  if (queue_.size() >= opt_.queue_capacity) {
    // The wait releases mu_, so the loop can drain the queue meanwhile. stopped_ is part of the
    // condition so that blocked reporters give up at once when the loop ends.
    const bool room = space_.wait_for(lock, opt_.report_wait,
                                      [&] { return stopped_ || queue_.size() < opt_.queue_capacity; });
    if (!room || stopped_) {
      if (stopped_) {
        ++counters_.dropped_stopped;
      } else {
        ++counters_.dropped_queue_full;
        opt_.log->Warn("system event queue full for {} ms, event {} dropped", opt_.report_wait.count(), name);
      }
      return;
    }
  }
  queue_.push_back(std::move(e));
  lock.unlock();
  cv_.notify_all();
}

Service::Counters Service::GetCounters() const {
  std::lock_guard lock(mu_);
  return counters_;
}

// With no deadline a batch is written as soon as the queue runs empty; otherwise it gathers until
// the deadline or batch_size. With a cycle of 5 s and a write at 0 s, events at 1 s and 3 s go out
// together at 5 s, and one arriving alone at 12 s goes out immediately.
void Service::Start(const pellix::Context& ctx) {
  if (!initialized_.load()) {
    opt_.log->Error("service not initialized, cannot start write events");
    return;
  }
  opt_.log->Info("starting system event service");
  pellix::executor::TaskGroup tasks(*pool_);
  std::vector<AfterInsertHook> hooks;
  {
    std::lock_guard lock(mu_);
    hooks = hooks_;
  }
  std::optional<pellix::clock::TimePoint> deadline;  // none: the timer has fired
  std::vector<Entry> batch;
  batch.reserve(opt_.batch_size);
  for (;;) {
    {
      std::unique_lock lock(mu_);
      pellix::Wait(ctx, cv_, lock, [&] { return !queue_.empty(); });
      while (batch.size() < opt_.batch_size) {
        if (!queue_.empty()) {
          batch.push_back(std::move(queue_.front()));
          queue_.pop_front();
          continue;
        }
        if (deadline && clock_.Now() >= *deadline) deadline.reset();
        // Checked only when the queue is empty, so a finished context skips the waiting but not
        // the entries still queued.
        if (!deadline || ctx.Done()) break;
        // The cast rounds down, so the extra millisecond keeps a remainder of 0.4 ms from becoming
        // a zero wait and a busy loop.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - clock_.Now()) +
                          std::chrono::milliseconds(1);
        // The deadline is on clock_ but the wait is on the context's clock; capping each wait at
        // timer_poll makes the loop look at clock_ again regularly.
        pellix::WaitUntil(ctx, cv_, lock, pellix::Context::Clock::now() + std::min(left, opt_.timer_poll),
                          [&] { return !queue_.empty(); });
      }
      if (batch.empty()) {
        if (ctx.Done()) {
          // Set under the same lock that saw the queue empty, so no report can slip in an entry
          // that nobody would write.
          stopped_ = true;
          break;
        }
        continue;
      }
    }
    space_.notify_all();
    std::vector<StoredEvent> stored;
    // Orders rows by event time within this batch only; being stable, it keeps report order for
    // equal times. It must precede the loop below, which stores pointers into the batch.
    std::stable_sort(batch.begin(), batch.end(), [](const Entry& a, const Entry& b) { return a.t < b.t; });
    std::vector<SystemEventRecord> rows;
    std::vector<const Entry*> kept;
    for (const auto& e : batch) {
      SystemEventRecord r{.created_at = e.t,
                          .event_type = static_cast<int>(e.definition->GetType()),
                          .event_name = e.definition->EventName(),
                          .severity = static_cast<int>(e.definition->GetSeverity())};
      // A part that does not encode skips its event; the rest of the batch is written.
      auto encode = [&](const std::shared_ptr<const Message>& part, std::optional<std::string>& out, const char* what) {
        if (!part) return true;
        std::string bytes;
        if (!part->SerializeToString(&bytes)) {
          opt_.log->Error("Marshal {}event {} failed: {}", what, r.event_name, "encoding failed");
          return false;
        }
        out = std::move(bytes);
        return true;
      };
      // Mail data is not encoded, as the table has no column for it; it reaches the hooks through
      // StoredEvent.
      if (!encode(e.data, r.data, "") || !encode(e.panel_data, r.panel_data, "panel data for ")) continue;
      rows.push_back(std::move(r));
      kept.push_back(&e);
    }
    if (!rows.empty()) {
      pellix::clock::Backoff backoff(opt_.retry, clock_);
      pellix::Status st = pellix::Ok();
      for (int attempt = 1;; ++attempt) {
        // Uses a background context so that shutdown does not abort the write of drained events;
        // InsertLogs sets its own time limit.
        st = InsertLogs(pellix::Context::Background(), rows);
        // With insert_attempts at 3 there are at most two pauses; the backoff may end the retries
        // sooner.
        if (st || attempt >= opt_.insert_attempts) break;
        auto wait = backoff.Next();
        if (!wait) break;
        clock_.Sleep(pellix::Context::Background(), *wait);
      }
      if (!st) {
        opt_.log->Error("Batch insert {} events failed: {}", rows.size(), st.error());
        std::lock_guard lock(mu_);
        ++counters_.batches_dropped;
      } else {
        {
          std::lock_guard lock(mu_);
          counters_.rows_written += rows.size();
        }
        for (std::size_t i = 0; i < rows.size(); ++i) {
          // rows[i] and kept[i] describe the same event because both grew in step, and the row
          // already carries its database id.
          stored.push_back({std::move(rows[i]), kept[i]->definition, kept[i]->mail_data});
        }
        if (!hooks.empty()) {
          // All hooks read one constant vector, which lives until the last task using it is gone.
          auto shared = std::make_shared<const std::vector<StoredEvent>>(std::move(stored));
          for (const auto& hook : hooks) {
            if (auto go = tasks.Go([hook, shared](const pellix::Context& c) { hook(c, *shared); }); !go) {
              opt_.log->Warn("system event hook not run: {}", go.error());
            }
          }
        }
      }
    }
    batch.clear();
    // Counted from the end of the write, so a slow insert does not eat into the next gathering
    // period.
    deadline = clock_.Now() + opt_.cycle;
  }
  space_.notify_all();
  opt_.log->Info("System event service stopped");
  // Hooks still running are awaited, so none from this loop is active after Start returns.
  tasks.Wait();
}

// Writes all rows in one statement, and fills in their ids on success.
pellix::Status Service::InsertLogs(const pellix::Context& ctx, std::vector<SystemEventRecord>& rows) {
  if (rows.empty()) return pellix::Ok();
  std::string sql = "INSERT INTO system_events (created_at, event_type, event_name, severity, data, panel_data) VALUES ";
  std::vector<pellix::database::Param> params;
  params.reserve(rows.size() * 6);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Six parameters per row: the second row (i = 1) uses $7 to $12. The order of the emplace_back
    // calls below must match the column list.
    const std::size_t b = i * 6;
    sql += fmt::format("{}(${}, ${}, ${}, ${}, ${}::bytea, ${}::bytea)", i ? ", " : "", b + 1, b + 2, b + 3, b + 4,
                       b + 5, b + 6);
    const auto& r = rows[i];
    params.emplace_back(r.created_at);
    params.emplace_back(r.event_type);
    params.emplace_back(r.event_name);
    params.emplace_back(r.severity);
    params.emplace_back(r.data ? pellix::database::Param(ToBytes(*r.data)) : pellix::database::Param(nullptr));
    params.emplace_back(r.panel_data ? pellix::database::Param(ToBytes(*r.panel_data))
                                     : pellix::database::Param(nullptr));
  }
  sql += " RETURNING id";
  // One time limit covers both getting a connection and running the statement.
  auto [tctx, cancel] = pellix::WithTimeout(ctx, opt_.statement_timeout);
  auto conn = opt_.db->Acquire(tctx);
  pellix::Result<pellix::database::Rows> res =
      conn ? conn->Exec(sql, params) : pellix::Result<pellix::database::Rows>(std::unexpected(conn.error()));
  cancel();
  if (!res) return pellix::Fail(pellix::Wrap(std::move(res).error(), "insert system events failed"));
  // Ids are assigned by position, so any other count is treated as a failure.
  if (res->size() != rows.size()) return pellix::Failf("insert system events failed: {} ids for {} rows", res->size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto id = (*res)[i][0].Int();
    if (!id) return pellix::Fail(pellix::Wrap(std::move(id).error(), "insert system events failed"));
    rows[i].id = *id;
  }
  return pellix::Ok();
}

}  // namespace tavix::sysevent
