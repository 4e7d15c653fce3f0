/*
 * Turns requests made with email addresses into restoration rows, and answers questions about
 * existing rows. A create call resolves both users in the task's database, works out the item
 * total, stores an idle row and notifies the restore manager, which this class owns and which
 * carries out the work. Status changes come from the create calls and from the manager's
 * on_changed, and meet in OnRestoreStatusChanged, which adds a scope and calls the one registered
 * callback. Rows live in the shared store; the callback is the only state guarded here.
 */
#include "pkg/protect/m365backup/restoremgr/requests.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <utility>

#include "pellix/fileio/beneath.h"
#include "pkg/protect/m365backup/restoremgr/readers.h"
#include "pkg/tvorm/orm.h"

namespace tavix::m365backup::restoremgr {

namespace {

pellix::Error UserNotFound(std::string_view email) {
  return pellix::Error(kErrUserNotFound, fmt::format("{}: {}", kErrUserNotFound.text(), email));
}

pellix::Error NotFound(pellix::Error cause) {
  return pellix::Wrap(std::move(cause), kErrRestorationNotFound, std::string(kErrRestorationNotFound.text()));
}

// Fills the joined form from objects already at hand, so a create call need not read its row back.
// The cast assigns just the Restoration base part and leaves the four user fields to the lines
// below.
RestorationWithUsers WithUsers(const Restoration& row, const User& source, const User& target) {
  RestorationWithUsers r;
  static_cast<Restoration&>(r) = row;
  r.source_user_principal_name = source.user_principal_name;
  r.source_display_name = source.display_name;
  r.target_user_principal_name = target.user_principal_name;
  r.target_display_name = target.display_name;
  return r;
}

struct Users {
  User source;
  User target;
};

// The source is looked up first, so if both addresses are unknown the error names the source.
pellix::Result<Users> FindUsers(Task& task, std::string_view source_email, std::string_view target_email) {
  auto source = task.DB().GetUserByEmail(source_email);
  if (!source) return pellix::Fail(UserNotFound(source_email));
  auto target = task.DB().GetUserByEmail(target_email);
  if (!target) return pellix::Fail(UserNotFound(target_email));
  return Users{.source = std::move(*source), .target = std::move(*target)};
}

Restoration NewRow(const Task& task, const Users& users, M365Service service, RestoreAction action, std::uint64_t version,
                   std::vector<std::string> items, std::string_view conflict_resolution, std::string_view restore_path,
                   bool restore_permissions, std::int64_t total) {
  Restoration row;
  row.id = tvorm::ToString(tvorm::NewUuid());
  row.task_id = task.ID();
  row.source_user_id = users.source.user_id;
  row.target_user_id = users.target.user_id;
  row.service = service;
  row.action = action;
  row.version = version;
  row.items.items = std::move(items);
  row.conflict_resolution = std::string(conflict_resolution);
  row.restore_path = std::string(restore_path);
  row.restore_permissions = restore_permissions;
  row.status = RestorationStatus::kIdle;
  // The column has 32 bits, so larger totals are capped: 3,000,000,000 is stored as 2,147,483,647
  // instead of wrapping to a negative number.
  row.progress.total_items = total > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(total);
  return row;
}

// The item ids with "root", which the drive restore reads as the backed-up drive's root
// folder, replaced by that folder's id at the version, so counts and names see the folder.
pellix::Result<std::vector<std::string>> ResolveRoot(const protect::m365backup::onedrive::BackupReader& reader,
                                                     const std::vector<std::string>& items, std::uint64_t version) {
  // Works on a copy. The row keeps the ids as requested, "root" included, which is why the scope
  // lookup resolves them again.
  std::vector<std::string> out = items;
  for (auto& id : out) {
    if (id != "root") continue;
    // Asked for the restoration's own version, so the id matches the state being restored.
    auto root = reader.GetRootItemVersion(version);
    if (!root) return pellix::Fail(pellix::Wrapf(std::move(root).error(), "get root item at version {}", version));
    id = root->item_id;
  }
  return out;
}

}  // namespace

// Check runs on the argument before it is moved from, by way of the comma operator. The manager is
// built from options_, not from the moved-from parameter, so options_ has to be initialised first.
RestorationRequests::RestorationRequests(RestorationRequestsOptions options)
    : options_((pellix::MustHave(options.Check()), std::move(options))),
      manager_(NewRestoreManager(RestoreManagerOptions{
          .tasks = options_.tasks,
          .store = options_.store,
          .logger = options_.logger,
          .resolve_pool_path = options_.resolve_pool_path,
          .on_changed = [this](const pellix::Context& ctx, const RestorationWithUsers& r) { OnRestoreStatusChanged(ctx, r); },
          .jobs = options_.jobs,
          .fallback_period = options_.fallback_period,
          .progress_period = options_.progress_period,
      })) {
  if (!options_.logger) options_.logger = pellix::logger::Discard();
}

// The manager's on_changed captures this object, so the manager is closed while the members are
// still alive, and the callback is removed before they go.
RestorationRequests::~RestorationRequests() {
  manager_->Close();
  manager_->SetOnChanged(nullptr);  // a holder of the shared manager may still cancel through it
}

// There is one slot: a second call replaces the earlier callback, and an empty function switches
// announcements off.
void RestorationRequests::AddOnRestoreStatusChangedCallback(RestoreStatusChangedCallback fn) {
  std::lock_guard lock(callback_mu_);
  callback_ = std::move(fn);
}

pellix::Result<RestorationWithUsers> RestorationRequests::Store(Restoration row, const User& source, const User& target) {
  // The row must exist before the manager is notified, or it could look for work and find none. If
  // storing fails, nobody is notified.
  if (auto st = options_.store->CreateRestoration(row); !st) {
    return pellix::Fail(pellix::Wrap(std::move(st).error(), "create restoration record"));
  }
  manager_->NotifyNewRestoration();
  return WithUsers(row, source, target);
}

pellix::Result<RestorationWithUsers> RestorationRequests::CreateOneDriveRestorationByEmail(
    const pellix::Context& ctx, std::string_view task_id, std::string_view source_email, std::string_view target_email,
    std::uint64_t version, const std::vector<std::string>& item_ids, std::string_view conflict_resolution,
    bool restore_permissions, std::string_view restore_path) {
  auto task = options_.tasks->OpenTask(task_id);
  if (!task) return pellix::Fail(pellix::Wrap(std::move(task).error(), "get active task"));
  PX_ASSIGN_OR_RETURN(auto users, FindUsers(**task, source_email, target_email));
  // Checked after the task and users, so an unknown address is reported ahead of an empty list.
  if (item_ids.empty()) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "items list cannot be empty"));

  // The total only feeds the progress display of the row, so a failed estimate is logged and the
  // restoration is created with a total of 0.
  auto total = EstimateOneDriveRestoreTotalItems(ctx, task_id, users.source.user_id, version, item_ids);
  if (!total) options_.logger->Warn("failed to estimate total items: {}", total.error());

  auto row = NewRow(**task, users, M365Service::kDrive, RestoreAction::kOneDriveItems, version, item_ids, conflict_resolution,
                    restore_path, restore_permissions, total ? *total : 0);
  PX_ASSIGN_OR_RETURN(auto created, Store(std::move(row), users.source, users.target));
  // Store notifies the manager but not the callback, so the new idle row is announced here.
  OnRestoreStatusChanged(ctx, created);
  return created;
}

