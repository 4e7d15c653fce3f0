/*
 * Turns the audit records of one SMB server process into file activities and access events.
 * ProcessEnvelope passes a record through Dispatch to the parser for its kind, and the parsed
 * event goes to a handler that takes mu_. File changes are pushed into buf_, which later gives
 * them back to EmitBufferedEvent for the activity client, while connects, failed sign-ins and
 * denied shares go straight to the access event sink. Handlers share the resolved user, the
 * remembered path types and the buffer, so what one record leaves behind decides how a later one
 * is read.
 */
#include "internal/smbaudit/session.h"

#include <sys/stat.h>

#include "internal/tvpath/drivepath.h"
#include "internal/utils/file_time.h"
#include "pellix/strconv/strconv.h"

namespace tavix::smbaudit {

namespace {

// Twelve characters long, the same number as the minimum length HandleCreateFile tests before it
// cuts the suffix off.
constexpr std::string_view kAfpInfoSuffix = ":AFP_AfpInfo";

// An element that begins with ".::TMPNAME:", a capital letter and ":" (the server's
// temporary names).
bool HasTempName(std::string_view path) {
  constexpr std::string_view kMark = ".::TMPNAME:";
  // The search resumes one character further on, so a mark in the middle of a name does not hide a
  // real one later in the path.
  for (auto at = path.find(kMark); at != std::string_view::npos; at = path.find(kMark, at + 1)) {
    // Only the start of a path element counts: "a/.::TMPNAME:D:x" matches, "a.::TMPNAME:D:x" does
    // not.
    if (at != 0 && path[at - 1] != '/') continue;
    const auto letter = at + kMark.size();
    // The length test covers both reads, as letter + 1 is the higher index; a path that ends right
    // after the mark is no match.
    if (letter + 1 < path.size() && path[letter] >= 'A' && path[letter] <= 'Z' && path[letter + 1] == ':') {
      return true;
    }
  }
  return false;
}

// Removes one trailing " []" of three characters, so "docs/a []" gives "docs/a"; a path without it
// is returned unchanged.
std::string StripEmptyAclMark(std::string_view path) {
  if (path.ends_with(" []")) path.remove_suffix(3);
  return std::string(path);
}

// A path that does not parse as a drive path counts as outside the trash, so a rename to it is
// recorded as a plain move.
bool IsTrashPath(const std::string& path) {
  auto parsed = tvpath::ParseDriveFilePath(path);
  return parsed && parsed->Root() == tvpath::DriveFileRoot::kTrash;
}

// The key handed to Allow: successes and refusals of one operation get different keys. Handlers
// that act on a path append "|" and the path, so one file's events do not silence another's.
std::string VFSKey(const Event& e) {
  return fmt::format("vfs-{}-{}-{}-{}", e.user, e.ip, OperationName(e.operation), e.succeeded);
}

}  // namespace

// At most 32 path types are kept, and a lifetime of about 100 years means that entries go by
// eviction or TakePathType rather than by age. The callbacks capture this, so buf_ must not
// outlive the session or be moved to another one. The emit callback runs inside drains that hold
// mu_, which is not recursive, so it must not lock it again.
Session::Session(Service& svc, std::int64_t pid)
    : svc_(svc),
      pid_(pid),
      path_types_(32, std::chrono::hours(24 * 365 * 100), svc.clock_),
      log_(svc.opt_.log),
      buf_(
          svc.clock_, [this](const BufferedEvent& e) { EmitBufferedEvent(e); },
          // Called while a handler holds mu_: the reader drains once the handler is done.
          [this] { drain_due_.store(true, std::memory_order_relaxed); }, svc.opt_.log) {}

// The activity client is called with mu_ held, so a slow client also delays the reader's next
// handler.
void Session::DrainAged() {
  std::lock_guard lock(mu_);
  buf_.Drain(svc_.clock_.Now(), EventBuffer::kMinAge);
}

void Session::DrainAll() {
  std::lock_guard lock(mu_);
  buf_.End(svc_.clock_.Now());
}

bool Session::HoldsOpenPuts() {
  std::lock_guard lock(mu_);
  return buf_.HoldsOpenPuts();
}

void Session::ProcessEnvelope(const Envelope& envelope, std::string_view line) {
  Dispatch(envelope, line);
  // A buffer past its mark is drained down to it by the reader itself, before the next
  // record: a reader that goes on taking the lock record after record would otherwise
  // keep a drainer thread from it until the ring overflows and loses events.
  if (drain_due_.load(std::memory_order_relaxed)) {
    // Dispatch has returned, so its handler has released mu_ and it can be taken here. The relaxed
    // load is enough because the flag only says that there is work; the buffer itself is guarded
    // by the lock.
    std::lock_guard lock(mu_);
    // Cleared under the lock and before the drain, so a signal raised from then on is kept for the
    // next check.
    drain_due_.store(false, std::memory_order_relaxed);
    buf_.DrainToWatermark();
  }
}

// Runs without mu_, because each handler locks it for itself and a lock taken here would deadlock.
void Session::Dispatch(const Envelope& envelope, std::string_view line) {
  if (envelope.kind == "auth_audit") {
    ProcessAuthAudit(envelope, line);
  } else if (envelope.kind == "full_audit") {
    ProcessFullAudit(envelope, line);
  } else if (envelope.kind == "smbd_audit_text") {
    ProcessSmbdAuditText(envelope, line);
  } else {
    log_->Warn("got an unhandled smb audit envelope kind={}: {}", pellix::strconv::Quote(envelope.kind), line);
  }
}

void Session::ProcessFullAudit(const Envelope& envelope, std::string_view line) {
  auto event = ParseSmbdAuditMsg(envelope.ts, envelope.pid, envelope.msg);
  if (!event) {
    log_->Error("dropping unparseable full_audit msg: {}: {}", line, event.error().message());
    return;
  }
  // Records of the service account, and those whose first argument is the IPC$ share, end here.
  // IPC$ serves interprocess communication and holds no user files, so connecting to it makes no
  // access event.
  if (event->user == kServiceAccount || (!event->args.empty() && event->args.front() == "IPC$")) return;
  // The status means something only when handled is true. A failing handler costs just its own
  // record: the error is logged and the reader goes on.
  auto [handled, st] = HandleVFSEvent(*event);
  if (!handled) {
    log_->Warn("got an unhandled smb audit event: {}", line);
  } else if (!st) {
    log_->Error("samba audit op={} succeeded={} handler failed: {}", OperationName(event->operation),
                event->succeeded, st.error().message());
  }
}

void Session::ProcessAuthAudit(const Envelope& envelope, std::string_view line) {
  auto event = ParseAuthAudit(envelope.ts, envelope.pid, envelope.msg);
  if (!event) {
    log_->Error("dropping unparseable auth_audit msg: {}: {}", line, event.error().message());
    return;
  }
  // Parsing can succeed and still yield no event; such a record is dropped without a log line.
  if (!*event || (*event)->client_account == kServiceAccount) return;
  HandleAuthAudit(**event);
}

void Session::ProcessSmbdAuditText(const Envelope& envelope, std::string_view line) {
  auto event = ParseShareDenied(envelope.ts, envelope.pid, envelope.msg);
  if (!event) {
    log_->Error("dropping unparseable smbd_audit_text msg: {}: {}", line, event.error().message());
    return;
  }
  if (event->user == kServiceAccount) return;
  HandleShareDenied(*event);
}

// The first value says whether a handler exists, and false makes the caller log the raw record as
// a warning. An operation to be ignored quietly therefore needs a handler that returns Ok.
std::pair<bool, pellix::Status> Session::HandleVFSEvent(const Event& e) {
  using Op = VFSOperation;
  if (e.succeeded) {
    switch (e.operation) {
      case Op::kConnect: return {true, HandleConnect(e, AccessEventKind::kAccessed, false)};
      case Op::kDisconnect: return {true, HandleConnect(e, AccessEventKind::kDisconnected, true)};
      case Op::kCreateFile: return {true, HandleCreateFile(e)};
      case Op::kRenameAt: return {true, HandleRenameAt(e)};
      case Op::kUnlink: return {true, HandleUnlinkAt(e)};
      case Op::kSetNtAcl: return {true, HandleSetNtAcl(e)};
      case Op::kFchown: return {true, HandleFchown(e)};
      case Op::kClose: return {true, HandleClose(e)};
      case Op::kWrite:
      case Op::kNone: break;
    }
    return {false, pellix::Ok()};
  }
  switch (e.operation) {
    case Op::kConnect: return {true, HandleConnect(e, AccessEventKind::kAccessFailed, false)};
    case Op::kCreateFile: return {true, HandleCreateFileDenied(e)};
    case Op::kSetNtAcl: return {true, HandleSetNtAclDenied(e)};
    case Op::kWrite: return {true, HandleWriteRefused(e)};
    // Refused renames, deletes, ownership changes and closes end here, with no activity reported.
    default: return {false, pellix::Ok()};
  }
}

// Only a successful lookup is kept, for the life of the session; after a failure the next event
// asks the directory again.
pellix::Result<SambaUser> Session::LookupUser(const std::string& name) {
  if (resolved_user_) return *resolved_user_;
  if (!svc_.opt_.users) return pellix::Failf("no user directory");
  auto user = svc_.opt_.users->FetchSambaUser(name);
  if (user) resolved_user_ = *user;
  return user;
}

// For handlers whose report needs a user id: when the lookup fails they return this error, and the
// event is not reported.
pellix::Result<SambaUser> Session::ResolveOrError(const std::string& name) {
  auto user = LookupUser(name);
  if (!user) return pellix::Fail(pellix::Wrapf(std::move(user).error(), "lookup user {}", pellix::strconv::Quote(name)));
  return user;
}

// For reports worth making even when the user is unknown: the raw account name stands in for the
// display name and the id stays absent.
std::pair<std::string, std::optional<std::string>> Session::ResolveOrFallback(const std::string& name) {
  auto user = LookupUser(name);
  if (!user) return {name, std::nullopt};
  return {user->name, user->id};
}

pellix::Status Session::HandleConnect(const Event& e, AccessEventKind kind, bool disconnect) {
  std::lock_guard lock(mu_);
  if (!svc_.Allow(VFSKey(e))) return pellix::Ok();
  PX_ASSIGN_OR_RETURN(auto user, ResolveOrError(e.user));
  // Reported before the drain below, so a disconnect can reach its sink ahead of the last file
  // activities.
  svc_.opt_.access_events->Report({kind, user.name, "SMB", e.ip, user.id});
  if (disconnect) {
    // The server closes a share's files before it disconnects it: a put still open is
    // another share's of the same process, and the session lasts until it is closed.
    buf_.Drain(svc_.clock_.Now(), pellix::clock::Duration::zero());
    // RemoveSession comes last, after the buffer has been emptied. The guard still has to unlock
    // mu_ afterwards, so the session object must stay alive until this method returns.
    if (!buf_.HoldsOpenPuts()) {
      buf_.End(svc_.clock_.Now());
      svc_.RemoveSession(pid_);
    }
  }
  return pellix::Ok();
}

// The open_if disposition opens a file or creates it, and the record does not say which. The
// answer comes from comparing the file's birth time with the time of the event; whenever that
// cannot be done, the result is a plain open.
bool Session::OpenIfCreated(const std::string& path, WallTime t) {
  if (t.time_since_epoch() <= std::chrono::seconds(0)) return false;
  // A creation of this path is already buffered, so a second open_if must not count as another
  // one.
  if (buf_.HasBufferedCreation(path, true)) return false;
  pellix::Result<WallTime> born = pellix::Failf("no birth time");
  if (svc_.opt_.birth_time) {
    born = svc_.opt_.birth_time(path);
  } else {
    auto times = utils::GetFileTimeNoFollow(path);
    if (times.status) {
      born = std::chrono::time_point_cast<WallTime::duration>(
          WallTime(std::chrono::duration_cast<WallTime::duration>(times.times.btime.time_since_epoch())));
    } else {
      born = pellix::Fail(times.status.error());
    }
  }
  // Two seconds of slack: for an event at 10:00:05, a file born at 10:00:03 or later counts as
  // created, one born at 10:00:02 as merely opened. A zero birth time means none is known.
  if (born && born->time_since_epoch() != WallTime::duration::zero()) return *born >= t - std::chrono::seconds(2);
  log_->Warn("failed to read btime of {}: {}, treating open_if as a plain open", path,
             born ? std::string("birth time is zero") : born.error().message());
  return false;
}

pellix::Status Session::HandleCreateFile(const Event& e) {
  if (e.args.size() < 4) return pellix::Failf("create_file expected 4 args, got {}", e.args.size());
  const auto& type = e.args[1];
  const auto& disposition = e.args[2];
  const auto& path = e.args[3];
  if (HasTempName(path)) return pellix::Ok();
  std::lock_guard lock(mu_);
  // Must precede the colon test below, which would otherwise drop this stream, as its suffix
  // contains a colon.
  if (disposition == "open_if" && path.size() >= 12 && path.ends_with(kAfpInfoSuffix)) {
    PX_ASSIGN_OR_RETURN(auto user, ResolveOrError(e.user));
    // The path pushed is that of the file the stream belongs to: "docs/a.txt:AFP_AfpInfo" gives
    // "docs/a.txt".
    Push({.user_id = user.id, .action = BufferedAction::kAfpInfo,
          .path = path.substr(0, path.size() - kAfpInfoSuffix.size())});
    return pellix::Ok();
  }
  // A colon marks a named stream of a file; opening one is no activity of its own.
  if (path.find(':') != std::string::npos) return pellix::Ok();
  // Stored before the user lookup, which may return early, and for plain opens too, so that a
  // later rename or delete can tell a folder from a file.
  path_types_.Put(path, type);
  PX_ASSIGN_OR_RETURN(auto user, ResolveOrError(e.user));
  bool created = false;
  // Supersede and overwrite_if may also replace an existing file; its new content counts as an
  // upload all the same.
  if (disposition == "create" || disposition == "supersede" || disposition == "overwrite_if") {
    created = true;
  } else if (disposition == "open_if") {
    created = OpenIfCreated(path, e.timestamp);
  } else if (disposition == "overwrite") {
    // Overwrite needs an existing file, so it is an edit. Created stays false, and the handle is
    // still announced through Opened below.
    Push({.user_id = user.id, .action = BufferedAction::kEdit, .path = path});
  }
  // A folder has no content to wait for, so it skips the tracking of closes that a file gets.
  if (created && type == "dir") {
    Push({.user_id = user.id, .action = BufferedAction::kCreateDir, .path = path, .is_dir = true});
  } else if (created) {
    // An upload once the file is closed with none of its writes refused.
    buf_.PushCreation({.user_id = user.id, .action = BufferedAction::kCreateFile, .path = path});
  } else {
    // Plain opens are announced too, because this may be another handle on a file whose upload
    // waits for its last close.
    buf_.Opened(path);
  }
  return pellix::Ok();
}

// Removes the entry as it reads it: after a rename or delete the path may come to name another
// object, which must not inherit the old type.
std::optional<std::string> Session::TakePathType(const std::string& path) {
  auto hit = path_types_.Get(path);
  if (!hit) return std::nullopt;
  path_types_.Remove(path);
  return hit->value;
}

pellix::Status Session::HandleRenameAt(const Event& e) {
  if (e.args.size() < 2) return pellix::Failf("renameat expected 2 args, got {}", e.args.size());
  const auto& src = e.args[0];
  const auto& dst = e.args[1];
  if (HasTempName(src)) return pellix::Ok();
  std::lock_guard lock(mu_);
  auto type = TakePathType(src);
  // Done before the user lookup, so the buffer learns the new name even if the event itself cannot
  // be reported.
  buf_.Renamed(src, dst);
  PX_ASSIGN_OR_RETURN(auto user, ResolveOrError(e.user));
  // Only the destination is tested, so a move out of the trash is recorded as an ordinary move.
  if (IsTrashPath(dst)) {
    bool is_dir = false;
    if (type) {
      is_dir = *type == "dir";
    } else {
      // The rename has already happened, so the object is looked for at dst. As lstat does not
      // follow links, a trashed link to a folder is no folder; a failed call also gives false.
      struct stat st {};
      is_dir = ::lstat(dst.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    Push({.user_id = user.id, .action = BufferedAction::kTrash, .path = src, .trash_dst = dst, .is_dir = is_dir});
    return pellix::Ok();
  }
  Push({.user_id = user.id, .action = BufferedAction::kMove, .path = dst, .src_path = src,
        .is_dir = type && *type == "dir"});
  return pellix::Ok();
}

pellix::Status Session::HandleUnlinkAt(const Event& e) {
  if (e.args.empty()) return pellix::Failf("unlinkat expected 1 arg, got {}", e.args.size());
  std::lock_guard lock(mu_);
  // A file removed before its put was closed (a copy given up): neither an upload nor a
  // deletion of anything the user had.
  if (buf_.RemovedWhileOpen(e.args[0])) return pellix::Ok();
  PX_ASSIGN_OR_RETURN(auto user, ResolveOrError(e.user));
  auto type = TakePathType(e.args[0]);
  Push({.user_id = user.id, .action = BufferedAction::kDelete, .path = e.args[0], .is_dir = type && *type == "dir"});
  return pellix::Ok();
}

pellix::Status Session::HandleSetNtAcl(const Event& e) {
  if (e.args.empty()) return pellix::Failf("fset_nt_acl expected 1 arg, got {}", e.args.size());
  const auto path = StripEmptyAclMark(e.args[0]);
  if (path.find(':') != std::string::npos) return pellix::Ok();
  // Called before Allow, so it hears of changes whose activity is then held back, and before mu_
  // is taken, so the callback does not run under the session's lock.
  if (svc_.acl_notify_) svc_.acl_notify_(path);
  std::lock_guard lock(mu_);
  if (!svc_.Allow(VFSKey(e) + "|" + path)) return pellix::Ok();
  PX_ASSIGN_OR_RETURN(auto user, ResolveOrError(e.user));
  Push({.user_id = user.id, .action = BufferedAction::kSetACL, .path = path});
  return pellix::Ok();
}

pellix::Status Session::HandleFchown(const Event& e) {
  if (e.args.size() < 3) return pellix::Failf("fchown expected 3 args, got {}", e.args.size());
  const auto& path = e.args[0];
  const auto& owner = e.args[1];
  // 4294967295 is -1 as an unsigned 32-bit id, by which chown leaves the owner as it is, so only
  // the group may have changed.
  if (path.find(':') != std::string::npos || owner == "4294967295") return pellix::Ok();
  std::lock_guard lock(mu_);
  if (!svc_.Allow(VFSKey(e) + "|" + path)) return pellix::Ok();
  PX_ASSIGN_OR_RETURN(auto user, ResolveOrError(e.user));
  // Asks the service rather than LookupUser, whose cached answer is the session's own user and not
  // the new owner.
  auto new_owner = svc_.LookupUserByUID(owner);
  if (!new_owner) {
    return pellix::Fail(pellix::Wrapf(std::move(new_owner).error(), "resolve new owner uid {}", pellix::strconv::Quote(owner)));
  }
  Push({.user_id = user.id, .action = BufferedAction::kChown, .path = path, .new_owner_id = new_owner->id});
  return pellix::Ok();
}

// A write the server refused (for want of room above all: the drive's quota or a full
// file system): the file it was writing into, created by this session and not closed since,
// is no upload, however long ago it was created. The reason is not read: the server's asynchronous writes are recorded with the
// text of no error ("fail (Success)").
pellix::Status Session::HandleWriteRefused(const Event& e) {
  if (e.args.empty()) return pellix::Failf("pwrite expected 1 arg, got {}", e.args.size());
  std::lock_guard lock(mu_);
  // Needs no user: it only marks a buffered creation, and EmitBufferedEvent then leaves out the
  // upload.
  buf_.MarkWriteRefused(e.args[0]);
  return pellix::Ok();
}

// A handle closed: a file this session created is an upload once its last handle closed,
// none of its writes refused.
pellix::Status Session::HandleClose(const Event& e) {
  if (e.args.empty()) return pellix::Failf("close expected 1 arg, got {}", e.args.size());
  const auto& path = e.args[0];
  // The same names that HandleCreateFile skips, so closes are not counted for handles whose
  // opening the buffer was never told of.
  if (HasTempName(path) || path.find(':') != std::string::npos) return pellix::Ok();
  std::lock_guard lock(mu_);
  buf_.Closed(path);
  return pellix::Ok();
}

pellix::Status Session::HandleCreateFileDenied(const Event& e) {
  if (e.args.size() < 4) return pellix::Failf("create_file expected 4 args, got {}", e.args.size());
  const auto& type = e.args[1];
  const auto& disposition = e.args[2];
  const auto& path = e.args[3];
  std::lock_guard lock(mu_);
  // Reasons are compared as the C library's error texts. An attempt to open a missing path is
  // pushed for the buffer to see, but yields no activity when emitted.
  if (e.reason == "No such file or directory" && disposition == "open" && path.find(':') == std::string::npos) {
    PX_ASSIGN_OR_RETURN(auto user, ResolveOrError(e.user));
    Push({.user_id = user.id, .action = BufferedAction::kFinderProbe, .path = path});
    return pellix::Ok();
  }
  if (e.reason == "Permission denied") {
    if (!svc_.Allow(VFSKey(e) + "|" + path)) return pellix::Ok();
    auto [name, id] = ResolveOrFallback(e.user);
    log_->Warn("smb permission denied: user={} ip={} type={} disposition={} path={}", name, e.ip, type, disposition,
               path);
  }
  return pellix::Ok();
}

pellix::Status Session::HandleSetNtAclDenied(const Event& e) {
  if (e.args.empty()) return pellix::Failf("fset_nt_acl expected 1 arg, got {}", e.args.size());
  // The texts of EPERM and EACCES; a change that failed for another reason is not reported as a
  // refusal.
  if (e.reason != "Operation not permitted" && e.reason != "Permission denied") return pellix::Ok();
  const auto path = StripEmptyAclMark(e.args[0]);
  if (path.find(':') != std::string::npos) return pellix::Ok();
  std::lock_guard lock(mu_);
  if (!svc_.Allow(VFSKey(e) + "|" + path)) return pellix::Ok();
  PX_ASSIGN_OR_RETURN(auto user, ResolveOrError(e.user));
  // Bypasses the buffer, so it can arrive ahead of earlier changes that are still waiting there.
  svc_.opt_.activities->ReportPermissionUpdateFailed(user.id, path);
  return pellix::Ok();
}

void Session::HandleAuthAudit(const AuthEvent& e) {
  std::lock_guard lock(mu_);
  if (e.status == "NT_STATUS_OK") {
    authed_user_ = e.client_account;
    ip_ = e.address;
    // The address is kept twice: ip_ serves this session, and the service's note helps when a
    // share is denied in a session that has no address itself.
    svc_.NoteSignIn(e.client_account, e.address);
    return;
  }
  if (e.status.empty()) return;
  // The status is part of the key, so different reasons for failure are reported separately.
  if (!svc_.Allow(fmt::format("auth-{}-{}-{}", e.client_account, e.address, e.status))) return;
  auto [name, id] = ResolveOrFallback(e.client_account);
  svc_.opt_.access_events->Report({AccessEventKind::kAccessFailed, name, "SMB", e.address, id});
}

void Session::HandleShareDenied(const ShareDeniedEvent& e) {
  std::lock_guard lock(mu_);
  if (!svc_.Allow(fmt::format("denied-{}-{}", e.user, e.share))) return;
  auto [name, id] = ResolveOrFallback(e.user);
  // The denied event has no address of its own: the session's is used first, then the one the
  // service has for the account.
  svc_.opt_.access_events->Report(
      {AccessEventKind::kAccessFailed, name, "SMB", ip_.empty() ? svc_.SignedInFrom(e.user) : ip_, id});
}

// Called by buf_ during a drain, with mu_ held.
void Session::EmitBufferedEvent(const BufferedEvent& e) {
  auto& a = *svc_.opt_.activities;
  switch (e.action) {
    case BufferedAction::kCreateFile:
      // A creation with a refused write leaves the buffer without any report.
      if (!e.write_refused) a.ReportUpload(e.user_id, e.path);
      return;
    case BufferedAction::kCreateDir: a.ReportCreate(e.user_id, e.path); return;
    case BufferedAction::kEdit: a.ReportEdit(e.user_id, e.path); return;
    case BufferedAction::kDelete: a.ReportPermanentDelete(e.user_id, e.path, e.is_dir); return;
    case BufferedAction::kMove: a.ReportMove(e.user_id, e.src_path, e.path); return;
    case BufferedAction::kChown: a.ReportOwnershipChanged(e.user_id, e.path, e.new_owner_id); return;
    case BufferedAction::kSetACL: a.ReportPermissionUpdated(e.user_id, e.path); return;
    // These three make no activity when they are emitted; listing them keeps them away from the
    // warning below.
    case BufferedAction::kTrash:
    case BufferedAction::kFinderProbe:
    case BufferedAction::kAfpInfo: return;
  }
  log_->Warn("smbaudit drained unknown bufferedAction={} path={}", static_cast<int>(e.action), e.path);
}

}  // namespace tavix::smbaudit
