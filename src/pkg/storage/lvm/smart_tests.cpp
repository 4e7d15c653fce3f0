/*
 * Starts and aborts drive self-tests through smartctl, follows each one on its own thread and
 * records the outcome. Start reserves the slot in running_, runs the command, stores the row and
 * passes the test to Launch, whose thread loops in Poll: sleep, Check, parse, update the row,
 * notify. On an ended read Poll saves the row, notifies and lets Finish free the slot. Restore
 * feeds leftover rows into the same loop or closes them through Settle. mu_ guards the map, the
 * threads and the stop flag, Test::mu guards one row, and where both are held mu_ is taken first.
 */
#include "pkg/storage/lvm/smart_tests.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include <boost/json.hpp>
#include <fmt/format.h>

namespace tavix::pkg::storage::lvm {

namespace {

namespace json = boost::json;
namespace st = smart_test_status;
namespace sr = smart_test_result;
using namespace std::chrono_literals;

// Counts lookups, not pauses: five lookups have four one-second sleeps between them.
constexpr int kRestoreAttempts = 5;

Time NowMicros() { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); }

// Case-sensitive, so the parser lowercases the drive's text first and passes lowercase phrases.
bool Contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Gives nullptr for a missing key as well as for a value that is not an object, so lookups can be
// chained. The pointer leads into the parent document, which must outlive it.
const json::object* Object(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_object() ? &v->as_object() : nullptr;
}

}  // namespace

// Walks ata_smart_data, self_test, status and applies its rules in order: signs of a running test
// first, then the passed flag, then phrases in the status text. The first match decides, so moving
// a rule changes results.
SmartStatusRead ParseSmartTestStatusJSON(const pellix::logger::Logger& log, std::string_view output,
                                         const SmartTestType& type) {
  boost::system::error_code ec;
  auto doc = json::parse(output, ec);
  const json::object* status = nullptr;
  if (!ec && doc.is_object())
    if (const auto* ata = Object(doc.as_object(), "ata_smart_data"))
      if (const auto* test = Object(*ata, "self_test")) status = Object(*test, "status");
  // A document such as "[1]" parses without an error code but has no status object, so the message
  // falls back to its own text. The empty return value has no update and ended = true, which makes
  // Poll stop.
  if (!status) {
    log.Error("failed to parse smartctl JSON output: {}, output: {}", ec ? ec.message() : "no self-test status",
              output);
    return {};
  }
  log.Debug("smartctl JSON output: {}", output);
  // A missing key, or a value that is not an integer, counts as 0. With no remaining_percent the
  // test is therefore taken as running only if the text or the value says so.
  auto number = [&](std::string_view key) -> std::int64_t {
    const auto* v = status->if_contains(key);
    if (v && v->is_int64()) return v->as_int64();
    if (v && v->is_uint64()) return std::numeric_limits<std::int64_t>::max();  // past any percentage or status
    return std::int64_t{0};
  };
  const std::int64_t value = number("value");
  // A percentage: a drive that reports past 100 (or below 0) is read at the bound.
  const std::int64_t remaining = std::clamp<std::int64_t>(number("remaining_percent"), 0, 100);
  const auto* sv = status->if_contains("string");
  // The raw string is kept for the log lines; matching uses the lowercase copy.
  std::string raw = sv && sv->is_string() ? std::string(sv->as_string()) : std::string();
  std::string text = raw;
  // Taking unsigned char matters: tolower is undefined for negative values, which a plain char can
  // hold for non-ASCII bytes.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  const auto* pv = status->if_contains("passed");
  const bool passed = pv && pv->is_bool() && pv->as_bool();

  // Any one of the three signs is enough, and they outrank passed. Value 249 gives 249 >> 4 = 15,
  // so it is still running even at 0% remaining. That case reports progress 100 with ended =
  // false, so progress alone doesn't tell that a test is over; 30% remaining gives 70.
  if (remaining >= 1 || Contains(text, "in progress") || (value >> 4) == 15) {
    if (remaining == 0)
      log.Info("smartctl transitional state: 0% remaining but still in-progress (ATA value=0x{:X}, string={:?})", value,
               raw);
    return {.update = SmartStatusUpdate{.status = std::string(st::kInProgress),
                                        .progress = static_cast<int>(std::max<std::int64_t>(0, 100 - remaining))},
            .ended = false};
  }
  if (!passed)
    log.Info("smartctl raw status: value=0x{:X} string={:?} remainingPct={} passed={}", value, raw, remaining, passed);
  SmartStatusUpdate u{.progress = 100};
  // The passed flag wins over whatever the text says.
  if (passed) {
    u = {std::string(st::kSuccessful), std::string(sr::kOptimal), 100};
  } else if (Contains(text, "read failure") || Contains(text, "electrical failure") || Contains(text, "unknown failure")) {
    // The order of the phrases matters where a text holds several: "interrupted by host" ends as
    // interrupted, because that branch is tried before the one that looks for "by host".
    u = {std::string(st::kFailed), std::string(sr::kAttentionRequired), 100};
  } else if (Contains(text, "interrupted") || Contains(text, "host reset")) {
    u = {std::string(st::kFailed), std::string(sr::kInterrupted), 100};
  } else if (Contains(text, "aborted") || Contains(text, "by host")) {
    u = {std::string(st::kCancelled), std::string(sr::kAborted), 100};
  } else if (Contains(text, "completed without error")) {
    // Reached when passed is false or absent but the text still reports a completion without
    // error; the text then decides for success.
    u = {std::string(st::kSuccessful), std::string(sr::kOptimal), 100};
  } else {
    u = {std::string(st::kFailed), std::string(sr::kAttentionRequired), 100};
  }
  // Applies to the named failures and to the fallback branch alike, as both give
  // kAttentionRequired. Only the result changes; the status stays failed.
  if (type == smart_test_type::kQuick && u.result == sr::kAttentionRequired)
    u.result = std::string(sr::kExtendedTestRecommended);
  log.Info("smartctl completed: status={} result={} string={:?}", u.status, u.result, raw);
  return {.update = u, .ended = true};
}

