/*
 * Restores backed-up messages into a mailbox through Microsoft Graph. The two Execute functions
 * check the conflict mode, find or create the target folders, hand one RestoreTask per message to
 * the submit callback and then wait on the session. A task reads the stored MIME text, lets the
 * mailbox turn it into an exported stream by way of a temporary draft, sets the read state in that
 * stream and imports it into the target folder. The session links the two halves: a task is added
 * before it is submitted and reported done when Process ends. A failed message is logged and
 * counted there and does not change the status the Execute functions return.
 */
#include "pkg/protect/m365backup/mailbox/restore.h"

#include <ctime>
#include <map>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "pellix/strconv/strconv.h"
#include "pkg/protect/m365backup/mailbox/internal/mime/codec.h"
#include "pkg/protect/msgraph/codec.h"
#include "pkg/protect/msgraph/errors.h"

namespace tavix::protect::m365backup::mailbox {

using pellix::Fail;
using pellix::Wrap;
using pellix::Wrapf;

namespace {

// Bits of the 32-bit flags value that setMessageFlags edits in the exported stream.
constexpr std::uint32_t kMsgFlagRead = 0x1;
constexpr std::uint32_t kMsgFlagSubmit = 0x4;
constexpr std::uint32_t kMsgFlagUnsent = 0x8;

// A failure of the phase "%w: <what>: %v" with the sentinel's identity.
pellix::Error Tagged(const pellix::Sentinel& s, std::string_view what, const pellix::Error& cause) {
  // Just the text of the cause survives; its own kind is replaced by the sentinel. A cancellation
  // wrapped this way is no longer found with pellix::Is, which is why IsCancellation also looks at
  // the context.
  return pellix::Error(s, fmt::format("{}: {}: {}", s.text(), what, cause.message()));
}

// Doubles single quotes, as OData string literals require: "Bob's" becomes "Bob''s". Without this
// the quote would end the literal inside the filter. The caller adds the surrounding quotes.
std::string ODataQuote(std::string_view name) {
  std::string out;
  for (char c : name) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  return out;
}

std::string ListText(const std::vector<std::string>& ids) { return fmt::format("[{}]", fmt::join(ids, " ")); }

pellix::Status CheckConflictResolution(std::string_view cr) {
  if (cr == "overwrite" || cr == "skip") return pellix::Ok();
  return Fail(
      pellix::Error(pellix::Kind::kInvalid, fmt::format("invalid conflict resolution: {} (must be 'overwrite' or 'skip')", cr)));
}

// Once the context is done, any error counts as a cancellation, including one whose kind was lost
// on the way up.
bool IsCancellation(const pellix::Context& ctx, const pellix::Error& err) {
  return pellix::Is(err, pellix::kCanceled) || pellix::Is(err, pellix::kDeadlineExceeded) || ctx.Done();
}

// The first page of a folder query, or its failure.
pellix::Result<std::vector<msgraph::GraphItem<msgraph::MailFolder>>> FirstPage(
    const pellix::Context& ctx, msgraph::CollectionRequest<msgraph::MailFolder> req) {
  // The end-of-pagination error on the first page means that nothing matched, so it becomes an
  // empty list. Further pages are not fetched, because the callers use just the first match.
  auto page = req.Next(ctx);
  if (!page) {
    if (pellix::Is(page.error(), msgraph::kErrEndOfPagination)) return std::vector<msgraph::GraphItem<msgraph::MailFolder>>{};
    return Fail(page.error());
  }
  return std::move(page->value);
}

using Query = std::function<pellix::Result<std::vector<msgraph::GraphItem<msgraph::MailFolder>>>()>;

// Filled by position in both callers, so the order of the fields matters. The first three are log
// prefixes to which the folder ID is appended; the last three are error texts.
struct FolderTexts {
  std::string found, created, concurrent, not_found, requery_failed, create_failed;
};

// The steps shared by top-level and child folders: query, create, re-query after a
// concurrent creation. A failed first query goes on to the creation when query_may_fail.
pellix::Result<std::string> FindOrCreate(const pellix::Context& ctx, const pellix::logger::LoggerPtr& logger, const Query& query,
                                         bool query_may_fail, const FolderTexts& t,
                                         const std::function<pellix::Result<msgraph::MailFolder>()>& create,
                                         std::string_view query_failed_prefix) {
  // If several folders match the name, the first one returned is used.
  auto first = query();
  if (first && !first->empty()) {
    logger->Info("{}{}", t.found, first->front().data.id);
    return first->front().data.id;
  }
  // Without query_may_fail the failed query ends the attempt, and the new error keeps the kind of
  // the old one.
  if (!first && !query_may_fail) {
    return Fail(pellix::Error(first.error().kind(), fmt::format("{}{}", query_failed_prefix, first.error().message())));
  }
  (void)ctx;
  auto made = create();
  if (made) {
    logger->Info("{}{}", t.created, made->id);
    return made->id;
  }
  // The service says that the folder exists although the query did not return it: someone else
  // created it in between, or the first query failed and was let through. Other creation errors
  // are final.
  if (!msgraph::HasErrorCode(made.error(), {"ErrorFolderExists"})) return Fail(Wrap(made.error(), t.create_failed));
  auto again = query();
  if (!again) return Fail(Wrap(again.error(), t.requery_failed));
  // The second query worked but found nothing, so the creation error is the one worth reporting.
  if (again->empty()) return Fail(Wrap(made.error(), t.not_found));
  logger->Info("{}{}", t.concurrent, again->front().data.id);
  return again->front().data.id;
}

// Rebuilds the backed-up folder path in the mailbox by display name, from the top down. For the
// path Inbox, A, B it finds or creates Inbox at the top level, then A under the ID obtained for
// Inbox, then B under A, and returns the ID of B.
pellix::Result<std::string> ensureFolderHierarchy(const pellix::Context& ctx, BackupReader& reader,
                                                  const msgraph::MailboxClient& mailbox, const pellix::logger::LoggerPtr& logger,
                                                  const std::string& folder_id, std::uint64_t version) {
  auto path = reader.GetFolderPath(ctx, folder_id, version);
  if (!path) return Fail(Wrapf(path.error(), "get folder path for {}", folder_id));
  // The reader reports an unknown folder as an empty path without an error. Without this check the
  // loop would not run and an empty folder ID would be returned as the target.
  if (path->empty()) return Fail(pellix::Errorf("empty folder path for {}", folder_id));
  std::string current;
  for (std::size_t level = 0; level < path->size(); ++level) {
    const auto& name = (*path)[level].DisplayName;
    auto id = level == 0 ? findOrCreateTopLevelFolder(ctx, mailbox, logger, name)
                         : findOrCreateChildFolder(ctx, mailbox, logger, name, current);
    if (!id) return Fail(Wrapf(id.error(), "ensure folder {} at level {}", name, level));
    current = std::move(*id);
  }
  return current;
}

pellix::Result<std::string> resolveTargetFolderID(const pellix::Context& ctx, const std::string& folder_id, std::uint64_t version,
                                                  std::string_view restore_path, BackupReader& reader,
                                                  const msgraph::MailboxClient& mailbox,
                                                  const pellix::logger::LoggerPtr& logger) {
  // A restore path is taken whole as the display name of one top-level folder; it is not split at
  // separators. The backed-up folder's own path is then ignored.
  if (!restore_path.empty()) return findOrCreateTopLevelFolder(ctx, mailbox, logger, restore_path);
  return ensureFolderHierarchy(ctx, reader, mailbox, logger, folder_id, version);
}

// localtime_r writes into the local struct and not into a shared buffer, so tasks running in
// parallel don't disturb each other. Years count from 1900 and months from 0, hence the two
// additions.
std::string LocalNow() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                     tm.tm_sec);
}

}  // namespace

