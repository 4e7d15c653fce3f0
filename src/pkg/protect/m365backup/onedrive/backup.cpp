/*
 * Backs up one drive into a bucket and a catalogue. Run loads the stored state, retries items that
 * failed earlier, walks the delta pages and then records deletions for items that a full resync no
 * longer listed. Each page is spread over worker threads that share the catalogue, the bucket and
 * the error log. The delta link moves forward only after its whole page has succeeded, so a failed
 * page is asked for again by the next run. The version ties it together: it names the stored
 * objects, dates the catalogue rows and shows which items a resync has seen.
 */
#include "pkg/protect/m365backup/onedrive/backup.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <random>

#include <fmt/format.h>

#include "pellix/http/http.h"
#include "pellix/thread/parallel.h"
#include "pkg/protect/msgraph/errors.h"
#include "pkg/protect/repository/v2/chunking.h"

namespace tavix::protect::m365backup::onedrive {

namespace {

using pellix::Error;
using pellix::Fail;
using pellix::Ok;
using pellix::Status;
using pellix::Wrap;
using pellix::Wrapf;

constexpr std::string_view kDriveRootPrefix = "/drive/root:";

// A Graph content stream as the repository reads it.
class ContentReader final : public repository::v2::Reader {
 public:
  // Borrows the stream, which must outlive the reader; closing it stays with the caller.
  explicit ContentReader(msgraph::ReadCloser& src) : src_(src) {}
  pellix::Result<std::size_t> Read(std::span<std::byte> buf) override {
    return src_.Read(std::span<char>(reinterpret_cast<char*>(buf.data()), buf.size()));
  }

 private:
  msgraph::ReadCloser& src_;
};

// RFC 3339 with the local offset, as the error log shows times to users.
std::string LocalNow() {
  // Worker threads reach this through LogItemError, hence localtime_r, which fills a local struct
  // instead of a shared static one.
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm);
  std::string s(buf, n);
  if (s.size() >= 5 && (s[s.size() - 5] == '+' || s[s.size() - 5] == '-')) {
    if (s.compare(s.size() - 5, 5, "+0000") == 0) return s.substr(0, s.size() - 5) + "Z";
    // strftime writes the offset without a colon, so "+0230" becomes "+02:30" here; a zero offset
    // has already turned into "Z".
    s.insert(s.size() - 2, ":");
  }
  return s;
}

ItemType ItemKindOf(const msgraph::DriveItem& item) {
  // The order decides for an item that answers to more than one test: OneNote wins over folder,
  // and folder over file.
  if (item.IsOneNote()) return ItemType::kOneNote;
  if (item.IsFolder()) return ItemType::kFolder;
  if (item.IsFile()) return ItemType::kFile;
  return ItemType::kUnknown;
}

// Waits on the context (false when it ended first).
bool SleepOnContext(const pellix::Context& ctx, std::chrono::nanoseconds d) {
  return ctx.SleepFor(std::chrono::duration_cast<pellix::Context::Clock::duration>(d));
}

// Random wait between 1 ns and a limit that doubles with each retry: 1, 2, 4 and 8 s for retries 0
// to 3, then 10 s. The random draw keeps workers that failed together from all asking again at the
// same moment.
std::chrono::nanoseconds DownloadBackoff(int retries) {
  using namespace std::chrono;
  nanoseconds cap = seconds(10);
  // The test for 4 comes before the shift, so a large retry count cannot shift out of range; 1 s
  // << 4 would be 16 s and above the cap anyway.
  nanoseconds limit = retries >= 4 ? cap : std::min<nanoseconds>(seconds(1) * (1LL << retries), cap);
  // Held on the heap: only threads that draw pay for the engine (each thread's
  // thread-local block is set up whole when the thread starts).
  thread_local const auto rng_held = std::make_unique<std::mt19937_64>(std::random_device{}());
  std::mt19937_64& rng = *rng_held;
  std::uniform_int_distribution<std::int64_t> dist(1, limit.count());
  return nanoseconds(dist(rng));
}

}  // namespace

