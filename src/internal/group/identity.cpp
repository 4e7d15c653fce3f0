/*
 * Gives a group its gid, rid and Linux name, keeps them in the database and mirrors them to the
 * provisioner. MaterializeGroupGid does the main work under the group's lock: it allocates the
 * gid, resolves the members, provisions the Linux group under a free name, then allocates the rid
 * and maps the group. CleanupOrphanedGroups takes the same lock to delete the rows and undo the
 * mapping and the Linux group. The database rows are the record that later calls build on, so
 * repeated provisioning keeps a group's numbers and, where possible, its name.
 */
#include "internal/group/identity.h"

#include <algorithm>
#include <cctype>
#include <set>

#include <fmt/format.h>

#include "internal/group/merged.h"
#include "internal/group/service.h"
#include "internal/model/service.h"
#include "pkg/tvorm/codec.h"

namespace tavix::group {
namespace {

using model::Uuid;

// Bounds the rounds of ProvisionLinuxGroup, each of which costs a query and a provisioner call.
constexpr int kNameAttempts = 64;
// In bytes, suffix included.
constexpr std::size_t kMaxLinuxName = 32;

std::string S(const Uuid& id) { return tvorm::ToString(id); }

std::string Lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // bytes above 127 would be where char is signed.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The base cut for the suffix "_<n>" at a character boundary, trailing "_" removed.
std::string Stem(std::string_view base, std::size_t suffix_len) {
  const std::size_t room = kMaxLinuxName - suffix_len;
  std::size_t cut = base.size();
  if (cut > room) {
    // The loop below steps back over UTF-8 continuation bytes, so a character that would be split
    // is dropped whole. With suffix "_1" there is room for 30 bytes; if byte 30 continues a
    // character that starts at 29, the cut moves to 29.
    cut = room;
    while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) --cut;
  }
  // Stripping the underscores avoids doubled ones: "ab_" with suffix "_1" gives "ab_1" and not
  // "ab__1".
  std::string stem(base.substr(0, cut));
  while (!stem.empty() && stem.back() == '_') stem.pop_back();
  return stem;
}

// Goes through the unsigned 64-bit type before masking, so a value above 32 bits wraps around:
// 4294967297 becomes 1.
std::uint32_t Low32(std::int64_t v) { return static_cast<std::uint32_t>(static_cast<std::uint64_t>(v) & 0xFFFFFFFFu); }

}  // namespace

// Compares in lower case, so "Root" is reserved as well.
bool IsReservedLinuxName(std::string_view name) {
  static const std::set<std::string, std::less<>> reserved{"root", "users", "sudo", "administrators"};
  return reserved.contains(Lower(name));
}

// Returns base itself when it is free, otherwise the first free name with suffix _1, _2 and so on:
// with "group_7" and "group_7_1" taken the result is "group_7_2". The loop ends only when taken
// says no, so taken must reject a finite number of names.
std::string FirstFreeName(std::string_view base, const std::function<bool(std::string_view)>& taken) {
  if (!taken(base)) return std::string(base);
  for (std::uint64_t n = 1;; ++n) {
    const std::string suffix = "_" + std::to_string(n);
    std::string candidate = Stem(base, suffix.size()) + suffix;
    if (!taken(candidate)) return candidate;
  }
}

// Tells whether FirstFreeName could have made name from base. For "group_7_2" and "group_7" the
// digits are "2", and the part before them equals the stem of the base, so the answer is yes.
// "group_7_02" is refused, since the generated numbers have no leading zero. The stem is computed
// with the same suffix length, so names from a shortened base are recognised too.
bool DerivesFromBase(std::string_view name, std::string_view base) {
  if (name == base) return true;
  const auto pos = name.rfind('_');
  if (pos == std::string_view::npos || pos == 0 || pos + 1 == name.size()) return false;
  const std::string_view digits = name.substr(pos + 1);
  if (digits.front() == '0') return false;
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  return name.substr(0, pos) == Stem(base, digits.size() + 1);
}

// Recognised by message text, in PostgreSQL's wording and in SQLite's.
bool IsUniqueViolation(const pellix::Error& e) {
  const std::string text = e.message();
  return text.find("duplicate key value") != std::string::npos || text.find("UNIQUE constraint failed") != std::string::npos;
}

// The provisioner reports a taken name through this status text. ProvisionLinuxGroup retries on it
// and treats other failures as final.
bool IsNameInUse(const pellix::Error& e) { return e.message().find("STATUS_CODE_CONFLICT") != std::string::npos; }

