/*
 * Moves files in module folders from the account's earlier user ids to its current one, and
 * converts the progress record of that work to and from JSON. BackfillUids turns the record's old
 * ids into the set of stale owners, and BackfillModule walks one folder with that set, handing
 * what it finds to a Chowner. KnownDrives trims the list of waiting drives to those that still
 * have a module. Nothing here stores the record or picks the folders; the caller does both, and
 * passes the same new id to BackfillUids and BackfillModule.
 */
#include "internal/rsync/uidmigration.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "pellix/fileio/beneath.h"

namespace tavix::rsync {
namespace {

namespace json = boost::json;

// Only entries with a stale owner count towards a batch: 1200 of them in one folder tree give two
// pauses, after the 500th and the 1000th, 400 ms in all.
constexpr std::size_t kChownBatch = 500;
constexpr auto kChownPause = std::chrono::milliseconds(200);

// Both integer kinds are needed: Boost.JSON parses a number that fits a signed 64-bit integer as
// int64, while a value built from an unsigned integer holds uint64. Negative numbers, fractions
// and anything above 4294967295 are refused rather than cut to 32 bits.
pellix::Result<std::uint32_t> Uid(const json::value& v, std::string_view key) {
  if (const auto* n = v.if_uint64(); n && *n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(*n);
  if (const auto* n = v.if_int64(); n && *n >= 0 && *n <= std::numeric_limits<std::uint32_t>::max()) {
    return static_cast<std::uint32_t>(*n);
  }
  return pellix::Failf("{}: not a user id", key);
}

// A missing key or null leaves `out` as it is. Texts read before a bad element stay in `out`, so a
// caller must drop it on failure.
pellix::Status Texts(const json::object& o, std::string_view key, std::vector<std::string>& out) {
  const auto* v = o.if_contains(key);
  if (!v || v->is_null()) return pellix::Ok();
  const auto* a = v->if_array();
  if (!a) return pellix::Failf("{}: not a list", key);
  for (const auto& e : *a) {
    if (!e.is_string()) return pellix::Failf("{}: not a list of texts", key);
    out.emplace_back(e.as_string());
  }
  return pellix::Ok();
}

pellix::Result<bool> Bool(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v || v->is_null()) return false;
  if (!v->is_bool()) return pellix::Failf("{}: not a boolean", key);
  return v->as_bool();
}

// Gives entries owned by a stale id to the new id, each by its name in its opened folder,
// pausing after every batch.
class Chowner {
 public:
  Chowner(const pellix::Context& ctx, const std::set<std::uint32_t>& stale, std::uint32_t new_uid, const pellix::logger::LoggerPtr& log)
      : ctx_(ctx), stale_(stale), new_uid_(new_uid), log_(log) {}

  // The entry `name` in the folder `dir` (an empty name: dir itself), shown as `shown`.
  void Entry(int dir, const char* name, const struct stat& st, std::string_view shown) {
    // The owner comes from the caller's stat, so an entry that already has another owner costs no
    // system call and a repeated walk passes over finished work.
    if (!stale_.contains(static_cast<std::uint32_t>(st.st_uid))) return;
    int rc = 0;
    do {
      // A group of -1 leaves the group unchanged, and AT_SYMLINK_NOFOLLOW changes a symbolic link
      // itself, not its target.
      rc = *name == '\0' ? ::fchown(dir, static_cast<uid_t>(new_uid_), static_cast<gid_t>(-1))
                         : ::fchownat(dir, name, static_cast<uid_t>(new_uid_), static_cast<gid_t>(-1), AT_SYMLINK_NOFOLLOW);
    } while (rc != 0 && errno == EINTR);
    // ENOENT means the entry was removed after it was listed, which is normal on a drive in use.
    // Other failures are logged and the walk goes on.
    if (rc != 0 && errno != ENOENT) log_->Warn("rsync uid migration: chown {:?}: {}", shown, std::strerror(errno));
    if (++done_ >= kChownBatch) {
      done_ = 0;
      (void)ctx_.SleepFor(kChownPause);  // a cancelled walk ends at its next entry
    }
  }

