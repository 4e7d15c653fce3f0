/*
 * Serves requests that copy, move or delete many paths at once, and measures folders.
 * FileBatchOperation picks the handler; HandleTransfer and HandleDelete read the body with
 * ReadBatch, check drives and permissions for the whole batch, and turn its paths into Items whose
 * run functions hold the per-item checks and the work. BatchRun then runs the items inside the
 * request, or gives them to batches_ when an asyncId was sent. Folder sizes take a separate way
 * through sizer_, with size_jobs_ for background requests. Helpers such as ReadBatch, LoginUser
 * and RefuseLocked have already answered when they report failure, so their caller must just
 * return.
 */
#include "internal/api/filebatch/filebatch.h"


#include <chrono>
#include <map>
#include <set>

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include "internal/api/errors.h"
#include "internal/api/filebatch/answers.h"
#include "internal/api/failures.h"
#include "internal/api/files/files.h"
#include "internal/api/room.h"
#include "internal/api/urlpath.h"
#include "internal/api/wormgate.h"
#include "internal/worm/actions.h"
#include "internal/drivetrash/drivetrash.h"
#include "internal/fileactivity/client.h"
#include "internal/tvpath/drivepath.h"
#include "internal/tvpath/servicepath.h"
#include "pellix/fileio/beneath.h"
#include "pellix/path/path.h"
#include "pkg/osext/accounts.h"
#include "pkg/osext/owner.h"
#include "pkg/osext/readdir.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::filebatch {
namespace {

namespace json = boost::json;
namespace fio = pellix::fileio;

// Batches may list very many paths, hence 8 MiB here against 1 MiB for a drive content copy.
constexpr std::size_t kBodyLimit = 8u << 20;
// The longest a background folder size goes without a progress notice while its walk is running.
constexpr auto kProgressInterval = std::chrono::seconds(5);
// ToErrCode recognises these sentinels by identity, so their wording can change without changing
// the code a client gets.
const pellix::Sentinel kFoundPool{"drive is on a found pool", pellix::Kind::kPermission};
const pellix::Sentinel kSrcNFSIsolated{"source drive is in NFS isolated mode", pellix::Kind::kPermission};
const pellix::Sentinel kDstNFSIsolated{"destination drive is in NFS isolated mode", pellix::Kind::kPermission};

inline constexpr std::string_view kEventFolderSizeProgress = "RESOURCE_FOLDER_SIZE_PROGRESS";
inline constexpr std::string_view kEventFolderSizeCompleted = "RESOURCE_FOLDER_SIZE_COMPLETED";

std::string DataRoot(const drives::Drive& d) { return d.DrivePath()->GetDataPath("").RootDir(); }
std::string TrashRoot(const drives::Drive& d) { return d.DrivePath()->GetTrashPath("").RootDir(); }
// The slash put in front makes "a" and "/a" come out as the same web path.
std::string DataURL(const drives::Drive& d, std::string_view path) {
  return tvpath::URLPath(d.DrivePath()->GetDataPath(pellix::path::Clean("/" + std::string(path))));
}
std::string TrashURL(const drives::Drive& d, std::string_view path) {
  return tvpath::URLPath(d.DrivePath()->GetTrashPath(pellix::path::Clean("/" + std::string(path))));
}
bool IsUSB(const drives::Drive& d) { return d.type == drives::kDriveTypeUSB; }

// A non-blank text member, or nullopt.
std::optional<std::string> Text(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  // Blanks are only tested for, not cut off, because a file name may begin or end with them: " a"
  // stays " a", while "  " counts as missing.
  std::string s(v->as_string());
  if (s.find_first_not_of(" \t\r\n") == std::string::npos) return std::nullopt;
  return s;
}

// `to` is filled for copies and moves alone; ParseEntries guarantees it there, so HandleTransfer
// reads it without a check. An empty task_id means that none was given.
struct Entry {
  batchjobs::Endpoint from;
  std::optional<batchjobs::Endpoint> to;
  std::string task_id;
};

// The "paths" list of a batch body; `with_to` requires a destination on every entry.
pellix::Result<std::vector<Entry>> ParseEntries(std::string_view body, bool with_to) {
  // One unusable entry refuses the whole list, so a batch is never started with part of its paths.
  boost::system::error_code ec;
  json::value v = tvorm::ParseJson(body, ec);
  if (ec || !v.is_object()) return pellix::Failf("body is not a JSON object");
  const auto* paths = v.as_object().if_contains("paths");
  if (!paths || !paths->is_array()) return pellix::Failf("paths is missing");
  std::vector<Entry> out;
  auto endpoint = [](const json::value* e) -> std::optional<batchjobs::Endpoint> {
    if (!e || !e->is_object()) return std::nullopt;
    auto id = Text(e->as_object(), "driveId");
    auto path = Text(e->as_object(), "path");
    if (!id || !path) return std::nullopt;
    return batchjobs::Endpoint{*id, *path};
  };
  for (const auto& p : paths->as_array()) {
    if (!p.is_object()) return pellix::Failf("a path entry is not an object");
    Entry e;
    auto from = endpoint(p.as_object().if_contains("from"));
    if (!from) return pellix::Failf("from needs driveId and path");
    e.from = *from;
    // A deletion does not look at "to" at all; one that is present is ignored, not refused.
    if (with_to) {
      e.to = endpoint(p.as_object().if_contains("to"));
      if (!e.to) return pellix::Failf("to needs driveId and path");
    }
    // A missing taskId, null and "" all mean no id. A number is refused rather than turned into
    // text.
    if (const auto* t = p.as_object().if_contains("taskId")) {
      if (!t->is_string() && !t->is_null()) return pellix::Failf("taskId is not a text");
      if (t->is_string()) e.task_id = std::string(t->as_string());
    }
    out.push_back(std::move(e));
  }
  return out;
}

// Task mode: every entry carries a task id, each id once. Without any it is off.
pellix::Result<bool> TaskMode(const std::vector<Entry>& entries) {
  // Three entries with the ids x, none, y give with = 2 against 3 entries and are refused; x, x
  // fails as a duplicate already in the loop. Three entries without ids, or an empty list, give
  // false.
  std::set<std::string> seen;
  std::size_t with = 0;
  for (const auto& e : entries) {
    if (e.task_id.empty()) continue;
    ++with;
    if (!seen.insert(e.task_id).second) return pellix::Failf("duplicate taskId in request");
  }
  if (with != 0 && with != entries.size()) return pellix::Failf("taskId must be set on all paths or none");
  return with != 0 && with == entries.size();
}

struct BatchBody {
  std::vector<Entry> entries;
  bool task_mode = false;
};

// The body of a batch with its mode; answers 400 and gives nothing when it is unusable.
std::optional<BatchBody> ReadBatch(tree::Context& c, const Aborter& abort, const std::string& async_id, bool with_to) {
  // Whatever fails in here is answered here, so nullopt tells the handler to return without
  // writing anything more.
  auto body = c.Req.ReadAll(kBodyLimit);
  if (!body) {
    abort.AbortWithError(c, 400, "invalid parameters", &body.error());
    return std::nullopt;
  }
  auto entries = ParseEntries(*body, with_to);
  if (!entries) {
    abort.AbortWithError(c, 400, "invalid parameters", &entries.error());
    return std::nullopt;
  }
  BatchBody out{std::move(*entries), false};
  // An empty list is refused for deletions only. A transfer with no paths goes through and, inside
  // the request, ends in a plain 200.
  if (!with_to && out.entries.empty()) {
    abort.AbortWithError(c, 400, "paths is empty", nullptr);
    return std::nullopt;
  }
  // Task ids matter to background batches alone; without an asyncId even duplicates are let
  // through, as nothing is registered under them.
  if (!async_id.empty()) {
    auto mode = TaskMode(out.entries);
    if (!mode) {
      abort.AbortWithError(c, 400, "check batch mode failed", &mode.error());
      return std::nullopt;
    }
    out.task_mode = *mode;
  }
  return out;
}

// Three outcomes: true, false, or nullopt for text that is neither. A missing or empty value is
// false, but "yes" gives nullopt and so a 400. A mistyped override or rename must not quietly run
// the batch with the flag off.
std::optional<bool> StrictBool(const Params& p, std::string_view name) {
  auto it = p.find(std::string(name));
  if (it == p.end() || it->second.empty()) return false;
  static const std::set<std::string, std::less<>> yes{"1", "t", "T", "TRUE", "true", "True"};
  static const std::set<std::string, std::less<>> no{"0", "f", "F", "FALSE", "false", "False"};
  if (yes.contains(it->second)) return true;
  if (no.contains(it->second)) return false;
  return std::nullopt;
}

// The drives of a batch that have a WORM configuration (USB drives never do).
pellix::Result<std::set<std::string>> WormDrives(const pellix::Context& ctx, pellix::database::Service& db,
                                                 const std::map<std::string, drives::Drive>& by_id) {
  std::set<std::string> out;
  for (const auto& [id, d] : by_id) {
    if (IsUSB(d)) continue;
    // One drive whose configuration cannot be read fails the whole set. Otherwise it would look
    // like a drive without retention.
    PX_ASSIGN_OR_RETURN(bool worm, IsWormDrive(ctx, db, id));
    if (worm) out.insert(id);
  }
  return out;
}

// The retention decision for an item of a WORM drive (one of WormDrives): 0 with
// `permanent` set when it may go (for good), or the status that refuses it (423 locked,
// 503 ledger not ready). Other failures of the decision are logged and the item handled
// as on a drive without WORM.
int WormDecision(const pellix::Context& ctx, pellix::database::Service& db, const pellix::logger::Logger& log,
                 const drives::Drive& d, bool trash, const std::string& path, bool* permanent,
                 std::optional<pellix::Error>* refusal) {
  auto info = d.StatFile({.is_trash = trash}, path);
  if (!info) return 0;  // the operation itself reports the missing item
  // The birth time goes along with the inode, since a file system may give the number of a deleted
  // file to a new one.
  auto disp = WormItemGateOfWormDrive(ctx, db, d.id, info->inode, info->is_dir, info->btime);
  if (disp) {
    *permanent = disp->permanent;
    return 0;
  }
  // Each non-zero return has set refusal first; the callers dereference it without checking.
  if (pellix::Is(disp.error(), kWormFileLocked)) {
    *refusal = disp.error();
    return 423;
  }
  if (pellix::Is(disp.error(), kWormStatusUnavailable)) {
    *refusal = disp.error();
    return 503;
  }
  log.Error("worm delete disposition failed for {}, proceeding as non-worm: {}", d.OSPath({.is_trash = trash}, path),
            disp.error());
  return 0;
}

// One item of a batch: what it is, and the work that does it.
struct Item {
  // Registered before the run in task mode, where its task_id is what RunFileTask is called with.
  batchjobs::FileTask task;
  std::string url;  // the item's web path, for its failure
  // Writes a status when it fails and leaves it alone on success, so callers start with 200. It
  // may run long after the request has ended and therefore must own what it uses.
  std::function<batchjobs::FileResult(const pellix::Context&, int* status)> run;
};

batchjobs::FileResult Failed(const std::string& url, pellix::Error err) {
  batchjobs::FileResult r;
  // The code is worked out first, because the next line moves the error away.
  std::string code = ToErrCode(err);
  r.failed.push_back({url, std::move(err), std::move(code)});
  return r;
}

}  // namespace

