// Item and folder status of a restoration of selected items: the in-progress, successful,
// partially successful and failed events of every selected item, the deferred final
// event of a selected folder that collects its descendants' failures, the failing of
// announced items the walk never reached, and file-activity records of restored entries.
#include <fmt/format.h>

#include <algorithm>

#include "internal/xqsbackup/restore_state.h"

namespace tavix::xqsbackup {

using restore_internal::BaseOf;

namespace {
// One of these codes in a folder's list is enough for EmitFolderTerminal to report the folder as
// failed instead of partially successful.
bool FailingCode(std::string_view c) {
  return c == kReasonDstFolderNotFound || c == kReasonDriveNotFound || c == kReasonCloudUnreachable;
}
}  // namespace

// An empty payload_paths means no filter, which is what BuildPayloadPathSet gives for a scope
// other than "items". Otherwise the match is exact: with "/docs" selected, "/docs/a.txt" is not,
// so its own events are skipped and its failure shows through the state of "/docs".
bool RestoreWorker::State::Selected(const Uuid& drive, const std::string& path) const {
  if (payload_paths.empty()) return true;
  auto it = payload_paths.find(drive);
  return it != payload_paths.end() && it->second.contains(path);
}

// File workers get here as well as the walking thread. It takes no lock and looks drive_types up
// with find, so a drive without an entry leaves drive_type at its default and the map does not
// grow.
RestoreItemEvent RestoreWorker::State::Event(const Uuid& drive, const std::string& subject,
                                             const std::string& path) const {
  RestoreItemEvent e;
  e.restoration_id = cfg.row.id;
  e.task_id = cfg.row.task_id;
  e.drive_id = drive;
  if (auto it = drive_types.find(drive); it != drive_types.end()) e.drive_type = it->second;
  e.subject = subject;
  e.name = BaseOf(path);
  e.version = version;
  return e;
}

void RestoreWorker::State::EmitItemInProgress(const std::string& subject, const std::string& path,
                                              const Uuid& drive) {
  if (!item_events) return;
  if (!Selected(drive, path)) {
    log->Debug("xqsbackup restore: WS emit skipped (not payload): restore={} drive={} subject={} path={}",
               tvorm::ToString(cfg.row.id), tvorm::ToString(drive), subject, path);
    return;
  }
  auto& items = started[drive];
  // AnnounceItems has already sent the event for an entry found here. The visit just sets walked,
  // which keeps FailUnwalked and FinishTarget from failing the item as one that was never reached.
  if (auto it = items.find(path); it != items.end()) {
    it->second.walked = true;
    return;
  }
  // An item that was not announced gets its entry now, already walked, so a second visit of the
  // same path sends no second event.
  items[path] = {subject, true};
  log->Debug("xqsbackup restore: WS emit OnItemInProgress: restore={} drive={} subject={} path={}",
             tvorm::ToString(cfg.row.id), tvorm::ToString(drive), subject, path);
  if (cfg.hooks.on_item_in_progress) cfg.hooks.on_item_in_progress(Event(drive, subject, path));
}

// Files and links get their event at once. A selected folder is restored before its descendants,
// so its success is not known yet: it gets a FolderState here, and EmitFolderTerminal sends the
// final event later. The size matters for folders alone, as the total of their progress bar.
void RestoreWorker::State::EmitItemSuccessful(const std::string& subject, const std::string& path,
                                              std::int64_t size, const Uuid& drive) {
  if (!item_events) return;
  if (!Selected(drive, path)) {
    log->Debug("xqsbackup restore: WS emit skipped (not payload): restore={} drive={} subject={} path={}",
               tvorm::ToString(cfg.row.id), tvorm::ToString(drive), subject, path);
    return;
  }
  if (subject == kSubjectFolder) {
    log->Debug("xqsbackup restore: WS emit deferred (payload folder, awaiting descendants): restore={} drive={} path={}",
               tvorm::ToString(cfg.row.id), tvorm::ToString(drive), path);
    RegisterPayloadFolder(path, size, drive);
    return;
  }
  log->Debug("xqsbackup restore: WS emit OnItemSuccessful: restore={} drive={} subject={} path={}",
             tvorm::ToString(cfg.row.id), tvorm::ToString(drive), subject, path);
  if (cfg.hooks.on_item_successful) cfg.hooks.on_item_successful(Event(drive, subject, path));
}

// Sends the event at once, for a folder too. A folder that fails itself never reaches
// RegisterPayloadFolder, so it has no deferred event that could follow this one.
void RestoreWorker::State::EmitItemFailed(const std::string& subject, const std::string& path,
                                          const pellix::Error& err, const Uuid& drive) {
  if (!item_events) return;
  if (!Selected(drive, path)) {
    log->Debug("xqsbackup restore: WS emit skipped (not payload, failed): restore={} drive={} subject={} path={} err={}",
               tvorm::ToString(cfg.row.id), tvorm::ToString(drive), subject, path, err);
    return;
  }
  log->Debug("xqsbackup restore: WS emit OnItemFailed: restore={} drive={} subject={} path={} err={}",
             tvorm::ToString(cfg.row.id), tvorm::ToString(drive), subject, path, err);
  if (cfg.hooks.on_item_failed) {
    cfg.hooks.on_item_failed(Event(drive, subject, path), {ReasonCode(err)}, ErrorListPathFor(drive));
  }
}

// Registering the same path again returns the first state, with its counts and bar. The parent is
// the nearest selected folder registered so far, so an outer folder has to be registered before an
// inner one for failures to climb to it.
RestoreWorker::State::FolderState* RestoreWorker::State::RegisterPayloadFolder(const std::string& path,
                                                                               std::int64_t size,
                                                                               const Uuid& drive) {
  auto& states = folder_states[drive];
  if (auto it = states.find(path); it != states.end()) return it->second.get();
  auto fs = std::make_unique<FolderState>();
  fs->canonical_path = path;
  if (auto it = drive_types.find(drive); it != drive_types.end()) fs->drive_type = it->second;
  fs->bar = TrackItemBar(std::string(kSubjectFolder), path, size, drive);
  fs->parent = FindFolderState(path, drive);
  // The pointer is taken before the move into the map. The state stays at the same address as the
  // map grows, so parent links, file workers and finishers can hold plain pointers to it.
  FolderState* out = fs.get();
  states.emplace(path, std::move(fs));
  return out;
}

// Finds the nearest registered folder strictly above the path, or null. With "/a" and "/a/b"
// registered, "/a/b/c" gives "/a/b", while "/a/b" itself gives "/a".
RestoreWorker::State::FolderState* RestoreWorker::State::FindFolderState(const std::string& path,
                                                                         const Uuid& drive) {
  auto dit = folder_states.find(drive);
  if (dit == folder_states.end()) return nullptr;
  FolderState* best = nullptr;
  for (const auto& [p, fs] : dit->second) {
    if (p == path) continue;
    // The character after the prefix must be a slash, so "/docs" is above "/docs/x" but not above
    // "/docs2/x". The root needs its own case, since its slash is already part of the prefix.
    const bool above = (p == "/" && path.starts_with('/')) ||
                       (p.size() < path.size() && path.starts_with(p) && path[p.size()] == '/');
    if (above && (best == nullptr || p.size() > best->canonical_path.size())) best = fs.get();
  }
  return best;
}

// Charges one failure to the folder and to every selected folder above it through the parent
// links. Codes are kept once, failures are counted each time: three failures with one code give a
// count of 3 and a list of one. Workers, finishers and the walking thread may call it at the same
// time.
void RestoreWorker::State::NoteDescendantFailed(FolderState* fs, const pellix::Error& err) {
  if (fs == nullptr) return;
  const std::string code = ReasonCode(err);
  for (FolderState* s = fs; s != nullptr; s = s->parent) {
    // The code goes in before the count rises, so a thread that reads a count above zero also
    // finds a code in the list.
    s->AddReasonCode(code);
    const auto n = s->failure_count.fetch_add(1) + 1;
    log->Info("xqsbackup restore: deferred-folder descendant failed: restore={} folder={} failureCount={}",
              tvorm::ToString(cfg.row.id), s->canonical_path, n);
  }
}

// Picks the final event in a fixed order: a given error means failed, no failures means
// successful, a failing code in the list means failed, and the rest is partially successful. So
// two failed files whose codes are not failing ones leave the folder partially successful with
// those codes.
void RestoreWorker::State::EmitFolderTerminal(FolderState* fs, const std::optional<pellix::Error>& err,
                                              const Uuid& drive) {
  bool expected = false;
  // The target's finisher and EmitDeferredFolders can both come here for one folder. The exchange
  // lets the first through and turns the other away, so a folder gets one final event.
  if (!fs->emitted.compare_exchange_strong(expected, true)) return;
  CloseBar(fs->bar);
  const auto ev = Event(drive, std::string(kSubjectFolder), fs->canonical_path);
  const std::string list = ErrorListPathFor(drive);
  if (err) {
    if (cfg.hooks.on_item_failed) cfg.hooks.on_item_failed(ev, {ReasonCode(*err)}, list);
    return;
  }
  const auto failures = fs->failure_count.load();
  if (failures == 0) {
    log->Debug("xqsbackup restore: WS deferred terminal OnItemSuccessful: restore={} drive={} path={}",
               tvorm::ToString(cfg.row.id), tvorm::ToString(drive), fs->canonical_path);
    if (cfg.hooks.on_item_successful) cfg.hooks.on_item_successful(ev);
    return;
  }
  auto codes = fs->ReasonList();
  // Keeps the event from going out with failures but no reason.
  if (codes.empty()) codes.emplace_back(kReasonUnknown);
  if (std::ranges::any_of(codes, FailingCode)) {
    if (cfg.hooks.on_item_failed) cfg.hooks.on_item_failed(ev, codes, list);
    return;
  }
  log->Debug("xqsbackup restore: WS deferred terminal OnItemPartiallySuccessful: restore={} drive={} path={} failures={}",
             tvorm::ToString(cfg.row.id), tvorm::ToString(drive), fs->canonical_path, failures);
  if (cfg.hooks.on_item_partially_successful) cfg.hooks.on_item_partially_successful(ev, codes, list);
}

// Closes the folders whose target did not report them, for instance after a cancelled run. Folders
// already reported are passed over by their emitted flag.
void RestoreWorker::State::EmitDeferredFolders(const std::optional<pellix::Error>& err) {
  if (!item_events) return;
  std::optional<pellix::Error> e = err;
  // A cancelled context replaces the caller's error, so the folders still open fail with the
  // cancellation as their reason.
  if (cfg.ctx.Done()) e = cfg.ctx.Err();
  for (auto& [drive, states] : folder_states) {
    for (auto& [path, fs] : states) EmitFolderTerminal(fs.get(), e, drive);
  }
}

void RestoreWorker::State::ReportRestored(const std::string& dst) {
  if (cfg.hooks.report_restored) cfg.hooks.report_restored(dst);
}

// Fails the items that AnnounceItems showed as in progress and Visit never reached, which would
// otherwise have no final event. Items that FinishTarget failed for a stopped drive are marked
// walked there and are not failed twice.
void RestoreWorker::State::FailUnwalked(const pellix::Error& err) {
  if (!item_events) return;
  const std::string code = ReasonCode(err);
  for (auto& [drive, items] : started) {
    for (auto& [path, item] : items) {
      if (item.walked) continue;
      if (cfg.hooks.on_item_failed) cfg.hooks.on_item_failed(Event(drive, item.subject, path), {code}, ErrorListPathFor(drive));
    }
  }
}

}  // namespace tavix::xqsbackup