pellix::Result<std::string> findOrCreateTopLevelFolder(const pellix::Context& ctx, const msgraph::MailboxClient& mailbox,
                                                       const pellix::logger::LoggerPtr& logger, std::string_view name) {
  // Only the filter uses the escaped name; the creation below sends the name as given.
  const std::string filter = fmt::format("displayName eq '{}'", ODataQuote(name));
  Query query = [&] {
    return FirstPage(ctx, mailbox.ListMailFolders().WithFilter(filter).WithSelect("id,displayName,parentFolderId"));
  };
  FolderTexts t{fmt::format("found existing top-level folder '{}': ", name),
                fmt::format("created top-level folder '{}': ", name),
                fmt::format("top-level folder '{}' created concurrently: ", name),
                fmt::format("top-level folder '{}' reported as existing but not found on re-query", name),
                fmt::format("top-level folder '{}' reported as existing but re-query failed", name),
                fmt::format("create folder {}", name)};
  // The false makes a failed first query final here, while the child variant goes on to create the
  // folder.
  return FindOrCreate(
      ctx, logger, query, false, t, [&] { return mailbox.CreateMailFolder(ctx, name, ""); },
      fmt::format("failed to query top-level folder '{}': ", name));
}

pellix::Result<std::string> findOrCreateChildFolder(const pellix::Context& ctx, const msgraph::MailboxClient& mailbox,
                                                    const pellix::logger::LoggerPtr& logger, std::string_view name,
                                                    std::string_view parent_id) {
  const std::string filter = fmt::format("displayName eq '{}'", ODataQuote(name));
  Query query = [&] {
    return FirstPage(ctx, mailbox.GetChildFolders(parent_id).WithFilter(filter).WithSelect("id,displayName"));
  };
  FolderTexts t{fmt::format("found existing child folder '{}' under {}: ", name, parent_id),
                fmt::format("created child folder '{}' under {}: ", name, parent_id),
                fmt::format("child folder '{}' under {} created concurrently: ", name, parent_id),
                fmt::format("child folder '{}' under {} reported as existing but not found on re-query", name, parent_id),
                fmt::format("child folder '{}' under {} reported as existing but re-query failed", name, parent_id),
                fmt::format("create folder {} under parent {}", name, parent_id)};
  // A failed first query is tolerated: creation is tried anyway, and if the folder is already
  // there the "exists" answer leads to the second query. The query-failure prefix is empty because
  // it can't be used in this mode.
  return FindOrCreate(
      ctx, logger, query, true, t, [&] { return mailbox.CreateMailFolder(ctx, name, parent_id); }, "");
}

