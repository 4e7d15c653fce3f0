/*
 * Restores selected items of a drive backup into a user's drive in two passes. Pass 1 walks the
 * selection on the caller's task, creates the folders and records for each backup folder the
 * target id and path length. Pass 2 walks the same trees again and submits one task per file; the
 * tasks run on workers and look up their target folder in those maps. The maps are filled before
 * the first task is submitted and only read afterwards, which is why they carry no lock. A folder
 * that cannot be created fails with its whole subtree while the rest goes on; catalogue errors end
 * the run.
 */
#include "pkg/protect/m365backup/onedrive/restore.h"

#include <algorithm>
#include <ctime>
#include <exception>

#include <fmt/format.h>

#include "pkg/protect/m365backup/onedrive/backup.h"
#include "pkg/protect/msgraph/errors.h"

namespace tavix::protect::m365backup::onedrive {

using pellix::Error;
using pellix::Fail;
using pellix::Ok;
using pellix::Result;
using pellix::Status;

namespace {

constexpr std::size_t kMaxPathLen = 254;
constexpr std::size_t kMinNameBudget = 10;
constexpr std::size_t kMaxNameBudget = 255;
constexpr std::string_view kRoot = "root";

// Workers call this at the same time through the error list, so it uses localtime_r, which writes
// to the caller's buffer and not to a shared one. Both formats in use give 19 characters; if a
// longer one did not fit, strftime would return 0 and the result would be empty.
std::string LocalTime(const char* format) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

// A line break in a backed-up name or an error text stays inside its line of the list.
std::string OneLine(std::string s) {
  for (char& c : s) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return s;
}

// The characters that stand unescaped in one segment of a URL path. The slash is not among them,
// since it would end the segment.
bool IsPathChar(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
}

// Bytes of the UTF-8 character starting at s[i] (1 for a stray byte).
std::size_t CharLen(std::string_view s, std::size_t i) {
  std::size_t n = 1;
  while (i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80) ++n;
  return n;
}

// Names from the backup become one segment of a Graph address: these would not.
Status CheckName(std::string_view name) {
  // An empty name, a dot name or a slash would make the address point at another folder or level
  // than the one intended.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return pellix::Failf("invalid item name {:?}", std::string(name));
  }
  return Ok();
}

// Skipping asks the server to refuse an existing name, so that the 409 answer tells the caller the
// item is already there. Only two resolutions get this far, so everything else means overwrite.
std::string Conflict(std::string_view resolution) { return resolution == "skip" ? "fail" : "replace"; }

bool IsConflict(const Error& err) { return msgraph::HasStatusCode(err, {409}); }

// The content stream of a backed-up file as an upload body.
class UploadBody final : public msgraph::Reader {
 public:
  // Ownership is shared, so the stream lives as long as an upload request still holds the body.
  // Closing it stays with the task.
  explicit UploadBody(std::shared_ptr<repository::v2::ObjectReadSeeker> src) : src_(std::move(src)) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    return src_->Read(std::span<std::byte>(reinterpret_cast<std::byte*>(buf.data()), buf.size()));
  }

 private:
  std::shared_ptr<repository::v2::ObjectReadSeeker> src_;
};

// The item is counted as failed, and listed when the restoration keeps an error list.
void RecordFailedItem(util::errorlog::Logger* error_log, restore::RestoreSession& session, const Error& err,
                      const ItemDetail& item) {
  if (session.Context().Done()) return;  // a cancelled restoration lists and counts nothing more
  if (error_log) error_log->Log("{} ({}, {}): {}", LocalTime("%Y-%m-%d %H:%M:%S"),
                                OneLine(ErrorLogItemPath(item.parent_path, item.name)), OneLine(item.name),
                                OneLine(err.message()));
  session.IncrementFailed();
}

// The first argument is the code callers can test for; the cause survives only as text in the
// message.
Error DBRead(std::string what, const Error& cause) {
  return Error(kErrDatabaseReadFailed, fmt::format("{}: {}: {}", kErrDatabaseReadFailed.text(), what, cause.message()));
}