// A 400 alone is too broad to throw the delta link away, so one of the listed codes must come with
// it.
bool IsResyncRequiredError(const Error& err) {
  return msgraph::HasStatusCode(err, {410, 400}) &&
         msgraph::HasErrorCode(err, {"resyncRequired", "resyncApplyDifferences", "resyncUploadDifferences",
                                     "invalidRequest"});
}

bool IsItemNotFoundError(const Error& err) {
  return msgraph::HasStatusCode(err, {404}) && msgraph::HasErrorCode(err, {"itemNotFound", "notFound", "resourceNotFound"});
}

// Looks at the error code only, whatever the HTTP status is.
bool IsMalwareDetectedError(const Error& err) { return msgraph::HasErrorCode(err, {"malwareDetected"}); }

// "/drive/root:/Docs" and "a.txt" give "/Docs/a.txt"; an empty parent or the bare root gives
// "/a.txt". A parent without the prefix is kept as it is.
std::string ErrorLogItemPath(std::string_view parent_path, std::string_view name) {
  if (parent_path.empty() || parent_path == kDriveRootPrefix) return fmt::format("/{}", name);
  if (parent_path.substr(0, kDriveRootPrefix.size()) == kDriveRootPrefix) parent_path.remove_prefix(kDriveRootPrefix.size());
  if (parent_path.empty()) return fmt::format("/{}", name);
  return fmt::format("{}/{}", parent_path, name);
}

BackupManager::BackupManager(std::unique_ptr<OneDriveDB> db, std::shared_ptr<DriveSource> graph,
                             repository::v2::Bucket bucket, int item_worker_concurrency,
                             std::shared_ptr<util::errorlog::Logger> error_logger, BackupOptions options)
    : db_(std::move(db)),
      graph_(std::move(graph)),
      bucket_(std::move(bucket)),
      item_worker_concurrency_(std::max(1, item_worker_concurrency)),
      error_logger_(std::move(error_logger)),
      logger_(options.logger ? options.logger : pellix::logger::Discard()),
      sleep_(options.sleep ? std::move(options.sleep) : SleepOnContext) {}

pellix::Result<std::unique_ptr<BackupManager>> OpenBackupManager(const std::filesystem::path& db_path,
                                                                 const std::string& error_log_path,
                                                                 std::shared_ptr<DriveSource> graph,
                                                                 repository::v2::Bucket bucket,
                                                                 int item_worker_concurrency, BackupOptions options) {
  OpenOptions db_opts = options.db;
  // The catalogue logs to the run's logger unless its own options name one.
  if (!db_opts.logger) db_opts.logger = options.logger;
  auto db = OpenDatabase(db_path, db_opts);
  if (!db) return Fail(Wrap(db.error(), "open database"));
  auto errors = util::errorlog::New(error_log_path, nullptr);
  return std::make_unique<BackupManager>(std::move(*db), std::move(graph), std::move(bucket), item_worker_concurrency,
                                         std::move(errors), std::move(options));
}

std::string BackupManager::GetErrorLogPath() const {
  if (error_logger_ && error_logger_->HasErrors()) return error_logger_->FilePath();
  return "";
}

// A failure to close the error log does not stop the catalogue from being closed. One error is
// returned as it is, two are joined.
Status BackupManager::Close() {
  std::vector<Error> errs;
  if (error_logger_) {
    if (auto st = error_logger_->Close(); !st) {
      logger_->Warn("close error logger failed: {}", st.error());
      errs.push_back(st.error());
    }
  }
  if (db_) {
    if (auto st = db_->Close(); !st) errs.push_back(st.error());
  }
  if (errs.empty()) return Ok();
  if (errs.size() == 1) return Fail(std::move(errs[0]));
  return Fail(pellix::Join(std::move(errs)));
}

