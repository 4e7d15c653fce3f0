/*
 * Stores uploads as rows of file_upload_infos, the FileInfo as one JSON value beside columns for
 * time, origin and share link. Writes turn the FileInfo into JSON and upsert it; reads go through
 * ToRecord, which parses the JSON and adds the column values. A single load reports unreadable
 * JSON as a failure, while the list queries still return such a row. An empty share link string in
 * a record corresponds to the nil uuid in the row struct and to NULL in the table.
 */
#include "internal/fileupload/record.h"

#include <boost/json.hpp>

#include "pellix/database/database.h"
#include "pkg/tvorm/orm.h"

namespace tavix::fileupload {

namespace db = pellix::database;
namespace json = boost::json;
using pellix::Context;
using pellix::Result;
using pellix::Status;

const tvorm::Table<FileUploadInfo>& FileUploadInfoTable() {
  using R = FileUploadInfo;
  using tvorm::Col;
  // Built on the first call and shared by later ones, so the returned reference stays valid.
  static const tvorm::Table<R> t("file_upload_infos", {
      Col<R>("id", tvorm::kPrimaryKey, &R::id),
      Col<R>("info", &R::info),
      Col<R>("created_at", tvorm::kNoUpdate, &R::created_at),
      Col<R>("origin", &R::origin),
      Col<R>("share_link_id", tvorm::kNullIfZero, &R::share_link_id),
  });
  return t;
}

namespace {

json::object StringMap(const std::map<std::string, std::string>& m) {
  json::object o;
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

// An absent or null value gives an empty map. One entry that is no string fails the whole map, and
// `what` names the field in the message.
Result<std::map<std::string, std::string>> StringMapFrom(const json::value* v, std::string_view what) {
  std::map<std::string, std::string> out;
  if (v == nullptr || v->is_null()) return out;
  if (!v->is_object()) return pellix::Failf("upload info: {} is no object", what);
  for (const auto& [k, val] : v->get_object()) {
    if (!val.is_string()) return pellix::Failf("upload info: {}[{}] is no string", what, std::string_view(k));
    out.emplace(std::string(k), std::string(val.get_string()));
  }
  return out;
}

Result<std::int64_t> Int(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return 0;
  if (!v->is_int64()) return pellix::Failf("upload info: {} is no integer", key);
  return v->get_int64();
}

Result<bool> Bool(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return false;
  if (!v->is_bool()) return pellix::Failf("upload info: {} is no boolean", key);
  return v->get_bool();
}

}  // namespace

// The key names must match those FileInfoFromJson looks up, since a key it does not find reads as
// a default instead of failing.
json::value FileInfoToJson(const FileInfo& info) {
  json::object o;
  o["ID"] = info.id;
  o["Size"] = info.size;
  o["SizeIsDeferred"] = info.size_is_deferred;
  o["Offset"] = info.offset;
  o["MetaData"] = StringMap(info.meta_data);
  o["IsPartial"] = info.is_partial;
  o["IsFinal"] = info.is_final;
  if (info.partial_uploads.empty()) {
    // An empty list is written as null, which the reader takes back as an empty list.
    o["PartialUploads"] = nullptr;
  } else {
    json::array a;
    for (const auto& id : info.partial_uploads) a.emplace_back(id);
    o["PartialUploads"] = std::move(a);
  }
  o["Storage"] = StringMap(info.storage);
  return o;
}

// Stops at the first field of the wrong type. Unknown keys are ignored, and a missing or non-text
// ID is tolerated, because ToRecord sets the id from the row anyway.
Result<FileInfo> FileInfoFromJson(const json::value& value) {
  if (!value.is_object()) return pellix::Failf("failed to unmarshal JSONB value={}", json::serialize(value));
  const json::object& o = value.get_object();
  FileInfo info;
  if (const json::value* id = o.if_contains("ID"); id != nullptr && id->is_string()) info.id = std::string(id->get_string());
  PX_ASSIGN_OR_RETURN(info.size, Int(o, "Size"));
  PX_ASSIGN_OR_RETURN(info.size_is_deferred, Bool(o, "SizeIsDeferred"));
  PX_ASSIGN_OR_RETURN(info.offset, Int(o, "Offset"));
  PX_ASSIGN_OR_RETURN(info.meta_data, StringMapFrom(o.if_contains("MetaData"), "MetaData"));
  PX_ASSIGN_OR_RETURN(info.is_partial, Bool(o, "IsPartial"));
  PX_ASSIGN_OR_RETURN(info.is_final, Bool(o, "IsFinal"));
  if (const json::value* p = o.if_contains("PartialUploads"); p != nullptr && !p->is_null()) {
    if (!p->is_array()) return pellix::Failf("upload info: PartialUploads is no list");
    for (const auto& id : p->get_array()) {
      if (!id.is_string()) return pellix::Failf("upload info: PartialUploads holds a non-text id");
      info.partial_uploads.emplace_back(id.get_string());
    }
  }
  PX_ASSIGN_OR_RETURN(info.storage, StringMapFrom(o.if_contains("Storage"), "Storage"));
  return info;
}

namespace {

Result<UploadRecord> ToRecord(const FileUploadInfo& rec) {
  PX_ASSIGN_OR_RETURN(FileInfo info, FileInfoFromJson(rec.info.value));
  // The column is the key the row was found by, so it overrides whatever id the JSON holds.
  info.id = rec.id;
  return UploadRecord{.info = std::move(info),
                      .created_at = std::chrono::system_clock::time_point(rec.created_at.time_since_epoch()),
                      .origin = rec.origin,
                      .share_link_id = rec.share_link_id == tvorm::kNilUuid ? "" : tvorm::ToString(rec.share_link_id)};
}

Result<std::vector<UploadRecord>> ToRecords(const std::vector<FileUploadInfo>& rows) {
  std::vector<UploadRecord> out;
  for (const auto& row : rows) {
    auto rec = ToRecord(row);
    // Only the id and origin are carried over, so a record built here has no share link set, even
    // when it came from a query by link.
    if (!rec) {
      // A row whose info cannot be read still names its upload, so it can be removed.
      rec = UploadRecord{.info = {.id = row.id}, .origin = row.origin};
    }
    out.push_back(std::move(*rec));
  }
  return out;
}

// Keeps the database service rather than a connection: each call acquires its own and fails with
// the acquire error if it gets none.
class DatabaseInfoRepository final : public InfoRepository {
 public:
  explicit DatabaseInfoRepository(std::shared_ptr<db::Service> db) : db_(std::move(db)) {}

