// The drive browse routes: a user's drive versions, one folder page by page (search, type
// filter, order, cursor), one item's details with its breadcrumb and type counts, and the
// item's content as download, inline preview, thumbnail or HLS stream.
#include <algorithm>
#include <charconv>
#include <set>

#include <fmt/format.h>

#include "drives.pb.h"
#include "internal/api/errors.h"
#include "internal/api/m365backup/api.h"
#include "internal/api/m365backup/browse_params.h"
#include "pellix/strconv/strconv.h"
#include "internal/xqsbackup/browse.h"
#include "internal/api/timeformat.h"
#include "internal/api/urlpath.h"
#include "internal/utils/file_type.h"
#include "pellix/strconv/base64.h"
#include "pkg/protect/m365backup/media/hls_manager.h"
#include "pkg/protect/repository/v2/pack.h"

namespace tavix::api::m365backup {

namespace json = boost::json;
namespace browse = m3::browse;
using Clock = std::chrono::system_clock;

// ---- Items ------------------------------------------------------------------------------

namespace {

constexpr std::string_view kDriveRootPrefix = "/drive/root:";

using listing::Bytes;
using pellix::strconv::ToLower;
using pellix::strconv::TrimSpace;

// The name's extension with its dot: from the last "." after the last "/".
std::string_view DottedExtension(std::string_view name) {
  // The slash test keeps a dot in a directory part from counting: "a.b/c" has no extension, while
  // "a.b/c.Tar" gives ".Tar". A name that ends in a dot gives just ".".
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  auto slash = name.rfind('/');
  if (slash != std::string_view::npos && slash > dot) return {};
  return name.substr(dot);
}

// RFC 3339 (the default time format of answers).
std::string Stamp(Clock::time_point t) {
  return std::string(TimeJSON(JSONTime::From(std::chrono::time_point_cast<std::chrono::nanoseconds>(t)), "").as_string());
}

// The cast drops whatever is finer than a microsecond, so a cursor holds its two times to the
// microsecond.
std::int64_t Micros(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// Converting to a finer clock tick multiplies the value, so us has to be within the clock's range
// already. DecodeDriveCursor checks that before it calls here.
Clock::time_point FromMicros(std::int64_t us) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::microseconds(us)));
}

