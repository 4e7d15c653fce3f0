// The directory manager: keeps the SMB service's membership of the directory domain in
// step with the identity service's directory configuration and the "ad-integration"
// file-service switch, and reports the integration status.
//
// It does no privileged work itself. Probing, joining, leaving and loading the SMB
// user-name map are requests to the configuration service (SambaADClient); the directory
// configuration comes from the identity service (Directory); the switch from its
// services row (ServiceSwitch); the console's own address toward the domain from DNS
// (DomainLocator). One observation task probes once at Start and then runs a poll cycle
// every 5 seconds until Stop; the join and the leave run on it under the manager's lock,
// while Status reads an atomically replaced snapshot and never waits for that lock.
//
//   auto mgr = ad::New(deps);
//   mgr->Start();                 // once the console is set up
//   auto [status, code] = mgr->Status();
//   mgr->Stop();                  // cancels and joins the observation task
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/model/basic.h"
#include "pellix/clock/clock.h"
#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"
#include "pkg/zulmgo/zulmgo.h"
#include "tavix-drive-config/client/types.h"

namespace tavix::userservice::ad {

using drive_config::client::SambaADEnableResult;
using drive_config::client::SambaADTestResult;
using drive_config::client::SambaADUsernameMapEntry;

// ADStatus.
inline constexpr std::string_view kStatusUnknown = "unknown";
inline constexpr std::string_view kStatusUnsupported = "unsupported";
inline constexpr std::string_view kStatusEnabled = "enabled";
inline constexpr std::string_view kStatusDisabled = "disabled";
inline constexpr std::string_view kStatusError = "error";
// ADErrorCode.
inline constexpr std::string_view kCodeNone = "none";
inline constexpr std::string_view kCodeUnknown = "unknown";
inline constexpr std::string_view kCodeNoPermissionToJoin = "noPermissionToJoin";
inline constexpr std::string_view kCodeDNSLookupFailed = "dnsLookupFailed";

// The key of the ongoing_alerts row that records the set-up notice as sent.
inline constexpr std::string_view kSetupNoticeKey = "ad-smb-setup-notified";
// The message-box event of a status change.
inline constexpr std::string_view kStatusEventName = "drive_ad_integration_status_updated";
// The file service whose switch allows the join.
inline constexpr std::string_view kADIntegrationService = "ad-integration";
// Realtime notices to the administrators.
inline constexpr std::string_view kNoticeSetup = "AD_SMB_SETUP";
inline constexpr std::string_view kNoticeAuthFailed = "AD_AUTHENTICATION_FAILED";
inline constexpr std::string_view kNoticeNoPermission = "INVALID_AD_ACCOUNT_PERMISSIONS";
inline constexpr std::string_view kNoticeDomainNotFound = "AD_DOMAIN_NOT_FOUND";
// The administrators' e-mail of the set-up notice.
inline constexpr std::string_view kSetupEmailType = "drive-app-ad-smb-setup";
// The e-mail to a user whose logon name was set, and the console's topic it goes under.
inline constexpr std::string_view kUserEmailType = "drive-app-ad-available";
inline constexpr std::string_view kUserEmailTopic = "ArbitraryRecipient";

// One system event: the legacy type and the catalogue message, with the directory host.
struct DirectoryEvent {
  std::string_view legacy_type;
  std::string_view catalogue_message;
  bool operator==(const DirectoryEvent&) const = default;
};
inline constexpr DirectoryEvent kEventEnabled{"adForSMBEnabled", "DirectoryIntegrationSetUpV1"};
inline constexpr DirectoryEvent kEventDisabled{"adForSMBDisabled", "DirectoryIntegrationDeactivatedV1"};
inline constexpr DirectoryEvent kEventRemoved{"adForSMBRemoved", "DirectoryIntegrationRemovedV1"};
inline constexpr DirectoryEvent kEventEnableError{"adForSMBEnableError", "DirectoryIntegrationAuthenticationFailedV1"};
inline constexpr DirectoryEvent kEventEnableErrorNoPerm{"adForSMBEnableErrorNoPerm",
                                                        "DirectoryIntegrationPermissionFailedV1"};

// The pair the status route answers.
struct StatusPair {
  std::string status{kStatusUnknown};
  std::string error_code{kCodeNone};
  bool operator==(const StatusPair&) const = default;
};

class StatusProvider {
 public:
  virtual ~StatusProvider() = default;
  [[nodiscard]] virtual StatusPair Status() const = 0;
};

// The status of a probe result: "unknown" without one, "unsupported" without winbind,
// then "enabled", "disabled" or "error" from the configurations, the test join and
// winbind (the ping and the workgroup take no part).
[[nodiscard]] std::string_view ProbeStatus(const std::optional<SambaADTestResult>& probe);

// The configuration service's directory operations.
class SambaADClient {
 public:
  virtual ~SambaADClient() = default;
  [[nodiscard]] virtual pellix::Status SambaADDisable(const pellix::Context& ctx, const std::string& username,
                                                      const std::string& password) = 0;
  // The answer's result (present when the service sent one) and its status.
  struct EnableAnswer {
    std::optional<SambaADEnableResult> result;
    pellix::Status status;
  };
  [[nodiscard]] virtual EnableAnswer SambaADEnable(const pellix::Context& ctx, const std::string& domain,
                                                   const std::string& workgroup, const std::string& self_ip,
                                                   const std::string& username, const std::string& password) = 0;
  [[nodiscard]] virtual pellix::Result<std::optional<SambaADTestResult>> SambaADTest(const pellix::Context& ctx) = 0;
  [[nodiscard]] virtual pellix::Status SambaADUpdateUsernameMap(const pellix::Context& ctx,
                                                                const std::vector<SambaADUsernameMapEntry>& entries) = 0;
};

// The identity service's directory settings. Failures keep the identity client's
// sentinels (kDirectoryNotRegistered, ...) and its "HTTP 502 ..." texts.
class Directory {
 public:
  virtual ~Directory() = default;
  [[nodiscard]] virtual pellix::Result<zulmgo::ADConfig> GetADConfig(const pellix::Context& ctx,
                                                                     std::string_view caller_id) = 0;
  [[nodiscard]] virtual pellix::Result<zulmgo::ADImportRecord> GetLastADImportRecord(const pellix::Context& ctx,
                                                                                     std::string_view caller_id) = 0;
  // The identity service's users by id, for the administrators' e-mail.
  [[nodiscard]] virtual pellix::Result<std::map<std::string, zulmgo::TavosUser>> UsersByID(const pellix::Context& ctx) = 0;
};

// Whether a file service is switched on (its row of the services table).
class ServiceSwitch {
 public:
  virtual ~ServiceSwitch() = default;
  [[nodiscard]] virtual pellix::Result<bool> ServiceEnabled(const pellix::Context& ctx, std::string_view name) = 0;
};

// The console's own address toward the domain's LDAP servers; every failure counts as a
// DNS failure.
class DomainLocator {
 public:
  virtual ~DomainLocator() = default;
  [[nodiscard]] virtual pellix::Result<std::string> LookupSelfIP(const pellix::Context& ctx, const std::string& domain) = 0;
};

// The directory queries of the manager: the workgroup over LDAP, the users' logon names
// and the SMB user-name map. Absent, the workgroup is empty and no names are read.
class DirectoryQueries {
 public:
  virtual ~DirectoryQueries() = default;
  [[nodiscard]] virtual pellix::Result<std::string> Workgroup(const pellix::Context& ctx, const std::string& domain,
                                                              const zulmgo::ADConfig& cfg) = 0;
  // Reads every directory user's logon name; force_map rebuilds the map whatever changed.
  virtual void UpdateAllLogonNames(const pellix::Context& ctx, const zulmgo::ADConfig& cfg, bool force_map) = 0;
  // Applies the names of directory users that have since appeared in the users table.
  virtual void ApplyPendingLogonNames(const pellix::Context& ctx) = 0;
  // Drops the names kept for users not yet present (the directory went away).
  virtual void DropPendingLogonNames() = 0;
  // Asks for a rebuild of the SMB user-name map (throttled by the implementation).
  virtual void ScheduleUsernameMapRefresh() = 0;
};

// Where the manager's events and notices go: the message box, the event center, the
// realtime notifications, the administrators' e-mail and the identity product.
class Notices {
 public:
  virtual ~Notices() = default;
  // The message-box event kStatusEventName (type "event", namespace "common:controller").
  [[nodiscard]] virtual pellix::Status PublishStatusChanged() = 0;
  // A legacy event with its catalogue event, whose data names the directory host.
  virtual void RaiseEvent(const DirectoryEvent& event, const std::string& ad_server) = 0;
  // One realtime notification of that type to the administrators.
  virtual void NotifyAdmins(std::string_view type) = 0;
  // An e-mail of that type, without variables, to the given SSO ids.
  [[nodiscard]] virtual pellix::Status SendEmail(const std::vector<std::string>& sso_ids, std::string_view type) = 0;
  // The SMB credentials of these users changed, for that reason.
  virtual void UpdateUserCredentials(std::string_view reason, const std::vector<model::Uuid>& user_ids) = 0;
};

// Required: db, samba, directory, services, dns, notices, is_setup, owner_id (Check, when
// the manager is made).
struct Deps {
  pellix::logger::LoggerPtr log;  // optional: nothing logged
  std::shared_ptr<pellix::database::Service> db;  // ongoing_alerts, groups_users, shadow_user_secrets
  std::shared_ptr<SambaADClient> samba;
  std::shared_ptr<Directory> directory;
  std::shared_ptr<ServiceSwitch> services;
  std::shared_ptr<DomainLocator> dns;
  std::shared_ptr<DirectoryQueries> queries;  // may be null; set later with SetQueries
  std::shared_ptr<Notices> notices;
  std::function<bool()> is_setup;
  std::function<std::string()> owner_id;  // the console owner's id, 36-character text
  pellix::clock::Clock* clock = nullptr;  // the system clock when null
  std::chrono::seconds poll_interval{5};

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("userservice::ad::Deps",
                                  {PX_MEMBER(db), PX_MEMBER(samba), PX_MEMBER(directory), PX_MEMBER(services), PX_MEMBER(dns),
                                   PX_MEMBER(notices), PX_MEMBER(is_setup), PX_MEMBER(owner_id)});
  }
};