// The first match wins, so the precise sentinels stand before the broad checks. A refused WORM
// replacement, for example, passes the sentinels here and gets E_WORM_REPLACE_FORBIDDEN from
// CommonFileOpErrCode; a refused link comes after that, and what nothing recognises becomes
// E_UNKNOWN.
std::string ToErrCode(const pellix::Error& err) {
  if (pellix::Is(err, kSrcNFSIsolated)) return "E_SRC_NFS_ISOLATED";
  if (pellix::Is(err, kDstNFSIsolated)) return "E_DST_NFS_ISOLATED";
  if (pellix::Is(err, kFoundPool) || pellix::Is(err, kDriveOnFoundPool)) return "E_POOL_READ_ONLY";
  if (pellix::Is(err, kDestProvisioning)) return "E_DRIVE_PROVISIONING";
  if (pellix::Is(err, kDestEncryptionFailed)) return "E_DEST_ENCRYPTION_FAILED";
  if (pellix::Is(err, pellix::kNotFound)) return "E_NOT_FOUND";
  if (pellix::Is(err, kWormFileLocked)) return std::string(kWormFileLockedCode);
  if (auto code = CommonFileOpErrCode(err)) return *code;
  if (pellix::Is(err, fio::kLinkRefused) || pellix::Is(err, fio::kOutsideRoot)) return "E_SYMLINK_NOT_ALLOWED";
  if (pellix::Is(err, fileops::kInvalidPath)) return "E_INVALID_PATH";
  // A taken destination: the code of its status, as every conflict answer carries it.
  if (pellix::Is(err, fileops::kDestinationExists) || pellix::Is(err, fileops::kNoFreeName)) return StatusToErrorCode(409);
  return "E_UNKNOWN";
}

// Check runs before deps is moved from, which the comma expression guarantees. The later members
// take their logger from abort_ and their hooks from deps_. Members are initialised in the order
// the class declares them, so these two must stay declared ahead of the others.
FileBatch::FileBatch(Deps deps)
    : deps_((pellix::MustHave(deps.Check()), std::move(deps))),
      abort_(deps_.log ? deps_.log : pellix::logger::Discard()),
      sizer_([&] {
        auto o = deps_.folder_size;
        if (!o.log) o.log = abort_.log();
        return o;
      }()),
      batches_({.notify = deps_.notify, .log = abort_.log()}),
      size_jobs_({.notify = deps_.notify, .log = abort_.log()}),
      legacy_({.notify = deps_.notify, .log = abort_.log()}) {
  // A lookup passed in by the creator is kept; only without one are the host's account files read.
  if (!deps_.uid_of) {
    // The host's accounts, where the drives' owners are: the same file the listings read
    // names from.
    deps_.uid_of = [accounts = std::make_shared<const osext::AccountFiles>(tvpath::HostRoot())](
                       const std::string& name) -> std::optional<uid_t> {
      // An unknown name is no error: Transfer then sets no owner, and a deletion is recorded with
      // an empty deleted_by.
      auto account = accounts->UserByName(name);
      if (!account) return std::nullopt;
      return account->uid;
    };
  }
}

// Background work holds this object's address and that of its registries, so it is stopped before
// the members go.
FileBatch::~FileBatch() { Stop(); }

