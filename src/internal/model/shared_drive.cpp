#include "internal/model/shared_drive.h"

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>

#include <array>

#include "brevane/pkg/jsonwire/jsonwire.h"
#include "pkg/tvorm/orm.h"

namespace tavix::model {

using brevane::jsonwire::Writer;

using brevane::jsonwire::Reader;

using tvorm::Col;
using tvorm::kPrimaryKey;

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const DriveUSBInfo& x) {
  Writer(v)
      .Always("serial", x.serial)
      .Always("volume_uuid", x.volume_uuid)
      .Always("fs_type", x.fs_type)
      .Always("size", x.size)
      .Always("rw_status", x.rw_status);
}

DriveUSBInfo tag_invoke(const boost::json::value_to_tag<DriveUSBInfo>&, const boost::json::value& v) {
  DriveUSBInfo x;
  Reader(v)
      .Get("serial", x.serial)
      .Get("volume_uuid", x.volume_uuid)
      .Get("fs_type", x.fs_type)
      .Get("size", x.size)
      .Get("rw_status", x.rw_status);
  return x;
}

boost::json::object Member::Object() const { return {{"id", IdValue(user.id)}, {"role", role}, {"username", user.username}}; }

const tvorm::Table<SharedDrive>& SharedDriveTable() {
  using R = SharedDrive;
  static const tvorm::Table<R> t(
      "shared_drives",
      Concat(BasicColumns<R>(),
             {Col<R>("quota", &R::quota), Col<R>("storage_pool_id", &R::storage_pool_id), Col<R>("type", &R::type),
              Col<R>("name", &R::name), Col<R>("on_disk_name", &R::on_disk_name), Col<R>("status", &R::status),
              Col<R>("deactivated_at", &R::deactivated_at), Col<R>("usb", &R::usb),
              Col<R>("deduplication_ever_enabled", &R::deduplication_ever_enabled), Col<R>("nfs_isolated", &R::nfs_isolated),
              Col<R>("samba_recycle_enabled", &R::samba_recycle_enabled), Col<R>("rbac_projected_at", &R::rbac_projected_at),
              Col<R>("acl_type", &R::acl_type), Col<R>("worm", &R::worm)}));
  return t;
}

pellix::Status SharedDrive::FillMembers(db::Querier& q) {
  PX_ASSIGN_OR_RETURN(auto rows, q.Exec("SELECT users.id, users.username, roles.name AS role FROM users "
                                        "JOIN shared_drives_users_roles ON users.id = shared_drives_users_roles.user_id "
                                        "AND shared_drives_users_roles.shared_drive_id = $1 "
                                        "JOIN roles ON roles.id = shared_drives_users_roles.role_id",
                                        tvorm::Params(id)));
  std::vector<Member> out;
  for (const auto& row : rows) {
    Member m;
    PX_TRY(tvorm::Codec<Uuid>::Decode(row[0], m.user.id));
    m.user.username = std::string(row[1].Text());
    m.role = std::string(row[2].Text());
    out.push_back(std::move(m));
  }
  members = std::move(out);
  return pellix::Ok();
}

pellix::Status SharedDrive::FillGroups(db::Querier& q) {
  PX_ASSIGN_OR_RETURN(auto rows, q.Exec("SELECT groups_drives_roles.group_id AS id, r.name AS role "
                                        "FROM groups_drives_roles JOIN roles r ON r.id = groups_drives_roles.role_id "
                                        "WHERE groups_drives_roles.drive_id = $1",
                                        tvorm::Params(id)));
  std::vector<SharedDriveGroup> out;
  for (const auto& row : rows) {
    SharedDriveGroup g;
    PX_TRY(tvorm::Codec<Uuid>::Decode(row[0], g.id));
    g.role = std::string(row[1].Text());
    out.push_back(std::move(g));
  }
  groups = std::move(out);
  return pellix::Ok();
}

pellix::Result<std::string> SharedDrive::GetSecurity() const {
  if (encryption_status.empty()) return pellix::Failf("missing encryption info");
  if (encryption_status == kEncryptionEncrypted || encryption_status == kEncryptionEncrypting ||
      encryption_status == kEncryptionDecrypting) {
    return std::string("encryption");
  }
  return std::string("none");
}

