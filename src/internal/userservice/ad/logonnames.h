// The directory users' logon names in the users table (column ad_logon_name) and the SMB
// user-name map built from them: the directory manager's DirectoryQueries.
//
// A full refresh lists the directory users the identity service matched to console users,
// reads each one's sAMAccountName over LDAP and stores it; users without a row yet keep
// their names pending until a later poll applies them. After names change the post-sync
// hooks run and the map ("WORKGROUP\logon" to the local user name) is rebuilt, at most
// one rebuild starting per 2 seconds, and the users whose names were set are e-mailed.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include <boost/json/value.hpp>

#include "internal/tvdc/throttle/throttle.h"
#include "internal/userservice/ad/ad.h"
#include "internal/userservice/ad/ldap.h"
#include "pellix/required.h"

namespace tavix::userservice::ad {

// The listing of directory users (the identity service's GetADUsers).
class DirectoryUsers {
 public:
  virtual ~DirectoryUsers() = default;
  [[nodiscard]] virtual pellix::Result<zulmgo::DirectoryUsersPage> GetADUsers(const pellix::Context& ctx,
                                                                              std::string_view caller, int page,
                                                                              int size) = 0;
};
// Reads logon names of directory entries (LDAPDirectory in the daemon).
class LogonNameReader {
 public:
  virtual ~LogonNameReader() = default;
  [[nodiscard]] virtual pellix::Result<std::string> Workgroup(const pellix::Context& ctx, const std::string& domain,
                                                              const zulmgo::ADConfig& cfg) = 0;
  [[nodiscard]] virtual pellix::Result<LogonNameResult> LogonNames(const pellix::Context& ctx, const zulmgo::ADConfig& cfg,
                                                                   const std::vector<DirectoryEntry>& entries) = 0;
};

// Required: db, samba, users, reader, owner_id, joined, hooks, users_by_id, send_email
// (Check, when the queries are made).
struct LogonNameDeps {
  pellix::logger::LoggerPtr log;  // optional: nothing logged
  std::shared_ptr<pellix::database::Service> db;
  std::shared_ptr<SambaADClient> samba;
  std::shared_ptr<DirectoryUsers> users;
  std::shared_ptr<LogonNameReader> reader;
  std::function<std::string()> owner_id;  // the console owner's id, the caller of directory reads
  // The workgroup and the domain of the held probe result; an empty domain: not joined.
  std::function<std::pair<std::string, std::string>()> joined;
  // The post-sync hooks, in the order of registration.
  std::function<std::vector<PostSyncADLogonNamesFn>()> hooks;
  // The identity service's users by id and the console's e-mail (topic, payload), for
  // the e-mail to users whose logon name was set.
  std::function<pellix::Result<std::map<std::string, zulmgo::TavosUser>>(const pellix::Context&)> users_by_id;
  std::function<pellix::Status(const pellix::Context&, const std::string&, const boost::json::value&)> send_email;
  pellix::executor::Pool* pool = nullptr;  // the throttler's; the shared "ad" pool when null
  pellix::clock::Duration map_interval = std::chrono::seconds(2);
  pellix::clock::Duration retry_budget = std::chrono::seconds(15);

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("userservice::ad::LogonNameDeps",
                                  {PX_MEMBER(db), PX_MEMBER(samba), PX_MEMBER(users), PX_MEMBER(reader), PX_MEMBER(owner_id),
                                   PX_MEMBER(joined), PX_MEMBER(hooks), PX_MEMBER(users_by_id), PX_MEMBER(send_email)});
  }
};

// "WORKGROUP\name", in double quotes when it holds a blank.
[[nodiscard]] std::string DomainUsername(std::string_view workgroup, std::string_view name);

class LogonNames final : public DirectoryQueries {
 public:
  explicit LogonNames(LogonNameDeps deps);
  ~LogonNames() override;

  pellix::Result<std::string> Workgroup(const pellix::Context& ctx, const std::string& domain,
                                        const zulmgo::ADConfig& cfg) override;
  void UpdateAllLogonNames(const pellix::Context& ctx, const zulmgo::ADConfig& cfg, bool force_map) override;
  void ApplyPendingLogonNames(const pellix::Context& ctx) override;
  void DropPendingLogonNames() override;
  void ScheduleUsernameMapRefresh() override;

  // Rebuilds the map now (what the throttler runs).
  void UpdateUsernameMap(const pellix::Context& ctx);
  [[nodiscard]] std::map<std::string, std::string> Pending() const;

  struct Synced {
    std::map<std::string, std::string> updated;
    std::set<std::string> removed;
    std::map<std::string, std::string> pending;
  };
  // Brings ad_logon_name in line with the names read (user id to name); users whose
  // search failed keep what they have.
  [[nodiscard]] pellix::Result<Synced> SyncWithDB(const pellix::Context& ctx, const LogonNameResult& read);
  [[nodiscard]] pellix::Result<LogonNameResult> ReadAll(const pellix::Context& ctx, const zulmgo::ADConfig& cfg);

 private:
  pellix::Result<bool> SetLogonName(const pellix::Context& ctx, const std::string& id, const std::string& name);
  void RunHooks(const std::map<std::string, std::string>& updated, const std::set<std::string>& removed);
  // Tells each user (id to logon name) that the SMB service accepts that logon name.
  void SendEnabledEmail(const pellix::Context& ctx, const std::map<std::string, std::string>& names);

  LogonNameDeps deps_;
  mutable std::mutex mu_;  // guards pending_
  std::map<std::string, std::string> pending_;
  pellix::CancelFunc cancel_;
  pellix::Context root_;
  std::unique_ptr<tvdc::throttle::Throttler> throttle_;
};

}  // namespace tavix::userservice::ad