// Pass 1 and the walk of pass 2, on the caller's task.
class RestorationJob {
 public:
  RestorationJob(std::shared_ptr<RestorationShared> shared, std::vector<std::string> item_ids, std::string restore_path,
                 const restore::SubmitFunc& submit)
      : s_(std::move(shared)),
        ctx_(s_->session->Context()),
        drive_(s_->graph.UserDrive(s_->target_user_id)),
        item_ids_(std::move(item_ids)),
        restore_path_(std::move(restore_path)),
        submit_(submit) {}

  Status Run();

 private:
  Status BuildFolders();
  Status BuildFoldersDFS(const std::string& id);
  Result<std::string> CreateFolder(const ItemDetail& item);
  Result<std::string> EnsureParentFolder(const ItemDetail& item);
  Result<std::string> EnsureCustomPath(std::string_view path);
  Status ProcessFiles();
  Status EnqueueFileTasksDFS(const std::string& id);
  // An unknown target counts as length 0, the same as the drive root, and so leaves the full name
  // budget.
  std::size_t PathLen(const std::string& target) const {
    auto it = s_->folder_path_len.find(target);
    return it == s_->folder_path_len.end() ? 0 : it->second;
  }

  // Must stay the first member: the initialisers of ctx_ and drive_ read through it, and members
  // are initialised in the order of declaration.
  std::shared_ptr<RestorationShared> s_;
  const pellix::Context& ctx_;
  msgraph::DriveClient drive_;
  std::vector<std::string> item_ids_;
  std::string restore_path_;
  const restore::SubmitFunc& submit_;
  // Folders whose creation failed: pass 1 counted them and all below them as failed.
  std::set<std::string> failed_folders_;
  // How deep the walks and the parent climb are: a damaged catalogue whose parents form a
  // cycle must end in an error, not in a stack overflow.
  int depth_ = 0;
  // Counts one level for the lifetime of a call, so every early return gives the level back. The
  // walks and the parent climb share the counter because a climb starts from inside a walk and
  // adds to the same stack.
  struct Deeper {
    int& d;
    explicit Deeper(int& depth) : d(++depth) {}
    ~Deeper() { --d; }
  };
  Status CheckDepth() const {
    if (depth_ > kMaxFolderDepth) return pellix::Failf("folders nest deeper than {} levels or form a cycle", kMaxFolderDepth);
    return Ok();
  }
  static constexpr int kMaxFolderDepth = 256;  // a OneDrive path holds at most 400 characters
};

Status RestorationJob::Run() {
  for (auto& id : item_ids_) {
    // The catalogue knows the root under its own item id, so the alias is replaced before either
    // pass uses the list.
    if (id != kRoot) continue;
    auto root = s_->reader->GetRootItemVersion(s_->version);
    if (!root) return Fail(DBRead(fmt::format("get root item at version {}", s_->version), root.error()));
    id = root->item_id;
  }
  if (!restore_path_.empty()) {
    // A restore into a named folder gets a new one when the path is taken, so restored items do
    // not mix with what is there. A lookup that fails leaves the path as given.
    if (auto found = drive_.GetItemByPath(restore_path_).Exec(ctx_); found && !found->item.data.id.empty()) {
      std::string renamed = RenamedRestorePath(restore_path_);
      s_->logger->Info("restore path {} exists, using renamed path: {}", restore_path_, renamed);
      restore_path_ = std::move(renamed);
    }
  }
  s_->logger->Info("starting two-pass restoration: {} root items", item_ids_.size());
  s_->logger->Info("pass 1: building folder hierarchy");
  if (auto st = BuildFolders(); !st) return Fail(pellix::Wrap(std::move(st).error(), "pass 1 failed (infrastructure error)"));
  s_->logger->Info("pass 1 complete: created {} folders", s_->folder_map.size());
  s_->logger->Info("pass 2: processing files with global workers");
  if (auto st = ProcessFiles(); !st) return Fail(pellix::Wrap(std::move(st).error(), "pass 2 failed (infrastructure error)"));
  s_->logger->Info("pass 2 complete: waiting for workers to finish");
  // Submitting returns before the files are uploaded. Without this wait the caller would read the
  // counters while workers still change them.
  s_->session->WaitForCompletion();
  return Ok();
}