// Opens the task and reader itself, so it needs only ids and creates no row. The reader closes
// when the function returns.
pellix::Result<std::int64_t> RestorationRequests::EstimateOneDriveRestoreTotalItems(const pellix::Context& ctx,
                                                                                    std::string_view task_id,
                                                                                    std::string_view user_id,
                                                                                    std::uint64_t version,
                                                                                    const std::vector<std::string>& items) {
  auto task = options_.tasks->OpenTask(task_id);
  if (!task) return pellix::Fail(pellix::Wrap(std::move(task).error(), "open task"));
  auto reader = OpenDriveReader(ctx, *task, user_id);
  if (!reader) {
    // "get bucket failed: ..." is the bucket's failure; the rest is the reader's.
    return pellix::Fail(std::move(reader).error());
  }
  // The count needs real catalogue ids, so "root" is replaced before it.
  PX_ASSIGN_OR_RETURN(auto ids, ResolveRoot(**reader, items, version));
  auto n = (*reader)->CountTotalItems(ctx, ids, version);
  if (!n) return pellix::Fail(pellix::Wrap(std::move(n).error(), "count total items"));
  return *n;
}

// Unlike the drive request, this one fails if the catalogue cannot be opened or a folder cannot be
// counted; no row is stored then.
pellix::Result<RestorationWithUsers> RestorationRequests::CreateMailboxRestorationByEmail(
    const pellix::Context& ctx, std::string_view task_id, std::string_view source_email, std::string_view target_email,
    std::uint64_t version, const std::vector<std::string>& folder_ids, const std::vector<std::string>& message_ids,
    std::string_view conflict_resolution, std::string_view restore_path) {
  auto task = options_.tasks->OpenTask(task_id);
  if (!task) return pellix::Fail(pellix::Wrap(std::move(task).error(), "get active task"));
  PX_ASSIGN_OR_RETURN(auto users, FindUsers(**task, source_email, target_email));

  auto reader = OpenMailboxReader(ctx, *task, users.source.user_id, options_.logger);
  if (!reader) return pellix::Fail(pellix::Wrap(std::move(reader).error(), "get mailbox reader"));

  RestoreAction action = RestoreAction::kMailboxMessages;
  std::vector<std::string> items;
  std::int64_t total = 0;
  // Messages take precedence over folders: with 3 message ids and 2 folder ids, the row gets the 3
  // messages, a total of 3 and the message action, and the folders are ignored. Only folders need
  // the catalogue for their count.
  if (!message_ids.empty()) {
    items = message_ids;
    total = static_cast<std::int64_t>(message_ids.size());
  } else {
    action = RestoreAction::kMailboxFolder;
    items = folder_ids;
    auto n = (*reader)->CountTotalMessages(ctx, folder_ids, version);
    if (!n) return pellix::Fail(pellix::Wrap(std::move(n).error(), "count restore items"));
    total = *n;
  }
  // The result holds the only reference to the reader, so the reset runs its closing deleter here
  // instead of at the end of the function.
  reader->reset();  // closes the catalogue before the restore manager opens it

  auto row = NewRow(**task, users, M365Service::kMailbox, action, version, std::move(items), conflict_resolution, restore_path,
                    false, total);
  PX_ASSIGN_OR_RETURN(auto created, Store(std::move(row), users.source, users.target));
  OnRestoreStatusChanged(ctx, created);
  return created;
}

