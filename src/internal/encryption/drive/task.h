// One drive's encryption or decryption as a task of the manager's one-worker queue.
//
// A run measures the drive, announces the start, hands the drive to the encryptor,
// relays every progress record that carries no error as a progress notification until
// the encryptor closes its channel (the last error reported is the run's failure), and
// after an encryption unlocks the drive so it stays usable (an unlock that fails fails the
// run: the drive is encrypted but locked). The task writes no record and
// sends no finished notification: both are the manager's once it has the result.
//
// The result is handed over on an unbuffered channel: the worker takes its next task only
// once the manager has received this task's result.
#pragma once

#include <memory>
#include <string>

#include "internal/encryption/drive/manager.h"
#include "internal/taskqueue/taskqueue.h"

namespace tavix::encryption::drive {

// An encryption that went through but whose drive could not be unlocked afterwards: the
// drive is encrypted and locked, and the run failed.
inline constexpr pellix::Sentinel kErrLockedAfterEncryption{"drive encrypted but not unlocked"};

// The manager's collaborators a run uses.
// Required: encryptor, quota, notifier (Check, when the task is made).
struct TaskDeps {
  system::EncryptorPtr encryptor;
  std::shared_ptr<QuotaSource> quota;
  std::shared_ptr<Notifier> notifier;
  pellix::logger::LoggerPtr logger;  // null: nothing is logged

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("encryption::drive::TaskDeps",
                                  {PX_MEMBER(encryptor), PX_MEMBER(quota), PX_MEMBER(notifier)});
  }
};

class EncryptionTask : public taskqueue::Task {
 public:
  // Encrypt: `drive_name` and `err_list_path` serve the file-name check and its list.
  EncryptionTask(TaskDeps deps, EncryptionAction action, std::string password, Uuid id, drivepath::PathHelper ph,
                 HookPtr hook, std::string drive_name = {}, std::string err_list_path = {});

  // "encrypt-<drive id>" or "decrypt-<drive id>".
  std::string Name() const override;
  // Waits for the one result the run sends.
  taskqueue::ResultPtr Result() const override;
  pellix::Status Run(const pellix::Context& ctx) override;

  // The result, waiting at most as long as the context lives; the context's error, or
  // kManagerStopped when the task will never run.
  [[nodiscard]] taskqueue::ResultPtr Wait(const pellix::Context& ctx) const;
  // Ends the wait of a task that will never run.
  void Abandon();

  // The pre-check: space, then (encrypt) the file names.
  [[nodiscard]] pellix::Status Check(const pellix::Context& ctx);
  // Tells the hook the task is about to be queued.
  void PreQueue();

  const Uuid& ID() const { return id_; }
  const drivepath::PathHelper& Helper() const { return ph_; }
  const EncryptionAction& Action() const { return action_; }

 private:
  [[nodiscard]] pellix::Status Execute(const pellix::Context& ctx);

  TaskDeps deps_;
  EncryptionAction action_;
  std::string password_;
  Uuid id_;
  drivepath::PathHelper ph_;
  HookPtr hook_;
  std::string drive_name_;
  std::string err_list_path_;
  std::shared_ptr<pellix::queue::Bounded<taskqueue::ResultPtr>> result_;
};
using EncryptionTaskPtr = std::shared_ptr<EncryptionTask>;

// The estimate announced at the start: 30 seconds for every GiB in use, whole seconds.
[[nodiscard]] std::chrono::seconds EstimateDuration(std::int64_t used_bytes);

}  // namespace tavix::encryption::drive
