/*
 * Builds the Samba description of a drive's share from the database, and reports which
 * descriptions are installed in a directory. ToSambaConfig loads members and groups, folds them
 * into a write and a read list, and settles whether the share is served in ACL mode;
 * RenderSambaConfigFile turns the result into a file. The installed descriptions are recognised by
 * name alone, a drive id followed by .json, and their content is not read. Nothing is kept between
 * calls.
 */
#include "internal/shareddrive/samba.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>

#include "internal/model/group.h"
#include "internal/model/service.h"
#include "internal/model/tavos_user.h"
#include "internal/tvpath/servicepath.h"
#include "pellix/path/path.h"
#include "pkg/tvorm/orm.h"

namespace tavix::shareddrive {
namespace {

namespace db = pellix::database;

// The groups' users by id with their names: the group service's members when it is given,
// otherwise the stored memberships.
pellix::Result<std::map<std::string, std::string>> GroupUserNames(db::Querier& q, const std::vector<std::string>& gids,
                                                                   const GroupUsers& members) {
  std::map<std::string, std::string> out;
  // No groups means no users, settled without a query or a call to the group service.
  if (gids.empty()) return out;
  // A Result must hold something from the start; both branches below replace this error or return
  // before it is looked at.
  pellix::Result<db::Rows> rows = pellix::Fail(pellix::Error("no query"));
  if (members) {
    const std::vector<std::string> ids = members(gids);
    if (ids.empty()) return out;
    rows = q.Query("SELECT id::text, username FROM users WHERE id::text = ANY($1)", ids);
  } else {
    // The ids are compared as text, so one that is not a valid uuid matches nothing instead of
    // failing the query.
    rows = q.Query("SELECT u.id::text, u.username FROM users u JOIN groups_users gu "
                   "ON gu.user_id = u.id WHERE gu.group_id::text = ANY($1)",
                   gids);
  }
  if (!rows) return pellix::Fail(std::move(rows).error());
  // A user in several of the groups comes back more than once; emplace keeps the first row, so
  // each user appears once.
  for (const auto& row : *rows) out.emplace(std::string(row[0].Text()), std::string(row[1].Text()));
  return out;
}

// A failed query, a missing row and a null value all read as false. A drive without an encryption
// record, for example, counts as not encrypted.
bool BoolColumn(db::Querier& q, std::string_view sql, const model::Uuid& id) {
  auto row = q.QueryRow(sql, tvorm::ToString(id));
  return row && *row && (**row)[0].Bool().value_or(false);
}

}  // namespace

pellix::Result<tvdc::helper::SharedDriveSambaConfig> ToSambaConfig(db::Querier& q, const model::SharedDrive& drive,
                                                                   const std::string& storage_kind,
                                                                   const GroupUsers& group_users) {
  // Works on a copy, as filling changes the record. The members are dropped first so that the list
  // comes from the database and not from the caller.
  model::SharedDrive d = drive;
  d.members.reset();
  if (auto st = d.FillMembers(q); !st) return pellix::Fail(pellix::Wrap(st.error(), "fill members"));
  if (auto st = d.FillGroups(q); !st) return pellix::Fail(pellix::Wrap(st.error(), "fill groups"));
  std::vector<std::string> read_groups, write_groups;
  // Every role other than viewer puts a group on the writing side; the members below are split in
  // the same way.
  for (const auto& g : *d.groups) (g.role == "viewer" ? read_groups : write_groups).push_back(tvorm::ToString(g.id));
  auto read_users = GroupUserNames(q, read_groups, group_users);
  if (!read_users) return pellix::Fail(pellix::Wrap(read_users.error(), "get read users"));
  auto write_users = GroupUserNames(q, write_groups, group_users);
  if (!write_users) return pellix::Fail(pellix::Wrap(write_users.error(), "get write users"));

  std::map<std::string, std::string> write, read;
  for (const auto& m : *d.members) {
    (m.role == "viewer" ? read : write)[tvorm::ToString(m.user.id)] = m.user.username;
  }
  // Write access wins. A user who is a viewer directly and also in an editor group is added to
  // write and taken out of read, so nobody stands in both lists.
  for (const auto& [id, name] : *write_users) {
    write[id] = name;
    read.erase(id);
  }
  // A user who can already write, directly or through another group, is not added as a reader.
  for (const auto& [id, name] : *read_users) {
    if (!write.contains(id)) read[id] = name;
  }
  // Access mode. A drive its entries rule (its record says "acl") is served in ACL mode,
  // whether or not the advanced ACL switch is on: its members connect as themselves and
  // the entries decide, the only way the server enforces what the entries say; every
  // member is listed to connect. A drive whose entries are being written (a migration in
  // flight, with the switch on) is served in ACL mode as well, its viewers still only
  // reading until the entries rule.
  const bool managed = d.acl_type == "acl";
  const bool acl_mode =
      managed || (BoolColumn(q, "SELECT enable FROM services WHERE id = $1", model::kACLService.id) &&
                  BoolColumn(q,
                             "SELECT EXISTS (SELECT 1 FROM acl_jobs WHERE drive_id = $1 AND type = 'driveMigration' "
                             "AND status = 'in-progress')",
                             d.id));
  if (managed) {
    // The two maps share no key at this point, so merge moves every reader over and clearing read
    // loses nobody.
    write.merge(read);
    read.clear();
  }
  // Gives two entries for each user, the plain name and the prefixed one, so two users make a list
  // of four. The map is ordered by id, which keeps the order the same from one rendering to the
  // next. An empty map gives no list at all.
  auto pairs = [](const std::map<std::string, std::string>& m) -> std::optional<std::vector<std::string>> {
    if (m.empty()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& [id, name] : m) {
      out.push_back(name);
      auto uuid = tvorm::ParseUuid(id);
      out.push_back(model::GenPrefixedUsername("qxshd-", uuid ? *uuid : model::Uuid{}));
    }
    return out;
  };
  tvdc::helper::SharedDriveSambaConfig c;
  auto& s = c.share_drive;
  s.write_list = pairs(write);
  s.read_list = pairs(read);
  s.name = d.name;
  s.on_disk_name = d.on_disk_name;
  s.root_path = tvpath::GetServicePathByStoragePoolID(d.storage_pool_id).String();
  s.uuid = tvorm::ToString(d.id);
  s.samba_recycle_enabled = BoolColumn(q, "SELECT samba_recycle_enabled FROM shared_drives WHERE id = $1", d.id);
  // A drive on its way into or out of encryption counts as encrypted as well.
  s.encrypted = BoolColumn(q,
                           "SELECT status IN ('encrypted', 'encrypting', 'decrypting') FROM shared_drive_encryptions "
                           "WHERE shared_drive_id = $1",
                           d.id);
  s.filesystem = storage_kind;
  s.worm = d.worm.has_value();
  s.acl_enabled = acl_mode;
  // The drive id in the name keeps the trash shares of different drives apart, even after a
  // rename.
  if (acl_mode) s.trash_share = tvdc::helper::TrashShare{.name = ".trash-" + s.uuid};
  // Taken at rendering, so two descriptions of an unchanged drive can still differ in this field.
  c.timestamp = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return c;
}

pellix::Result<SambaConfigFile> RenderSambaConfigFile(db::Querier& q, const model::SharedDrive& drive,
                                                      const std::string& storage_kind, const GroupUsers& group_users) {
  auto c = ToSambaConfig(q, drive, storage_kind, group_users);
  if (!c) return pellix::Fail(pellix::Wrap(c.error(), "generated shared drive samba config err"));
  auto f = tvdc::helper::CreateSharedDriveSambaConfigFile(*c);
  if (!f) return pellix::Fail(pellix::Wrap(f.error(), "created shared drive samba config file err"));
  return SambaConfigFile{std::move(*f)};
}

// A directory that does not exist has no shares; any other failure to open it is an error, so that
// it is not mistaken for an empty one.
pellix::Result<std::vector<std::string>> InstalledShareIDs(const std::string& dir, const pellix::logger::Logger& log) {
  std::vector<std::string> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return pellix::Failf("read samba config dir err: {}", ec.message());
  }
  for (const auto& entry : it) {
    // is_regular_file follows links, so a link to a file would pass it; the second check leaves
    // such links out.
    if (!entry.is_regular_file(ec) || entry.is_symlink(ec)) continue;
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(".json")) continue;
    // Cuts off the five characters of ".json".
    const std::string stem = name.substr(0, name.size() - 5);
    auto id = tvorm::ParseUuid(stem);
    // A stray file is logged and passed over, so it does not hide the valid ones.
    if (!id) {
      log.Error("parse drive ID from config file name '{}' failed: {}", name, id.error());
      continue;
    }
    out.push_back(tvorm::ToString(*id));
  }
  return out;
}

// lstat does not follow a link, so a link under the drive's name counts as not installed, in line
// with the listing above. Any failure of the call also answers false.
bool InstalledShareExists(const std::string& dir, const std::string& id) {
  struct stat st {};
  return ::lstat(pellix::path::JoinBeneath(dir, id + ".json").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace tavix::shareddrive