// Starts one background step under the caller's asyncId and reports its end to the user. The
// status returned by step is the whole result, and it appears in the notification only when it is
// not 200.
pellix::Status FileBatch::StartAsync(const std::string& async_id, const std::string& user_id,
                                     std::function<int(const pellix::Context&)> step) {
  // The step keeps the registry's address rather than the FileBatch, as it needs nothing else for
  // the notification.
  batchjobs::Registry* r = &batches_;
  return batches_.Start(async_id, user_id, {}, [r, async_id, user_id, step = std::move(step)](const pellix::Context& ctx) {
    const int status = step(ctx);
    boost::json::object data{{"asyncID", async_id}};
    if (status != 200) data["errorStatusCode"] = status;
    r->Notify({user_id, std::string(batchjobs::kEventOpCompleted), std::move(data)});
  });
}

// The size jobs wait on walks of sizer_, so they are stopped before it.
void FileBatch::Stop() {
  legacy_.Stop();
  size_jobs_.Stop();
  batches_.Stop();
  sizer_.Stop();
}

// Must be called on an object already owned by a shared_ptr; shared_from_this throws otherwise.
// The returned handlers then share that ownership.
Handlers FileBatch::Routes() {
  // The handlers hold the object: a request still being served keeps it alive.
  auto bind = [self = shared_from_this()](void (FileBatch::*fn)(tree::Context&)) {
    return tree::HandlerFunc([self, fn](tree::Context& c) { ((*self).*fn)(c); });
  };
  return {
      {{"files", "FileBatchOperation"}, bind(&FileBatch::FileBatchOperation)},
      {{"files", "ListFileBatchOperations"}, bind(&FileBatch::ListFileBatchOperations)},
      {{"files", "CancelFileBatchOperations"}, bind(&FileBatch::CancelFileBatchOperations)},
      {{"files", "CancelFileOperation"}, bind(&FileBatch::CancelFileOperation)},
      {{"files", "GetFolderSize"}, bind(&FileBatch::GetFolderSize)},
      {{"files", "DriveContentCopy"}, bind(&FileBatch::DriveContentCopy)},
      {{"files", "ListDriveContentCopyOperations"}, bind(&FileBatch::ListDriveContentCopyOperations)},
      {{"files", "getDriveContentCopyErrorList"}, bind(&FileBatch::GetDriveContentCopyErrorList)},
      {{"files", "CopySnapshotItems"}, bind(&FileBatch::CopySnapshotItems)},
  };
}

// Does one copy or move and then tells everyone concerned: ACL follow-up, thumbnails, listeners,
// space figures, activity log. Nothing is announced after a failure. Quota, locks and retention
// are not looked at here; callers check those first.
Transferred FileBatch::Transfer(const pellix::Context& ctx, fileops::Action action, const std::string& user_name,
                                const drives::Drive& from, std::string_view from_path, const drives::Drive& to,
                                std::string_view to_path, bool override, bool rename,
                                const std::string& user_id) const {
  // New entries belong to the user, or to the daemon's account on a drive whose file
  // system keeps no owners.
  std::optional<uid_t> owner;
  if (!to.file_owner_not_supported) owner = deps_.uid_of(user_name);
  fileops::Place src{DataRoot(from), std::string(from_path), fileops::Area::kData};
  fileops::Place dst{DataRoot(to), std::string(to_path), fileops::Area::kData};
  // A copy the room ledger counts is written byte by byte: the destination's quota is
  // charged what it holds when it is written.
  auto done = fileops::Transfer(ctx, action, src, dst,
                                {.override = override, .rename = rename, .owner = owner,
                                 .share_extents = !deps_.room || IsUSB(to)});
  if (!done) {
    // Taken before the error is moved into the wrapped one.
    const int status = fileops::HTTPStatus(done.error());
    return {{}, status, pellix::Wrap(std::move(done).error(), "move file failed")};
  }
  if (deps_.acl_follow_up) deps_.acl_follow_up(ctx, to, *done);
  // A copy leaves the source and its thumbnail where they are, so there is nothing to move. The
  // path comes from the result, not from to_path, because with rename the entry may have ended up
  // under another name.
  if (action == fileops::Action::kMove && deps_.thumbnail_moved) {
    deps_.thumbnail_moved(from.DrivePath()->GetDataPath(from_path), to.DrivePath()->GetDataPath(done->path));
  }
  {
    // The people of both drives hear of it: an entry made by a copy, an entry moved; the
    // space figures of the drive that took it, and of the one it left when that differs.
    const std::string src_full = from.OSPath({}, from_path), dst_full = to.OSPath({}, done->path);
    if (action == fileops::Action::kMove) {
      if (deps_.resource_updated) deps_.resource_updated(src_full, dst_full);
    } else if (deps_.resource_created) {
      deps_.resource_created(dst_full);
    }
    if (deps_.storage_changed) {
      deps_.storage_changed(dst_full);
      // A move from drive A to drive B changes the figures of both. A copy, or a move within A,
      // changes one drive, which the line above has already reported.
      if (action == fileops::Action::kMove && from.id != to.id) deps_.storage_changed(src_full);
    }
  }
  // Without a user id nothing enters the activity log, as there would be nobody to name in the
  // entry.
  if (deps_.activity && !user_id.empty()) {
    const std::string src_full = from.OSPath({}, from_path), dst_full = to.OSPath({}, done->path);
    if (action == fileops::Action::kMove) {
      deps_.activity->ReportMove(user_id, src_full, dst_full);
    } else {
      deps_.activity->ReportCopy(user_id, src_full, dst_full);
    }
  }
  return {DataURL(to, done->path), 200, std::nullopt};
}

// Reserves space in the destination for one item. An empty hold means that there is nothing to
// count, and a failure is either lack of room or an error on the way; callers tell the two apart
// with IsNoRoom.
pellix::Result<room::Hold> FileBatch::HoldTransferRoom(const pellix::Context& ctx, fileops::Action action,
                                                       const drives::Drive& from, std::string_view from_path,
                                                       const drives::Drive& to) const {
  // A move inside one drive brings nothing new; USB drives keep no quota.
  if (!deps_.room || IsUSB(to) || (action == fileops::Action::kMove && from.id == to.id)) return room::Hold();
  // The source is walked to learn its size, so a large folder costs a full pass before its copy
  // begins.
  auto size = fileops::Size(ctx, {DataRoot(from), std::string(from_path), fileops::Area::kData});
  if (!size) {
    // A source that is missing or refused is reported by the transfer itself.
    if (pellix::Is(size.error(), pellix::kNotFound) || pellix::Is(size.error(), fio::kLinkRefused) ||
        pellix::Is(size.error(), fio::kOutsideRoot)) {
      return room::Hold();
    }
    return pellix::Fail(pellix::Wrap(std::move(size).error(), "get file size failed"));
  }
  auto held = HoldRoom(ctx, *deps_.room, to.DrivePath()->String(), *size);
  // Lack of room is handed on as it came, for the caller to turn into 507. Other failures get the
  // context of the quota check and become 500.
  if (!held && !IsNoRoom(held.error())) {
    return pellix::Fail(pellix::Wrap(std::move(held).error(), "check quota failed"));
  }
  return held;
}

