/*
 * Turns file activities into system-log entries and serves them page by page.
 * QueryFileActivityLogs checks the caller, builds a query from the request or from its token, then
 * reads batches and passes each row to FileActivityLogEvent. That function walks kRows, fills in
 * the placeholder values through an ActivityQuerier, and gives nothing when no row fits. The
 * rendered sentence serves only the keyword filter; the answer carries the template and its
 * values. The query message is both parameters and cursor: it moves with each row looked at and is
 * serialised into the next token.
 */
#include "internal/api/systemapi/activitylog.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include <boost/json.hpp>

#include "drives.pb.h"
#include "internal/model/basic.h"
#include "pellix/cache/cached_lookup.h"
#include "pellix/clock/unix_time.h"
#include "pellix/strconv/base64.h"

namespace tavix::api::systemapi {

namespace {

namespace json = boost::json;
namespace fa = fileactivity;
using fa::FileActivity;

// What selects a row beside the action and sub-action.
enum class When {
  // Holds for anything, so a row with it must come after the narrower rows of the same action and
  // sub-action, or those would not be reached.
  kAlways,
  kFolder,          // the item is a folder
  kSrcPersonal,     // the source drive of a move or copy in is a personal drive
  kDuplicate,       // a copy from the same folder of the same drive
  kInTrash,         // the item is now in the trash
  kOutOfTrash,      // the item came out of the trash
  kSameFolder,      // a move within one folder
  kDstPersonal,     // the destination drive of a move or copy out is a personal drive
  kSystemUser,      // made by the system itself
};

// The values a row adds to user, drive and path.
enum class Extra { kNone, kSource, kDestination, kRename, kMovedFrom, kSnapshot, kScheduledSnapshot };

// The texts are views of string literals, so an ActivityLogEvent can keep them without copying.
struct Row {
  fa::Action action;
  // Empty differs from UNSPECIFIED: the folder row asks for exactly UNSPECIFIED, while the move
  // rows take whatever sub-action the record has.
  std::optional<std::int32_t> sub;  // nothing: any sub-action
  When when;
  std::string_view key, title, text;
  Extra extra = Extra::kNone;
};

// The rows in the order they are tried; the first that fits gives the entry.
constexpr Row kRows[] = {
    {fa::ACTION_CREATE, fa::Create_Action_UNSPECIFIED, When::kFolder, "fileActivityCreateFolderV1", "Folder Created",
     "{user} created a folder: {drive}{path}."},
    {fa::ACTION_CREATE, fa::Create_Action_UPLOAD, When::kAlways, "fileActivityCreateUploadV1", "Item Uploaded",
     "{user} uploaded an item: {drive}{path}."},
    {fa::ACTION_CREATE, fa::Create_Action_MOVE_FROM_OTHER_DRIVE, When::kSrcPersonal, "fileActivityCreateMoveFromPersonalV1",
     "Item Moved to Another Location", "{user} created an item in {drive}{path} from {user}'s Drive."},
    {fa::ACTION_CREATE, fa::Create_Action_MOVE_FROM_OTHER_DRIVE, When::kAlways, "fileActivityCreateMoveFromSharedV1",
     "Item Moved to Another Location", "{user} created an item in {drive}{path} from {srcDrive}{srcPath}.", Extra::kSource},
    {fa::ACTION_CREATE, fa::Create_Action_COPY, When::kSrcPersonal, "fileActivityCreateCopyFromPersonalV1", "Item Copied",
     "{user} created an item in {drive}{path} from {user}'s Drive."},
    {fa::ACTION_CREATE, fa::Create_Action_COPY, When::kDuplicate, "fileActivityCreateDuplicateV1", "Item Duplicated",
     "{user} created a duplicate item in {drive}{path}."},
    {fa::ACTION_CREATE, fa::Create_Action_COPY, When::kAlways, "fileActivityCreateCopyFromSharedV1", "Item Copied",
     "{user} created an item in {drive}{path} from {srcDrive}{srcPath}.", Extra::kSource},
    {fa::ACTION_CREATE, fa::Create_Action_RESTORE_FROM_SNAPSHOT, When::kAlways, "fileActivityRestoreSnapshotV1",
     "Item Restored", "{user} restored an item to {drive}{path}."},
    {fa::ACTION_MOVE, std::nullopt, When::kInTrash, "fileActivityMoveTrashV1", "Item Moved to Trash",
     "{user} moved an item in {drive}{path} to trash."},
    {fa::ACTION_MOVE, std::nullopt, When::kOutOfTrash, "fileActivityMoveUntrashV1", "Item Restored from Trash",
     "{user} restored an item from trash to {drive}{path}."},
    {fa::ACTION_MOVE, std::nullopt, When::kSameFolder, "fileActivityRenameV1", "Item Renamed",
     "{user} renamed {srcName} to {dstName} in {drive}{folderPath}.", Extra::kRename},
    {fa::ACTION_MOVE, std::nullopt, When::kAlways, "fileActivityMoveV1", "Item Moved to Another Location",
     "{user} moved an item from {drive}{srcPath} to {drive}{path}.", Extra::kMovedFrom},
    {fa::ACTION_DELETE, fa::Delete_Action_MOVE_TO_OTHER_DRIVE, When::kDstPersonal, "fileActivityDeleteMoveToPersonalV1",
     "Item Moved to Another Location", "{user} moved an item from {drive}{path} to {user}'s Drive."},
    {fa::ACTION_DELETE, fa::Delete_Action_MOVE_TO_OTHER_DRIVE, When::kAlways, "fileActivityDeleteMoveToSharedV1",
     "Item Moved to Another Location", "{user} moved an item from {drive}{path} to {dstDrive}{dstPath}.",
     Extra::kDestination},
    {fa::ACTION_DELETE, std::nullopt, When::kInTrash, "fileActivityDeleteTrashV1", "Item Permanently Removed",
     "{user} permanently removed an item: Trash/{drive}{path}."},
    {fa::ACTION_DELETE, std::nullopt, When::kAlways, "fileActivityDeleteV1", "Item Permanently Removed",
     "{user} permanently removed an item: {drive}{path}."},
    {fa::ACTION_INFO, fa::Info_Action_COPIED, When::kDstPersonal, "fileActivityInfoCopyToPersonalV1", "Item Copied",
     "{user} copied an item in {drive}{path} to {user}'s Drive."},
    {fa::ACTION_INFO, fa::Info_Action_COPIED, When::kAlways, "fileActivityInfoCopyToSharedV1", "Item Copied",
     "{user} copied an item in {drive}{path} to {dstDrive}{dstPath}.", Extra::kDestination},
    {fa::ACTION_INFO, fa::Info_Action_CREATE_SHARE_LINK, When::kAlways, "fileActivityInfoCreateShareLinkV1",
     "Shared Link Created", "{user} created share link for {drive}{path}."},
    {fa::ACTION_INFO, fa::Info_Action_REMOVE_SHARE_LINK, When::kAlways, "fileActivityInfoRemoveShareLinkV1",
     "Shared Link Removed", "{user} removed share link for {drive}{path}."},
    {fa::ACTION_INFO, fa::Info_Action_DOWNLOAD, When::kAlways, "fileActivityInfoDownloadV1", "Item Downloaded",
     "{user} initiated the download of an item from {drive}{path}."},
    {fa::ACTION_TAKE_SNAPSHOT, std::nullopt, When::kSystemUser, "fileActivityTakeSnapshotScheduledV1",
     "Snapshot Scheduled", "A scheduled snapshot has been created on {drive}.", Extra::kScheduledSnapshot},
    {fa::ACTION_TAKE_SNAPSHOT, std::nullopt, When::kAlways, "fileActivityTakeSnapshotV1", "Snapshot Created",
     "{user} created a snapshot for {drive}.", Extra::kSnapshot},
};

// Keeps the closing slash: "/docs/a.txt" gives "/docs/", "/b.txt" gives "/", and a path without a
// slash gives "". The result points into the argument, so a temporary string must outlive its use.
std::string_view Folder(std::string_view p) {
  const auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return "";
  return p.substr(0, slash + 1);
}
// "/docs/a.txt" gives "a.txt"; a path without a slash is returned whole, and one that ends in a
// slash gives "".
std::string_view Last(std::string_view p) {
  const auto slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// The drive id of a move or copy's other end, by the record's details.
std::string OtherDrive(const FileActivity& a) {
  // The sub-action is a plain number whose meaning depends on the action, so the action is told
  // apart first.
  switch (a.action) {
    case fa::ACTION_CREATE:
      if (a.SubAction == fa::Create_Action_MOVE_FROM_OTHER_DRIVE) return a.GetCreateMoveFromOtherDrive().src_drive_id();
      if (a.SubAction == fa::Create_Action_COPY) return a.GetCreateCopy().src_drive_id();
      return {};
    case fa::ACTION_DELETE:
      // No sub-action check is needed here or for ACTION_INFO: the rows that ask for the other end
      // already require MOVE_TO_OTHER_DRIVE or COPIED.
      return a.GetDeleteMoveToOtherDrive().dst_drive_id();
    case fa::ACTION_INFO:
      return a.GetInfoCopied().dst_drive_id();
    default:
      return {};
  }
}
// Must branch exactly as OtherDrive does, because a sentence sets the two side by side, as in
// {srcDrive}{srcPath}.
std::string OtherPath(const FileActivity& a) {
  switch (a.action) {
    case fa::ACTION_CREATE:
      if (a.SubAction == fa::Create_Action_MOVE_FROM_OTHER_DRIVE) return a.GetCreateMoveFromOtherDrive().src_path();
      if (a.SubAction == fa::Create_Action_COPY) return a.GetCreateCopy().src_path();
      return {};
    case fa::ACTION_DELETE:
      return a.GetDeleteMoveToOtherDrive().dst_path();
    case fa::ACTION_INFO:
      return a.GetInfoCopied().dst_path();
    default:
      return {};
  }
}

// Keeps names unique: a known name gets the new value in its old place, a new one goes to the end.
// The order of first insertion is therefore the order of the data.
void Put(std::vector<std::pair<std::string, PlaceholderValue>>& data, std::string name, PlaceholderValue v) {
  for (auto& [k, old] : data) {
    if (k == name) {
      old = std::move(v);
      return;
    }
  }
  data.emplace_back(std::move(name), std::move(v));
}
// Dropping a name that is not there changes nothing.
void Drop(std::vector<std::pair<std::string, PlaceholderValue>>& data, std::string_view name) {
  std::erase_if(data, [name](const auto& kv) { return kv.first == name; });
}

std::string Lower(std::string s) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char holding a non-ASCII byte can have.
  std::ranges::transform(s, s.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return s;
}

// Empty members are left out, so the system user becomes {}, a path has only "text", and "noLink"
// appears only when true.
json::object ValueJSON(const PlaceholderValue& v) {
  json::object o;
  if (!v.id.empty()) o["id"] = v.id;
  if (!v.text.empty()) o["text"] = v.text;
  if (v.no_link) o["noLink"] = true;
  return o;
}

// Sends the template unrendered beside its values. The key and title stay behind.
json::object EntryJSON(const ActivityLogEvent& e, const FileActivity& a) {
  json::object data;
  for (const auto& [k, v] : e.data) data[k] = ValueJSON(v);
  json::object o;
  o["category"] = "fileActivity";
  // The shown time is cut to microseconds, while the cursor is built from the record's own time
  // and keeps the finer digits.
  o["createdAt"] = model::FormatRFC3339(std::chrono::floor<std::chrono::microseconds>(a.CreatedAt));
  o["event"] = json::object{{"data", std::move(data)}};
  o["template"] = e.text;
  o["templateRevision"] = 1;
  return o;
}

::fileactivity::UnixTime UnixTimeOf(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  ::fileactivity::UnixTime u;
  std::int64_t sec = ns / 1'000'000'000;
  std::int64_t nsec = ns % 1'000'000'000;
  // Division rounds towards zero, so a time before 1970 leaves a negative remainder. For -1.5 s it
  // gives sec -1 and nsec -500000000, which becomes sec -2 and nsec 500000000: nsec stays within 0
  // to 999999999.
  if (nsec < 0) {
    nsec += 1'000'000'000;
    --sec;
  }
  u.set_sec(sec);
  u.set_nsec(nsec);
  return u;
}
std::chrono::system_clock::time_point TimeOf(const ::fileactivity::UnixTime& u) {
  using namespace std::chrono;
  // The values may come from a client's token. Nine billion seconds is 9e18 ns, just under the
  // 64-bit limit of about 9.22e18, so the sum below cannot overflow.
  const auto sec = std::clamp<std::int64_t>(u.sec(), -9'000'000'000LL, 9'000'000'000LL);
  const auto nsec = std::clamp<std::int64_t>(u.nsec(), 0, 999'999'999);
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(sec) + nanoseconds(nsec)));
}

ActivityLogAnswer Refuse(int status, std::string message) {
  ActivityLogAnswer a;
  a.status = status;
  a.message = std::move(message);
  return a;
}

}  // namespace