Status RestorationJob::BuildFolders() {
  if (!restore_path_.empty()) {
    auto target = EnsureCustomPath(restore_path_);
    if (!target) return Fail(pellix::Wrap(std::move(target).error(), "ensure custom restore path"));
    // Seeds the map so that the climb to a parent finds an end at the alias. The length recorded
    // next is that of the whole path: "/Restored" gives 9.
    s_->folder_map[std::string(kRoot)] = *target;
    s_->folder_path_len[*target] = restore_path_.size();
  } else {
    s_->folder_map[std::string(kRoot)] = kRoot;
    s_->folder_path_len[std::string(kRoot)] = 0;
  }
  for (const auto& id : item_ids_) PX_TRY(BuildFoldersDFS(id));
  return Ok();
}

Status RestorationJob::BuildFoldersDFS(const std::string& id) {
  Deeper deeper(depth_);
  PX_TRY(CheckDepth());
  auto item = s_->reader->GetItemByID(ctx_, id, s_->version);
  if (!item) return Fail(DBRead(fmt::format("get item {} at version {}", id, s_->version), item.error()));
  // A file is not created here. Its parent chain is, because a file may be selected without the
  // folder that holds it, and the worker later needs that folder in the map.
  if (!item->is_folder) {
    if (auto parent = EnsureParentFolder(*item); !parent) {
      return Fail(pellix::Wrapf(std::move(parent).error(), "ensure parent folder for file {}", item->name));
    }
    return Ok();
  }
  // The backup root is not recreated as a folder inside the restore path; it becomes the restore
  // path folder itself.
  if (item->parent_id.empty() && !restore_path_.empty()) {
    auto target = EnsureCustomPath(restore_path_);
    if (!target) return Fail(pellix::Wrap(std::move(target).error(), "ensure custom restore path"));
    s_->folder_map[item->item_id] = *target;
    s_->session->IncrementProcessed();
  } else if (auto created = CreateFolder(*item); !created) {
    // The failure stays with this subtree: it is recorded and the walk returns success, so
    // siblings and other selected items are still restored. Pass 2 skips the id through
    // failed_folders_.
    RecordFailedItem(s_->error_log.get(), *s_->session, pellix::Wrap(std::move(created).error(), "create folder"), *item);
    failed_folders_.insert(item->item_id);
    auto count = s_->reader->CountTotalItems(ctx_, {item->item_id}, s_->version);
    if (!count) {
      return Fail(Error(kErrRepositoryAccessFailed, fmt::format("{}: count total items for {}: {}",
                                                                kErrRepositoryAccessFailed.text(), id,
                                                                count.error().message())));
    }
    // The count includes the folder itself, which RecordFailedItem has just counted. A folder with
    // three files gives 4, so 3 are added here. After a cancellation neither of the two counts.
    if (!ctx_.Done()) s_->session->AddFailed(*count - 1);
    s_->logger->Info("marked {} items as failed due to folder creation failure", *count);
    return Ok();
  } else {
    s_->session->IncrementProcessed();
  }
  auto children = s_->reader->ListChildrenBasic(ctx_, id, s_->version);
  if (!children) return Fail(DBRead(fmt::format("list children of {}", id), children.error()));
  // Parents are mapped before their children are visited, so within the walk the parent lookup of
  // a child is a plain map hit.
  for (const auto& c : *children) PX_TRY(BuildFoldersDFS(c.item_id));
  return Ok();
}