// Answers 401 itself when the request names no user; nullopt means that the caller has to return.
std::optional<std::string> FileBatch::LoginUser(tree::Context& c) const {
  std::string user = GetUserID(c.Req);
  if (!user.empty()) return user;
  pellix::Error cause("missing login user");
  abort_.AbortWithInternalError(c, 401, "missing login user", &cause);
  return std::nullopt;
}

void FileBatch::FileBatchOperation(tree::Context& c) {
  auto params = ParamsOf(c.Req);
  auto override = StrictBool(params, "override");
  auto rename = StrictBool(params, "rename");
  // Checked for every action, so a deletion with a malformed override is refused as well, although
  // it does not use the flag.
  if (!override || !rename) return abort_.AbortWithError(c, 400, "invalid query parameters", nullptr);
  const std::string async_id = params.contains("asyncId") ? params["asyncId"] : "";
  if (!async_id.empty() && !tvorm::ParseUuid(async_id)) return abort_.AbortWithError(c, 400, "invalid asyncId", nullptr);
  const std::string action = params["action"];
  const std::string ui_action = params["uiAction"];
  if (action == "copy") return HandleTransfer(c, *override, *rename, async_id, action, ui_action, fileops::Action::kCopy);
  // A rename is a move whose source and destination share a folder or drive; the name the caller
  // used is still passed on and shown with the task.
  if (action == "move" || action == "rename") {
    return HandleTransfer(c, *override, *rename, async_id, action, ui_action, fileops::Action::kMove);
  }
  if (action == "delete") return HandleDelete(c, async_id, action, ui_action, false);
  if (action == "delete-trash") return HandleDelete(c, async_id, action, ui_action, true);
  // The retention actions run inside the request; the other parameters do not apply.
  if (action == "lock") return HandleBatchWorm(c, worm::ActionKind::kLock);
  if (action == "extend-retention") return HandleBatchWorm(c, worm::ActionKind::kExtend);
  if (action == "convert-immutable") return HandleBatchWorm(c, worm::ActionKind::kConvert);
  abort_.AbortWithError(c, 400, "invalid action", nullptr);
}

namespace {

// Runs the items of a batch inside the request, or starts them in the background:
// one task each in task mode, or together with one completion notification.
struct BatchRun {
  // Belongs to the request and ends with it. The background part must not touch it, which is why
  // Go copies what it needs into locals.
  tree::Context& c;
  const Aborter& abort;
  batchjobs::Registry& reg;
  std::string user_id;
  std::string async_id;
  bool task_mode = false;
  std::string failed_msg;  // "batch operation failed", "batch delete failed"
  std::vector<Item> items;
  std::vector<batchjobs::FileResult> pre_failed;  // failures found before the run (counted in the total)
  // Runs parallel to pre_failed, one status for each entry there. Sync pairs results and statuses
  // by index, so both have to grow together.
  std::vector<int> pre_status;

  // Consumes the items: they are moved out, so one BatchRun is good for one call.
  void Go() {
    if (async_id.empty()) return Sync();
    std::vector<batchjobs::FileTask> tasks;
    // The tasks are copied while items is still whole; the move below empties it.
    if (task_mode) {
      for (const auto& i : items) tasks.push_back(i.task);
    }
    // Shared pointers keep the job function copyable and cheap to copy, however many items it
    // carries.
    auto shared = std::make_shared<std::vector<Item>>(std::move(items));
    auto pre = std::make_shared<std::vector<batchjobs::FileResult>>(std::move(pre_failed));
    batchjobs::Registry* r = &reg;
    const std::string user = user_id, op = async_id;
    const bool per_task = task_mode;
    const auto* log = &abort.log();
    auto st = reg.Start(op, user, std::move(tasks), [r, shared, pre, user, op, per_task, log](const pellix::Context& ctx) {
      batchjobs::FileResult all;
      for (const auto& p : *pre) all.failed.insert(all.failed.end(), p.failed.begin(), p.failed.end());
      for (const auto& item : *shared) {
        // Cancelling takes effect between items. Those already done stay done, and no completion
        // notice is sent.
        if (ctx.Done()) {
          (*log)->Warn("resource batch operations got canceled");
          return;
        }
        // In task mode each item reports through its own task, so its result is not gathered for
        // the common notice.
        if (per_task) {
          r->RunFileTask(ctx, user, op, item.task.task_id, [&](const pellix::Context& tctx) {
            int status = 200;
            return item.run(tctx, &status);
          });
          continue;
        }
        int status = 200;
        // In the background the status has no reader: the failures carry their error codes, and
        // there is no HTTP answer to give it to.
        auto got = item.run(ctx, &status);
        all.failed.insert(all.failed.end(), got.failed.begin(), got.failed.end());
        all.succeeded.insert(all.succeeded.end(), got.succeeded.begin(), got.succeeded.end());
      }
      // A batch cancelled during its last item passes the check at the top of the loop, so it is
      // looked at once more before success is announced.
      if (per_task || ctx.Done()) return;
      // The total counts what failed before the run too: 3 items and 1 unreadable trash are
      // reported as 4.
      r->Notify({user, std::string(batchjobs::kEventBatchCompleted),
                 batchjobs::BatchCompletedData(op, static_cast<std::int64_t>(shared->size() + pre->size()), all)});
    });
    if (st) return c.JSON(202, nullptr);
    if (pellix::Is(st.error(), batchjobs::kAlreadyExists)) {
      return abort.AbortWithError(c, 409, "operation already exists", &st.error());
    }
    if (pellix::Is(st.error(), batchjobs::kBusy)) return abort.AbortWithError(c, 429, "too many running operations", &st.error());
    abort.AbortWithInternalError(c, 500, "start batch operation", &st.error());
  }

  // Runs all items even when some fail, then makes one answer of the results. The failures found
  // beforehand come first, so they also come first in the choice of status.
  void Sync() {
    std::vector<batchjobs::FileResult> results = std::move(pre_failed);
    std::vector<int> statuses = std::move(pre_status);
    for (const auto& item : items) {
      // Items finished by then stay finished; the 408 does not say how many there were.
      if (c.Req.ctx.Done()) {
        abort.log()->Warn("resource batch operations got canceled");
        return c.JSON(408, nullptr);
      }
      int status = 200;
      results.push_back(item.run(c.Req.ctx, &status));
      statuses.push_back(status);
    }
    std::size_t failed = 0;
    const batchjobs::FileResult* first = nullptr;
    int first_status = 0;
    std::vector<pellix::Error> errs;
    for (std::size_t i = 0; i < results.size(); ++i) {
      if (results[i].failed.empty()) continue;
      ++failed;
      for (const auto& f : results[i].failed) {
        if (f.err) errs.push_back(*f.err);
      }
      if (!first) {
        first = &results[i];
        first_status = statuses[i];
      }
    }
    // An empty result list lands here too, as with a transfer without paths.
    if (failed == 0) return c.JSON(200, nullptr);
    // With 3 results of which 1 failed the answer is 207 with totalCnt 3 and failedCnt 1. When all
    // 3 failed, the first one's status is used for the whole batch.
    if (failed < results.size()) {
      return c.JSON(207, json::object{{"totalCnt", results.size()}, {"failedCnt", failed}});
    }
    pellix::Error cause = errs.empty() ? pellix::Error(failed_msg) : pellix::Join(errs);
    // A single item can give its precise error code to the answer. Several may have failed for
    // different reasons, so they share just the status and the joined cause.
    if (results.size() == 1) {
      return abort.AbortWithErrorCode(c, first_status, first->failed.front().error_code, failed_msg, &cause);
    }
    abort.AbortWithError(c, first_status, failed_msg, &cause);
  }
};

}  // namespace

