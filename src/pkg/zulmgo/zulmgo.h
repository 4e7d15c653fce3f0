// The client of the console's identity service: users, groups, assignments, local
// credentials, the sign-in check and the directory settings, plus one expiring cache
// of the full user list.
//
// Every answer is a JSON envelope whose "code" 1 means success. Ids that go into a
// URL must be UUIDs and are written in canonical form; every path segment is
// percent-encoded. Requests without a caller context still end after the client's
// time-out (30 s).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/tavos_user.h"
#include "pellix/context.h"
#include "pellix/clock/clock.h"
#include "pellix/error.h"
#include "pellix/http/http.h"
#include "pellix/restclient/restclient.h"
#include "pkg/zulmgo/helper/helper.h"

namespace tavix::zulmgo {

using helper::UserList;
using helper::UserPermission;
using model::TavosGroup;
using model::TavosUser;
using model::Uuid;

inline constexpr pellix::Sentinel kUserNotFound{"user not found", pellix::Kind::kNotFound};
inline constexpr pellix::Sentinel kInvalidUsernameOrPassword{"invalid username or password", pellix::Kind::kUnauthenticated};
inline constexpr pellix::Sentinel kTooManyRequests{"too many requests", pellix::Kind::kTooMany};
inline constexpr pellix::Sentinel kDirectoryNotRegistered{"directory not registered"};
inline constexpr pellix::Sentinel kInvalidLDAPConfig{"invalid LDAP config"};
inline constexpr pellix::Sentinel kNotAnADConfig{"not an AD config"};
// An id that is not a UUID; nothing was sent.
inline constexpr pellix::Sentinel kInvalidID{"invalid id", pellix::Kind::kInvalid};

// The context key under which callers keep the acting user's id for CreateUser.
inline const pellix::Key<std::string> kContextKeyUserID{"userID"};
// The workspace setting and the feature service the daemon asks about.
inline constexpr std::string_view kSettingAutoSendEmail = "auto_send_email";
inline constexpr std::string_view kServiceDrive = "drive";

inline constexpr std::string_view kADStatusActivated = "ACTIVATED";
inline constexpr std::string_view kADStatusDeactivated = "DEACTIVATED";

struct ADConfig {
  std::string bind_dn;
  std::string host;
  std::int64_t port = 0;
  bool ssl = false;
  std::string root_dn;
  std::string bind_password;
  std::string status;  // kADStatusActivated, kADStatusDeactivated or empty
};

struct ADImportRecord {
  std::int64_t created_at = 0;  // Unix seconds
  std::int64_t status = 0;      // the directory's own code
};

struct DirectoryUser {
  std::string dn;
  std::string email;
  std::string match_user_id;  // the console user the entry is matched to, or empty
};

struct Pagination {
  std::int64_t num = 0;
  std::int64_t page = 0;
  std::int64_t total = 0;
};

struct DirectoryUsersPage {
  std::vector<DirectoryUser> users;
  Pagination pagination;
};

struct SupportedFeatures {
  bool user_consolidation_via_global_func = false;
  bool drive_ui_component_for_user_consolidation = false;
};

// The expiring cache of the full user list. Fresh reads take no lock; refreshes are
// serialised, and a caller that waited re-checks, so a burst of stale readers causes
// one fetch. A failed refresh keeps the old snapshot.
class UsersCache {
 public:
  using Getter = std::function<pellix::Result<UserList>()>;
  UsersCache(std::chrono::steady_clock::duration expiry, Getter getter,
             pellix::clock::Clock& clock = pellix::clock::System())
      : expiry_(expiry), getter_(std::move(getter)), clock_(clock) {}
  [[nodiscard]] pellix::Result<UserList> GetAllUsers();

 private:
  struct Snapshot {
    UserList users;
    std::chrono::steady_clock::time_point taken;
  };
  bool Fresh(const std::shared_ptr<const Snapshot>& s) const;

