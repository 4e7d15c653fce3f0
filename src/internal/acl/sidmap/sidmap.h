// The SID mapper: between the NT security identifiers of ACL-managed drives and the
// Linux accounts and directory identities behind them. Local accounts are asked of the
// configuration service's account database (Resolver); directory SIDs of `wbinfo`, run
// with a time-out of its own so a hung winbind never holds a lookup, and of the users
// table's directory logon names. Answers are cached for 5 minutes, one resolution runs
// per SID or uid whatever the number of callers, and a user's answers are evicted when
// the user changes or is deleted.
//
//   auto m = sidmap::NewSidManager({.resolver = tvdc, .db = db, .domain = [&] { return ad->Workgroup(); }});
//   PX_ASSIGN_OR_RETURN(std::uint32_t uid, (*m)->SIDToUID(ctx, sid));
//   auto who = (*m)->DirectoryIdentity(ctx, sid);   // logon and kind of a directory SID
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/cache/expiring_lru.h"
#include "pellix/clock/clock.h"
#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/error.h"
#include "pellix/process/process.h"
#include "pellix/required.h"
#include "pellix/thread/singleflight.h"

namespace tavix::acl::sidmap {

// The principal does not exist or cannot be mapped (the ACL code ACL_NOT_FOUND).
inline constexpr pellix::Sentinel kUnknownPrincipal{"unknown principal", pellix::Kind::kNotFound};
// A backend (configuration service, winbind, database) did not answer (ACL_INTERNAL).
inline constexpr pellix::Sentinel kBackendUnavailable{"sidmap: backend unavailable", pellix::Kind::kInternal};

// A security identifier: revision, six-byte identifier authority, sub-authorities.
struct SID {
  std::uint8_t revision = 1;
  std::array<std::uint8_t, 6> authority{};
  std::vector<std::uint32_t> sub;
  // "S-1-5-21-1-2-3-1001"; an authority of 2^32 or more is written in hexadecimal.
  [[nodiscard]] std::string String() const;
  // Revision 1, authority 5, first sub-authority 21.
  [[nodiscard]] bool DomainForm() const;
  bool operator==(const SID&) const = default;
};
[[nodiscard]] pellix::Result<SID> ParseSID(std::string_view text);

// The configuration service's account database (passdb).
class Resolver {
 public:
  virtual ~Resolver() = default;
  [[nodiscard]] virtual pellix::Result<std::string> GetLocalSID(const pellix::Context& ctx) = 0;
  struct SIDFound {
    std::string sid;
    bool found = false;
  };
  [[nodiscard]] virtual pellix::Result<SIDFound> SidResolve(const pellix::Context& ctx, std::uint32_t uid) = 0;
  struct UIDFound {
    std::uint32_t uid = 0;
    bool found = false;
  };
  [[nodiscard]] virtual pellix::Result<UIDFound> UidResolve(const pellix::Context& ctx, const std::string& sid) = 0;
};

// The system's account database: the uid of a login, nullopt when there is none.
class Accounts {
 public:
  virtual ~Accounts() = default;
  [[nodiscard]] virtual pellix::Result<std::optional<std::string>> UIDText(const std::string& login) = 0;
};
// The host's account files under the host root (read anew at each look-up).
[[nodiscard]] std::shared_ptr<Accounts> SystemAccounts();

// What `wbinfo` printed and how it ended.
struct WbinfoRun {
  std::string out;
  std::string err;
  std::optional<pellix::Error> failure;  // it could not start, failed or was stopped
};
// The error of a failed run: unknown names and SIDs are kUnknownPrincipal, everything
// else kBackendUnavailable, with standard error (cut to 256 bytes) in the text.
[[nodiscard]] pellix::Error ClassifyWbinfo(const WbinfoRun& run);
// The name and type number of "wbinfo -s" output ("CORP\jane 1").
[[nodiscard]] pellix::Result<std::pair<std::string, int>> ParseLookupSid(std::string_view out);
// The SID of "wbinfo -D" output (its "SID" line).
[[nodiscard]] pellix::Result<SID> ParseDomainInfo(std::string_view domain, std::string_view out);

// A directory identity: the logon as winbind names it (domain part included) and its
// kind, "user", "group" or empty.
struct ForeignIdentity {
  std::string logon;
  std::string kind;
  bool operator==(const ForeignIdentity&) const = default;
};

// Required: resolver, db (Check, when the manager is made).
struct Options {
  std::shared_ptr<Resolver> resolver;
  std::shared_ptr<pellix::database::Service> db;  // the users table
  std::function<std::string()> domain;            // the joined workgroup; empty: not joined
  int size = 0;                                   // entries per cache; 0 or less: 4096
  std::shared_ptr<Accounts> accounts;             // the system's when null
  // How `wbinfo` is run: the program and the folders it is taken from ($PATH when empty).
  std::string wbinfo = "wbinfo";
  std::vector<std::string> wbinfo_dirs;
  std::chrono::milliseconds wbinfo_timeout{10'000};
  pellix::clock::Clock* clock = nullptr;  // the system clock when null

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("acl::sidmap::Options", {PX_MEMBER(resolver), PX_MEMBER(db)});
  }
};

class SidManager {
 public:
  explicit SidManager(Options options);

