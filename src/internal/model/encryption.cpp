#include "internal/model/encryption.h"

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>

#include "brevane/pkg/jsonwire/jsonwire.h"
#include "pkg/tvorm/orm.h"

namespace tavix::model {

using brevane::jsonwire::Writer;

using tvorm::Col;
using tvorm::kPrimaryKey;

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const EncryptionError& x) {
  Writer(v).Always("code", x.code).NullIfAbsent("metadata", x.metadata.value);
}

namespace {
template <typename T>
std::vector<tvorm::Column<T>> StateColumns(std::string key_column, std::string T::*key) {
  return Concat(BasicColumns<T>(),
                {Col<T>("status", &T::status), Col<T>("error_code", &T::error, &EncryptionError::code),
                 Col<T>("error_metadata", &T::error, &EncryptionError::metadata), Col<T>(std::move(key_column), key)});
}
}  // namespace

const tvorm::Table<PersonalDriveEncryption>& PersonalDriveEncryptionTable() {
  using R = PersonalDriveEncryption;
  static const tvorm::Table<R> t("personal_drive_encryptions", StateColumns<R>("policy_id", &R::policy_id));
  return t;
}

const tvorm::Table<SharedDriveEncryption>& SharedDriveEncryptionTable() {
  using R = SharedDriveEncryption;
  static const tvorm::Table<R> t("shared_drive_encryptions", StateColumns<R>("shared_drive_id", &R::shared_drive_id));
  return t;
}

const tvorm::Table<EncryptedPersonalDriveFailedMigration>& EncryptedPersonalDriveFailedMigrationTable() {
  using R = EncryptedPersonalDriveFailedMigration;
  static const tvorm::Table<R> t(
      "encrypted_personal_drive_failed_migrations",
      Concat(BasicColumns<R>(), {Col<R>("policy_id", &R::policy_id), Col<R>("error_code", &R::error_code)}));
  return t;
}

const tvorm::Table<EncryptedSharedDriveFailedMigration>& EncryptedSharedDriveFailedMigrationTable() {
  using R = EncryptedSharedDriveFailedMigration;
  static const tvorm::Table<R> t(
      "encrypted_shared_drive_failed_migrations",
      Concat(BasicColumns<R>(), {Col<R>("shared_drive_id", &R::shared_drive_id), Col<R>("error_code", &R::error_code)}));
  return t;
}

const tvorm::Table<DriveSecret>& DriveSecretTable() {
  static const tvorm::Table<DriveSecret> t(
      "drive_secrets", Concat(BasicColumns<DriveSecret>(), {Col<DriveSecret>("message", &DriveSecret::message)}));
  return t;
}

const tvorm::Table<ShadowUserSecret>& ShadowUserSecretTable() {
  using R = ShadowUserSecret;
  static const tvorm::Table<R> t(
      "shadow_user_secrets",
      Concat({Col<R>("user_id", kPrimaryKey, &R::user_id), Col<R>("secret_id", &R::secret_id)}, TimestampColumns<R>()));
  return t;
}

const tvorm::Table<EncryptedDriveMigrationSchedule>& EncryptedDriveMigrationScheduleTable() {
  using R = EncryptedDriveMigrationSchedule;
  static const tvorm::Table<R> t("encrypted_drive_migration_schedules", {Col<R>("enable", &R::enable)});
  return t;
}

pellix::Result<boost::json::value> DriveMigrationSummary::ToBrief() const {
  boost::json::value last = nullptr;
  if (last_migration) {
    boost::json::array personal, shared;
    for (const auto& f : last_migration->failed_personal_drive_migration) {
      personal.push_back(boost::json::object{
          {"storageProfileId", IdValue(f.policy_id)}, {"errorCode", f.error_code}, {"requiredSpace", f.required_space}});
    }
    for (const auto& f : last_migration->failed_shared_drive_migration) {
      shared.push_back(boost::json::object{
          {"sharedDriveId", IdValue(f.shared_drive_id)}, {"errorCode", f.error_code}, {"requiredSpace", f.required_space}});
    }
    last = boost::json::object{{"success", last_migration->success},
                               {"failedPersonalDrives", std::move(personal)},
                               {"failedSharedDrives", std::move(shared)}};
  }
  boost::json::value pools = nullptr;
  if (storage_pool_ids) {
    boost::json::array list;
    for (const auto& p : *storage_pool_ids) list.push_back(boost::json::value(p));
    pools = std::move(list);
  }
  return boost::json::object{{"needMigration", need_migration},
                             {"storagePoolIds", std::move(pools)},
                             {"migrating", migrating},
                             {"lastMigration", std::move(last)}};
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const PersonalDriveStorageEncryption& x) {
  // A drive whose user is gone shows an empty user.
  bool known = x.user.id != tvorm::kNilUuid;
  boost::json::value user;
  Writer(user)
      .Always("id", known ? tvorm::ToString(x.user.id) : std::string())
      .Always("status", known ? x.user.status : std::string())
      .Always("firstName", known ? x.user.first_name : std::string())
      .Always("lastName", known ? x.user.last_name : std::string());
  boost::json::value profile;
  Writer(profile)
      .Id("id", x.storage_profile.id)
      .Always("name", x.storage_profile.name)
      .Always("storagePoolId", x.storage_profile.storage_pool_id)
      .Always("enable", x.storage_profile.enable);
  Writer(v)
      .Always("status", x.status)
      .Always("error", x.error)
      .Always("storageProfile", profile)
      .Always("storageUsage", x.storage_usage)
      .Always("user", user)
      .Always("snapshot", x.snapshot.BriefObject());
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const SharedDriveStorageEncryption& x) {
  boost::json::value drive;
  Writer(drive)
      .Id("id", x.shared_drive.id)
      .Always("name", x.shared_drive.name)
      .Always("status", x.shared_drive.status)
      .Always("storagePoolId", x.shared_drive.storage_pool_id);
  Writer(v)
      .Always("status", x.status)
      .Always("error", x.error)
      .Always("sharedDrive", drive)
      .Always("storageUsage", x.storage_usage)
      .Always("snapshot", x.snapshot.BriefObject());
}

pellix::Result<boost::json::value> StorageEncryption::ToBrief() const {
  boost::json::value v;
  Writer(v).Always("personal", personal).Always("shared", shared);
  return v;
}

pellix::Result<boost::json::value> StorageEncryptionQueryResult::ToBrief() const {
  boost::json::object p, s;
  for (const auto& [key, rec] : personal) Writer(p).NullIfAbsent(key, rec);
  for (const auto& [key, rec] : shared) Writer(s).NullIfAbsent(key, rec);
  return boost::json::object{{"personal", std::move(p)}, {"shared", std::move(s)}};
}

}  // namespace tavix::model

namespace tavix::tvorm {

db::Param Codec<model::JSONMap>::Encode(const model::JSONMap& v) {
  return db::Param(v.value ? boost::json::serialize(*v.value) : std::string("null"));
}

pellix::Status Codec<model::JSONMap>::Decode(const db::Field& f, model::JSONMap& v) {
  if (f.IsNull()) return pellix::Failf("type assertion to []byte failed");
  boost::system::error_code ec;
  auto parsed = tvorm::ParseJson(f.Text(), ec);
  if (ec) return pellix::Failf("column {}: {}", f.name(), ec.message());
  if (parsed.is_null()) {
    v.value.reset();
  } else if (parsed.is_object()) {
    v.value = std::move(parsed.as_object());
  } else {
    return pellix::Failf("column {}: not a JSON object", f.name());
  }
  return pellix::Ok();
}

}  // namespace tavix::tvorm
