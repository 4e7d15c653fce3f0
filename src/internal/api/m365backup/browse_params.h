// What the browse, archive, restoration and cloud-storage routes of the backup feature
// share: the path values (task, user, version), the browse information answer, opaque
// cursor tokens, content types and the delivery of backed-up content with byte ranges
// and conditional requests; and BrowseBackend, the narrow view of the feature those
// routes call (over the facade's components in the daemon, a fake in tests).
//
// A reader of path values that fails has answered the request already: the handler
// returns at once.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "internal/api/errors.h"
#include "internal/api/m365backup/answers.h"
#include "internal/api/tree/tree.h"
#include "internal/filestore/seekable.h"
#include "internal/m365backup/restoration.h"
#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/fileio/fd.h"
#include "pellix/strconv/strconv.h"
#include "pkg/eta/eta.h"
#include "pkg/protect/m365backup/browse/archive_manager.h"
#include "pkg/protect/m365backup/browse/browser.h"
#include "pkg/protect/m365backup/model.h"
#include "pkg/protect/m365backup/models_cloud.h"
#include "pkg/protect/m365backup/models_restore.h"
#include "pkg/protect/m365backup/restoremgr/requests.h"
#include "pkg/xqs/xqs.h"

namespace tavix::m365backup::service {
class Service;
}

