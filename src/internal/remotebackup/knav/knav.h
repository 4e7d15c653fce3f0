// The peer-console side of backups between consoles: requests that consoles exchange over
// the cloud's direct messages. So far the ACL state of shared drives: a console that
// backs up to a peer's shared drives asks whether they are under access-control lists and
// whether an ACL job runs on them ("remote-backup:drive-acl-state"); the peer answers for
// its active shared drives, to users who may manage drives.
//
// Every answer travels with status 200; refusals and failures are inside the answer as
// {"error":{"Msg","Code"}}. The asking side turns such an answer into an error, and keeps
// the cloud's refusal of a failed send (status 400: the peer does not know the request).
#pragma once

#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/acl/types.h"
#include "internal/clouddm/clouddm.h"
#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/thread/owner_guard.h"
#include "pkg/zulmgo/helper/helper.h"

namespace tavix::acl {
class CoreService;
}

namespace tavix::remotebackup::knav {

inline constexpr std::string_view kDriveACLStateRequest = "remote-backup:drive-acl-state";

// A drive's ACL state as consoles exchange it: "state" "acl" or "rbac", "status"
// "migrating", "updating", "replacing" or "idle".
struct ACLInfo {
  std::string state;
  std::string status;
  bool operator==(const ACLInfo&) const = default;
};
using DriveACLStates = std::map<std::string, ACLInfo>;

// The failure inside an answer; the keys are "Msg" and "Code" as written.
struct CloudDMError {
  std::string msg;
  std::string code;  // "E_INTERNAL", "E_FORBIDDEN"
};

// What the answering side reads of the ACL service.
class ACLDriveReader {
 public:
  virtual ~ACLDriveReader() = default;
  [[nodiscard]] virtual pellix::Result<std::vector<acl::ActiveDrive>> ActiveSharedDrives(const pellix::Context& ctx) = 0;
  [[nodiscard]] virtual pellix::Result<acl::DriveState> State(const pellix::Context& ctx, const acl::Ref& ref) = 0;
};
[[nodiscard]] std::shared_ptr<ACLDriveReader> CoreServiceReader(std::shared_ptr<acl::CoreService> service);

// The drives' states by name: the active shared drives, only those named when names are
// given (exact names; unknown ones are simply absent); a drive whose state cannot be read
// is left out with a warning. Empty, not a failure, when nothing qualifies.
[[nodiscard]] pellix::Result<DriveACLStates> BuildDriveACLStateMap(const pellix::Context& ctx, ACLDriveReader& reader,
                                                                   const std::vector<std::string>& names,
                                                                   const pellix::logger::Logger& log);

// The states of an answer body; "remote drive acl state error: <Msg> (<Code>)" for an
// error answer.
[[nodiscard]] pellix::Result<DriveACLStates> ParseDriveACLStateResponse(std::string_view body);

struct CommManagerOptions {
  pellix::logger::LoggerPtr log;  // topic "remoteBackupKNAVCommManager"
  std::shared_ptr<pellix::database::Service> db;
  std::shared_ptr<zulmgo::helper::UsersGetter> users;
  std::shared_ptr<clouddm::Client> dm;
};

class CommManager {
 public:
  explicit CommManager(CommManagerOptions options);

  // The ACL service the answers read; until it is set, requests are answered with
  // "acl service not initialized".
  void SetACLProber(std::shared_ptr<ACLDriveReader> reader);
  // Registers the peer requests this console answers.
  void RegisterDM(clouddm::Registrator& registrator);

  // Asks the peer console, on behalf of that user, for the ACL states of those of its
  // shared drives (all when `names` is empty).
  [[nodiscard]] pellix::Result<DriveACLStates> GetRemoteDriveACLStates(const pellix::Context& ctx, const std::string& device_id,
                                                                       const std::string& sso_id,
                                                                       const std::vector<std::string>& names);

  // The answer to one "remote-backup:drive-acl-state" request (status, body, error).
  [[nodiscard]] clouddm::Answer OnGetRemoteDriveACLState(const pellix::Context& ctx, const clouddm::CloudDMEventPayload& m);

 private:
  struct FoundUser {
    std::vector<std::string> scopes;
  };
  // The drive user of the identity-service user with that single-sign-on id, or the
  // error answer.
  [[nodiscard]] std::variant<FoundUser, CloudDMError> GetUserBySsoID(const pellix::Context& ctx, const std::string& sso_id);

  CommManagerOptions o_;
  pellix::logger::LoggerPtr log_;
  std::mutex mu_;
  std::shared_ptr<ACLDriveReader> acl_;  // guarded by mu_
  // The registered handlers reach the manager only while it lives; released first.
  pellix::thread::OwnerGuard<CommManager> guard_{this};
};

}  // namespace tavix::remotebackup::knav