void BackupManager::LogItemError(std::string_view parent_path, std::string_view name, std::string_view item_id,
                                 const Error& err) {
  if (!error_logger_) return;
  // Names and ids come from Graph: a line break in them must not start a line of its own.
  auto one_line = [](std::string s) {
    for (char& c : s) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    return s;
  };
  error_logger_->Log("[{}] {} ({}): {}", LocalNow(), one_line(ErrorLogItemPath(parent_path, name)),
                     one_line(std::string(item_id)), one_line(err.message()));
}

// Returns early only for errors that leave nothing sensible to continue with; a failed enumeration
// still goes through the state save below, so the pages already finished are kept.
Status BackupManager::Run(backup::BackupContext& bctx, std::uint64_t version) {
  const pellix::Context& ctx = bctx.Context();
  BackupState state;
  auto stored = db_->GetBackupState();
  // A missing record is the normal first run; any other read error must not be mistaken for one,
  // as that would start a full backup over existing data.
  if (!stored && !pellix::Is(stored.error(), kErrRecordNotFound)) {
    return Fail(Wrap(stored.error(), "get backup state"));
  }
  if (stored) {
    state = *stored;
    // With 5 stored, a run at 4 does nothing, while a run at 5 goes on from the stored link.
    if (version < state.version) return Ok();
    logger_->Info("starting backup (version={} fullbackup={})", version, state.delta_link.empty());
    if (auto st = db_->SaveBackupStateWithVersion(state, version, false); !st) {
      return Fail(Wrap(st.error(), "create snapshot"));
    }
  } else {
    logger_->Info("starting first full backup (version={})", version);
    state.delta_link.clear();
    state.delta_drained = true;
    if (auto st = db_->SaveBackupStateWithVersion(state, version, true); !st) {
      return Fail(Wrap(st.error(), "create first snapshot"));
    }
  }

  // Runs before the enumeration and at the same version. If a delta page then lists an unshared
  // item that was just retried, the equal eTag in ProcessItem ends it without a second download.
  if (auto st = RetryFailedItems(bctx, state.version); !st) return Fail(Wrap(st.error(), "retry failed items"));

  auto enumerated = Enumerate(bctx, state);
  if (!enumerated && pellix::Is(enumerated.error(), kErrDeltaLinkExpired)) {
    logger_->Warn("delta token expired, performing full resync: {}", enumerated.error());
    state.delta_link.clear();
    state.delta_drained = true;
    // Items listed by the resync are moved to the current version, so those still below it
    // afterwards are no longer in the drive. In a resync at version 7, an item left at 6 was not
    // listed.
    state.cleanup_before_version = state.version;
    // Saved before listing again, so that an interrupted resync goes on with the emptied link and
    // the cleanup still pending.
    if (auto st = db_->SaveBackupState(state); !st) return Fail(Wrap(st.error(), "save backup state for resync"));
    // Tried once more only: if this pass also reports an expired link, the run fails below.
    enumerated = Enumerate(bctx, state);
  }

  // Cleanup has to wait for the last page. After a partial listing, items on the pages still to
  // come would look stale and be recorded as deleted.
  if (enumerated && state.delta_drained && state.cleanup_before_version) {
    std::uint64_t before = *state.cleanup_before_version;
    if (auto st = DeleteItemsBeforeVersion(ctx, before, state.version); !st) {
      // The marker stays set on failure and is saved below, so a later run that drains the delta
      // tries the cleanup again.
      logger_->Warn("cleanup failed for versions before {}: {}, continuing", before, st.error());
    } else {
      logger_->Info("cleanup completed: removed items from versions before {}", before);
      state.cleanup_before_version.reset();
    }
  }

  if (auto st = db_->SaveBackupState(state); !st) {
    Error save = Wrap(st.error(), "save backup state failed");
    // When both fail, the enumeration error stays the wrapped cause and the save failure only adds
    // its text.
    if (!enumerated) return Fail(Wrap(enumerated.error(), save.message()));
    return Fail(std::move(save));
  }
  if (!enumerated) return Fail(Wrap(enumerated.error(), "backup failed"));
  return Ok();
}