// Called after directory logon names changed: user id to logon name, and the ids whose
// name was cleared.
using PostSyncADLogonNamesFn = std::function<void(std::map<model::Uuid, std::string>, std::set<model::Uuid>)>;

class Manager : public StatusProvider {
 public:
  explicit Manager(Deps deps);
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Starts the observation task; a started manager ignores it.
  void Start();
  // Cancels and joins the observation task and forgets the run's state; the marker row
  // stays. Does nothing when not started.
  void Stop();
  // The first-set-up clean-up: on a console not yet set up, leaves a domain the SMB
  // service still holds.
  void PreSetup(const pellix::Context& ctx);
  [[nodiscard]] StatusPair Status() const override;
  // The workgroup of the held probe result; empty without one.
  [[nodiscard]] std::string Workgroup() const;

  // A user was renamed or deleted: the SMB user-name map is rebuilt (throttled); dropped
  // while the manager is not started.
  void RequestUsernameMapRefresh();
  // The workgroup and the domain of the held probe result; empty without one.
  [[nodiscard]] std::pair<std::string, std::string> Joined() const;

  void AddPostSyncADLogonNamesFns(PostSyncADLogonNamesFn fn);
  // The hooks registered so far, for the logon-name synchronisation.
  [[nodiscard]] std::vector<PostSyncADLogonNamesFn> PostSyncADLogonNamesFns() const;

