/*
 * Turns file activity records into system events, each made of a message name, text values for its
 * wording and JSON references for the panel. The hook from ToEventHook runs toSystemEvent on a
 * record and passes a result on to sysevent::BuildEvent. toSystemEvent filters the record,
 * resolves its user and drive names, then picks the message by action, sub action and details.
 * Names come from lookups supplied in the options and go through two caches held by the Converter,
 * while the path and permission helpers are stateless. No result at either stage means no event.
 */
#include "internal/fileactivity/convert.h"

#include <fmt/format.h>

#include "internal/sysevent/registry.h"
#include "internal/systemevent/legacy.h"
#include "internal/systemevent/texts.h"

namespace tavix::fileactivity {

namespace {

namespace json = boost::json;

constexpr std::string_view kRemovedUser = "Removed User";
constexpr std::string_view kRemovedDrive = "Removed Drive";
constexpr std::string_view kUnknownDrive = "Unknown Drive";
constexpr int kTrashRootType = 1;  // the panel's trash root

tvorm::Time FromUnix(std::int64_t seconds) { return tvorm::Time(std::chrono::seconds(seconds)); }

// Works on the text alone: "/a/b.txt" gives "/a", "/a" gives "/", and a path without a slash gives
// "". The slash at index 0 needs its own case, as cutting there would turn the root into an empty
// string.
std::string Parent(std::string_view p) {
  const auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return "";
  if (slash == 0) return "/";
  return std::string(p.substr(0, slash));
}

// Returns what follows the last slash, or the whole input if there is none; a path ending in a
// slash gives "".
std::string Base(std::string_view p) {
  const auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

json::object User(const std::string& id) { return {{"id", id}}; }

// A rootType of 0 is left out of the object, so the key is present only when a caller passes a
// nonzero type.
json::object File(const std::string& drive_id, const std::string& path, int root_type = 0) {
  json::object o{{"driveId", drive_id}, {"path", path}};
  if (root_type != 0) o["rootType"] = root_type;
  return o;
}

// Separates changes made through the web or by the system from those of other sources, which get
// the "ViaProtocol" messages for permissions and ownership.
bool WebOrSystem(Source s) { return s == SOURCE_WEB || s == SOURCE_SYSTEM; }

}  // namespace

// Compares parent text exactly, with no normalisation or case folding. "/a/x" and "/a/y" match,
// while "/x" and "x" do not, since their parents are "/" and "".
bool sameDir(std::string_view a, std::string_view b) { return Parent(a) == Parent(b); }

// An immediate lock ignores the value and unit. Otherwise the unit is expected in the singular,
// because an "s" is added for every value but 1: unit "minute" gives "1 minute", "30 minutes" and
// "0 minutes".
std::string formatIdleDuration(const ItemLocked& d) {
  if (d.idle_immediately()) return "immediately (on close)";
  std::string unit = d.idle_unit();
  if (d.idle_value() != 1) unit += "s";
  return fmt::format("{} {}", d.idle_value(), unit);
}

// Builds the scope wording from inheritance bits. Bit 8 removes the folder itself, bits 2 and 1
// add child folders and child files, and bit 4 stops "All descendants" from being added. So 0
// gives "This folder", 3 gives "This folder, Child folder, Child files and All descendants", and 8
// alone gives "".
std::string permissionScope(std::uint32_t flags) {
  std::vector<std::string> items;
  if ((flags & 8) == 0) items.emplace_back("This folder");
  if ((flags & 2) != 0) items.emplace_back("Child folder");
  if ((flags & 1) != 0) items.emplace_back("Child files");
  if (!items.empty() && (flags & 3) != 0 && (flags & 4) == 0) items.emplace_back("All descendants");
  if (items.empty()) return "";
  if (items.size() == 1) return items[0];
  std::string out;
  // Joins all but the last item with commas; the last one follows "and". At least two items are
  // present here, so back() is never also the first.
  for (std::size_t i = 0; i + 1 < items.size(); ++i) out += (i == 0 ? "" : ", ") + items[i];
  return out + " and " + items.back();
}

std::string permissionLevel(std::uint32_t mask) {
  // Bits outside 0xF01FF are dropped before matching, so 0x1200A9 is compared as 0x200A9 and reads
  // "Read & Execute". The match is exact: a level with one bit more or less within the mask
  // becomes "Custom".
  switch (mask & 0xF01FF) {
    case 0x116: return "Write";
    case 0x20089: return "Read";
    case 0x200A9: return "Read & Execute";
    case 0x301BF: return "Modify";
    case 0xF01FF: return "Full Control";
    default: return "Custom";
  }
}

// The options are moved into opts_, so the clock is read from the member and not from the
// parameter. Both caches take their time from *clock_, which must therefore be set before they are
// built. A supplied clock is held by plain pointer and has to outlive the converter.
Converter::Converter(ConverterOptions options)
    : opts_(std::move(options)),
      clock_(opts_.clock != nullptr ? opts_.clock : &pellix::clock::System()),
      userFullNames_(kNameCacheSize, kNameCacheTTL, *clock_),
      driveInfos_(kNameCacheSize, kNameCacheTTL, *clock_) {
  if (!opts_.log) opts_.log = pellix::logger::Discard();
}

// Always gives some text and never reports an error to the caller: a failed lookup is logged and
// becomes "Removed User". Without a lookup callback the same text is returned, but nothing is
// cached.
std::string Converter::getUserFullName(const std::string& user_id) {
  if (auto cached = userFullNames_.Get(user_id)) return cached->value;
  if (!opts_.user_name) return std::string(kRemovedUser);
  std::string name;
  if (auto got = opts_.user_name(user_id)) {
    name = std::move(*got);
  } else {
    opts_.log->Error("Get user '{}' from zulm failed: {}", user_id, got.error().message());
    name = kRemovedUser;
  }
  // The fallback name is stored as well, so an id whose lookup failed is not looked up or logged
  // again while its entry lasts.
  userFullNames_.Put(user_id, name);
  return name;
}

// Failures are folded into the display name, so callers have no error to handle. The result is
// cached whether the lookup succeeded or not.
DriveInfo Converter::getDriveName(const std::string& drive_id) {
  if (auto cached = driveInfos_.Get(drive_id)) return cached->value;
  DriveInfo info;
  auto d = opts_.drive ? opts_.drive(drive_id) : pellix::Result<drives::Drive>(pellix::Failf("no drive lookup"));
  if (!d) {
    // Only a definite not-found error reads as removed. Any other failure, including an absent
    // lookup callback, reads as "Unknown Drive".
    info.name = pellix::Is(d.error(), drives::kDriveNotFound) ? kRemovedDrive : kUnknownDrive;
  } else {
    info.personal = d->type == drives::kDriveTypePersonal;
    info.name = d->name;
    if (info.personal) {
      // A personal drive is shown by its owner, not by its stored name: owner "Ann" gives "Ann's
      // Drive". The owner goes through getUserFullName, so it uses the user cache, and a failed
      // lookup gives "Removed User's Drive".
      const std::string owner = getUserFullName(d->owner_id);
      info.name = owner.empty() ? "Personal Drive" : fmt::format("{}'s Drive", owner);
    }
  }
  driveInfos_.Put(drive_id, info);
  return info;
}

namespace {

// The copy of an item: a duplicate when it stays in the folder of the drive.
Converted CopiedOrDuplicated(const std::string& user_id, const std::string& user, const std::string& src_drive_id,
                             const std::string& dst_drive_id, const std::string& src_drive, const std::string& dst_drive,
                             const std::string& src_path, const std::string& dst_path, const std::string& source) {
  // Both the drive id and the parent folder must match, as equal folder paths on two drives are
  // different places. Copying "/docs/a.txt" to "/docs/b.txt" on one drive is a duplicate; copying
  // it to "/old/a.txt" is a copy and needs both ends in the text.
  if (src_drive_id == dst_drive_id && sameDir(src_path, dst_path)) {
    return {"ItemDuplicatedV1",
            {{"user", user}, {"drive", dst_drive}, {"path", dst_path}, {"source", source}},
            {{"performedBy", User(user_id)}, {"path", File(dst_drive_id, dst_path)}}};
  }
  return {"ItemCopiedV1",
          {{"user", user},
           {"srcDrive", src_drive},
           {"srcPath", src_path},
           {"dstDrive", dst_drive},
           {"dstPath", dst_path},
           {"source", source}},
          {{"performedBy", User(user_id)},
           {"srcPath", File(src_drive_id, src_path)},
           {"dstPath", File(dst_drive_id, dst_path)}}};
}

}  // namespace

// Returns nullopt for records that should yield no event: those outside shared drives, those
// attributed to guests, and actions or sub actions without a message. In the result, data holds
// strings for the wording and panel_data holds JSON objects with ids.
std::optional<Converted> Converter::toSystemEvent(const FileActivity& r) {
  if (!r.IsSharedDrive || r.isGuestAttributed()) return std::nullopt;
  // Names are resolved before the switch, so the lookups can run even for an action that ends in
  // nullopt.
  const std::string user = getUserFullName(r.UserID);
  const std::string drive = getDriveName(r.DriveID).name;
  const std::string source(DisplayName(r.source));
  const auto item = [&] { return File(r.DriveID, r.Path); };
  // The common shape: user, drive, path and source, the performer and the item.
  const auto plain = [&](std::string name) {
    return Converted{std::move(name),
                     {{"user", user}, {"drive", drive}, {"path", r.Path}, {"source", source}},
                     {{"performedBy", User(r.UserID)}, {"path", item()}}};
  };
  // A path on another drive, hidden when that drive is personal or cannot be found.
  const auto other = [&](const std::string& id, const std::string& path) {
    DriveInfo info = getDriveName(id);
    return std::pair{info.name, info.personal ? std::string() : path};
  };
  const auto snapshot_text = [&](std::int64_t at, std::string_view name) {
    return systemevent::GetSnapshotTimestampTextFromTimeAndName(FromUnix(at), name, opts_.file_system_type);
  };
  // An end of a lock or a retention reads as the snapshot times beside it in the same
  // sentence do: one form of time a console.
  const auto expiry_text = [&](std::int64_t at, bool forever) { return forever ? std::string("forever") : snapshot_text(at, ""); };
  // Shared by the snapshot actions, whose events refer to a drive and a snapshot, not to a path.
  // The expiration value is added only when the caller passes one, so plain lock and unlock events
  // do not carry it.
  const auto snapshot_event = [&](std::string name, const std::string& id, std::int64_t at,
                                  std::optional<std::string> expiration) {
    Converted c{std::move(name),
                {{"user", user}, {"drive", drive}, {"snapshot_time", snapshot_text(at, "")}},
                {{"performedBy", User(r.UserID)},
                 {"drive", json::object{{"id", r.DriveID}}},
                 {"snapshotVersion", json::object{{"driveId", r.DriveID}, {"id", id}}}}};
    if (expiration) c.data["expiration"] = *expiration;
    return c;
  };

  switch (r.action) {
    case ACTION_CREATE:
      switch (static_cast<Create_Action>(r.SubAction)) {
        case Create::UNSPECIFIED:
          // A create without a sub action is reported for folders only; files get their events
          // from the specific sub actions below.
          if (!r.IsDir) return std::nullopt;
          return plain("FolderCreatedV1");
        case Create::UPLOAD: return plain("ItemUploadedV1");
        case Create::MOVE_FROM_OTHER_DRIVE: {
          const auto d = r.GetCreateMoveFromOtherDrive();
          // The record belongs to the destination drive here, so the source has to come from the
          // details. The path returned by other() is used for both the text and the panel
          // reference, so a hidden path stays out of both.
          auto [src_drive, src_path] = other(d.src_drive_id(), d.src_path());
          return Converted{"ItemMovedV1",
                           {{"user", user},
                            {"srcDrive", src_drive},
                            {"srcPath", src_path},
                            {"dstDrive", drive},
                            {"dstPath", r.Path},
                            {"source", source}},
                           {{"performedBy", User(r.UserID)},
                            {"srcPath", File(d.src_drive_id(), src_path)},
                            {"dstPath", item()}}};
        }
        case Create::COPY: {
          const auto d = r.GetCreateCopy();
          auto [src_drive, src_path] = other(d.src_drive_id(), d.src_path());
          // On this side of a copy the record is the destination. Info::COPIED below makes the
          // same call with the roles swapped, so the order of the ids, names and paths matters.
          return CopiedOrDuplicated(r.UserID, user, d.src_drive_id(), r.DriveID, src_drive, drive, src_path, r.Path,
                                    source);
        }
        case Create::RESTORE_FROM_SNAPSHOT: {
          const auto d = r.GetCreateSnapshotRestore();
          Converted c = plain("ItemRestoredFromSnapshotV1");
          c.data["time"] = snapshot_text(d.snapshot_timestamp(), d.snapshot_name());
          c.panel_data["snapshotVersion"] = json::object{{"driveId", r.DriveID}, {"id", d.snapshot_id()}};
          return c;
        }
        default: return std::nullopt;
      }
    case ACTION_MOVE: {
      const std::string prev = r.GetPreviousPath();
      // Trash is tested before folders are compared, so a move into or out of it is never reported
      // as a rename or an ordinary move.
      if (r.root_type == ROOT_TYPE_TRASH) {
        return Converted{"ItemMovedToTrashV1",
                         {{"user", user}, {"drive", drive}, {"srcPath", prev}, {"dstPath", r.Path}, {"source", source}},
                         {{"performedBy", User(r.UserID)}, {"srcPath", File(r.DriveID, prev)}, {"dstPath", item()}}};
      }
      if (r.GetPreviousRootType() == ROOT_TYPE_TRASH) return plain("ItemRestoredFromTrashV1");
      if (sameDir(r.Path, prev)) {
        std::string folder = Parent(r.Path);
        // Only the root parent "/" ends in a slash, so it becomes "" while "/docs" is kept.
        // Renaming "/docs/a.txt" to "/docs/b.txt" gives folder "/docs" with names "a.txt" and
        // "b.txt".
        if (folder.ends_with('/')) folder.pop_back();
        return Converted{"ItemRenamedV1",
                         {{"user", user},
                          {"drive", drive},
                          {"folderPath", folder},
                          {"srcName", Base(prev)},
                          {"dstName", Base(r.Path)},
                          {"source", source}},
                         {{"performedBy", User(r.UserID)}, {"path", item()}}};
      }
      return Converted{"ItemMovedV1",
                       {{"user", user},
                        {"srcDrive", drive},
                        {"srcPath", prev},
                        {"dstDrive", drive},
                        {"dstPath", r.Path},
                        {"source", source}},
                       {{"performedBy", User(r.UserID)}, {"srcPath", File(r.DriveID, prev)}, {"dstPath", item()}}};
    }
    case ACTION_DELETE: {
      // This delete is the source side of a move between drives, so it is reported as a move and
      // not as a permanent deletion. The record gives the source and the details give the
      // destination.
      if (r.SubAction == Delete::MOVE_TO_OTHER_DRIVE) {
        const auto d = r.GetDeleteMoveToOtherDrive();
        auto [dst_drive, dst_path] = other(d.dst_drive_id(), d.dst_path());
        return Converted{"ItemMovedV1",
                         {{"user", user},
                          {"srcDrive", drive},
                          {"srcPath", r.Path},
                          {"dstDrive", dst_drive},
                          {"dstPath", dst_path},
                          {"source", source}},
                         {{"performedBy", User(r.UserID)},
                          {"srcPath", item()},
                          {"dstPath", File(d.dst_drive_id(), dst_path)}}};
      }
      const bool trash = r.root_type == ROOT_TYPE_TRASH;
      Converted c = plain(trash ? "ItemPermanentlyDeletedFromTrashV1" : "ItemPermanentlyDeletedV1");
      // Replaces the panel path set by plain with the previous path, marked as trash when the item
      // was deleted from there. The path in the text values stays r.Path.
      c.panel_data["path"] = File(r.DriveID, r.GetPreviousPath(), trash ? kTrashRootType : 0);
      return c;
    }
    case ACTION_INFO:
      switch (static_cast<Info_Action>(r.SubAction)) {
        case Info::COPIED: {
          const auto d = r.GetInfoCopied();
          auto [dst_drive, dst_path] = other(d.dst_drive_id(), d.dst_path());
          return CopiedOrDuplicated(r.UserID, user, r.DriveID, d.dst_drive_id(), drive, dst_drive, r.Path, dst_path,
                                    source);
        }
        case Info::CREATE_SHARE_LINK:
        case Info::REMOVE_SHARE_LINK: {
          Converted c = plain(r.SubAction == Info::CREATE_SHARE_LINK ? "SharedLinkCreatedV1" : "SharedLinkRemovedV1");
          c.data.erase("source");
          return c;
        }
        case Info::DOWNLOAD: return plain("ItemDownloadedV1");
        default: return std::nullopt;
      }
    case ACTION_PERMISSION_UPDATE: {
      const auto d = r.GetPermissionUpdate();
      // The order of these checks decides the message: a denied update comes first, then changes
      // through a protocol, then replaced children, then inheritance. Entries are read only when
      // none of these applies.
      if (d.error() == ERROR_ACCESS_DENIED) {
        return plain(WebOrSystem(r.source) ? "ItemPermissionUpdateFailedV1" : "ItemPermissionUpdateFailedViaProtocolV1");
      }
      if (!WebOrSystem(r.source)) return plain("ItemPermissionUpdatedViaProtocolV1");
      if (d.replaced_children()) return plain("ItemPermissionsReplacedV1");
      if (d.inheritance() == PermissionUpdate::INHERITANCE_DISABLED) return plain("InheritanceDisabledV1");
      if (d.inheritance() == PermissionUpdate::INHERITANCE_ENABLED) return plain("InheritanceEnabledV1");
      // The first entry names the principal; its other entries give the words and scopes.
      std::string principal, key;
      std::vector<std::string> words, scopes;
      for (const auto& e : d.entries()) {
        // The prefixes keep a name from matching a user id with the same text. They also make the
        // key nonempty for every entry, so an empty key means that no entry has been seen yet.
        const std::string k = e.user_id().empty() ? "name:" + e.name() : "user:" + e.user_id();
        if (key.empty()) {
          key = k;
          principal = e.user_id().empty() ? e.name() : getUserFullName(e.user_id());
        } else if (k != key) {
          continue;
        }
        // An empty mask is worded as "None" whether it allows or denies, and its scope is not
        // collected.
        if (e.mask() == 0) {
          words.emplace_back("None");
          continue;
        }
        words.push_back((e.deny() ? "Deny " : "Allow ") + permissionLevel(e.mask()));
        if (e.has_scope()) {
          std::string s = permissionScope(e.scope() & 0xFF);
          // Entries often share a scope, so each wording is kept once, in order of first
          // appearance.
          if (!s.empty() && std::find(scopes.begin(), scopes.end(), s) == scopes.end()) scopes.push_back(std::move(s));
        }
      }
      const auto join = [](const std::vector<std::string>& v, std::string_view sep) {
        std::string out;
        for (std::size_t i = 0; i < v.size(); ++i) out += (i == 0 ? "" : std::string(sep)) + v[i];
        return out;
      };
      const std::string permission = join(words, ", ");
      // A single entry with a zero mask gives exactly "None" and is reported as a removal. With a
      // second entry the text might be "None, Allow Read", which counts as an update.
      Converted c = plain(permission == "None" ? "ItemPermissionsRemovedV1" : "ItemPermissionUpdatedV1");
      c.data["principal"] = principal;
      if (permission != "None") {
        const std::string scope = join(scopes, "; ");
        c.data["permission"] = permission;
        // The key is set even when there is nothing to say, as for files or an empty scope. The
        // leading space lets the sentence follow the one before it.
        c.data["applies_to"] = r.IsDir && !scope.empty() ? " These permissions apply to " + scope + "." : "";
      }
      return c;
    }
    case ACTION_OWNERSHIP_CHANGE: {
      const auto d = r.GetOwnershipChange();
      Converted c = plain(WebOrSystem(r.source) ? "ItemOwnershipChangedV1" : "ItemOwnershipChangedViaProtocolV1");
      c.data["newOwner"] = getUserFullName(d.new_owner_id());
      c.panel_data["newOwner"] = User(d.new_owner_id());
      return c;
    }
    case ACTION_ITEM_LOCKED: {
      // Missing details fall back to a default message object, so the event is still produced. The
      // retention and snapshot cases below do the same.
      const ItemLocked d = r.GetItemLocked().value_or(ItemLocked());
      // A lock set by the system has no performer, so user and performedBy are left out and the
      // idle duration is given in place of an expiry.
      if (r.source == SOURCE_SYSTEM) {
        return Converted{"ItemAutoLockedV1",
                         {{"drive", drive}, {"path", r.Path}, {"lockStatus", d.lock_status()},
                          {"duration", formatIdleDuration(d)}},
                         {{"path", item()}}};
      }
      Converted c = plain("ItemLockedV1");
      c.data["lockStatus"] = d.lock_status();
      c.data["expiry"] = expiry_text(d.expired_at(), d.forever());
      return c;
    }
    case ACTION_ITEM_RETENTION_EXTENDED: {
      const ItemRetentionExtended d = r.GetItemRetentionExtended().value_or(ItemRetentionExtended());
      Converted c = plain("ItemRetentionExtendedV1");
      c.data["retention"] = expiry_text(d.expired_at(), d.forever());
      // Old and new ends are formatted alike, and each has its own forever flag, which takes
      // precedence over its timestamp.
      c.data["previous"] = expiry_text(d.previous_expired_at(), d.previous_forever());
      return c;
    }
    case ACTION_ITEM_EXPIRED: return Converted{"ItemExpiredV1", {{"drive", drive}, {"path", r.Path}}, {{"path", item()}}};
    case ACTION_LOCK_SNAPSHOT_IMMUTABLE: {
      const auto d = r.GetLockSnapshotImmutable().value_or(LockSnapshotImmutable());
      return snapshot_event("LockSnapshotAsImmutableV1", d.snapshot_id(), d.snapshot_timestamp(),
                            expiry_text(d.expired_at(), d.forever()));
    }
    case ACTION_IMMUTABLE_SNAPSHOT_RETENTION_EXTENDED: {
      const auto d = r.GetImmutableSnapshotRetentionExtended().value_or(ImmutableSnapshotRetentionExtended());
      return snapshot_event("ImmutableSnapshotRetentionExtendedV1", d.snapshot_id(), d.snapshot_timestamp(),
                            expiry_text(d.expired_at(), d.forever()));
    }
    case ACTION_LOCK_SNAPSHOT: {
      const auto d = r.GetLockSnapshot().value_or(LockSnapshot());
      return snapshot_event("LockSnapshotV1", d.snapshot_id(), d.snapshot_timestamp(), std::nullopt);
    }
    case ACTION_UNLOCK_SNAPSHOT: {
      const auto d = r.GetUnlockSnapshot().value_or(UnlockSnapshot());
      return snapshot_event("UnlockSnapshotV1", d.snapshot_id(), d.snapshot_timestamp(), std::nullopt);
    }
    case ACTION_COPIED_FROM_SNAPSHOT_SOURCE: {
      const auto d = r.GetCopiedFromSnapshotSource().value_or(CopiedFromSnapshotSource());
      auto [dst_drive, dst_path] = other(d.dst_drive_id(), d.dst_path());
      // The source reference also carries the snapshot id, since the copy was read from the
      // snapshot and not from the current item at that path.
      json::object src = File(r.DriveID, d.source_path());
      src["snapshotId"] = d.snapshot_id();
      return Converted{"CopiedFromSnapshotV1",
                       {{"user", user},
                        {"srcDrive", drive},
                        {"srcPath", d.source_path()},
                        {"dstDrive", dst_drive},
                        {"dstPath", dst_path},
                        {"source", source},
                        {"snapshotTime", snapshot_text(d.snapshot_timestamp(), "")}},
                       {{"performedBy", User(r.UserID)},
                        {"srcPath", std::move(src)},
                        {"dstPath", File(d.dst_drive_id(), dst_path)},
                        {"snapshotVersion", json::object{{"driveId", r.DriveID}, {"id", d.snapshot_id()}}}}};
    }
    default: return std::nullopt;
  }
}

// The returned callback owns a share of the converter, so the caches and options live as long as
// any copy of it. A null event means that the record has no message or that building failed; only
// the failure is logged.
ToEvent Converter::ToEventHook(std::shared_ptr<Converter> self) {
  return [self = std::move(self)](const FileActivity& r) -> Event {
    auto c = self->toSystemEvent(r);
    if (!c) return nullptr;
    auto msg = sysevent::BuildEvent(c->message, c->data, c->panel_data);
    if (!msg) {
      self->opts_.log->Error("build system event {} of file activity {} failed: {}", c->message, r.ID,
                             msg.error().message());
      return nullptr;
    }
    return std::move(*msg);
  };
}

}  // namespace tavix::fileactivity
