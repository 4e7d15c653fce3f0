// Restore progress: byte credits of file bodies that feed the drive bars (whole drives or
// task) or the item bars of selected files and folders, and the publisher that sends
// every percent that rose, at the start, every 2 seconds, after each finished target and
// once at the end. A closed bar publishes nothing more.
#include <algorithm>
#include <chrono>

#include "internal/xqsbackup/restore_state.h"

namespace tavix::xqsbackup {

using restore_internal::BaseOf;
using restore_internal::ParentOf;

namespace {
// How long the publisher thread waits between rounds. EmitProgress also runs directly at the start
// and in the final stop call, so those two do not wait for it.
constexpr auto kPublishInterval = std::chrono::seconds(2);

// Integer division rounds down: 299 of 300 bytes gives 99, and 100 appears only when done reaches
// total. The cap keeps bytes credited beyond total from passing 100, and a bar without a total
// stays at 0.
int PercentOf(const restore_internal::ProgressBar& b) {
  if (b.total <= 0) return 0;
  const std::int64_t done = std::min(b.done.load(), b.total);
  return static_cast<int>(done * 100 / b.total);
}
}  // namespace

namespace restore_internal {
void FileCredit::Write(std::int64_t bytes) {
  for (const auto& b : bars) b->done.fetch_add(bytes);
  n += bytes;
}
// Takes back exactly what this credit added, which is why Write also counts in n. The bars may
// fall here, but EmitProgress sends only a percent above last_pct, so listeners never see a bar go
// back.
void FileCredit::Reset() {
  for (const auto& b : bars) b->done.fetch_sub(n);
  n = 0;
}
}  // namespace restore_internal

RestoreWorker::State::CreditPtr RestoreWorker::State::CreditFor(const TreeNode& node, const Uuid& drive,
                                                                const std::string& path) {
  auto c = std::make_shared<restore_internal::FileCredit>();
  c->size = node.size;
  if (drive_events) {
    if (auto it = drive_bars.find(drive); it != drive_bars.end()) c->bars.push_back(it->second);
  } else if (item_events) {
    if (Selected(drive, path)) {
      c->own = TrackItemBar(std::string(kSubjectFile), path, node.size, drive);
      c->bars.push_back(c->own);
    }
    auto dit = folder_states.find(drive);
    // Climbs from the file's parent, so one file feeds the bar of each tracked folder above it.
    // The stop comes after the lookup, so a folder tracked as "/" or "." is credited too.
    for (std::string p = ParentOf(path); dit != folder_states.end(); p = ParentOf(p)) {
      if (auto it = dit->second.find(p); it != dit->second.end()) c->bars.push_back(it->second->bar);
      if (p == "/" || p == ".") break;
    }
  }
  if (c->bars.empty()) return nullptr;
  return c;
}

void RestoreWorker::State::FinishCredit(const CreditPtr& c) {
  if (!c) return;
  // Tops the bars up to the full file size: with size 100 and n 60, another 40 is added. Only the
  // file's own bar is closed, because folder and drive bars still wait for other files.
  if (c->n < c->size) {
    for (const auto& b : c->bars) b->done.fetch_add(c->size - c->n);
    c->n = c->size;
  }
  CloseBar(c->own);
}

RestoreWorker::State::BarPtr RestoreWorker::State::TrackItemBar(const std::string& subject, const std::string& path,
                                                                std::int64_t total, const Uuid& drive) {
  auto bar = std::make_shared<restore_internal::ProgressBar>(total);
  std::lock_guard l(progress_mu);
  item_bars.push_back({drive, subject, path, bar});
  return bar;
}

void RestoreWorker::State::CloseBar(const BarPtr& bar) {
  if (!bar) return;
  // Same lock order as EmitProgress, publish_mu before progress_mu; reversing it could deadlock.
  // Since EmitProgress holds publish_mu while it calls the hooks, no hook call for this bar can
  // follow once CloseBar returns.
  std::lock_guard p(publish_mu);
  std::lock_guard l(progress_mu);
  bar->closed = true;
}

void RestoreWorker::State::EmitProgress() {
  std::lock_guard p(publish_mu);
  std::vector<std::pair<RestoreDriveScope, int>> drives;
  std::vector<std::pair<restore_internal::ItemBar, int>> items;
  {
    std::lock_guard l(progress_mu);
    for (const auto& d : cfg.drives) {
      auto it = drive_bars.find(d.id);
      if (it == drive_bars.end()) continue;
      const int pct = PercentOf(*it->second);
      if (pct > it->second->last_pct) {
        it->second->last_pct = pct;
        drives.emplace_back(d, pct);
      }
    }
    // Rebuilding the list drops closed bars. Bars with a total of 0 stay in it but send no
    // percent.
    std::vector<restore_internal::ItemBar> open;
    for (auto& ib : item_bars) {
      if (ib.bar->closed) continue;
      if (ib.bar->total > 0) {
        const int pct = PercentOf(*ib.bar);
        if (pct > ib.bar->last_pct) {
          ib.bar->last_pct = pct;
          items.emplace_back(ib, pct);
        }
      }
      open.push_back(ib);
    }
    item_bars = std::move(open);
  }
  for (const auto& [d, pct] : drives) {
    if (cfg.hooks.on_drive_progress) cfg.hooks.on_drive_progress(d, pct);
  }
  for (const auto& [ib, pct] : items) {
    if (cfg.hooks.on_item_progress) cfg.hooks.on_item_progress(Event(ib.drive_id, ib.subject, ib.path), pct);
  }
}

std::function<void()> RestoreWorker::State::StartProgress() {
  if (cfg.drives.empty() && cfg.hooks.on_empty_scope) cfg.hooks.on_empty_scope();
  EmitProgress();
  publisher = std::jthread([this](std::stop_token stop) {
    std::unique_lock l(publisher_mu);
    while (!stop.stop_requested()) {
      // The predicate is constantly false, so only the timeout or a stop request ends the wait;
      // the check below tells them apart.
      if (publisher_cv.wait_for(l, stop, kPublishInterval, [] { return false; })) break;
      if (stop.stop_requested()) break;
      l.unlock();
      EmitProgress();
      l.lock();
    }
  });
  auto once = std::make_shared<std::once_flag>();
  return [this, once] {
    // Joining before the last EmitProgress means no periodic round can follow the final one. Later
    // calls of the returned function do nothing.
    std::call_once(*once, [this] {
      publisher.request_stop();
      if (publisher.joinable()) publisher.join();
      EmitProgress();
    });
  };
}

}  // namespace tavix::xqsbackup
