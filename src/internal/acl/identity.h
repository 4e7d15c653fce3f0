// Identities behind the SIDs of a descriptor. An NT descriptor names its principals only
// by SID; the service shows entries with names and kinds, refuses writes for SIDs that are
// no drive principals, and tells the per-user shadow accounts apart from real users.
//
// `IdentityResolver::FromSID` resolves through the well-known table, the local account
// databases, the drive database (users and group RIDs) and the SID mapper (machine domain
// and directory). It never fails: what it cannot resolve is "unknown". Results are kept in
// an `IdentityCache` for five minutes, but only real answers: a lookup that failed (a
// passing store, account-database or mapper error) is answered "unknown" this once and
// asked again next time, so a short outage never becomes minutes of wrong identities.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/cache/expiring_lru.h"
#include "internal/acl/interfaces.h"
#include "internal/acl/ntacl/ntacl.h"
#include "internal/model/tavos_user.h"
#include "pellix/clock/clock.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"

namespace tavix::acl {

using PrincipalKind = std::string;
inline constexpr std::string_view kKindUser = "user";
inline constexpr std::string_view kKindGroup = "group";

using PrincipalCategory = std::string;
inline constexpr std::string_view kCategoryUnknown = "unknown";
inline constexpr std::string_view kCategoryWellKnown = "wellKnown";
inline constexpr std::string_view kCategoryDrive = "drive";
inline constexpr std::string_view kCategoryLocalSystem = "localSystem";
inline constexpr std::string_view kCategoryAD = "ad";

// Drive group RIDs under the machine SID.
inline constexpr std::uint32_t kGroupRIDMin = 100000000;
inline constexpr std::uint32_t kGroupRIDMax = 199999999;

struct Identity {
  ntacl::SID sid;
  PrincipalKind kind;
  std::string id;  // the drive user's or group's id (36-character text) when it is one
  std::string display_name;
  PrincipalCategory category;
  bool is_shadow = false;
  std::string windows_name;
  friend bool operator==(const Identity&, const Identity&) = default;
};

enum class SIDWriteClass : int { kUnmanaged = 0, kManaged = 1, kShadow = 2 };

struct WriteClassification {
  SIDWriteClass cls = SIDWriteClass::kUnmanaged;
  std::vector<ntacl::SID> sids;  // what a write for the principal covers
};

// A shadow account name: exactly 32 characters beginning with "qxshd-".
bool IsShadowAccountName(std::string_view name);

// SID text → identity, at most `max_entries` for `ttl` each, with the SIDs of each drive
// user listed so that a change of the user drops them.
class IdentityCache {
 public:
  static constexpr std::size_t kDefaultMaxEntries = 1024;
  static constexpr std::chrono::seconds kDefaultTTL{300};

  explicit IdentityCache(pellix::clock::Clock& clock = pellix::clock::System(), std::size_t max_entries = kDefaultMaxEntries,
                         pellix::clock::Duration ttl = kDefaultTTL);
  std::optional<Identity> Get(const ntacl::SID& sid);
  void Put(const Identity& identity);
  void InvalidateUser(std::string_view user_id);
  void PurgeAll();

 private:
  pellix::cache::ExpiringLRU<Identity> by_sid_;
  std::mutex mu_;  // guards by_user_ and the compound updates
  std::map<std::string, std::vector<std::string>, std::less<>> by_user_;
};

class IdentityResolver {
 public:
  // Required: store, mapper, accounts, shadows, cache (Check, when the resolver is made).
  struct Deps {
    std::shared_ptr<ACLStore> store;
    std::shared_ptr<Mapper> mapper;
    std::shared_ptr<GroupService> groups;  // null: a drive group is shown without its name
    std::shared_ptr<LocalAccounts> accounts;
    std::shared_ptr<ShadowLookup> shadows;
    std::shared_ptr<IdentityCache> cache;
    pellix::logger::LoggerPtr log;  // null: nothing is logged

    [[nodiscard]] pellix::Status Check() const {
      return pellix::RequireMembers("acl::IdentityResolver::Deps", {PX_MEMBER(store), PX_MEMBER(mapper), PX_MEMBER(accounts),
                                                                    PX_MEMBER(shadows), PX_MEMBER(cache)});
    }
  };
  explicit IdentityResolver(Deps deps);

  Identity FromSID(const pellix::Context& ctx, const ntacl::SID& sid);
  // The same, but a lookup that failed on the way (a store, account or mapper failure,
  // never a plain "no such principal") is an "ACL_INTERNAL" error instead of "unknown".
  [[nodiscard]] pellix::Result<Identity> FromSIDChecked(const pellix::Context& ctx, const ntacl::SID& sid);
  [[nodiscard]] pellix::Result<WriteClassification> ClassifySIDForWrite(const pellix::Context& ctx, const ntacl::SID& sid);

 private:
  struct Answer {
    Identity identity;
    bool cacheable = true;  // false when a lookup failed on the way
  };
  Answer Lookup(const pellix::Context& ctx, const ntacl::SID& sid);
  Answer UserIdentityOfName(const pellix::Context& ctx, const ntacl::SID& sid, const std::string& name);
  Answer UnixUser(const pellix::Context& ctx, const ntacl::SID& sid, std::uint32_t uid);
  [[nodiscard]] pellix::Result<WriteClassification> ClassifyUID(const pellix::Context& ctx, const ntacl::SID& sid,
                                                                std::uint32_t uid);

  Deps d_;
};

// The identity with its display name from the console's users (only for user identities
// whose id is a UUID): the full name of first and last name, else the full-name field,
// else nothing.
Identity EnrichName(const std::map<Uuid, model::TavosUser>& users, Identity identity);

}  // namespace tavix::acl