pellix::Result<std::vector<RestorationWithUsers>> RestorationRequests::ListRestorationsWithUsers(const pellix::Context& ctx) {
  auto rows = options_.store->ListRestorations(ctx);
  if (!rows) return pellix::Fail(pellix::Wrap(std::move(rows).error(), "list restorations"));
  return std::move(*rows);
}

pellix::Result<std::vector<RestorationWithUsers>> RestorationRequests::ListRestorationsWithUsersByTask(const pellix::Context& ctx,
                                                                                                       std::string_view task_id) {
  // The id is parsed before the store is asked, and a malformed one is reported as invalid input,
  // with the task id as given in the message.
  auto id = tvorm::ParseUuid(task_id);
  if (!id) {
    return pellix::Fail(
        pellix::Wrapf(pellix::Error(pellix::Kind::kInvalid, id.error().message()), "list restorations for task {}", task_id));
  }
  auto rows = options_.store->ListRestorationsByTaskAllServices(ctx, *id);
  if (!rows) return pellix::Fail(pellix::Wrapf(std::move(rows).error(), "list restorations for task {}", task_id));
  return std::move(*rows);
}

pellix::Result<RestorationWithUsers> RestorationRequests::GetRestorationWithUsers(const pellix::Context& ctx,
                                                                                  std::string_view id) {
  auto row = options_.store->GetRestoration(ctx, id);
  if (!row) return pellix::Fail(NotFound(std::move(row).error()));
  return std::move(*row);
}