// Locks one group and returns the function that unlocks it, which the caller must run exactly
// once. Different groups do not wait for each other.
std::function<void()> GroupLocks::Lock(const std::string& group_id) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(mu_);
    auto& slot = locks_[group_id];
    if (!slot) slot = std::make_shared<Entry>();
    entry = slot;
    // Raised before waiting on the group's own mutex, so a waiter keeps the entry in the map.
    // Otherwise the holder could erase it on release, and a third caller would create a second
    // mutex for the same group.
    ++entry->refs;
  }
  // Taken outside mu_, so waiting for one busy group does not block callers for the others.
  entry->mu.lock();
  // The closure owns a share of the entry, which keeps the mutex alive after it leaves the map. It
  // also uses this, so the GroupLocks object must outlive it.
  return [this, group_id, entry] {
    entry->mu.unlock();
    std::lock_guard lock(mu_);
    // The last user removes the entry. With one holder and one waiter refs is 2; the first release
    // leaves 1 and the entry stays, the second erases it.
    if (--entry->refs == 0) locks_.erase(group_id);
  };
}

// Counts the groups that are locked or waited for at this moment.
std::size_t GroupLocks::Entries() const {
  std::lock_guard lock(mu_);
  return locks_.size();
}

// ---- The service's identity operations ----

pellix::Result<GroupIdentity> Service::EnsureGroupGid(const pellix::Context& ctx, const Uuid& id) {
  // Looks in the cache alone, so a group not cached is an error. The ACL flag is not consulted
  // here, unlike in ProvisionGroupGid: an explicit request gets a gid even when the service is
  // disabled.
  auto group = cache_.GetGroup(id);
  if (!group) return pellix::Fail(pellix::Wrapf(std::move(group).error(), "group: get group {}", S(id)));
  Merged m(ctx, life_.first);
  return MaterializeGroupGid(m.ctx(), *group);
}

// A failed lookup and an unknown group look the same to the caller: no name.
std::optional<std::string> Service::GroupNameByID(const pellix::Context& ctx, const Uuid& id) {
  auto group = GetGroup(ctx, id);
  if (!group) return std::nullopt;
  return group->name;
}

namespace {

// Separates three outcomes: an error, a successful query without a row (empty optional) and an id.
// The first column must be the id as text, because it is parsed from text.
pellix::Result<std::optional<Uuid>> OneGroupID(pellix::database::Service& db, const pellix::Context& ctx,
                                                std::string_view sql, const pellix::database::Param& arg) {
  PX_ASSIGN_OR_RETURN(auto row, db.QueryRow(ctx, sql, arg));
  if (!row) return std::optional<Uuid>();
  PX_ASSIGN_OR_RETURN(Uuid id, tvorm::ParseUuid((*row)[0].Text()));
  return std::optional<Uuid>(id);
}

}  // namespace

pellix::Result<std::optional<Uuid>> Service::GroupIDByGid(const pellix::Context& ctx, std::uint32_t gid) const {
  // Widened because an unsigned 32-bit gid, such as 3000000000, may not fit a signed 32-bit
  // parameter.
  return OneGroupID(*deps_.db, ctx, "SELECT group_id::text FROM group_gids WHERE gid = $1 LIMIT 1", static_cast<long long>(gid));
}

pellix::Result<std::optional<Uuid>> Service::GroupIDByRID(const pellix::Context& ctx, std::uint32_t rid) const {
  return OneGroupID(*deps_.db, ctx, "SELECT group_id::text FROM group_rids WHERE rid = $1 LIMIT 1", static_cast<long long>(rid));
}

// Group names in the cache come first and the stored Linux names second, so if one group is named
// "group_7" and another has that Linux name, the first is returned. The comparison is
// case-sensitive.
pellix::Result<std::optional<Uuid>> Service::GroupIDByName(const pellix::Context& ctx, std::string_view name) const {
  for (const auto& g : *cache_.GetAllGroups()) {
    if (g.name == name) return std::optional<Uuid>(g.id);
  }
  return OneGroupID(*deps_.db, ctx, "SELECT group_id::text FROM group_gids WHERE linux_name = $1 LIMIT 1", name);
}

// Does nothing, successfully, without a provisioner or with the ACL service disabled, so no
// numbers are allocated in either case.
pellix::Status Service::ProvisionGroupGid(const pellix::Context& ctx, const model::Group& group) {
  if (!deps_.provisioner) return pellix::Ok();
  PX_ASSIGN_OR_RETURN(bool enabled, AdvancedACLEnabled(ctx));
  if (!enabled) return pellix::Ok();
  auto got = MaterializeGroupGid(ctx, group);
  if (!got) return pellix::Fail(std::move(got).error());
  return pellix::Ok();
}