// Patches the flags value in place, so the stream keeps its length. A value of 0x0A becomes 0x07
// for a read message (0x8 cleared, 0x1 and 0x4 set) and 0x06 for an unread one. Bits other than
// these three stay as they were.
void setMessageFlags(std::string& stream, bool is_read) {
  static constexpr char kTag[] = {0x03, 0x00, 0x07, 0x0E};
  // The length is given explicitly because the tag contains a zero byte, at which a C string would
  // end. The first occurrence in the stream is the one that is used.
  const auto at = stream.find(std::string_view(kTag, 4));
  // Without the tag, or with fewer than four bytes after it, the stream stays as it is. The
  // subtraction can't wrap, since a match guarantees that at + 4 is within the size.
  if (at == std::string::npos || stream.size() - at - 4 < 4) return;
  const std::size_t v = at + 4;
  std::uint32_t flags = 0;
  // Assembles the value lowest byte first, whatever the byte order of the host. The step through
  // unsigned char keeps bytes from 0x80 up from being sign-extended into the higher bits.
  for (int i = 0; i < 4; ++i) flags |= static_cast<std::uint32_t>(static_cast<unsigned char>(stream[v + i])) << (8 * i);
  // The stream was exported from a draft; clearing this bit keeps the restored message from being
  // marked as unsent.
  flags &= ~kMsgFlagUnsent;
  if (is_read) {
    flags |= kMsgFlagRead | kMsgFlagSubmit;
  } else {
    flags = (flags | kMsgFlagSubmit) & ~kMsgFlagRead;
  }
  for (int i = 0; i < 4; ++i) stream[v + i] = static_cast<char>((flags >> (8 * i)) & 0xFF);
}

