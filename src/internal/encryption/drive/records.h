// The drive encryption records: one row per drive that ever took part in an encryption
// (personal_drive_encryptions by storage profile, shared_drive_encryptions by shared
// drive), the status changes a request may ask for, the merge of a request's records
// into the stored ones, the three ways rows are written, the queries with their filters,
// and the reconciliation with what the encryptor sees on disk.
//
// Every multi-row write is one transaction; every value is a bound parameter.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/encryption/drive/manager.h"
#include "pellix/logger/logger.h"

namespace tavix::encryption::drive {

// From the stored status to the requested one: kErrInvalidStatusTransition ("<sentinel>:
// <from> to <to>") between "encrypting"/"decrypting" or between "encrypted"/"unencrypted",
// kErrEncryptedAlready for "encrypted" to "encrypting", kErrDecryptedAlready for
// "unencrypted" to "decrypting"; anything else (also "unknown") passes.
[[nodiscard]] pellix::Status CheckStatusTransition(std::string_view from, std::string_view to);

// Every stored record of the kind with the requested ones in place of theirs; the first
// refused transition aborts. A personal drive without a record counts as "unencrypted";
// a shared drive without one accepts any request.
[[nodiscard]] pellix::Result<std::vector<model::PersonalDriveEncryption>> MergePersonalDriveEncryptions(
    const std::vector<model::PersonalDriveEncryption>& stored,
    const std::vector<model::PersonalDriveEncryption>& requested);
[[nodiscard]] pellix::Result<std::vector<model::SharedDriveEncryption>> MergeSharedDriveEncryptions(
    const std::vector<model::SharedDriveEncryption>& stored, const std::vector<model::SharedDriveEncryption>& requested);

// Inserts the records; an existing row of the drive gets every column but id and
// created_at replaced.
[[nodiscard]] pellix::Status UpsertDriveEncryptions(const pellix::Context& ctx, pellix::database::Service& db,
                                                    std::vector<model::PersonalDriveEncryption> personal,
                                                    std::vector<model::SharedDriveEncryption> shared);
// The same, but an existing row keeps its error: only status and updated_at change.
[[nodiscard]] pellix::Status UpsertDriveEncryptionsStatus(const pellix::Context& ctx, pellix::database::Service& db,
                                                          std::vector<model::PersonalDriveEncryption> personal,
                                                          std::vector<model::SharedDriveEncryption> shared);
// One drive's final record (status, error code and details replaced).
[[nodiscard]] pellix::Status UpdatePersonalDriveEncryption(const pellix::Context& ctx, pellix::database::Service& db,
                                                           std::string status, model::EncryptionError error,
                                                           const Uuid& storage_profile_id);
[[nodiscard]] pellix::Status UpdateSharedDriveEncryption(const pellix::Context& ctx, pellix::database::Service& db,
                                                         std::string status, model::EncryptionError error,
                                                         const Uuid& shared_drive_id);

// The records that meet the filters, personal then shared, read in one transaction.
[[nodiscard]] pellix::Result<DriveEncryptions> QueryDriveEncryptions(const pellix::Context& ctx,
                                                                     pellix::database::Service& db,
                                                                     const GetDriveEncryptionsConfig& cfg);

// Records (ids and statuses only) made from the encryptor's view of the drives, with the
// same filters. A drive folder no record names is logged and left out.
[[nodiscard]] pellix::Result<DriveEncryptions> GetDriveEncryptionsFromEncryptor(
    const pellix::Context& ctx, pellix::database::Service& db, system::Encryptor& encryptor,
    const pellix::logger::LoggerPtr& logger, const GetDriveEncryptionsConfig& cfg);

// The pool's drives protected in the records or in the encryptor's view, records first,
// each id once.
[[nodiscard]] pellix::Result<AffectedDrives> GetProtectedDriveIDs(const pellix::Context& ctx,
                                                                  pellix::database::Service& db,
                                                                  system::Encryptor& encryptor,
                                                                  const pellix::logger::LoggerPtr& logger,
                                                                  const std::string& pool_id);

// Clears the error of the rows of these drives (all rows when `all`), status untouched.
[[nodiscard]] pellix::Status ClearDriveEncryptionErrors(const pellix::Context& ctx, pellix::database::Service& db,
                                                        bool all, const std::vector<Uuid>& storage_profile_ids,
                                                        const std::vector<Uuid>& shared_drive_ids);

}  // namespace tavix::encryption::drive
