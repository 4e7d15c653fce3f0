// The registry of background file operations (batch copy, move and delete, drive content
// copies): each operation is keyed by the client's operation id and runs as one task on a
// bounded executor pool; at most `capacity` run at once and one more is refused at once
// (no queue). Operations started in task mode register their file tasks per user, so the
// user can list them and cancel single tasks; whole operations are cancelled by their
// owner only. Results reach the user through the completion notifications.
//
//   batchjobs::Registry reg({.notify = push});
//   PX_TRY(reg.Start(async_id, user, tasks, [&reg, ...](const pellix::Context& ctx) {
//     for (auto& t : tasks) {
//       if (ctx.Done()) return;
//       reg.RunFileTask(ctx, user, async_id, t.task_id, [&](const pellix::Context& tctx) { return Copy(tctx, t); });
//     }
//   }));
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>
#include <boost/json/object.hpp>

#include "internal/model/file_item.h"
#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/executor/executor.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"

namespace tavix::batchjobs {

// The operation id runs already, or one of the tasks' ids is held for the user.
inline constexpr pellix::Sentinel kAlreadyExists{"operation already exists", pellix::Kind::kConflict};
// As many operations as the registry takes run already.
inline constexpr pellix::Sentinel kBusy{"too many running operations", pellix::Kind::kTooMany};

inline constexpr std::size_t kCapacity = 50;

// The events pushed to a user.
inline constexpr std::string_view kEventBatchCompleted = "RESOURCE_BATCH_OP_COMPLETED";
// One asynchronous item operation ended: "asyncID", and "errorStatusCode" when it failed.
inline constexpr std::string_view kEventOpCompleted = "RESOURCE_OP_COMPLETED";
inline constexpr std::string_view kEventContentCopyProgress = "RESOURCE_DRIVE_CONTENT_COPY_IN_PROGRESS";
inline constexpr std::string_view kEventContentCopyCompleted = "RESOURCE_DRIVE_CONTENT_COPY_COMPLETED";

struct Notification {
  std::string user_id;
  std::string event;
  boost::json::object data;
};
// Hands a notification to the user's clients; must not call back into the registry.
using Notify = std::function<void(const Notification&)>;

struct Endpoint {
  std::string drive_id;
  std::string path;
};

// One file task of an operation, as listed to its user.
struct FileTask {
  std::string task_id;
  std::string async_id;
  std::string action;
  std::string ui_action;
  bool override = false;
  bool rename = false;
  Endpoint from;
  std::optional<Endpoint> to;
  bool is_dir = false;
  std::string user_id;  // the owner; not listed
  bool hidden = false;  // never listed
};
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const FileTask& t);

// What one file task did.
struct FileResult {
  std::vector<model::ResourceBatchOperationError> failed;
  std::vector<model::ResourceBatchOperationSuccess> succeeded;
};

// The body of a "RESOURCE_BATCH_OP_COMPLETED" event; `task_id` only for a task's own.
[[nodiscard]] boost::json::object BatchCompletedData(std::string_view async_id, std::int64_t total,
                                                     const FileResult& result, std::string_view task_id = {});

// The progress of an operation that copies a known number of file tasks. Put into the
// operation's context (WithAccumulator), it takes each task's result from RunFileTask.
class Accumulator {
 public:
  Accumulator(std::string user_id, std::string async_id, std::int64_t total, std::string to_drive_id);

  struct Recorded {
    std::int64_t processed = 0;
    std::int64_t total = 0;
    bool emit = false;  // time for a progress notification
  };
  // One more task done, with its failures. Emits at the last task and whenever a
  // hundredth of the total (at least one task) passed since the last emission.
  Recorded Record(const FileResult& result);
  std::int64_t total() const { return total_; }
  std::vector<model::ResourceBatchOperationError> Failures() const;
  struct View {
    std::string async_id, drive_id;
    std::int64_t processed = 0, total = 0;
  };
  View Snapshot() const;
  const std::string& user_id() const { return user_id_; }
  const std::string& async_id() const { return async_id_; }

 private:
  const std::string user_id_, async_id_;
  const std::int64_t total_;
  const std::string to_drive_id_;
  mutable std::mutex mu_;  // guards the three below
  std::int64_t processed_ = 0;
  std::int64_t last_emit_ = 0;
  std::vector<model::ResourceBatchOperationError> failures_;
};

// Required: notify (Check, when the registry is made).
struct RegistryOptions {
  std::size_t capacity = kCapacity;  // batches run at once
  Notify notify;                     // the progress and result notices
  pellix::logger::LoggerPtr log;     // null: nothing is logged

  [[nodiscard]] pellix::Status Check() const { return pellix::RequireMembers("batchjobs::RegistryOptions", {PX_MEMBER(notify)}); }
};

class Registry {
 public:
  using Work = std::function<void(const pellix::Context& ctx)>;
  using FileWork = std::function<FileResult(const pellix::Context& ctx)>;

