/*
 * Turns a SID into an identity that can be shown and, separately, into a verdict on what a write
 * for it covers. Both paths sort the SID by its form in the same order: fixed answers first, then
 * Unix gid or uid, then group RIDs, then the other RIDs of the machine domain. Only the display
 * path goes on to ask the mapper about foreign SIDs. It keeps results in the shared cache unless a
 * lookup failed. The write path reads the backends directly and returns their failures as errors.
 */
#include "internal/acl/identity.h"

#include <algorithm>

#include <fmt/format.h>

#include "pkg/tvorm/codec.h"

namespace tavix::acl {
namespace {

Identity Unknown(const ntacl::SID& sid) {
  Identity id;
  id.sid = sid;
  id.category = PrincipalCategory(kCategoryUnknown);
  return id;
}

// Both bounds are included: RID 100000000 counts as a group RID, while 99999999 gives nullopt and
// is left to the user path of the callers.
std::optional<std::uint32_t> GroupRIDOf(const ntacl::SID& sid, const ntacl::SID& machine) {
  auto rid = sid.LocalRID(machine);
  if (!rid || *rid < kGroupRIDMin || *rid > kGroupRIDMax) return std::nullopt;
  return rid;
}

std::string Trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// The length is part of the rule: a name with the prefix but only 31 characters is an ordinary
// account.
bool IsShadowAccountName(std::string_view name) { return name.size() == 32 && name.starts_with("qxshd-"); }

// --- cache ---

IdentityCache::IdentityCache(pellix::clock::Clock& clock, std::size_t max_entries, pellix::clock::Duration ttl)
    : by_sid_(max_entries, ttl, clock) {}

std::optional<Identity> IdentityCache::Get(const ntacl::SID& sid) {
  auto hit = by_sid_.Get(sid.String());
  if (!hit) return std::nullopt;
  return std::move(hit->value);
}

// Both maps change under one lock, so InvalidateUser cannot run between listing a key and storing
// its identity. Only user identities with an id are listed; groups, local accounts and shadow
// accounts are not reached by InvalidateUser.
void IdentityCache::Put(const Identity& identity) {
  const std::string key = identity.sid.String();
  std::lock_guard lock(mu_);
  if (identity.kind == kKindUser && !identity.id.empty()) {
    auto& list = by_user_[identity.id];
    // The same SID is put again after its entry expired, and its key must not be listed twice.
    if (std::find(list.begin(), list.end(), key) == list.end()) list.push_back(key);
  }
  by_sid_.Put(key, identity);
}

// One user can be cached under several SIDs, such as S-1-22-1-1001 and a machine-domain SID mapped
// to uid 1001; the list lets them be dropped together.
void IdentityCache::InvalidateUser(std::string_view user_id) {
  std::lock_guard lock(mu_);
  auto it = by_user_.find(user_id);
  if (it == by_user_.end()) return;
  for (const auto& key : it->second) by_sid_.Remove(key);
  by_user_.erase(it);
}

void IdentityCache::PurgeAll() {
  std::lock_guard lock(mu_);
  by_sid_.Clear();
  by_user_.clear();
}

// --- resolution ---

IdentityResolver::IdentityResolver(Deps deps) : d_((pellix::MustHave(deps.Check()), std::move(deps))) {
  // The comma in the initializer runs the check before deps is moved from. From here on d_.log is
  // set, so ClassifyUID logs without testing it.
  if (!d_.log) d_.log = pellix::logger::Discard();
}

IdentityResolver::Answer IdentityResolver::UserIdentityOfName(const pellix::Context& ctx, const ntacl::SID& sid,
                                                              const std::string& name) {
  Answer a;
  a.identity.sid = sid;
  a.identity.kind = PrincipalKind(kKindUser);
  a.identity.display_name = name;
  a.identity.windows_name = name;
  a.identity.category = PrincipalCategory(kCategoryLocalSystem);
  // A shadow name is settled without asking the store. The id stays empty, so Put does not list
  // the SID under a user.
  if (IsShadowAccountName(name)) {
    a.identity.is_shadow = true;
    a.identity.category = PrincipalCategory(kCategoryDrive);
    return a;
  }
  auto user = d_.store->UserIDByUsername(ctx, name);
  if (!user) {
    // Counts as no drive user this once; asked again on the next read.
    a.cacheable = false;
    return a;
  }
  if (*user) {
    a.identity.id = tvorm::ToString(**user);
    a.identity.category = PrincipalCategory(kCategoryDrive);
  }
  return a;
}

IdentityResolver::Answer IdentityResolver::UnixUser(const pellix::Context& ctx, const ntacl::SID& sid, std::uint32_t uid) {
  auto name = d_.accounts->NameByUID(uid);
  if (!name || !*name) {
    // An account database that answered "no such uid" gives an unknown that may be cached; a
    // failed lookup gives one that may not.
    Answer a{Unknown(sid), name.has_value()};
    a.identity.kind = PrincipalKind(kKindUser);
    return a;
  }
  return UserIdentityOfName(ctx, sid, **name);
}

Identity IdentityResolver::FromSID(const pellix::Context& ctx, const ntacl::SID& sid) { return Lookup(ctx, sid).identity; }

pellix::Result<Identity> IdentityResolver::FromSIDChecked(const pellix::Context& ctx, const ntacl::SID& sid) {
  Answer a = Lookup(ctx, sid);
  if (!a.cacheable) {
    return pellix::Fail(NewError(kInternal, fmt::format("acl: resolve SID {}: a lookup failed", sid.String())));
  }
  return a.identity;
}

IdentityResolver::Answer IdentityResolver::Lookup(const pellix::Context& ctx, const ntacl::SID& sid) {
  if (sid.IsZero()) return Answer{Unknown(sid)};
  const std::string text = sid.String();
  if (auto name = ntacl::WellKnownName(text)) {
    Identity id;
    id.sid = sid;
    id.display_name = std::string(*name);
    id.category = PrincipalCategory(kCategoryWellKnown);
    return Answer{id};
  }
  // Zero and well-known SIDs were answered above and take up no cache entries.
  if (auto hit = d_.cache->Get(sid)) return Answer{*hit};

  Answer a;
  if (auto gid = sid.UnixGID()) {
    a.identity = Unknown(sid);
    a.identity.kind = PrincipalKind(kKindGroup);
    auto name = d_.accounts->GroupNameByGID(*gid);
    if (!name) {
      a.cacheable = false;
    } else if (*name) {
      a.identity.display_name = **name;
      a.identity.category = PrincipalCategory(kCategoryLocalSystem);
    }
  } else if (auto uid = sid.UnixUID()) {
    a = UnixUser(ctx, sid, *uid);
  } else if (const ntacl::SID machine = d_.mapper->MachineSID(); GroupRIDOf(sid, machine)) {
    a.identity = Unknown(sid);
    a.identity.kind = PrincipalKind(kKindGroup);
    auto group = d_.store->GroupIDByRID(ctx, *GroupRIDOf(sid, machine));
    if (!group) {
      a.cacheable = false;
    } else if (*group) {
      // A drive group is resolved again on every read: its name may change.
      Identity id = a.identity;
      id.id = tvorm::ToString(**group);
      id.category = PrincipalCategory(kCategoryDrive);
      if (d_.groups) {
        if (auto gname = d_.groups->GroupNameByID(ctx, **group)) {
          id.display_name = *gname;
          id.windows_name = *gname;
        }
      }
      // This return bypasses the Put below. When GroupNameByID gives no name, both names stay
      // empty and FromSIDChecked still succeeds.
      return Answer{id};
    }
  } else if (sid.LocalRID(machine)) {
    auto uid = d_.mapper->SIDToUID(ctx, sid);
    if (!uid) {
      // Not found is a real answer and is cached; other mapper errors are not.
      a = Answer{Unknown(sid), IsErrCode(uid.error(), kNotFound)};
    } else {
      a = UnixUser(ctx, sid, *uid);
      // With no account behind the mapped uid the kind is dropped again. A SID that carries its
      // uid itself, such as S-1-22-1-4242, stays a "user" even when unknown.
      if (a.identity.category == kCategoryUnknown) a.identity.kind.clear();
    }
  } else {
    a.identity = Unknown(sid);
    auto foreign = d_.mapper->ForeignIdentityOf(ctx, sid);
    if (!foreign) {
      a.cacheable = IsErrCode(foreign.error(), kNotFound);
    } else if (!foreign->logon.empty()) {
      a.identity.kind = foreign->kind;
      a.identity.display_name = foreign->logon;
      a.identity.category = PrincipalCategory(kCategoryAD);
    }
  }
  if (a.cacheable) d_.cache->Put(a.identity);
  return a;
}

// A uid without an account, or an account that is no drive user, is a normal unmanaged result. A
// failed lookup is an error instead, so an outage is not mistaken for a principal the drive does
// not manage.
pellix::Result<WriteClassification> IdentityResolver::ClassifyUID(const pellix::Context& ctx, const ntacl::SID& sid,
                                                                  std::uint32_t uid) {
  auto name = d_.accounts->NameByUID(uid);
  if (!name) return pellix::Fail(pellix::Wrapf(name.error(), "classify {}: uid {} lookup", sid.String(), uid));
  if (!*name) return WriteClassification{};
  if (IsShadowAccountName(**name)) return WriteClassification{SIDWriteClass::kShadow, {}};
  auto user = d_.store->UserIDByUsername(ctx, **name);
  if (!user) {
    return pellix::Fail(pellix::Wrapf(user.error(), "classify {}: users lookup {:?}", sid.String(), **name));
  }
  if (!*user) return WriteClassification{};
  WriteClassification out{SIDWriteClass::kManaged, {sid}};
  // Without a shadow SID the write is still managed, but covers only the SID passed in.
  if (auto shadow = d_.shadows ? d_.shadows->ShadowSID(ctx, **user) : std::nullopt) {
    out.sids.push_back(*shadow);
  } else {
    d_.log->Warn("acl: write skips shadow ACE for user {}: shadow account not resolvable", tvorm::ToString(**user));
  }
  return out;
}

pellix::Result<WriteClassification> IdentityResolver::ClassifySIDForWrite(const pellix::Context& ctx, const ntacl::SID& sid) {
  if (sid.IsZero() || ntacl::WellKnownName(sid.String()) || sid.UnixGID()) return WriteClassification{};
  if (auto uid = sid.UnixUID()) return ClassifyUID(ctx, sid, *uid);
  const ntacl::SID machine = d_.mapper->MachineSID();
  // Tested before LocalRID for the same reason as in Lookup: group RIDs are local RIDs as well.
  if (auto rid = GroupRIDOf(sid, machine)) {
    auto group = d_.store->GroupIDByRID(ctx, *rid);
    if (!group) return pellix::Fail(pellix::Wrapf(group.error(), "classify {}: group rid lookup", sid.String()));
    if (!*group) return WriteClassification{};
    return WriteClassification{SIDWriteClass::kManaged, {sid}};
  }
  if (sid.LocalRID(machine)) {
    auto uid = d_.mapper->SIDToUID(ctx, sid);
    if (!uid) {
      if (IsErrCode(uid.error(), kNotFound)) return WriteClassification{};
      return pellix::Fail(pellix::Wrapf(uid.error(), "classify {}: sid to uid", sid.String()));
    }
    return ClassifyUID(ctx, sid, *uid);
  }
  return WriteClassification{};
}

Identity EnrichName(const std::map<Uuid, model::TavosUser>& users, Identity identity) {
  if (identity.kind != kKindUser) return identity;
  auto id = tvorm::ParseUuid(identity.id);
  if (!id) return identity;
  // Cleared before the search, so a user missing from the map loses the old name, while an id that
  // is no UUID has already returned with its name kept.
  identity.display_name.clear();
  if (auto it = users.find(*id); it != users.end()) {
    // Two empty names format to a single space, which trims to nothing and selects full_name.
    std::string full = Trimmed(fmt::format("{} {}", it->second.first_name, it->second.last_name));
    identity.display_name = full.empty() ? Trimmed(it->second.full_name) : full;
  }
  return identity;
}

}  // namespace tavix::acl