Result<std::string> RestorationJob::CreateFolder(const ItemDetail& item) {
  // A folder may be reached both by the climb from a selected item and by the walk. The map entry
  // makes the second visit return the same id without another request.
  if (auto it = s_->folder_map.find(item.item_id); it != s_->folder_map.end()) return it->second;
  std::string target;
  std::size_t p = 0;
  std::string target_name;
  if (item.parent_id.empty()) {
    if (restore_path_.empty()) {
      target = kRoot;
    } else {
      auto got = EnsureCustomPath(restore_path_);
      if (!got) return Fail(pellix::Wrap(std::move(got).error(), "ensure custom restore path for backup root"));
      target = *got;
      // The name recorded for the backup root is the whole restore path. As p is still 0, the
      // length stored below becomes the size of that path.
      target_name = restore_path_;
    }
  } else {
    auto parent = EnsureParentFolder(item);
    if (!parent) return Fail(pellix::Wrap(std::move(parent).error(), "ensure parent folder"));
    p = PathLen(*parent);
    // The shortened name is used for the request and also for the search after a conflict, so both
    // speak of the same folder.
    std::string name = TruncateFolderNameWithPathBudget(item.name, p);
    PX_TRY(CheckName(name));
    auto created = drive_.CreateFolder(*parent, name, Conflict(s_->conflict_resolution)).Exec(ctx_);
    msgraph::DriveItem got;
    if (created) {
      got = std::move(created->item.data);
    } else if (IsConflict(created.error())) {
      // A 409 means the name is taken, so the existing folder is looked up among the children of
      // the parent and used in place of a new one.
      auto list = drive_.ListChildren(*parent);
      auto page = list.Next(ctx_);
      if (!page) return Fail(pellix::Wrap(std::move(page).error(), "list parent children after conflict"));
      auto it = std::find_if(page->value.begin(), page->value.end(), [&](const auto& c) { return c.data.name == name; });
      if (it == page->value.end()) return pellix::Failf("folder {} conflict but not found in parent's children", name);
      s_->logger->Debug("folder {} already exists (concurrent creation or skip mode), using existing ID: {}", item.name,
                        it->data.id);
      got = it->data;
    } else {
      return Fail(std::move(created).error());
    }
    // The name may belong to a file, above all after a conflict. Mapping its id would make every
    // upload below it fail.
    if (!got.folder) {
      return pellix::Failf(
          "a file or folder with the same name already exists at the destination. Please rename it or check your "
          "path and try again");
    }
    target = got.id;
    // The length is taken from the name the server returned, since that is the one in the real
    // path.
    target_name = got.name;
    if (s_->restore_permissions) {
      // Grants are secondary for a folder: a failure is only logged, because failing here would
      // lose everything below it. For files it fails the item.
      if (auto st = s_->perm_restorer->RestoreItemPermissions(ctx_, target, item.permissions); !st) {
        s_->logger->Warn("failed to restore permissions for folder {}: {}", item.name, st.error());
      }
    }
  }
  if (!target.empty()) {
    s_->folder_map[item.item_id] = target;
    // A parent of length 9 and the name "Docs" give 9 + 1 + 4 = 14, the 1 being the slash. With
    // length 0 there is no separator to count.
    s_->folder_path_len[target] = p == 0 ? target_name.size() : p + 1 + target_name.size();
  }
  return target;
}

// Works together with CreateFolder as a climb: for a file in A/B with neither mapped, it asks for
// B, whose creation asks for A, whose parent is the root. The folders are then created from the
// top down, and each is mapped on the way back.
Result<std::string> RestorationJob::EnsureParentFolder(const ItemDetail& item) {
  Deeper deeper(depth_);
  PX_TRY(CheckDepth());
  if (item.parent_id.empty()) {
    if (restore_path_.empty()) return std::string(kRoot);
    auto got = EnsureCustomPath(restore_path_);
    if (!got) return Fail(pellix::Wrap(std::move(got).error(), "ensure custom restore path"));
    return got;
  }
  if (auto it = s_->folder_map.find(item.parent_id); it != s_->folder_map.end()) return it->second;
  auto parent = s_->reader->GetItemByID(ctx_, item.parent_id, s_->version);
  if (!parent) return Fail(pellix::Wrap(std::move(parent).error(), "get parent item from DB"));
  // Creating a folder from a file's row would put a wrong kind of item in the drive, so a damaged
  // parent link stops here.
  if (!parent->is_folder) return pellix::Failf("parent {} is not a folder", item.parent_id);
  auto created = CreateFolder(*parent);
  if (!created) return Fail(pellix::Wrapf(std::move(created).error(), "create parent folder {}", parent->name));
  return created;
}

