// The answer records of the route families, one function a group of families, each in a
// file of its own (answers_*.cpp). AnswerRecords() (answers.cpp) calls them all.
#pragma once

#include <vector>

#include <boost/json.hpp>

#include "internal/api/openapi/records.h"

namespace tavix::api::openapi {

// The schemas the groups share: "data" "OK" of the legacy envelope (Context::Ok), its
// "Accepted", a null answer, and a list of items.
inline boost::json::object DoneSchema() { return {{"type", "string"}, {"enum", boost::json::array{"OK"}}}; }
inline boost::json::object AcceptedSchema() { return {{"type", "string"}, {"enum", boost::json::array{"Accepted"}}}; }
inline boost::json::object NullSchema() { return {{"type", "null"}}; }
inline boost::json::object ArrayOf(boost::json::object items) { return {{"type", "array"}, {"items", std::move(items)}}; }

// The Microsoft 365 backup routes (src/internal/api/m365backup).
void AddMicrosoftBackupAnswers(std::vector<AnswerRecord>& r);
// The storage routes: pools, disks, volumes, drives' storage (src/internal/api/storage).
void AddStorageAnswers(std::vector<AnswerRecord>& r);
// Encryption, the cloud storage service and cloud backup (src/internal/api/encryption, cloudstorage, cloudbackup).
void AddEncryptionAndCloudAnswers(std::vector<AnswerRecord>& r);
// The system, console core, file service and iSCSI routes (src/internal/api/systemapi, services, iscsi; src/brevane/internal/core).
void AddSystemAnswers(std::vector<AnswerRecord>& r);
// Share links, remote backup and ACLs (src/internal/api/filesharing, remotebackup, acl).
void AddSharingAnswers(std::vector<AnswerRecord>& r);
// Snapshots, photo backup, groups, users and file batches (src/internal/api/snapshots…, photobackup, groups, users, filebatch).
void AddSnapshotAndAccountAnswers(std::vector<AnswerRecord>& r);
// The remaining families: files, trash, resources, uploads, shared drives, events, the document, routes, user state, sign-in services, alarms, access, notifications.
void AddOtherAnswers(std::vector<AnswerRecord>& r);

}  // namespace tavix::api::openapi