// Three-way result built from "<" alone, so one template serves sizes, flag ranks and time points.
// Gives -1, 0 or 1, the form the order's comparators return.
template <typename T>
int Three(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace

// An empty parent path gives an empty full path, not "/name". With the known prefix,
// "/drive/root:" and "a.txt" give "/a.txt", and "/drive/root:/Docs" gives "/Docs/a.txt". A path
// with another prefix is kept whole in front of the name.
std::string DriveFullPath(std::string_view parent_path, std::string_view name) {
  if (parent_path.empty()) return {};
  if (parent_path.starts_with(kDriveRootPrefix)) parent_path.remove_prefix(kDriveRootPrefix.size());
  return fmt::format("{}/{}", parent_path, name);
}

// The name is asked first and the folder flag only when the name tells nothing, so a folder called
// "Holiday.jpg" has the type "image" and passes a types filter for images. The listing's type
// filter, its type order and the counts of a folder's details all rest on this value.
std::string DriveItemType(std::string_view name, bool is_folder) {
  std::string t = utils::FileNameToFileType(name);
  if (!t.empty()) return t;
  return is_folder ? "folder" : "others";
}

// The version is the one the caller asked for, not one read from the item. Listing and details
// both build their rows here, so an item looks the same in either.
OneDriveFile ItemDetailToFileResponse(const browse::onedrive::ItemDetail& item, std::uint64_t version) {
  OneDriveFile f;
  f.item_id = item.item_id;
  f.name = item.name;
  if (!item.is_folder) {
    std::string_view ext = DottedExtension(item.name);
    // Stored without the dot and in the name's own case: "c.Tar" gives "Tar". Folders keep an
    // empty extension even when their name has a dot.
    if (!ext.empty()) f.extension = std::string(ext.substr(1));
  }
  f.is_file = item.is_file;
  f.is_dir = item.is_folder;
  f.size = item.size;
  f.birth_time = item.created_date_time;
  f.modify_time = item.last_modified_date_time;
  f.type = DriveItemType(item.name, item.is_folder);
  f.version = version;
  f.fullpath = DriveFullPath(item.parent_path, item.name);
  f.has_thumbnail = item.has_thumbnail;
  f.has_preview = item.has_preview;
  f.has_streaming = item.has_streaming;
  f.deleted = item.change_type == browse::onedrive::ChangeType::kDeleted;
  return f;
}

// The version goes out as a string, so a 64-bit number survives JSON readers that hold numbers as
// doubles.
DriveFileAnswer OneDriveFileRecord(const OneDriveFile& f) {
  return {.itemId = f.item_id,
          .name = f.name,
          .extension = f.extension,
          .isFile = f.is_file,
          .isDir = f.is_dir,
          .size = f.size,
          .birthTime = Stamp(f.birth_time),
          .modifyTime = Stamp(f.modify_time),
          .type = f.type,
          .version = std::to_string(f.version),
          .fullpath = f.fullpath,
          .hasThumbnail = f.has_thumbnail,
          .hasPreview = f.has_preview,
          .hasStreaming = f.has_streaming};
}

// ---- Order, cursor and page -------------------------------------------------------------

DriveCompare ParseOneDriveFileOrder(std::string_view order_by, std::vector<std::string>* unexpected) {
  using F = const OneDriveFile&;
  // The first function maps a key to its ascending comparator; the last one compares names and
  // settles ties between items that are equal under all the keys asked for. A cursor needs that
  // tie-break: with equal sizes alone, a position between two items of the same size could not be
  // told.
  return listing::ParseOrder<OneDriveFile>(
      order_by, unexpected,
      [](std::string_view key) -> DriveCompare {
        if (key == "name") return [](F a, F b) { return Bytes(a.name, b.name); };
        if (key == "size") return [](F a, F b) { return Three(a.size, b.size); };
        if (key == "type") return [](F a, F b) { return Bytes(a.type, b.type); };
        // Folders rank 0 and files 1, so plain "isDir" puts folders first and "isDir:desc" puts
        // them last.
        if (key == "isDir") return [](F a, F b) { return Three(a.is_dir ? 0 : 1, b.is_dir ? 0 : 1); };
        if (key == "birthTime") return [](F a, F b) { return Three(a.birth_time, b.birth_time); };
        if (key == "modifyTime") return [](F a, F b) { return Three(a.modify_time, b.modify_time); };
        // An empty comparator marks the key as unknown. It is then skipped in the order and its
        // name is added to the unexpected list, when the caller passed one.
        return {};
      },
      [](F a, F b) { return Bytes(a.name, b.name); });
}

// Turns a token back into an item that can only be compared: it has the fields the order's
// comparators read, while the id, path and the rest stay at their defaults. All failures are of
// kind kInvalid, and the listing answers them with 400.
pellix::Result<OneDriveFile> DecodeDriveCursor(std::string_view token, std::string_view order_by) {
  auto bytes = pellix::strconv::DecodeBase64URL(token);
  if (!bytes) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "invalid next token encoding"));
  fileactivity::ListChildrenNextToken m;
  if (!m.ParseFromString(*bytes)) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "invalid next token"));
  // A position has a meaning only in the order it was taken from, so the two strings must be equal
  // to the letter. A token made with "size:desc" is refused for "size", and also for a different
  // spelling of the same order.
  if (m.order_by() != order_by) {
    return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "orderBy parameter mismatch with next token"));
  }
  // Times the clock cannot hold come from no listing of ours.
  constexpr std::int64_t kMaxMicros = std::chrono::duration_cast<std::chrono::microseconds>(Clock::duration::max()).count();
  // Must come before FromMicros, whose multiplication would overflow for larger values. The lower
  // bound is the negated upper one, which keeps both directions within the clock's range.
  for (std::int64_t us : {m.birth_time_micro(), m.modify_time_micro()}) {
    if (us > kMaxMicros || us < -kMaxMicros) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "invalid next token"));
  }
  OneDriveFile f;
  f.name = m.name();
  f.is_dir = m.is_dir();
  f.size = m.size();
  f.type = m.type();
  f.birth_time = FromMicros(m.birth_time_micro());
  f.modify_time = FromMicros(m.modify_time_micro());
  return f;
}

// Packs the sort fields of the page's last item. The order string is stored as it was given,
// because DecodeDriveCursor compares it as text. The limit is stored too but not read back there,
// so the next request may ask for another page size. A new sort key needs its field here and in
// DecodeDriveCursor.
std::string EncodeDriveCursor(const OneDriveFile& last, std::string_view order_by, std::int32_t limit) {
  fileactivity::ListChildrenNextToken m;
  m.set_name(last.name);
  m.set_is_dir(last.is_dir);
  m.set_birth_time_micro(Micros(last.birth_time));
  m.set_modify_time_micro(Micros(last.modify_time));
  m.set_size(last.size);
  m.set_order_by(std::string(order_by));
  m.set_limit(limit);
  m.set_type(last.type);
  std::string bytes;
  if (!m.SerializeToString(&bytes)) return {};
  return pellix::strconv::EncodeBase64URL(bytes);
}

