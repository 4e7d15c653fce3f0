// The peer-console side of backups between consoles: requests that consoles exchange over
// the cloud's direct messages, both the answering and the asking side.
//   "remote-backup:smb-credential"              the user's shadow SMB account, or the shared
//                                               legacy backup account, with the addresses
//   "remote-backup:shadow-user-smb-credential"  the shadow account only
//   "remote-backup:username"                    a user's name by id
//   "remote-backup:drive-acl-state"             whether shared drives are under access-control
//                                               lists and whether an ACL job runs on them
//   "remote-backup:drive-state"                 ACL, write-once and encryption state of drives
// Credentials and drive states go only to users who may manage drives there.
//
// Every answer travels with status 200; refusals and failures are inside the answer as
// {"error":{"Msg","Code"}}. The asking side turns such an answer into an error, and keeps
// the cloud's refusal of a failed send (status 400: the peer does not know the request).
#pragma once

#include <functional>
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
#include "internal/model/user.h"
#include "internal/remotebackup/knav/drivemagic.h"
#include "internal/remotebackup/knav_comm.h"
#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"
#include "pellix/thread/owner_guard.h"
#include "pkg/zulmgo/helper/helper.h"

namespace tavix::acl {
class CoreService;
}
namespace tavix::service {
class Manager;
}

namespace tavix::remotebackup::knav {

inline constexpr std::string_view kSMBCredentialRequest = "remote-backup:smb-credential";
inline constexpr std::string_view kShadowUserSMBCredentialRequest = "remote-backup:shadow-user-smb-credential";
inline constexpr std::string_view kUsernameRequest = "remote-backup:username";
inline constexpr std::string_view kDriveACLStateRequest = "remote-backup:drive-acl-state";
inline constexpr std::string_view kDriveStateRequest = "remote-backup:drive-state";

// One of the console's network interfaces as the answering side sees it.
struct NetInterface : DriveMagicNetworkInterface {
  bool connected = false;
};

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
  std::string code;  // "E_INTERNAL", "E_FORBIDDEN", "E_SMB_DISABLED"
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

// A peer's answer to a credential request: the credential, an SMBCredentialError (the
// peer's refusal, codes other than "E_FORBIDDEN" and "E_SMB_DISABLED" becoming
// "E_INTERNAL"; an answer that does not decode, around its cause), or "internal error"
// for an answer without credential. With `shadow_only` only the shadow one counts.
[[nodiscard]] pellix::Result<DriveMagicSMBCredential> ParseSMBCredentialResponse(std::string_view answer, bool shadow_only);
// A peer's answer to a drive-state request: "decode drive state response: %w", or
// "remote drive state error: <Msg> (<Code>)".
[[nodiscard]] pellix::Result<std::map<std::string, RemoteDriveState>> ParseDriveStateResponse(std::string_view answer);

// Required: db, users, services, network_interfaces (Check, when the manager is made); the
// others say what their absence means.
struct CommManagerOptions {
  pellix::logger::LoggerPtr log;  // topic "remoteBackupKNAVCommManager"; null: discarded
  std::shared_ptr<pellix::database::Service> db;
  std::shared_ptr<zulmgo::helper::UsersGetter> users;  // the identity service
  // The device messaging to peer consoles; null (a daemon without the cloud API manager):
  // no peer is asked anything, each request fails naming the missing client.
  std::shared_ptr<clouddm::Client> dm;
  // The file-service registry (the "smb" service's switch).
  std::shared_ptr<service::Manager> services;
  // The console's interfaces; nullopt when the console has no hardware record.
  std::function<std::optional<std::vector<NetInterface>>(const pellix::Context&)> network_interfaces;
  // The shadow and legacy credentials handed to peers; null (a daemon without shadow
  // accounts or the configuration service): peers asking for one get E_INTERNAL.
  std::shared_ptr<DriveMagicCredManager> creds;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("remotebackup::knav::CommManagerOptions",
                                  {PX_MEMBER(db), PX_MEMBER(users), PX_MEMBER(services), PX_MEMBER(network_interfaces)});
  }
};

