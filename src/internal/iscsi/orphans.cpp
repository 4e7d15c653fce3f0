// Recovery of LUNs whose backing files are on a pool while their rows are gone: the rows
// are rebuilt from the metadata record of each backing file.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "internal/iscsi/helpers.h"
#include "internal/iscsi/iscsi_service.h"
#include "pkg/tvorm/orm.h"

namespace tavix::iscsi {
namespace {

// Takes the first eight characters of a new UUID's text: short enough for a name, but not
// guaranteed to be unique.
std::string ShortRandom() { return detail::Text(tvorm::NewUuid()).substr(0, 8); }

// One usable backing file found by the scan, held until the second pass turns it into a row.
struct OrphanEntry {
  std::string drive_name;
  std::string backstore_path;
  std::int64_t size = 0;
  LUNMetadata metadata;
};

}  // namespace

// Turns a metadata record into a row without touching the database. Missing essentials fail, while
// unknown drive properties fall back to defaults. The name is copied as it is, even when empty,
// and is settled later by ResolveNameConflict.
pellix::Result<ISCSILun> ValidateAndBuildLUN(const LUNMetadata& md, const std::string& drive_name,
                                             const std::string& pool_id, std::int64_t file_size) {
  if (md.quota_gb == 0) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "QuotaGB is empty"));
  // The file's real size caps the recorded quota, and the result is at least 1. A record of 100
  // with a file of 50 whole GB gives 50; a file smaller than 1 GB gives 1.
  std::int64_t quota = std::min(md.quota_gb, file_size / kBytesPerGB);
  quota = std::max<std::int64_t>(quota, 1);
  if (md.provision_type != "thin" && md.provision_type != "thick") {
    return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, fmt::format("invalid ProvisionType: \"{}\"", md.provision_type)));
  }
  Uuid id{};
  if (!md.id.empty()) {
    auto parsed = tvorm::ParseUuid(md.id);
    if (!parsed) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, fmt::format("invalid ID: \"{}\"", md.id)));
    id = *parsed;
  }
  // An empty or all-zero ID gets a new one. An ID that is present but unreadable has already
  // failed above.
  if (id == Uuid{}) id = tvorm::NewUuid();
  if (drive_name.empty()) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "directory name is empty"));
  ISCSILun row;
  row.id = id;
  row.name = md.name;
  row.drive_name = drive_name;
  row.storage_pool_id = pool_id;
  row.quota_gb = quota;
  row.provision_type = md.provision_type;
  // Unrecognised values are replaced, not refused, so an odd property does not keep a LUN from
  // being recovered.
  row.data_sync = (md.data_sync == "standard" || md.data_sync == "disabled") ? md.data_sync : "disabled";
  row.record_size = (md.record_size == "16K" || md.record_size == "64K") ? md.record_size : "64K";
  row.compression_level =
      (md.compression_level == "default" || md.compression_level == "disabled") ? md.compression_level : "default";
  return row;
}

// With "db" taken the result is "db-recovered-1", then "db-recovered-2" and so on. The caller must
// add the result to taken before asking again, or two LUNs could get the same name.
std::string ResolveNameConflict(const std::string& name, const std::set<std::string>& taken) {
  if (name.empty()) return "restore-" + ShortRandom();
  if (!taken.contains(name)) return name;
  for (int n = 1; n <= 1024; ++n) {
    auto candidate = fmt::format("{}-recovered-{}", name, n);
    if (!taken.contains(candidate)) return candidate;
  }
  return fmt::format("{}-recovered-{}", name, ShortRandom());
}

