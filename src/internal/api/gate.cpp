/*
 * Decides, before a route's handler runs, whether the caller may use the drives the request names.
 * A route row carries a short text that ParseDriveNaming turns into locators, each a use and a
 * place to look. CheckRow first checks the caller's own row, then lets Resolve follow the locators
 * to drive ids, then has CheckDrive test each distinct pair of drive and use. A refusal is a value
 * with an HTTP status, while a failed lookup travels as an error, so the two must not be mixed.
 * Callers' rows are kept per thread for as long as the read cache reports no change.
 */
#include "internal/api/gate.h"

#include <algorithm>
#include <stdexcept>

#include <boost/container_hash/hash.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "internal/api/urlpath.h"
#include "internal/fileupload/uploader.h"
#include "internal/model/user.h"
#include "internal/search/locations/locations.h"
#include "pellix/database/kept_per_thread.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api {

namespace {

namespace json = boost::json;

// Bodies the gate reads for their paths; the handlers of these rows take less.
constexpr std::size_t kGateBodyLimit = 8 << 20;

// Splits at `sep` and drops empty pieces, so "a,,b" gives a and b. The pieces are views into
// `text`, which must outlive them.
std::vector<std::string_view> Words(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto at = text.find(sep);
    std::string_view word = text.substr(0, at);
    if (!word.empty()) out.push_back(word);
    // The last word has no separator after it. Without this stop npos + 1 would wrap to 0, nothing
    // would be removed and the loop would not end.
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return out;
}

pellix::Result<DriveUse> UseOf(std::string_view word) {
  if (word == "meta") return DriveUse::kMeta;
  if (word == "read") return DriveUse::kRead;
  if (word == "write") return DriveUse::kWrite;
  if (word == "delete") return DriveUse::kDelete;
  return pellix::Failf("unknown drive use {:?}", word);
}

// The answer says just "forbidden"; the particular reason goes into the error beside it.
GateRefusal Forbidden(std::string cause) { return GateRefusal{403, "forbidden", "", pellix::Error(std::move(cause))}; }

// Every text the field path reaches: arrays are walked, members matched in any case (the
// handlers read bodies leniently), each member of that name when a body repeats it.
void Collect(const json::value& v, std::span<const std::string_view> path, std::vector<std::string>& out) {
  // An array uses up no step of the path: items.path on {"items": [{"path": "/a"}, {"path":
  // "/b"}]} yields "/a" and "/b". Being tested before the end of the path, it also lets a list of
  // plain strings through.
  if (v.is_array()) {
    for (const auto& e : v.as_array()) Collect(e, path, out);
    return;
  }
  if (path.empty()) {
    // A number, null or object at the end of the path adds nothing.
    if (v.is_string()) out.emplace_back(v.as_string());
    return;
  }
  if (!v.is_object()) return;
  for (const auto& m : v.as_object()) {
    // No stop at the first match: if the loop ended there, a repeated member could carry a drive
    // past the gate.
    if (pellix::http::EqualFold(m.key(), path.front())) Collect(m.value(), path.subspan(1), out);
  }
}

}  // namespace

// True as soon as one locator asks for more than the drive's record.
bool DriveNaming::TouchesContent() const {
  return std::ranges::any_of(where, [](const DriveLocator& l) { return l.use != DriveUse::kMeta; });
}

// Tells Resolve whether the body has to be read at all; other requests keep theirs unread.
bool DriveNaming::ReadsBody() const {
  return std::ranges::any_of(where, [](const DriveLocator& l) {
    return l.kind == DriveLocator::Kind::kBody || l.kind == DriveLocator::Kind::kBodyID;
  });
}

