#include "pkg/protect/m365backup/mailbox/backup.h"

#include <time.h>

#include <boost/json/parse.hpp>
#include <mutex>
#include <optional>

#include "pellix/thread/parallel.h"
#include "pkg/protect/msgraph/errors.h"
#include "pkg/protect/repository/v2/chunking.h"

namespace tavix::protect::m365backup::mailbox {

namespace {

using safesqlite::kRecordNotFound;

bool IsCancellation(const pellix::Error& err) { return pellix::Is(err, pellix::kCanceled); }

// The JSON text of an item lacks what the run needs from a delta item; text that does not
// decode counts as complete.
bool isPartialDeltaItem(const std::string& raw) {
  boost::system::error_code ec;
  auto v = boost::json::parse(raw, ec);
  if (ec || !v.is_object()) return false;
  const auto& o = v.as_object();
  return !o.contains("receivedDateTime") || !o.contains("@odata.etag");
}

Time ToTime(msgraph::Time t) {
  if (t == msgraph::Time{}) return ZeroTime();
  return std::chrono::time_point_cast<std::chrono::microseconds>(t);
}

// Now in the local zone, RFC 3339 to the second ("Z" for UTC).
std::string LocalNowRFC3339() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return fmt::format("{}{}{:02d}:{:02d}", buf, sign, off / 3600, (off % 3600) / 60);
}

pellix::Result<std::string> ReadAll(msgraph::ReadCloser& stream) {
  std::string out;
  char buf[65536];
  while (true) {
    PX_ASSIGN_OR_RETURN(std::size_t n, stream.Read(std::span<char>(buf, sizeof buf)));
    if (n == 0) return out;
    out.append(buf, n);
  }
}

}  // namespace

std::string FolderObjectID(std::uint64_t version, std::string_view folder_id) {
  return fmt::format("/v{}/folders/{}", version, folder_id);
}
std::string MessageObjectID(std::uint64_t version, std::string_view message_id) {
  return fmt::format("/v{}/messages/{}", version, message_id);
}

bool isResyncRequiredError(const pellix::Error& err) {
  if (!msgraph::HasStatusCode(err, {410, 400})) return false;
  return msgraph::HasErrorCode(err, {"resyncRequired", "resyncApplyDifferences", "resyncUploadDifferences",
                                     "syncStateNotFound", "invalidSyncState"}) ||
         err.message().find("Badly formed token.") != std::string::npos;
}
bool isItemNotFoundError(const pellix::Error& err) {
  return msgraph::HasStatusCode(err, {404}) &&
         msgraph::HasErrorCode(err, {"itemNotFound", "notFound", "resourceNotFound", "ErrorItemNotFound"});
}
bool isSyncFolderNotFoundError(const pellix::Error& err) {
  return msgraph::HasStatusCode(err, {404}) && msgraph::HasErrorCode(err, {"ErrorSyncFolderNotFound"});
}
bool isRetryableMessageError(const pellix::Error& err) {
  return msgraph::HasErrorCode(err, {"malwareDetected", "ErrorMimeContentConversionFailed"});
}

struct BackupManager::RunState {
  backup::BackupContext& bctx;
  std::uint64_t version;
  BackupState state;
  const pellix::Context& ctx() const { return bctx.Context(); }
};

BackupManager::BackupManager(msgraph::MailboxClient graph, std::unique_ptr<mailboxDB> db, repository::v2::Bucket bucket,
                             std::shared_ptr<util::errorlog::Logger> error_logger, pellix::logger::LoggerPtr logger)
    : graphClient_(std::move(graph)),
      db_(std::move(db)),
      bucket_(std::move(bucket)),
      errorLogger_(std::move(error_logger)),
      logger_(logger ? std::move(logger) : pellix::logger::Discard()) {}