// True means go on; false means that the refusal has been written. Without filters no drive counts
// as locked.
bool FileBatch::RefuseLocked(tree::Context& c, const std::vector<std::string>& drive_ids) const {
  if (!deps_.filters) return true;
  for (const auto& id : drive_ids) {
    auto locked = deps_.filters->DriveLocked(c.Req.ctx, id);
    if (!locked) {
      abort_.AbortWithInternalError(c, 500, "check drive locked failed", &locked.error());
      return false;
    }
    if (*locked) {
      pellix::Error cause(fmt::format("drive {} is locked", id));
      abort_.AbortWithErrorCode(c, 423, "E_DRIVE_LOCKED", "drive is locked", &cause);
      return false;
    }
  }
  return true;
}

// Checks everything that concerns whole drives first, where a failure refuses the batch.
// Isolation, found pools, retention and room are left to the items, where a failure costs only the
// item concerned and can end in a 207.
void FileBatch::HandleTransfer(tree::Context& c, bool override, bool rename, const std::string& async_id,
                               const std::string& action, const std::string& ui_action, fileops::Action op) {
  auto batch = ReadBatch(c, abort_, async_id, true);
  if (!batch) return;
  const auto* entries = &batch->entries;
  const bool task_mode = batch->task_mode;
  std::vector<std::string> ids;
  for (const auto& e : *entries) {
    for (const auto* id : {&e.from.drive_id, &e.to->drive_id}) {
      // Each drive is asked for once, however many paths name it.
      if (std::find(ids.begin(), ids.end(), *id) == ids.end()) ids.push_back(*id);
    }
  }
  std::map<std::string, drives::Drive> by_id;
  if (!ids.empty()) {
    auto listed = deps_.drives->ListDrivesByIDs(c.Req.ctx, ids);
    if (!listed) return abort_.AbortWithInternalError(c, 500, "list drives by ids failed", &listed.error());
    for (auto& d : *listed) by_id[d.id] = std::move(d);
  }
  const auto login = LoginUser(c);
  if (!login) return;
  const std::string user_id = *login;
  auto owner = deps_.identity_owner ? deps_.identity_owner(user_id) : pellix::Result<bool>(false);
  if (!owner) return abort_.AbortWithInternalError(c, 500, "check source drive permission failed", &owner.error());
  const bool is_move = op == fileops::Action::kMove;
  // Serves twice: its keys mark the drive pairs already checked, its values say whether the pair
  // touches a found pool. A thousand paths from A to B thus cost one round of permission checks.
  std::map<std::pair<std::string, std::string>, bool> found_pool;
  for (const auto& e : *entries) {
    const auto key = std::make_pair(e.from.drive_id, e.to->drive_id);
    if (found_pool.contains(key)) continue;
    auto src = by_id.find(e.from.drive_id);
    if (src == by_id.end()) {
      pellix::Error cause(fmt::format("source drive '{}' not found", e.from.drive_id));
      return abort_.AbortWithError(c, 400, "invalid source drive", &cause);
    }
    auto dst = by_id.find(e.to->drive_id);
    if (dst == by_id.end()) {
      pellix::Error cause(fmt::format("destination drive '{}' not found", e.to->drive_id));
      return abort_.AbortWithError(c, 400, "invalid destination drive", &cause);
    }
    const auto& s = src->second;
    const auto& d = dst->second;
    const bool same = s.id == d.id;
    // USB drives take part in member and group roles as shared drives do.
    const bool src_roles = s.IsSharedDrive() || IsUSB(s);
    // Moving from shared drive A to B needs view and delete on A and upload on B. Copying inside A
    // needs view and edit there and nothing more; inside a personal drive view is enough.
    std::vector<model::Permission> src_perms{model::kPermissionViewFiles};
    if (same && !s.IsPersonalDrive()) src_perms.push_back(model::kPermissionEditFiles);
    if (!same && src_roles && is_move) src_perms.push_back(model::kPermissionDeleteFiles);
    std::vector<model::Permission> dst_perms;
    if (!same && (d.IsSharedDrive() || IsUSB(d) || d.IsPersonalDrive())) dst_perms.push_back(model::kPermissionUploadFiles);
    auto ok = deps_.drives->CheckUserPermission(c.Req.ctx, user_id, s.id, *owner, src_perms);
    if (!ok) return abort_.AbortWithInternalError(c, 500, "check source drive permission failed", &ok.error());
    if (!*ok) return abort_.AbortWithError(c, 403, "missing source drive permission", nullptr);
    if (!dst_perms.empty()) {
      ok = deps_.drives->CheckUserPermission(c.Req.ctx, user_id, d.id, *owner, dst_perms);
      if (!ok) return abort_.AbortWithInternalError(c, 500, "check destination drive permission failed", &ok.error());
      if (!*ok) return abort_.AbortWithError(c, 403, "missing destination drive permission", nullptr);
    }
    // A copy only reads its source, so the destination alone matters; a move takes from the source
    // and adds it to the list.
    std::vector<std::string> guarded{d.id};
    if (is_move) guarded.push_back(s.id);
    // Unlike the pool check, this covers the source of a copy as well.
    if (!RefuseLocked(c, same ? std::vector<std::string>{s.id} : std::vector<std::string>{s.id, d.id})) return;
    found_pool[key] = deps_.filters && deps_.filters->CheckSharedDrivesOnFoundPoolByIDs(c.Req.ctx, guarded);
  }
  auto user_name = UserName(c.Req.ctx, user_id);
  if (!user_name) return abort_.AbortWithInternalError(c, 500, "get username by id failed", &user_name.error());
  auto worm = WormDrives(c.Req.ctx, *deps_.db, by_id);
  if (!worm) return abort_.AbortWithInternalError(c, 500, "check worm config failed", &worm.error());

  BatchRun run{c, abort_, batches_, user_id, async_id, task_mode, "batch operation failed"};
  for (const auto& e : *entries) {
    // Copies, because the item may run after by_id is gone. The lookup finds both drives, as the
    // loop above refused unknown ids.
    const drives::Drive s = by_id[e.from.drive_id];
    const drives::Drive d = by_id[e.to->drive_id];
    Item item;
    item.url = DataURL(s, e.from.path);
    // A path that cannot be examined simply counts as no folder here; the transfer will report
    // what is wrong with it.
    auto info = s.StatFile({}, e.from.path);
    item.task = {.task_id = e.task_id, .async_id = async_id, .action = action, .ui_action = ui_action,
                 .override = override, .rename = rename, .from = e.from, .to = e.to,
                 .is_dir = info && info->is_dir, .user_id = user_id};
    const bool on_found_pool = found_pool[{s.id, d.id}];
    // A move takes the item out of its drive; an override replaces what the destination holds.
    const bool worm_source = is_move && worm->contains(s.id);
    const bool worm_replace = override && worm->contains(d.id);
    // The checks sit inside the function, so a background item meets the state of its file at the
    // moment it runs, not at the time of the request. The drive records and the pool answer are
    // those of the request.
    item.run = [this, s, d, e, op, on_found_pool, worm_source, worm_replace, override, rename, name = *user_name,
                url = item.url, user_id](const pellix::Context& ctx, int* status) {
      auto fail = [&](int st, pellix::Error err) {
        *status = st;
        return Failed(url, std::move(err));
      };
      if (s.IsSharedDrive() && s.nfs_isolated) return fail(403, pellix::Error(kSrcNFSIsolated));
      if (d.IsSharedDrive() && d.nfs_isolated) return fail(403, pellix::Error(kDstNFSIsolated));
      if (on_found_pool) return fail(403, pellix::Error(kFoundPool));
      if (worm_source) {
        // A move asks only whether the item may leave; the permanent flag is of interest to
        // deletions.
        bool permanent = false;
        std::optional<pellix::Error> refusal;
        if (int st = WormDecision(ctx, *deps_.db, *abort_.log(), s, false, e.from.path, &permanent, &refusal); st != 0)
          return fail(st, *refusal);
      }
      // Decided by the flag and the drive alone: with override set, the item is refused even if
      // nothing exists at its destination.
      if (worm_replace) return fail(403, pellix::Error(kWormReplaceForbidden));
      // The room is held until the item is in place: writers into the drive at once never
      // pass its quota between their checks and their ends.
      auto room = HoldTransferRoom(ctx, op, s, e.from.path, d);
      if (!room) {
        // Too little room is the caller's to solve and gets 507; a size or quota that could not be
        // determined gives 500.
        if (IsNoRoom(room.error())) {
          return fail(507, pellix::Wrap(std::move(room).error(), "destination drive has no enough space"));
        }
        return fail(500, std::move(room).error());
      }
      auto done = Transfer(ctx, op, name, s, e.from.path, d, e.to->path, override, rename, user_id);
      if (done.err) {
        room->End(0);  // a failed transfer leaves nothing of its own behind
        return fail(done.status, *done.err);
      }
      batchjobs::FileResult r;
      r.succeeded.push_back({url, done.dst_url});
      return r;
    };
    run.items.push_back(std::move(item));
  }
  run.Go();
}

