/*
 * Keeps the version records of a user-service in step with the data they describe. Listing
 * underlies the rest: retention and usage both start from the sorted records, while the search for
 * the latest version needs only the key names. Object storage offers no transaction across these
 * steps, so the order of writes carries the safety: a record is marked "retaining" before its data
 * is touched and deleted last, which lets a later run find and repeat interrupted work. Stored
 * sizes are a cache that StorageUsage fills again when a merge has left them unknown.
 */
#include "pkg/protect/m365backup/cloudcopy/cloudmeta/snapshots.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <optional>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include "pellix/thread/parallel.h"
#include "pkg/protect/m365backup/cloudcopy/cloudmeta/objects.h"

namespace tavix::m365backup::cloudmeta {

namespace {

constexpr std::string_view kJSONSuffix = ".json";

// The record keys under the prefix, in listing order.
pellix::Result<std::vector<std::string>> ListRecordKeys(const pellix::Context& ctx, xqs::CloudStorage& storage,
                                                        std::string_view prefix) {
  std::vector<std::string> keys;
  auto st = storage.ListPrefixWithMetadata(ctx, prefix, [&](const xqs::ObjectInfo& info) -> pellix::Status {
    if (info.key.size() >= 5 && info.key.ends_with(kJSONSuffix)) keys.push_back(info.key);
    return pellix::Ok();
  });
  if (!st) return pellix::Fail(std::move(st).error());
  return keys;
}

// A failed download and an undecodable record carry the same "download <key>" prefix. Either one
// fails a whole listing, and with it retention and usage, so a damaged record is not passed over.
pellix::Result<CloudSnapshotMeta> DownloadMeta(const pellix::Context& ctx, xqs::CloudStorage& storage,
                                               std::string_view key) {
  auto body = DownloadSmall(ctx, storage, key);
  if (!body) return pellix::Fail(pellix::Wrapf(std::move(body).error(), "download {}", key));
  auto meta = DecodeCloudSnapshotMeta(*body);
  if (!meta) return pellix::Fail(pellix::Wrapf(std::move(meta).error(), "download {}", key));
  return meta;
}

}  // namespace

pellix::Result<std::vector<CloudSnapshotMeta>> ListSortedCloudSnapshots(const pellix::Context& ctx,
                                                                        xqs::CloudStorage& storage,
                                                                        std::string_view listing_prefix) {
  auto keys = ListRecordKeys(ctx, storage, listing_prefix);
  if (!keys) return pellix::Fail(pellix::Wrap(std::move(keys).error(), "list snapshot versions"));

  // One slot per key lets the parallel downloads store their results without a lock, since no two
  // tasks share an index.
  std::vector<std::optional<CloudSnapshotMeta>> slots(keys->size());
  auto [dl_ctx, cancel] = pellix::WithCancel(ctx);
  std::mutex err_mu;
  std::optional<pellix::Error> first_err;
  pellix::thread::ForEachBounded(keys->size(), kSnapshotDownloadTasks, [&](std::size_t i) {
    if (dl_ctx.Done()) return;  // an earlier failure ended the listing
    auto meta = DownloadMeta(dl_ctx, storage, (*keys)[i]);
    if (meta) {
      slots[i] = std::move(*meta);
      return;
    }
    std::lock_guard lock(err_mu);
    // Only the first error is kept. Cancelling makes downloads still in flight fail as well, and
    // those follow-on errors would otherwise hide the cause.
    if (!first_err) {
      first_err = std::move(meta).error();
      cancel();
    }
  });
  cancel();
  if (first_err) return pellix::Fail(pellix::Wrap(std::move(*first_err), "list snapshot versions"));
  // If the caller's context ended, tasks may have returned early without recording an error,
  // leaving slots empty. This check has to come before the loop below, which dereferences every
  // slot.
  if (auto st = ctx.Check(); !st) return pellix::Fail(pellix::Wrap(std::move(st).error(), "list snapshot versions"));

  std::vector<CloudSnapshotMeta> metas;
  metas.reserve(slots.size());
  for (auto& s : slots) metas.push_back(std::move(*s));
  // Sorting by number is needed because keys compare as text, where "10.json" comes before
  // "9.json". Records with equal ids keep their listing order.
  std::stable_sort(metas.begin(), metas.end(),
                   [](const CloudSnapshotMeta& a, const CloudSnapshotMeta& b) { return a.version_id < b.version_id; });
  return metas;
}

pellix::Status UploadJSON(const pellix::Context& ctx, xqs::CloudStorage& storage, std::string_view key,
                          const boost::json::value& value) {
  const std::string bytes = boost::json::serialize(value);
  if (auto st = UploadBytes(ctx, storage, key, bytes, {}); !st) {
    return pellix::Fail(pellix::Wrapf(std::move(st).error(), "upload {}", key));
  }
  return pellix::Ok();
}

pellix::Status WriteSnapshotMeta(const pellix::Context& ctx, xqs::CloudStorage& storage, const XQSKeyBuilder& keys,
                                 const CloudSnapshotMeta& meta) {
  PX_ASSIGN_OR_RETURN(std::string key, keys.SnapshotVersionMetaKey(meta.version_id));
  return UploadJSON(ctx, storage, key, boost::json::value_from(meta));
}

// Both keys are built before anything is deleted. The data goes first: if that fails, the record
// remains, the version is still listed and the deletion can be repeated. The other order could
// leave data that no record points to.
pellix::Status DeleteVersionData(const pellix::Context& ctx, xqs::CloudStorage& storage, const XQSKeyBuilder& keys,
                                 std::uint64_t version) {
  PX_ASSIGN_OR_RETURN(std::string data_prefix, keys.DataVersionPrefix(version));
  PX_ASSIGN_OR_RETURN(std::string meta_key, keys.SnapshotVersionMetaKey(version));
  if (auto st = storage.DeletePrefix(ctx, data_prefix); !st) {
    return pellix::Fail(pellix::Wrapf(std::move(st).error(), "delete version {} data", version));
  }
  if (auto st = storage.DeleteObject(ctx, meta_key); !st) {
    return pellix::Fail(pellix::Wrapf(std::move(st).error(), "delete meta for version {}", version));
  }
  return pellix::Ok();
}

// Works from oldest to newest with a current base version. Each step either folds the next
// incremental version into the base or, when the next version is full, drops the base and
// continues from that one. The first error ends the run, and the records left behind let the next
// run take up the same versions again.
pellix::Status RunRetention(const pellix::Context& ctx, xqs::CloudStorage& storage, const XQSKeyBuilder& keys,
                            CloudSyncUploader& uploader, int retain_count, const pellix::logger::LoggerPtr& logger) {
  PX_ASSIGN_OR_RETURN(std::string listing, keys.SnapshotVersionsPrefix());
  auto all = ListSortedCloudSnapshots(ctx, storage, listing);
  if (!all) return pellix::Fail(pellix::Wrap(std::move(all).error(), "collect versions"));

  std::vector<CloudSnapshotMeta> kept;
  for (auto& m : *all) {
    // Records in other states, such as a copy still in progress, are neither counted against the
    // limit nor merged.
    if (m.status == kCloudSnapshotCompleted || m.status == kCloudSnapshotRetaining) kept.push_back(std::move(m));
  }
  const auto k = static_cast<std::int64_t>(kept.size());
  const auto n = static_cast<std::int64_t>(retain_count);
  if (k <= n) return pellix::Ok();
  // With k = 9 versions and n = 7, keep is 6 and m is 2: versions 2 and 3 are folded into 1,
  // leaving 1 and 4 to 9, seven in all. If 3 is full, 2 is merged into 1, then 1 is deleted and 3
  // to 9 remain, again seven.
  const std::int64_t keep = std::max<std::int64_t>(n - 1, 0);
  const std::int64_t m = k - keep - 1;

  CloudSnapshotMeta base = kept[0];
  logger->Info("cloud retention: {} versions, retainCount={}, merging {} into base version {}", k, n, m,
               base.version_id);
  for (std::int64_t i = 1; i <= m; ++i) {
    PX_TRY(ctx.Check());
    CloudSnapshotMeta v = kept[static_cast<std::size_t>(i)];
    if (v.IsFull()) {
      logger->Info("cloud retention: version {} is full, deleting old base {}", v.version_id, base.version_id);
      // A full version does not need the older base. Marking the base first means that a deletion
      // cut short leaves a "retaining" record, which the filter above picks up again.
      base.status = std::string(kCloudSnapshotRetaining);
      if (auto st = WriteSnapshotMeta(ctx, storage, keys, base); !st) {
        return pellix::Fail(pellix::Wrapf(std::move(st).error(), "mark base {} as retaining", base.version_id));
      }
      if (auto st = DeleteVersionData(ctx, storage, keys, base.version_id); !st) {
        return pellix::Fail(pellix::Wrapf(std::move(st).error(), "delete base version {}", base.version_id));
      }
      base = std::move(v);
      continue;
    }

    logger->Info("cloud retention: merging version {} into base {}", v.version_id, base.version_id);
    // Must be read before the status is overwritten: it tells whether an earlier run had already
    // begun merging this version.
    const bool was_retaining = v.status == kCloudSnapshotRetaining;
    v.status = std::string(kCloudSnapshotRetaining);
    if (auto st = WriteSnapshotMeta(ctx, storage, keys, v); !st) {
      return pellix::Fail(pellix::Wrapf(std::move(st).error(), "mark version {} as retaining", v.version_id));
    }
    PX_ASSIGN_OR_RETURN(std::string base_prefix, keys.DataVersionPrefix(base.version_id));
    PX_ASSIGN_OR_RETURN(std::string version_prefix, keys.DataVersionPrefix(v.version_id));
    auto added = uploader.MergeVersions(ctx, base_prefix, version_prefix);
    if (!added) {
      return pellix::Fail(
          pellix::Wrapf(std::move(added).error(), "merge version {} into {}", v.version_id, base.version_id));
    }
    // After an interrupted merge, the bytes added now need not include what the earlier attempt
    // had added, so the sum would be unreliable. An unset size makes StorageUsage measure the base
    // by listing instead.
    if (!base.size || was_retaining) {
      base.size.reset();
    } else {
      *base.size += *added;
    }
    // The base keeps its own id, and so its keys, but takes on the point in time of the version
    // folded in. After merging 2 and then 3 into 1, merged_version_id is 3. The lower schema
    // version is kept because the base now holds data of both.
    base.merged_version_id = v.version_id;
    base.created_at = v.created_at;
    base.schema_version = std::min(base.schema_version, v.schema_version);
    if (auto st = WriteSnapshotMeta(ctx, storage, keys, base); !st) {
      return pellix::Fail(
          pellix::Wrapf(std::move(st).error(), "update base {} merged_version_id", base.version_id));
    }
    // Only now may the merged version's record go. Deleting it before the base record was written
    // could lose the fact that the base includes this version.
    PX_ASSIGN_OR_RETURN(std::string version_meta_key, keys.SnapshotVersionMetaKey(v.version_id));
    if (auto st = storage.DeleteObject(ctx, version_meta_key); !st) {
      return pellix::Fail(pellix::Wrapf(std::move(st).error(), "delete meta for version {}", v.version_id));
    }
  }
  logger->Info("cloud retention: done, {} versions remain", n);
  return pellix::Ok();
}

pellix::Result<std::int64_t> VersionSize(const pellix::Context& ctx, xqs::CloudStorage& storage,
                                         std::string_view version_prefix) {
  std::int64_t total = 0;
  for (std::string_view part : {"contents/", "tree/", "items/"}) {
    // The parts are appended directly, so the prefix passed in must end with a slash. Objects
    // elsewhere under the version are not counted.
    const std::string prefix = std::string(version_prefix) + std::string(part);
    auto st = storage.ListPrefixWithMetadata(ctx, prefix, [&](const xqs::ObjectInfo& info) -> pellix::Status {
      total += info.size;
      return pellix::Ok();
    });
    if (!st) return pellix::Fail(pellix::Wrapf(std::move(st).error(), "list {}", prefix));
  }
  return total;
}

pellix::Result<std::int64_t> StorageUsage(const pellix::Context& ctx, xqs::CloudStorage& storage,
                                          const XQSKeyBuilder& keys, const pellix::logger::LoggerPtr& logger) {
  PX_ASSIGN_OR_RETURN(std::string listing, keys.SnapshotVersionsPrefix());
  PX_ASSIGN_OR_RETURN(auto metas, ListSortedCloudSnapshots(ctx, storage, listing));
  // A single "retaining" record makes every stored size suspect, because a merge in progress
  // changes two versions at once. All versions are then listed, including those that have a size.
  const bool retaining = std::ranges::any_of(metas, [](const auto& m) { return m.status == kCloudSnapshotRetaining; });
  std::int64_t total = 0;
  for (auto& m : metas) {
    if (m.size && !retaining) {
      total += *m.size;
      continue;
    }
    PX_ASSIGN_OR_RETURN(std::string prefix, keys.DataVersionPrefix(m.version_id));
    auto size = VersionSize(ctx, storage, prefix);
    if (!size) return pellix::Fail(pellix::Wrapf(std::move(size).error(), "measure version {}", m.version_id));
    // Only a completed version has a size worth keeping; others may still change. Failing to save
    // it is merely logged, since the measured value is already at hand and counts toward the
    // total.
    if (m.status == kCloudSnapshotCompleted) {
      m.size = *size;
      if (auto st = WriteSnapshotMeta(ctx, storage, keys, m); !st) {
        logger->Warn("cloud backup: failed to save size of version {}: {}, measuring again next sync", m.version_id,
                     st.error());
      }
    }
    total += *size;
  }
  return total;
}

pellix::Result<std::uint64_t> FindLatestSnapshotVersion(const pellix::Context& ctx, xqs::CloudStorage& storage,
                                                        std::string_view listing_prefix) {
  PX_ASSIGN_OR_RETURN(auto keys, ListRecordKeys(ctx, storage, listing_prefix));
  std::uint64_t latest = 0;
  for (std::string_view key : keys) {
    // Every listed key ends in the suffix, so removing it cannot run past the start. A key ending
    // in "/15.json" is cut down to "15".
    key.remove_suffix(kJSONSuffix.size());
    if (auto slash = key.rfind('/'); slash != std::string_view::npos) key.remove_prefix(slash + 1);
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), v);
    // The whole name must be a number that fits 64 bits: "15x", "abc", an empty name and an
    // overflowing one are skipped, not reported. Taking the maximum makes the result independent
    // of the listing order.
    if (ec != std::errc() || end != key.data() + key.size() || key.empty()) continue;
    latest = std::max(latest, v);
  }
  return latest;
}

// Downloads one record only, so its cost does not grow with the number of versions. The error code
// stays empty even for "failed", because no cause is taken from the record.
pellix::Result<XQSStatus> SnapshotXQSStatus(const pellix::Context& ctx, xqs::CloudStorage& storage,
                                            const XQSKeyBuilder& keys, std::uint64_t version) {
  PX_ASSIGN_OR_RETURN(std::string key, keys.SnapshotVersionMetaKey(version));
  PX_ASSIGN_OR_RETURN(auto meta, DownloadMeta(ctx, storage, key));
  XQSStatus out;
  out.status = meta.status == kCloudSnapshotInProgress ? "failed" : "success";
  out.time = meta.created_at;
  return out;
}

}  // namespace tavix::m365backup::cloudmeta