ActivityQuerier::ActivityQuerier(const ActivityLogDeps& d) {
  // The lambdas take copies of the logger and the callbacks, so the querier does not refer to d
  // after construction.
  auto log = d.log;
  users_ = pellix::cache::WrapFuncWithCache<PlaceholderValue>(
      [log, user = d.user](const std::string& id) -> pellix::Result<PlaceholderValue> {
        // The system user has no account to look up. Its empty value renders as nothing.
        if (id == fa::kSystemUserID) return PlaceholderValue{};
        auto u = user ? user(id) : pellix::Result<ActivityLogUser>(pellix::Fail(pellix::Error("no identity service")));
        if (!u) {
          log->Error("get user({}) for file activity syslog query failed: {}", id, u.error());
          // A failed lookup still yields a value, so one missing user does not fail the whole
          // page. The id is kept and the link is turned off.
          return PlaceholderValue{.id = id, .text = "Removed User", .no_link = true};
        }
        return PlaceholderValue{.id = id, .text = u->full_name};
      });
  drives_ = pellix::cache::WrapFuncWithCache<std::pair<PlaceholderValue, std::string>>(
      [log, drive = d.drive](const std::string& id) -> pellix::Result<std::pair<PlaceholderValue, std::string>> {
        // A result has three outcomes here: an error, no such drive, or a drive. The first two and
        // a drive without a name all end in the "Removed Drive" value below.
        auto got = drive ? drive(id) : pellix::Result<std::optional<ActivityLogDrive>>(std::nullopt);
        if (!got) {
          log->Error("get drive({}) for file activity syslog query failed: {}", id, got.error());
        } else if (!*got) {
          log->Warn("drive({}) not found for file activity syslog: {}", id, "drive not found");
        } else if (!(*got)->name.empty()) {
          return std::pair{PlaceholderValue{.id = id, .text = (*got)->name}, (*got)->type};
        }
        // The type "shared" makes the personal-drive conditions false, so an activity with a
        // removed drive falls through to the row that names the drive and path.
        return std::pair{PlaceholderValue{.id = id, .text = "Removed Drive", .no_link = true}, std::string("shared")};
      });
}