  const std::chrono::steady_clock::duration expiry_;
  const Getter getter_;
  pellix::clock::Clock& clock_;
  std::mutex refresh_mu_;
  std::atomic<std::shared_ptr<const Snapshot>> snapshot_;
};

// Required: none (tuning values, each with its default).
struct Options {
  int port = 0;
  std::string host = "localhost";
  // "<name>/<version>", sent as User-Agent.
  std::string agent;
  std::chrono::steady_clock::duration cache_expiry{};
  // What the cache's age is measured on; the real clock when unset.
  pellix::clock::Clock* clock = nullptr;
  // Overall time-out of requests; a caller context may end them sooner.
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  // Answers in place of the service when set (fuzz targets of the answers' decoding).
  pellix::restclient::Transport transport;
};

class Client final : public helper::UsersGetter {
 public:
  // Opens no connection.
  explicit Client(Options options);

  // Users.
  [[nodiscard]] pellix::Result<TavosUser> CreateUser(const pellix::Context& ctx, const TavosUser& user) const;
  [[nodiscard]] pellix::Status DeleteUser(const Uuid& id) const;
  // "deactivated" deactivates; any other status activates.
  [[nodiscard]] pellix::Status UpdateUserStatus(std::string_view id, std::string_view status) const;
  [[nodiscard]] pellix::Result<TavosUser> GetUser(std::string_view id) const;
  [[nodiscard]] pellix::Result<UserList> GetAllUsersWithCache() const override;
  [[nodiscard]] pellix::Result<UserList> GetUsers(std::string_view condition) const override;
  [[nodiscard]] pellix::Status UpdateUser(const TavosUser& user) const;
  [[nodiscard]] pellix::Status UpdateAdmin(const TavosUser& user) const;
  // Streams the incoming request's body with its Content-Type; returns the avatar's URL.
  [[nodiscard]] pellix::Result<std::string> UpdateAvatar(std::string_view id, pellix::http::Request& incoming) const;
  [[nodiscard]] pellix::Result<std::string> GetLocalCred(std::string_view id) const;
  // Success also on the service's code 430022, whatever the HTTP status.
  [[nodiscard]] pellix::Status VerifyUserPassword(std::string_view username, std::string_view password) const;

  // Drive-access assignments.
  [[nodiscard]] pellix::Status ReplaceAllUsersAssignments(const std::vector<UserPermission>& permissions) const;
  [[nodiscard]] pellix::Status AddUserAssignments(const UserPermission& permission) const;
  [[nodiscard]] pellix::Status RemoveUserAssignments(const UserPermission& permission) const;

  // Workspace and service facts.
  [[nodiscard]] pellix::Result<bool> GetIdentitySettings(std::string_view setting) const;
  [[nodiscard]] pellix::Result<bool> GetIdentityServiceEnableStatus(std::string_view service) const;
  [[nodiscard]] pellix::Result<model::IdentityEnterpriseInfo> GetIdentityEnterpriseInfo() const;
  [[nodiscard]] pellix::Result<SupportedFeatures> GetSupportedFeatures() const;

  // Directory.
  [[nodiscard]] pellix::Result<ADConfig> GetADConfig(const pellix::Context& ctx, std::string_view user_id) const;
  [[nodiscard]] pellix::Result<ADImportRecord> GetLastADImportRecord(const pellix::Context& ctx,
                                                                     std::string_view user_id) const;
  [[nodiscard]] pellix::Result<DirectoryUsersPage> GetADUsers(const pellix::Context& ctx, std::string_view user_id,
                                                              int page_num, int page_size) const;

  // Groups.
  [[nodiscard]] pellix::Result<std::vector<TavosGroup>> GetAllUserGroups(const pellix::Context& ctx,
                                                                         const std::vector<std::string>& expand) const;
  [[nodiscard]] pellix::Result<std::vector<Uuid>> GetGroupUserIDs(const pellix::Context& ctx, const Uuid& group_id) const;

  // The identity API path of the segments ("/api/v2/user/<id>"), each one escaped.
  static std::string URL(std::initializer_list<std::string_view> segments);
  static std::string DirectoryURL(std::initializer_list<std::string_view> segments);

 private:
  struct Envelope;
  [[nodiscard]] pellix::Result<Envelope> Call(const pellix::Context& ctx, pellix::restclient::Request req) const;
  [[nodiscard]] static pellix::Result<Envelope> Decode(std::string_view what, pellix::restclient::Response resp);

  pellix::restclient::Client http_;
  mutable UsersCache cache_;
};

}  // namespace tavix::zulmgo