 private:
  // Held by reference: the context and the set must outlive the Chowner.
  const pellix::Context& ctx_;
  const std::set<std::uint32_t>& stale_;
  std::uint32_t new_uid_;
  pellix::logger::LoggerPtr log_;
  std::size_t done_ = 0;
};

}  // namespace

// Empty lists, zero ids and a false firmware mark are left out; UidMigrationFlagFromJson reads a
// missing key back as the default, so 0 here means "no id".
json::value ToJson(const UidMigrationFlag& f) {
  json::object o;
  o["done"] = f.done;
  if (!f.old_uids.empty()) o["old_uids"] = json::value_from(f.old_uids);
  if (f.legacy_old_uid != 0) o["old_uid"] = f.legacy_old_uid;
  if (!f.done_pools.empty()) o["done_pools"] = json::value_from(f.done_pools);
  if (f.pinned_uid != 0) o["pinned_uid"] = f.pinned_uid;
  if (!f.pending_drives.empty()) o["pending_drives"] = json::value_from(f.pending_drives);
  if (f.firmware_uids_included) o["firmware_uids_included"] = true;
  return o;
}

pellix::Result<UidMigrationFlag> UidMigrationFlagFromJson(const json::value& v) {
  const auto* o = v.if_object();
  if (!o) return pellix::Failf("rsync uid migration flag is not an object");
  UidMigrationFlag f;
  PX_ASSIGN_OR_RETURN(f.done, Bool(*o, "done"));
  PX_ASSIGN_OR_RETURN(f.firmware_uids_included, Bool(*o, "firmware_uids_included"));
  if (const auto* a = o->if_contains("old_uids"); a && !a->is_null()) {
    if (!a->is_array()) return pellix::Failf("old_uids: not a list");
    for (const auto& e : a->as_array()) {
      PX_ASSIGN_OR_RETURN(auto id, Uid(e, "old_uids"));
      f.old_uids.push_back(id);
    }
  }
  if (const auto* n = o->if_contains("old_uid"); n && !n->is_null()) {
    PX_ASSIGN_OR_RETURN(f.legacy_old_uid, Uid(*n, "old_uid"));
  }
  if (const auto* n = o->if_contains("pinned_uid"); n && !n->is_null()) {
    PX_ASSIGN_OR_RETURN(f.pinned_uid, Uid(*n, "pinned_uid"));
  }
  PX_TRY(Texts(*o, "done_pools", f.done_pools));
  PX_TRY(Texts(*o, "pending_drives", f.pending_drives));
  return f;
}

pellix::Result<std::uint32_t> LookupSystemUid(const std::string& username) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  while (true) {
    const int rc = getpwnam_r(username.c_str(), &pw, buf.data(), buf.size(), &found);
    // ERANGE means the buffer was too small. It doubles until it reaches 1 MiB, for example six
    // times from 16384 bytes, after which ERANGE is returned as a failure.
    if (rc == ERANGE && buf.size() < (1U << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) return pellix::Failf("look up user {}: {}", username, std::strerror(rc));
    // A return code of 0 with no entry means the name is unknown. It gets its own error kind
    // because BackfillUids skips such names but stops on other failures.
    if (found == nullptr) return pellix::Fail(pellix::Error(kErrUserNotFound, fmt::format("user: unknown user {}", username)));
    return static_cast<std::uint32_t>(pw.pw_uid);
  }
}

// With old ids 1001 and 1002 and new id 1002, the set starts as 1001 and then gains the ids of the
// firmware accounts that exist. If no old id differs from the new one, the result is empty and no
// account is looked up.
pellix::Result<std::set<std::uint32_t>> BackfillUids(const UidMigrationFlag& flag, std::uint32_t new_uid, const UidLookup& lookup) {
  std::set<std::uint32_t> stale;
  for (auto id : flag.old_uids) {
    if (id != new_uid) stale.insert(id);
  }
  if (stale.empty()) return stale;
  for (auto name : kFirmwareAccounts) {
    auto id = lookup(std::string(name));
    if (!id) {
      if (pellix::Is(id.error(), kErrUserNotFound)) continue;
      // Failing here keeps a passing lookup error from yielding a set that silently lacks an id.
      return pellix::Fail(pellix::Wrapf(std::move(id).error(), "lookup {:?}", name));
    }
    stale.insert(*id);
  }
  return stale;
}

// Keeps the order of `pending`; an id without a module is dropped.
std::vector<std::string> KnownDrives(const std::vector<std::string>& pending, const std::vector<ModuleInfo>& modules) {
  std::vector<std::string> out;
  for (const auto& id : pending) {
    if (std::any_of(modules.begin(), modules.end(), [&](const ModuleInfo& m) { return m.drive_id == id; })) out.push_back(id);
  }
  return out;
}

// Ok means the walk reached its end, not that every owner was changed, since Chowner only logs a
// failed change.
pellix::Status BackfillModule(const pellix::Context& ctx, const std::string& root, const std::set<std::uint32_t>& stale,
                              std::uint32_t new_uid, const pellix::logger::LoggerPtr& log) {
  PX_TRY(ctx.Check());
  auto dir = pellix::fileio::OpenRoot(root);
  if (!dir) return pellix::Fail(pellix::Wrapf(std::move(dir).error(), "open {}", root));
  struct stat st {};
  if (::fstat(dir->get(), &st) != 0) return pellix::Failf("stat {}: {}", root, std::strerror(errno));
  Chowner c(ctx, stale, new_uid, log);
  // The folder itself is handled through its open descriptor, before its contents.
  c.Entry(dir->get(), "", st, root);
  std::optional<pellix::Error> cancelled;
  auto walked = pellix::fileio::WalkAt(dir->get(), [&](const pellix::fileio::WalkEntry& e) {
    if (auto live = ctx.Check(); !live) {
      cancelled = live.error();
      return pellix::fileio::WalkAction::kStop;
    }
    const std::string name(e.name);
    c.Entry(e.dir, name.c_str(), e.st, fmt::format("{}/{}", root, e.rel));
    return pellix::fileio::WalkAction::kContinue;
  });
  // Checked before `walked`, so a walk stopped by cancellation returns the context's error and is
  // not taken for a finished one.
  if (cancelled) return pellix::Fail(*cancelled);
  if (!walked) return pellix::Fail(pellix::Wrapf(std::move(walked).error(), "backfill {}", root));
  return pellix::Ok();
}

}  // namespace tavix::rsync