// The comma expression runs Check before anything is moved out of the options, so a missing member
// throws while all of them can still be inspected. clock_ is a reference: a clock passed in must
// outlive the manager.
SmartTestManager::SmartTestManager(Options o)
    : log_((pellix::MustHave(o.Check()), std::move(o.log))),
      tools_(std::move(o.tools)),
      repo_(std::move(o.repo)),
      clock_(o.clock ? *o.clock : pellix::clock::System()) {}

// The flag is set before Stop so that a Start still under way can't add a thread after the join;
// Launch tests it under the same mutex. Stop alone leaves the flag unset, so tests can be started
// again after it.
SmartTestManager::~SmartTestManager() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  Stop();
}

std::string SmartTestManager::Key(const std::string& slot_id, bool is_cache_slots) {
  return is_cache_slots ? "cache-" + slot_id : slot_id;
}

// Also reports a test whose smartctl start command has not returned yet, since Start enters it in
// the map first.
std::optional<SmartTestType> SmartTestManager::Running(const std::string& slot_id, bool is_cache_slots) const {
  std::lock_guard lock(mu_);
  auto it = running_.find(Key(slot_id, is_cache_slots));
  if (it == running_.end()) return std::nullopt;
  std::lock_guard row(it->second->mu);
  return it->second->row.type;
}

// Copies the row under the lock and calls back without it, so a slow callback holds up neither
// Cancel nor Running. An empty callback is skipped.
void SmartTestManager::Notify(Test& t) {
  if (!t.on_update) return;
  SmartTestDB copy;
  {
    std::lock_guard lock(t.mu);
    copy = t.row;
  }
  t.on_update(copy);
}

// The callback must be callable here, because it is invoked directly, whereas Start accepts an
// empty one. If smartctl refuses the test, the failed row reaches the callback through Start's own
// Notify and this call returns the error.
pellix::Status SmartTestManager::StartOnSlot(const pellix::Context& ctx, const SmartTestType& type,
                                             const std::string& slot_id, bool is_cache_slots, const SlotDevice& slot,
                                             const SmartTestUpdate& on_update) {
  if (auto running = Running(slot_id, is_cache_slots))
    return pellix::Fail(pellix::Error(
        ErrTaskIsProcessing, fmt::format("create SMART test: slotID={}, isCacheSlots={}, type={}, err: {}", slot_id,
                                         is_cache_slots, *running, ErrTaskIsProcessing.text())));
  auto row = Start(ctx, type, slot_id, is_cache_slots, slot.device, slot.serial, on_update);
  if (!row) return pellix::Fail(pellix::Wrap(row.error(), "failed to start SMART test"));
  on_update(*row);
  return pellix::Ok();
}

pellix::Status SmartTestManager::CancelOnSlot(const pellix::Context& ctx, const std::string& slot_id,
                                              bool is_cache_slots, const std::string& device,
                                              const std::string& aborted_by) {
  // The type is read first and looked up again inside Cancel, so a test that ends in between gives
  // Cancel's error instead.
  auto running = Running(slot_id, is_cache_slots);
  if (!running) return pellix::Failf("no SMART test running or queued for slot {}", slot_id);
  return Cancel(ctx, *running, slot_id, is_cache_slots, device, aborted_by);
}

