// SMART self-tests of the console's disks and cache slots: started and aborted with
// smartctl under sudo, polled once a second until the drive reports the end, and kept as
// rows of the test history. One test runs per slot at most (a cache slot's key is
// "cache-" and its slot id). A stop ends the polling and leaves the rows as they are;
// Restore takes up the tests that were still running, or closes them when their disk is
// gone, replaced or unreadable.
//
//   SmartTestManager m({.log = log, .tools = tools, .repo = repo});
//   m.Start(ctx, "quick", "3", false, "sdc", "WD-123", on_update);
//   m.Cancel(ctx, "quick", "3", false, "sdc", "Olive Owner");
//   m.Stop();
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pellix/clock/clock.h"
#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"
#include "pkg/storage/db/db.h"
#include "pkg/storage/records.h"
#include "pkg/storage/tools.h"

namespace tavix::pkg::storage::lvm {

// What one status read of a test gives.
struct SmartStatusUpdate {
  SmartTestStatus status;
  SmartTestResult result;  // empty while the test runs
  int progress = 0;
  bool operator==(const SmartStatusUpdate&) const = default;
};

// Reads smartctl's JSON (`-a -j`): the update and whether the test has ended. No update
// (and ended) when the output is not such a document.
struct SmartStatusRead {
  std::optional<SmartStatusUpdate> update;
  bool ended = true;
};
[[nodiscard]] SmartStatusRead ParseSmartTestStatusJSON(const pellix::logger::Logger& log, std::string_view output,
                                                       const SmartTestType& type);

// Called with a copy of the test's row after every change of it.
using SmartTestUpdate = std::function<void(const SmartTestDB& row)>;
// The device and serial of a slot now; nullopt when the slot has no disk.
struct SlotDevice {
  std::string device;
  std::string serial;
};
using SlotLookup = std::function<std::optional<SlotDevice>(const std::string& slot_id, bool is_cache_slots)>;

class SmartTestManager {
 public:
  // Required: log, tools and repo (Check, when the manager is made).
  struct Options {
    pellix::logger::LoggerPtr log;
    std::shared_ptr<const Tools> tools;                // smartctl
    std::shared_ptr<db::SmartTestDBRepository> repo;  // the tests' history
    pellix::clock::Clock* clock = nullptr;  // the system's when null

    [[nodiscard]] pellix::Status Check() const {
      return pellix::RequireMembers("lvm::SmartTestManager::Options", {PX_MEMBER(log), PX_MEMBER(tools), PX_MEMBER(repo)});
    }
  };
  explicit SmartTestManager(Options o);
  ~SmartTestManager();
  SmartTestManager(const SmartTestManager&) = delete;
  SmartTestManager& operator=(const SmartTestManager&) = delete;

  // Starts a test; once the drive has accepted it, its row is stored and polled.
  pellix::Result<SmartTestDB> Start(const pellix::Context& ctx, const SmartTestType& type, const std::string& slot_id,
                                    bool is_cache_slots, const std::string& device, const std::string& serial,
                                    SmartTestUpdate on_update);
  // Aborts the slot's running test of that type; its next poll ends it as cancelled.
  pellix::Status Cancel(const pellix::Context& ctx, const SmartTestType& type, const std::string& slot_id,
                        bool is_cache_slots, const std::string& device, const std::string& aborted_by);
  // The type of the slot's running test.
  [[nodiscard]] std::optional<SmartTestType> Running(const std::string& slot_id, bool is_cache_slots) const;
  // What the storage services answer: a slot that runs a test already is refused with
  // ErrTaskIsProcessing; the new test's row reaches `on_update` before the call returns.
  pellix::Status StartOnSlot(const pellix::Context& ctx, const SmartTestType& type, const std::string& slot_id,
                             bool is_cache_slots, const SlotDevice& slot, const SmartTestUpdate& on_update);
  // Aborts whatever test the slot runs; "no SMART test running or queued for slot <id>".
  pellix::Status CancelOnSlot(const pellix::Context& ctx, const std::string& slot_id, bool is_cache_slots,
                              const std::string& device, const std::string& aborted_by);
  // Settles or takes up the rows still "inProgress" (runs on the caller's thread).
  void Restore(const pellix::Context& ctx, const SlotLookup& lookup, const SmartTestUpdate& on_update);
  // Ends every polling, leaving the rows; joins the polling threads.
  void Stop();

 private:
  struct Test {
    std::mutex mu;  // guards row
    SmartTestDB row;
    std::string device;
    pellix::Context ctx = pellix::Context::Background();
    pellix::CancelFunc cancel;
    SmartTestUpdate on_update;
  };
  static std::string Key(const std::string& slot_id, bool is_cache_slots);
  SmartStatusRead Check(const std::string& device, const SmartTestType& type);
  void Poll(std::shared_ptr<Test> t);
  void Launch(std::shared_ptr<Test> t);
  void Finish(const std::shared_ptr<Test>& t);
  void Settle(SmartTestDB row, const std::optional<SmartStatusUpdate>& update, const SmartTestUpdate& on_update,
              std::string_view fail_log);
  static void Notify(Test& t);

  pellix::logger::LoggerPtr log_;
  std::shared_ptr<const Tools> tools_;
  std::shared_ptr<db::SmartTestDBRepository> repo_;
  pellix::clock::Clock& clock_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Test>> running_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

}  // namespace tavix::pkg::storage::lvm