// Follows the pages from state.delta_link, where an empty link means the whole drive. The state is
// changed in place, so the caller sees how far it got even when an error is returned.
Status BackupManager::Enumerate(backup::BackupContext& bctx, BackupState& state) {
  const pellix::Context& ctx = bctx.Context();
  auto pager = graph_->RootDelta(state.delta_link, kDeltaPrefer);
  for (;;) {
    auto page = pager->Next(ctx);
    if (!page) {
      if (pellix::Is(page.error(), msgraph::kErrEndOfPagination)) return Ok();
      if (IsResyncRequiredError(page.error())) {
        // Adds the sentinel that Run looks for, while the Graph error stays the cause.
        return Fail(Wrap(page.error(), kErrDeltaLinkExpired, std::string(kErrDeltaLinkExpired.text())));
      }
      return Fail(Wrap(page.error(), "iterate delta link failed"));
    }
    // Must come before the link is changed: on an error this returns with the old link still in
    // the state, and the page is repeated.
    PX_TRY(ProcessPage(bctx, *page, state.version));
    if (page->HasNextPage()) {
      // A next link is kept in the same field as a delta link, so an interrupted run resumes in
      // the middle of the listing; delta_drained tells the two apart.
      state.delta_link = page->odata.next_link;
      state.delta_drained = false;
    } else if (page->HasDeltaLink()) {
      state.delta_link = page->odata.delta_link;
      state.delta_drained = true;
    } else {
      return pellix::Failf("missing links in delta response");
    }
    if (auto st = db_->SaveBackupState(state); !st) return Fail(Wrap(st.error(), "save backup state"));
    if (!page->HasNextPage()) return Ok();
  }
}

// Handles the items of a page in parallel and stops at the first failure. The context is cancelled
// for the other workers, and items not yet begun are passed over.
Status BackupManager::ProcessPage(backup::BackupContext& bctx, const DriveItemPage& page, std::uint64_t version) {
  auto [group_ctx, cancel] = pellix::WithCancel(bctx.Context());
  std::mutex mu;
  std::optional<Error> first;
  pellix::thread::ForEachBounded(page.value.size(), static_cast<std::size_t>(item_worker_concurrency_),
                                 [&](std::size_t i) {
                                   if (group_ctx.Done()) return;  // handing out stops with the group
                                   Status st;
                                   // An exception becomes an ordinary status, so it cancels the
                                   // group and names the item like any other failure.
                                   try {
                                     st = ProcessPageItem(group_ctx, bctx, page.value[i], version);
                                   } catch (const std::exception& e) {
                                     st = pellix::Failf("process item({}) failed: {}", page.value[i].data.id, e.what());
                                   }
                                   if (!st) {
                                     std::lock_guard lock(mu);
                                     // Set before cancel() under the lock, so the errors that the
                                     // cancellation causes in other workers cannot replace the
                                     // real one.
                                     if (!first) first = st.error();
                                     cancel();
                                   }
                                 });
  cancel();
  if (first) return Fail(std::move(*first));
  // Workers pass over items silently once the context has ended. Without this check of the outer
  // context, such a page would count as finished and its link would be saved with items missing.
  // The group context cannot be asked, as it was cancelled just above.
  return bctx.Context().Check();
}