  explicit Registry(RegistryOptions options);
  // Stop().
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Registers the tasks (all or none), then runs `work` in the background under the
  // operation id, owned by `owner`. kAlreadyExists for a running id or a held task id,
  // kBusy past the capacity; nothing stays registered after a failure. The tasks still
  // held when the work returns are forgotten, then the id is free again.
  [[nodiscard]] pellix::Status Start(const std::string& async_id, const std::string& owner,
                                     std::vector<FileTask> tasks, Work work);
  // Registers one task of a running operation; kAlreadyExists when its id is held.
  [[nodiscard]] pellix::Status RegisterOne(FileTask task);

  // Runs one registered task of an operation: skipped without a word when it was
  // cancelled before it began; otherwise its result goes to the operation's progress
  // (when it has one) or to a completion notification of its own, unless the task or
  // the operation was cancelled meanwhile.
  void RunFileTask(const pellix::Context& op_ctx, const std::string& user_id, const std::string& async_id,
                   const std::string& task_id, const FileWork& work);

  // Marks the user's tasks cancelled, cancelling those that began; unknown ids are skipped.
  void CancelTask(const std::string& user_id, const std::vector<std::string>& task_ids);
  // Cancels the operation when `owner` owns it; false when it is not running for them.
  bool Cancel(const std::string& async_id, const std::string& owner);
  // The user's tasks that are neither cancelled nor hidden, in no order.
  [[nodiscard]] std::vector<FileTask> ListInProgress(const std::string& user_id) const;
  // Operations running now.
  [[nodiscard]] std::size_t Running() const;

  // Starts an operation of `total` file tasks with progress: a progress notification at
  // the start and as tasks finish (RunFileTask feeds the accumulator it finds in the
  // context), the drives counted busy while it runs, and at the end (also after a
  // cancel) the error list written through `write_list` (which returns its token or
  // nothing) and the completion notification. With a total of 0 the work is not run.
  using WriteList = std::function<std::optional<std::string>(const std::vector<model::ResourceBatchOperationError>&)>;
  [[nodiscard]] pellix::Status StartWithProgress(const std::string& async_id, const std::string& owner,
                                                 std::int64_t total, std::vector<std::string> drive_ids,
                                                 const std::string& to_drive_id, WriteList write_list, Work work);
  // The user's running operations with progress.
  [[nodiscard]] std::vector<Accumulator::View> ProgressOf(const std::string& user_id) const;
  // Whether an operation with progress involves one of the drives.
  [[nodiscard]] bool DriveBusy(const std::vector<std::string>& drive_ids) const;

  void Notify(const Notification& n) const;
  const pellix::logger::LoggerPtr& log() const { return log_; }

  // Cancels every operation and waits for them to end.
  void Stop();

 private:
  struct Held {
    FileTask task;
    bool canceled = false;
    std::optional<pellix::CancelFunc> cancel;
  };
  struct Op {
    std::string owner;
    pellix::CancelFunc cancel;
  };
  [[nodiscard]] pellix::Status RegisterLocked(const std::vector<FileTask>& tasks);
  void RemoveLocked(const std::string& user_id, const std::string& task_id);
  void RemoveByAsync(const std::string& async_id);

  std::size_t capacity_;
  pellix::logger::LoggerPtr log_;
  batchjobs::Notify notify_;

  mutable std::mutex tasks_mu_;  // guards tasks_
  std::map<std::string, std::map<std::string, Held>> tasks_;  // user -> task id -> task

  mutable std::mutex ops_mu_;  // guards ops_, progress_ and busy_drives_
  std::map<std::string, Op> ops_;
  std::map<std::string, std::shared_ptr<Accumulator>> progress_;
  std::map<std::string, int> busy_drives_;

  // Declared last: stopped first, while everything its tasks touch still exists.
  pellix::executor::Pool pool_;
  pellix::executor::TaskGroup group_{pool_};
};

[[nodiscard]] pellix::Context WithAccumulator(const pellix::Context& ctx, std::shared_ptr<Accumulator> acc);
[[nodiscard]] std::shared_ptr<Accumulator> AccumulatorOf(const pellix::Context& ctx);

[[nodiscard]] boost::json::object ProgressData(const Accumulator::View& v);

// The error list of an operation: UTF-8 with a byte-order mark, a "Path,Code" header,
// one CSV record per failure; a path a spreadsheet would take for a formula (leading
// "=", "+", "-", "@", tab or carriage return) gets a "'" in front.
[[nodiscard]] std::string ErrorListCSV(const std::vector<model::ResourceBatchOperationError>& failures);

// Writes the list under the pool's service folder as ".file_batch_logs/<asyncId>/errors.csv"
// and returns its token "<poolId>/<asyncId>/errors.csv".
[[nodiscard]] pellix::Result<std::string> WriteErrorList(const std::string& service_dir, const std::string& pool_id,
                                                         const std::string& async_id,
                                                         const std::vector<model::ResourceBatchOperationError>& failures);

struct ErrorListToken {
  std::string pool_id;
  std::string async_id;
};
// Valid only as "<uuid>/<uuid>/errors.csv" without "..".
[[nodiscard]] std::optional<ErrorListToken> ParseErrorListToken(std::string_view text);
// The list's path relative to the pool's service folder.
[[nodiscard]] std::string ErrorListRelPath(const std::string& async_id);

}  // namespace tavix::batchjobs
