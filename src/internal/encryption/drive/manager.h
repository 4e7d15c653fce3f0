// The drive encryption task manager: turns a request to encrypt or decrypt some personal
// and shared drives of one storage pool into one background task per drive, runs those
// tasks strictly one at a time on a queue of its own (one worker, room for 1000), and
// keeps one encryption record per drive (its status and the code of its last failure).
//
// The work on the disk is the pool's encryptor's; this manager checks names and space
// before queueing, tells connected clients when a drive's run starts, progresses and
// ends, writes the final status, and calls the post-success functions other managers
// registered. A pool is accepted for requests only after its set-up (the encryptor's
// recovery of interrupted runs and a sync of the records with what the encryptor sees)
// has succeeded on its pool-ready callback or on Reset.
//
//   auto mgr = encryption::drive::New(deps);
//   PX_ASSIGN_OR_RETURN(auto done, mgr->EncryptDrives(ctx, pool, password, profiles, drives, {WithHook(hook)}));
//   PX_ASSIGN_OR_RETURN(auto result, done->Pop(ctx));   // one Result, then closed
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/drivepath/drivepath.h"
#include "internal/encryption/system/encryptor.h"
#include "internal/model/basic.h"
#include "internal/model/encryption.h"
#include "internal/storage/multipool/multipool.h"
#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/queue/bounded.h"
#include "pellix/required.h"
#include "tavix-drive-config/client/types.h"

namespace tavix::drive_config::client {
class Client;
}