pellix::Status RestorationRequests::CancelRestoration(const pellix::Context& ctx, std::string_view id) {
  auto row = options_.store->GetRestoration(ctx, id);
  if (!row) return pellix::Fail(NotFound(std::move(row).error()));
  // Only waiting or running restorations go to the manager; for a finished one the error carries
  // its status, so the caller can see how it ended.
  if (row->status == RestorationStatus::kIdle || row->status == RestorationStatus::kInProgress) {
    return manager_->CancelRestoration(ctx, id);
  }
  return pellix::Fail(pellix::Error(kErrRestorationCannotBeCancelled,
                                    fmt::format("{}: status={}", kErrRestorationCannotBeCancelled.text(), String(row->status))));
}

// The scope is a short description of what is restored and to whom. Services other than drive and
// mailbox give an error, which OnRestoreStatusChanged treats as no announcement.
pellix::Result<RestorationScope> RestorationRequests::GetRestorationScope(const pellix::Context& ctx,
                                                                          const RestorationWithUsers& r) {
  switch (r.service) {
    case M365Service::kDrive: return GetOneDriveRestorationScope(ctx, r);
    case M365Service::kMailbox: return GetMailboxRestorationScope(ctx, r);
    default: return pellix::Failf("unsupported service for restoration scope: {}", String(r.service));
  }
}

pellix::Result<RestorationScope> RestorationRequests::GetOneDriveRestorationScope(const pellix::Context& ctx,
                                                                                  const RestorationWithUsers& r) {
  RestorationScope scope{.type = "", .user_name = r.target_display_name, .file_name = std::nullopt};
  auto task = options_.tasks->OpenTask(tvorm::ToString(r.task_id));
  if (!task) return pellix::Fail(pellix::Wrap(std::move(task).error(), "open one drive reader"));
  // Opened before the items are looked at, so even a scope of several items needs a readable
  // catalogue.
  auto reader = OpenDriveReader(ctx, *task, r.source_user_id);
  if (!reader) return pellix::Fail(pellix::Wrap(std::move(reader).error(), "open one drive reader"));
  const auto& items = r.items.items;
  // Two or more ids are "multiple-items" whatever they are, even if one is "root".
  if (items.size() > 1) {
    scope.type = "multiple-items";
  } else if (items.size() == 1) {
    PX_ASSIGN_OR_RETURN(auto ids, ResolveRoot(**reader, items, r.version));
    auto item = (*reader)->GetItemByID(ctx, ids.front(), r.version);
    if (!item) return pellix::Fail(pellix::Wrap(std::move(item).error(), "get item by ID"));
    // An item without a parent is the drive's root folder. So the list ["root"] resolves to that
    // folder's id and gives "whole-drive", while one file inside it gives "single-item" with its
    // name.
    if (!item->parent_id.empty()) {
      scope.type = "single-item";
      scope.file_name = item->name;
    } else {
      scope.type = "whole-drive";
    }
  } else {
    return pellix::Failf("unsupported item count for one drive restoration scope: {}", items.size());
  }
  return scope;
}

pellix::Result<RestorationScope> RestorationRequests::GetMailboxRestorationScope(const pellix::Context& ctx,
                                                                                 const RestorationWithUsers& r) {
  RestorationScope scope{.type = "", .user_name = r.target_display_name, .file_name = std::nullopt};
  const auto& items = r.items.items;
  // Folders and lists of several messages are described from the row alone; only a single message
  // needs the catalogue, for its subject.
  if (r.action == RestoreAction::kMailboxFolder) {
    scope.type = "whole-folder";
    return scope;
  }
  // Past the folder case, a row must have the message action and at least one id, which also makes
  // items.front() below valid.
  if (r.action != RestoreAction::kMailboxMessages || items.empty()) {
    return pellix::Failf("unsupported action for mailbox restoration scope: {}", String(r.action));
  }
  if (items.size() > 1) {
    scope.type = "multiple-items";
    return scope;
  }
  auto task = options_.tasks->OpenTask(tvorm::ToString(r.task_id));
  if (!task) return pellix::Fail(pellix::Wrap(std::move(task).error(), "get mailbox reader"));
  auto reader = OpenMailboxReader(ctx, *task, r.source_user_id, options_.logger);
  if (!reader) return pellix::Fail(pellix::Wrap(std::move(reader).error(), "get mailbox reader"));
  auto message = (*reader)->GetMessageMetadata(ctx, items.front(), r.version);
  if (!message) return pellix::Fail(pellix::Wrap(std::move(message).error(), "get message detail"));
  scope.type = "single-item";
  scope.file_name = message->Subject;
  return scope;
}