// Built from the message ID alone, so tasks for the same message with different targets or
// versions share an ID.
std::string RestoreTask::ID() const { return "restore-mailbox-" + MessageID; }

// Success adds to the processed count, and a real failure is logged and adds to the failed count.
// A cancelled task does neither, so the two counts may add up to less than the number of tasks
// submitted.
pellix::Status RestoreTask::Process() {
  const pellix::Context& ctx = Session->Context();
  // Reports the task as done on every way out, matching the AddTask(1) in SubmitOne. The
  // destructor runs after the counters are updated, so they are final for this task by then.
  struct Done {
    RestoreSession* s;
    ~Done() { s->TaskDone(); }
  } done{Session};
  auto st = restore(ctx);
  if (st) {
    Session->IncrementProcessed();
    return st;
  }
  if (IsCancellation(ctx, st.error())) return st;
  recordFailure(ctx, st.error());
  Session->IncrementFailed();
  return st;
}

void RestoreTask::recordFailure(const pellix::Context& ctx, const pellix::Error& err) {
  std::string subject = MessageID;
  // The subject is there to help the person reading the log. If the metadata can't be read, which
  // may be the very failure being logged, the message ID takes its place.
  if (auto meta = Reader->GetMessageMetadata(ctx, MessageID, Version); meta) subject = meta->Subject;
  if (ErrorLogger) ErrorLogger->Log("{} (Message: {}, {}): {}", LocalNow(), MessageID, subject, err.message());
}