// The query has three outcomes: an error, no row, or a name. The cast makes an id that is not a
// UUID a query error, while a well-formed unknown id gives kNotFound.
pellix::Result<std::string> FileBatch::UserName(const pellix::Context& ctx, const std::string& user_id) const {
  auto row = deps_.db->QueryRow(ctx, "SELECT username FROM users WHERE id = $1::uuid", user_id);
  if (!row) return pellix::Fail(std::move(row).error());
  if (!row->has_value()) return pellix::Fail(pellix::Error(pellix::kNotFound, "user not found"));
  return std::string((**row)[0].Text());
}

// Deletes from the drives' data or, with trash set, from their trash. All drives are found,
// permitted and unlocked before the first item is made, so a refusal at this stage leaves all the
// files in place.
void FileBatch::HandleDelete(tree::Context& c, const std::string& async_id, const std::string& /*action*/,
                             const std::string& ui_action, bool trash) {
  // Comes before the body is read. Without the hook, storage counts as ready.
  if (deps_.storage_ready && !deps_.storage_ready()) {
    pellix::Error cause("storage is not ready");
    return abort_.AbortWithInternalError(c, 503, "storage not ready", &cause);
  }
  auto batch = ReadBatch(c, abort_, async_id, false);
  if (!batch) return;
  const auto* entries = &batch->entries;
  const bool task_mode = batch->task_mode;
  std::vector<std::string> ids;
  for (const auto& e : *entries) {
    if (std::find(ids.begin(), ids.end(), e.from.drive_id) == ids.end()) ids.push_back(e.from.drive_id);
  }
  auto listed = deps_.drives->ListDrivesByIDs(c.Req.ctx, ids);
  if (!listed) return abort_.AbortWithInternalError(c, 500, "list drives by ids failed", &listed.error());
  std::map<std::string, drives::Drive> by_id;
  for (auto& d : *listed) by_id[d.id] = std::move(d);
  const auto login = LoginUser(c);
  if (!login) return;
  const std::string user_id = *login;
  for (const auto& e : *entries) {
    auto it = by_id.find(e.from.drive_id);
    if (it == by_id.end()) return abort_.AbortWithError(c, 400, fmt::format("drive '{}' not found", e.from.drive_id), nullptr);
    // The whole list is checked for this first, so a USB drive named last still stops the batch
    // before anything is deleted.
    if (trash && IsUSB(it->second)) {
      return abort_.AbortWithError(c, 400, fmt::format("USB drive '{}' has no trashcan", e.from.drive_id), nullptr);
    }
  }
  auto owner = deps_.identity_owner ? deps_.identity_owner(user_id) : pellix::Result<bool>(false);
  if (!owner) return abort_.AbortWithInternalError(c, 500, "check drive permission failed", &owner.error());
  // Goes over the drives, not the paths, so each drive is checked once. They come in order of id,
  // which decides the drive named in the refusal.
  for (const auto& [id, d] : by_id) {
    model::Permission perms[] = {model::kPermissionDeleteFiles};
    auto ok = deps_.drives->CheckUserPermission(c.Req.ctx, user_id, id, *owner, perms);
    if (!ok) return abort_.AbortWithError(c, 500, fmt::format("check drive permission failed: {}", ok.error()), nullptr);
    if (!*ok) return abort_.AbortWithError(c, 403, fmt::format("missing delete permission for drive '{}'", id), nullptr);
    if (!RefuseLocked(c, {id})) return;
  }
  if (deps_.filters && deps_.filters->CheckSharedDrivesOnFoundPoolByIDs(c.Req.ctx, ids)) {
    pellix::Error cause("drive is on a found pool");
    return abort_.AbortWithErrorCode(c, 403, "E_POOL_READ_ONLY", "Forbidden", &cause);
  }
  auto user_name = UserName(c.Req.ctx, user_id);
  if (!user_name) return abort_.AbortWithInternalError(c, 500, "get username by id failed", &user_name.error());
  std::string deleted_by;
  // The numeric id is what gets recorded with a trashed item; it stays empty when the account is
  // unknown.
  if (auto uid = deps_.uid_of(*user_name)) deleted_by = std::to_string(*uid);
  auto worm = WormDrives(c.Req.ctx, *deps_.db, by_id);
  if (!worm) return abort_.AbortWithInternalError(c, 500, "check worm config failed", &worm.error());
  // While the ledger of one of its retention drives is rebuilt the whole batch waits: none
  // of its items is touched, on that drive or any other.
  for (const auto& id : *worm) {
    // Parsing and printing the id again brings it into one spelling for the ledger lookup. An id
    // that does not parse counts as not ready.
    auto uuid = tvorm::ParseUuid(id);
    if (uuid && WormLedgerReady(tvorm::ToString(*uuid))) continue;
    pellix::Error cause(fmt::format("drive {}: worm ledger not ready", id));
    return abort_.AbortWithError(c, 503, "worm status unavailable, try again later", &cause);
  }

  BatchRun run{c, abort_, batches_, user_id, async_id, task_mode, "batch delete failed"};
  // Builds the item for one path. The path is separate from the entry because an entry naming the
  // trash root stands for many paths.
  auto add = [&](const drives::Drive& d, const std::string& path, const Entry& e) {
    Item item;
    item.url = trash ? TrashURL(d, path) : DataURL(d, path);
    auto info = d.StatFile({.is_trash = trash}, path);
    item.task = {.task_id = e.task_id, .async_id = async_id, .action = trash ? "delete-trash" : "delete",
                 .ui_action = ui_action, .from = e.from, .is_dir = info && info->is_dir, .user_id = user_id};
    const bool worm_drive = worm->contains(d.id);
    // The hooks and services are captured one by one instead of through this object.
    item.run = [d, path, trash, deleted_by, worm_drive, url = item.url, removed = deps_.trash_removed,
                activity = deps_.activity, user_id, is_dir = item.task.is_dir, db = deps_.db,
                thumb_moved = deps_.thumbnail_moved, thumb_removed = deps_.thumbnail_removed, trashed = deps_.trashed,
                deleted = deps_.resource_deleted, storage = deps_.storage_changed, room = deps_.room,
                log = abort_.log()](const pellix::Context& ctx, int* status) {
      auto fail = [&](int st, pellix::Error err) {
        *status = st;
        return Failed(url, std::move(err));
      };
      // A cancelled item is marked 499 and touches nothing.
      if (auto st = ctx.Check(); !st) return fail(499, st.error());
      // Compared in cleaned form, so other spellings of the root are caught too. The root of a
      // trash does not get this far: the loop below replaces it by its entries.
      if (pellix::path::Clean("/" + path) == "/") {
        return fail(403, pellix::Error(fileops::kInvalidPath, "the drive's root cannot be deleted"));
      }
      // On a WORM drive a locked item stays; any other goes for good, not into the trash.
      bool permanent = false;
      if (worm_drive) {
        std::optional<pellix::Error> refusal;
        if (int st = WormDecision(ctx, *db, *log, d, trash, path, &permanent, &refusal); st != 0) return fail(st, *refusal);
      }
      batchjobs::FileResult r;
      // The trash is used only for an item of the data area, on a drive that has a trash, and only
      // if retention does not demand a final removal.
      if (!trash && !IsUSB(d) && !permanent) {
        // Can end in three ways: an error, the item moved into the trash, or the item removed at
        // once with a reason. The last one leaves this block and shares the steps after a final
        // removal.
        auto done = drivetrash::TrashOrRemove(d, path, {deleted_by, drivetrash::DeletedFrom(d, path)});
        // Here the removal itself failed, so the error is not labelled as a failed move to the
        // trash.
        if (!done && pellix::Is(done.error(), drivetrash::kRemoveFailed)) {
          return fail(fileops::HTTPStatus(done.error()), std::move(done).error());
        }
        if (!done) return fail(fileops::HTTPStatus(done.error()), pellix::Wrap(done.error(), "move to trashcan"));
        // The item still takes up space, so no room is given back and no permanent deletion is
        // reported. The thumbnail follows it into the trash, and the result names its new place.
        if (const auto& moved = done->moved) {
          if (trashed) trashed(ctx, d, path, moved->trash_path);
          if (activity) activity->ReportMove(user_id, d.OSPath({}, path), d.OSPath({.is_trash = true}, moved->trash_path));
          if (thumb_moved) thumb_moved(d.DrivePath()->GetDataPath(path), d.DrivePath()->GetTrashPath(moved->trash_path));
          r.succeeded.push_back({url, TrashURL(d, moved->trash_path)});
          return r;
        }
        log->Info("{} removed at once from drive {}: {}", path, d.id, *done->removed_because);
      } else {
        // For good: an item of a trash, of a USB drive (which has none), or one a WORM
        // drive lets go.
        fileops::Place place{trash ? TrashRoot(d) : DataRoot(d), path, trash ? fileops::Area::kTrash : fileops::Area::kData};
        if (auto rm = fileops::Remove(place); !rm) return fail(fileops::HTTPStatus(rm.error()), rm.error());
      }
      // The room it freed is the next writer's.
      if (room && !IsUSB(d)) room->Changed(d.DrivePath()->String());
      if (thumb_removed) thumb_removed(trash ? d.DrivePath()->GetTrashPath(path) : d.DrivePath()->GetDataPath(path), is_dir);
      if (!trash && deleted) deleted(d, path, user_id);
      if (storage) storage(d.OSPath({.is_trash = trash}, "/"));
      if (activity) activity->ReportPermanentDelete(user_id, d.OSPath({.is_trash = trash}, path), is_dir);
      // Published for items leaving the trash of a shared drive; other drives and deletions from
      // the data area send no such event.
      if (trash && removed && d.IsSharedDrive()) {
        if (auto id = tvorm::ParseUuid(d.id)) removed->Publish(model::NewTrashRemovedEvent(*id, path));
      }
      r.succeeded.push_back({url, ""});
      return r;
    };
    run.items.push_back(std::move(item));
  };
  for (const auto& e : *entries) {
    // The drive is known to exist, since unknown ids were refused above, so the lookup adds no
    // empty one.
    const drives::Drive& d = by_id[e.from.drive_id];
    const std::string clean = pellix::path::Clean("/" + e.from.path);
    if (trash && clean == "/") {
      // The trash root: every entry of the trash, the trash folder itself kept.
      std::vector<std::string> names;
      // The names are collected now, so entries that reach the trash after this point are not part
      // of the batch.
      auto st = osext::ReadDir(c.Req.ctx, TrashRoot(d), [&](const osext::DirEntry& de) {
        names.push_back(de.name);
        return true;
      });
      // A trash folder that does not exist is an empty trash: it adds no items and no failure.
      if (!st && !pellix::Is(st.error(), pellix::kNotFound)) {
        abort_.log()->Error("list trashcan dir failed for drive {}: {}", d.id, st.error());
        // An unreadable trash becomes a failed result with its own status, and the other entries
        // of the batch still run.
        run.pre_failed.push_back(Failed(TrashURL(d, "/"), pellix::Wrap(st.error(), "list trashcan dir failed")));
        run.pre_status.push_back(500);
        continue;
      }
      for (const auto& n : names) add(d, "/" + n, e);
      continue;
    }
    add(d, e.from.path, e);
  }
  run.Go();
}