PlaceholderValue ActivityQuerier::UserText(const std::string& user_id) const {
  // The loader above answers with a value on each path; the fallback covers an error from the
  // cache wrapper itself.
  return users_(user_id).value_or(PlaceholderValue{});
}
std::pair<PlaceholderValue, std::string> ActivityQuerier::DriveText(const std::string& drive_id) const {
  return drives_(drive_id).value_or(std::pair<PlaceholderValue, std::string>{});
}

std::optional<ActivityLogEvent> FileActivityLogEvent(const ActivityQuerier& q, const FileActivity& a) {
  std::optional<std::pair<PlaceholderValue, std::string>> other;  // looked up once, when a row asks
  // Both the row conditions and the extra values use this, so the record's details are decoded for
  // the drive id at most once per activity.
  auto other_drive = [&]() -> const std::pair<PlaceholderValue, std::string>& {
    if (!other) other = q.DriveText(OtherDrive(a));
    return *other;
  };
  auto holds = [&](When w) {
    switch (w) {
      case When::kAlways:
        return true;
      case When::kFolder:
        return a.IsDir;
      case When::kSrcPersonal:
      case When::kDstPersonal:
        return other_drive().second == "personal";
      case When::kDuplicate: {
        const auto c = a.GetCreateCopy();
        // A copy beside its original: "/docs/a.txt" copied to "/docs/a (1).txt" on the same drive
        // compares "/docs/" with "/docs/".
        return c.src_drive_id() == a.DriveID && Folder(c.src_path()) == Folder(a.Path);
      }
      case When::kInTrash:
        return a.root_type == fa::ROOT_TYPE_TRASH;
      case When::kOutOfTrash:
        return a.GetPreviousRootType() == fa::ROOT_TYPE_TRASH;
      case When::kSameFolder:
        // Since the trash rows come first in the table, a move into or out of the trash is not
        // taken for a rename even when the folder is unchanged.
        return Folder(a.Path) == Folder(a.GetPreviousPath());
      case When::kSystemUser:
        return a.UserID == fa::kSystemUserID;
    }
    return false;
  };
  for (const auto& row : kRows) {
    // The condition is tested last because it may look up a drive; rows of another action or
    // sub-action cost nothing.
    if (row.action != a.action || (row.sub && *row.sub != a.SubAction) || !holds(row.when)) continue;
    ActivityLogEvent e{.key = row.key, .title = row.title, .text = row.text, .data = {}};
    // These three are set for each row, and the switch then adds to them or drops what the
    // sentence does not mention.
    Put(e.data, "user", q.UserText(a.UserID));
    Put(e.data, "drive", q.DriveText(a.DriveID).first);
    Put(e.data, "path", {.text = a.Path});
    switch (row.extra) {
      case Extra::kNone:
        break;
      case Extra::kSource:
        Put(e.data, "srcDrive", other_drive().first);
        Put(e.data, "srcPath", {.text = OtherPath(a)});
        break;
      case Extra::kDestination:
        Put(e.data, "dstDrive", other_drive().first);
        Put(e.data, "dstPath", {.text = OtherPath(a)});
        break;
      case Extra::kRename: {
        // The template writes {drive}{folderPath}, so the closing slash goes: "/docs/" becomes
        // "/docs", and "/" becomes "", which renders as just the drive's name.
        std::string_view folder = Folder(a.Path);
        if (!folder.empty()) folder.remove_suffix(1);
        Put(e.data, "srcName", {.text = std::string(Last(a.GetPreviousPath()))});
        Put(e.data, "dstName", {.text = std::string(Last(a.Path))});
        Put(e.data, "folderPath", {.text = std::string(folder)});
        break;
      }
      case Extra::kMovedFrom:
        // Both ends of a plain move lie in the same drive, so only the old path is added; the new
        // one is already in "path".
        Put(e.data, "srcPath", {.text = a.GetPreviousPath()});
        break;
      case Extra::kScheduledSnapshot:
        // The sentence names no user, and a snapshot concerns the whole drive, so neither value is
        // sent.
        Drop(e.data, "user");
        Drop(e.data, "path");
        break;
      case Extra::kSnapshot:
        Drop(e.data, "path");
        break;
    }
    return e;
  }
  return std::nullopt;
}