pellix::Result<std::unique_ptr<BackupManager>> OpenBackupManager(const std::filesystem::path& db_path,
                                                                 const std::string& error_log_path,
                                                                 msgraph::MailboxClient mailbox_client,
                                                                 repository::v2::Bucket bucket,
                                                                 pellix::logger::LoggerPtr logger) {
  auto db = openDatabase(db_path, logger);
  if (!db) return pellix::Fail(pellix::Wrap(db.error(), "open database"));
  return std::make_unique<BackupManager>(std::move(mailbox_client), std::move(*db), std::move(bucket),
                                         util::errorlog::New(error_log_path, nullptr), std::move(logger));
}

pellix::Status BackupManager::Run(backup::BackupContext& bctx, std::uint64_t version) {
  RunState run{bctx, version, {}};
  auto stored = db_->GetBackupState();
  if (!stored) {
    if (!pellix::Is(stored.error(), kRecordNotFound)) {
      return pellix::Fail(pellix::Wrap(stored.error(), "get backup state"));
    }
    logger_->Info("starting first full mailbox backup (version={})", version);
    run.state = BackupState{};
    run.state.FolderDeltaDrained = true;
    if (auto st = db_->SaveBackupStateWithVersion(run.state, version); !st) {
      return pellix::Fail(pellix::Wrap(st.error(), "create first backup state"));
    }
  } else {
    run.state = *stored;
    if (version < run.state.Version) return pellix::Ok();
    logger_->Info("starting mailbox backup (version={} fullbackup={})", version, run.state.FolderDeltaLink.empty());
    if (auto st = db_->SaveBackupStateWithVersion(run.state, version); !st) {
      return pellix::Fail(pellix::Wrap(st.error(), "create backup state"));
    }
  }
  if (auto st = RetryFailedMessages(run); !st) return pellix::Fail(pellix::Wrap(st.error(), "retry failed items"));
  if (auto st = Synchronise(run); !st) return pellix::Fail(pellix::Wrap(st.error(), "backup failed"));
  if (auto st = db_->SaveBackupState(run.state); !st) {
    return pellix::Fail(pellix::Wrap(st.error(), "save backup state failed"));
  }
  return pellix::Ok();
}

pellix::Status BackupManager::Synchronise(RunState& run) {
  if (auto st = FolderPass(run); !st) {
    if (!isResyncRequiredError(st.error())) return pellix::Fail(pellix::Wrap(st.error(), "folder sync failed"));
    logger_->Warn("folder delta token expired, performing full resync");
    run.state.FolderCleanupBeforeVersion = run.version;
    run.state.FolderDeltaLink.clear();
    run.state.FolderDeltaDrained = false;
    if (auto s = db_->SaveBackupState(run.state); !s) {
      return pellix::Fail(pellix::Wrap(s.error(), "save backup state failed"));
    }
    if (auto again = FolderPass(run); !again) {
      return pellix::Fail(pellix::Wrap(again.error(), "folder resync failed"));
    }
  }
  if (auto st = MessagePasses(run); !st) return pellix::Fail(pellix::Wrap(st.error(), "message sync failed"));
  return pellix::Ok();
}