  // The directory queries, when they are built after the manager (they read its probe
  // and hooks); before Start.
  void SetQueries(std::shared_ptr<DirectoryQueries> queries) { deps_.queries = std::move(queries); }

  // One poll cycle, as the observation task runs it (public for the decision tests).
  void PollOnce(const pellix::Context& ctx);
  // The observation start: reads the set-up marker and probes once; false when the
  // integration is unsupported.
  bool ObserveStart(const pellix::Context& ctx);

 private:
  // One probe; a failure (logged "<failed>: <cause>") or a missing result (logged as
  // `empty`) gives none.
  std::optional<SambaADTestResult> Probe(const pellix::Context& ctx, std::string_view failed, std::string_view empty);
  bool EnableAD(const pellix::Context& ctx, const zulmgo::ADConfig& cfg);
  void DisableAD(const pellix::Context& ctx, bool removed);
  void UpdateAllLogonNames(const pellix::Context& ctx, bool force_map);
  std::string StatusLocked() const;
  StatusPair ComputeStatusLocked() const;
  void RefreshStatusSnapshot();
  void PublishStatusChangeIfChanged(const StatusPair& old);
  void ResetFailuresLocked();
  void CancelObservationLocked();
  void Observe(std::stop_token stop);
  void SendSetupEmail(const pellix::Context& ctx);
  void UpdateUserCredentials(const pellix::Context& ctx);
  bool LoadSetupNoticeSent(const pellix::Context& ctx);
  void MarkSetupNoticeSent(const pellix::Context& ctx);
  void ClearSetupNoticeSent(const pellix::Context& ctx);
  std::string HostLocked() const { return ad_cfg_ ? ad_cfg_->host : std::string(); }

  Deps deps_;
  pellix::clock::Clock& clock_;

  mutable std::mutex mu_;  // guards everything below except snapshot_
  std::optional<zulmgo::ADConfig> ad_cfg_;
  std::optional<SambaADTestResult> probe_;
  pellix::clock::TimePoint last_probe_{};
  bool unsupported_ = false;  // the identity service gave no bind credentials
  bool started_ = false;
  bool observing_ = false;  // cleared when the observation is cancelled
  bool first_enable_done_ = false;
  bool disabled_temporary_ = false;
  std::int64_t last_import_time_ = 0;
  std::string last_error_code_{kCodeNone};
  int fatal_enable_fail_ = 0;
  pellix::clock::TimePoint fatal_enable_fail_last_check_{};
  bool err_no_perm_sent_ = false;
  bool err_dns_sent_ = false;
  bool setup_notice_sent_ = false;
  std::vector<PostSyncADLogonNamesFn> post_sync_fns_;

  std::atomic<std::shared_ptr<const StatusPair>> snapshot_;

  pellix::CancelFunc cancel_root_;
  pellix::CancelFunc cancel_observe_;
  std::jthread worker_;  // the observation task
};

[[nodiscard]] std::shared_ptr<Manager> New(Deps deps);

// The domain of a DN: its dc components joined with dots ("DC=corp,DC=example" gives
// "corp.example"); empty without dc components; an error when the DN does not parse.
[[nodiscard]] pellix::Result<std::string> DomainFromDN(std::string_view dn);
// The first cn value of a DN; the DN text itself when it does not parse or has no cn.
[[nodiscard]] std::string UsernameFromDN(std::string_view dn);

}  // namespace tavix::userservice::ad
