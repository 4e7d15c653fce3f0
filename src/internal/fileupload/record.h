// Upload records in the database: the table "file_upload_infos" (one row per upload in
// progress, its state as JSON) and the InfoRepository over it.
#pragma once

#include <memory>
#include <string>

#include <boost/json/value.hpp>

#include "internal/fileupload/store.h"
#include "pkg/tvorm/table.h"

namespace pellix::database {
class Service;
}  // namespace pellix::database

namespace tavix::fileupload {

struct FileUploadInfo {
  std::string id;
  tvorm::Json info;  // a FileInfo, see FileInfoToJson
  tvorm::Time created_at = tvorm::kZeroTime;
  std::string origin;                         // "guest" for guest uploads of a share link
  tvorm::Uuid share_link_id = tvorm::kNilUuid;  // NULL unless a guest upload
};

[[nodiscard]] const tvorm::Table<FileUploadInfo>& FileUploadInfoTable();

// A FileInfo as the JSON object kept in the info column (keys "ID", "Size",
// "SizeIsDeferred", "Offset", "MetaData", "IsPartial", "IsFinal", "PartialUploads" (null
// when none) and "Storage"), and back. Anything but an object fails with
// "failed to unmarshal JSONB value=<the value>".
[[nodiscard]] boost::json::value FileInfoToJson(const FileInfo& info);
[[nodiscard]] pellix::Result<FileInfo> FileInfoFromJson(const boost::json::value& value);

// Records in "file_upload_infos". Saving an existing upload replaces its info only: its
// creation time, origin and share link stay.
[[nodiscard]] std::shared_ptr<InfoRepository> NewDatabaseInfoRepository(std::shared_ptr<pellix::database::Service> db);

}  // namespace tavix::fileupload
