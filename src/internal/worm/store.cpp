/*
 * Keeps the lock ledger in Postgres: worm_files holds one row per locked file, worm_ancestors
 * links each file to the folders above it, and worm_pending queues files waiting for their lock.
 * Changes that concern both ledger tables run in one transaction, because folder questions are
 * answered from worm_ancestors alone, with its own copy of the expiry. Batches are reduced to one
 * row per drive and inode, split into chunks and sent as parallel arrays that unnest turns back
 * into rows. Long scans resume after the last key seen, so rows may be changed or deleted between
 * pages. Drive settings are read separately from shared_drives.
 */
#include "internal/worm/store.h"

#include <algorithm>
#include <span>
#include <unordered_map>

#include <boost/functional/hash.hpp>
#include <boost/json/parse.hpp>

#include "pkg/tvorm/codec.h"

namespace tavix::worm {
namespace {

namespace db = pellix::database;
using Inos = std::vector<std::int64_t>;

// DecodeFile reads these columns by position, so a change of order or number here must be made
// there too.
constexpr std::string_view kFileColumns =
    "drive_id::text, ino, path, lock_status, locked_at, expires_at, created_at, updated_at";

std::string TimeText(Time t) { return tvorm::FormatTimestamp(t); }
// An absent time travels as "" inside a text array and is turned into NULL by NULLIF.
std::string OptTimeText(const std::optional<Time>& t) { return t ? TimeText(*t) : std::string(); }

// Decodes one row selected with kFileColumns; the first column that fails to decode fails the
// whole row.
pellix::Result<model::WormFile> DecodeFile(const db::Row& r) {
  model::WormFile f;
  PX_ASSIGN_OR_RETURN(auto id, r[0].String());
  PX_ASSIGN_OR_RETURN(f.drive_id, tvorm::ParseUuid(id));
  PX_ASSIGN_OR_RETURN(f.ino, r[1].Int());
  PX_ASSIGN_OR_RETURN(f.path, r[2].String());
  PX_ASSIGN_OR_RETURN(f.lock_status, r[3].String());
  PX_TRY(tvorm::Codec<Time>::Decode(r[4], f.locked_at));
  PX_TRY(tvorm::Codec<std::optional<Time>>::Decode(r[5], f.expires_at));
  // A NULL creation or update time is accepted and leaves the field at its default, while the
  // columns above must decode.
  if (!r[6].IsNull()) PX_TRY(tvorm::Codec<Time>::Decode(r[6], f.created_at));
  if (!r[7].IsNull()) PX_TRY(tvorm::Codec<Time>::Decode(r[7], f.updated_at));
  return f;
}

pellix::Result<model::WormPending> DecodePending(const db::Row& r) {
  model::WormPending p;
  PX_ASSIGN_OR_RETURN(auto id, r[0].String());
  PX_ASSIGN_OR_RETURN(p.drive_id, tvorm::ParseUuid(id));
  PX_ASSIGN_OR_RETURN(p.ino, r[1].Int());
  PX_ASSIGN_OR_RETURN(p.path, r[2].String());
  PX_TRY(tvorm::Codec<Time>::Decode(r[3], p.lock_ref));
  PX_TRY(tvorm::Codec<Time>::Decode(r[4], p.deadline));
  if (!r[5].IsNull()) PX_TRY(tvorm::Codec<Time>::Decode(r[5], p.created_at));
  if (!r[6].IsNull()) PX_TRY(tvorm::Codec<Time>::Decode(r[6], p.updated_at));
  return p;
}

// The order must match the positions that DecodePending reads.
constexpr std::string_view kPendingColumns = "drive_id::text, ino, path, lock_ref, deadline, created_at, updated_at";

// The standard library has no hash for std::pair, so Dedup's map needs this one. Both parts go
// into the hash, since the same inode number can occur on different drives.
struct KeyHash {
  std::size_t operator()(const std::pair<Uuid, std::int64_t>& k) const {
    std::size_t h = boost::hash_value(k.first);
    boost::hash_combine(h, k.second);
    return h;
  }
};

// Keeps one value per drive and inode: the last value wins but takes the place of the first. The
// inputs a1, b1, a2, where a1 and a2 share a key, give a2, b1. The upserts depend on this, because
// Postgres rejects an ON CONFLICT DO UPDATE statement that would touch the same row twice.
template <typename T, typename KeyOf>
std::vector<T> Dedup(std::vector<T> in, KeyOf key_of) {
  if (in.size() < 2) return in;
  std::vector<T> out;
  out.reserve(in.size());
  std::unordered_map<std::pair<Uuid, std::int64_t>, std::size_t, KeyHash> at;
  for (auto& v : in) {
    // The map stores the index the value will get in out. If the key is already present, emplace
    // changes nothing and it->second points to the earlier slot.
    auto [it, fresh] = at.emplace(key_of(v), out.size());
    if (fresh) {
      out.push_back(std::move(v));
    } else {
      out[it->second] = std::move(v);
    }
  }
  return out;
}

// Inserts file rows (overwriting all but created_at on conflict).
pellix::Status InsertFiles(db::Querier& q, std::span<const LockRow> rows) {
  // The six arrays are parallel: the same index in each describes one file, so each pass of the
  // loop must append to all of them.
  std::vector<std::string> drives, paths, statuses, locked, expires;
  Inos inos;
  for (const auto& r : rows) {
    drives.push_back(tvorm::ToString(r.file.drive_id));
    inos.push_back(r.file.ino);
    paths.push_back(r.file.path);
    statuses.push_back(r.file.lock_status);
    locked.push_back(TimeText(r.file.locked_at));
    expires.push_back(OptTimeText(r.file.expires_at));
  }
  // The rows must not repeat a drive and inode pair. LockBatch removes duplicates first, and Lock
  // passes a single row.
  PX_TRY(q.Query(
      "INSERT INTO worm_files (drive_id, ino, path, lock_status, locked_at, expires_at, created_at, updated_at) "
      "SELECT u.d::uuid, u.i, u.p, u.s, u.l::timestamptz, NULLIF(u.e, '')::timestamptz, now(), now() "
      "FROM unnest($1::text[], $2::bigint[], $3::text[], $4::text[], $5::text[], $6::text[]) AS u(d, i, p, s, l, e) "
      "ON CONFLICT (drive_id, ino) DO UPDATE SET path = EXCLUDED.path, lock_status = EXCLUDED.lock_status, "
      "locked_at = EXCLUDED.locked_at, expires_at = EXCLUDED.expires_at, updated_at = now()",
      drives, inos, paths, statuses, locked, expires));
  return pellix::Ok();
}

// The distinct ancestors of one file, in order of first occurrence.
Inos Distinct(const Inos& in) {
  // The linear search keeps the order without a second container, but its cost grows with the
  // square of the length, so it suits short lists such as one file's folder chain.
  Inos out;
  for (auto a : in)
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  return out;
}

// Writes (ancestor, file, expiry) triples, where anc, files and expires must have equal length.
// One file yields several triples, so they have a batch size of their own. Conflicting rows are
// left as they are, old expiry included, which is why callers delete a file's links before they
// insert new ones.
pellix::Status InsertAncestors(db::Querier& q, const Uuid& drive, const Inos& anc, const Inos& files,
                               const std::vector<std::string>& expires) {
  for (std::size_t i = 0; i < anc.size(); i += Store::kAncestorBatch) {
    const std::size_t n = std::min(Store::kAncestorBatch, anc.size() - i);
    PX_TRY(q.Query("INSERT INTO worm_ancestors (drive_id, ancestor_ino, file_ino, expires_at) "
                   "SELECT $1::uuid, u.a, u.f, NULLIF(u.e, '')::timestamptz "
                   "FROM unnest($2::bigint[], $3::bigint[], $4::text[]) AS u(a, f, e) ON CONFLICT DO NOTHING",
                   tvorm::ToString(drive), Inos(anc.begin() + i, anc.begin() + i + n),
                   Inos(files.begin() + i, files.begin() + i + n),
                   std::vector<std::string>(expires.begin() + i, expires.begin() + i + n)));
  }
  return pellix::Ok();
}

// Copies the input into consecutive pieces: five elements with size 2 give pieces of 2, 2 and 1.
// Empty input gives no pieces, so loops over the result then send no query. The size must be
// greater than zero, or the loop would not advance.
template <typename T>
std::vector<std::vector<T>> Chunks(const std::vector<T>& in, std::size_t size) {
  std::vector<std::vector<T>> out;
  for (std::size_t i = 0; i < in.size(); i += size)
    out.emplace_back(in.begin() + i, in.begin() + std::min(in.size(), i + size));
  return out;
}

}  // namespace

// A missing expiry means locked without end. The comparison is strict, so a lock that expires
// exactly at now no longer counts. The ContainsLocked queries state the same rule in SQL and must
// change together with it.
bool LockedAt(const std::optional<Time>& expires_at, Time now) { return !expires_at || *expires_at > now; }

// Drive and inode form the key, as in the conflict target of worm_files, so the path plays no
// part: two rows for one inode under different names become one.
std::vector<LockRow> DedupLockRows(std::vector<LockRow> rows) {
  return Dedup(std::move(rows), [](const LockRow& r) { return std::pair(r.file.drive_id, r.file.ino); });
}

std::vector<model::WormPending> DedupPending(std::vector<model::WormPending> rows) {
  return Dedup(std::move(rows), [](const model::WormPending& r) { return std::pair(r.drive_id, r.ino); });
}

// Due scans pick rows with a deadline at or before now. For a reference of 10:00, a two-hour delay
// gives 12:00 and an immediate lock gives 10:01, a minute's grace after the last change. With no
// setting, or one with neither value, the result is now and the row is due at once.
Time PendingDeadline(const std::optional<model::AutoWriteLock>& setting, Time ref, Time now) {
  if (setting && !setting->lock_after.immediately && setting->lock_after.duration)
    return setting->lock_after.duration->AddTo(ref);
  if (setting && setting->lock_after.immediately) return ref + std::chrono::seconds(60);
  return now;
}

// Records one file and its folder links in a single transaction, so a reader does not see the file
// without its links.
pellix::Status Store::Lock(const pellix::Context& ctx, const model::WormFile& file, const Inos& ancestors) {
  return db_->WithTx(ctx, [&](db::Tx& tx) -> pellix::Status {
    const LockRow row{file, ancestors};
    PX_TRY(InsertFiles(tx, std::span(&row, 1)));
    // Old links go first: the file may have moved to other folders, and the insert below would
    // keep an existing link with its former expiry.
    PX_TRY(tx.Query("DELETE FROM worm_ancestors WHERE drive_id = $1::uuid AND file_ino = $2",
                    tvorm::ToString(file.drive_id), file.ino));
    const Inos anc = Distinct(ancestors);
    if (anc.empty()) return pellix::Ok();
    // The inode and the expiry are repeated once per ancestor to give the three arrays the same
    // length.
    return InsertAncestors(tx, file.drive_id, anc, Inos(anc.size(), file.ino),
                           std::vector<std::string>(anc.size(), OptTimeText(file.expires_at)));
  });
}

// Each chunk has its own transaction, so an error can leave earlier chunks committed. Repeating
// the call is harmless to them, since file rows are upserted and links are deleted and rebuilt.
pellix::Status Store::LockBatch(const pellix::Context& ctx, std::vector<LockRow> rows) {
  rows = DedupLockRows(std::move(rows));
  for (std::size_t i = 0; i < rows.size(); i += kChunk) {
    const std::span<const LockRow> chunk(rows.data() + i, std::min(kChunk, rows.size() - i));
    PX_TRY(db_->WithTx(ctx, [&](db::Tx& tx) -> pellix::Status {
      PX_TRY(InsertFiles(tx, chunk));
      // The first row's drive is used for the links of the whole chunk, so the caller must pass
      // rows of a single drive, as SealPage does.
      const Uuid drive = chunk.front().file.drive_id;
      Inos files;
      for (const auto& r : chunk) files.push_back(r.file.ino);
      PX_TRY(tx.Query("DELETE FROM worm_ancestors WHERE drive_id = $1::uuid AND file_ino = ANY($2::bigint[])",
                      tvorm::ToString(drive), files));
      // Flattens the folder lists into parallel arrays. File 7 under folders 1 and 2 and file 8
      // under folder 1 give anc = 1, 2, 1 and of = 7, 7, 8, with each file's expiry repeated
      // alongside.
      Inos anc, of;
      std::vector<std::string> ex;
      for (const auto& r : chunk) {
        for (auto a : Distinct(r.ancestors)) {
          anc.push_back(a);
          of.push_back(r.file.ino);
          ex.push_back(OptTimeText(r.file.expires_at));
        }
      }
      // Returning Ok here still commits the file rows and the deletion of old links.
      if (anc.empty()) return pellix::Ok();
      return InsertAncestors(tx, drive, anc, of, ex);
    }));
  }
  return pellix::Ok();
}

// Sets the same expiry in both tables within one transaction; otherwise a folder check could
// disagree with the file's own row. An empty expires_at is stored as NULL, meaning no end. An
// unknown inode matches no rows and is not an error.
pellix::Status Store::ExtendRetention(const pellix::Context& ctx, const Uuid& drive, std::int64_t ino,
                                      const std::optional<Time>& expires_at) {
  const std::optional<std::string> ex = expires_at ? std::optional(TimeText(*expires_at)) : std::nullopt;
  return db_->WithTx(ctx, [&](db::Tx& tx) -> pellix::Status {
    PX_TRY(tx.Query("UPDATE worm_files SET expires_at = $3::timestamptz, updated_at = now() "
                    "WHERE drive_id = $1::uuid AND ino = $2",
                    tvorm::ToString(drive), ino, ex));
    PX_TRY(tx.Query("UPDATE worm_ancestors SET expires_at = $3::timestamptz WHERE drive_id = $1::uuid AND file_ino = $2",
                    tvorm::ToString(drive), ino, ex));
    return pellix::Ok();
  });
}

// One statement is enough because worm_ancestors does not hold the lock status.
pellix::Status Store::SetLockStatus(const pellix::Context& ctx, const Uuid& drive, std::int64_t ino,
                                    const std::string& status) {
  PX_TRY(db_->Query(ctx, "UPDATE worm_files SET lock_status = $3, updated_at = now() WHERE drive_id = $1::uuid AND ino = $2",
                    tvorm::ToString(drive), ino, status));
  return pellix::Ok();
}

// Deletes the links and the file row together, so no link remains that would make a folder look
// locked. The pending queue is not touched.
pellix::Status Store::Remove(const pellix::Context& ctx, const Uuid& drive, std::int64_t ino) {
  return db_->WithTx(ctx, [&](db::Tx& tx) -> pellix::Status {
    PX_TRY(tx.Query("DELETE FROM worm_ancestors WHERE drive_id = $1::uuid AND file_ino = $2", tvorm::ToString(drive), ino));
    PX_TRY(tx.Query("DELETE FROM worm_files WHERE drive_id = $1::uuid AND ino = $2", tvorm::ToString(drive), ino));
    return pellix::Ok();
  });
}

// Unlike LockBatch, the chunks share one transaction: either the whole list is removed or, on an
// error, nothing is.
pellix::Status Store::RemoveMany(const pellix::Context& ctx, const Uuid& drive, const Inos& inos) {
  if (inos.empty()) return pellix::Ok();
  return db_->WithTx(ctx, [&](db::Tx& tx) -> pellix::Status {
    for (const auto& chunk : Chunks(inos, kRemoveChunk)) {
      PX_TRY(tx.Query("DELETE FROM worm_ancestors WHERE drive_id = $1::uuid AND file_ino = ANY($2::bigint[])",
                      tvorm::ToString(drive), chunk));
      PX_TRY(tx.Query("DELETE FROM worm_files WHERE drive_id = $1::uuid AND ino = ANY($2::bigint[])",
                      tvorm::ToString(drive), chunk));
    }
    return pellix::Ok();
  });
}

// A file without a ledger row gives an empty optional, not an error. The expiry is not tested, so
// a returned row may belong to a lock that has run out; LockedAt tells the two apart.
pellix::Result<std::optional<model::WormFile>> Store::Get(const pellix::Context& ctx, const Uuid& drive, std::int64_t ino) {
  PX_ASSIGN_OR_RETURN(auto row, db_->QueryRow(ctx,
                                              fmt::format("SELECT {} FROM worm_files WHERE drive_id = $1::uuid AND ino = $2",
                                                          kFileColumns),
                                              tvorm::ToString(drive), ino));
  if (!row) return std::optional<model::WormFile>();
  PX_ASSIGN_OR_RETURN(auto f, DecodeFile(*row));
  return std::optional(std::move(f));
}

// Inodes without a ledger row are simply absent from the map. Expired rows are included, which is
// why Enroll tests each hit with LockedAt.
pellix::Result<std::map<std::int64_t, model::WormFile>> Store::FilesByInos(const pellix::Context& ctx, const Uuid& drive,
                                                                           const Inos& inos) {
  std::map<std::int64_t, model::WormFile> out;
  for (const auto& chunk : Chunks(inos, kChunk)) {
    PX_ASSIGN_OR_RETURN(auto rows,
                        db_->Query(ctx,
                                   fmt::format("SELECT {} FROM worm_files WHERE drive_id = $1::uuid AND ino = ANY($2::bigint[])",
                                               kFileColumns),
                                   tvorm::ToString(drive), chunk));
    for (const auto& r : rows) {
      PX_ASSIGN_OR_RETURN(auto f, DecodeFile(r));
      out.insert_or_assign(f.ino, std::move(f));
    }
  }
  return out;
}

// Counts ledger rows without looking at their expiry. An aggregate without GROUP BY returns
// exactly one row even for an empty table, so rows[0][0] exists.
pellix::Result<std::int64_t> Store::CountLocked(const pellix::Context& ctx, const Uuid& drive) {
  PX_ASSIGN_OR_RETURN(auto rows, db_->Query(ctx, "SELECT count(*) FROM worm_files WHERE drive_id = $1::uuid",
                                            tvorm::ToString(drive)));
  return rows[0][0].Int();
}

// Pages by inode: pass the last inode of one page as after to get the next. Rows are returned
// whether or not their expiry has passed.
pellix::Result<Inos> Store::LockedInosPage(const pellix::Context& ctx, const Uuid& drive, std::int64_t after, int limit) {
  PX_ASSIGN_OR_RETURN(auto rows, db_->Query(ctx,
                                            "SELECT ino FROM worm_files WHERE drive_id = $1::uuid AND ino > $2 "
                                            "ORDER BY ino LIMIT $3",
                                            tvorm::ToString(drive), after, limit));
  Inos out;
  for (const auto& r : rows) {
    PX_ASSIGN_OR_RETURN(auto i, r[0].Int());
    out.push_back(i);
  }
  return out;
}

// The window excludes from and includes to, so adjoining windows neither miss a file nor report it
// twice. An expiry of 10:05 belongs to the window 10:00 to 10:05, not to 10:05 to 10:10. Locks
// without an expiry do not appear.
pellix::Result<std::vector<model::WormFile>> Store::ExpiredBetween(const pellix::Context& ctx, const Uuid& drive, Time from,
                                                                   Time to) {
  PX_ASSIGN_OR_RETURN(auto rows, db_->Query(ctx,
                                            fmt::format("SELECT {} FROM worm_files WHERE drive_id = $1::uuid "
                                                        "AND expires_at IS NOT NULL AND expires_at > $2::timestamptz "
                                                        "AND expires_at <= $3::timestamptz",
                                                        kFileColumns),
                                            tvorm::ToString(drive), TimeText(from), TimeText(to)));
  std::vector<model::WormFile> out;
  for (const auto& r : rows) {
    PX_ASSIGN_OR_RETURN(auto f, DecodeFile(r));
    out.push_back(std::move(f));
  }
  return out;
}

// Asks for a single matching row instead of a count, so the database can stop at the first lock
// still in force.
pellix::Result<bool> Store::ContainsLockedDrive(const pellix::Context& ctx, const Uuid& drive, Time now) {
  PX_ASSIGN_OR_RETURN(auto rows, db_->Query(ctx,
                                            "SELECT 1 FROM worm_files WHERE drive_id = $1::uuid "
                                            "AND (expires_at IS NULL OR expires_at > $2::timestamptz) LIMIT 1",
                                            tvorm::ToString(drive), TimeText(now)));
  return !rows.empty();
}

// The map holds entries only for drives with a lock in force, and their value is true. A missing
// key means no such lock, so look drives up with find or count and not with at.
pellix::Result<std::map<Uuid, bool>> Store::ContainsLockedDrives(const pellix::Context& ctx, const std::vector<Uuid>& drives,
                                                                 Time now) {
  std::map<Uuid, bool> out;
  if (drives.empty()) return out;
  std::vector<std::string> ids;
  for (const auto& d : drives) ids.push_back(tvorm::ToString(d));
  PX_ASSIGN_OR_RETURN(auto rows, db_->Query(ctx,
                                            "SELECT DISTINCT drive_id::text FROM worm_files "
                                            "WHERE drive_id = ANY($1::uuid[]) "
                                            "AND (expires_at IS NULL OR expires_at > $2::timestamptz)",
                                            ids, TimeText(now)));
  for (const auto& r : rows) {
    PX_ASSIGN_OR_RETURN(auto text, r[0].String());
    PX_ASSIGN_OR_RETURN(auto id, tvorm::ParseUuid(text));
    out[id] = true;
  }
  return out;
}

// Answers from the stored links without walking the folder tree. It relies on each link carrying
// the same expiry as its file, which Lock, LockBatch and ExtendRetention maintain.
pellix::Result<bool> Store::ContainsLockedDir(const pellix::Context& ctx, const Uuid& drive, std::int64_t dir_ino, Time now) {
  PX_ASSIGN_OR_RETURN(auto rows, db_->Query(ctx,
                                            "SELECT 1 FROM worm_ancestors WHERE drive_id = $1::uuid AND ancestor_ino = $2 "
                                            "AND (expires_at IS NULL OR expires_at > $3::timestamptz) LIMIT 1",
                                            tvorm::ToString(drive), dir_ino, TimeText(now)));
  return !rows.empty();
}

// The bulk form of ContainsLockedDir. As with the drives, only folders that hold a lock in force
// get an entry, so an absent inode means false.
pellix::Result<std::map<std::int64_t, bool>> Store::ContainsLockedDirs(const pellix::Context& ctx, const Uuid& drive,
                                                                       const Inos& dir_inos, Time now) {
  std::map<std::int64_t, bool> out;
  if (dir_inos.empty()) return out;
  PX_ASSIGN_OR_RETURN(auto rows, db_->Query(ctx,
                                            "SELECT DISTINCT ancestor_ino FROM worm_ancestors WHERE drive_id = $1::uuid "
                                            "AND ancestor_ino = ANY($2::bigint[]) "
                                            "AND (expires_at IS NULL OR expires_at > $3::timestamptz)",
                                            tvorm::ToString(drive), dir_inos, TimeText(now)));
  for (const auto& r : rows) {
    PX_ASSIGN_OR_RETURN(auto i, r[0].Int());
    out[i] = true;
  }
  return out;
}

// Goes through the batch path so that single and bulk writes share one upsert statement.
pellix::Status Store::UpsertPending(const pellix::Context& ctx, const model::WormPending& row) {
  return UpsertPendingBatch(ctx, {row});
}

// Writes each chunk as a statement of its own, with no transaction around them, so a failure can
// leave earlier chunks stored. Sending the same rows again just overwrites them.
pellix::Status Store::UpsertPendingBatch(const pellix::Context& ctx, std::vector<model::WormPending> rows) {
  rows = DedupPending(std::move(rows));
  for (const auto& chunk : Chunks(rows, kChunk)) {
    std::vector<std::string> drives, paths, refs, deadlines;
    Inos inos;
    for (const auto& r : chunk) {
      drives.push_back(tvorm::ToString(r.drive_id));
      inos.push_back(r.ino);
      paths.push_back(r.path);
      refs.push_back(TimeText(r.lock_ref));
      deadlines.push_back(TimeText(r.deadline));
    }
    // A conflict replaces the path, reference and deadline but keeps created_at, so a file that is
    // renamed or deferred stays one queue entry with its first enrolment time.
    PX_TRY(db_->Query(
        ctx,
        "INSERT INTO worm_pending (drive_id, ino, path, lock_ref, deadline, created_at, updated_at) "
        "SELECT u.d::uuid, u.i, u.p, u.r::timestamptz, u.l::timestamptz, now(), now() "
        "FROM unnest($1::text[], $2::bigint[], $3::text[], $4::text[], $5::text[]) AS u(d, i, p, r, l) "
        "ON CONFLICT (drive_id, ino) DO UPDATE SET path = EXCLUDED.path, lock_ref = EXCLUDED.lock_ref, "
        "deadline = EXCLUDED.deadline, updated_at = now()",
        drives, inos, paths, refs, deadlines));
  }
  return pellix::Ok();
}

// Reads up to kChunk due rows in (deadline, ino) order, from the start if last is null and
// otherwise strictly after it. The inode breaks ties between equal deadlines. After (10:00, 7)
// come (10:00, 9) and (10:01, 3), but not (10:00, 5). An OFFSET would skip rows here, because the
// caller deletes handled rows between pages.
pellix::Result<std::vector<model::WormPending>> Store::Due(const pellix::Context& ctx, const Uuid& drive, Time now,
                                                           const model::WormPending* last) {
  pellix::Result<db::Rows> rows = last == nullptr
                                      ? db_->Query(ctx,
                                                   fmt::format("SELECT {} FROM worm_pending WHERE drive_id = $1::uuid "
                                                               "AND deadline <= $2::timestamptz ORDER BY deadline, ino LIMIT {}",
                                                               kPendingColumns, kChunk),
                                                   tvorm::ToString(drive), TimeText(now))
                                      : db_->Query(ctx,
                                                   fmt::format("SELECT {} FROM worm_pending WHERE drive_id = $1::uuid "
                                                               "AND deadline <= $2::timestamptz AND (deadline > $3::timestamptz "
                                                               "OR (deadline = $3::timestamptz AND ino > $4)) "
                                                               "ORDER BY deadline, ino LIMIT {}",
                                                               kPendingColumns, kChunk),
                                                   tvorm::ToString(drive), TimeText(now), TimeText(last->deadline), last->ino);
  if (!rows) return pellix::Fail(rows.error());
  std::vector<model::WormPending> out;
  for (const auto& r : *rows) {
    PX_ASSIGN_OR_RETURN(auto p, DecodePending(r));
    out.push_back(std::move(p));
  }
  return out;
}

pellix::Result<std::vector<model::WormPending>> Store::DuePending(const pellix::Context& ctx, const Uuid& drive, Time now) {
  return Due(ctx, drive, now, nullptr);
}

// Only the deadline and inode of last are used, so the row itself may already have been deleted,
// as happens once its file is sealed.
pellix::Result<std::vector<model::WormPending>> Store::DuePendingAfter(const pellix::Context& ctx, const Uuid& drive,
                                                                       Time now, const model::WormPending& last) {
  return Due(ctx, drive, now, &last);
}

// Deleting a row that does not exist succeeds, so callers need not check for it first.
pellix::Status Store::DeletePending(const pellix::Context& ctx, const Uuid& drive, std::int64_t ino) {
  PX_TRY(db_->Query(ctx, "DELETE FROM worm_pending WHERE drive_id = $1::uuid AND ino = $2", tvorm::ToString(drive), ino));
  return pellix::Ok();
}

// The chunks are separate statements, so an error can leave part of the list deleted. An empty
// list sends nothing.
pellix::Status Store::DeletePendingByInos(const pellix::Context& ctx, const Uuid& drive, const Inos& inos) {
  for (const auto& chunk : Chunks(inos, kChunk)) {
    PX_TRY(db_->Query(ctx, "DELETE FROM worm_pending WHERE drive_id = $1::uuid AND ino = ANY($2::bigint[])",
                      tvorm::ToString(drive), chunk));
  }
  return pellix::Ok();
}

// Paths are compared whole and in the form in which they were stored, relative to the drive.
// Naming a folder therefore does not remove the rows of files below it.
pellix::Status Store::DeletePendingByPaths(const pellix::Context& ctx, const Uuid& drive,
                                           const std::vector<std::string>& paths) {
  for (const auto& chunk : Chunks(paths, kChunk)) {
    PX_TRY(db_->Query(ctx, "DELETE FROM worm_pending WHERE drive_id = $1::uuid AND path = ANY($2::text[])",
                      tvorm::ToString(drive), chunk));
  }
  return pellix::Ok();
}

// Clears the drive's queue only; files already in the ledger keep their rows and links.
pellix::Status Store::PurgePending(const pellix::Context& ctx, const Uuid& drive) {
  PX_TRY(db_->Query(ctx, "DELETE FROM worm_pending WHERE drive_id = $1::uuid", tvorm::ToString(drive)));
  return pellix::Ok();
}

// Pages by inode and not by deadline, because RecomputePendingDeadlines rewrites deadlines between
// pages. A row whose sort key changed during the scan could be skipped or met twice.
pellix::Result<std::vector<model::WormPending>> Store::PendingPage(const pellix::Context& ctx, const Uuid& drive,
                                                                   std::int64_t after, int limit) {
  PX_ASSIGN_OR_RETURN(auto rows, db_->Query(ctx,
                                            fmt::format("SELECT {} FROM worm_pending WHERE drive_id = $1::uuid AND ino > $2 "
                                                        "ORDER BY ino LIMIT $3",
                                                        kPendingColumns),
                                            tvorm::ToString(drive), after, limit));
  std::vector<model::WormPending> out;
  for (const auto& r : rows) {
    PX_ASSIGN_OR_RETURN(auto p, DecodePending(r));
    out.push_back(std::move(p));
  }
  return out;
}

// Applies a changed setting to the files already queued, starting from each row's stored lock_ref.
// For a reference of 10:00, raising the delay from one hour to three moves the deadline from 11:00
// to 13:00.
pellix::Status Store::RecomputePendingDeadlines(const pellix::Context& ctx, const Uuid& drive,
                                                const std::optional<model::AutoWriteLock>& setting) {
  // One now serves all pages, so rows that fall back to it share a deadline. It is cut to
  // microseconds, the resolution of a Postgres timestamp.
  const Time now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  std::int64_t after = 0;
  for (;;) {
    PX_ASSIGN_OR_RETURN(auto page, PendingPage(ctx, drive, after, kRecomputePage));
    if (page.empty()) return pellix::Ok();
    for (auto& r : page) r.deadline = PendingDeadline(setting, r.lock_ref, now);
    // The cursor and the size test must be taken before the page is moved into the upsert below,
    // which leaves the vector without usable contents.
    after = page.back().ino;
    const bool last = page.size() < static_cast<std::size_t>(kRecomputePage);
    PX_TRY(UpsertPendingBatch(ctx, std::move(page)));
    if (last) return pellix::Ok();
  }
}

// Loads settings keyed by the text of the chosen column; an empty keys list means no filter and
// returns the drives with either listed status. The column name is pasted into the SQL, so key
// must be a fixed name from the code, as in the two callers below, while the values in keys travel
// as a bound parameter.
pellix::Result<std::map<std::string, model::WormDriveConfig>> Store::DriveConfigs(const pellix::Context& ctx,
                                                                                   std::string_view key,
                                                                                   const std::vector<std::string>& keys) {
  const std::vector<std::string> statuses{"active", "deactivated"};
  const std::string base = fmt::format(
      "SELECT {}::text AS key, worm::text FROM shared_drives WHERE worm IS NOT NULL AND status = ANY($1::text[])", key);
  pellix::Result<db::Rows> rows =
      keys.empty() ? db::QueryThrough(reads_.get(), *db_, ctx, base, statuses)
                   : db::QueryThrough(reads_.get(), *db_, ctx, base + fmt::format(" AND {}::text = ANY($2::text[])", key),
                                      statuses, keys);
  if (!rows) return pellix::Fail(rows.error());
  std::map<std::string, model::WormDriveConfig> out;
  for (const auto& r : *rows) {
    PX_ASSIGN_OR_RETURN(auto k, r[0].String());
    if (r[1].IsNull()) continue;
    boost::system::error_code ec;
    // With an error code argument, parse reports bad JSON through ec and does not throw. One
    // unreadable setting then leaves out its own drive and does not fail the whole lookup.
    auto v = boost::json::parse(r[1].Text(), ec);
    if (ec || v.is_null()) continue;
    auto cfg = model::ParseWormDriveConfig(v);
    if (!cfg) continue;  // a value that decodes to nothing is left out
    // If two rows share a key, emplace keeps the first one read.
    out.emplace(std::move(k), std::move(*cfg));
  }
  return out;
}

// The column is cast to text before the comparison, so ids must match that text exactly, and the
// same text is the key in the result. An empty list selects without an id filter.
pellix::Result<std::map<std::string, model::WormDriveConfig>> Store::DriveConfigsByID(const pellix::Context& ctx,
                                                                                       const std::vector<std::string>& ids) {
  return DriveConfigs(ctx, "id", ids);
}

pellix::Result<std::map<std::string, model::WormDriveConfig>> Store::DriveConfigsByName(
    const pellix::Context& ctx, const std::vector<std::string>& names) {
  return DriveConfigs(ctx, "name", names);
}

}  // namespace tavix::worm