pellix::Result<boost::json::object> SharedDrive::ToJson() const {
  boost::json::object o{{"id", IdValue(id)},
                        {"sharedDriveSettings", boost::json::object{{"Quota", quota}, {"StoragePoolID", storage_pool_id}}}};
  if (!type.empty()) o["type"] = type;
  if (!name.empty()) o["name"] = name;
  o["status"] = status;
  o["deactivated_at"] = FormatRFC3339(deactivated_at);
  o["usb"] = boost::json::value_from(usb.value_or(DriveUSBInfo{}));
  o["deduplicationEverEnabled"] = deduplication_ever_enabled;
  if (nfs_isolated) o["nfsIsolated"] = true;
  o["sambaRecycleEnabled"] = samba_recycle_enabled;
  if (rbac_projected_at) o["rbacProjectedAt"] = FormatRFC3339(*rbac_projected_at);
  if (worm) o["worm"] = boost::json::value_from(*worm);
  if (usage) o["usage"] = *usage;
  if (members && !members->empty()) {
    boost::json::array list;
    for (const auto& m : *members) {
      boost::json::object u = boost::json::value_from(m.user).as_object();
      u["role"] = m.role;
      list.push_back(std::move(u));
    }
    o["members"] = std::move(list);
  }
  if (groups && !groups->empty()) {
    boost::json::array list;
    for (const auto& g : *groups) list.push_back(boost::json::object{{"id", IdValue(g.id)}, {"role", g.role}});
    o["groups"] = std::move(list);
  }
  if (!samba_recycle_status.empty()) o["sambaRecycleStatus"] = samba_recycle_status;
  o["snapshot"] = snapshot_summary.BriefObjectExtended();
  if (!remote_backup_tasks.empty()) {
    PX_ASSIGN_OR_RETURN(o["remoteBackupTasks"], TasksToDetail(remote_backup_tasks));
  }
  if (!encryption_status.empty()) o["encryptionStatus"] = encryption_status;
  if (encryption_migrating) o["encryptionMigrating"] = true;
  return o;
}

pellix::Result<boost::json::value> SharedDrive::ToBrief() const {
  boost::json::object o{{"id", IdValue(id)},
                        {"name", name},
                        {"storagePoolId", storage_pool_id},
                        {"sambaRecycleEnabled", samba_recycle_enabled},
                        {"sambaRecycleStatus", samba_recycle_status}};
  if (usage) {
    o["quota"] = quota;
    o["usage"] = *usage;
  }
  return o;
}

pellix::Result<boost::json::value> SharedDrive::ToDetail() const {
  static const RemoteBackupTasks kNone;
  boost::json::object o;
  o["snapshot"] = snapshot_summary.BriefObjectExtended();
  PX_ASSIGN_OR_RETURN(o["remoteBackupTasks"], TasksToBrief(nfs_isolated ? kNone : remote_backup_tasks));
  PX_ASSIGN_OR_RETURN(auto security, GetSecurity());
  o["security"] = security;
  o["id"] = IdValue(id);
  o["name"] = name;
  o["storagePoolId"] = storage_pool_id;
  o["status"] = status;
  o["members"] = boost::json::array();
  o["encryptionStatus"] = encryption_status;
  o["encryptionMigrating"] = encryption_migrating;
  o["nfsIsolated"] = nfs_isolated;
  o["sambaRecycleEnabled"] = samba_recycle_enabled;
  o["sambaRecycleStatus"] = samba_recycle_status;
  if (usage) {
    o["quota"] = quota;
    o["usage"] = *usage;
  }
  if (members) {
    boost::json::array list;
    for (const auto& m : *members) list.push_back(m.Object());
    o["members"] = std::move(list);
  }
  if (groups) {
    boost::json::array list;
    for (const auto& g : *groups) list.push_back(boost::json::object{{"id", IdValue(g.id)}, {"role", g.role}});
    o["groups"] = std::move(list);
  }
  return o;
}

const tvorm::Table<SharedDrivesUsersRoles>& SharedDrivesUsersRolesTable() {
  using R = SharedDrivesUsersRoles;
  static const tvorm::Table<R> t("shared_drives_users_roles",
                                 Concat({Col<R>("shared_drive_id", kPrimaryKey, &R::shared_drive_id),
                                         Col<R>("user_id", kPrimaryKey, &R::user_id), Col<R>("role_id", &R::role_id)},
                                        TimestampColumns<R>()));
  return t;
}

pellix::Result<boost::json::object> PersonalDrive::ToDetailMap() const {
  boost::json::object o;
  o["storageProfile"] = storage_profile.BriefObject();
  o["usage"] = usage;
  bool known = user.id != tvorm::kNilUuid;
  o["user"] = boost::json::object{{"id", known ? IdValue(user.id) : boost::json::value("")},
                                  {"status", known ? user.status : ""},
                                  {"firstName", known ? user.first_name : ""},
                                  {"lastName", known ? user.last_name : ""}};
  o["snapshot"] = snapshot_summary.BriefObjectExtended();
  PX_ASSIGN_OR_RETURN(o["remoteBackupTasks"], TasksToBrief(remote_backup_tasks));
  o["encryptionStatus"] = encryption_status;
  o["encryptionMigrating"] = encryption_migrating;
  return o;
}

pellix::Result<boost::json::value> PersonalDrive::ToBrief() const {
  PX_ASSIGN_OR_RETURN(auto o, ToDetailMap());
  return o;
}