pellix::Status BackupManager::FolderPass(RunState& run) {
  const pellix::Context& ctx = run.ctx();
  BackupState& s = run.state;
  auto req = graphClient_.GetMailFoldersDelta();
  if (!s.FolderDeltaLink.empty()) req.ReplaceURL(s.FolderDeltaLink);
  while (true) {
    auto page = req.Next(ctx);
    if (!page && pellix::Is(page.error(), msgraph::kErrEndOfPagination)) {
      if (s.FolderCleanupBeforeVersion && s.FolderDeltaDrained) {
        logger_->Info("cleaning up deleted folders (version < {})", *s.FolderCleanupBeforeVersion);
        if (auto st = db_->ExecuteFolderCleanupBeforeVersion(run.version); !st) {
          return pellix::Fail(pellix::Wrap(st.error(), "cleanup outdated folders failed"));
        }
        s.FolderCleanupBeforeVersion.reset();
      }
      return pellix::Ok();
    }
    if (!page) return pellix::Fail(pellix::Wrap(page.error(), "iterate folder delta failed"));
    for (const auto& f : page->value) {
      if (f.data.IsDeleted()) {
        if (auto st = db_->DeleteFolder(f.data.id, run.version); !st) {
          return pellix::Fail(pellix::Wrapf(st.error(), "process deleted folder({}) failed", f.data.id));
        }
        continue;
      }
      auto beta = graphClient_.GetMailFolderBeta(f.data.id).Exec(ctx);
      const msgraph::GraphItem<msgraph::MailFolder>* item = &f;
      if (!beta) {
        logger_->Warn("beta folder fetch failed for {}: {}, using v1.0 delta payload", f.data.id, beta.error());
      } else {
        item = &beta->item;
      }
      if (auto st = ProcessFolder(ctx, *item, run.version); !st) {
        return pellix::Fail(pellix::Wrapf(st.error(), "process folder({}) failed", f.data.id));
      }
    }
    if (page->HasNextPage()) {
      s.FolderDeltaLink = page->odata.next_link;
      s.FolderDeltaDrained = false;
    } else if (page->HasDeltaLink()) {
      s.FolderDeltaLink = page->odata.delta_link;
      s.FolderDeltaDrained = true;
    } else {
      return pellix::Failf("missing links in folder delta response");
    }
    if (auto st = db_->SaveBackupState(s); !st) return pellix::Fail(pellix::Wrap(st.error(), "save backup state"));
  }
}

pellix::Status BackupManager::ProcessFolder(const pellix::Context& ctx, const msgraph::GraphItem<msgraph::MailFolder>& f,
                                            std::uint64_t version) {
  const msgraph::MailFolder& d = f.data;
  FolderState fs;
  ChangeType change;
  auto st = db_->GetFolderState(d.id);
  if (!st) {
    if (!pellix::Is(st.error(), kRecordNotFound)) return pellix::Fail(pellix::Wrap(st.error(), "get folder state failed"));
    fs = FolderState{d.id, d.display_name, d.parent_folder_id, d.is_hidden, "", true, std::nullopt, version};
    change = ChangeType::kAdded;
  } else {
    fs = *st;
    if (fs.DisplayName == d.display_name && fs.ParentFolderID == d.parent_folder_id && fs.IsHidden == d.is_hidden) {
      if (fs.Version != version) {
        fs.Version = version;
        if (auto s = db_->SaveFolderState(fs); !s) {
          return pellix::Fail(pellix::Wrap(s.error(), "update folder state version"));
        }
      }
      return pellix::Ok();
    }
    fs.DisplayName = d.display_name;
    fs.ParentFolderID = d.parent_folder_id;
    fs.IsHidden = d.is_hidden;
    fs.Version = version;
    change = ChangeType::kModified;
  }
  if (auto s = bucket_.Store(ctx, FolderObjectID(version, d.id), f.JSONString(), nullptr); !s) {
    return pellix::Fail(pellix::Wrap(s.error(), "store folder metadata"));
  }
  if (auto s = db_->SaveFolderState(fs); !s) return pellix::Fail(pellix::Wrap(s.error(), "save folder state"));
  if (auto s = db_->SaveFolderVersion(
          FolderVersion{d.id, version, change, d.parent_folder_id, d.display_name, d.is_hidden, d.well_known_name});
      !s) {
    return pellix::Fail(pellix::Wrap(s.error(), "save folder version"));
  }
  return pellix::Ok();
}