// Finds the folder at the path or creates it with its missing ancestors. For "/a/b" it looks up
// the full path, then does the same for "/a", then creates b in it. Each call drops one segment,
// so the recursion ends at the root.
Result<std::string> RestorationJob::EnsureCustomPath(std::string_view path) {
  if (path.empty() || path == "/" || path == kRoot) return std::string(kRoot);
  if (auto found = drive_.GetItemByPath(path).Exec(ctx_)) return found->item.data.id;
  auto parts = SplitPath(path);
  if (parts.empty()) return std::string(kRoot);
  // The first call checks the whole path before anything is created, so a bad last segment leaves
  // no half-built chain.
  for (const auto& part : parts) PX_TRY(CheckName(part));
  std::string parent(kRoot);
  if (parts.size() > 1) {
    std::string up;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) up += "/" + parts[i];
    auto got = EnsureCustomPath(up);
    if (!got) return Fail(pellix::Wrap(std::move(got).error(), "ensure parent path"));
    parent = *got;
  }
  // Always "fail", whatever the chosen resolution: an existing folder must be reused, not
  // replaced. A 409 then means it appeared since the lookup, and its id is read again.
  auto created = drive_.CreateFolder(parent, parts.back(), "fail").Exec(ctx_);
  if (created) return created->item.data.id;
  if (IsConflict(created.error())) {
    auto again = drive_.GetItemByPath(path).Exec(ctx_);
    if (!again) return Fail(pellix::Wrap(std::move(again).error(), "get existing custom path"));
    return again->item.data.id;
  }
  return Fail(pellix::Wrap(std::move(created).error(), "create custom path folder"));
}

Status RestorationJob::ProcessFiles() {
  for (const auto& id : item_ids_) PX_TRY(EnqueueFileTasksDFS(id));
  return Ok();
}

Status RestorationJob::EnqueueFileTasksDFS(const std::string& id) {
  Deeper deeper(depth_);
  PX_TRY(CheckDepth());
  // Stops the submission of further files soon after a cancellation.
  PX_TRY(ctx_.Check());
  if (failed_folders_.contains(id)) return Ok();
  // Pass 1 mapped the folders it created and failed ones have returned above, so an id without an
  // entry is a file.
  if (!s_->folder_map.contains(id)) {
    // Counted before it is submitted: a fast worker could otherwise report its end first, and the
    // wait could finish with work still open.
    s_->session->AddTask(1);
    submit_(std::make_shared<OneDriveRestoreTask>(id, s_));
  }
  auto children = s_->reader->ListChildrenBasic(ctx_, id, s_->version);
  if (!children) return Fail(DBRead(fmt::format("list children of {}", id), children.error()));
  for (const auto& c : *children) PX_TRY(EnqueueFileTasksDFS(c.item_id));
  return Ok();
}

}  // namespace

std::string OneDriveRestoreTask::ID() const { return fmt::format("onedrive-{}-{}", job_->target_user_id, item_id_); }

Status OneDriveRestoreTask::Process() {
  // The end is reported on every way out: the restoration waits for it.
  struct Done {
    // Declared before everything else in the function, so its destructor runs last. The counters
    // are already updated when the waiting run is woken.
    restore::RestoreSession& s;
    ~Done() { s.TaskDone(); }
  } done{*job_->session};
  ItemDetail item;
  // Restore fills the rest. If it fails before the metadata is read, the path and name stay empty
  // and the error text carries the item id.
  item.item_id = item_id_;
  Status st;
  try {
    st = Restore(item);
  } catch (const std::exception& e) {
    // An exception becomes an ordinary failure, so the item is still counted and does not escape
    // into the worker.
    st = pellix::Failf("restore item {}: {}", item_id_, e.what());
  }
  if (st) {
    job_->session->IncrementProcessed();
  } else {
    RecordFailedItem(job_->error_log.get(), *job_->session, st.error(), item);
  }
  return st;
}