// Decides what a failed item means for its page: detected malware is set aside for later runs and
// the page goes on, while any other error fails the page.
Status BackupManager::ProcessPageItem(const pellix::Context& ctx, backup::BackupContext& bctx,
                                      const GraphDriveItem& item, std::uint64_t version) {
  const auto& d = item.data;
  if (d.IsDeleted()) {
    if (auto st = ProcessDeletedItem(d.id, d.GetParentID(), version); !st) {
      return Fail(Wrapf(st.error(), "process deleted item({}) failed", d.id));
    }
    bctx.IncrementItems(1);
    return Ok();
  }
  auto st = ProcessItem(ctx, item, version);
  if (st) {
    bctx.IncrementItems(1);
    return Ok();
  }
  if (IsMalwareDetectedError(st.error())) {
    bctx.IncrementErrors(1);
    // If the retry record cannot be saved the page must fail, because once the link has moved on
    // nothing else would bring the item back.
    if (auto saved = db_->CreateFailedRetryItem(d.id, st.error(), version); !saved) {
      return Fail(Wrap(saved.error(), "save failed item failed"));
    }
    LogItemError(d.parent_reference.path, d.name, d.id, st.error());
    logger_->Warn("error processing item {} ({}): {}, saved for retry", d.id, d.name, st.error());
    return Ok();
  }
  return Fail(Wrapf(st.error(), "process item({}) failed", d.id));
}

// Compares the item with its last saved state and does the least work needed: nothing but a
// version update, a copy of the earlier object, or a new store. Returning Ok also covers items
// that vanished or changed meanwhile, for which no row is written.
Status BackupManager::ProcessItem(const pellix::Context& ctx, const GraphDriveItem& page_item, std::uint64_t version) {
  ItemType type = ItemKindOf(page_item.data);
  if (type == ItemType::kUnknown) return Fail(kErrUnsupportedBackupItem);

  std::optional<GraphDriveItem> full;
  // Shared items are fetched again so that the stored JSON carries their permissions.
  if (page_item.data.IsShared()) {
    auto fetched = graph_->GetItem(ctx, page_item.data.id, true);
    if (!fetched) {
      if (IsItemNotFoundError(fetched.error())) {
        logger_->Warn("item {} ({}) not found during fetch full item with permissions, skipped", page_item.data.id,
                      page_item.data.name);
        return Ok();
      }
      return Fail(Wrap(fetched.error(), "fetch full item with permissions failed"));
    }
    full = std::move(*fetched);
  }
  const GraphDriveItem& item = full ? *full : page_item;
  const auto& d = item.data;
  const bool shared = page_item.data.IsShared();

  ChangeType change = ChangeType::kAdded;
  std::uint64_t source_version = 0;
  auto existing = db_->GetItemState(d.id);
  if (!existing && !pellix::Is(existing.error(), kErrRecordNotFound)) {
    return Fail(Wrap(existing.error(), "get item state failed"));
  }
  if (existing) {
    // An equal eTag means nothing changed. Shared items do not take this way out, so the
    // permissions just fetched are stored, and an empty eTag never counts as equal.
    if (!shared && !d.e_tag.empty() && d.e_tag == existing->etag) {
      if (existing->version != version) {
        // The version must move even though nothing is stored; otherwise the cleanup after a
        // resync would take the item for a deleted one.
        if (auto st = db_->UpdateItemStateVersion(d.id, version); !st) {
          return Fail(Wrap(st.error(), "update item state version failed"));
        }
      }
      return Ok();
    }
    change = ChangeType::kModified;
    // A new eTag with the same cTag means that only metadata changed, such as the name, so the
    // content need not be downloaded.
    if (type == ItemType::kFile && d.c_tag == existing->ctag) {
      // The version in the item state can be ahead of the last stored object, because the eTag
      // shortcut moves it without storing one. For a file stored at 3, passed over at 4 and 5 and
      // renamed at 6, the state says 5 but the copy must come from 3.
      auto at = db_->GetItemAtVersion(ctx, d.id, version);
      if (!at) return Fail(Wrap(at.error(), "get item version for object copy failed"));
      change = ChangeType::kUnchanged;
      source_version = at->version;
    }
  }

  const std::string object_id = ItemObjectID(d.id, version);
  if (change == ChangeType::kUnchanged) {
    const std::string source_id = ItemObjectID(d.id, source_version);
    if (auto st = bucket_.Copy(ctx, source_id, object_id, item.JSONString()); !st) {
      return Fail(Wrapf(st.error(), "copy object '{}' failed", source_id));
    }
  } else if (type == ItemType::kFile) {
    if (auto st = StoreFileItem(ctx, item, object_id); !st) {
      if (IsItemNotFoundError(st.error())) {
        logger_->Warn("item {} ({}) not found during download, skipped", d.id, d.name);
        return Ok();
      }
      // Not an error for the page: nothing is recorded, so an earlier saved version stays the
      // latest one.
      if (pellix::Is(st.error(), msgraph::kErrFileModifiedDuringDownload)) {
        logger_->Info("skipping file {} ({}): modified during download, will capture in next backup", d.id, d.name);
        return Ok();
      }
      return Fail(Wrap(st.error(), "store file item failed"));
    }
  } else {
    if (auto st = bucket_.Store(ctx, object_id, item.JSONString(), nullptr); !st) {
      return Fail(Wrap(st.error(), "store non-file item failed"));
    }
  }

  ItemState state{d.id, d.e_tag, d.c_tag, version};
  ItemVersion row{d.id, version, change, d.GetParentID(), d.size, type};
  // Saved after the object, so a row never names an object that was not written. If this fails,
  // the page is repeated and the object is stored again under the same id.
  if (auto st = db_->SaveItem(state, row); !st) return Fail(Wrap(st.error(), "save item metadata"));
  return Ok();
}

