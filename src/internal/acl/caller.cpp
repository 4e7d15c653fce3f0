// Who a request's caller is in NT terms, and the rights that caller holds on items.
#include <unordered_map>

#include "internal/acl/service.h"
#include "pkg/tvorm/codec.h"

namespace tavix::acl {

namespace {

using pellix::Context;

// Verdicts a mask reader remembers at once; a reader that meets more starts again.
constexpr std::size_t kMaxHeldVerdicts = 4096;

// The group's SID is the machine's SID with the RID added as its last sub-authority: machine
// S-1-5-21-1-2-3 and RID 1001 give S-1-5-21-1-2-3-1001. Works on a copy, so the caller's machine
// SID stays as it was.
ntacl::SID GroupSID(const ntacl::SID& machine, std::uint32_t rid) {
  ntacl::SID sid = machine;
  sid.sub_authorities.push_back(rid);
  return sid;
}

}  // namespace

// Goes from user id to stored name, from name to the system's UID, and from UID to SID through the
// mapper. An empty name, a failed UID lookup and a name without a UID all end as kNotFound; errors
// of the store and the mapper pass through unchanged.
pellix::Result<ntacl::SID> CoreService::AccountSID(const Context& ctx, const Uuid& user_id) {
  PX_ASSIGN_OR_RETURN(std::string name, d_.store->UsernameByID(ctx, user_id));
  if (name.empty()) return pellix::Fail(NewError(kNotFound, "principal not found"));
  auto uid = d_.accounts->UIDByName(name);
  if (!uid || !*uid) return pellix::Fail(NewError(kNotFound, fmt::format("principal not found: getent {}", name)));
  return d_.mapper->UIDToSID(ctx, **uid);
}

// Without a group source the user simply has no groups, but a failed lookup is an error: a
// principal with groups missing could escape a deny entry aimed at one of them.
pellix::Result<std::vector<ntacl::SID>> CoreService::UserGroupSIDs(const Context& ctx, const Uuid& user_id) {
  if (!d_.groups) return std::vector<ntacl::SID>{};
  auto ids = d_.groups->GetGroupIDsByUserID(ctx, user_id);
  if (!ids) return pellix::Fail(pellix::Wrapf(std::move(ids).error(), "acl: list groups for user {}", tvorm::ToString(user_id)));
  if (ids->empty()) return std::vector<ntacl::SID>{};
  std::vector<std::string> texts;
  for (const auto& id : *ids) texts.push_back(tvorm::ToString(id));
  PX_ASSIGN_OR_RETURN(auto rids, d_.store->GroupRIDs(ctx, texts));
  const ntacl::SID machine = d_.mapper->MachineSID();
  std::vector<ntacl::SID> out;
  for (auto rid : rids) out.push_back(GroupSID(machine, rid));
  return out;
}

// Account, groups and manager flag must all resolve or the whole call fails, so no caller is ever
// judged on half an identity. The shadow SID alone is optional and stays unset when it can't be
// found.
pellix::Result<ResolvedCaller> CoreService::ResolveCaller(const Context& ctx, std::string_view user_id) {
  auto id = tvorm::ParseUuid(user_id);
  if (!id) return pellix::Fail(NewError(kNotFound, fmt::format("principal not found: invalid user id {:?}", user_id)));
  ResolvedCaller c;
  PX_ASSIGN_OR_RETURN(c.principal.user_sid, AccountSID(ctx, *id));
  // S-1-1-0 is Everyone: entries granted to or denied to it apply to each caller, even one without
  // groups.
  c.principal.group_sids.push_back(*ntacl::ParseSID("S-1-1-0"));
  PX_ASSIGN_OR_RETURN(auto groups, UserGroupSIDs(ctx, *id));
  c.principal.group_sids.insert(c.principal.group_sids.end(), groups.begin(), groups.end());
  PX_ASSIGN_OR_RETURN(c.principal.is_admin, d_.store->IsManager(ctx, *id));
  if (auto shadow = d_.shadows->ShadowSID(ctx, *id)) c.shadow_sid = *shadow;
  return c;
}

// Fails closed: a descriptor that can't be read or evaluated gives mask 0, no rights, and only the
// failed read is logged.
ntacl::AccessMask CoreService::EffectivePermission(const Context& ctx, const ResolvedCaller& caller, const Uuid& drive_id,
                                                   std::string_view path) {
  auto sd = ReadACL(ctx, Ref{drive_id, std::string(path), false});
  if (!sd) {
    d_.logger->Warn("acl: effective-permission read failed drive={} path={:?}: {}", tvorm::ToString(drive_id), path, sd.error());
    return 0;
  }
  auto mask = eval::Evaluate(*sd, caller.principal);
  return mask ? *mask : ntacl::AccessMask(0);
}

// The result has one mask per path, at the same index. All start at 0, so a failed batch, an item
// with its own error or a failed evaluation leaves no rights there.
std::vector<ntacl::AccessMask> CoreService::EffectivePermissions(const Context& ctx, const ResolvedCaller& caller,
                                                                 const Uuid& drive_id, const std::vector<std::string>& paths) {
  std::vector<ntacl::AccessMask> out(paths.size(), ntacl::AccessMask(0));
  auto reads = BatchReadACL(ctx, paths, drive_id);
  if (!reads) {
    d_.logger->Warn("acl: effective-permission batch read failed drive={}: {}", tvorm::ToString(drive_id), reads.error());
    return out;
  }
  for (std::size_t i = 0; i < reads->size() && i < out.size(); ++i) {
    if ((*reads)[i].err) continue;
    if (auto mask = eval::Evaluate(*(*reads)[i].sd, caller.principal)) out[i] = *mask;
  }
  return out;
}

std::function<ntacl::AccessMask(std::string_view)> CoreService::MaskReader(const Context& ctx, const ResolvedCaller& caller,
                                                                         const Uuid& drive_id) {
  return [read = DescriptorReader(ctx, caller, drive_id)](std::string_view path) { return read(path).mask; };
}

// The returned function keeps `this` and a reader on the service's cache, so it must not outlive
// the service. Its copies share one unguarded `Reader`: calls must not overlap, even through
// different copies.
std::function<CoreService::MaskRead(std::string_view)> CoreService::DescriptorReader(const Context& ctx,
                                                                                    const ResolvedCaller& caller,
                                                                                    const Uuid& drive_id) {
  auto drive = d_.store->SharedDriveByID(ctx, drive_id);
  // The caller still gets a callable function, one that answers each path with an empty MaskRead,
  // so it needs no check of its own.
  if (!drive) {
    d_.logger->Warn("acl: mask reader drive={}: {}", tvorm::ToString(drive_id), drive.error());
    return [](std::string_view) { return MaskRead{}; };
  }
  struct Reader {
    explicit Reader(cache::Cache& c) : sds(c) {}
    cache::Cache::Reader sds;  // a listing asks for the children of one folder in a row
    std::string fs_path;       // the room of the last path looked up, reused
    std::unique_ptr<Session> session;
    bool failed = false;
    // The caller's verdict on each descriptor met, while it is held: the items of a folder
    // mostly share one, so most of them cost no evaluation.
    std::unordered_map<const ntacl::SecurityDescriptor*,
                       std::pair<std::shared_ptr<const ntacl::SecurityDescriptor>, ntacl::AccessMask>>
        verdicts;
    // The descriptor of the last verdict given and that verdict.
    const ntacl::SecurityDescriptor* last = nullptr;
    ntacl::AccessMask last_mask = 0;
    // Runs when the last copy of the returned function goes; a failure to close has nowhere to be
    // reported.
    ~Reader() {
      if (session) (void)session->Close();
    }
  };
  auto reader = std::make_shared<Reader>(sd_cache_);
  auto paths = std::make_shared<const DrivePaths>(drive->name, tvorm::ToString(drive_id), false);
  return [this, ctx, caller, reader, paths, id = tvorm::ToString(drive_id)](std::string_view path) {
    if (!paths->FSPathInto(path, reader->fs_path)) return MaskRead{};
    std::shared_ptr<const ntacl::SecurityDescriptor> sd;
    if (auto hit = reader->sds.Get(reader->fs_path)) {
      sd = std::move(hit->sd);
    } else {
      auto where = paths->Resolve(path);
      if (!where) return MaskRead{};
      // The session is opened at the first cache miss, so a fully cached listing opens none. One
      // failed attempt is remembered: later misses give an empty MaskRead without another try or
      // log line, while cached items are still answered.
      if (!reader->session && !reader->failed) {
        auto opened = d_.smb->WithSession(ctx);
        if (opened) {
          reader->session = std::move(*opened);
        } else {
          reader->failed = true;
          d_.logger->Warn("acl: mask reader open session drive={}: {}", id, opened.error());
        }
      }
      if (!reader->session) return MaskRead{};
      auto got = reader->session->Get(ctx, where->target);
      // A failed read stores nothing, so asking for the same path again reads again.
      if (!got) return MaskRead{};
      // Keep returns the cache's shared copy rather than `got`: equal descriptors then have one
      // address, which the verdict lookups below depend on.
      sd = reader->sds.Keep(where->fs_path, *got);
    }
    // Children in a row mostly share the descriptor of the one before.
    if (sd.get() == reader->last) return MaskRead{reader->last_mask, std::move(sd)};
    ntacl::AccessMask mask = 0;
    if (auto it = reader->verdicts.find(sd.get()); it != reader->verdicts.end()) {
      mask = it->second.second;
    } else {
      // A failed evaluation counts as mask 0 and is remembered like any other verdict.
      auto evaluated = eval::Evaluate(*sd, caller.principal);
      mask = evaluated ? *evaluated : ntacl::AccessMask(0);
      // With 4096 verdicts held, the next new descriptor empties the table and becomes its only
      // entry.
      if (reader->verdicts.size() >= kMaxHeldVerdicts) reader->verdicts.clear();
      // The entry holds a reference as well as the address: were the descriptor freed, another
      // could take its address and be given the old verdict.
      reader->verdicts.emplace(sd.get(), std::make_pair(sd, mask));
    }
    // Set after any clearing above, so the raw pointer refers to a descriptor that is in the table
    // now.
    reader->last = sd.get();  // held by `verdicts`
    reader->last_mask = mask;
    return MaskRead{mask, std::move(sd)};
  };
}

// A user gives the account's SID first, then the shadow account's when there is one; a group gives
// exactly one SID. A missing shadow is logged and left out, not an error.
pellix::Result<std::vector<ntacl::SID>> CoreService::ToSIDs(const Context& ctx, std::string_view kind, std::string_view id) {
  auto parsed = tvorm::ParseUuid(id);
  if (!parsed) return pellix::Fail(NewError(kNotFound, fmt::format("principal not found: invalid id {:?}", id)));
  if (kind == kKindUser) {
    PX_ASSIGN_OR_RETURN(auto sid, AccountSID(ctx, *parsed));
    std::vector<ntacl::SID> out{sid};
    if (auto shadow = d_.shadows->ShadowSID(ctx, *parsed)) {
      out.push_back(*shadow);
    } else {
      d_.logger->Warn("acl: write skips shadow ACE for user {}: shadow account not resolvable", id);
    }
    return out;
  }
  if (kind == kKindGroup) {
    PX_ASSIGN_OR_RETURN(auto rid, d_.store->GroupRID(ctx, *parsed));
    if (!rid) return pellix::Fail(NewError(kNotFound, "principal not found"));
    return std::vector<ntacl::SID>{GroupSID(d_.mapper->MachineSID(), *rid)};
  }
  return pellix::Fail(NewError(kNotFound, fmt::format("principal not found: unknown kind {:?}", kind)));
}

}  // namespace tavix::acl