pellix::Status BackupManager::MessagePasses(RunState& run) {
  auto states = db_->GetAllFolderStates();
  if (!states) return pellix::Fail(pellix::Wrap(states.error(), "list folder states failed"));
  for (FolderState fs : *states) {
    auto st = MessagePass(run, fs);
    if (st) continue;
    if (isResyncRequiredError(st.error())) {
      logger_->Warn("message delta expired for folder {} ({}), performing full resync", fs.FolderID, fs.DisplayName);
      fs.MessageDeltaLink.clear();
      fs.MessageDeltaDrained = false;
      fs.CleanupBeforeVersion = run.version;
      if (auto s = db_->SaveFolderState(fs); !s) return pellix::Fail(pellix::Wrap(s.error(), "save folder state failed"));
      if (auto again = MessagePass(run, fs); !again) {
        return pellix::Fail(
            pellix::Wrapf(again.error(), "resync messages for folder {} ({})", fs.FolderID, fs.DisplayName));
      }
      continue;
    }
    if (isSyncFolderNotFoundError(st.error())) {
      logger_->Warn("folder {} ({}) no longer exists in cloud, marking deleted", fs.FolderID, fs.DisplayName);
      if (auto s = db_->DeleteFolder(fs.FolderID, run.version); !s) {
        return pellix::Fail(pellix::Wrapf(s.error(), "mark deleted folder {} ({})", fs.FolderID, fs.DisplayName));
      }
      continue;
    }
    return pellix::Fail(pellix::Wrapf(st.error(), "sync messages for folder {} ({})", fs.FolderID, fs.DisplayName));
  }
  return pellix::Ok();
}

pellix::Status BackupManager::MessagePass(RunState& run, FolderState& fs) {
  const pellix::Context& ctx = run.ctx();
  auto req = graphClient_.GetMessagesDelta(fs.FolderID);
  if (!fs.MessageDeltaLink.empty()) req.ReplaceURL(fs.MessageDeltaLink);
  req.WithSelect(kMessageSelect);
  while (true) {
    auto page = req.Next(ctx);
    if (!page && pellix::Is(page.error(), msgraph::kErrEndOfPagination)) {
      if (fs.CleanupBeforeVersion && fs.MessageDeltaDrained) {
        logger_->Info("cleaning up stale messages for folder {} (version < {})", fs.FolderID, *fs.CleanupBeforeVersion);
        auto stale = db_->GetMessageStateBeforeVersionForFolder(fs.FolderID, *fs.CleanupBeforeVersion);
        if (!stale) return pellix::Fail(pellix::Wrap(stale.error(), "get stale messages for cleanup"));
        for (const auto& m : *stale) {
          if (auto s = db_->DeleteMessage(m.MessageID, run.version); !s) {
            logger_->Error("delete stale message {}: {}", m.MessageID, s.error());
          }
        }
        logger_->Info("cleaned up {} stale messages for folder {}", stale->size(), fs.FolderID);
        if (auto s = db_->ClearFolderCleanupThreshold(fs.FolderID); !s) {
          return pellix::Fail(pellix::Wrap(s.error(), "clear folder cleanup threshold"));
        }
        fs.CleanupBeforeVersion.reset();
      }
      return pellix::Ok();
    }
    if (!page) return pellix::Fail(pellix::Wrap(page.error(), "iterate message delta failed"));

    // The page's messages, at most kMessageWorkers at once; the first failure cancels
    // the others and no further task starts.
    auto [group_ctx, cancel] = pellix::WithCancel(ctx);
    std::mutex first_mu;
    std::optional<pellix::Error> first;
    pellix::thread::ForEachBounded(page->value.size(), kMessageWorkers, [&](std::size_t i) {
      if (group_ctx.Done()) return;
      pellix::Status st;
      try {
        st = MessageTask(run, group_ctx, page->value[i]);
      } catch (const std::exception& e) {
        st = pellix::Failf("process message({}) failed: {}", page->value[i].data.id, e.what());
      }
      if (!st) {
        std::lock_guard lock(first_mu);
        if (!first) first = st.error();
        cancel();
      }
    });
    const bool group_done = group_ctx.Done();
    cancel();
    if (first) return pellix::Fail(*first);
    if (group_done) return pellix::Fail(group_ctx.Err());

    if (page->HasNextPage()) {
      fs.MessageDeltaLink = page->odata.next_link;
      fs.MessageDeltaDrained = false;
    } else if (page->HasDeltaLink()) {
      fs.MessageDeltaLink = page->odata.delta_link;
      fs.MessageDeltaDrained = true;
    } else {
      return pellix::Failf("missing links in message delta response");
    }
    if (auto s = db_->SaveFolderState(fs); !s) return pellix::Fail(pellix::Wrap(s.error(), "save folder state failed"));
  }
}