// Safe to repeat for the same group: the numbers are reused and the provisioner is told the
// current members and name. given serves for its id; the rest is read again from the cache.
pellix::Result<GroupIdentity> Service::MaterializeGroupGid(const pellix::Context& ctx, const model::Group& given) {
  auto unlock = locks_.Lock(S(given.id));
  // Unlocks on every way out, including the early returns hidden in the macros below.
  struct Release {
    std::function<void()>& f;
    ~Release() { f(); }
  } release{unlock};
  // The newest members and name, read under the lock.
  PX_ASSIGN_OR_RETURN(model::Group group, cache_.GetGroup(given.id));
  PX_ASSIGN_OR_RETURN(std::uint32_t gid, AllocateNumber(ctx, group.id, "group_gids", "gid", "groups_gid_seq"));
  // A group without a member list is provisioned with no members.
  PX_ASSIGN_OR_RETURN(std::vector<std::string> names, ResolveGroupUsernames(ctx, group.user_ids.value_or(std::vector<Uuid>{})));
  if (deps_.provisioner) {
    // The Linux group comes before the mapping, which refers to it by gid. A failure here ends the
    // call, but the gid stays allocated and the next attempt uses it again.
    PX_TRY(ProvisionLinuxGroup(ctx, gid, names));
    PX_ASSIGN_OR_RETURN(std::uint32_t rid, AllocateNumber(ctx, group.id, "group_rids", "rid", "group_rids_seq"));
    // A failed mapping is logged and not returned: the gid and the Linux group are in place, so
    // the caller still gets the identity.
    if (auto st = deps_.provisioner->GroupMap(ctx, gid, group.name, rid); !st) {
      deps_.log->Warn("group: map domain sid for gid {} rid {} failed: {}, continuing", gid, rid,
                      pellix::Wrapf(std::move(st).error(), "group: net groupmap gid {} rid {}", gid, rid).message());
    }
  }
  return GroupIdentity{.gid = gid, .members = std::move(names)};
}

// Gives the group a number on the first call and returns the same one afterwards. The insert does
// nothing when the group already has a row, though the sequence may still advance, so gaps in the
// numbers are normal.
pellix::Result<std::uint32_t> Service::AllocateNumber(const pellix::Context& ctx, const Uuid& id, std::string_view table,
                                                      std::string_view column, std::string_view sequence) const {
  // Table, column and sequence are the two fixed sets of this file, never outside input.
  const std::string kind = column == "gid" ? "gid" : "rid";
  auto ins = deps_.db->Query(ctx,
                             fmt::format("INSERT INTO {} (group_id, {}) VALUES ($1::uuid, nextval('{}')) "
                                         "ON CONFLICT (group_id) DO NOTHING",
                                         table, column, sequence),
                             S(id));
  if (!ins) return pellix::Fail(pellix::Wrapf(std::move(ins).error(), "group: allocate {} for group {}", kind, S(id)));
  // Read separately because a skipped insert returns nothing; this way the new and the existing
  // row take the same path.
  auto row = deps_.db->QueryRow(ctx, fmt::format("SELECT {} FROM {} WHERE group_id = $1::uuid LIMIT 1", column, table), S(id));
  if (!row) return pellix::Fail(pellix::Wrapf(std::move(row).error(), "group: read {} for group {}", kind, S(id)));
  if (!*row) {
    return pellix::Fail(pellix::Wrapf(pellix::Error(pellix::database::kResourceNotFound), "group: read {} for group {}", kind, S(id)));
  }
  // The insert leaves an existing row alone, so a null number in it is not filled in and has to be
  // reported.
  if ((**row)[0].IsNull()) return pellix::Failf("group: {} still null for group {} after allocation", kind, S(id));
  auto v = (**row)[0].Int();
  if (!v) return pellix::Fail(pellix::Wrapf(std::move(v).error(), "group: read {} for group {}", kind, S(id)));
  return Low32(*v);
}

// The result can be shorter than ids and has no fixed order: ids without a users row and users
// with an empty name are left out without an error.
pellix::Result<std::vector<std::string>> Service::ResolveGroupUsernames(const pellix::Context& ctx,
                                                                        const std::vector<Uuid>& ids) const {
  std::vector<std::string> out;
  if (ids.empty()) return out;
  std::vector<std::string> texts;
  for (const auto& id : ids) texts.push_back(S(id));
  auto rows = deps_.db->Query(ctx, "SELECT username FROM users WHERE id::text = ANY($1)", texts);
  if (!rows) return pellix::Fail(pellix::Wrap(std::move(rows).error(), "group: resolve usernames"));
  for (const auto& r : *rows) {
    if (!r[0].Text().empty()) out.emplace_back(r[0].Text());
  }
  return out;
}