// Copies the text up to each brace, then the value's text. Inserted values are not scanned again,
// so a file name containing "{user}" stays as it is.
std::string RenderTemplate(const ActivityLogEvent& e) {
  std::string out;
  std::string_view t = e.text;
  while (!t.empty()) {
    const auto open = t.find('{');
    // Without a complete pair of braces the rest is plain text and is appended after the loop.
    if (open == std::string_view::npos) break;
    const auto close = t.find('}', open);
    if (close == std::string_view::npos) break;
    out.append(t.substr(0, open));
    const std::string_view name = t.substr(open + 1, close - open - 1);
    const PlaceholderValue* v = nullptr;
    for (const auto& [k, val] : e.data) {
      if (k == name) v = &val;
    }
    // A name without a value renders as nothing.
    if (v != nullptr) out += v->text;
    t.remove_prefix(close + 1);
  }
  out.append(t);
  return out;
}

ActivityLogAnswer QueryFileActivityLogs(const pellix::Context& ctx, const ActivityLogDeps& d,
                                        const ActivityLogRequest& r) {
  // The caller must manage drives.
  auto caller = d.user ? d.user(r.caller) : pellix::Result<ActivityLogUser>(pellix::Fail(pellix::Error("no identity service")));
  // An unknown caller also ends here, as a 500; the 403 below is for a user who was found but
  // lacks the scope.
  if (!caller) {
    d.log->Error("get user for file activity system log failed: {}", caller.error());
    return Refuse(500, "Internal Server Error");
  }
  if (!caller->manages_drives) return Refuse(403, "Forbidden");
  int page = 100;
  // A limit below 1 counts as absent and leaves 100, while one above the maximum is refused.
  if (r.limit && *r.limit >= 1) {
    if (*r.limit > kMaxActivityLogPage) return Refuse(400, "invalid limit parameter");
    page = static_cast<int>(*r.limit);
  }
  ::fileactivity::FileActivitySysLogQuery query;
  // With a token, the time bounds, keywords and drive come from the token, and those in the
  // request are not read.
  if (!r.next_token.empty()) {
    auto bytes = pellix::strconv::DecodeBase64URL(r.next_token);
    if (!bytes) {
      d.log->Info("decode next token for file activity system log failed: {}", "not URL-safe Base64");
      return Refuse(400, "invalid next token");
    }
    if (!query.ParseFromString(*bytes)) {
      d.log->Info("unmarshal next token for file activity system log failed: {}", "not a query");
      return Refuse(400, "invalid next token");
    }
    // The limit can become the batch size. At 0 no read could count as short, and the loop below
    // would lose its normal end.
    if (query.limit() < 1 || query.limit() > kMaxActivityLogPage) {
      d.log->Info("next token for file activity system log carries page size {}", query.limit());
      return Refuse(400, "invalid next token");
    }
  } else {
    query.set_limit(page);
    if (r.before > 0) *query.mutable_before() = UnixTimeOf(pellix::clock::FromUnix(r.before));
    if (r.after > 0) *query.mutable_after() = UnixTimeOf(pellix::clock::FromUnix(r.after));
    std::vector<std::string> words;
    if (r.keywords) {
      std::string_view rest = *r.keywords;
      // Splits at commas and keeps empty parts: "a,,b" gives "a", "" and "b", and "" gives one
      // empty word. An empty word is found in any sentence, so it filters nothing.
      for (;;) {
        const auto comma = rest.find(',');
        words.emplace_back(rest.substr(0, comma));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    } else {
      words.emplace_back();
    }
    for (const auto& w : words) {
      // Tested before lowering, so the prefix must be in lower case and the drive's name keeps its
      // case. Of several such words, the last sets the drive.
      if (w.starts_with("drive:")) {
        auto id = d.shared_drive_id ? d.shared_drive_id(ctx, w.substr(6)) : pellix::Result<std::optional<std::string>>(std::nullopt);
        if (!id) {
          d.log->Error("get drive for file activity system log failed: {}", id.error());
          return Refuse(500, "Internal Server Error");
        }
        if (!*id) return Refuse(404, "drive not found");
        query.set_drive_id(**id);
        continue;
      }
      // Stored lowered, so a token brings back words ready to compare with the lowered sentence.
      query.add_keywords(Lower(w));
    }
  }
  // Keywords can discard many rows, so a filtered query reads the largest batch to fill its page
  // in fewer reads. Only a query made up entirely of "drive:" words has no keywords.
  const int batch = query.keywords_size() > 0 ? kMaxActivityLogPage : query.limit();
  ActivityQuerier querier(d);
  // The 30 seconds cover all the reads of this request together, not each one.
  auto [qctx, cancel] = pellix::WithTimeout(ctx, std::chrono::seconds(30));
  json::array data;
  bool more = false;
  for (;;) {
    // Rebuilt for each batch, because the rows of the last one have moved the query's before and
    // start_id.
    fa::SysLogQueryOptions o{.DriveID = query.has_drive_id() ? query.drive_id() : std::string(),
                             .StartID = query.start_id(),
                             .Limit = batch};
    if (query.has_before()) o.Before = TimeOf(query.before());
    if (query.has_after()) o.After = TimeOf(query.after());
    auto rows = d.list ? d.list(qctx, o) : pellix::Result<std::vector<FileActivity>>(std::vector<FileActivity>{});
    if (!rows) {
      // When time runs out, the entries found so far are returned with a token, even if there are
      // none, so a long search can go on from the last row seen.
      if (qctx.Done()) {
        d.log->Warn("list file activity system logs got deadline exceeded error, stop the query early: {}", rows.error());
        more = true;
        break;
      }
      d.log->Error("failed to query file activity system logs: {}", rows.error());
      return Refuse(500, "Internal Server Error");
    }
    bool full = false;
    for (const auto& a : *rows) {
      auto e = FileActivityLogEvent(querier, a);
      *query.mutable_before() = UnixTimeOf(a.CreatedAt);
      // The cursor moves for each row looked at, before it is known whether the row is shown, so
      // skipped rows are not read again. Time and id are set together because several rows can
      // share one time.
      query.set_start_id(a.ID);
      if (!e) {
        d.log->Warn("got unsupported file activity for syslog: `{}`",
                    json::serialize(json::object{{"id", a.ID}, {"action", fa::String(a.action)}, {"subAction", a.SubAction},
                                                 {"driveId", a.DriveID}, {"path", a.Path}}));
        continue;
      }
      if (query.keywords_size() > 0) {
        const std::string text = Lower(RenderTemplate(*e));
        bool all = true;
        // All keywords must occur, in any order and anywhere in the sentence, including the user's
        // and drive's names.
        for (const auto& k : query.keywords()) {
          if (text.find(k) == std::string::npos) {
            all = false;
            break;
          }
        }
        if (!all) continue;
      }
      data.push_back(EntryJSON(*e, a));
      // The rest of the batch is left unused. The cursor stands at the entry just added, so the
      // next page begins with the row after it.
      if (static_cast<int>(data.size()) >= page) {
        full = true;
        break;
      }
    }
    if (full) {
      more = true;
      break;
    }
    // Fewer rows than asked for means the log has no more, so no token is given. A full batch
    // calls for another read.
    if (static_cast<int>(rows->size()) < batch) break;
  }
  cancel();
  ActivityLogAnswer answer;
  answer.body["type"] = "collection";
  answer.body["data"] = std::move(data);
  if (more) {
    std::string bytes;
    if (!query.SerializeToString(&bytes)) {
      d.log->Error("marshal query for file activity syslogs failed: {}", "serialisation failed");
      return Refuse(500, "Internal Server Error");
    }
    answer.body["nextToken"] = pellix::strconv::EncodeBase64URL(bytes);
  }
  return answer;
}

}  // namespace tavix::api::systemapi