// The backup holds MIME text while ImportItem takes an exported stream, so the mailbox does the
// conversion: a draft is created from the text, exported and deleted. Repository failures and
// damaged data carry their own sentinels; Graph failures keep their error and gain the name of the
// step.
pellix::Status RestoreTask::restore(const pellix::Context& ctx) {
  const auto log = Logger ? Logger : pellix::logger::Discard();
  // 2. Is the message still in the target mailbox?
  bool exists = false;
  msgraph::Message existing;
  // A failed lookup leaves exists false whatever its cause, and the message is then imported as a
  // new item.
  if (auto got = MailboxClient.GetMessage(MessageID).WithSelect("id,changeKey,parentFolderId").Exec(ctx);
      got && !got->item.data.id.empty()) {
    exists = true;
    existing = std::move(got->item.data);
  }
  // A message that has since moved to another folder is no conflict: a new copy is created in the
  // target and the moved one is left alone.
  const bool in_target = exists && existing.parent_folder_id == TargetFolderID;
  // Skipping returns success, so Process counts the message as processed. With "overwrite" the
  // work goes on and ends in an update.
  if (in_target && ConflictResolution == "skip") {
    log->Info("message {} already exists in target folder, skipping", MessageID);
    return pellix::Ok();
  }

  // 4. The stored MIME text.
  auto raw = Reader->GetMessageRawContent(ctx, MessageID, Version);
  if (!raw) return Fail(Tagged(ErrRepositoryAccessFailed, "read message content", raw.error()));
  // Closes the stored object on every return below. It is declared after raw and so destroyed
  // before it, while the reference is still valid.
  struct Closer {
    repository::v2::ObjectReadSeeker& r;
    ~Closer() { (void)r.Close(); }
  } closer{**raw};
  std::string mime;
  std::byte buf[32 * 1024];
  while (true) {
    auto n = (*raw)->Read(buf);
    if (!n) return Fail(Tagged(ErrRepositoryAccessFailed, "read message content", n.error()));
    if (*n == 0) break;
    mime.append(reinterpret_cast<const char*>(buf), *n);
  }
  // An empty object is treated as damaged data before anything is created in the mailbox.
  if (mime.empty()) return Fail(pellix::Error(ErrBackupDataCorrupted, "backup data corrupted: empty message content"));

  // 5-7. Draft, export, delete the draft.
  auto draft = MailboxClient.CreateMessage(ctx, mime);
  if (!draft) return Fail(Wrap(draft.error(), "create draft"));
  // Exporting needs an item that exists in the mailbox, so from here until its deletion the draft
  // is visible there.
  auto exported = MailClient.ExportItems(ctx, {draft->id});
  if (!exported) {
    (void)MailboxClient.DeleteMessage(ctx, draft->id);
    // The draft has already been removed if possible; the result of that is ignored so that the
    // export error is the one reported.
    return Fail(Wrap(exported.error(), "export draft"));
  }
  // The stream is already in memory, so the draft is no longer needed. A draft that can't be
  // deleted is logged and does not stop the restore.
  if (auto del = MailboxClient.DeleteMessage(ctx, draft->id); !del) {
    log->Error("failed to delete draft message {}: {}, continuing", draft->id, del.error().message());
  }

  // 8-10. The exported stream with the backed-up read state.
  if (exported->value.empty()) {
    return Fail(pellix::Error(ErrBackupDataCorrupted, "backup data corrupted: empty export response"));
  }
  // One ID was exported, so the first entry is the only one of interest; the check above makes
  // front() valid.
  auto fts = mime::DecodeBase64(exported->value.front().data);
  if (!fts) {
    return Fail(Tagged(ErrBackupDataCorrupted, "decode FTS", pellix::Error(pellix::Kind::kInvalid, "illegal base64 data")));
  }
  // The read state is not worth losing a message over: if the metadata can't be read, the message
  // is restored as read and a warning is logged.
  bool is_read = true;
  if (auto meta = Reader->GetMessageMetadata(ctx, MessageID, Version); meta) {
    is_read = meta->IsRead;
  } else {
    log->Warn("read isRead metadata for message {} failed: {}, defaulting to read", MessageID, meta.error().message());
  }
  // Has to happen on the decoded bytes, before they are encoded again for the import.
  setMessageFlags(*fts, is_read);

  // 11-12. Import as a new item, or over the same message in the target folder.
  auto session = MailClient.CreateImportSession(ctx);
  if (!session) return Fail(Wrap(session.error(), "create import session"));
  const std::string data = msgraph::codec::Base64Std(*fts);
  // An update names the existing item by the ID and change key from the lookup at the start; a
  // create passes both empty. The mode depends on in_target alone, because "skip" has already
  // returned in that case.
  auto imported = in_target ? MailClient.ImportItem(ctx, session->import_url, TargetFolderID, data, "update", existing.id,
                                                    existing.change_key)
                            : MailClient.ImportItem(ctx, session->import_url, TargetFolderID, data, "create", "", "");
  if (!imported) return Fail(Wrap(imported.error(), "import message"));
  return pellix::Ok();
}

namespace {

// The values that are the same for all tasks of one run; SubmitOne copies them into each task. The
// session is a borrowed pointer, so it has to outlive the tasks.
struct Shared {
  std::uint64_t version;
  std::string conflict;
  std::shared_ptr<BackupReader> reader;
  msgraph::MailboxClient mailbox;
  msgraph::MailClient mail;
  std::shared_ptr<util::errorlog::Logger> errors;
  RestoreSession* session;
  pellix::logger::LoggerPtr logger;
};

void SubmitOne(const Shared& s, const SubmitFunc& submit, const std::string& message_id, const std::string& target) {
  // Must come before submit: the callback may run the task at once, and its TaskDone would
  // otherwise arrive before the task was counted.
  s.session->AddTask(1);
  auto task = std::make_shared<RestoreTask>(
      RestoreTask{message_id, target, s.version, s.conflict, s.reader, s.mailbox, s.mail, s.errors, s.session, s.logger});
  submit(std::move(task));
}

}  // namespace