pellix::Status BackupManager::MessageTask(RunState& run, const pellix::Context& ctx,
                                          msgraph::GraphItem<msgraph::Message> m) {
  const std::string id = m.data.id;
  if (m.data.IsDeleted()) {
    if (auto s = db_->DeleteMessage(id, run.version); !s) {
      return pellix::Fail(pellix::Wrapf(s.error(), "process deleted message({}) failed", id));
    }
    run.bctx.IncrementItems(1);
    return pellix::Ok();
  }
  if (isPartialDeltaItem(m.raw_json)) {
    auto full = graphClient_.GetMessage(id).WithSelect(kMessageSelect).Exec(ctx);
    if (!full) {
      if (isItemNotFoundError(full.error())) {
        logger_->Warn("message {} not found during metadata refetch, skipped", id);
        return pellix::Ok();
      }
      return pellix::Fail(pellix::Wrapf(full.error(), "refetch full message({}) failed", id));
    }
    m = std::move(full->item);
  }
  auto st = ProcessMessage(ctx, m, run.version);
  if (st) {
    run.bctx.IncrementItems(1);
    return pellix::Ok();
  }
  if (!isRetryableMessageError(st.error())) {
    return pellix::Fail(pellix::Wrapf(st.error(), "process message({}) failed", id));
  }
  run.bctx.IncrementErrors(1);
  if (auto s = db_->CreateFailedRetryMessage(id, st.error().message(), run.version); !s) {
    return pellix::Fail(pellix::Wrap(s.error(), "save failed message"));
  }
  recordFailedMessage(id, &m.data, &st.error());
  logger_->Warn("error processing message {} (subject={}): {}, saved for retry", id, m.data.subject, st.error());
  return pellix::Ok();
}

pellix::Status BackupManager::ProcessMessage(const pellix::Context& ctx, const msgraph::GraphItem<msgraph::Message>& m,
                                             std::uint64_t version) {
  const msgraph::Message& d = m.data;
  ChangeType change = ChangeType::kAdded;
  auto state = db_->GetMessageState(d.id);
  if (!state) {
    if (!pellix::Is(state.error(), kRecordNotFound)) {
      return pellix::Fail(pellix::Wrap(state.error(), "get message state failed"));
    }
  } else if (state->ETag == d.odata_etag) {
    if (state->Version != version) {
      if (auto s = db_->UpdateMessageStateVersion(d.id, version); !s) {
        return pellix::Fail(pellix::Wrap(s.error(), "update message state version"));
      }
    }
    return pellix::Ok();
  } else {
    change = ChangeType::kModified;
  }
  auto content = graphClient_.GetMessageContent(ctx, d.id);
  if (!content) {
    if (isItemNotFoundError(content.error())) {
      logger_->Warn("message {} not found during download, skipped", d.id);
      return pellix::Ok();
    }
    return pellix::Fail(pellix::Wrap(content.error(), "download MIME content failed"));
  }
  auto mime = ReadAll(**content);
  (void)(*content)->Close();  // the text is in memory; a failing close loses nothing
  if (!mime) return pellix::Fail(pellix::Wrap(mime.error(), "download MIME content failed"));
  repository::v2::BytesReader source(*mime);
  if (auto s = bucket_.Store(ctx, MessageObjectID(version, d.id), m.JSONString(), &source,
                             {repository::v2::WithSizeHint(static_cast<std::int64_t>(mime->size()))});
      !s) {
    return pellix::Fail(pellix::Wrap(s.error(), "store message"));
  }
  if (auto s = db_->SaveMessage(MessageState{d.id, d.parent_folder_id, d.odata_etag, version},
                                MessageVersion{d.id, version, change, d.parent_folder_id, ToTime(d.received_date_time)});
      !s) {
    return pellix::Fail(pellix::Wrap(s.error(), "save message"));
  }
  return pellix::Ok();
}

