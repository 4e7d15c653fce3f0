// A user's versions across the local repositories and the cloud copy.
#include <algorithm>
#include <map>
#include <mutex>

#include "brevane/pkg/util/rfc3339.h"
#include "pellix/thread/parallel.h"
#include "pkg/protect/m365backup/browse/browser.h"
#include "pkg/tvorm/codec.h"
#include "pkg/xqs/xqs.h"

namespace tavix::m365backup::browse {

namespace {

// An unreadable time becomes kZeroTime and the version is kept: it can still be restored, it only
// sorts behind the dated ones.
Time CreatedAtOf(const CloudSnapshotMeta& m) {
  auto t = brevane::util::ParseRFC3339(m.created_at);
  if (!t) return tvorm::kZeroTime;
  return std::chrono::time_point_cast<std::chrono::microseconds>(*t);
}

}  // namespace

// Tasks succeed or fail on their own: one failed reading neither stops nor cancels the others. A
// limit below 1 is raised to 1, so the work still runs.
CloudMetas FanOutCloudMetas(const pellix::Context& ctx, const std::vector<Uuid>& tasks, int limit, const CloudMetaFetch& fetch) {
  CloudMetas out;
  std::mutex mu;  // out
  auto [fetch_ctx, cancel] = pellix::WithCancel(ctx);
  pellix::thread::ForEachBounded(tasks.size(), static_cast<std::size_t>(std::max(1, limit)), [&](std::size_t i) {
    // Only a placeholder; it is replaced by the answer of fetch or by the caught exception.
    pellix::Result<std::vector<CloudSnapshotMeta>> got = pellix::Fail(pellix::Error("fetch failed"));
    try {
      got = fetch(fetch_ctx, tasks[i]);
    } catch (const std::exception& e) {
      // An exception becomes the failure of this one task and does not escape from the worker
      // callback.
      got = pellix::Fail(pellix::Error(pellix::Kind::kInternal, e.what()));
    }
    // Taken after the fetch, so the lock covers only the filing and the fetches can overlap. The
    // order of failed therefore follows completion, not the order of tasks.
    std::lock_guard lock(mu);
    if (got) {
      // An empty answer still creates an entry, which tells "no cloud versions" from "could not be
      // read".
      out.records[tasks[i]] = std::move(*got);
    } else {
      out.failed.push_back(tasks[i]);
    }
  });
  cancel();
  return out;
}

std::vector<UserVersionInfo> MergeVersionsByStorage(const std::string& task_name, const std::vector<UserVersionInfo>& local,
                                                    const std::vector<CloudSnapshotMeta>* cloud, const Uuid& task_id) {
  // Keyed by version, so each version appears once; if two local rows share one, the later row
  // stays.
  std::map<std::uint64_t, UserVersionInfo> entries;
  for (const auto& row : local) {
    entries[row.version] = UserVersionInfo{.serial_id = 0,
                                           .task_id = task_id,
                                           .task_name = task_name,
                                           .storage_pool_id = "",
                                           .version = row.version,
                                           .created_at = row.created_at,
                                           .storage_targets = {std::string(kStorageTargetLocal)}};
  }
  if (cloud != nullptr) {
    // Must run before cloud-only entries are added, while the map holds just the local versions;
    // otherwise those entries would get the cloud target twice. The match is on RestoreVersion, so
    // a record 3 merged into 7 marks version 7 and leaves 3 local only.
    for (auto& [version, e] : entries) {
      for (const auto& m : *cloud) {
        if (m.RestoreVersion() == version) {
          e.storage_targets.emplace_back(kStorageTargetXQS);
          break;
        }
      }
    }
    for (const auto& m : *cloud) {
      const std::uint64_t v = m.RestoreVersion();
      // Skips versions that are held locally, which keep the local time, and those already added
      // by an earlier record, so the first record decides the time of a cloud-only version.
      if (entries.contains(v)) continue;
      entries[v] = UserVersionInfo{.serial_id = 0,
                                   .task_id = task_id,
                                   .task_name = task_name,
                                   .storage_pool_id = "",
                                   .version = v,
                                   .created_at = CreatedAtOf(m),
                                   .storage_targets = {std::string(kStorageTargetXQS)}};
    }
  }
  std::vector<UserVersionInfo> out;
  out.reserve(entries.size());
  // The map ascends, so walking it backwards gives the highest version first.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) out.push_back(std::move(it->second));
  return out;
}

// Newest first. At equal times the versions of one task descend, while different tasks are ordered
// by the ascending text of their ids, which keeps the order repeatable.
void SortUserVersions(std::vector<UserVersionInfo>& versions) {
  std::stable_sort(versions.begin(), versions.end(), [](const UserVersionInfo& a, const UserVersionInfo& b) {
    if (a.created_at != b.created_at) return a.created_at > b.created_at;
    if (a.task_id == b.task_id) return a.version > b.version;
    return tvorm::ToString(a.task_id) < tvorm::ToString(b.task_id);
  });
}

// Three kinds of answer: empty when there is nothing to read, every task failed when the
// subscription could not be determined, and otherwise the outcome of each task. Only failed tasks
// can lead ListUserVersions to report the cloud as unavailable.
CloudMetas Browser::FetchCloudMetas(const pellix::Context& ctx, std::string_view user_id, M365Service service,
                                    const std::vector<Uuid>& tasks) {
  CloudMetas all_failed;
  all_failed.failed = tasks;
  if (!o_.cloud || !o_.subscription) return {};  // the cloud cannot be asked: local only
  auto sub = o_.subscription->GetSubscription(ctx);
  if (!sub) {
    // These two errors are definite answers about the subscription, not an outage, so no task is
    // marked as failed.
    if (pellix::Is(sub.error(), xqs::kErrNoSubscription) || pellix::Is(sub.error(), xqs::kErrOwnerChanged)) return {};
    o_.logger->Warn("failed to get xqs subscription, returning local-only: {}", sub.error());
    return all_failed;
  }
  // Expired and unsubscribed stay readable until the data is deleted; other states, such as
  // "suspended", are not.
  const bool readable =
      sub->status == "subscribed" || ((sub->status == "expired" || sub->status == "unsubscribed") && !sub->data_deleted);
  if (!readable) return {};
  const std::string user(user_id);
  return FanOutCloudMetas(ctx, tasks, kCloudFetchConcurrency,
                          [&](const pellix::Context& c, const Uuid& task) -> pellix::Result<std::vector<CloudSnapshotMeta>> {
                            auto got = o_.cloud->ListUserCloudSnapshots(c, task, user, service);
                            if (!got) {
                              o_.logger->Warn("failed to list cloud snapshots for task {} user {}, returning local-only: {}",
                                              tvorm::ToString(task), user, got.error());
                            }
                            // The error goes back to FanOutCloudMetas, which files the task under
                            // failed; the log line above is the only place that keeps the reason.
                            return got;
                          });
}

// Store errors end the listing, while cloud errors only shorten it: local versions are still
// returned, with cloud_unavailable set where it applies.
pellix::Result<UserVersionListing> Browser::ListUserVersions(const pellix::Context& ctx, std::string_view user_id,
                                                             M365Service service) {
  PX_ASSIGN_OR_RETURN(auto rows, o_.store->ListUserVersions(user_id, service));
  std::map<Uuid, std::vector<UserVersionInfo>> local;
  for (auto& r : rows) local[r.task_id].push_back(std::move(r));

  PX_ASSIGN_OR_RETURN(auto tasks, o_.store->ListUserTasks(user_id, service));
  std::map<Uuid, std::string> names;
  for (const auto& t : tasks) names[t.task_id] = t.task_name;
  // Runs after the loop over tasks, so the name on a local row wins. front() is valid because a
  // group exists only once a row has been pushed into it.
  for (const auto& [id, versions] : local) names[id] = versions.front().task_name;

  UserVersionListing out;
  CloudMetas metas;
  if (o_.cloud) {
    std::vector<Uuid> ids;
    for (const auto& [id, name] : names) ids.push_back(id);
    PX_ASSIGN_OR_RETURN(auto used, o_.store->FilterCloudUsedTasks(ids));
    if (!used.empty()) {
      std::vector<Uuid> used_ids;
      for (const auto& [id, flag] : used) used_ids.push_back(id);
      // Users whose cloud data is being deleted are taken out before the fetch, so their records
      // are not listed and their failures cannot raise the flag.
      PX_ASSIGN_OR_RETURN(auto wiping, o_.store->CloudDataDeletingUsers(used_ids));
      for (auto it = used.begin(); it != used.end();) {
        it = wiping.contains(TaskUser{it->first, std::string(user_id)}) ? used.erase(it) : std::next(it);
      }
      if (!used.empty()) {
        std::vector<Uuid> fetch;
        for (const auto& [id, flag] : used) fetch.push_back(id);
        metas = FetchCloudMetas(ctx, user_id, service, fetch);
        for (const auto& id : metas.failed) {
          // The value stored for a task decides whether its failed reading counts; a task with
          // false is read and merged too, but fails quietly.
          if (auto it = used.find(id); it != used.end() && it->second) out.cloud_unavailable = true;
        }
      }
    }
  }
  for (const auto& [id, name] : names) {
    // A named empty vector lets the conditional below yield a reference, so local rows are not
    // copied.
    static const std::vector<UserVersionInfo> kNone;
    auto lit = local.find(id);
    auto cit = metas.records.find(id);
    auto merged = MergeVersionsByStorage(name, lit == local.end() ? kNone : lit->second,
                                         cit == metas.records.end() ? nullptr : &cit->second, id);
    std::move(merged.begin(), merged.end(), std::back_inserter(out.versions));
  }
  // Each merged block is ordered by version alone; the order by time across tasks is made here.
  SortUserVersions(out.versions);
  return out;
}

}  // namespace tavix::m365backup::browse