pellix::Result<SmartTestDB> SmartTestManager::Start(const pellix::Context& ctx, const SmartTestType& type,
                                                    const std::string& slot_id, bool is_cache_slots,
                                                    const std::string& device, const std::string& serial,
                                                    SmartTestUpdate on_update) {
  if (auto running = Running(slot_id, is_cache_slots))
    return pellix::Fail(pellix::Error(ErrTaskIsProcessing,
                                      fmt::format("start SMART test: slotID={}, isCacheSlots={}, type={}, err: {}",
                                                  slot_id, is_cache_slots, *running, "task is processing")));
  // Checked before the slot is reserved, so a bad name leaves no entry in running_ to clean up.
  PX_TRY(ValidateDeviceName(device));
  log_->Info("starting SMART test: slotID={}, testType={}, device={}, serial={}, isCacheSlots={}", slot_id, type, device,
             serial, is_cache_slots);
  auto t = std::make_shared<Test>();
  // The polling context hangs off Background rather than the caller's ctx, because the polling
  // goes on after the call that started the test has returned.
  auto [poll_ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
  t->ctx = poll_ctx;
  t->cancel = cancel;
  t->device = device;
  t->on_update = std::move(on_update);
  t->row = {.slot_id = slot_id, .serial = serial, .is_cache_slots = is_cache_slots, .type = type,
            .status = std::string(st::kInProgress), .created_at = NowMicros()};
  const auto key = Key(slot_id, is_cache_slots);
  {
    std::lock_guard lock(mu_);
    // This second check is the binding one: it shares a lock with the insertion below, so of two
    // simultaneous starts one is refused. The check at the top merely refuses early.
    if (auto it = running_.find(key); it != running_.end()) {
      cancel();
      std::lock_guard row(it->second->mu);
      return pellix::Fail(pellix::Error(ErrTaskIsProcessing,
                                        fmt::format("SMART test already running: slotID={}, isCacheSlots={}, type={}, "
                                                    "err: {}",
                                                    slot_id, is_cache_slots, it->second->row.type, "task is processing")));
    }
    // Reserved before the command runs, which happens without mu_ so that other slots are not
    // blocked meanwhile.
    running_[key] = t;
  }
  // Any type other than kQuick runs the long test.
  auto out = tools_->Combined(ctx, tools_->Sudo("smartctl", {"-t", type == smart_test_type::kQuick ? "short" : "long",
                                                             "/dev/" + device}));
  // The reservation is dropped first so the slot can be used again, then the refused test is
  // recorded as a failed row.
  if (!out.status) {
    cancel();
    {
      std::lock_guard lock(mu_);
      running_.erase(key);
    }
    {
      std::lock_guard row(t->mu);
      t->row.status = std::string(st::kFailed);
      t->row.result = std::string(sr::kFailed);
      t->row.finished_at = NowMicros();
    }
    SmartTestDB row = t->row;
    // Uses Background so the record is still attempted when the caller's ctx was cancelled, which
    // may be why the command failed.
    if (auto s = repo_->Create(pellix::Context::Background(), row); !s)
      log_->Error("failed to create failed SMART test record: {}", s.error().message());
    {
      std::lock_guard lock(t->mu);
      t->row.id = row.id;
    }
    Notify(*t);
    return pellix::Fail(pellix::Errorf("create SMART test err: {}, {}", out.status.error().message(), out.text));
  }
  {
    // A failed insert is only logged: the drive has already accepted the test, so it is polled all
    // the same.
    std::lock_guard lock(t->mu);
    if (auto s = repo_->Create(ctx, t->row); !s)
      log_->Error("failed to create SMART test history record: {}", s.error().message());
  }
  // Must follow Create, since Poll saves this same row at the end. From here on the polling thread
  // may change it, hence the lock around the returned copy.
  Launch(t);
  std::lock_guard lock(t->mu);
  return t->row;
}

void SmartTestManager::Launch(std::shared_ptr<Test> t) {
  std::lock_guard lock(mu_);
  if (stopped_) {
    t->cancel();
    return;
  }
  // The lambda holds its own shared_ptr, so the Test outlives its removal from running_. The bare
  // this is valid because the destructor joins the threads.
  threads_.emplace_back([this, t] { Poll(t); });
}

// Runs under its own ten-second limit, not the test's context, so a Stop during a check waits for
// that check to return.
SmartStatusRead SmartTestManager::Check(const std::string& device, const SmartTestType& type) {
  auto [ctx, cancel] = pellix::WithTimeout(pellix::Context::Background(), 10s);
  auto out = tools_->Combined(ctx, ValidateDeviceName(device)
                                       ? tools_->Sudo("smartctl", {"-a", "-j", "/dev/" + device})
                                       : pellix::Result<pellix::process::Command>(pellix::Fail(
                                             pellix::Error(ErrInvalidName, "invalid device name"))));
  cancel();
  // Only a warning, and the output is parsed anyway: smartctl's exit code is a bit mask that can
  // be non-zero for drive conditions while the JSON is complete.
  if (!out.status) log_->Warn("check SMART test status: {}, {}", out.status.error().message(), out.text);
  return ParseSmartTestStatusJSON(*log_, out.text, type);
}

void SmartTestManager::Poll(std::shared_ptr<Test> t) {
  SmartTestType type;
  {
    std::lock_guard lock(t->mu);
    type = t->row.type;
  }
  // Sleeps before the first read, and leaves the loop when the sleep reports that the context was
  // cancelled.
  while (clock_.Sleep(t->ctx, 1s)) {
    auto read = Check(t->device, type);
    // A read that finishes after a stop is dropped, so the stored row stays in progress and
    // Restore can pick it up.
    if (t->ctx.Done()) return;
    {
      std::lock_guard lock(t->mu);
      // Progress of a running test lives in memory only; the history row is written again just at
      // the end.
      if (read.update) {
        t->row.status = read.update->status;
        t->row.progress = read.update->progress;
        if (read.ended) {
          t->row.finished_at = NowMicros();
          t->row.result = read.update->result;
        }
      } else {
        log_->Error("smartctl output parse failed for slotID={} device={}: setting result=failed and terminating poll",
                    t->row.slot_id, t->device);
        t->row.status = std::string(st::kFailed);
        t->row.result = std::string(sr::kFailed);
        t->row.finished_at = NowMicros();
      }
    }
    // An ended test is in the history before anyone is told of its end, so a client that
    // reads the history on the news finds it there.
    if (read.ended) {
      std::lock_guard lock(t->mu);
      if (auto s = repo_->Save(pellix::Context::Background(), t->row); !s)
        log_->Error("failed to save SMART test history: {}", s.error().message());
    }
    Notify(*t);
    {
      std::lock_guard lock(t->mu);
      log_->Info("updated SMART test status: slotID={}, isCacheSlots={}, testType={}, status={}, progress={}",
                 t->row.slot_id, t->row.is_cache_slots, t->row.type, t->row.status, t->row.progress);
    }
    if (read.ended) {
      // Last on purpose: until Finish runs the slot counts as busy, so a callback that starts a
      // new test on the final update is refused.
      Finish(t);
      return;
    }
  }
}

// Reads the key under the row's lock and releases it before taking mu_, which keeps the lock
// order.
void SmartTestManager::Finish(const std::shared_ptr<Test>& t) {
  std::string key;
  {
    std::lock_guard row(t->mu);
    key = Key(t->row.slot_id, t->row.is_cache_slots);
  }
  std::lock_guard lock(mu_);
  // The pointer comparison protects a newer test: Stop clears the map before joining, so another
  // Start may have taken the same key by now.
  if (auto it = running_.find(key); it != running_.end() && it->second == t) running_.erase(it);
  t->cancel();
}

pellix::Status SmartTestManager::Cancel(const pellix::Context& ctx, const SmartTestType& type,
                                        const std::string& slot_id, bool is_cache_slots, const std::string& device,
                                        const std::string& aborted_by) {
  const auto key = Key(slot_id, is_cache_slots);
  std::shared_ptr<Test> t;
  {
    std::lock_guard lock(mu_);
    if (auto it = running_.find(key); it != running_.end()) t = it->second;
  }
  if (!t) return pellix::Failf("no SMART test running for slot {}", key);
  {
    std::lock_guard row(t->mu);
    if (t->row.type != type) return pellix::Failf("test type mismatch: expected {}, got {}", type, t->row.type);
  }
  PX_TRY(ValidateDeviceName(device));
  // The row's lock is not held during the command, so polling continues while smartctl runs for up
  // to 30 seconds.
  auto [run_ctx, cancel] = pellix::WithTimeout(ctx, 30s);
  auto out = tools_->Combined(run_ctx, tools_->Sudo("smartctl", {"-X", "/dev/" + device}));
  cancel();
  if (!out.status) {
    log_->Error("failed to cancel SMART test: {}, {}", out.status.error().message(), out.text);
    return pellix::Fail(pellix::Errorf("cancel SMART test err: {}, {}", out.status.error().message(), out.text));
  }
  // Only the name is stored here; status and result come from the drive through Poll.
  std::lock_guard row(t->mu);
  t->row.aborted_by = aborted_by;
  return pellix::Ok();
}

// Takes the row by value, so the caller's list stays unchanged. Without an update the row becomes
// failed and interrupted and keeps its last stored progress. fail_log is a run-time format string
// and gets one argument, the error message.
void SmartTestManager::Settle(SmartTestDB row, const std::optional<SmartStatusUpdate>& update,
                              const SmartTestUpdate& on_update, std::string_view fail_log) {
  if (update) {
    row.status = update->status;
    row.result = update->result;
    row.progress = update->progress;
  } else {
    row.status = std::string(st::kFailed);
    row.result = std::string(sr::kInterrupted);
  }
  row.finished_at = NowMicros();
  if (auto s = repo_->Save(pellix::Context::Background(), row); !s)
    log_->Error(fmt::runtime(fail_log), s.error().message());
  if (update)
    log_->Info("test completed during service restart: slotID={}, isCacheSlots={}, status={}, result={}", row.slot_id,
               row.is_cache_slots, row.status, row.result);
  if (on_update) on_update(row);
}

void SmartTestManager::Restore(const pellix::Context& ctx, const SlotLookup& lookup, const SmartTestUpdate& on_update) {
  auto rows = repo_->GetLatestPerSlot(ctx, std::string(st::kInProgress));
  if (!rows) {
    log_->Error("failed to get in-progress tests from db: {}", rows.error().message());
    return;
  }
  // Rows are handled one after another, so two slots without a disk delay the rest by about 8
  // seconds.
  for (const auto& row : *rows) {
    std::optional<SlotDevice> slot;
    for (int attempt = 1; attempt <= kRestoreAttempts; ++attempt) {
      slot = lookup(row.slot_id, row.is_cache_slots);
      if (slot) break;
      if (attempt == kRestoreAttempts) break;
      log_->Info("disk not found for in-progress test: slotID={}, isCacheSlots={}, retrying in {} ({}/{})", row.slot_id,
                 row.is_cache_slots, "1s", attempt, kRestoreAttempts);
      // A cancelled ctx ends the whole restore; rows not reached yet stay in progress.
      if (!clock_.Sleep(ctx, 1s)) return;
    }
    if (!slot) {
      log_->Warn("device not found for in-progress test after {} retries: slotID={}, marking as interrupted",
                 kRestoreAttempts, row.slot_id);
      Settle(row, std::nullopt, on_update, "failed to update interrupted test: {}");
      continue;
    }
    // The status of another drive would describe another test, so it isn't even read.
    if (slot->serial != row.serial) {
      log_->Warn("serial mismatch for in-progress test: slotID={}, isCacheSlots={}, expected={}, got={}, marking as "
                 "interrupted",
                 row.slot_id, row.is_cache_slots, row.serial, slot->serial);
      Settle(row, std::nullopt, on_update, "failed to update interrupted test: {}");
      continue;
    }
    auto read = Check(slot->device, row.type);
    if (!read.update) {
      log_->Warn("cannot determine test status for slotID={}, isCacheSlots={}, marking as interrupted", row.slot_id,
                 row.is_cache_slots);
      Settle(row, std::nullopt, on_update, "failed to update interrupted test: {}");
      continue;
    }
    // The test ended while nobody polled it; its outcome is stored now, with the current time as
    // finished_at.
    if (read.ended) {
      Settle(row, read.update, on_update, "failed to update completed test: {}");
      continue;
    }
    log_->Info("restoring in-progress SMART test: slotID={}, isCacheSlots={}, type={}, device={}", row.slot_id,
               row.is_cache_slots, row.type, slot->device);
    auto t = std::make_shared<Test>();
    auto [poll_ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
    t->ctx = poll_ctx;
    t->cancel = cancel;
    t->device = slot->device;
    t->on_update = on_update;
    t->row = row;
    {
      std::lock_guard lock(mu_);
      // Replaces any entry under the key without cancelling it, so Restore belongs before new
      // tests are started.
      running_[Key(row.slot_id, row.is_cache_slots)] = t;
    }
    Launch(t);
  }
  if (!rows->empty()) log_->Info("restored {} in-progress SMART tests", rows->size());
}

// Swaps the threads out and joins them without mu_, because Finish needs that mutex on the polling
// thread. Calling this from an update callback on a polling thread would make the thread join
// itself.
void SmartTestManager::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    for (auto& [key, t] : running_) t->cancel();
    running_.clear();
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

}  // namespace tavix::pkg::storage::lvm