pellix::Status BackupManager::RetryFailedMessages(RunState& run) {
  const pellix::Context& ctx = run.ctx();
  auto entries = db_->GetFailedRetryMessages(kRetryBatch);
  if (!entries) return pellix::Fail(pellix::Wrap(entries.error(), "get failed retry messages"));
  for (FailedRetryMessage e : *entries) {
    // A cancelled run stops here: its cancellation is no failure of the message and
    // must not use up one of the message's retries.
    if (ctx.Done()) break;
    std::optional<msgraph::GraphItem<msgraph::Message>> fetched;
    pellix::Status result;
    auto r = graphClient_.GetMessage(e.MessageID).Exec(ctx);
    if (!r) {
      if (isItemNotFoundError(r.error())) {
        logger_->Warn("message {} not found during retry, treating as deleted", e.MessageID);
      } else {
        result = pellix::Fail(pellix::Wrap(r.error(), "fetch message"));
      }
    } else {
      fetched = std::move(r->item);
      result = ProcessMessage(ctx, *fetched, run.version);
    }
    if (result) {
      if (auto s = db_->RemoveFailedRetryMessage(e.MessageID); !s) {
        logger_->Error("remove failed retry message: {}", s.error());
      }
      continue;
    }
    const pellix::Error& err = result.error();
    if (IsCancellation(err) && ctx.Done()) break;
    if (!IsCancellation(err)) {
      run.bctx.IncrementErrors(1);
      recordFailedMessage(e.MessageID, fetched ? &fetched->data : nullptr, &err);
    }
    e.RetryCount += 1;
    e.Error = err.message();
    // The entry is saved with this failure first, so that a given-up message keeps the
    // text of its last failure.
    if (auto s = db_->SaveFailedRetryMessage(e); !s) logger_->Error("save failed retry message: {}", s.error());
    if (e.RetryCount >= kMaxRetries) {
      if (auto s = db_->MoveToPermanentFailures(e.MessageID); !s) {
        logger_->Error("move to permanent failures: {}", s.error());
      }
    }
  }
  return pellix::Ok();
}

void BackupManager::recordFailedMessage(std::string_view message_id, const msgraph::Message* message,
                                        const pellix::Error* failure) {
  if (failure == nullptr || IsCancellation(*failure) || !errorLogger_) return;
  std::string path;
  if (message != nullptr) path = folderPath(message->parent_folder_id) + "/" + message->subject;
  errorLogger_->Log("[{}] {} ({}): {}", LocalNowRFC3339(), path, message_id, failure->message());
}

std::string BackupManager::folderPath(std::string_view folder_id) {
  std::string path;
  std::string id(folder_id);
  for (int level = 0; level < 300 && !id.empty(); ++level) {
    auto st = db_->GetFolderState(id);
    if (!st) {
      if (!pellix::Is(st.error(), kRecordNotFound)) {
        logger_->Warn("failed to get folder {} for error log path: {}", id, st.error());
      }
      break;
    }
    path = "/" + st->DisplayName + path;
    id = st->ParentFolderID;
  }
  return path;
}

std::string BackupManager::GetErrorLogPath() const {
  if (errorLogger_ && errorLogger_->HasErrors()) return errorLogger_->FilePath();
  return "";
}

pellix::Result<std::uint64_t> BackupManager::GetVersionSize(std::uint64_t version) const {
  std::string prefix = version == 0 ? "" : fmt::format("/v{}/", version);
  auto size = bucket_.GetSizeByPrefix(pellix::Context::Background(), prefix);
  if (!size) return pellix::Fail(pellix::Wrap(size.error(), "calculate size by prefix"));
  return *size;
}

pellix::Status BackupManager::Close() {
  std::vector<pellix::Error> errs;
  if (errorLogger_) {
    if (auto st = errorLogger_->Close(); !st) {
      logger_->Warn("close error logger failed: {}", st.error());
      errs.push_back(st.error());
    }
  }
  if (db_) {
    if (auto st = db_->Close(); !st) errs.push_back(st.error());
  }
  if (errs.empty()) return pellix::Ok();
  return pellix::Fail(pellix::Join(std::move(errs)));
}

}  // namespace tavix::protect::m365backup::mailbox