// Runs on the caller's thread, either that of a create call or the one on which the manager
// announces a change.
void RestorationRequests::OnRestoreStatusChanged(const pellix::Context& ctx, const RestorationWithUsers& r) {
  RestoreStatusChangedCallback fn;
  {
    // The callback is copied under the lock and called without it, so it may register another
    // callback without deadlock, and a slow one does not block registration.
    std::lock_guard lock(callback_mu_);
    fn = callback_;
  }
  // Returns before the scope is built, which may open a task and its catalogue.
  if (!fn) return;
  auto scope = GetRestorationScope(ctx, r);
  // Without a scope the event is dropped with a warning; the restoration itself is not affected.
  if (!scope) {
    options_.logger->Warn("failed to get restoration scope for callback: {}", scope.error());
    return;
  }
  // Both pointers are lent: the scope is a local of this function, so a callback that keeps the
  // event must copy what they point to.
  fn(ctx, RestorationStatusChangedEvent{.restoration = &r, .scope = &*scope});
}

pellix::Result<RestorationErrorLog> RestorationRequests::OpenRestorationErrorLog(const pellix::Context& ctx,
                                                                                 std::string_view id) {
  PX_ASSIGN_OR_RETURN(auto row, GetRestorationWithUsers(ctx, id));
  // Only the log the manager writes is served: the column may also hold a message.
  const auto rel = (std::filesystem::path(kBackupsDir) / kRestoreErrorLogDir / (row.id + ".log")).string();
  // The leading slash makes the match start at a whole path component. The column's value is only
  // compared, never opened: the path used below is built from the row's id and the pool folder.
  if (row.error.empty() || !row.error.ends_with("/" + rel)) {
    return pellix::Fail(pellix::Error(kErrNoErrorFile, fmt::format("restoration {}: {}", row.id, kErrNoErrorFile.text())));
  }
  auto task = options_.store->GetTask(tvorm::ToString(row.task_id), {WithLocalDeleted()});
  if (!task) return pellix::Fail(pellix::Wrapf(std::move(task).error(), "get task of restoration {}", row.id));
  if (!options_.resolve_pool_path) return pellix::Failf("restoration {}: no pool paths", row.id);
  PX_ASSIGN_OR_RETURN(auto pool_dir, options_.resolve_pool_path(task->storage_pool_id));
  PX_ASSIGN_OR_RETURN(auto root, pellix::fileio::OpenRoot(pool_dir.string()));
  // The log is opened relative to the pool folder's descriptor, and O_NOFOLLOW refuses a symbolic
  // link as the last component.
  auto fd = pellix::fileio::OpenBeneath(root.get(), rel, O_RDONLY | O_NOFOLLOW, pellix::fileio::Links::kNone);
  if (!fd) {
    // A log named in the row but gone from disk gives the same error kind as a row without one;
    // other failures pass through unchanged.
    if (pellix::Is(fd.error(), pellix::kNotFound)) {
      return pellix::Fail(pellix::Wrap(std::move(fd).error(), kErrNoErrorFile, std::string(kErrNoErrorFile.text())));
    }
    return pellix::Fail(std::move(fd).error());
  }
  struct stat st {};
  // Asks the open descriptor, not the path, so type and size belong to the very file handed out
  // even if the name is replaced meanwhile. The type check matters because a directory can also be
  // opened read-only.
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return pellix::Fail(pellix::Error(kErrNoErrorFile, fmt::format("restoration {}: {}", row.id, kErrNoErrorFile.text())));
  }
  RestorationErrorLog log;
  // The descriptor now belongs to the returned log. The early returns above close it through its
  // owner.
  log.fd = std::move(*fd);
  // The size at this moment; a restoration still writing its log may make the file longer before
  // it is read.
  log.size = static_cast<std::uint64_t>(st.st_size);
  log.modified = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                       std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  log.path = (pool_dir / rel).string();
  return log;
}

}  // namespace tavix::m365backup::restoremgr