// The text is a list of words, `use=kind` or `use=kind:argument`, separated by spaces.
// "read=id:drive write=body:dst,items.path" gives two locators: a read of the drive in the route
// variable "drive", and a write to the paths found in two body fields. Empty text is no error but
// means the route has no drive naming.
pellix::Result<std::optional<DriveNaming>> ParseDriveNaming(std::string_view text) {
  if (text.empty()) return std::optional<DriveNaming>();
  DriveNaming naming;
  for (std::string_view word : Words(text, ' ')) {
    // Taken out before the general form, since "rights" is no use and UseOf would refuse it.
    // CheckRow does not look at this flag; whether rights are asked there is its `role` argument.
    if (word == "rights=handler") {
      naming.handler_asks_rights = true;
      continue;
    }
    const auto eq = word.find('=');
    if (eq == std::string_view::npos) return pellix::Failf("drive word {:?} has no use", word);
    DriveLocator l;
    PX_ASSIGN_OR_RETURN(l.use, UseOf(word.substr(0, eq)));
    std::string_view where = word.substr(eq + 1);
    // The first colon divides, so later ones stay part of the argument. With no colon, substr up
    // to npos gives the whole word as the kind.
    const auto colon = where.find(':');
    const std::string_view kind = where.substr(0, colon);
    const std::string_view arg = colon == std::string_view::npos ? std::string_view() : where.substr(colon + 1);
    using K = DriveLocator::Kind;
    struct Known {
      std::string_view word;
      K kind;
      bool takes_arg;
    };
    static constexpr Known kKnown[] = {
        {"caller", K::kCaller, false}, {"mydrive", K::kMyDrive, false}, {"shared", K::kShared, true},
        {"id", K::kID, true},          {"url", K::kURL, true},          {"search", K::kSearch, true},
        {"body", K::kBody, true},      {"bodyid", K::kBodyID, true},    {"upload", K::kUpload, true},
        {"tus", K::kTus, false},
    };
    const auto* known = std::ranges::find(kKnown, kind, &Known::word);
    if (known == std::end(kKnown)) return pellix::Failf("unknown drive locator {:?}", where);
    // The two being equal means a mismatch either way: "id" lacks the argument it needs, and
    // "caller:x" has one it does not take.
    if (known->takes_arg == arg.empty()) return pellix::Failf("drive locator {:?} takes {} argument", where,
                                                               known->takes_arg ? "an" : "no");
    l.kind = known->kind;
    // A body argument lists fields separated by commas. Their dotted steps stay joined here and
    // are split by Resolve: "dst,items.path" becomes two fields.
    if (l.kind == K::kBody || l.kind == K::kBodyID) {
      for (auto f : Words(arg, ',')) l.fields.emplace_back(f);
    } else {
      l.name = std::string(arg);
    }
    naming.where.push_back(std::move(l));
  }
  // Reached with "rights=handler" standing alone: the flag says who asks the rights but not for
  // which drive.
  if (naming.where.empty()) return pellix::Failf("drive text {:?} names no drive", text);
  return std::optional<DriveNaming>(std::move(naming));
}

namespace {

// Turns a bad drive text into an exception that names the route, because the text comes from the
// route table and not from a request. Empty text passes through as no naming.
std::optional<DriveNaming> SpecOrThrow(std::string_view method, std::string_view path, std::string_view text) {
  auto naming = ParseDriveNaming(text);
  if (!naming) throw std::logic_error(fmt::format("route {} {}: {}", method, path, naming.error().message()));
  return std::move(*naming);
}

}  // namespace

std::optional<DriveNaming> DriveNamingOf(const routes::LegacyRow& row) { return SpecOrThrow(row.method, row.path, row.drive); }
std::optional<DriveNaming> DriveNamingOf(const routes::TreeRow& row) { return SpecOrThrow(row.method, row.path, row.drive); }

// The right a use stands for. kMeta has none, and CheckDrive reads the empty answer as nothing to
// ask.
std::optional<model::Permission> UsePermission(DriveUse use) {
  switch (use) {
    case DriveUse::kRead: return model::kPermissionViewFiles;
    case DriveUse::kWrite: return model::kPermissionUploadFiles;
    case DriveUse::kDelete: return model::kPermissionDeleteFiles;
    case DriveUse::kMeta: break;
  }
  return std::nullopt;
}

// The comma expression checks the dependencies while `deps` is still whole, and then moves them
// into the member.
DriveGate::DriveGate(DriveGateDeps deps) : deps_((pellix::MustHave(deps.Check()), std::move(deps))) {}

// Without a lock lookup no drive counts as locked; a failing lookup is passed on as an error, not
// taken as unlocked.
pellix::Result<bool> DriveGate::Locked(const pellix::Context& ctx, std::string_view drive_id) const {
  if (!deps_.drive_locked) return false;
  return deps_.drive_locked(ctx, drive_id);
}

// The caller's check alone, for use without a drive; the row it read is dropped.
pellix::Result<std::optional<GateRefusal>> DriveGate::CheckCaller(const pellix::Context& ctx,
                                                                 std::string_view user_id) const {
  CallerRow row;
  return CallerOf(ctx, user_id, row);
}