DrivePager::DrivePager(const DriveListQuery& q, std::optional<OneDriveFile> cursor, DriveCompare order)
    : q_(q), needle_(ToLower(q.search)), page_(std::move(order), std::move(cursor), q.limit) {
  // No types parameter means no filter; a present one filters even when it is empty. The empty
  // string yields a set with one empty name, which no item's type equals, so the page comes out
  // empty.
  if (q.types) {
    types_.emplace();
    std::string_view rest = *q.types;
    while (true) {
      auto comma = rest.find(',');
      // Without a comma the count is npos and substr takes all that is left. The spaces around a
      // name go, so "image, video" gives "image" and "video".
      types_->emplace(TrimSpace(rest.substr(0, comma)));
      // Has to leave before the next line: npos + 1 wraps to 0, nothing would be removed and the
      // loop would not end.
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
}

// Both filters run before the page sees the item, so the limit and the question whether more
// follows count matching items only. The search looks for the needle anywhere in the name, with
// both sides in lower case.
void DrivePager::Offer(OneDriveFile f) {
  if (!needle_.empty() && ToLower(f.name).find(needle_) == std::string::npos) return;
  if (types_ && !types_->contains(f.type)) return;
  page_.Offer(std::move(f));
}

DrivePage DrivePager::Finish() {
  DrivePage page;
  // Asked before Drain hands the files over. With three matching items and a limit of 3 nothing
  // more follows and no token is made; with a limit of 2 the token is made from the second item.
  const bool more = page_.More();
  page.files = page_.Drain();
  if (more && !page.files.empty()) {
    page.next_token = EncodeDriveCursor(page.files.back(), q_.order_by, static_cast<std::int32_t>(q_.limit));
  }
  return page;
}

// The same paging for items already in hand. Their order does not matter, and a moved-from item is
// not used again.
DrivePage PageOneDriveFiles(std::vector<OneDriveFile> items, const DriveListQuery& q,
                            const std::optional<OneDriveFile>& cursor, const DriveCompare& order) {
  DrivePager pager(q, cursor, order);
  for (auto& f : items) pager.Offer(std::move(f));
  return pager.Finish();
}

// ---- Handlers ---------------------------------------------------------------------------

namespace {

struct DriveItemParams {
  TaskUserVersion tv;
  std::string item_id;
};

// Writes the error answer itself, so a caller that gets nullopt just returns and must not answer
// again.
std::optional<DriveItemParams> ParseOneDriveFileParams(tree::Context& c, const Aborter& f) {
  auto tv = ParseVersionParams(c, f);
  if (!tv) return std::nullopt;
  DriveItemParams p{std::move(*tv), c.Param("itemId")};
  if (p.item_id.empty()) {
    pellix::Error cause("missing item id");
    f.AbortWithError(c, 400, "missing item id", &cause);
    return std::nullopt;
  }
  return p;
}

// Is also finds the kind inside a wrapped error, so context added on the way up does not hide the
// lock.
bool PoolLocked(const pellix::Error& err) { return pellix::Is(err, repository::v2::kErrStoragePoolLocked); }

}  // namespace

void M365BackupApi::GetOneDriveBrowseInfo(tree::Context& c) const {
  auto tu = ParseTaskUserParams(c, f());
  if (!tu) return;
  auto b = BrowseBackendOf(deps_.service, backend_);
  AnswerServiceBrowseInfo(c, f(), b.get(), *tu, M365Service::kDrive);
}

// Parameters and cursor are checked before the backend is looked up, so a bad token is answered
// with 400 even when there is no backend.
void M365BackupApi::ListOneDriveFiles(tree::Context& c) const {
  auto tv = ParseVersionParams(c, f());
  if (!tv) return;
  DriveListQuery q;
  std::string parent = QueryValue(c.Req, "parentId");
  // An empty orderBy counts as absent and keeps the default order. The same q.order_by then checks
  // the old token, builds the comparator and goes into the new token.
  if (auto v = QueryParam(c.Req, "orderBy"); v && !v->empty()) q.order_by = *v;
  // Read as an optional, since the pager treats an absent filter and an empty one differently.
  q.types = QueryParam(c.Req, "types");
  q.search = QueryValue(c.Req, "search");
  std::string next = QueryValue(c.Req, "nextToken");
  auto limit = ParseLimit(c, f(), q.limit);
  if (!limit) return;
  q.limit = *limit;
  std::optional<OneDriveFile> cursor;
  if (!next.empty()) {
    auto got = DecodeDriveCursor(next, q.order_by);
    if (!got) return f().AbortWithError(c, 400, got.error().message(), &got.error());
    cursor = std::move(*got);
  }
  auto b = BrowseBackendOf(deps_.service, backend_);
  if (!b) return AnswerNoBackend(c, f());
  std::vector<std::string> unexpected;
  DriveCompare order = ParseOneDriveFileOrder(q.order_by, &unexpected);
  // Unknown keys are not an error for the client: they are logged and the order goes on with the
  // keys that remain, or by name alone.
  for (const auto& k : unexpected) log()->Warn("got unexpected sorting field '{}'", k);
  // The folder is read as a stream: only the page's items are held.
  DrivePager pager(q, std::move(cursor), std::move(order));
  auto listed = b->ForEachOneDriveItemAtVersion(c.Req.ctx, tv->task_id, tv->user_id, parent, tv->version,
                                                [&](browse::onedrive::ItemDetail&& item) {
                                                  pager.Offer(ItemDetailToFileResponse(item, tv->version));
                                                  return pellix::Ok();
                                                });
  AnswerPage(c, f(), listed, pager, &DrivePage::files, &DriveFilesAnswer::files, OneDriveFileRecord);
}

void M365BackupApi::GetOneDriveFileInfo(tree::Context& c) const {
  auto p = ParseOneDriveFileParams(c, f());
  if (!p) return;
  auto b = BrowseBackendOf(deps_.service, backend_);
  if (!b) return AnswerNoBackend(c, f());
  const auto& tv = p->tv;
  auto item = b->GetOneDriveFileInfo(c.Req.ctx, tv.task_id, tv.user_id, p->item_id, tv.version);
  if (!item) {
    // Only a missing record is a 404. Other failures, such as no local backup at the version, stay
    // internal errors.
    if (IsRecordNotFound(item.error())) return f().AbortWithError(c, 404, "item not found", &item.error());
    return f().AbortWithInternalError(c, 500, "get file info failed", &item.error());
  }
  OneDriveFile file = ItemDetailToFileResponse(*item, tv.version);

  // Ancestors below the root, topmost first, ending with the item. A chain that comes
  // back to an id already seen (damaged data) ends there.
  const DriveFileAnswer row = OneDriveFileRecord(file);
  DriveFileDetailAnswer body{.itemId = row.itemId,
                             .name = row.name,
                             .extension = row.extension,
                             .isFile = row.isFile,
                             .isDir = row.isDir,
                             .size = row.size,
                             .birthTime = row.birthTime,
                             .modifyTime = row.modifyTime,
                             .type = row.type,
                             .version = row.version,
                             .fullpath = row.fullpath,
                             .parentIds = {},
                             .numTypes = std::nullopt,
                             .hasThumbnail = row.hasThumbnail,
                             .hasPreview = row.hasPreview,
                             .hasStreaming = row.hasStreaming};
  {
    // Each id is added only once its parent is known and not empty, which leaves the root out. For
    // i4 in f1 below root r the walk stores i4, then f1, stops at r, and the reversed list is f1,
    // i4.
    std::vector<std::string> chain;
    std::set<std::string> seen;
    std::string current = item->item_id;
    // The insert fails on an id met before, which ends the loop in a cycle.
    while (!current.empty() && seen.insert(current).second) {
      auto parent = b->GetOneDriveItemParentID(c.Req.ctx, tv.task_id, tv.user_id, current, tv.version);
      if (!parent) {
        // A failed lookup costs only the ancestors from this id upward; the details are still
        // answered with what was gathered.
        log()->Warn("failed to get parent id for breadcrumb (itemId={}): {}", current, parent.error());
        break;
      }
      if (parent->empty()) break;
      chain.push_back(current);
      current = *parent;
    }
    body.parentIds.assign(chain.rbegin(), chain.rend());
  }

  if (item->is_folder) {
    // The children are counted as they stream past; none is kept.
    std::map<std::string, std::int64_t> counts;
    // Counts direct children only, by the type the listing shows, so a subfolder named like a
    // picture counts as one.
    auto counted = b->ForEachOneDriveItemAtVersion(c.Req.ctx, tv.task_id, tv.user_id, item->item_id, tv.version,
                                                   [&](browse::onedrive::ItemDetail&& child) {
                                                     if (child.change_type != browse::onedrive::ChangeType::kDeleted) {
                                                       ++counts[DriveItemType(child.name, child.is_folder)];
                                                     }
                                                     return pellix::Ok();
                                                   });
    if (!counted) return f().AbortWithInternalError(c, 500, "list children failed", &counted.error());
    // A folder that is empty, or holds nothing but deleted items, leaves numTypes unset.
    if (!counts.empty()) body.numTypes = std::move(counts);
  }
  c.JSON(200, pellix::http::router::ToAnswer(body));
}

void M365BackupApi::DownloadOneDriveFile(tree::Context& c) const {
  auto p = ParseOneDriveFileParams(c, f());
  if (!p) return;
  auto b = BrowseBackendOf(deps_.service, backend_);
  if (!b) return AnswerNoBackend(c, f());
  const auto& tv = p->tv;
  auto content = b->GetOneDriveFileContent(c.Req.ctx, tv.task_id, tv.user_id, p->item_id, tv.version);
  if (!content) {
    if (PoolLocked(content.error())) return f().AbortWithError(c, 403, "storage pool is locked", &content.error());
    return f().AbortWithInternalError(c, 500, "get file content failed", &content.error());
  }
  // Set before serving, as headers have to precede the body. Together with the fixed octet-stream
  // type this makes a browser save the file instead of showing it.
  c.Resp.Header().Set("Content-Disposition", xqsbackup::AttachmentDisposition(content->item.name));
  ServeReadSeeker(c, content->item.name, content->item.last_modified_date_time, "application/octet-stream",
                  *content->content);
}

void M365BackupApi::DownloadOneDriveThumbnail(tree::Context& c) const {
  auto p = ParseOneDriveFileParams(c, f());
  if (!p) return;
  auto b = BrowseBackendOf(deps_.service, backend_);
  if (!b) return AnswerNoBackend(c, f());
  const auto& tv = p->tv;
  AnswerThumbnail(c, f(), b->GetOneDriveThumbnail(c.Req.ctx, tv.task_id, tv.user_id, p->item_id, tv.version), true);
}

void M365BackupApi::DownloadOneDrivePreview(tree::Context& c) const {
  auto p = ParseOneDriveFileParams(c, f());
  if (!p) return;
  auto b = BrowseBackendOf(deps_.service, backend_);
  if (!b) return AnswerNoBackend(c, f());
  const auto& tv = p->tv;
  auto preview = b->GetOneDrivePreview(c.Req.ctx, tv.task_id, tv.user_id, p->item_id, tv.version);
  if (!preview) {
    // Not applicable is a normal result for items without a preview, hence 404, kept apart from
    // the locked pool (403) and real failures (500).
    if (pellix::Is(preview.error(), browse::kErrPreviewNotApplicable)) {
      return f().AbortWithError(c, 404, "preview not available", &preview.error());
    }
    if (PoolLocked(preview.error())) return f().AbortWithError(c, 403, "storage pool is locked", &preview.error());
    return f().AbortWithInternalError(c, 500, "get preview failed", &preview.error());
  }
  // The preview comes as content alone, so the item is read as well for the name and time the
  // answer needs.
  auto item = b->GetOneDriveFileInfo(c.Req.ctx, tv.task_id, tv.user_id, p->item_id, tv.version);
  if (!item) return f().AbortWithInternalError(c, 500, "get file info failed", &item.error());
  std::string type = DetectContentType(item->name, **preview);
  ServeReadSeeker(c, item->name, item->last_modified_date_time, type, **preview, true);
}

void M365BackupApi::GetOneDriveStreamingManifest(tree::Context& c) const {
  auto p = ParseOneDriveFileParams(c, f());
  if (!p) return;
  auto b = BrowseBackendOf(deps_.service, backend_);
  if (!b) return AnswerNoBackend(c, f());
  const auto& tv = p->tv;
  AnswerManifest(c, f(), b->GetOneDriveHLSManifest(c.Req.ctx, tv.task_id, tv.user_id, p->item_id, tv.version), true);
}

// Relies on an earlier manifest request: media that is not ready yet is answered with 404 and a
// hint to ask for the manifest first.
void M365BackupApi::GetOneDriveStreamingMedia(tree::Context& c) const {
  auto p = ParseOneDriveFileParams(c, f());
  if (!p) return;
  auto b = BrowseBackendOf(deps_.service, backend_);
  if (!b) return AnswerNoBackend(c, f());
  const auto& tv = p->tv;
  AnswerMedia(c, f(), b->GetOneDriveHLSMedia(c.Req.ctx, tv.task_id, tv.user_id, p->item_id, tv.version));
}

}  // namespace tavix::api::m365backup