class CommManager final : public KNAVCommManager {
 public:
  explicit CommManager(CommManagerOptions options);

  // The ACL service the answers read; until it is set, requests are answered with
  // "acl service not initialized".
  void SetACLProber(std::shared_ptr<ACLDriveReader> reader);
  // Registers the peer requests this console answers.
  void RegisterDM(clouddm::Registrator& registrator) override;
  void InitDriveMagicUsers() override;

  [[nodiscard]] pellix::Result<DriveMagicSMBCredential> GetSMBCredential(const pellix::Context& ctx, std::string_view device_id,
                                                                         std::string_view sso_id) override;
  [[nodiscard]] pellix::Result<DriveMagicSMBCredential> GetShadowUserSMBCredential(const pellix::Context& ctx,
                                                                                   std::string_view device_id,
                                                                                   std::string_view sso_id) override;
  // A peer that does not know the request (status 400) is asked for the ACL states alone.
  [[nodiscard]] pellix::Result<std::map<std::string, RemoteDriveState>> GetRemoteDriveStates(
      const pellix::Context& ctx, std::string_view device_id, std::string_view sso_id,
      const std::vector<std::string>& drive_names, const std::vector<std::string>& aspects) override;

  // Asks the peer console, on behalf of that user, for the ACL states of those of its
  // shared drives (all when `names` is empty).
  [[nodiscard]] pellix::Result<DriveACLStates> GetRemoteDriveACLStates(const pellix::Context& ctx, const std::string& device_id,
                                                                       const std::string& sso_id,
                                                                       const std::vector<std::string>& names);

  // The answer to one "remote-backup:drive-acl-state" request (status, body, error).
  [[nodiscard]] clouddm::Answer OnGetRemoteDriveACLState(const pellix::Context& ctx, const clouddm::CloudDMEventPayload& m);
  [[nodiscard]] clouddm::Answer OnGetLegacySMBCredential(const pellix::Context& ctx, const clouddm::CloudDMEventPayload& m);
  [[nodiscard]] clouddm::Answer OnGetShadowUserSMBCredential(const pellix::Context& ctx, const clouddm::CloudDMEventPayload& m);
  [[nodiscard]] clouddm::Answer OnGetUsername(const pellix::Context& ctx, const clouddm::CloudDMEventPayload& m);
  [[nodiscard]] clouddm::Answer OnGetRemoteDriveState(const pellix::Context& ctx, const clouddm::CloudDMEventPayload& m);

  // The states of the named drives (all when none) for the aspects asked (all three
  // when none): "acl" needs the ACL service.
  [[nodiscard]] pellix::Result<std::map<std::string, RemoteDriveState>> CollectDriveStates(
      const pellix::Context& ctx, const std::vector<std::string>& names, const std::vector<std::string>& aspects);

 private:
  // The drive user of the identity-service user with that single-sign-on id (merged
  // with the identity record), or the error answer.
  [[nodiscard]] std::variant<model::User, CloudDMError> GetUserBySsoID(const pellix::Context& ctx, const std::string& sso_id);
  // The user with the drive scope, or the error answer.
  [[nodiscard]] std::variant<model::User, CloudDMError> GetManager(const pellix::Context& ctx, const std::string& sso_id);
  [[nodiscard]] std::optional<CloudDMError> CheckSMBService(const pellix::Context& ctx);
  [[nodiscard]] std::variant<std::vector<NetInterface>, CloudDMError> GetNetworkInterface(const pellix::Context& ctx);
  [[nodiscard]] pellix::Result<DriveMagicSMBCredential> AskCredential(const pellix::Context& ctx, std::string_view device_id,
                                                                      std::string_view sso_id, bool shadow_only);

  CommManagerOptions o_;
  pellix::logger::LoggerPtr log_;
  std::mutex mu_;
  std::shared_ptr<ACLDriveReader> acl_;  // guarded by mu_
  // The registered handlers reach the manager only while it lives; released first.
  pellix::thread::OwnerGuard<CommManager> guard_{this};
};

}  // namespace tavix::remotebackup::knav