namespace {

// What the gate read of a caller's row, as it decides.
struct ReadCaller {
  bool deactivated = false;
  std::string username;
  std::string personal_drive;
};

// The callers' rows a thread read through one read cache, all under one change state of
// the database, so that a caller's every request does not read her row again.
using KeptCallers = pellix::database::KeptPerThread<model::Uuid, std::optional<ReadCaller>, boost::hash<model::Uuid>>;
constexpr std::size_t kKeptCallers = 256;

// One store per thread, so it needs no lock. Pointers into it are for the same thread and for
// immediate use.
KeptCallers& MyCallers() {
  thread_local KeptCallers mine(kKeptCallers);
  return mine;
}

// Empty when the table has no such user, which is an answer that can be kept like any other.
// `reads` may be null here and is handed on as it is.
pellix::Result<std::optional<ReadCaller>> ReadCallerRow(const pellix::Context& ctx, pellix::database::Service& db,
                                                         pellix::database::ReadCache* reads, const model::Uuid& id) {
  PX_ASSIGN_OR_RETURN(auto row, pellix::database::QueryRowThrough(reads, db, ctx,
                                                                  "SELECT status, username, applied_policy_id::text FROM users "
                                                                  "WHERE id = $1::uuid",
                                                                  tvorm::ToString(id)));
  if (!row) return std::optional<ReadCaller>();
  ReadCaller out{.deactivated = (*row)[0].Text() == model::kUserStatusDeactivated,
                 .username = std::string((*row)[1].Text())};
  // A user without a profile applied has no personal drive.
  if (!(*row)[2].IsNull()) out.personal_drive = std::string((*row)[2].Text());
  return std::optional<ReadCaller>(std::move(out));
}

// The caller's row: the one the thread kept while nothing changed, else read (and kept
// when nothing changed while it was read).
pellix::Result<const std::optional<ReadCaller>*> CallerRowOf(const pellix::Context& ctx, pellix::database::Service& db,
                                                              pellix::database::ReadCache* reads, const model::Uuid& id) {
  // Thread-local so that the returned pointer is still good after the return. The next call on
  // this thread may overwrite it, so callers copy what they need at once.
  thread_local std::optional<ReadCaller> unkept;
  // Without a read cache there is no change state to judge a kept row by, so the row is read anew.
  if (!reads) {
    PX_ASSIGN_OR_RETURN(unkept, ReadCallerRow(ctx, db, reads, id));
    return &unkept;
  }
  // Taken before the query, not after: a change that lands during the read must not let the older
  // row be kept under the newer state.
  const pellix::database::ChangeState before = reads->Changes();
  KeptCallers& mine = MyCallers();
  // A null pointer means nothing is kept; a pointer to an empty optional means the user is known
  // to be absent.
  if (const auto* kept = mine.Find(*reads, before, id)) return kept;
  PX_ASSIGN_OR_RETURN(unkept, ReadCallerRow(ctx, db, reads, id));
  if (const auto* kept = mine.Keep(*reads, before, id, std::move(unkept))) return kept;
  return &unkept;
}

}  // namespace

// Gives the name also for a deactivated user; it refuses nobody. An id that does not parse, the
// all-zero id and an unknown user give an empty answer instead of an error.
pellix::Result<std::optional<std::string>> DriveGate::UserName(const pellix::Context& ctx,
                                                              std::string_view user_id) const {
  auto id = tvorm::ParseUuid(user_id);
  if (!id || *id == model::Uuid{}) return std::optional<std::string>();
  PX_ASSIGN_OR_RETURN(const std::optional<ReadCaller>* row, CallerRowOf(ctx, *deps_.db, deps_.reads.get(), *id));
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>((*row)->username);
}

// Refuses a caller whose id is no user id or who is deactivated. `caller` is filled only when a
// row was found and passes; otherwise it stays as it came in.
pellix::Result<std::optional<GateRefusal>> DriveGate::CallerOf(const pellix::Context& ctx, std::string_view user_id,
                                                              CallerRow& caller) const {
  auto id = tvorm::ParseUuid(user_id);
  if (!id || *id == model::Uuid{}) return std::optional<GateRefusal>(Forbidden("the caller is no user"));
  PX_ASSIGN_OR_RETURN(const std::optional<ReadCaller>* row, CallerRowOf(ctx, *deps_.db, deps_.reads.get(), *id));
  // A caller the users table does not hold is not deactivated: she holds no drive, which
  // the drive's right decides.
  if (!*row) return std::optional<GateRefusal>();
  if ((*row)->deactivated) return std::optional<GateRefusal>(Forbidden(fmt::format("user {} is deactivated", user_id)));
  // Copied out of the thread's row, because the caller goes on using them after further lookups.
  caller.username = (*row)->username;
  caller.personal_drive = (*row)->personal_drive;
  return std::optional<GateRefusal>();
}