// Works in two phases. All target folders are resolved and all message lists read before the first
// task is submitted, so an error in phase 1 means that no message was touched, though folders
// created up to then remain. Success means that the tasks were submitted and waited for; how each
// message fared is in the session's counts and the error log.
pellix::Status ExecuteFolderRestoration(RestoreSession& session, std::string_view user_id, std::string_view mailbox_id,
                                        std::uint64_t version, const std::vector<std::string>& folder_ids,
                                        std::string_view conflict_resolution, std::string_view restore_path,
                                        std::shared_ptr<util::errorlog::Logger> error_logger, const SubmitFunc& submit,
                                        std::shared_ptr<BackupReader> reader, const msgraph::Client& graph_client,
                                        pellix::logger::LoggerPtr logger) {
  PX_TRY(CheckConflictResolution(conflict_resolution));
  if (!logger) logger = pellix::logger::Discard();
  const pellix::Context& ctx = session.Context();
  Shared s{version,
           std::string(conflict_resolution),
           reader,
           graph_client.UserMailbox(user_id),
           graph_client.UserMail(mailbox_id),
           std::move(error_logger),
           &session,
           logger};

  // Adds the subfolders of the selection and lists a folder once even when it was selected both
  // directly and through a parent.
  auto expanded = reader->ListFolderIDsWithDescendants(ctx, folder_ids, version);
  if (!expanded) {
    return Fail(pellix::Error(ErrDatabaseReadFailed, fmt::format("database read failed: expand folder subtree for {}: {}",
                                                                 ListText(folder_ids), expanded.error().message())));
  }
  logger->Info("phase 1: resolving target folders {} (expanded to {} folders incl. subfolders)", ListText(folder_ids),
               expanded->size());
  const std::set<std::string> in_selection(expanded->begin(), expanded->end());
  // Maps a backed-up folder ID to its target ID. Children that share a parent reuse its entry, so
  // the parent is resolved with Graph just once.
  std::map<std::string, std::string> memo;
  std::set<std::string> resolving;  // a parent loop in damaged rows is cut where it closes

  // A std::function because the lambda calls itself for the parent. A parent may come later in the
  // list than its child; the recursion resolves it first in any case.
  std::function<pellix::Result<std::string>(const std::string&)> resolve =
      [&](const std::string& folder_id) -> pellix::Result<std::string> {
    if (auto it = memo.find(folder_id); it != memo.end()) return it->second;
    resolving.insert(folder_id);
    auto row = reader->GetFolderVersion(ctx, folder_id, version);
    if (!row) return Fail(Tagged(ErrDatabaseReadFailed, "get folder " + folder_id, row.error()));
    std::string target;
    const std::string& parent = row->ParentFolderID;
    // A folder whose parent is also selected goes under that parent's target, which keeps the
    // shape of the subtree. With Inbox and its child A selected and the restore path "Restored",
    // Inbox maps to Restored itself and A becomes a child of Restored. If x and y are each other's
    // parent, resolving x asks for y, which finds x in progress and takes the other branch.
    if (in_selection.contains(parent) && !resolving.contains(parent)) {
      PX_ASSIGN_OR_RETURN(auto parent_target, resolve(parent));
      auto id = findOrCreateChildFolder(ctx, s.mailbox, logger, row->DisplayName, parent_target);
      if (!id)
        return Fail(Wrapf(id.error(), "ensure folder {} under {}", pellix::strconv::Quote(row->DisplayName), parent_target));
      target = std::move(*id);
    } else {
      auto id = resolveTargetFolderID(ctx, folder_id, version, restore_path, *reader, s.mailbox, logger);
      if (!id) return Fail(Wrapf(id.error(), "resolve target folder for {}", folder_id));
      target = std::move(*id);
    }
    // Reached on success only. An error leaves the entry behind, which does no harm because the
    // caller then ends the whole run.
    resolving.erase(folder_id);
    memo[folder_id] = target;
    logger->Debug("resolved target folder for {}: {}", folder_id, target);
    return target;
  };

  // Keyed by target, because several source folders can share one: two separately selected folders
  // with the same restore path both map to it, and their messages end up in one group.
  std::map<std::string, std::vector<std::string>> groups;
  for (const auto& folder_id : *expanded) {
    auto target = resolve(folder_id);
    if (!target) return Fail(Wrapf(target.error(), "resolve folder '{}'", folder_id));
    auto rows = reader->ListMessageVersions(ctx, folder_id, version);
    if (!rows) return Fail(Tagged(ErrDatabaseReadFailed, "list messages in folder " + folder_id, rows.error()));
    auto& group = groups[*target];
    for (const auto& r : *rows) group.push_back(r.MessageID);
    logger->Info("phase 1: folder {} -> target {} with {} messages", folder_id, *target, rows->size());
  }

  logger->Info("phase 2: submitting message restoration tasks");
  std::size_t submitted = 0;
  for (const auto& [target, ids] : groups) {
    for (const auto& id : ids) {
      SubmitOne(s, submit, id, target);
      ++submitted;
    }
  }
  logger->Info("phase 2 complete: submitted {} message tasks", submitted);
  // Blocks before returning because the submitted tasks still hold the pointer to the caller's
  // session.
  session.WaitForCompletion();
  return pellix::Ok();
}