void FileBatch::ListFileBatchOperations(tree::Context& c) {
  auto params = ParamsOf(c.Req);
  // A missing status reads as empty and is refused as well; no other state can be listed.
  if (params["status"] != "in_progress") return abort_.AbortWithError(c, 400, "unsupported status", nullptr);
  const auto login = LoginUser(c);
  if (!login) return;
  const std::string user = *login;
  json::array data;
  for (const auto& t : batches_.ListInProgress(user)) data.push_back(json::value_from(t));
  c.JSON(200, json::object{{"data", std::move(data)}});
}

void FileBatch::CancelFileBatchOperations(tree::Context& c) {
  const auto login = LoginUser(c);
  if (!login) return;
  const std::string user = *login;
  auto list = [&](std::string_view name) {
    std::vector<std::string> out;
    // QueryStringArray keeps empty items, so "a,,b" has to lose its middle one here. A list of
    // nothing but commas thus counts as not given.
    for (auto& v : QueryStringArray(c.Req, name).value_or(std::vector<std::string>{})) {
      if (!v.empty()) out.push_back(std::move(v));
    }
    return out;
  };
  auto async_ids = list("asyncIds");
  auto task_ids = list("taskIds");
  // Both empty and both filled make the two sides equal, and either is refused; one filled list
  // passes.
  if (async_ids.empty() == task_ids.empty()) {
    return abort_.AbortWithError(c, 400, "provide exactly one of asyncIds or taskIds", nullptr);
  }
  for (const auto& id : async_ids) (void)batches_.Cancel(id, user);  // another user's ids are simply not found
  if (!task_ids.empty()) batches_.CancelTask(user, task_ids);
  // The answer is the same whether or not something was still running, so cancelling twice does no
  // harm.
  c.JSON(200, nullptr);
}