Status OneDriveRestoreTask::Restore(ItemDetail& item) {
  const pellix::Context& ctx = job_->session->Context();
  auto detail = job_->reader->GetItemByID(ctx, item_id_, job_->version);
  if (!detail) return Fail(pellix::Wrapf(std::move(detail).error(), "get item {} metadata", item_id_));
  // Handed to the caller before the next step can fail, so that the error list shows the item's
  // path and name.
  item = std::move(*detail);
  // Uses find and not operator[], which would insert a missing key and race with other workers
  // reading the same map.
  auto parent = job_->folder_map.find(item.parent_id);
  if (parent == job_->folder_map.end()) return pellix::Failf("parent folder {} not found in mapping", item.parent_id);
  auto len = job_->folder_path_len.find(parent->second);
  const std::size_t p = len == job_->folder_path_len.end() ? 0 : len->second;
  auto content = job_->reader->GetItemContent(ctx, item_id_, job_->version);
  if (!content) return Fail(pellix::Wrapf(std::move(content).error(), "get item {} content", item_id_));
  std::shared_ptr<repository::v2::ObjectReadSeeker> stream = std::move(*content);
  // Closes the stream on every return below. It is declared after the stream and is therefore
  // destroyed before it.
  struct Closer {
    repository::v2::ObjectReadSeeker& s;
    ~Closer() { (void)s.Close(); }
  } closer{*stream};
  std::string name = TruncateFileNameWithPathBudget(item.name, p);
  PX_TRY(CheckName(name));
  const msgraph::DriveClient drive = job_->graph.UserDrive(job_->target_user_id);
  const std::string behaviour = Conflict(job_->conflict_resolution);
  std::string uploaded_id;
  // A file of exactly the limit still goes in one request. The large upload reads a body on this
  // stack by reference, while the small one shares ownership of its body with the request.
  if (item.size > kSimpleUploadLimit) {
    UploadBody body(stream);
    auto up = drive.UploadLargeFile(ctx, parent->second, name, body, item.size, behaviour);
    if (!up) {
      // In skip mode a taken name is the wanted outcome: the item counts as processed, and the
      // existing file keeps its content and its grants.
      if (IsConflict(up.error()) && job_->conflict_resolution == "skip") return Ok();
      return Fail(pellix::Wrap(std::move(up).error(), "upload large file"));
    }
    uploaded_id = up->id;
  } else {
    auto up = drive.UploadFile(parent->second, name, std::make_shared<UploadBody>(stream), behaviour).Exec(ctx);
    if (!up) {
      if (IsConflict(up.error()) && job_->conflict_resolution == "skip") return Ok();
      return Fail(pellix::Wrap(std::move(up).error(), "upload small file"));
    }
    uploaded_id = up->item.data.id;
  }
  if (job_->restore_permissions) {
    if (auto st = job_->perm_restorer->RestoreItemPermissions(ctx, uploaded_id, item.permissions); !st) {
      // The content is already uploaded at this point, yet the item is reported as failed because
      // its sharing was not restored.
      return Fail(pellix::Wrap(std::move(st).error(), "restore permissions"));
    }
  }
  return Ok();
}

Status ExecuteRestoration(std::shared_ptr<restore::RestoreSession> session, const RestoreOptions& options,
                          std::shared_ptr<util::errorlog::Logger> error_log, std::shared_ptr<const BackupReader> reader,
                          const msgraph::Client& graph, const restore::SubmitFunc& submit,
                          pellix::logger::LoggerPtr logger) {
  // Refused before any request is sent, as Conflict would treat an unknown value as overwrite.
  if (options.conflict_resolution != "overwrite" && options.conflict_resolution != "skip") {
    return pellix::Failf("only 'overwrite' and 'skip' conflict resolution supported");
  }
  for (const auto& part : SplitPath(options.restore_path)) {
    if (part == "." || part == "..") return pellix::Failf("invalid restore path {:?}", options.restore_path);
  }
  auto shared = std::make_shared<RestorationShared>(RestorationShared{
      .version = options.version,
      .session = std::move(session),
      .target_user_id = options.target_user_id,
      .conflict_resolution = options.conflict_resolution,
      .restore_permissions = options.restore_permissions,
      .reader = std::move(reader),
      .graph = graph,
      .logger = logger ? std::move(logger) : pellix::logger::Discard(),
      .error_log = std::move(error_log),
      .perm_restorer = nullptr,
      .folder_map = {},
      .folder_path_len = {},
  });
  // Set in a second step because it takes the logger from the shared state; the parameter has been
  // moved from by now.
  shared->perm_restorer = std::make_shared<PermissionRestorer>(graph, options.target_user_id, shared->logger);
  RestorationJob job(shared, options.item_ids, options.restore_path, submit);
  return job.Run();
}