Status BackupManager::StoreFileItem(const pellix::Context& ctx, const GraphDriveItem& item,
                                    const std::string& object_id) {
  const auto& d = item.data;
  // Each attempt opens a new stream, since one that broke off cannot be read from the start again.
  auto attempt = [&]() -> Status {
    auto stream = graph_->GetItemContentReader(ctx, d.id, d.size);
    ContentReader reader(*stream);
    auto st = bucket_.Store(ctx, object_id, item.JSONString(), &reader, {repository::v2::WithSizeHint(d.size)});
    (void)stream->Close();  // the store's result is what counts
    return st;
  };
  Status st = attempt();
  // One first attempt and up to kMaxDownloadRetries more, so six in all, with waits that add up to
  // at most 1 + 2 + 4 + 8 + 10 = 25 s.
  for (int retries = 0; !st && retries < kMaxDownloadRetries; ++retries) {
    // An error from the repository side is not retried; only a failure while reading the source
    // gets past this line.
    if (!pellix::Is(st.error(), repository::v2::kErrSourceReaderFailed)) break;
    // Only a stream that broke off is asked for again: an answer of Graph (not found,
    // malware, refused) or a file changed meanwhile gives the same result next time.
    if (msgraph::AsGraphAPIError(st.error()) != nullptr || msgraph::AsUnexpectedAPIError(st.error()) != nullptr ||
        pellix::Is(st.error(), msgraph::kErrFileModifiedDuringDownload)) {
      break;
    }
    auto wait = DownloadBackoff(retries);
    logger_->Warn("retrying download for item {} ({}) after read failure (attempt {}, retry in {}): {}", d.id, d.name,
                  retries + 1, pellix::http::DurationText(wait), st.error());
    if (!sleep_(ctx, wait)) return Fail(ctx.Err());
    st = attempt();
  }
  return st;
}

Status BackupManager::ProcessDeletedItem(const std::string& item_id, const std::string& parent_id,
                                         std::uint64_t version) {
  auto existing = db_->GetItemState(item_id);
  if (!existing) {
    // An item that was never saved, such as one created and deleted between two runs, needs no
    // deletion row.
    if (pellix::Is(existing.error(), kErrRecordNotFound)) return Ok();
    return Fail(Wrap(existing.error(), "get item state failed"));
  }
  ItemVersion row{item_id, version, ChangeType::kDeleted, parent_id, 0, ItemType::kUnknown};
  if (auto st = db_->DeleteItem(item_id, row); !st) return Fail(Wrap(st.error(), "delete item failed"));
  return Ok();
}