// Works in two passes: the first collects folders with a readable backing file, the second inserts
// rows. Nothing is returned. Problems are logged, and one bad entry does not stop the others.
void Service::RecoverOrphanLUNs(const pellix::Context& ctx, const std::string& pool_id) {
  const auto& log = deps_.logger;
  auto release = AcquireOpLockBlocking(ctx);
  if (!release) {
    log->Error("failed to acquire iscsi op lock for orphan recovery: {}", release.error());
    return;
  }
  detail::Unlock unlock{*release};

  const std::string lun_root = LunDrivePath(ServiceDir(pool_id), "").GetLUNPath();
  std::error_code ec;
  std::vector<std::filesystem::directory_entry> entries;
  // The error_code forms report failures through ec instead of throwing. Any listing error ends
  // the recovery before a row is written.
  for (std::filesystem::directory_iterator it(lun_root, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  if (ec) {
    log->Debug("recover orphan LUNs: read dir {}: {}", lun_root, ec.message());
    return;
  }
  // Directory order is unspecified. Sorting makes the outcome repeatable when two folders carry
  // the same ID or name: the first by folder name wins.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });

  std::vector<ISCSILun> existing;
  {
    // The inner block ends the connection's scope before the slower file and metadata reads begin.
    auto conn = deps_.db->Acquire(ctx);
    auto got = conn ? tvorm::Find(*conn, ISCSILunTable(), "WHERE storage_pool_id = $1", pool_id)
                    : pellix::Result<std::vector<ISCSILun>>(pellix::Fail(conn.error()));
    if (!got) {
      log->Error("recover orphan LUNs: failed to query existing LUNs: {}", got.error());
      return;
    }
    existing = std::move(*got);
  }
  std::set<Uuid> ids;
  std::set<std::string> drive_names, names;
  for (const auto& r : existing) {
    ids.insert(r.id);
    drive_names.insert(r.drive_name);
    names.insert(r.name);
  }
  // A copy from before the inserts, because ids grows in the loop below. It separates IDs that
  // already had a row from those added in this run.
  const std::set<Uuid> existing_ids = ids;

  std::vector<OrphanEntry> kept;
  for (const auto& e : entries) {
    const std::string name = e.path().filename().string();
    std::error_code sec;
    // A link is not followed: only folders that are really on this pool count.
    if (!e.is_directory(sec) || e.is_symlink(sec) || name.starts_with(".") || !tvorm::ParseUuid(name) ||
        drive_names.contains(name)) {
      continue;
    }
    const std::string backstore = LunDrivePath(ServiceDir(pool_id), name).GetBackstoreFilePath();
    struct stat st {};
    // lstat describes a link itself, so a linked backing file fails the regular-file check below.
    if (::lstat(backstore.c_str(), &st) != 0) {
      log->Warn("recover orphan LUNs: stat backstore {}: {}", backstore, std::error_code(errno, std::generic_category()).message());
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      log->Warn("recover orphan LUNs: stat backstore {}: not a regular file", backstore);
      continue;
    }
    auto md = configfs_.GetLUNMetadata(ctx, backstore);
    if (!md) {
      log->Warn("recover orphan LUNs: failed to read metadata {}, skipping: {}", backstore, md.error());
      continue;
    }
    kept.push_back({name, backstore, static_cast<std::int64_t>(st.st_size), std::move(*md)});
  }

  std::set<std::string> recovered_drives;
  for (const auto& entry : kept) {
    auto row = ValidateAndBuildLUN(entry.metadata, entry.drive_name, pool_id, entry.size);
    if (!row) {
      log->Warn("recover orphan LUNs: skipped {}: {}", entry.drive_name, row.error());
      continue;
    }
    // Skipped silently, since this LUN already has its row. A repeat among the recovered ones is
    // logged instead.
    if (existing_ids.contains(row->id)) continue;
    if (ids.contains(row->id)) {
      log->Warn("recover orphan LUNs: duplicate ID {} from {}, skipping", detail::Text(row->id), entry.drive_name);
      continue;
    }
    if (recovered_drives.contains(row->drive_name)) {
      log->Warn("recover orphan LUNs: duplicate drive name {}, skipping", row->drive_name);
      continue;
    }
    row->name = ResolveNameConflict(row->name, names);
    auto conn = deps_.db->Acquire(ctx);
    pellix::Status st = conn ? tvorm::Insert(*conn, ISCSILunTable(), *row) : pellix::Status(pellix::Fail(conn.error()));
    if (!st) {
      log->Error("recover orphan LUNs: failed to create LUN {}: {}", entry.drive_name, st.error());
      continue;
    }
    // The sets are updated only after a successful insert, so a failed LUN does not reserve its ID
    // or name for later entries.
    ids.insert(row->id);
    recovered_drives.insert(row->drive_name);
    drive_names.insert(row->drive_name);
    names.insert(row->name);
    log->Info("recover orphan LUNs: recovered LUN {} (name: {}) successfully", entry.drive_name, row->name);
  }
}

}  // namespace tavix::iscsi