// What is left for one name: a parent of 200 leaves 54. At 254 or more nothing would be left, so
// 10 is granted to avoid an empty name.
std::size_t NameBudget(std::size_t parent_path_len) {
  if (parent_path_len >= kMaxPathLen) return kMinNameBudget;
  return std::min(kMaxPathLen - parent_path_len, kMaxNameBudget);
}

std::string TruncateUTF8String(std::size_t budget, std::string_view text) {
  if (text.size() <= budget) return std::string(text);
  // If the first byte dropped continues a character, the cut moves back to where that character
  // starts. The three bytes of "aé" with a budget of 2 give "a", not half a letter.
  std::size_t cut = budget;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut));
}

std::size_t URLEncodedLength(std::string_view text) {
  std::size_t n = 0;
  // An escaped byte takes three characters, and this counts bytes, not letters: "a b" is 5 and "é"
  // alone is 6.
  for (unsigned char c : text) n += IsPathChar(c) ? 1 : 3;
  return n;
}

std::string TruncateToURLEncodedLength(std::string_view text, std::size_t budget) {
  if (URLEncodedLength(text) <= budget) return std::string(text);
  std::size_t used = 0, i = 0;
  while (i < text.size()) {
    std::size_t len = CharLen(text, i);
    std::size_t cost = URLEncodedLength(text.substr(i, len));
    // Whole characters only: "aéb" costs 8, and with a budget of 6 the letter after "a" would
    // bring the sum to 7, so "a" remains.
    if (used + cost > budget) break;
    used += cost;
    i += len;
  }
  return std::string(text.substr(0, i));
}

std::string TruncateFolderNameWithPathBudget(std::string_view name, std::size_t parent_path_len) {
  std::size_t budget = NameBudget(parent_path_len);
  // Folder names are measured in plain bytes, file names in their escaped length.
  if (name.size() > budget) return TruncateUTF8String(budget, name);
  return std::string(name);
}

std::string TruncateFileNameWithPathBudget(std::string_view name, std::size_t parent_path_len) {
  const std::size_t budget = NameBudget(parent_path_len);
  std::string_view ext;
  // Searches from the end, so only the last dot starts the extension. A name such as ".profile" is
  // all extension and has an empty stem.
  for (std::size_t i = name.size(); i-- > 0;) {
    if (name[i] == '/') break;
    if (name[i] == '.') {
      ext = name.substr(i);
      break;
    }
  }
  const std::size_t e = URLEncodedLength(ext);
  if (budget > e) {
    // Only the stem is shortened, so the file keeps its type. With a budget of 14,
    // "report-final.docx" leaves 9 for the stem and becomes "report-fi.docx".
    return TruncateToURLEncodedLength(name.substr(0, name.size() - ext.size()), budget - e) + std::string(ext);
  }
  // The extension alone uses up the budget, so the name is cut as a whole: ".verylongext" with a
  // budget of 10 gives ".verylonge".
  return TruncateToURLEncodedLength(name, budget);
}

std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    // Empty segments are dropped, so leading, trailing and doubled slashes do not matter: "/a//b/"
    // gives a and b.
    if (j > i) out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string RenamedRestorePath(std::string_view path) {
  // The time is added to the end of the whole path, so only the last folder gets a new name. It
  // has no slash or colon, which keeps it within one path segment.
  return fmt::format("{}_{}", path, LocalTime("%m-%d-%Y_%H-%M-%S"));
}

}  // namespace tavix::protect::m365backup::onedrive