// A drive that does not exist counts as one without the right, so the gate answers 403 instead of
// failing. Other errors are passed on.
pellix::Result<bool> DriveGate::HasPermissions(const pellix::Context& ctx, const GateCaller& caller,
                                               std::string_view drive_id,
                                               std::span<const model::Permission> permissions) const {
  auto ok = deps_.drives->CheckUserPermission(ctx, caller.user_id, std::string(drive_id), caller.console_owner, permissions);
  if (!ok && pellix::Is(ok.error(), drives::kDriveNotFound)) return false;
  return ok;
}

// Tests one drive for one use in a fixed order: the right, then the lock, then a running
// migration. When the right is asked, a caller without it gets 403 and is not told that the drive
// is locked. With `role` false the right is skipped, but the lock and migration still hold.
pellix::Result<std::optional<GateRefusal>> DriveGate::CheckDrive(const pellix::Context& ctx, const GateCaller& caller,
                                                                std::string_view drive_id, DriveUse use,
                                                                bool role) const {
  // An empty id can come from a blank route variable or body field. It is refused for kMeta too,
  // as this stands before the early return.
  if (drive_id.empty()) return std::optional<GateRefusal>(Forbidden("no drive"));
  if (auto perm = UsePermission(use); perm && role) {
    model::Permission perms[] = {*perm};
    PX_ASSIGN_OR_RETURN(const bool ok, HasPermissions(ctx, caller, drive_id, perms));
    if (!ok) {
      return std::optional<GateRefusal>(
          Forbidden(fmt::format("user ({}) has no permission ({}) to access the drive {}", caller.user_id,
                                perm->String(), drive_id)));
    }
  }
  // The drive's record alone stays reachable while the drive is locked or migrating.
  if (use == DriveUse::kMeta) return std::optional<GateRefusal>();
  PX_ASSIGN_OR_RETURN(const bool locked, Locked(ctx, drive_id));
  // 423 is HTTP's "Locked"; the code beside the message sets it apart from the migration's 423
  // below.
  if (locked) {
    return std::optional<GateRefusal>(
        GateRefusal{423, "drive is locked", "E_DRIVE_LOCKED", pellix::Error(fmt::format("drive {} is locked", drive_id))});
  }
  // A migration rewrites the drive's entries: what would change the drive waits for its
  // end, a read goes on as the ACL gate lets it.
  if (deps_.drive_migrating && (use == DriveUse::kWrite || use == DriveUse::kDelete)) {
    PX_ASSIGN_OR_RETURN(const bool migrating, deps_.drive_migrating(ctx, drive_id));
    if (migrating) {
      return std::optional<GateRefusal>(GateRefusal{423, "drive is migrating to Advanced ACL", "DRIVE_MIGRATING",
                                                    pellix::Error(fmt::format("drive {} is migrating", drive_id))});
    }
  }
  return std::optional<GateRefusal>();
}

// Takes a path as the web client writes it, turns it into a file path for this user, and looks up
// the drive that holds it. It either appends one drive, refuses, or fails; the trash list below is
// the one case that passes with nothing appended.
pellix::Result<std::optional<GateRefusal>> DriveGate::WebPath(const pellix::Context& ctx, const std::string& username,
                                                             std::string_view path, DriveUse use,
                                                             std::vector<Named>& out) const {
  // The list of every shared drive's trash names no one drive: its handler reads only
  // those the caller reaches.
  std::string_view trimmed = path;
  while (trimmed.starts_with('/')) trimmed.remove_prefix(1);
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  // Compared without outer slashes, so "/trash/shared/" matches as well.
  if (trimmed == "trash/shared") return std::optional<GateRefusal>();
  auto parsed = ParseURLPath(ctx, *deps_.drives, username, path);
  if (!parsed) {
    return std::optional<GateRefusal>(
        GateRefusal{400, "invalid path", "", pellix::Wrapf(parsed.error(), "path {:?} names no drive", path)});
  }
  auto drive = deps_.drives->GetDriveIDByFilePath(ctx, parsed->String());
  if (!drive) {
    // Only "not found" is a refusal; any other failure of the lookup must surface as an error and
    // not look like a missing right.
    if (pellix::KindOf(drive.error()) == pellix::Kind::kNotFound || pellix::Is(drive.error(), pellix::kNotFound)) {
      return std::optional<GateRefusal>(Forbidden(fmt::format("path {:?} names no drive: {}", path, drive.error())));
    }
    return pellix::Fail(std::move(drive).error());
  }
  out.push_back({std::move(drive->id), use});
  return std::optional<GateRefusal>();
}