  Status Save(const Context& ctx, const FileInfo& info) override {
    FileUploadInfo rec{.id = info.id, .info = {FileInfoToJson(info)}, .created_at = tvorm::Now()};
    PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(ctx));
    // A row with this id has only its info replaced; the new created_at counts for a first insert,
    // so repeated saves do not make an upload look younger.
    return tvorm::Upsert(conn, FileUploadInfoTable(), rec, {"id"}, {"info"});
  }

  // The upsert reads back the row it leaves, an existing one's time, origin and link.
  Result<UploadRecord> Create(const Context& ctx, const FileInfo& info) override {
    FileUploadInfo rec{.id = info.id, .info = {FileInfoToJson(info)}, .created_at = tvorm::Now()};
    PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(ctx));
    PX_TRY(tvorm::Upsert(conn, FileUploadInfoTable(), rec, {"id"}, {"info"}));
    // rec now holds the row as stored, so for an existing id the caller gets the original creation
    // time, not the one set above.
    return ToRecord(rec);
  }

  Result<FileInfo> Load(const Context& ctx, const std::string& id) override {
    PX_ASSIGN_OR_RETURN(auto rec, LoadRecord(ctx, id));
    return std::move(rec.info);
  }

  Result<UploadRecord> LoadRecord(const Context& ctx, const std::string& id) override {
    PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(ctx));
    auto rec = tvorm::First(conn, FileUploadInfoTable(), "WHERE id = $1", id);
    if (!rec) {
      // Translated so that callers can test for a missing upload without knowing the table layer;
      // other errors pass unchanged.
      if (pellix::Is(rec.error(), tvorm::kRecordNotFound)) return pellix::Fail(kUploadNotFound);
      return pellix::Fail(std::move(rec).error());
    }
    return ToRecord(*rec);
  }

  Result<std::vector<UploadRecord>> CreatedBefore(const Context& ctx, std::chrono::system_clock::time_point cutoff) override {
    PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(ctx));
    // Drops what is finer than a microsecond, the unit tvorm::Time is built from here. The
    // comparison is strict, so a row created exactly at the resulting time is not returned.
    auto when = std::chrono::time_point_cast<std::chrono::microseconds>(cutoff);
    PX_ASSIGN_OR_RETURN(auto rows, tvorm::Find(conn, FileUploadInfoTable(), "WHERE created_at < $1 ORDER BY created_at", tvorm::Time(when.time_since_epoch())));
    return ToRecords(rows);
  }

  Result<std::vector<UploadRecord>> WithShareLink(const Context& ctx, const std::string& link) override {
    PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(ctx));
    // An empty link asks for the uploads of all share links, not for those without one.
    if (link.empty()) {
      PX_ASSIGN_OR_RETURN(auto rows, tvorm::Find(conn, FileUploadInfoTable(), "WHERE share_link_id IS NOT NULL"));
      return ToRecords(rows);
    }
    PX_ASSIGN_OR_RETURN(tvorm::Uuid id, tvorm::ParseUuid(link));
    PX_ASSIGN_OR_RETURN(auto rows, tvorm::Find(conn, FileUploadInfoTable(), "WHERE share_link_id = $1", id));
    return ToRecords(rows);
  }

  Status SetOrigin(const Context& ctx, const std::string& id, const std::string& origin, const std::string& link) override {
    tvorm::Uuid link_id = tvorm::kNilUuid;
    if (!link.empty()) {
      // Parsed before a connection is taken, so a malformed link fails with the row unchanged.
      PX_ASSIGN_OR_RETURN(link_id, tvorm::ParseUuid(link));
    }
    PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(ctx));
    // Both columns are written together, and an empty link clears share_link_id to NULL, which
    // takes the row out of the WithShareLink results. An id without a row updates nothing and
    // still gives Ok.
    PX_TRY(conn.Query("UPDATE file_upload_infos SET origin = $2, share_link_id = $3 WHERE id = $1", id, origin,
                      link.empty() ? db::Param(nullptr) : db::Param(tvorm::ToString(link_id))));
    return pellix::Ok();
  }

  Status Delete(const Context& ctx, const std::string& id) override {
    PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(ctx));
    // Deleting an id that has no row is no failure, so a removal can be repeated.
    PX_TRY(conn.Query("DELETE FROM file_upload_infos WHERE id = $1", id));
    return pellix::Ok();
  }

 private:
  std::shared_ptr<db::Service> db_;
};

}  // namespace

std::shared_ptr<InfoRepository> NewDatabaseInfoRepository(std::shared_ptr<db::Service> db) {
  return std::make_shared<DatabaseInfoRepository>(std::move(db));
}

}  // namespace tavix::fileupload
