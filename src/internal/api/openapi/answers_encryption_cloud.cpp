// The answer records of encryption, the cloud storage service and cloud backup
// (src/internal/api/encryption, cloudstorage, cloudbackup).
#include "internal/api/adintegration/answers.h"
#include "internal/api/cloudbackup/answers.h"
#include "internal/api/cloudstorage/answers.h"
#include "internal/api/encryption/answers.h"
#include "internal/api/openapi/answer_groups.h"
#include "pellix/http/router/answer.h"

namespace tavix::api::openapi {

namespace json = boost::json;

namespace {

// Encryption's rows and the encryption-mode migration's, all in the legacy envelope.
void AddEncryption(std::vector<AnswerRecord>& r) {
  namespace router = pellix::http::router;
  namespace en = tavix::api::encryption;
  const json::object kDone = DoneSchema();
  const json::object kAccepted = AcceptedSchema();
  auto list_of = [](json::object item) { return json::object{{"type", "array"}, {"items", std::move(item)}}; };
  const bool envelope = true;

  r.push_back({"encryption", {"setupPassword"}, 200, "DoneAnswer", kDone,
               "The pool's password is set: \"data\" is \"OK\".", envelope});
  r.push_back({"encryption", {"updatePassword"}, 202, "AcceptedAnswer", kAccepted,
               "The change was started: the pool's drives are decrypted, the password is rewritten and the drives are "
               "encrypted again in the background, its outcome told by a notification. \"data\" is \"Accepted\".", envelope});
  r.push_back({"encryption", {"deletePassword"}, 202, "AcceptedAnswer", kAccepted,
               "The removal was started: the pool's drives are decrypted in the background, then the password goes. "
               "\"data\" is \"Accepted\".", envelope});
  r.push_back({"encryption", {"getPasswordInfo"}, 200, "PasswordSetAnswer", router::AnswerSchemaOf<en::PasswordSetAnswer>(),
               "Whether the pool has an encryption password.", envelope});
  r.push_back({"encryption", {"getAllPasswordInfo"}, 200, "PoolPasswordListAnswer",
               list_of(router::AnswerSchemaOf<en::PoolPasswordAnswer>()),
               "Every pool and whether it has an encryption password; \"total\" counts them.", envelope});
  r.push_back({"encryption", {"auth"}, 200, "EncryptionTokenAnswer", router::AnswerSchemaOf<en::EncryptionTokenAnswer>(),
               "The password or recovery key is the pool's: the token for its encryption changes.", envelope});
  r.push_back({"encryption", {"encryptDrives"}, 202, "AcceptedAnswer", kAccepted,
               "The drives' encryption was started; it goes on in the background (GET /api/v1/encryption/drives shows how "
               "it stands). \"data\" is \"Accepted\".",
               envelope});
  r.push_back({"encryption", {"decryptDrives"}, 202, "AcceptedAnswer", kAccepted,
               "The drives' decryption was started; it goes on in the background (GET /api/v1/encryption/drives shows how "
               "it stands). \"data\" is \"Accepted\".",
               envelope});
  r.push_back({"encryption", {"clearDriveEncryptionErrors"}, 200, "DoneAnswer", kDone,
               "The drives' encryption errors are cleared: \"data\" is \"OK\".", envelope});
  r.push_back({"encryption", {"getStorageEncryption"}, 200, "StorageEncryptionAnswer",
               router::AnswerSchemaOf<en::StorageEncryptionAnswer>(),
               "The encryption state of every personal and shared drive (\"flush=true\" reads it afresh).", envelope});
  r.push_back({"encryption", {"getMydriveEncryption"}, 200, "MydriveEncryptionAnswer",
               json::object{{"anyOf", json::array{router::AnswerSchemaOf<en::PersonalDriveEncryptionAnswer>(),
                                                  json::object{{"type", "null"}}}}},
               "The encryption state of the caller's own drive; null when the drive has no encryption record.", envelope});
  r.push_back({"encryption", {"queryStorageEncryption"}, 200, "StorageEncryptionQueryAnswer",
               router::AnswerSchemaOf<en::StorageEncryptionQueryAnswer>(),
               "The encryption state of the drives the web paths name, by path; a personal drive named by an id that "
               "is no drive's has no entry.",
               envelope});
  r.push_back({"encryption", {"postTimeEstimation"}, 200, "EtaAnswer", router::AnswerSchemaOf<en::EtaAnswer>(),
               "How long encrypting or decrypting the drives (and the Microsoft 365 tasks' backups) takes.", envelope});
  r.push_back({"encryption", {"getLockInfo"}, 200, "LockedAnswer", router::AnswerSchemaOf<en::LockedAnswer>(),
               "Whether the pool reads locked.", envelope});
  r.push_back({"encryption", {"getAllLockInfo"}, 200, "PoolLockListAnswer", list_of(router::AnswerSchemaOf<en::PoolLockAnswer>()),
               "Every pool and whether it reads locked; \"total\" counts them.", envelope});
  r.push_back({"encryption", {"unlock"}, 200, "DoneAnswer", kDone, "The pool is unlocked: \"data\" is \"OK\".", envelope});

  r.push_back({"snapshots", {"startDriveMigration"}, 202, "AcceptedAnswer", kAccepted,
               "The migration was started, or scheduled with \"scheduledMigration\": \"data\" is \"Accepted\".", envelope});
  r.push_back({"snapshots", {"getDriveMigrationInfo"}, 200, "DriveMigrationSummaryAnswer",
               router::AnswerSchemaOf<en::DriveMigrationSummaryAnswer>(),
               "Whether drives still need the migration, whether it runs, and how the last one ended.", envelope});
  r.push_back({"snapshots", {"getPDSnapshotMigrationInfo", "getSDSnapshotMigrationInfo"}, 200, "SnapshotMigrationAnswer",
               router::AnswerSchemaOf<en::SnapshotMigrationAnswer>(),
               "Whether the snapshot needs migrating before it is restored, and whether it is migrating.", envelope});
  r.push_back({"snapshots", {"startPDSnapshotMigrationAndRestoration", "startSDSnapshotMigrationAndRestoration"}, 202,
               "AcceptedAnswer", kAccepted,
               "The snapshot's migration and then the drive's restore from it were started; how they end comes on the "
               "event stream. \"data\" is \"Accepted\".",
               envelope});
  r.push_back({"snapshots",
               {"getDriveMigrationEstimationTime", "getPDSnapshotMigrationEstimationTime",
                "getSDSnapshotMigrationEstimationTime"},
               200, "EtaAnswer", router::AnswerSchemaOf<en::EtaAnswer>(), "How long the migration takes.", envelope});
}

// The cloud storage service's rows (and the directory join's status, which sits beside its
// legacy rows).
void AddCloudStorage(std::vector<AnswerRecord>& r) {
  namespace router = pellix::http::router;
  namespace cs = tavix::api::cloudstorage;
  const json::object kDone = DoneSchema();
  r.push_back({"backup", {"getStatus"}, 200, "XQSStatusAnswer", router::AnswerSchemaOf<cs::XQSStatusAnswer>(),
               "Whether the console uses the cloud backup service, and how the move of its backups to it stands.", true});
  r.push_back({"backup", {"adopt", "unadopt", "setMigration"}, 200, "DoneAnswer", kDone, "Done: \"data\" is \"OK\".", true});
  r.push_back({"users", {"getStatus"}, 200, "ADStatusAnswer", router::AnswerSchemaOf<tavix::api::adintegration::StatusAnswer>(),
               "How the console's join to the directory stands."});
  r.push_back({"cloudstorage", {"GetOffsiteNotice"}, 200, "OffsiteNoticeAnswer",
               router::AnswerSchemaOf<cs::OffsiteNoticeAnswer>(),
               "Whether the cloud holds data no task owns, and whether its notices were dismissed."});
  r.push_back({"cloudstorage", {"DismissOffsiteNotice"}, 200, "OffsiteNoticeDismissedAnswer",
               router::AnswerSchemaOf<cs::OffsiteNoticeDismissedAnswer>(), "The notices' state as it is kept now."});
  r.push_back({"cloudstorage", {"resumeXQSBackup"}, 204, "", {}, "The tasks' backups go on; no body."});
}

// The cloud backup rows.
void AddCloudBackup(std::vector<AnswerRecord>& r) {
  namespace router = pellix::http::router;
  namespace cb = tavix::api::cloudbackup;
  r.push_back({"cloudbackup", {"ListVersions"}, 200, "BackupVersionsAnswer", router::AnswerSchemaOf<cb::VersionsAnswer>(),
               "The task's restorable versions; with \"driveId\" those that hold the drive, each with the drive's size."});
  r.push_back({"cloudbackup", {"ListDrivesInVersion"}, 200, "BackupVersionDrivesAnswer",
               router::AnswerSchemaOf<cb::VersionDrivesAnswer>(),
               "The drives of the version the caller may see (another user's personal drive is left out unless the "
               "caller is the console's owner)."});
  r.push_back({"cloudbackup", {"ListFiles"}, 200, "BackupFilesAnswer", router::AnswerSchemaOf<cb::BackupFilesAnswer>(),
               "A page of the folder's entries (\"parentId\", the drive's root by default), \"limit\" of them (1000 by "
               "default), in \"orderBy\" order."});
  r.push_back({"cloudbackup", {"GetItem"}, 200, "BackupItemDetailAnswer", router::AnswerSchemaOf<cb::BackupItemDetailAnswer>(),
               "The item's detail."});
  r.push_back({"cloudbackup", {"CreateArchive"}, 202, "ArchiveCreatedAnswer", router::AnswerSchemaOf<cb::ArchiveCreatedAnswer>(),
               "The archive is being made; GET /api/v2/remote-backup/archives tells how far it is."});
  r.push_back({"cloudbackup", {"DeleteAllData"}, 202, "", {}, "The wiping of the task's cloud data was started; no body."});
  r.push_back({"cloudbackup", {"ListArchives"}, 200, "ArchivesAnswer", router::AnswerSchemaOf<cb::ArchivesAnswer>(),
               "The caller's archives."});
  r.push_back({"cloudbackup", {"DeleteArchive"}, 204, "", {},
               "The archive is cancelled and deleted (one that is not the caller's, or none, is left as it is); no body."});
  r.push_back({"cloudbackup", {"CreateRestoration"}, 202, "RestorationCreatedAnswer",
               router::AnswerSchemaOf<cb::RestorationCreatedAnswer>(), "The restoration was started."});
  r.push_back({"cloudbackup", {"CancelRestoration"}, 204, "", {},
               "The restoration is cancelled (one that is not the caller's, has ended, or is none, goes on or stays as "
               "it is); no body."});
}

}  // namespace

void AddEncryptionAndCloudAnswers(std::vector<AnswerRecord>& r) {
  AddEncryption(r);
  AddCloudStorage(r);
  AddCloudBackup(r);
}

}  // namespace tavix::api::openapi