// Finds a name that is neither reserved, stored for another gid nor refused during this call,
// provisions it and stores it. A conflict from the provisioner or the database moves on to the
// next suffix.
pellix::Result<std::string> Service::ProvisionLinuxGroup(const pellix::Context& ctx, std::uint32_t gid,
                                                         const std::vector<std::string>& names) {
  std::string base = fmt::format("group_{}", gid);
  auto stored = deps_.db->QueryRow(ctx, "SELECT linux_name FROM group_gids WHERE gid = $1 AND linux_name IS NOT NULL LIMIT 1",
                                   static_cast<long long>(gid));
  if (!stored) return pellix::Fail(pellix::Wrapf(std::move(stored).error(), "group: read persisted linux name for gid {}", gid));
  if (*stored) {
    const std::string name((**stored)[0].Text());
    // A stored name is kept if it stems from the gid: for gid 1005, "group_1005_2" stays. A stored
    // "eng" is ignored and the group is provisioned as "group_1005" again.
    if (!name.empty() && DerivesFromBase(name, base)) base = name;
  }
  // Names refused in this call. They may be in no row of the table, so without this set the next
  // round would choose the same name again.
  std::set<std::string, std::less<>> tried;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    // Read anew in each round, as another group may have stored a name meanwhile. The group's own
    // row is excluded, otherwise its current name would count as taken and a repeat would rename
    // it.
    auto rows = deps_.db->Query(ctx, "SELECT linux_name FROM group_gids WHERE gid <> $1 AND linux_name IS NOT NULL",
                                static_cast<long long>(gid));
    if (!rows) return pellix::Fail(pellix::Wrap(std::move(rows).error(), "group: read taken linux names"));
    std::set<std::string, std::less<>> others;
    for (const auto& r : *rows) others.emplace(r[0].Text());
    const std::string name = FirstFreeName(base, [&](std::string_view n) {
      return IsReservedLinuxName(n) || others.contains(n) || tried.contains(n);
    });
    if (auto st = deps_.provisioner->GroupProvision(ctx, gid, name, names); !st) {
      if (IsNameInUse(st.error())) {
        deps_.log->Info("group: tvdc reported name conflict for gid {} name {:?} (err: {}), retrying with next suffix", gid,
                        name, st.error().message());
        tried.insert(name);
        continue;
      }
      return pellix::Fail(pellix::Wrapf(std::move(st).error(), "group: provision group (gid {}) name {:?}", gid, name));
    }
    // Stored after the provisioner has accepted it, so a refused name never gets into the table.
    auto upd = deps_.db->Query(ctx, "UPDATE group_gids SET linux_name = $1 WHERE gid = $2", name, static_cast<long long>(gid));
    if (upd) {
      if (attempt == 0) {
        deps_.log->Debug("group: provisioned gid {} as {:?}", gid, name);
      } else {
        deps_.log->Info("group: provisioned gid {} as {:?} after {} conflict retry(ies)", gid, name, attempt);
      }
      return name;
    }
    // A unique violation means that another group stored the same name after the query above; the
    // next round picks another. Other database errors end the call.
    if (!IsUniqueViolation(upd.error())) {
      return pellix::Fail(pellix::Wrapf(std::move(upd).error(), "group: persist linux name for gid {}", gid));
    }
    tried.insert(name);
  }
  return pellix::Failf("group: could not provision a unique linux name for gid {} (base {:?}) after {} attempts", gid, base,
                       kNameAttempts);
}

// A missing row or a null flag counts as disabled; a failed query is an error and is not taken for
// disabled.
pellix::Result<bool> Service::AdvancedACLEnabled(const pellix::Context& ctx) const {
  auto row = deps_.db->QueryRow(ctx, "SELECT enable FROM services WHERE id = $1::uuid LIMIT 1", S(model::kACLService.id));
  if (!row) return pellix::Fail(pellix::Wrap(std::move(row).error(), "group: read advanced-acl service flag"));
  if (!*row) return false;
  return (**row)[0].Bool().value_or(false);
}