  [[nodiscard]] pellix::Result<ForeignIdentity> ForeignIdentityOf(const pellix::Context& ctx, const SID& sid);
  // The directory identity of a SID for the ACL service's identity resolution: the same
  // as ForeignIdentityOf, by the SID's text.
  [[nodiscard]] pellix::Result<ForeignIdentity> DirectoryIdentity(const pellix::Context& ctx, std::string_view sid);
  [[nodiscard]] SID MachineSID() const;
  void OnUserChanged(std::string_view user_id);
  void PreLocalUserDelete(std::uint32_t uid);
  // Re-reads the machine SID; a change empties every cache.
  [[nodiscard]] pellix::Result<bool> RefreshMachineSID(const pellix::Context& ctx);
  [[nodiscard]] pellix::Result<std::uint32_t> SIDToUID(const pellix::Context& ctx, const SID& sid);
  [[nodiscard]] pellix::Result<SID> UIDToSID(const pellix::Context& ctx, std::uint32_t uid);
  [[nodiscard]] std::pair<int, bool> TrustedDomainCount(const pellix::Context& ctx);
  void InvalidateUser(const std::string& user_key);
  // Runs wbinfo with these arguments, bound to ctx and the time-out.
  [[nodiscard]] WbinfoRun RunWbinfo(const pellix::Context& ctx, const std::vector<std::string>& args) const;

  // The machine SID as fetched at construction (for NewSidManager).
  pellix::Status Init(const pellix::Context& ctx);

 private:
  struct SIDEntry {
    std::uint32_t uid = 0;
    std::string user;
  };
  struct UIDEntry {
    SID sid;
    std::string user;
  };
  struct UserIndex {
    std::vector<std::string> sid_keys;
    std::vector<std::uint32_t> uids;
  };
  struct DomainSIDs {
    std::vector<SID> sids;
    int trusts = 0;
    std::string domain;
    pellix::clock::TimePoint expiry{};
  };
  struct Resolved {
    std::uint32_t uid = 0;
    std::string user;
  };

  pellix::Result<SID> FetchMachineSID(const pellix::Context& ctx) const;
  bool MatchesLocal(const SID& sid) const;
  pellix::Result<Resolved> ResolveSIDToUID(const pellix::Context& ctx, const SID& sid);
  pellix::Result<std::pair<std::string, int>> SIDToLogon(const pellix::Context& ctx, const SID& sid);
  pellix::Result<Resolved> UIDByADLogon(const pellix::Context& ctx, const std::string& logon);
  pellix::Status GateForeignDomainSID(const pellix::Context& ctx, const SID& sid);
  std::optional<std::vector<SID>> KnownDomainSIDs(const pellix::Context& ctx);
  pellix::Result<DomainSIDs> FetchDomainSIDs(const pellix::Context& ctx, const std::string& name);
  pellix::Result<SID> WbinfoDomainSID(const pellix::Context& ctx, const std::string& name);
  void LinkUser(const std::string& user, const std::string& sid_key, std::uint32_t uid);

  Options o_;
  pellix::clock::Clock& clock_;
  mutable std::mutex mu_;  // guards machine_sid_, idx_ and domain_sids_
  SID machine_sid_;
  std::map<std::string, UserIndex> idx_;
  DomainSIDs domain_sids_;
  pellix::cache::ExpiringLRU<SIDEntry> sid_to_uid_;
  pellix::cache::ExpiringLRU<UIDEntry> uid_to_sid_;
  pellix::thread::SingleFlight<std::string, pellix::Result<std::uint32_t>> sid_flight_;
  pellix::thread::SingleFlight<std::string, pellix::Result<SID>> uid_flight_;
};

// Fails without a resolver or database, and when the machine SID cannot be read or is
// not of the form S-1-5-21-A-B-C.
[[nodiscard]] pellix::Result<std::shared_ptr<SidManager>> NewSidManager(const pellix::Context& ctx, Options options);

}  // namespace tavix::acl::sidmap