void FileBatch::CancelFileOperation(tree::Context& c) {
  const auto login = LoginUser(c);
  if (!login) return;
  const std::string user = *login;
  const std::string id = c.Param("asyncId");
  // The id may belong to either registry. The size jobs are tried only if the batches do not know
  // it, and 404 means that neither has it for this user.
  if (batches_.Cancel(id, user) || size_jobs_.Cancel(id, user)) return c.JSON(200, nullptr);
  abort_.AbortWithError(c, 404, "async operation not found", nullptr);
}

// Measures a folder from the cache or by a walk. Without an asyncId the request waits for the
// figure; with one it gets 202 and the user is notified of progress and end.
void FileBatch::GetFolderSize(tree::Context& c) {
  // The drive-files wrapper first, as for every route on a drive's files.
  auto target = files::ResolveTarget(c, {.db = deps_.db, .filters = deps_.filters, .pool_status = deps_.pool_status});
  // ResolveTarget has already written the refusal.
  if (!target) return;
  auto params = ParamsOf(c.Req);
  const std::string async_id = params.contains("asyncId") ? params["asyncId"] : "";
  if (!async_id.empty() && !tvorm::ParseUuid(async_id)) return abort_.AbortWithError(c, 400, "invalid asyncId", nullptr);
  const drives::Drive* drive = &target->drive;
  const std::string path = target->path;
  // The folder is resolved beneath the drive's root: a link to it or on the way out of
  // the drive is refused before anything is walked.
  auto info = drive->StatFile({}, path);
  if (!info) {
    if (pellix::Is(info.error(), fio::kOutsideRoot) || pellix::Is(info.error(), fio::kLinkRefused)) {
      return abort_.AbortWithError(c, 403, "invalid path", &info.error());
    }
    const int status = pellix::Is(info.error(), pellix::kNotFound) ? 404 : fileops::HTTPStatus(info.error());
    return abort_.AbortWithError(c, status, "stat drive file failed", &info.error());
  }
  // The stat does not resolve a link in the last place but reports it, so it is refused here
  // rather than measured.
  if (info->is_symlink) return abort_.AbortWithError(c, 403, "invalid path", nullptr);
  if (!info->is_dir) return abort_.AbortWithError(c, 400, "not a directory", nullptr);
  const auto login = LoginUser(c);
  if (!login) return;
  const std::string user = *login;
  // Names the folder for both the cache and running walks; the drive's id keeps equal paths of
  // different drives apart.
  const std::string key = drive->id + ":" + path;
  const std::string os_path = drive->OSPath({}, path);
  if (async_id.empty()) {
    if (auto hit = sizer_.Cached(key)) return c.JSON(200, pellix::http::router::ToAnswer(FolderSizeAnswer{hit->on_disk_bytes}));
    // Requests for a folder already being walked join that walk instead of starting a second one.
    // A failure here is answered as too many walks at once.
    auto walk = sizer_.StartOrJoin(key, os_path);
    if (!walk) return abort_.AbortWithError(c, 429, "too many concurrent folder-size calculations", &walk.error());
    auto got = sizer_.Wait(c.Req.ctx, key, *walk);
    if (got) return c.JSON(200, pellix::http::router::ToAnswer(FolderSizeAnswer{got->on_disk_bytes}));
    // Looked at before the error itself, since a client that went away also makes the wait fail.
    // No body is written, as nobody is left to read it.
    if (c.Req.ctx.Done()) {
      abort_.log()->Debug("folder size calculation for {} canceled (client disconnected)", key);
      c.Abort();
      c.Resp.WriteHeader(499);
      return;
    }
    // The folder could be examined a moment ago, so lost access during the walk gets an answer of
    // its own.
    if (pellix::Is(got.error(), fio::kAccessDenied)) return abort_.AbortWithError(c, 403, "folder became unreadable", &got.error());
    return abort_.AbortWithError(c, 500, "calculate folder size failed", &got.error());
  }
  // The key and path are copied into the job because the resolved target ends with the request.
  auto st = size_jobs_.Start(async_id, user, {}, [this, key, os_path, user, async_id](const pellix::Context& ctx) {
    auto measured = [&]() -> pellix::Result<dirusage::Usage> {
      if (auto hit = sizer_.Cached(key)) return *hit;
      PX_ASSIGN_OR_RETURN(auto walk, sizer_.StartOrJoin(key, os_path));
      for (;;) {
        // Each round waits at most one interval and leaves the walk running. A walk of 12 seconds
        // gives notices after about 5 and 10 seconds, then its result.
        auto [tick, cancel] = pellix::WithTimeout(ctx, kProgressInterval);
        auto got = sizer_.Wait(tick, key, walk);
        cancel();
        // Ends on a result, on the job's cancellation, or on a failure that came before the
        // interval was over. What remains is an expired interval, which only means that the walk
        // needs longer.
        if (got || ctx.Done() || !tick.Done()) return got;
        const auto so_far = walk->SoFar();
        size_jobs_.Notify({user, std::string(kEventFolderSizeProgress),
                           {{"id", async_id}, {"scannedCount", so_far.files + so_far.dirs},
                            {"sizeSoFar", so_far.on_disk_bytes}}});
      }
    }();
    json::object done{{"id", async_id}};
    // The order matters: a cancelled job has an error in measured as well, and must be reported as
    // cancelled rather than as a failed walk.
    if (measured) {
      done["size"] = measured->on_disk_bytes;
    } else if (ctx.Done()) {
      done["errorCode"] = "E_CANCELED";
    } else if (pellix::Is(measured.error(), fio::kAccessDenied)) {
      abort_.log()->Warn("folder size calculation {}: root became unreadable: {}", async_id, measured.error());
      done["errorCode"] = "E_INSUFFICIENT_ACCESS";
    } else {
      abort_.log()->Error("folder size calculation {} failed: {}", async_id, measured.error());
      done["errorCode"] = "E_UNKNOWN";
    }
    // Sent on every outcome, cancellation included, so the client learns the end of the job under
    // its id. A batch, by contrast, stays silent when cancelled.
    size_jobs_.Notify({user, std::string(kEventFolderSizeCompleted), std::move(done)});
  });
  if (st) return c.JSON(202, nullptr);
  // A repeated id is the caller's conflict, while a full registry gets the same 429 text as a
  // refused walk in the direct case.
  if (pellix::Is(st.error(), batchjobs::kAlreadyExists)) {
    return abort_.AbortWithError(c, 409, "async operation already exists", &st.error());
  }
  if (pellix::Is(st.error(), batchjobs::kBusy)) {
    return abort_.AbortWithError(c, 429, "too many concurrent folder-size calculations", &st.error());
  }
  abort_.AbortWithInternalError(c, 500, "start folder size calculation", &st.error());
}

}  // namespace tavix::api::filebatch