// Follows the locators in order and appends the drives they lead to, stopping at the first
// refusal. It asks no rights itself; a locator that finds no drive may add nothing, and such a
// request is left to its handler.
pellix::Result<std::optional<GateRefusal>> DriveGate::Resolve(const pellix::Context& ctx, const DriveNaming& naming,
                                                             const GateCaller& caller, const CallerRow& row,
                                                             const GateRequest& r, std::vector<Named>& out) const {
  const std::string& username = row.username;
  using K = DriveLocator::Kind;
  std::optional<json::value> body;
  if (naming.ReadsBody()) {
    // The handler reads the same bytes after the gate.
    auto text = r.req->ReadAll(kGateBodyLimit);
    // A body that cannot be read, for instance one above the limit, is refused here, before any
    // locator is followed.
    if (!text) return std::optional<GateRefusal>(GateRefusal{400, "invalid request body", "", std::move(text).error()});
    boost::system::error_code ec;
    // Parsed before the text is moved into the new reader on the next line. The reader is set even
    // when parsing failed, so the handler sees the body either way.
    json::value v = tvorm::ParseJson(*text, ec);
    r.req->SetBody(std::make_unique<pellix::http::StringBodyReader>(std::move(*text)));
    // A body that is no JSON names no drive; its handler refuses it.
    if (!ec) body = std::move(v);
  }
  // The caller's personal drive, from the row the caller's check read: no question more.
  auto mine = [&]() -> pellix::Result<std::optional<GateRefusal>> {
    if (row.personal_drive.empty()) {
      return std::optional<GateRefusal>(Forbidden(fmt::format("user {} has no personal drive", caller.user_id)));
    }
    // The use is a placeholder: whoever calls this sets the locator's own use on the entry just
    // added.
    out.push_back({row.personal_drive, DriveUse::kMeta});
    return std::optional<GateRefusal>();
  };
  // A shared drive by name; a name no drive holds is refused as one the caller holds no
  // right on, except for the drive's record alone (`meta` asks nothing of the drive): its
  // handler answers for a drive that does not exist.
  auto shared = [&](const std::string& name, DriveUse use) -> pellix::Result<std::optional<GateRefusal>> {
    auto id = deps_.drives->GetSharedDriveIDByName(ctx, name);
    // Only "not found" is judged below; another failure is no statement about the name and is
    // passed on.
    if (!id && !pellix::Is(id.error(), pellix::kNotFound)) return pellix::Fail(std::move(id).error());
    if (!id && use == DriveUse::kMeta) return std::optional<GateRefusal>();
    if (!id) return std::optional<GateRefusal>(Forbidden(fmt::format("no shared drive {:?}", name)));
    out.push_back({std::move(*id), use});
    return std::optional<GateRefusal>();
  };
  for (const auto& l : naming.where) {
    std::optional<GateRefusal> refused;
    switch (l.kind) {
      // The route concerns the caller alone, whom CheckRow has checked already.
      case K::kCaller: break;
      case K::kMyDrive: {
        PX_ASSIGN_OR_RETURN(refused, mine());
        // Only after a success: a refusal added nothing, and `out` could be empty or end with
        // another locator's drive.
        if (!refused) out.back().use = l.use;
        break;
      }
      case K::kShared: {
        PX_ASSIGN_OR_RETURN(refused, shared(r.var(l.name), l.use));
        break;
      }
      // Taken as given, without a lookup; whether the drive exists comes out when CheckDrive asks
      // for the right.
      case K::kID: out.push_back({r.var(l.name), l.use}); break;
      case K::kURL: {
        PX_ASSIGN_OR_RETURN(refused, WebPath(ctx, username, r.var(l.name), l.use, out));
        break;
      }
      case K::kSearch: {
        namespace loc = search::locations;
        // The place to search is a query parameter. My drive, one shared drive and a USB drive
        // each name a drive; other kinds add none.
        auto at = loc::Parse(QueryValue(*r.req, l.name));
        if (!at) {
          refused = GateRefusal{400, "invalid path", "", std::move(at).error()};
        } else if (at->type == loc::Type::kMyDrive) {
          PX_ASSIGN_OR_RETURN(refused, mine());
          if (!refused) out.back().use = l.use;
        } else if (at->type == loc::Type::kShared) {
          PX_ASSIGN_OR_RETURN(refused, shared(at->drive_name, l.use));
        } else if (at->type == loc::Type::kUSBDrives) {
          out.push_back({at->drive_id, l.use});
        }
        // A search over several drives reaches those its resolver lets it.
        break;
      }
      case K::kBody:
      case K::kBodyID: {
        std::vector<std::string> texts;
        // Without a parsed body there are no texts, and so no drives.
        if (body) {
          for (const auto& f : l.fields) {
            auto parts = Words(f, '.');
            Collect(*body, parts, texts);
          }
        }
        for (const auto& t : texts) {
          if (l.kind == K::kBodyID) {
            // The text is itself the drive id. An empty one is added as well and refused later as
            // "no drive".
            out.push_back({t, l.use});
            continue;
          }
          PX_ASSIGN_OR_RETURN(refused, WebPath(ctx, username, t, l.use, out));
          // Leaves only the loop over the texts; the refusal is returned after the switch.
          if (refused) break;
        }
        break;
      }
      case K::kUpload: {
        // With no way to find the upload's target the request is refused, not waved through.
        if (!deps_.upload_target) {
          refused = Forbidden("no upload store to find the upload's drive in");
          break;
        }
        const std::string id = r.var(l.name);
        PX_ASSIGN_OR_RETURN(auto target, deps_.upload_target(ctx, id));
        // An upload that does not exist names no drive; its handler answers for it.
        if (!target) break;
        // The upload knows the file it will write, so its drive is found from that path and not
        // from the request.
        auto drive = deps_.drives->GetDriveIDByFilePath(ctx, *target);
        if (!drive) {
          refused = Forbidden(fmt::format("upload {} writes into no drive: {}", id, drive.error()));
        } else {
          out.push_back({std::move(drive->id), l.use});
        }
        break;
      }
      case K::kTus: {
        auto meta = fileupload::ParseMetadataHeader(r.req->headers.Get("Upload-Metadata"));
        // Metadata that does not parse names no drive; the handler refuses it.
        if (!meta) break;
        auto it = meta->find("shared-drive");
        // The upload goes to the caller's personal drive unless the metadata names a shared one;
        // an empty name counts as none.
        if (it == meta->end() || it->second.empty()) {
          PX_ASSIGN_OR_RETURN(refused, mine());
          if (!refused) out.back().use = l.use;
          break;
        }
        PX_ASSIGN_OR_RETURN(refused, shared(it->second, l.use));
        break;
      }
    }
    if (refused) return refused;
  }
  return std::optional<GateRefusal>();
}