// Deletes the rows and returns what they held, since the caller still needs the gid and the Linux
// name to undo the group with the provisioner. Deleting and reading in one statement leaves no gap
// between the two. A group without rows is not an error.
pellix::Result<Service::Deprovisioned> Service::DeprovisionGroupIdentity(const pellix::Context& ctx, const Uuid& id) const {
  Deprovisioned out;
  auto gids = deps_.db->Query(ctx, "DELETE FROM group_gids WHERE group_id = $1::uuid RETURNING gid, linux_name", S(id));
  if (!gids) return pellix::Fail(pellix::Wrapf(std::move(gids).error(), "group: deprovision gid for group {}", S(id)));
  if (!gids->empty()) {
    out.gid = Low32((*gids)[0][0].Int().value_or(0));
    out.linux_name = std::string((*gids)[0][1].Text());
  }
  auto rids = deps_.db->Query(ctx, "DELETE FROM group_rids WHERE group_id = $1::uuid RETURNING rid", S(id));
  if (!rids) return pellix::Fail(pellix::Wrapf(std::move(rids).error(), "group: deprovision rid for group {}", S(id)));
  if (!rids->empty()) out.rid = Low32((*rids)[0][0].Int().value_or(0));
  return out;
}

// Removes the grants of all the groups first and stops if that fails, with the identities
// untouched. After that a failure concerns one group: it is logged and the loop goes on.
pellix::Status Service::CleanupOrphanedGroups(const std::vector<Uuid>& ids) {
  if (ids.empty()) return pellix::Ok();
  std::vector<std::string> texts;
  for (const auto& id : ids) texts.push_back(S(id));
  const std::string list = fmt::format("[{}]", fmt::join(texts, " "));
  // Runs under the service's own context, so it does not depend on any caller's request.
  const pellix::Context& ctx = life_.first;
  if (auto st = roles_.DeleteByGroups(ctx, ids); !st) {
    return pellix::Fail(
        pellix::Wrapf(std::move(st).error(), "cleanupOrphanedGroups: delete group drive roles for groups {} failed", list));
  }
  for (const auto& id : ids) {
    // The lock MaterializeGroupGid takes, so a group is not provisioned and removed at the same
    // time.
    auto unlock = locks_.Lock(S(id));
    struct Release {
      std::function<void()>& f;
      ~Release() { f(); }
    } release{unlock};
    auto gone = DeprovisionGroupIdentity(ctx, id);
    if (!gone) {
      deps_.log->Warn("cleanupOrphanedGroups: deprovision identity for group {} failed: {}", S(id), gone.error().message());
      continue;
    }
    // A gid of 0 stands for a group that had none, so there is nothing to undo.
    if (!deps_.provisioner || gone->gid == 0) continue;
    // The mapping goes before the Linux group it refers to. If unmapping fails, the Linux group is
    // removed all the same.
    if (auto st = deps_.provisioner->GroupUnmap(ctx, gone->gid); !st) {
      deps_.log->Warn("cleanupOrphanedGroups: unmap group {} (gid {}) failed: {}, continuing", S(id), gone->gid,
                      pellix::Wrapf(std::move(st).error(), "group: unmap gid {}", gone->gid).message());
    }
    // No stored name means that provisioning never got as far as storing one, and the deletion
    // needs the name.
    if (gone->linux_name.empty()) continue;
    if (auto st = deps_.provisioner->GroupDeprovision(ctx, gone->gid, gone->linux_name); !st) {
      deps_.log->Warn("cleanupOrphanedGroups: groupdel {:?} (gid {}) failed: {}, continuing", gone->linux_name, gone->gid,
                      st.error().message());
    }
  }
  deps_.log->Info("cleanupOrphanedGroups: deleted group drive roles + gid for {} groups: {}", ids.size(), list);
  return pellix::Ok();
}

// Sends the provisioner the full list of rids still in use, so that it can drop mappings outside
// it.
pellix::Status Service::ReconcileGroupMaps(const pellix::Context& ctx) {
  if (!deps_.provisioner) return pellix::Ok();
  auto rows = deps_.db->Query(ctx, "SELECT rid FROM group_rids WHERE rid IS NOT NULL");
  if (!rows) return pellix::Fail(pellix::Wrap(std::move(rows).error(), "group: read current rids"));
  std::vector<std::uint32_t> live;
  for (const auto& r : *rows) {
    auto v = r[0].Int();
    // Stops at an unreadable rid instead of skipping it, because a live group missing from the
    // list would be taken for an orphan.
    if (!v) return pellix::Fail(pellix::Wrap(std::move(v).error(), "group: read current rids"));
    live.push_back(Low32(*v));
  }
  auto got = deps_.provisioner->GroupMapReconcile(ctx, live);
  if (!got) return pellix::Fail(pellix::Wrap(std::move(got).error(), "group: reconcile group maps"));
  deps_.log->Info("group: reconcile groupmaps done — removed {} orphan(s), {} failed", got->removed, got->failed);
  return pellix::Ok();
}

}  // namespace tavix::group