pellix::Result<std::vector<PersonalDrive>> ScanPersonalDrives(const db::Rows& rows) {
  std::vector<PersonalDrive> out;
  for (const auto& row : rows) {
    PersonalDrive d;
    for (std::size_t i = 0; i < row.size(); ++i) {
      db::Field f = row[i];
      std::string_view name = f.name();
      if (name == "usage") {
        PX_TRY(tvorm::Codec<std::int64_t>::Decode(f, d.usage));
      } else if (name.starts_with("storage_profile_")) {
        if (const auto* c = PolicyTable().Find(name.substr(16))) PX_TRY(c->decode(d.storage_profile, f));
      } else if (name.starts_with("user_")) {
        if (const auto* c = UserTable().Find(name.substr(5))) PX_TRY(c->decode(d.user, f));
      }
    }
    out.push_back(std::move(d));
  }
  return out;
}

namespace {

constexpr std::array<std::string_view, 2> kSyncTexts = {"standard", "disabled"};
constexpr std::array<int, 2> kSyncValues = {1, 3};
constexpr std::array<std::string_view, 16> kRecordSizes = {"512",  "1K",   "2K",   "4K", "8K", "16K", "32K", "64K",
                                                           "128K", "256K", "612K", "1M", "2M", "4M",  "8M",  "16M"};
constexpr std::array<std::string_view, 3> kCompressions = {"disabled", "default", "high"};
constexpr std::array<std::string_view, 2> kDedups = {"off", "on"};

template <std::size_t N>
int IndexOf(const std::array<std::string_view, N>& list, std::string_view v) {
  for (std::size_t i = 0; i < N; ++i) {
    if (list[i] == v) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

bool DriveProp::IsZero() const {
  return data_sync.empty() && record_size.empty() && compression_level.empty() && deduplication.empty();
}

pellix::Status DriveProp::Validate() const {
  std::vector<std::string> failures;
  if (!data_sync.empty() && IndexOf(kSyncTexts, data_sync) < 0) {
    failures.push_back("unknown data sync value: " + data_sync);
  }
  if (!record_size.empty() && IndexOf(kRecordSizes, record_size) < 0) {
    failures.push_back("unknown record size value: " + record_size);
  }
  if (!compression_level.empty() && IndexOf(kCompressions, compression_level) < 0) {
    failures.push_back("unknown compression level value: " + compression_level);
  }
  if (!deduplication.empty() && IndexOf(kDedups, deduplication) < 0) {
    failures.push_back("unknown deduplication value: " + deduplication);
  }
  if (failures.empty()) return pellix::Ok();
  std::string text = failures.front();
  for (std::size_t i = 1; i < failures.size(); ++i) text += "\n" + failures[i];
  return pellix::Fail(pellix::Error(std::move(text)));
}

std::optional<DrivePropValues> DrivePropToPB(const DriveProp& p) {
  if (p.IsZero()) return std::nullopt;
  DrivePropValues v;
  if (int i = IndexOf(kSyncTexts, p.data_sync); i >= 0) v.sync = kSyncValues[static_cast<std::size_t>(i)];
  if (int i = IndexOf(kRecordSizes, p.record_size); i >= 0) v.recordsize = i + 1;
  if (int i = IndexOf(kCompressions, p.compression_level); i >= 0) v.compression = i + 1;
  if (int i = IndexOf(kDedups, p.deduplication); i >= 0) v.dedup = i + 1;
  return v;
}

DriveProp NewDrivePropFromPB(const DrivePropValues& v) {
  DriveProp p;
  for (std::size_t i = 0; i < kSyncValues.size(); ++i) {
    if (kSyncValues[i] == v.sync) p.data_sync = kSyncTexts[i];
  }
  if (v.recordsize >= 1 && v.recordsize <= 16) p.record_size = kRecordSizes[static_cast<std::size_t>(v.recordsize - 1)];
  if (v.compression >= 1 && v.compression <= 3) {
    p.compression_level = kCompressions[static_cast<std::size_t>(v.compression - 1)];
  }
  if (v.dedup >= 1 && v.dedup <= 2) p.deduplication = kDedups[static_cast<std::size_t>(v.dedup - 1)];
  return p;
}

std::vector<std::string> DrivePropFields() { return {"sync", "recordsize", "compression", "dedup"}; }

DriveProp DefaultPersonalDriveProp() { return DriveProp{.compression_level = "default"}; }
DriveProp DefaultSharedDriveProp() { return DriveProp{.compression_level = "default"}; }

}  // namespace tavix::model

namespace tavix::tvorm {

db::Param Codec<model::DriveUSBInfo>::Encode(const model::DriveUSBInfo& v) {
  return db::Param(boost::json::serialize(boost::json::value_from(v)));
}

pellix::Status Codec<model::DriveUSBInfo>::Decode(const db::Field& f, model::DriveUSBInfo& v) {
  boost::system::error_code ec;
  auto parsed = tvorm::ParseJson(f.Text(), ec);
  if (ec) return pellix::Failf("column {}: not a USB drive object", f.name());
  auto usb = brevane::jsonwire::Decode<model::DriveUSBInfo>(parsed);
  if (!usb) return pellix::Fail(pellix::Wrapf(usb.error(), "column {}: not a USB drive object", f.name()));
  v = std::move(*usb);
  return pellix::Ok();
}

}  // namespace tavix::tvorm