// The full check of a request. The caller comes first, so a deactivated user is refused before the
// body is read or a drive looked up. If the locators lead to no drive, nothing is left to refuse
// and the request passes.
pellix::Result<std::optional<GateRefusal>> DriveGate::CheckRow(const pellix::Context& ctx, const DriveNaming& naming,
                                                              const GateCaller& caller, const GateRequest& r,
                                                              bool role) const {
  CallerRow row;
  PX_ASSIGN_OR_RETURN(auto refused, CallerOf(ctx, caller.user_id, row));
  if (refused) return refused;
  std::vector<Named> named;
  PX_ASSIGN_OR_RETURN(refused, Resolve(ctx, naming, caller, row, r, named));
  if (refused) return refused;
  // Each drive once per use: a batch names the same drives many times.
  std::ranges::sort(named, [](const Named& a, const Named& b) {
    // unique drops only neighbours, so equal pairs must stand together. Five writes and one read
    // of d1 shrink to two checks. With several drives at fault, this order also decides which
    // refusal is returned.
    return std::tie(a.drive_id, a.use) < std::tie(b.drive_id, b.use);
  });
  named.erase(std::unique(named.begin(), named.end(),
                          [](const Named& a, const Named& b) { return a.drive_id == b.drive_id && a.use == b.use; }),
              named.end());
  // One refused drive refuses the whole request, so a batch is not carried out in part because of
  // the gate.
  for (const auto& n : named) {
    PX_ASSIGN_OR_RETURN(refused, CheckDrive(ctx, caller, n.drive_id, n.use, role));
    if (refused) return refused;
  }
  return std::optional<GateRefusal>();
}

}  // namespace tavix::api