// Restores single messages into one common folder. Without a restore path that folder is the
// backed-up folder of the first message, and the others follow it there even if they came from
// elsewhere.
pellix::Status ExecuteMessageRestoration(RestoreSession& session, const SubmitFunc& submit, std::string_view user_id,
                                         std::string_view mailbox_id, std::uint64_t version,
                                         const std::vector<std::string>& message_ids, std::string_view conflict_resolution,
                                         std::string_view restore_path, std::shared_ptr<util::errorlog::Logger> error_logger,
                                         std::shared_ptr<BackupReader> reader, const msgraph::Client& graph_client,
                                         pellix::logger::LoggerPtr logger) {
  PX_TRY(CheckConflictResolution(conflict_resolution));
  if (!logger) logger = pellix::logger::Discard();
  // An empty list counts as success. The check also protects the front() below, and it comes after
  // the mode check, so a bad conflict mode fails even with nothing to restore.
  if (message_ids.empty()) {
    logger->Warn("no message IDs provided for message restoration, nothing to do");
    return pellix::Ok();
  }
  const pellix::Context& ctx = session.Context();
  Shared s{version,
           std::string(conflict_resolution),
           reader,
           graph_client.UserMailbox(user_id),
           graph_client.UserMail(mailbox_id),
           std::move(error_logger),
           &session,
           logger};
  // The first message is looked up even when a restore path is given, so a missing row for it ends
  // the run before any task is submitted.
  auto first = reader->GetMessageVersion(ctx, message_ids.front(), version);
  if (!first) {
    return Fail(Tagged(ErrDatabaseReadFailed,
                       fmt::format("get message version for {} at version {}", message_ids.front(), version), first.error()));
  }
  auto target = resolveTargetFolderID(ctx, first->FolderID, version, restore_path, *reader, s.mailbox, logger);
  if (!target) return Fail(Wrap(target.error(), "resolve target folder"));
  logger->Info("resolved target folder for message restore: {}", *target);
  for (const auto& id : message_ids) SubmitOne(s, submit, id, *target);
  session.WaitForCompletion();
  return pellix::Ok();
}

}  // namespace tavix::protect::m365backup::mailbox
