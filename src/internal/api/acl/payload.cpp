/*
 * Translates access-control entries between their JSON form and the NT form the ACL service works
 * with, and decides which rows a client may write. For a write, ParseACEWrites checks the shapes,
 * BuildSDForWrite resolves the principals and sorts the rows into entries, removals and rows that
 * must match what is stored, and VerifyReadOnlyRows then holds the latter against the item's
 * current ACL. CheckDACLSize tells whether the merged list can be encoded at all. For a read, the
 * mask, flags and principal functions fill the answer structs. Two name tables drive both the
 * parser and the published schema, and no state is kept between calls.
 */
#include "internal/api/acl/payload.h"

#include <cctype>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "internal/acl/errors.h"
#include "internal/api/acl/acl.h"

namespace tavix::api::acl {

namespace {

namespace json = boost::json;
namespace core = tavix::acl;

// The rights a client can name. Synchronise is not among them: Entry adds it to allowed entries,
// and a request that names it is refused as an unknown right. A new right needs a row here and one
// in MaskAnswerOf.
constexpr std::pair<std::uint32_t, std::string_view> kRights[] = {
    {ntacl::kReadData, "listReadData"},
    {ntacl::kWriteData, "createFilesWrite"},
    {ntacl::kAppendData, "createFoldersAppend"},
    {ntacl::kReadNamedAttrs, "readExtendedAttributes"},
    {ntacl::kWriteNamedAttrs, "writeExtendedAttributes"},
    {ntacl::kExecute, "traverseExecute"},
    {ntacl::kDeleteChild, "deleteSubfolderFiles"},
    {ntacl::kReadAttributes, "readAttributes"},
    {ntacl::kWriteAttributes, "writeAttributes"},
    {ntacl::kDelete, "delete"},
    {ntacl::kReadControl, "readPermissions"},
    {ntacl::kWriteDAC, "changePermissions"},
    {ntacl::kWriteOwner, "takeOwnership"},
};

// These literals have to agree with the ntacl constants FlagsAnswerOf tests, or a flag would not
// survive being read and written back. The mark of an inherited entry is left out, so a client
// cannot set it.
constexpr std::pair<std::uint8_t, std::string_view> kInheritFlags[] = {
    {0x01, "objectInherit"}, {0x02, "containerInherit"}, {0x04, "noPropagateInherit"}, {0x08, "inheritOnly"}};

// Covers the nine low bits and bits 16 to 19, the rights kRights names. Synchronise (0x100000)
// falls outside, so a stored 0x1200A9 is compared as 0x200A9 and matches a row built from the
// named rights.
constexpr std::uint32_t kMaskCompared = 0xF01FF;  // the rights a read-only row is matched on
// The four bits of kInheritFlags; other flag bits of a stored entry do not take part in the match.
constexpr std::uint8_t kFlagsCompared = 0x0F;

pellix::Error BadRequest(std::string msg) { return core::NewError(core::kBadRequest, std::move(msg)); }

// The named keys set true in `o`; a key of no name, or a value that is no bool, refused.
template <typename Bits, std::size_t N>
pellix::Result<Bits> BitsOf(const json::object& o, const std::pair<Bits, std::string_view> (&names)[N], std::string_view what) {
  Bits out = 0;
  for (const auto& [key, value] : o) {
    const auto* it = std::find_if(std::begin(names), std::end(names), [&](const auto& n) { return n.second == key; });
    // An unknown key is an error and not skipped, so a misspelt right cannot vanish from an entry
    // unnoticed.
    if (it == std::end(names)) return pellix::Fail(BadRequest(fmt::format("unknown {} {:?}", what, std::string_view(key))));
    if (!value.is_bool()) return pellix::Fail(BadRequest(fmt::format("{} {:?} must be true or false", what, std::string_view(key))));
    // A false value is accepted and sets nothing: {"listReadData": false} gives 0, just as {}
    // does.
    if (value.as_bool()) out = static_cast<Bits>(out | it->first);
  }
  return out;
}

pellix::Result<std::string> Text(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  // A missing key and a null both read as empty text, so a caller cannot tell them from "". Any
  // other type that is not a string is refused.
  if (!v || v->is_null()) return std::string();
  if (!v->is_string()) return pellix::Fail(BadRequest(fmt::format("{} must be text", key)));
  return std::string(v->as_string());
}

// The match is exact, so "Allow" is refused, and so is a missing type, which arrives here as empty
// text.
pellix::Result<ntacl::ACEType> ACETypeOf(std::string_view t) {
  if (t == "allow") return ntacl::kAccessAllowed;
  if (t == "deny") return ntacl::kAccessDenied;
  return pellix::Fail(BadRequest(fmt::format("ace.type must be allow or deny, got {:?}", t)));
}

// The same code, the row's principal in the message, the failure as its cause.
pellix::Error ForACE(pellix::Error err, const PrincipalRef& p) {
  // The code is read before the error is moved into the new one as its cause. An error whose code
  // has no sentinel becomes an internal one.
  const std::string_view code = core::CodeOf(err);
  const pellix::Sentinel* s = core::CodeSentinel(code);
  return core::NewError(s ? *s : core::kInternal, fmt::format("invalid ace for {} {:?}", p.kind, p.id), std::move(err));
}

// Has to look at the mask as the client wrote it: Entry adds synchronise to an allowed mask, after
// which a mask of 0 would no longer be 0. A mask whose rights are all false is refused here too.
pellix::Status RequireAuthoredMask(std::uint32_t mask, const PrincipalRef& p) {
  if (mask != 0) return pellix::Ok();
  return pellix::Fail(ForACE(core::NewError(core::kInvalidMask, "ace.mask must set at least one bit; omit the ACE to grant nothing"), p));
}

pellix::Result<std::vector<ntacl::SID>> SIDsOf(const pellix::Context& ctx, core::CoreService& svc, const PrincipalRef& p) {
  if (p.kind != "user" && p.kind != "group") {
    return pellix::Fail(BadRequest(fmt::format("principal.kind must be user or group, got {:?}", p.kind)));
  }
  if (p.id.empty()) return pellix::Fail(BadRequest("principal.id is required"));
  // One principal can resolve to several SIDs; the caller writes an entry for each of them.
  auto sids = svc.ToSIDs(ctx, p.kind, p.id);
  if (!sids) {
    // An error that already has an ACL code passes through unchanged, so it keeps its own status;
    // one without a code is wrapped as internal.
    if (core::FindCode(sids.error())) return pellix::Fail(std::move(sids).error());
    // The text is built in a statement of its own because the next one moves the error it is taken
    // from.
    std::string msg = fmt::format("principal resolution failed: {}", sids.error().message());
    return pellix::Fail(core::NewError(core::kInternal, std::move(msg), std::move(sids).error()));
  }
  return sids;
}

// A denied entry keeps its mask as given, so it denies no more than the row names. With
// listReadData alone, an allowed entry gets 0x100001 and a denied one 0x1.
ntacl::ACE Entry(ntacl::ACEType type, std::uint8_t flags, std::uint32_t mask, ntacl::SID sid) {
  ntacl::ACE a;
  a.type = type;
  a.flags = ntacl::ACEFlags(flags);
  // An allowed entry carries synchronise, as entries written by SMB clients do.
  a.mask = ntacl::AccessMask(type == ntacl::kAccessAllowed ? mask | ntacl::kSynchronize : mask);
  a.sid = std::move(sid);
  return a;
}

}  // namespace

ACLMaskAnswer MaskAnswerOf(std::uint32_t mask) {
  // In the order and by the names of kRights (a test holds the two to each other).
  using M = std::optional<bool> ACLMaskAnswer::*;
  static constexpr std::pair<std::uint32_t, M> kMembers[] = {
      {ntacl::kReadData, &ACLMaskAnswer::listReadData},
      {ntacl::kWriteData, &ACLMaskAnswer::createFilesWrite},
      {ntacl::kAppendData, &ACLMaskAnswer::createFoldersAppend},
      {ntacl::kReadNamedAttrs, &ACLMaskAnswer::readExtendedAttributes},
      {ntacl::kWriteNamedAttrs, &ACLMaskAnswer::writeExtendedAttributes},
      {ntacl::kExecute, &ACLMaskAnswer::traverseExecute},
      {ntacl::kDeleteChild, &ACLMaskAnswer::deleteSubfolderFiles},
      {ntacl::kReadAttributes, &ACLMaskAnswer::readAttributes},
      {ntacl::kWriteAttributes, &ACLMaskAnswer::writeAttributes},
      {ntacl::kDelete, &ACLMaskAnswer::delete_},
      {ntacl::kReadControl, &ACLMaskAnswer::readPermissions},
      {ntacl::kWriteDAC, &ACLMaskAnswer::changePermissions},
      {ntacl::kWriteOwner, &ACLMaskAnswer::takeOwnership},
  };
  ACLMaskAnswer out;
  // Bits without a member are passed over: 0x100001 sets listReadData and nothing else.
  for (const auto& [bit, member] : kMembers) {
    if ((mask & bit) != 0) out.*member = true;
  }
  return out;
}

// Goes through the answer struct, so the keys come out under their JSON names, with "delete_"
// turned into "delete".
json::object MaskBits(std::uint32_t mask) { return pellix::http::router::ToAnswer(MaskAnswerOf(mask)).as_object(); }

// Undoes MaskBits for the named rights alone: 0x100001 becomes {"listReadData": true} and comes
// back as 0x1. Stored masks are therefore compared under kMaskCompared and not bit for bit.
pellix::Result<std::uint32_t> MaskFromBits(const json::object& bits) { return BitsOf<std::uint32_t>(bits, kRights, "right"); }

pellix::Result<std::uint8_t> FlagsFromJSON(const json::object& flags) {
  // For example, objectInherit and containerInherit both true give 0x03.
  return BitsOf<std::uint8_t>(flags, kInheritFlags, "inheritance flag");
}

namespace {

// "createFoldersAppend" -> "create folders append": a right's or flag's name as words.
std::string Sentence(std::string_view name) {
  std::string out;
  for (char ch : name) {
    // The cast matters because std::isupper is undefined for negative values other than EOF, which
    // a plain char can hold.
    if (std::isupper(static_cast<unsigned char>(ch))) {
      out += ' ';
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace

json::object ACEWriteSchema(bool with_principal) {
  // Built from the tables the parser uses, so the schema and the parser cannot disagree on a name.
  // Forbidding additional properties states the same rule by which BitsOf refuses unknown keys.
  const auto bits = [](const auto& table, std::string_view about) {
    json::object props;
    for (const auto& [bit, name] : table) {
      props[name] = json::object{{"type", "boolean"}, {"description", fmt::format("{}: true sets it", Sentence(name))}};
    }
    return json::object{{"type", "object"}, {"properties", std::move(props)}, {"additionalProperties", false}, {"description", about}};
  };
  json::object props;
  if (with_principal) {
    props["principal"] = json::object{
        {"type", "object"},
        {"description", "who the entry is for: a drive user or group by kind and id, or any other principal by sid alone"},
        {"properties", json::object{{"kind", json::object{{"type", "string"}, {"enum", json::array{"user", "group"}}, {"description", "a drive user or a group"}}},
                                    {"id", json::object{{"type", "string"}, {"description", "the user's or group's id"}}},
                                    {"sid", json::object{{"type", "string"}, {"description", "a SID (\"S-1-…\")"}}}}}};
  }
  props["type"] = json::object{{"type", "string"}, {"enum", json::array{"allow", "deny"}}, {"description", "allow or deny the rights"}};
  props["mask"] = bits(kRights, "the rights, each named true; a drive principal's entry names at least one");
  props["flags"] = bits(kInheritFlags, "how the entry is inherited");
  // Removal is offered together with the principal, since it applies to rows that name one by sid.
  if (with_principal) {
    props["remove"] = json::object{
        {"type", "boolean"},
        {"description", "delete this entry of a principal named by sid (the drive principals' entries are deleted by leaving them out)"}};
  }
  return json::object{{"type", "object"}, {"properties", std::move(props)}, {"required", json::array{"type"}}};
}

// Checks shape and types; whether a principal exists or a type is valid is left to
// BuildSDForWrite. The first faulty row fails the whole list, so a caller never gets part of it.
pellix::Result<std::vector<ACEWrite>> ParseACEWrites(const json::value& aces) {
  std::vector<ACEWrite> out;
  // A null counts as an empty list, not as an error.
  if (aces.is_null()) return out;
  const auto* list = aces.if_array();
  if (!list) return pellix::Fail(BadRequest("aces must be a list"));
  // The row cap comes first: a huge list is refused before any row is read.
  if (list->size() > kMaxACERows) {
    return pellix::Fail(BadRequest(fmt::format("too many ACEs: {} (max {})", list->size(), kMaxACERows)));
  }
  out.reserve(list->size());
  for (const auto& v : *list) {
    const auto* o = v.if_object();
    if (!o) return pellix::Fail(BadRequest("each ace must be an object"));
    ACEWrite w;
    // Without a principal, kind, id and sid all stay empty; BuildSDForWrite drops such a row.
    if (const auto* p = o->if_contains("principal"); p && !p->is_null()) {
      if (!p->is_object()) return pellix::Fail(BadRequest("ace.principal must be an object"));
      PX_ASSIGN_OR_RETURN(w.principal.kind, Text(p->as_object(), "kind"));
      PX_ASSIGN_OR_RETURN(w.principal.id, Text(p->as_object(), "id"));
      PX_ASSIGN_OR_RETURN(w.principal.sid, Text(p->as_object(), "sid"));
    }
    PX_ASSIGN_OR_RETURN(w.type, Text(*o, "type"));
    // A missing or null mask leaves the row's initial value in place; the same goes for the flags
    // and the remove mark below.
    if (const auto* m = o->if_contains("mask"); m && !m->is_null()) {
      if (!m->is_object()) return pellix::Fail(BadRequest("ace.mask must be an object"));
      PX_ASSIGN_OR_RETURN(w.mask, MaskFromBits(m->as_object()));
    }
    if (const auto* f = o->if_contains("flags"); f && !f->is_null()) {
      if (!f->is_object()) return pellix::Fail(BadRequest("ace.flags must be an object"));
      PX_ASSIGN_OR_RETURN(w.flags, FlagsFromJSON(f->as_object()));
    }
    if (const auto* r = o->if_contains("remove"); r && !r->is_null()) {
      if (!r->is_bool()) return pellix::Fail(BadRequest("ace.remove must be true or false"));
      w.remove = r->as_bool();
    }
    out.push_back(std::move(w));
  }
  return out;
}

pellix::Result<SDWrite> BuildSDForWrite(const pellix::Context& ctx, core::CoreService& svc, const std::vector<ACEWrite>& rows,
                                        const pellix::logger::LoggerPtr& log) {
  // Repeated here because the rows are the caller's and need not have come through ParseACEWrites.
  if (rows.size() > kMaxACERows) {
    return pellix::Fail(BadRequest(fmt::format("too many ACEs: {} (max {})", rows.size(), kMaxACERows)));
  }
  SDWrite w;
  w.sd.revision = 1;
  // The list is marked present even if no row ends up in it. In Windows terms an empty DACL grants
  // nothing, while an absent one grants full access, so the flag must not depend on the rows.
  w.sd.control = ntacl::SDControl(ntacl::kSelfRelative | ntacl::kDACLPresent);
  w.sd.dacl.revision = 2;
  for (const auto& row : rows) {
    const PrincipalRef& p = row.principal;
    // The id decides: a row with both id and sid is resolved by kind and id, and its sid is not
    // looked at. Rows with neither also come this way, to be dropped or refused below.
    if (!p.id.empty() || p.sid.empty()) {
      if (row.remove) {
        return pellix::Fail(BadRequest(
            "remove is only valid on a sid-referenced (non-managed) row; managed rows are deleted by omission"));
      }
      auto sids = SIDsOf(ctx, svc, p);
      if (!sids) {
        // A row with no principal to speak of is left over from an earlier form: dropped.
        if (((p.kind == "user" || p.kind == "group") && p.id.empty()) || p.kind.empty()) {
          // A "user" or "group" without an id is skipped, and so is a row of empty kind, even if
          // it has an id. A kind such as "team", or an id that does not resolve, still fails the
          // write. Type and mask are checked further down, so a skipped row is not faulted for
          // them.
          log->Warn("acl: write skips unresolved principal {{kind:{:?} id:{:?}}} (residue): {}", p.kind, p.id, sids.error());
          continue;
        }
        return pellix::Fail(std::move(sids).error());
      }
      auto type = ACETypeOf(row.type);
      if (!type) return pellix::Fail(ForACE(std::move(type).error(), p));
      PX_TRY(RequireAuthoredMask(row.mask, p));
      // The SIDs of one row get the same type, flags and mask, and rows keep their order in the
      // list. Nothing goes into w.sids, so a grant by kind and id may be new to the item.
      for (auto& sid : *sids) w.sd.dacl.aces.push_back(Entry(*type, row.flags, row.mask, std::move(sid)));
      continue;
    }
    auto type = ACETypeOf(row.type);
    if (!type) return pellix::Fail(ForACE(std::move(type).error(), p));
    auto sid = ntacl::ParseSID(p.sid);
    if (!sid) return pellix::Fail(BadRequest(fmt::format("invalid principal.sid {:?}", p.sid)));
    auto cls = svc.ClassifySIDForWrite(ctx, *sid);
    if (!cls) {
      // The cause goes to the log, while the returned error carries a fixed text.
      log->Error("acl: classify principal.sid {} for write: {}", p.sid, cls.error());
      return pellix::Fail(core::NewError(core::kInternal, "permission backend temporarily unavailable"));
    }
    switch (cls->cls) {
      case core::SIDWriteClass::kManaged:
        if (row.remove) {
          return pellix::Fail(BadRequest(fmt::format(
              "permission entry for {} is Drive-managed; managed rows are deleted by omission", sid->String())));
        }
        PX_TRY(RequireAuthoredMask(row.mask, p));
        // The entries cover the SIDs the classification returned, which need not be just the one
        // the row named.
        for (const auto& s : cls->sids) w.sd.dacl.aces.push_back(Entry(*type, row.flags, row.mask, s));
        // Remembered so that VerifyReadOnlyRows can insist on an existing entry: by sid a managed
        // principal's entry can be changed but not granted anew.
        w.sids.push_back(*sid);
        break;
      case core::SIDWriteClass::kShadow:
        return pellix::Fail(BadRequest(fmt::format("principal.sid {} refers to a Drive-internal identity", sid->String())));
      case core::SIDWriteClass::kUnmanaged:
        if (row.remove) {
          // SIDs with a well-known name cannot be removed; other unmanaged ones go on to the
          // removals.
          if (ntacl::WellKnownName(sid->String())) {
            return pellix::Fail(BadRequest(
                fmt::format("permission entry for {} is read-only and cannot be removed from Drive", sid->String())));
          }
          ntacl::ACE gone;
          gone.type = *type;
          gone.flags = ntacl::ACEFlags(row.flags);
          // Built without Entry, so the mask stays as the client sent it, with no synchronise
          // added.
          gone.mask = ntacl::AccessMask(row.mask);
          gone.sid = *sid;
          w.removals.push_back(std::move(gone));
        } else {
          // Not added to the DACL: the row merely claims that such an entry exists, which
          // VerifyReadOnlyRows tests. A mask of 0 is let through, because a stored entry may hold
          // only bits that have no name here.
          w.read_only.push_back(ReadOnlyRow{*sid, *type, row.mask, row.flags});
        }
        break;
    }
  }
  return w;
}

pellix::Result<std::vector<ntacl::ACE>> ConvertACLACEs(const pellix::Context& ctx, core::CoreService& svc,
                                                       const std::vector<ACEWrite>& rows, const pellix::logger::LoggerPtr& log) {
  PX_ASSIGN_OR_RETURN(auto w, BuildSDForWrite(ctx, svc, rows, log));
  // A row handled by its sid leaves a trace in one of these three lists unless it was refused
  // before, so all three being empty proves that the rows were given by kind and id.
  if (!w.read_only.empty() || !w.removals.empty() || !w.sids.empty()) {
    return pellix::Fail(BadRequest("sid-referenced ACEs are not allowed here"));
  }
  return std::move(w.sd.dacl.aces);
}

pellix::Status CheckDACLSize(const std::vector<ntacl::ACE>& written, const std::vector<ntacl::ACE>& preserved) {
  ntacl::ACL acl;
  acl.revision = 2;
  acl.aces = written;
  acl.aces.insert(acl.aces.end(), preserved.begin(), preserved.end());
  // Encoding is the test itself: SIDs differ in length, so the number of entries does not tell the
  // size. The preserved entries count too, which is why a short list of new rows can still be too
  // much.
  if (auto enc = ntacl::EncodeACL(acl); !enc) {
    return pellix::Fail(core::NewError(
        core::kBadRequest,
        fmt::format("the access list would hold {} entries, more than one ACL can carry (65,535 bytes)", acl.aces.size()),
        std::move(enc).error()));
  }
  return pellix::Ok();
}

pellix::Status VerifyReadOnlyRows(const pellix::Context& ctx, core::CoreService& svc, const SDWrite& w, const core::Ref& ref) {
  // A write made up of kind and id rows alone, or with removals, needs no read of the current ACL.
  if (w.read_only.empty() && w.sids.empty()) return pellix::Ok();
  auto sd = svc.ReadACL(ctx, ref);
  if (!sd) {
    if (core::FindCode(sd.error())) return pellix::Fail(std::move(sd).error());
    std::string msg = fmt::format("read current ACL: {}", sd.error().message());
    return pellix::Fail(core::NewError(core::kInternal, std::move(msg), std::move(sd).error()));
  }
  // Counted and not just collected, because each row uses up one stored entry: two equal rows pass
  // if the item holds two such entries, and the second fails if it holds one.
  std::map<std::string, int> counts;
  std::set<std::string> sids;
  for (const auto& a : sd->dacl.aces) {
    // Inherited entries belong to a folder above, so they can neither back a read-only row nor
    // prove that a SID has an entry here.
    if (!a.flags.IsExplicit()) continue;
    ++counts[ntacl::WireACEKey(a.sid, a.type, ntacl::AccessMask(a.mask.bits & kMaskCompared),
                               ntacl::ACEFlags(static_cast<std::uint8_t>(a.flags.bits & kFlagsCompared)))];
    sids.insert(a.sid.String());
  }
  for (const auto& r : w.read_only) {
    // Looking up an unknown key inserts it with 0, so an entry that was altered and one that never
    // existed fail the same check. Both sides are masked alike, or the keys would not meet.
    auto& n = counts[ntacl::WireACEKey(r.sid, r.type, ntacl::AccessMask(r.mask & kMaskCompared),
                                       ntacl::ACEFlags(static_cast<std::uint8_t>(r.flags & kFlagsCompared)))];
    if (n == 0) {
      return pellix::Fail(BadRequest(
          fmt::format("permission entry for {} is read-only and cannot be modified from Drive", r.sid.String())));
    }
    --n;
  }
  for (const auto& s : w.sids) {
    // Presence of the SID is enough here; type, mask and flags may differ, since changing them is
    // what the write is for.
    if (!sids.contains(s.String())) {
      return pellix::Fail(BadRequest(
          fmt::format("no existing permission entry for {}; grant new principals by kind and id", s.String())));
    }
  }
  return pellix::Ok();
}

// Bits outside the four are ignored. With no flag set the result has no member set; leaving the
// object out of an entry is up to the caller.
ACLFlagsAnswer FlagsAnswerOf(std::uint8_t flags) {
  ACLFlagsAnswer out;
  if (flags & ntacl::kObjectInherit) out.objectInherit = true;
  if (flags & ntacl::kContainerInherit) out.containerInherit = true;
  if (flags & ntacl::kNoPropagateInherit) out.noPropagateInherit = true;
  if (flags & ntacl::kInheritOnly) out.inheritOnly = true;
  return out;
}

json::object FlagsToJSON(std::uint8_t flags) { return pellix::http::router::ToAnswer(FlagsAnswerOf(flags)).as_object(); }

ACLPrincipalAnswer PrincipalAnswerOf(const tavix::acl::Identity& id) {
  // Turns empty text into an absent value, so the key is left out and not sent as "".
  auto some = [](const std::string& v) { return v.empty() ? std::nullopt : std::optional<std::string>(v); };
  // Designated initialisers have to follow the order in which ACLPrincipalAnswer declares its
  // members; reordering that struct breaks this line.
  return {.kind = some(id.kind),
          .sid = id.sid.String(),
          .id = some(id.id),
          .displayName = some(id.display_name),
          .windowsName = some(id.windows_name),
          .category = some(id.category)};
}

json::object PrincipalToJSON(const tavix::acl::Identity& id) {
  return pellix::http::router::ToAnswer(PrincipalAnswerOf(id)).as_object();
}

}  // namespace tavix::api::acl