namespace tavix::encryption::drive {

using model::Uuid;

// What a request does to its drives: "encrypt" or "decrypt".
using EncryptionAction = std::string;
inline constexpr std::string_view kActionEncrypt = "encrypt";
inline constexpr std::string_view kActionDecrypt = "decrypt";

// The refusals callers tell apart (pellix::Is).
inline constexpr pellix::Sentinel kErrSystemNotReady{"system not ready for encryption", pellix::Kind::kUnavailable};
inline constexpr pellix::Sentinel kErrEncryptRemovedPersonalDrive{"cannot encrypt removed personal drive",
                                                              pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kErrEncryptWhileDecrypting{"cannot encrypt while decrypting", pellix::Kind::kConflict};
inline constexpr pellix::Sentinel kErrDecryptWhileEncrypting{"cannot decrypt while encrypting", pellix::Kind::kConflict};
inline constexpr pellix::Sentinel kErrInvalidStatusTransition{"invalid status transition", pellix::Kind::kConflict};
inline constexpr pellix::Sentinel kErrEncryptedAlready{"encrypted already", pellix::Kind::kConflict};
inline constexpr pellix::Sentinel kErrDecryptedAlready{"decrypted already", pellix::Kind::kConflict};
inline constexpr pellix::Sentinel kErrInsufficientSpace{"insufficient space"};
inline constexpr pellix::Sentinel kErrInsufficientPoolSpace{"insufficient pool space"};
inline constexpr pellix::Sentinel kErrInvalidUpdateOperation{"invalid update operation", pellix::Kind::kInvalid};

// The failure codes a drive's record, its finished notification and a Result carry.
inline constexpr std::string_view kCodeInsufficientSpace = "E_INSUFFICIENT_SPACE";
inline constexpr std::string_view kCodeFilenameTooLong = "E_FILENAME_TOO_LONG";
inline constexpr std::string_view kCodeInsufficientConsoleCapacity = "E_INSUFFICIENT_CONSOLE_CAPACITY";
inline constexpr std::string_view kCodeInternal = "E_INTERNAL";

// The one error-clearing operation.
using UpdateOp = std::string;
inline constexpr std::string_view kUpdateOpClearErr = "clearErr";

// Told about one drive of a request: right before it is queued, right before its run
// starts, and when its run has ended (whatever the outcome).
class Hook {
 public:
  virtual ~Hook() = default;
  virtual void PostRun(const Uuid& drive_id, const drivepath::PathHelper& ph) = 0;
  virtual void PreQueue(const Uuid& drive_id, const drivepath::PathHelper& ph) = 0;
  virtual void PreRun(const Uuid& drive_id, const drivepath::PathHelper& ph) = 0;
};
using HookPtr = std::shared_ptr<Hook>;

struct EncryptionConfig {
  HookPtr hook;            // absent by default
  bool skip_check = false;  // true: no pre-check before queueing
};
using Option = std::function<void(EncryptionConfig&)>;
[[nodiscard]] Option WithHook(HookPtr hook);
[[nodiscard]] Option WithSkipCheck();

// Called, in registration order, after a drive was encrypted or decrypted successfully.
using PostTerminalSuccessFn =
    std::function<pellix::Status(const EncryptionAction& action, const Uuid& drive_id, const drivepath::PathHelper& ph)>;

// One drive of a Result: its id, helper, name (user name, removed drive's folder or
// shared-drive name) and, for a failed drive, its code and details.
struct EncryptionDrive {
  Uuid id{};
  drivepath::PathHelper ph;
  std::string name;
  model::EncryptionError error;
};

struct Result {
  std::vector<EncryptionDrive> succeeded_drives;  // personal drives first, then shared
  std::vector<EncryptionDrive> failed_drives;
};
// Delivers one Result when every drive of the request has reached its outcome, then closes.
using ResultChannel = std::shared_ptr<pellix::queue::Bounded<Result>>;

struct AffectedDrives {
  std::vector<Uuid> storage_profile_ids;
  std::vector<Uuid> shared_drive_ids;
};

struct DriveEncryptionSummary {
  bool in_progress = false;
  [[nodiscard]] bool HasDriveEncryptionInProgress() const { return in_progress; }
};

// Filters of GetDriveEncryptions; every filter set applies.
struct GetDriveEncryptionsConfig {
  bool with_protected = false;    // status is not "unencrypted"
  bool with_unencrypted = false;  // status is "unencrypted"
  bool with_encrypting = false;
  bool with_decrypting = false;
  std::string with_storage_pool_id;  // empty: every pool
};
using GetDriveEncryptionsOption = std::function<void(GetDriveEncryptionsConfig&)>;
[[nodiscard]] GetDriveEncryptionsOption WithProtected();
[[nodiscard]] GetDriveEncryptionsOption WithUnencrypted();
[[nodiscard]] GetDriveEncryptionsOption WithEncrypting();
[[nodiscard]] GetDriveEncryptionsOption WithDecrypting();
[[nodiscard]] GetDriveEncryptionsOption WithStoragePoolID(std::string pool_id);

struct DriveEncryptions {
  std::vector<model::PersonalDriveEncryption> personal;
  std::vector<model::SharedDriveEncryption> shared;
};

// The read view of the records, for the user service, the shared-drive manager, the
// storage usage manager and the encryption-mode migrator.
class DriveEncryptionGetter {
 public:
  virtual ~DriveEncryptionGetter() = default;
  [[nodiscard]] virtual pellix::Result<DriveEncryptionSummary> GetDriveEncryptionSummary(const pellix::Context& ctx) = 0;
  [[nodiscard]] virtual pellix::Result<DriveEncryptions> GetDriveEncryptions(
      const pellix::Context& ctx, const std::vector<GetDriveEncryptionsOption>& opts = {}) = 0;
  [[nodiscard]] virtual pellix::Result<std::vector<model::PersonalDriveEncryption>> GetPersonalDriveEncryptions(
      const pellix::Context& ctx) = 0;
  // tvorm::kRecordNotFound when the shared drive has no record.
  [[nodiscard]] virtual pellix::Result<model::SharedDriveEncryption> GetSharedDriveEncryption(
      const pellix::Context& ctx, const Uuid& shared_drive_id) = 0;
  [[nodiscard]] virtual pellix::Result<std::vector<model::SharedDriveEncryption>> GetSharedDriveEncryptions(
      const pellix::Context& ctx) = 0;
};

class Manager : public DriveEncryptionGetter {
 public:
  virtual void AddPostTerminalSuccessFns(std::vector<PostTerminalSuccessFn> fns) = 0;
  // Decrypts every protected drive of the pool; also says which drives it chose.
  [[nodiscard]] virtual pellix::Result<std::pair<ResultChannel, AffectedDrives>> DecryptAllDrives(
      const pellix::Context& ctx, const std::string& pool_id, const std::string& password,
      const std::vector<Option>& opts = {}) = 0;
  // Check and record the request now; the drives run in the background. The password
  // goes to the encryptor unchanged and is never stored.
  [[nodiscard]] virtual pellix::Result<ResultChannel> DecryptDrives(const pellix::Context& ctx,
                                                                    const std::string& pool_id,
                                                                    const std::string& password,
                                                                    const std::vector<Uuid>& storage_profile_ids,
                                                                    const std::vector<Uuid>& shared_drive_ids,
                                                                    const std::vector<Option>& opts = {}) = 0;
  [[nodiscard]] virtual pellix::Result<ResultChannel> EncryptDrives(const pellix::Context& ctx,
                                                                    const std::string& pool_id,
                                                                    const std::string& password,
                                                                    const std::vector<Uuid>& storage_profile_ids,
                                                                    const std::vector<Uuid>& shared_drive_ids,
                                                                    const std::vector<Option>& opts = {}) = 0;
  // "<service directory>/.encryption_error_list/<drive id>.log".
  [[nodiscard]] virtual std::string GetDriveEncryptionErrListPath(const std::string& pool_id, const Uuid& drive_id) = 0;
  [[nodiscard]] virtual pellix::Result<bool> HasProtectedDrives(const pellix::Context& ctx,
                                                                const std::string& pool_id) = 0;
  [[nodiscard]] virtual pellix::Result<bool> HasUnencryptedWithErrDrives(const pellix::Context& ctx,
                                                                         const std::string& pool_id) = 0;
  [[nodiscard]] virtual multipool::OnStoragePoolNotReadyFn OnStoragePoolNotReady() = 0;
  [[nodiscard]] virtual multipool::OnStoragePoolReadyFn OnStoragePoolReady() = 0;
  // Sets every provisioned pool up again (after a configuration restore).
  [[nodiscard]] virtual pellix::Status Reset() = 0;
  [[nodiscard]] virtual pellix::Status UpdateAllDrives(const pellix::Context& ctx, const UpdateOp& op) = 0;
  [[nodiscard]] virtual pellix::Status UpdateDrives(const pellix::Context& ctx,
                                                    const std::vector<Uuid>& storage_profile_ids,
                                                    const std::vector<Uuid>& shared_drive_ids, const UpdateOp& op) = 0;
  // Stops the queue: the running task's context ends, waiting tasks fail. Also on destruction.
  virtual void Stop() = 0;
};
using ManagerPtr = std::shared_ptr<Manager>;

// The quota figures the pre-check and the tasks read from the configuration service.
class QuotaSource {
 public:
  virtual ~QuotaSource() = default;
  [[nodiscard]] virtual pellix::Result<std::optional<drive_config::client::QuotaInfo>> DriveQuota(
      const pellix::Context& ctx, const std::string& drive_path, bool with_writes_uncommitted) = 0;
  // The pool's global quota group, by its service directory.
  [[nodiscard]] virtual pellix::Result<std::optional<drive_config::client::QuotaInfo>> PoolQuota(
      const pellix::Context& ctx, const std::string& service_path) = 0;
};
[[nodiscard]] std::shared_ptr<QuotaSource> NewQuotaSource(std::shared_ptr<drive_config::client::Client> tvdc);

// What connected clients are told about one drive's run.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void Started(bool shared, const Uuid& drive_id, const EncryptionAction& action,
                       std::chrono::nanoseconds eta) = 0;
  virtual void Progress(bool shared, const Uuid& drive_id, const EncryptionAction& action, double progress,
                        std::chrono::nanoseconds eta) = 0;
  // An empty error: the run succeeded.
  virtual void Finished(bool shared, const Uuid& drive_id, const EncryptionAction& action,
                        const model::EncryptionError& error) = 0;
};
// A user's full name (first and last name, as the identity service gives it) by user id.
using UserNameFn = std::function<pellix::Result<std::string>(const Uuid& user_id)>;

// Required: db, encryptor, provision_state, quota, notifier, user_name (Check, when the
// manager is made).
struct ManagerDeps {
  std::shared_ptr<pellix::database::Service> db;
  pellix::logger::LoggerPtr logger;  // topic "encryption"; null: nothing is logged
  system::EncryptorPtr encryptor;
  // A pool's provision state, as the readiness manager knows it.
  std::function<multipool::ProvisionState(const std::string& pool_id)> provision_state;
  std::shared_ptr<QuotaSource> quota;
  std::shared_ptr<Notifier> notifier;
  UserNameFn user_name;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("encryption::drive::ManagerDeps",
                                  {PX_MEMBER(db), PX_MEMBER(encryptor), PX_MEMBER(provision_state), PX_MEMBER(quota),
                                   PX_MEMBER(notifier), PX_MEMBER(user_name)});
  }
};

// Starts the queue's worker at once.
[[nodiscard]] ManagerPtr New(ManagerDeps deps);

// Deletes a personal drive's record on the caller's connection or transaction; a missing
// record is no error.
[[nodiscard]] pellix::Status DeletePersonalDriveEncryption(pellix::database::Querier& q, const Uuid& storage_profile_id);

}  // namespace tavix::encryption::drive
