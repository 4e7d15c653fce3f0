/*
 * Turns changes to shared drives and their members into event pairs: a legacy event built through
 * the systemevent generators and a catalogue event with a message name, display texts in `data`
 * and id references in `panel_data`. Permission changes are sent straight to the event center,
 * either from a comparison of two member lists or for one user, and both ways end in the same two
 * helpers. Whole-drive changes are only built here and returned as a pair, so sending them is left
 * to the caller. The drive passed in is read as the state after the change; an earlier quota or
 * name comes as a separate argument.
 */
#include "internal/api/shareddrive/events.h"

#include <cctype>
#include <unordered_map>

#include "internal/systemevent/builders.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::shareddrive {

namespace json = boost::json;
using model::Uuid;
using userservice::CatalogueEvent;
using userservice::LegacyEvent;

namespace {

// The text form serves both as the id in the JSON and as the map key when member lists are
// compared.
std::string Id(const Uuid& id) { return tvorm::ToString(id); }

json::object Ref(const Uuid& id) { return json::object{{"id", Id(id)}}; }

bool IsUSB(const model::SharedDrive& d) { return d.type == model::kDriveTypeUSB; }

// Only the first byte is raised, so "compliance" becomes "Compliance" and the rest stays as
// stored. The cast to unsigned char is needed because toupper is undefined for negative char
// values, which bytes outside ASCII can be.
std::string UpperFirst(std::string_view s) {
  std::string out(s);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

// The legacy form of a permission event.
LegacyEvent PermissionLegacy(std::string type, const UserNameRole& e, const model::TavosUser& caller,
                             const model::SharedDrive& drive) {
  // The role goes in as stored, not through RoleText as in the catalogue data.
  const model::UserSharedDrive entry{.id = drive.id, .name = drive.name, .role = e.role};
  return userservice::FromSysEvent(systemevent::GenSharedDrivePermSysEvent(
      entry, std::move(type), caller, systemevent::ConsoleUser(e.user_id, e.user_name)));
}

// Fills what both drive kinds share first, then branches: a USB drive gets its own message and
// "usb" keys and returns before any legacy event is built.
void Revoked(userservice::EventCenter& center, const UserNameRole& e, const model::TavosUser& caller,
             const model::SharedDrive& drive) {
  CatalogueEvent cat;
  cat.data = {{"admin", caller.Name()}, {"user", e.user_name}, {"role", RoleText(e.role)}};
  cat.panel_data = {{"performedBy", Ref(caller.id)}, {"targetUser", Ref(e.user_id)}};
  if (IsUSB(drive)) {
    cat.message = "UsbPermissionRevokedV1";
    cat.data["usb"] = drive.name;
    cat.panel_data["usb"] = Ref(drive.id);
    return center.ReportNewEventOnly(std::move(cat));
  }
  cat.message = "SharedDrivePermissionRevokedV1";
  cat.data["sharedDrive"] = drive.name;
  cat.panel_data["sharedDrive"] = Ref(drive.id);
  center.ProcessAndReportNewEvent(PermissionLegacy("sharedDrivePermissionDeleted", e, caller, drive), std::move(cat));
}

// Follows the same path as Revoked, but the wording of the role depends on the drive kind: USB
// messages take it with its article under "roleWithArticle", the others take the bare text under
// "role".
void Granted(userservice::EventCenter& center, const UserNameRole& e, const model::TavosUser& caller,
             const model::SharedDrive& drive) {
  CatalogueEvent cat;
  cat.data = {{"admin", caller.Name()}, {"user", e.user_name}};
  cat.panel_data = {{"performedBy", Ref(caller.id)}, {"targetUser", Ref(e.user_id)}};
  if (IsUSB(drive)) {
    cat.message = "UsbPermissionUpdatedV1";
    // The article is chosen from the stored role, not from RoleText, because RoleArticle matches
    // lower-case vowels only: "editor" gives "an Editor", while the raised form would give "a
    // Editor".
    std::string article = RoleArticle(e.role);
    cat.data["roleWithArticle"] = article + " " + RoleText(e.role);
    cat.data["usb"] = drive.name;
    cat.panel_data["usb"] = Ref(drive.id);
    return center.ReportNewEventOnly(std::move(cat));
  }
  cat.message = "SharedDrivePermissionUpdatedV1";
  cat.data["role"] = RoleText(e.role);
  cat.data["sharedDrive"] = drive.name;
  cat.panel_data["sharedDrive"] = Ref(drive.id);
  center.ProcessAndReportNewEvent(PermissionLegacy("sharedDrivePermissionAdded", e, caller, drive), std::move(cat));
}

// The entries by user in order of first appearance, each with its last value.
std::vector<UserNameRole> LastPerUser(const std::vector<UserNameRole>& list,
                                      std::unordered_map<std::string, std::size_t>& index) {
  std::vector<UserNameRole> out;
  for (const auto& e : list) {
    // emplace leaves an existing key alone, so for a repeated user `it` still holds the position
    // of the first appearance and the entry there is overwritten.
    auto [it, fresh] = index.emplace(Id(e.user_id), out.size());
    if (fresh) {
      out.push_back(e);
    } else {
      out[it->second] = e;
    }
  }
  return out;
}

}  // namespace

std::string RoleText(std::string_view role) { return UpperFirst(role); }

std::string RoleArticle(std::string_view role) {
  // This test has to come first, as front() on an empty view is undefined.
  if (role.empty()) return "";
  return std::string_view("aeiou").find(role.front()) != std::string_view::npos ? "an" : "a";
}

// Reports without comparing anything, so the caller must already know that the role was really
// taken away.
void ReportDrivePermRevoked(userservice::EventCenter& center, const model::TavosUser& admin,
                            const model::TavosUser& user, const model::SharedDrive& drive, const std::string& role) {
  Revoked(center, {user.id, user.Name(), role}, admin, drive);
}

void ReportDrivePermUpdated(userservice::EventCenter& center, const model::TavosUser& admin,
                            const model::TavosUser& user, const model::SharedDrive& drive, const std::string& role) {
  Granted(center, {user.id, user.Name(), role}, admin, drive);
}

std::vector<UserNameRole> GetUserNameRoles(const std::map<Uuid, model::TavosUser>& users,
                                           const std::vector<model::Member>& members) {
  std::vector<UserNameRole> out;
  out.reserve(members.size());
  for (const auto& m : members) {
    auto it = users.find(m.user.id);
    // A member missing from `users` is kept with an empty name. Leaving it out would make the
    // later comparison take the member for one who lost or never had access.
    out.push_back({m.user.id, it == users.end() ? std::string() : it->second.Name(), m.role});
  }
  return out;
}

void ReportSharedDrivePermissionEvents(userservice::EventCenter& center, const std::vector<UserNameRole>& old_entries,
                                       const std::vector<UserNameRole>& new_entries, const model::TavosUser& caller,
                                       const model::SharedDrive& drive) {
  // Both indexes are needed: the new one finds a user's current entry, the old one tells whether a
  // user was there before.
  std::unordered_map<std::string, std::size_t> old_index, new_index;
  const auto olds = LastPerUser(old_entries, old_index);
  const auto news = LastPerUser(new_entries, new_index);
  for (const auto& o : olds) {
    auto it = new_index.find(Id(o.user_id));
    if (it == new_index.end()) {
      // The old entry is reported, so the event names the role that was lost.
      Revoked(center, o, caller, drive);
    } else if (news[it->second].role != o.role) {
      Revoked(center, o, caller, drive);
      Granted(center, news[it->second], caller, drive);
    }
  }
  for (const auto& n : news) {
    // Users found in the old list were settled by the loop above, so granting them here too would
    // report a role change twice.
    if (!old_index.contains(Id(n.user_id))) Granted(center, n, caller, drive);
  }
}

std::pair<LegacyEvent, CatalogueEvent> WormDuplicatedEvents(const model::TavosUser& caller, const Uuid& source_id,
                                                            const std::string& source_name,
                                                            const model::SharedDrive& drive) {
  // A drive without retention settings yields an empty mode, which UpperFirst passes through
  // unchanged.
  const std::string mode = UpperFirst(drive.worm ? drive.worm->mode : std::string());
  const std::string size = userservice::StorageSizeText(drive.quota);
  LegacyEvent legacy = userservice::FromSysEvent(
      systemevent::GenSharedWormDriveDuplicatedSysEvent(mode, drive.quota, Id(source_id), source_name, caller, drive));
  // The panel data pairs each drive id with the root path instead of using Ref, because the whole
  // drive is copied.
  CatalogueEvent cat{.message = "SharedWormDriveDuplicatedV1",
                     .data = {{"admin", caller.Name()},
                              {"srcDrive", source_name},
                              {"srcPath", "/"},
                              {"dstDrive", drive.name},
                              {"dstPath", "/"},
                              {"mode", mode},
                              {"storageSize", size}},
                     .panel_data = {{"performedBy", Ref(caller.id)},
                                    {"srcPath", json::object{{"driveId", Id(source_id)}, {"path", "/"}}},
                                    {"dstPath", json::object{{"driveId", Id(drive.id)}, {"path", "/"}}}}};
  return {std::move(legacy), std::move(cat)};
}

std::pair<LegacyEvent, CatalogueEvent> SharedDriveEvents(std::string_view what, const model::TavosUser& caller,
                                                         const model::SharedDrive& drive) {
  const std::string size = userservice::StorageSizeText(drive.quota);
  // Retention is looked at for "deleted" only; activating or deactivating a retention drive takes
  // the general path below.
  const bool worm_delete = what == "deleted" && drive.worm.has_value();
  if (what == "worm-added") {
    const std::string mode = UpperFirst(drive.worm ? drive.worm->mode : std::string());
    LegacyEvent legacy =
        userservice::FromSysEvent(systemevent::GenSharedWormDriveAddedSysEvent(mode, drive.quota, caller, drive));
    CatalogueEvent cat{.message = "SharedWormDriveCreatedV1",
                       .data = {{"admin", caller.Name()}, {"sharedDrive", drive.name}, {"mode", mode}, {"storageSize", size}},
                       .panel_data = {{"performedBy", Ref(caller.id)}, {"sharedDrive", Ref(drive.id)}}};
    return {std::move(legacy), std::move(cat)};
  }
  CatalogueEvent cat;
  cat.data = {{"admin", caller.Name()}, {"sharedDrive", drive.name}};
  cat.panel_data = {{"performedBy", Ref(caller.id)}};
  if (worm_delete) {
    LegacyEvent legacy = userservice::FromSysEvent(
        systemevent::GenSharedWormDriveDeletedSysEvent(UpperFirst(drive.worm->mode), caller, drive));
    cat.message = "SharedWormDriveDeletedV1";
    cat.panel_data["sharedDrive"] = Ref(drive.id);
    return {std::move(legacy), std::move(cat)};
  }
  // The legacy type is put together from the word itself: "activated" gives
  // "sharedDriveActivated". The catalogue names do not follow that pattern, so they are chosen one
  // by one below.
  LegacyEvent legacy = userservice::FromSysEvent(
      systemevent::GenSharedDriveSysEvent("sharedDrive" + UpperFirst(what), drive.quota, caller, drive));
  if (what == "added") {
    cat.message = "SharedDriveCreatedV1";
    cat.data["storageSize"] = size;
  } else if (what == "activated") {
    cat.message = "SharedDriveReactivatedV1";
    cat.data["storageSize"] = size;
  } else if (what == "deactivated") {
    cat.message = "SharedDriveDeactivatedV1";
  } else {
    cat.message = "SharedDriveDeletedV1";
  }
  // The plain deletion event names the drive in `data` but carries no panel reference to it,
  // unlike a retention drive's deletion, which returned earlier with one.
  if (what != "deleted") cat.panel_data["sharedDrive"] = Ref(drive.id);
  return {std::move(legacy), std::move(cat)};
}

// `drive` must already hold the new quota. The old size reaches only the legacy event; the
// catalogue message gives just the size after the change.
std::pair<LegacyEvent, CatalogueEvent> QuotaChangedEvents(const model::TavosUser& caller, std::int64_t before,
                                                          const model::SharedDrive& drive) {
  const std::string size = userservice::StorageSizeText(drive.quota);
  LegacyEvent legacy =
      userservice::FromSysEvent(systemevent::GenSharedDriveLimitChangedSysEvent(before, drive.quota, caller, drive));
  CatalogueEvent cat{.message = "SharedDriveStorageSizeChangedV1",
                     .data = {{"admin", caller.Name()}, {"sharedDrive", drive.name}, {"storageSize", size}},
                     .panel_data = {{"performedBy", Ref(caller.id)}, {"sharedDrive", Ref(drive.id)}}};
  return {std::move(legacy), std::move(cat)};
}

// `drive` must already carry its new name, since the "newName" text and the legacy event's second
// name are both read from it.
std::pair<LegacyEvent, CatalogueEvent> RenamedEvents(const model::TavosUser& caller, const std::string& before,
                                                     const model::SharedDrive& drive) {
  LegacyEvent legacy =
      userservice::FromSysEvent(systemevent::GenSharedDriveRenamedSysEvent(before, drive.name, caller, drive));
  CatalogueEvent cat{.message = "SharedDriveRenamedV1",
                     .data = {{"admin", caller.Name()}, {"oldName", before}, {"newName", drive.name}},
                     .panel_data = {{"performedBy", Ref(caller.id)}, {"sharedDrive", Ref(drive.id)}}};
  return {std::move(legacy), std::move(cat)};
}

}  // namespace tavix::api::shareddrive