namespace tavix::api::m365backup {

class Backend;

namespace m3 = ::tavix::m365backup;
using m3::M365Service;
using m3::Time;
using m3::Uuid;

// ---- Path values ------------------------------------------------------------------------

struct TaskUser {
  std::string task_id;
  std::string user_id;
};
struct TaskUserVersion {
  std::string task_id;
  std::string user_id;
  std::uint64_t version = 0;
};

// A backup version: decimal digits only, at most 18446744073709551615.
[[nodiscard]] pellix::Result<std::uint64_t> ParseVersion(std::string_view text);

// "taskId" (unchecked) and "userId" (400 "missing user id" when empty).
[[nodiscard]] std::optional<TaskUser> ParseTaskUserParams(tree::Context& c, const Aborter& f);
// The same and "version" (400 "invalid version").
[[nodiscard]] std::optional<TaskUserVersion> ParseVersionParams(tree::Context& c, const Aborter& f);

// A UUID in any standard text form: canonical (any case), 32 hex digits, in braces, or
// with the "urn:uuid:" prefix.
[[nodiscard]] pellix::Result<Uuid> ParseUuidText(std::string_view text);

// ---- Request bodies ---------------------------------------------------------------------

// The request body as a JSON object; nullopt when it is no JSON object.
[[nodiscard]] std::optional<boost::json::object> ReadBodyObject(tree::Context& c);
// One member of a body, its key matched without regard to case: absent or null leaves
// `out` as it was; false for a value of another type.
[[nodiscard]] bool ReadMember(const boost::json::object& body, std::string_view key, std::string& out);
[[nodiscard]] bool ReadMember(const boost::json::object& body, std::string_view key, bool& out);
[[nodiscard]] bool ReadMember(const boost::json::object& body, std::string_view key, std::vector<std::string>& out);
// Whether the member is present and not null.
[[nodiscard]] bool HasMember(const boost::json::object& body, std::string_view key);
// A plain file name: no "/" or NUL, and not "." or "..".
[[nodiscard]] bool IsPlainFileName(std::string_view name);

// ---- Browse information -----------------------------------------------------------------

// RFC 3339 with whole seconds and the offset ("Z"): "2025-03-07T14:05:09Z".
[[nodiscard]] std::string FormatSeconds(Time t);
// The BrowseInfoResponse of one user and service ("versions" never null, "deleted" only
// when true).
[[nodiscard]] boost::json::object BrowseInfoJSON(const m3::browse::BrowseInfo& info);

class BrowseBackend;
// Whether the failure holds a database's not-found condition (the task database or a
// user's backup database): a task, user or item that does not exist at the version.
[[nodiscard]] bool IsRecordNotFound(const pellix::Error& err);
// Answers the browse information of one user and service (404 "task or user not found"
// for a missing task or tenant user).
void AnswerServiceBrowseInfo(tree::Context& c, const Aborter& f, BrowseBackend* b, const TaskUser& tu,
                             M365Service service);
// The answer of a route reached without the backup service (500).
void AnswerNoBackend(tree::Context& c, const Aborter& f);

// ---- Cursor tokens ----------------------------------------------------------------------

// A record as a self-describing byte string (compact JSON) in padded URL-safe Base64.
[[nodiscard]] std::string EncodeCursorToken(const boost::json::value& record);
// The record of a token: kErrTokenEncoding when the text is not padded URL-safe Base64,
// kErrTokenFormat when the bytes are not a record.
inline constexpr pellix::Sentinel kErrTokenEncoding{"invalid token encoding", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kErrTokenFormat{"invalid token format", pellix::Kind::kInvalid};
[[nodiscard]] pellix::Result<boost::json::object> DecodeCursorToken(std::string_view token);

// ---- Content ----------------------------------------------------------------------------

// The extension's type when the table knows one other than application/octet-stream,
// else the type sniffed from up to 512 bytes read once from `content` (which is not
// rewound); application/octet-stream when nothing could be read.
[[nodiscard]] std::string DetectContentType(std::string_view name, eta::ReadSeeker& content);

// A stored time as a modification time of content: the zero time of the store, and any
// time the clock cannot hold, is unknown (no Last-Modified, no date conditions).
[[nodiscard]] std::chrono::system_clock::time_point ContentModTime(Time t);

// Sends seekable content: "Content-Type" (none when empty: then from the name, else
// from the first bytes), "Cache-Control: private", "X-Accel-Buffering: no", then the
// size (a seek to the end), ranges, Last-Modified and the conditional requests of the
// house content server. The content is rewound first.
// A preview (content shown in the browser rather than saved) also carries the headers
// of PreviewHeaders for the type sent.
void ServeReadSeeker(tree::Context& c, std::string_view name, std::chrono::system_clock::time_point modtime,
                     std::string_view content_type, eta::ReadSeeker& content, bool preview = false);

// Backed-up content shown inline must not run script in the console's origin: its type
// is never sniffed again by the browser ("X-Content-Type-Options: nosniff"), and a type
// a browser opens as a document (HTML, XHTML, SVG, XML, or no type at all) is sandboxed
// ("Content-Security-Policy: sandbox"). Pictures, PDF and video keep working.
void SetPreviewHeaders(pellix::http::Headers& h, std::string_view content_type);
// A stored content type as one media type: "type/subtype" in lower case, with its charset
// parameter when it has a well-formed one; "" when the text is not one media type (a list
// of types, a missing subtype, stray characters).
[[nodiscard]] std::string SingleMediaType(std::string_view stored);
// Whether a browser opens content of this type as a document that can run script.
[[nodiscard]] bool IsDocumentType(std::string_view content_type);

// Sends content of a known size read through `open` (a fresh stream from the start on
// every call): the first stream is opened at once (500 "failed to acquire reader" when
// that fails), backward seeks reopen. Every stream is closed before it returns.
void ServeContent(tree::Context& c, const Aborter& f, std::int64_t size, std::string_view name,
                  std::chrono::system_clock::time_point modtime, std::string_view content_type,
                  const filestore::StreamFactory& open, bool preview = false);

// The answers the drive and mailbox routes share for their thumbnails and streams:
// JPEG bytes (404 "thumbnail not available" for an item without one, 403 for a locked
// pool when `pool_locked` is set); a playlist (400 for a video that cannot be streamed,
// 404 "file not applicable for streaming" for a non-file when `not_a_file` is set); the
// media (404 until the playlist was made).
void AnswerThumbnail(tree::Context& c, const Aborter& f, const pellix::Result<std::shared_ptr<const std::string>>& r,
                     bool pool_locked);
void AnswerManifest(tree::Context& c, const Aborter& f, const pellix::Result<std::string>& r, bool not_a_file);
void AnswerMedia(tree::Context& c, const Aborter& f, const pellix::Result<std::string>& r);

// The largest page a listing answers.
inline constexpr std::int64_t kMaxPageLimit = 1000;

// The "limit" of a listing query: `fallback` when absent or empty; 400 "invalid query
// parameters" for no integer or one above kMaxPageLimit, and "limit must be greater than
// 0" below 1 (nullopt then).
[[nodiscard]] std::optional<std::int64_t> ParseLimit(tree::Context& c, const Aborter& f, std::int64_t fallback);

// The answer of a listing read through a pager: 500 "list items failed" when the listing
// failed; else the pager's page as the answer record: its `items` in the record's `rows`
// (each through `to_record`) and its "nextToken".
template <typename Answer, typename Row, typename Pager, typename Page, typename Items, typename ToRecord>
void AnswerPage(tree::Context& c, const Aborter& f, const pellix::Status& listed, Pager& pager, Items Page::*items,
                std::vector<Row> Answer::*rows, ToRecord to_record) {
  if (!listed) return f.AbortWithInternalError(c, 500, "list items failed", &listed.error());
  Page page = pager.Finish();
  Answer body;
  for (const auto& item : page.*items) (body.*rows).push_back(to_record(item));
  body.nextToken = page.next_token;
  c.JSON(200, pellix::http::router::ToAnswer(body));
}

// Sends a file of the feature's own folders (playlists, media, archives, error logs)
// with ranges and conditional requests; a path that names no regular file answers 404
// with a plain-text body. Headers set before stay.
void ServeLocalFile(tree::Context& c, const std::string& path);

// A mailbox stream as a filestore stream (for ServeContent).
[[nodiscard]] std::unique_ptr<filestore::Stream> AsStream(std::unique_ptr<m3::browse::mailbox::ReadCloser> r);

// ---- Drive items ------------------------------------------------------------------------

// One listed drive item (OneDriveFileResponse).
struct OneDriveFile {
  std::string item_id;
  std::string name;
  std::string extension;  // without the dot; empty for folders
  bool is_file = false;
  bool is_dir = false;
  std::int64_t size = 0;
  std::chrono::system_clock::time_point birth_time{};
  std::chrono::system_clock::time_point modify_time{};
  std::string type;
  std::uint64_t version = 0;  // the version asked for
  std::string fullpath;
  bool has_thumbnail = false;
  bool has_preview = false;
  bool has_streaming = false;
  bool deleted = false;  // not shown; the type counts skip it
};

// The item's path in the drive: "" without a parent path, else the parent path less a
// leading "/drive/root:", then "/" and the name.
[[nodiscard]] std::string DriveFullPath(std::string_view parent_path, std::string_view name);
// The type class of a name ("image", ...), else "folder" or "others".
[[nodiscard]] std::string DriveItemType(std::string_view name, bool is_folder);
[[nodiscard]] OneDriveFile ItemDetailToFileResponse(const m3::browse::onedrive::ItemDetail& item,
                                                    std::uint64_t version);
// The answer of a listed item (OneDriveFileResponse).
[[nodiscard]] DriveFileAnswer OneDriveFileRecord(const OneDriveFile& f);

// ---- Listing order ----------------------------------------------------------------------

namespace listing {

// -1, 0 or 1 as a sorts before, with or after b, byte by byte.
[[nodiscard]] int Bytes(std::string_view a, std::string_view b);

// An "orderBy" list ("size:desc,name") as one comparison of rows: the keys in turn, each
// by the comparison `by` gives for it (reversed for "desc" in any case), then `last` as
// the tie-break. A key `by` has no comparison for is skipped and added to `unexpected`.
template <typename Row>
std::function<int(const Row&, const Row&)> ParseOrder(
    std::string_view order_by, std::vector<std::string>* unexpected,
    const std::function<std::function<int(const Row&, const Row&)>(std::string_view key)>& by,
    std::function<int(const Row&, const Row&)> last) {
  using Compare = std::function<int(const Row&, const Row&)>;
  std::vector<Compare> keys;
  while (true) {
    auto comma = order_by.find(',');
    std::string_view entry = pellix::strconv::TrimSpace(order_by.substr(0, comma));
    std::string_view key = entry, direction;
    if (auto colon = entry.find(':'); colon != std::string_view::npos) {
      key = pellix::strconv::TrimSpace(entry.substr(0, colon));
      direction = pellix::strconv::TrimSpace(entry.substr(colon + 1));
    }
    Compare cmp = by(key);
    if (!cmp && !entry.empty() && unexpected) unexpected->emplace_back(key);
    if (cmp) {
      if (pellix::strconv::ToLower(direction) == "desc") {
        keys.push_back([cmp](const Row& a, const Row& b) { return -cmp(a, b); });
      } else {
        keys.push_back(std::move(cmp));
      }
    }
    if (comma == std::string_view::npos) break;
    order_by.remove_prefix(comma + 1);
  }
  return [keys = std::move(keys), last = std::move(last)](const Row& a, const Row& b) {
    for (const auto& k : keys) {
      if (int r = k(a, b); r != 0) return r;
    }
    return last(a, b);
  };
}

}  // namespace listing

// Negative, zero or positive as a sorts before, with or after b.
using DriveCompare = std::function<int(const OneDriveFile& a, const OneDriveFile& b)>;
// "size:desc,name": keys in turn, names ascending as the last tie-break; unexpected keys
// are skipped and added to `unexpected`.
[[nodiscard]] DriveCompare ParseOneDriveFileOrder(std::string_view order_by, std::vector<std::string>* unexpected);

// The listing cursor (the drive files API's token message): the item after which the
// page continues. Failures: "invalid next token encoding", "invalid next token",
// "orderBy parameter mismatch with next token".
[[nodiscard]] pellix::Result<OneDriveFile> DecodeDriveCursor(std::string_view token, std::string_view order_by);
[[nodiscard]] std::string EncodeDriveCursor(const OneDriveFile& last, std::string_view order_by, std::int32_t limit);

// The first `limit` items of an order after a cursor, chosen from items offered one at a
// time: a bounded heap, so a page of a folder of any size holds only the page. With a
// cursor, items that sort before it are passed over, and so is one item that sorts equal
// to it (the cursor's own item, as a sorted listing steps past it).
template <typename T>
class PageAfter {
 public:
  using Compare = std::function<int(const T& a, const T& b)>;
  PageAfter(Compare order, std::optional<T> cursor, std::int64_t limit)
      : order_(std::move(order)), cursor_(std::move(cursor)), limit_(limit > 0 ? static_cast<std::size_t>(limit) : 0) {}

  void Offer(T item) {
    if (cursor_) {
      const int r = order_(item, *cursor_);
      if (r < 0) return;
      if (r == 0 && !stepped_) {
        stepped_ = true;
        return;
      }
    }
    ++passed_;
    if (limit_ == 0) return;
    if (heap_.size() < limit_) {
      heap_.push_back(std::move(item));
      std::push_heap(heap_.begin(), heap_.end(), Less());
      return;
    }
    if (!Less()(item, heap_.front())) return;
    std::pop_heap(heap_.begin(), heap_.end(), Less());
    heap_.back() = std::move(item);
    std::push_heap(heap_.begin(), heap_.end(), Less());
  }
  // More items followed the page than it holds.
  [[nodiscard]] bool More() const { return passed_ > heap_.size(); }
  // The page in order; the selector is empty afterwards.
  [[nodiscard]] std::vector<T> Drain() {
    std::sort_heap(heap_.begin(), heap_.end(), Less());
    return std::exchange(heap_, {});
  }

 private:
  auto Less() const {
    return [this](const T& a, const T& b) { return order_(a, b) < 0; };
  }
  Compare order_;
  std::optional<T> cursor_;
  std::size_t limit_;
  bool stepped_ = false;
  std::size_t passed_ = 0;
  std::vector<T> heap_;  // its top sorts last
};

struct DriveListQuery {
  std::string order_by = "name";
  std::optional<std::string> types;
  std::string search;
  std::int64_t limit = 100;
};
struct DrivePage {
  std::vector<OneDriveFile> files;
  std::string next_token;
};
// One page of a listing from items offered one at a time: the query's filters (search,
// types), then the first `limit` in the order after the cursor. The query outlives it.
class DrivePager {
 public:
  DrivePager(const DriveListQuery& q, std::optional<OneDriveFile> cursor, DriveCompare order);
  void Offer(OneDriveFile f);
  // The page, with the token of the next one when more items followed.
  [[nodiscard]] DrivePage Finish();

 private:
  const DriveListQuery& q_;
  std::string needle_;  // the search, lower-cased
  std::optional<std::set<std::string, std::less<>>> types_;
  PageAfter<OneDriveFile> page_;
};
// Filters (search, types), sorts and cuts the page after the cursor.
[[nodiscard]] DrivePage PageOneDriveFiles(std::vector<OneDriveFile> items, const DriveListQuery& q,
                                          const std::optional<OneDriveFile>& cursor, const DriveCompare& order);

// ---- Mailbox messages -------------------------------------------------------------------

// A listed message as the order and the cursor see it.
struct MailMessageRow {
  std::string id;
  std::string subject;
  std::string folder_id;
  std::chrono::system_clock::time_point received{};
  std::string sender;  // name
  std::string email;   // address
};
[[nodiscard]] MailMessageRow MessageRow(const m3::browse::mailbox::Message& m);
[[nodiscard]] MailMessageRowAnswer MessageRowRecord(const MailMessageRow& m);

using MailCompare = std::function<int(const MailMessageRow& a, const MailMessageRow& b)>;
// "date:desc,subject": keys "date", "email", "sender", "subject"; sender names break ties.
[[nodiscard]] MailCompare ParseMailboxMessageOrder(std::string_view order_by, std::vector<std::string>* unexpected);

// The listing's query; the times as given (seconds since the epoch, UTC).
struct MailListQuery {
  std::string folder_id;
  std::string order_by = "subject";
  std::string search;
  std::string start_time;
  std::string end_time;
  std::int64_t limit = 100;
};
// The received-time filter of the query: none when neither time is given (the first
// instant of year 1 counts as not given); "invalid startTime: ...", "invalid endTime:
// ...", "startTime must not be after endTime".
[[nodiscard]] pellix::Result<std::optional<m3::browse::mailbox::MessageFilter>> ParseMailboxTimeRange(
    std::string_view start, std::string_view end);

// The message listing's cursor (PaginationToken).
struct MailCursor {
  std::string order_by, search, start_time, end_time;
  std::int64_t limit = 0;
  MailMessageRow last;
};
[[nodiscard]] std::string EncodeMailCursor(const MailCursor& c);
// "invalid next token: ..." for a token that does not decode or was made for another
// order, folder, search or time range.
[[nodiscard]] pellix::Result<MailCursor> DecodeMailCursor(std::string_view token, const MailListQuery& q);

struct MailPage {
  std::vector<MailMessageRow> messages;
  std::string next_token;
};
// One page of a listing from messages offered one at a time: the search (sender name,
// address, subject), then the first `limit` in the order after the cursor. The query
// outlives it.
class MailPager {
 public:
  MailPager(const MailListQuery& q, std::optional<MailMessageRow> cursor, MailCompare order);
  void Offer(MailMessageRow m);
  // The page, with the token of the next one when more messages followed.
  [[nodiscard]] MailPage Finish();

 private:
  const MailListQuery& q_;
  std::string needle_;  // the search, lower-cased
  PageAfter<MailMessageRow> page_;
};
// Searches (sender name, address, subject), sorts and cuts the page after the cursor.
[[nodiscard]] MailPage PageMailboxMessages(std::vector<MailMessageRow> rows, const MailListQuery& q,
                                           const std::optional<MailMessageRow>& cursor, const MailCompare& order);

// Folders in display order: roots and each folder's children by well-known rank, then
// display name ignoring case, then id; depth first, pre-order; unreachable ones last.
[[nodiscard]] std::vector<m3::browse::mailbox::FolderVersion> SortMailboxFolders(
    std::vector<m3::browse::mailbox::FolderVersion> folders);

// ---- Restorations -----------------------------------------------------------------------

// One folder name to restore into (empty: the items' own places): at most 255 bytes, none
// of "\"/:\\|<>*?" nor control characters, not beginning with "~" nor ending with ".".
[[nodiscard]] pellix::Status ValidateRestorePath(std::string_view path);
// The conflict resolution a request gets: "overwrite" into a custom folder (where none
// may be given), else exactly "overwrite" or "skip".
[[nodiscard]] pellix::Result<std::string> ApplyConflictRule(std::string_view restore_path,
                                                            std::string_view conflict_resolution);
// "M365_Backup_<target name>_Mar-07-2025_14-05-09.log".
[[nodiscard]] std::string RestorationLogName(std::string_view target_name, Time when);
// A RestorationListItem; the scope only when given.
[[nodiscard]] boost::json::object RestorationListItem(const m3::RestorationWithUsers& r,
                                                      const m3::RestorationScope* scope);
// The restorations whose id is among the comma-separated ids (blanks trimmed, empty parts
// dropped), in their order; all of them for an empty text.
[[nodiscard]] std::vector<m3::RestorationWithUsers> KeepRestorationIDs(std::vector<m3::RestorationWithUsers> list,
                                                                       std::string_view ids);

// ---- Cloud storage ----------------------------------------------------------------------

// The status of a cloud failure: "transferring" (host conflict), "server_error" (server
// error), else "unreachable"; a null error is "unreachable".
[[nodiscard]] std::string XQSCloudErrorStatus(const pellix::Error* err);
// The same, with "server_error" for a refused credential.
[[nodiscard]] std::string XQSCredsErrorStatus(const pellix::Error* err);
struct ImportErrorAnswer {
  int status = 500;
  std::string message;
};
[[nodiscard]] ImportErrorAnswer ClassifyImportError(const pellix::Error& err);
// CloudInfo of a subscription: "expired" with its dates when not subscribed; otherwise
// "subscribed" with the plan and usage that could be read.
[[nodiscard]] boost::json::object CloudInfoJSON(const xqs::SubscriptionInfo& sub, bool subscribed,
                                                const std::optional<xqs::SettingsResponse>& settings,
                                                const std::optional<xqs::UsageResponse>& usage);
// The realtime event of a cloud restore status.
[[nodiscard]] std::string_view CloudRestoreEventType(std::string_view status);

// ---- What the routes call ---------------------------------------------------------------

// A restoration as the routes ask for one.
struct DriveRestoreRequest {
  std::string task_id;
  std::string source_email;
  std::string target_email;
  std::uint64_t version = 0;
  std::vector<std::string> item_ids;
  std::string conflict_resolution;
  bool restore_permissions = false;
  std::string restore_path;
};
struct MailboxRestoreRequest {
  std::string task_id;
  std::string source_email;
  std::string target_email;
  std::uint64_t version = 0;
  std::vector<std::string> folder_ids;
  std::vector<std::string> message_ids;
  std::string conflict_resolution;
  std::string restore_path;
};

// A cloud task another console left in cloud storage.
struct CloudTaskListing {
  std::string cloud_task_id;
  std::string name;
  std::string tenant_id;
  std::string tenant_name;
  std::vector<std::int64_t> services;
};
struct ImportedTask {
  std::string task_id;
  std::int64_t enrolled_users = 0;
  std::int64_t inserted_users = 0;
};

// A status change of one user's restore from cloud storage: user id, status text ("idle",
// "in_progress", "successful", "cancelled", "failed") and reasons.
using CloudRestoreStatusFn =
    std::function<void(const std::string& user_id, const std::string& status, const std::vector<std::string>& reasons)>;

// A reserved cloud restore of a task: its own context (not the request's) and the end of
// the reservation.
struct CloudRestoreReservation {
  pellix::Context ctx = pellix::Context::Background();
  std::function<void()> release;
};

// A restoration's error log opened for download.
struct RestorationErrorFile {
  pellix::fileio::UniqueFd fd;
  std::uint64_t size = 0;
  std::chrono::system_clock::time_point modified{};
};

// A drive file's details and its content (closed when released).
struct DriveContent {
  m3::browse::onedrive::ItemDetail item;
  std::unique_ptr<eta::ReadSeeker> content;
};

// The seekable readers handed out below are closed when released.
class BrowseBackend {
 public:
  virtual ~BrowseBackend() = default;

  // ---- Browsing (drive and mailbox) ----
  [[nodiscard]] virtual pellix::Result<m3::browse::BrowseInfo> GetServiceBrowseInfo(const pellix::Context& ctx,
                                                                                    std::string_view task_id,
                                                                                    std::string_view user_id,
                                                                                    M365Service service) = 0;
  [[nodiscard]] virtual pellix::Result<std::vector<m3::browse::onedrive::ItemDetail>> ListOneDriveItemsAtVersion(
      const pellix::Context& ctx, std::string_view task_id, std::string_view user_id, std::string_view parent_id,
      std::uint64_t version) = 0;
  // The same items handed to `visit` one at a time, in no order; a failure of `visit`
  // ends the walk and is returned. By default from the whole listing above.
  [[nodiscard]] virtual pellix::Status ForEachOneDriveItemAtVersion(
      const pellix::Context& ctx, std::string_view task_id, std::string_view user_id, std::string_view parent_id,
      std::uint64_t version, const m3::browse::onedrive::BackupReader::DetailVisitor& visit);
  [[nodiscard]] virtual pellix::Result<m3::browse::onedrive::ItemDetail> GetOneDriveFileInfo(
      const pellix::Context& ctx, std::string_view task_id, std::string_view user_id, std::string_view item_id,
      std::uint64_t version) = 0;
  [[nodiscard]] virtual pellix::Result<std::string> GetOneDriveItemParentID(const pellix::Context& ctx,
                                                                            std::string_view task_id,
                                                                            std::string_view user_id,
                                                                            std::string_view item_id,
                                                                            std::uint64_t version) = 0;
  [[nodiscard]] virtual pellix::Result<DriveContent> GetOneDriveFileContent(
      const pellix::Context& ctx, std::string_view task_id, std::string_view user_id, std::string_view item_id,
      std::uint64_t version) = 0;
  [[nodiscard]] virtual pellix::Result<std::shared_ptr<const std::string>> GetOneDriveThumbnail(
      const pellix::Context& ctx, std::string_view task_id, std::string_view user_id, std::string_view item_id,
      std::uint64_t version) = 0;
  [[nodiscard]] virtual pellix::Result<std::unique_ptr<eta::ReadSeeker>> GetOneDrivePreview(
      const pellix::Context& ctx, std::string_view task_id, std::string_view user_id, std::string_view item_id,
      std::uint64_t version) = 0;
  [[nodiscard]] virtual pellix::Result<std::string> GetOneDriveHLSManifest(const pellix::Context& ctx,
                                                                           std::string_view task_id,
                                                                           std::string_view user_id,
                                                                           std::string_view item_id,
                                                                           std::uint64_t version) = 0;
  [[nodiscard]] virtual pellix::Result<std::string> GetOneDriveHLSMedia(const pellix::Context& ctx,
                                                                        std::string_view task_id,
                                                                        std::string_view user_id,
                                                                        std::string_view item_id,
                                                                        std::uint64_t version) = 0;
  [[nodiscard]] virtual pellix::Result<m3::browse::ArchiverFactory> CreateOneDriveArchiverGenerator(
      const pellix::Context& ctx, std::string_view task_id, std::string_view user_id, std::uint64_t version,
      std::vector<std::string> item_ids, bool archive_root) = 0;

  [[nodiscard]] virtual pellix::Result<std::vector<m3::browse::mailbox::FolderVersion>> ListMailboxFoldersAtVersion(
      const pellix::Context& ctx, std::string_view task_id, std::string_view user_id, std::uint64_t version) = 0;
  [[nodiscard]] virtual pellix::Result<std::vector<m3::browse::mailbox::Message>> ListMailboxMessagesAtVersion(
      const pellix::Context& ctx, std::string_view task_id, std::string_view user_id, std::string_view folder_id,
      std::uint64_t version, const std::optional<m3::browse::mailbox::MessageFilter>& filter) = 0;
  // The same messages handed to `visit` one at a time, in no order; a failure of `visit`
  // ends the walk and is returned. By default from the whole listing above.
  [[nodiscard]] virtual pellix::Status ForEachMailboxMessageAtVersion(
      const pellix::Context& ctx, std::string_view task_id, std::string_view user_id, std::string_view folder_id,
      std::uint64_t version, const std::optional<m3::browse::mailbox::MessageFilter>& filter,
      const m3::browse::mailbox::BackupReader::MessageVisitor& visit);
  [[nodiscard]] virtual pellix::Result<m3::browse::MailboxMessage> GetMailboxMessage(const pellix::Context& ctx,
                                                                                     std::string_view task_id,
                                                                                     std::string_view user_id,
                                                                                     std::string_view message_id,
                                                                                     std::uint64_t version) = 0;
  [[nodiscard]] virtual pellix::Result<std::unique_ptr<eta::ReadSeeker>> GetMailboxMessageContent(
      const pellix::Context& ctx, std::string_view task_id, std::string_view user_id, std::string_view message_id,
      std::uint64_t version) = 0;
  [[nodiscard]] virtual pellix::Result<m3::browse::MailboxAttachment> GetMailboxAttachment(
      const pellix::Context& ctx, std::string_view task_id, std::string_view user_id, std::string_view message_id,
      std::string_view attachment_id, std::uint64_t version) = 0;
  [[nodiscard]] virtual pellix::Result<std::unique_ptr<filestore::Stream>> GetMailboxAttachmentContent(
      const pellix::Context& ctx, std::string_view task_id, std::string_view user_id, std::string_view message_id,
      std::string_view attachment_id, std::uint64_t version) = 0;
  [[nodiscard]] virtual pellix::Result<std::shared_ptr<const std::string>> GetMailboxAttachmentThumbnail(
      const pellix::Context& ctx, std::string_view task_id, std::string_view user_id, std::string_view message_id,
      std::string_view attachment_id, std::uint64_t version) = 0;
  [[nodiscard]] virtual pellix::Result<std::string> GetMailboxAttachmentHLSManifest(
      const pellix::Context& ctx, std::string_view task_id, std::string_view user_id, std::string_view message_id,
      std::string_view attachment_id, std::uint64_t version) = 0;
  [[nodiscard]] virtual pellix::Result<std::string> GetMailboxAttachmentHLSMedia(
      const pellix::Context& ctx, std::string_view task_id, std::string_view user_id, std::string_view message_id,
      std::string_view attachment_id, std::uint64_t version) = 0;
  [[nodiscard]] virtual pellix::Result<m3::browse::MailboxArchiveGenerator> CreateMailboxArchiverGenerator(
      const pellix::Context& ctx, std::string_view task_id, std::string_view user_id, std::uint64_t version,
      const std::vector<std::string>& message_ids, std::string_view attachment_message_id,
      std::string_view folder_id) = 0;

  // The process's archive manager; null when there is none.
  [[nodiscard]] virtual m3::browse::ArchiveManager* Archives() = 0;

  // ---- Restorations ----
  [[nodiscard]] virtual pellix::Result<m3::RestorationWithUsers> CreateOneDriveRestoration(
      const pellix::Context& ctx, const DriveRestoreRequest& req) = 0;
  [[nodiscard]] virtual pellix::Result<m3::RestorationWithUsers> CreateMailboxRestoration(
      const pellix::Context& ctx, const MailboxRestoreRequest& req) = 0;
  // Newest first; an empty task id lists every restoration.
  [[nodiscard]] virtual pellix::Result<std::vector<m3::RestorationWithUsers>> ListRestorations(
      const pellix::Context& ctx, std::string_view task_id) = 0;
  [[nodiscard]] virtual pellix::Result<m3::RestorationScope> GetRestorationScope(const pellix::Context& ctx,
                                                                             const m3::RestorationWithUsers& r) = 0;
  [[nodiscard]] virtual pellix::Status CancelRestoration(const pellix::Context& ctx,
                                                         std::string_view restoration_id) = 0;
  [[nodiscard]] virtual pellix::Result<m3::RestorationWithUsers> GetRestoration(const pellix::Context& ctx,
                                                                               std::string_view restoration_id) = 0;
  // The error log, opened without following links from the restore log folder of its
  // task's pool; kErrNoErrorFile when there is none.
  [[nodiscard]] virtual pellix::Result<RestorationErrorFile> OpenRestorationErrorLog(
      const pellix::Context& ctx, std::string_view restoration_id) = 0;

  // ---- Versions and cloud storage ----
  [[nodiscard]] virtual pellix::Result<m3::browse::UserVersionListing> ListUserVersions(const pellix::Context& ctx,
                                                                                        std::string_view user_id,
                                                                                        M365Service service) = 0;
  // False when cloud storage is not registered (no cloud copy service).
  [[nodiscard]] virtual bool HasCloudCopy() = 0;
  // False without a cloud API client.
  [[nodiscard]] virtual bool HasCloudAPI() = 0;
  [[nodiscard]] virtual pellix::Result<xqs::SubscriptionInfo> GetSubscription(const pellix::Context& ctx) = 0;
  [[nodiscard]] virtual pellix::Result<xqs::SettingsResponse> GetSettings(const pellix::Context& ctx) = 0;
  [[nodiscard]] virtual pellix::Result<xqs::UsageResponse> GetUsage(const pellix::Context& ctx) = 0;
  // The restorable versions of the task in cloud storage.
  [[nodiscard]] virtual pellix::Result<std::vector<m3::CloudSnapshotMeta>> ListCloudVersions(
      const pellix::Context& ctx, std::string_view task_id) = 0;
  // "cloud restore already in progress for task %s" while one runs.
  [[nodiscard]] virtual pellix::Result<CloudRestoreReservation> ReserveTaskRestore(std::string_view task_id) = 0;
  [[nodiscard]] virtual pellix::Result<bool> HasRestorableCloudUser(const pellix::Context& ctx,
                                                                    std::string_view task_id,
                                                                    std::string_view user_id) = 0;
  // Restores one user (or, with an empty user id, every restorable user of the task)
  // under a reservation.
  [[nodiscard]] virtual pellix::Status RestoreFromCloud(const pellix::Context& ctx, std::string_view task_id,
                                                        std::string_view user_id, std::uint64_t version,
                                                        const CloudRestoreStatusFn& on_status) = 0;
  // The user's display name among the task's users; empty when unknown.
  [[nodiscard]] virtual std::string GetCloudUserDisplayName(std::string_view task_id, std::string_view user_id) = 0;
  // Cancels the task's running cloud restore; false when none runs.
  [[nodiscard]] virtual bool CancelTaskCloudRestore(std::string_view task_id) = 0;
  // The task, a task deleted locally whose cloud data is kept included.
  [[nodiscard]] virtual pellix::Result<m3::M365BackupTask> GetTaskWithLocalDeleted(std::string_view task_id) = 0;
  // "user not found" when the user has no state in the task.
  [[nodiscard]] virtual pellix::Status DeleteUserCloudData(const Uuid& task_id, std::string_view user_id) = 0;
  [[nodiscard]] virtual pellix::Result<m3::User> GetUser(const pellix::Context& ctx, std::string_view tenant_id,
                                                         std::string_view user_id) = 0;
  [[nodiscard]] virtual pellix::Result<std::vector<CloudTaskListing>> ListCloudTasks(const pellix::Context& ctx) = 0;
  [[nodiscard]] virtual pellix::Result<ImportedTask> ImportCloudTask(const pellix::Context& ctx,
                                                                     std::string_view cloud_task_id,
                                                                     std::string_view storage_pool_id,
                                                                     std::optional<Uuid> creator) = 0;
};

struct Deps;

// The notifications of one archive job, pushed to the console user who asked for it.
struct ArchiveCallbacks {
  m3::browse::OnProgressCallback on_progress;
  m3::browse::OnCompleteCallback on_complete;
};
[[nodiscard]] ArchiveCallbacks ArchiveNotifications(const Deps& deps, std::string user_id);
// Starts the job in the archive manager with a context of its own and answers 202 with
// its id (500 "create archive failed" when it cannot start).
void StartArchive(tree::Context& c, const Aborter& f, const Deps& deps, BrowseBackend* b, const std::string& name,
                  m3::browse::ArchiverFactory generator, const std::string& user_id);

// The format ("zip" only: 400 "unsupported algo, only 'zip' is supported") and the name
// (empty, or a plain file name: 400 "invalid request body") of an archive request; false
// once answered.
[[nodiscard]] bool CheckArchiveFormat(tree::Context& c, const Aborter& f, std::string_view algo,
                                      std::string_view name);

// The view over the facade, or `backend` itself when it is a BrowseBackend (tests); null
// without either.
[[nodiscard]] std::shared_ptr<BrowseBackend> BrowseBackendOf(const std::shared_ptr<m3::service::Service>& service,
                                                             const std::shared_ptr<Backend>& backend);

}  // namespace tavix::api::m365backup