// Writes deletion rows at the current version, which can be later than `before` when the cleanup
// was left over from an earlier run.
Status BackupManager::DeleteItemsBeforeVersion(const pellix::Context& ctx, std::uint64_t before,
                                               std::uint64_t version) {
  auto stale = db_->GetItemStateBeforeVersion(before);
  if (!stale) return Fail(Wrap(stale.error(), "get stale items"));
  if (!stale->empty()) logger_->Info("cleaning up {} stale items not updated since version {}", stale->size(), before);
  for (const auto& s : *stale) {
    // Looks at the item as it stood just before the resync, to carry its last parent folder into
    // the deletion row.
    auto at = db_->GetItemAtVersion(ctx, s.item_id, before - 1);
    if (!at) {
      if (pellix::Is(at.error(), kErrRecordNotFound)) continue;
      return Fail(Wrap(at.error(), "get item state failed"));
    }
    ItemVersion row{s.item_id, version, ChangeType::kDeleted, at->parent_id, 0, ItemType::kUnknown};
    if (auto st = db_->DeleteItem(s.item_id, row); !st) return Fail(Wrapf(st.error(), "delete item {} failed", s.item_id));
  }
  return Ok();
}

Status BackupManager::RetryFailedItems(backup::BackupContext& bctx, std::uint64_t version) {
  const pellix::Context& ctx = bctx.Context();
  auto items = db_->GetFailedRetryItems(kMaxRetryItemsPerRun);
  if (!items) return Fail(Wrap(items.error(), "get failed retry items"));
  if (!items->empty()) logger_->Info("retrying {} failed items from previous backups", items->size());
  for (auto& item : *items) {
    auto st = RetryFailedItem(ctx, item, version);
    // Success includes items that were skipped or are gone from the drive; they leave the retry
    // list too.
    if (st) {
      if (auto rm = db_->RemoveFailedRetryItem(item.item_id); !rm) {
        return Fail(Wrapf(rm.error(), "delete failed retry item {} failed", item.item_id));
      }
      continue;
    }
    // Checked before counting, so that a cancelled run does not use up one of the item's tries.
    if (ctx.Done()) return ctx.Check();
    bctx.IncrementErrors(1);
    item.error = st.error().message();
    item.retry_count++;
    item.last_attempt = std::chrono::system_clock::now();
    // An item read with a count of 1 is saved again with 2; one read with 2 reaches 3 and moves to
    // the permanent failures.
    if (item.retry_count < kMaxItemRetries) {
      if (auto saved = db_->SaveFailedRetryItem(item); !saved) {
        return Fail(Wrapf(saved.error(), "update failed retry item {} failed", item.item_id));
      }
      continue;
    }
    if (auto moved = db_->MoveToPermantentFailures(item.item_id); !moved) {
      return Fail(Wrapf(moved.error(), "move retry item {} failed", item.item_id));
    }
    // The retry record is logged by id in place of a name, with no parent, so the path reads
    // "/<id>".
    LogItemError("", item.item_id, item.item_id, st.error());
    logger_->Warn("item {} exhausted retries ({}/{}), moved to permanent failures", item.item_id, kMaxItemRetries,
                  kMaxItemRetries);
  }
  return Ok();
}

Status BackupManager::RetryFailedItem(const pellix::Context& ctx, const FailedRetryItem& item, std::uint64_t version) {
  // Asks without permissions, because ProcessItem fetches a shared item again with them.
  auto fetched = graph_->GetItem(ctx, item.item_id, false);
  if (fetched) return ProcessItem(ctx, *fetched, version);
  if (!IsItemNotFoundError(fetched.error())) return Fail(Wrap(fetched.error(), "get item failed"));
  std::string parent;
  // The guard keeps 0 - 1 from wrapping round to a huge version. If the lookup fails, the deletion
  // is recorded with an empty parent.
  if (item.version > 0) {
    if (auto at = db_->GetItemAtVersion(ctx, item.item_id, item.version - 1)) parent = at->parent_id;
  }
  return ProcessDeletedItem(item.item_id, parent, version);
}

}  // namespace tavix::protect::m365backup::onedrive
