/*
 * Turns a pool id, shared drive name, user name or policy name into the service directory that
 * holds its data, and splits an absolute path back into service directory and rest. A name is
 * first looked up as a pool id in the ServicePathDB, then the VolumeServicePaths layout turns that
 * id into a directory. ServicePathHelper joins the two, and the free functions at the end forward
 * to the helper in the current process-wide snapshot. That snapshot pairs the helper with the host
 * root and is swapped as a whole. SetHostRoot must come before InitMultiPool, because it installs
 * a fresh constant-mode helper.
 */
#include "internal/tvpath/servicepath.h"

#include <dirent.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/database/readcache.h"
#include "pellix/path/path.h"

namespace tavix::tvpath {

namespace pp = pellix::path;

// Both views point into the caller's text, which must outlive them. A trailing slash counts as
// something following: "/a/" gives {a, "/", true}, while "/a" gives found = false.
Cut CutFirstSegment(std::string_view text) {
  if (text.empty()) return {};
  auto start = text.find_first_not_of('/');
  if (start == std::string_view::npos) return {};
  text.remove_prefix(start);
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return {text, {}, false};
  return {text.substr(0, slash), text.substr(slash), true};
}

namespace {

// Compares whole path elements: "/volume2/x" starts with "/volume" but is not inside it, as the
// character after the prefix is "2" and not "/". The root needs its own case because in "/a" the
// character after "/" is already part of a name.
bool HasDirPrefix(std::string_view path, std::string_view dir) {
  if (dir == "/") return !path.empty() && path.front() == '/';
  return path.starts_with(dir) && (path.size() == dir.size() || path[dir.size()] == '/');
}

// The path with the host root taken off its front ("/" stays as it is); nullopt when the
// path is not under the host root.
std::optional<std::string_view> BelowHostRoot(std::string_view path) {
  const auto& root = HostRoot();
  // Cutting one character off for the root "/" would take the leading slash, and StoragePoolID
  // counts on that slash when it numbers the pieces.
  if (root == "/") return path;
  if (!HasDirPrefix(path, root)) return std::nullopt;
  // With the root "/tmp/box", "/tmp/box/volume/p1" becomes "/volume/p1". The view points into
  // path, not into the local copy of the root.
  return path.substr(root.size());
}

}  // namespace

ServicePath::ServicePath(std::string path) : path_(std::move(path)) {}

std::string ServicePath::HomeDir() const { return pp::Join({path_, "homes"}); }

std::string ServicePath::ThumbnailDir() const { return pp::Join({path_, ".thumbnails"}); }

// The answer depends on the host root in force at the call, not on the one the path was built
// under. A path outside that root gives an empty id.
std::string ServicePath::StoragePoolID() const {
  // The legacy directory has to be tested first: split like a pool path, "/srv/.tavix-drive" would
  // give ".tavix-drive" as its id.
  if (std::string_view(path_).starts_with(HostDir(kLegacyServiceDir))) return std::string(kLegacyStoragePoolID);
  auto below = BelowHostRoot(path_);
  if (!below) return {};
  // "/volume/<id>/..." split at every "/" gives "", "volume", "<id>", ...
  std::string_view rest = *below;
  int part = 0;
  while (true) {
    auto slash = rest.find('/');
    // For "/volume/p1/.srv", part 0 is "", part 1 is "volume" and part 2 is "p1". When the path
    // ends here, slash is npos and substr takes all that is left, so "/volume/p1" works too;
    // "/volume" runs out at part 1 and gives an empty id.
    if (part == 2) return std::string(rest.substr(0, slash));
    if (slash == std::string_view::npos) return {};
    rest.remove_prefix(slash + 1);
    ++part;
  }
}

// --- Lookups -------------------------------------------------------------------------

namespace {

// Every lookup starts its own context with this limit, since the interface takes none from the
// caller; a caller therefore cannot cancel a lookup early.
constexpr auto kLookupTimeout = std::chrono::seconds(30);

// Answers each lookup with one query, sent through the read cache if there is one. A NULL pool is
// either turned into '' or filtered out in the SQL, so the code after it has only the empty string
// to test.
class DatabaseServicePathDB final : public ServicePathDB {
 public:
  DatabaseServicePathDB(std::shared_ptr<pellix::database::Service> db, std::shared_ptr<pellix::database::ReadCache> reads)
      : db_(std::move(db)), reads_(std::move(reads)) {}

  pellix::Result<SharedDriveLocation> GetSharedDriveLocationByName(std::string_view name) override {
    auto [ctx, cancel] = pellix::WithTimeout(pellix::Context::Background(), kLookupTimeout);
    // Several drives may match when letter case is ignored. PostgreSQL sorts false before true, so
    // "name <> $1" puts the exact spelling first, and the id settles the rest: with "Team" and
    // "TEAM" stored, "TEAM" finds the second, and "team" finds the one with the lower id.
    PX_ASSIGN_OR_RETURN(auto row, pellix::database::QueryRowThrough(reads_.get(), *db_, ctx,
                                               "SELECT COALESCE(storage_pool_id, '') AS pool, on_disk_name, name FROM shared_drives "
                                               "WHERE lower(name) = lower($1) AND type = 'shared' "
                                               "ORDER BY name <> $1, id LIMIT 1",
                                               std::string(name)));
    cancel();
    if (!row) return pellix::Fail(pellix::kNotFound);
    PX_ASSIGN_OR_RETURN(auto pool_field, row->Get("pool"));
    PX_ASSIGN_OR_RETURN(auto pool, pool_field.String());
    PX_ASSIGN_OR_RETURN(auto dir_field, row->Get("on_disk_name"));
    PX_ASSIGN_OR_RETURN(auto dir, dir_field.String());
    // The drive exists but has no pool, so no path can be built for it. This is kept apart from
    // the not-found result above.
    if (pool.empty()) return pellix::Fail(kErrNoStoragePool);
    PX_ASSIGN_OR_RETURN(auto name_field, row->Get("name"));
    PX_ASSIGN_OR_RETURN(auto stored, name_field.String());
    // A drive without a folder name of its own lives in the folder of its name as stored,
    // whatever the case it was asked in.
    if (dir.empty()) dir = stored;
    return SharedDriveLocation{std::move(pool), std::move(dir), std::move(stored)};
  }

  // The reverse of the lookup by name, but with exact letter case, since it matches a folder on
  // disk. A drive's name counts as its folder only while its on-disk name is empty. The false flag
  // is there because the value read is a name, not a pool id.
  pellix::Result<std::string> GetSharedDriveNameByLocation(std::string_view pool_id, std::string_view dir_name) override {
    return One(
        "SELECT name AS v FROM shared_drives WHERE storage_pool_id = $1 AND type = 'shared' "
        "AND (on_disk_name = $2 OR (on_disk_name = '' AND name = $2)) LIMIT 1",
        false, std::string(pool_id), std::string(dir_name));
  }

  // The inner join yields no row for an unknown user or one without an applied policy, which
  // becomes kNotFound. A policy without a pool does yield a row, with '', which becomes
  // kErrNoStoragePool.
  pellix::Result<std::string> GetStoragePoolIDByPersonalDriveUsername(std::string_view username) override {
    return One(
        "SELECT COALESCE(policies.storage_pool_id, '') AS v FROM policies "
        "INNER JOIN users u ON u.applied_policy_id = policies.id WHERE u.username = $1 LIMIT 1",
        true, std::string(username));
  }

  pellix::Result<std::string> GetStoragePoolIDByPolicyName(std::string_view policy_name) override {
    auto [ctx, cancel] = pellix::WithTimeout(pellix::Context::Background(), kLookupTimeout);
    // A policy name need not be unique, so the distinct pools are counted, and two rows are enough
    // to tell one pool from several. The test against '' also drops NULL pools, since a comparison
    // with NULL is not true in SQL.
    PX_ASSIGN_OR_RETURN(auto rows, pellix::database::QueryThrough(reads_.get(), *db_, ctx,
                                             "SELECT DISTINCT storage_pool_id FROM policies "
                                             "WHERE name = $1 AND storage_pool_id <> '' LIMIT 2",
                                             std::string(policy_name)));
    cancel();
    std::vector<std::string> ids;
    for (const auto& row : rows) {
      PX_ASSIGN_OR_RETURN(auto field, row.Get("storage_pool_id"));
      PX_ASSIGN_OR_RETURN(auto id, field.String());
      ids.push_back(std::move(id));
    }
    // An unknown policy name ends here as well, unlike the other lookups, which give kNotFound
    // when no row matches.
    if (ids.empty()) return pellix::Fail(kErrNoStoragePool);
    // The error carries the sentinel, so callers can match it with pellix::Is, while the message
    // adds the policy name.
    if (ids.size() > 1) return pellix::Fail(pellix::Error(kErrNameMapsToMultiplePools,
                                                          fmt::format("{}: {}", kErrNameMapsToMultiplePools.text(), policy_name)));
    return ids.front();
  }

  // Matches and orders rows just as GetSharedDriveLocationByName does, so both settle on the same
  // drive when names differ only in case. Change the two queries together.
  pellix::Result<std::string> GetStoragePoolIDBySharedDriveName(std::string_view name) override {
    return One("SELECT COALESCE(storage_pool_id, '') AS v FROM shared_drives WHERE lower(name) = lower($1) "
               "AND type = 'shared' ORDER BY name <> $1, id LIMIT 1",
               true, std::string(name));
  }

 private:
  // The first column of the first row; `pool` makes an empty value kErrNoStoragePool.
  template <typename... Args>
  pellix::Result<std::string> One(std::string_view sql, bool pool, const Args&... args) {
    auto [ctx, cancel] = pellix::WithTimeout(pellix::Context::Background(), kLookupTimeout);
    PX_ASSIGN_OR_RETURN(auto rows, pellix::database::QueryThrough(reads_.get(), *db_, ctx, sql, args...));
    cancel();
    // Returns during the first pass, so further rows are ignored, and falls through to kNotFound
    // when there are none. Each statement given to this method must name its column "v".
    for (const auto& row : rows) {
      PX_ASSIGN_OR_RETURN(auto field, row.Get("v"));
      PX_ASSIGN_OR_RETURN(auto value, field.String());
      if (pool && value.empty()) return pellix::Fail(kErrNoStoragePool);
      return value;
    }
    return pellix::Fail(pellix::kNotFound);
  }

  std::shared_ptr<pellix::database::Service> db_;
  std::shared_ptr<pellix::database::ReadCache> reads_;  // null: every lookup asks the database
};

// Needs no database and cannot fail. It is paired with the constant layout, which ignores pool
// ids, so the dummy id does not show up in any path built there.
class DummyServicePathDB final : public ServicePathDB {
 public:
  static constexpr std::string_view kPool = "dummy-storage-pool-id";
  pellix::Result<SharedDriveLocation> GetSharedDriveLocationByName(std::string_view name) override {
    // The name field keeps its empty default, which tells the caller to use the name it asked for.
    return SharedDriveLocation{std::string(kPool), std::string(name)};
  }
  pellix::Result<std::string> GetSharedDriveNameByLocation(std::string_view, std::string_view dir_name) override {
    return std::string(dir_name);
  }
  pellix::Result<std::string> GetStoragePoolIDByPersonalDriveUsername(std::string_view) override { return std::string(kPool); }
  pellix::Result<std::string> GetStoragePoolIDByPolicyName(std::string_view) override { return std::string(kPool); }
  pellix::Result<std::string> GetStoragePoolIDBySharedDriveName(std::string_view) override { return std::string(kPool); }
};

// --- Layouts ---------------------------------------------------------------------------

class MultiPoolVolumePaths final : public VolumeServicePaths {
 public:
  // ParseServicePath takes the text after the last slash as the volume folder's name, so the
  // stored form must not end in a slash.
  explicit MultiPoolVolumePaths(std::string volume_dir) : volume_dir_(pp::Clean(volume_dir)) {}

  // Gives one path for each entry of the volume folder, in the order the system lists them.
  // Nothing checks that an entry is a directory or that a service folder exists inside it, so a
  // returned path may not exist.
  pellix::Result<std::vector<std::string>> AllServicePaths() const override {
    DIR* dir = ::opendir(volume_dir_.c_str());
    if (dir == nullptr) return pellix::Failf("open volume dir failed: {}", std::strerror(errno));
    // Closes the directory on every way out, the read failure included.
    std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
    std::vector<std::string> out;
    while (true) {
      // readdir returns null both at the end and on an error, and only errno tells them apart.
      // Without the reset, a value left by an earlier call would turn a normal end into a failure.
      errno = 0;
      const dirent* entry = ::readdir(dir);
      if (entry == nullptr) {
        if (errno != 0) return pellix::Failf("read volume dir failed: {}", std::strerror(errno));
        break;
      }
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      out.push_back(pp::Join({volume_dir_, name, kServiceFolder}));
    }
    return out;
  }

  // A pool id is a folder name: reduced to one segment so no id can leave the volume folder.
  std::string GetServicePath(std::string_view pool_id) const override {
    return pp::Join({volume_dir_, pool_id.empty() ? std::string() : pp::SafeSegment(pool_id), kServiceFolder});
  }

  // For the folder "/volume", "/volume/p1/.srv/.tavix-drive/team_dir/x" is cut into "volume",
  // "p1", ".srv" and ".tavix-drive", and gives the pair "/volume/p1/.srv/.tavix-drive" and
  // "/team_dir/x".
  pellix::Result<std::pair<std::string, std::string>> ParseServicePath(std::string_view path) const override {
    // Only the last element of the volume folder is compared, below the host root.
    const auto slash = volume_dir_.rfind('/');
    // "/tmp/box/volume" has the parent "/tmp/box". For "/volume" the slash is at 0 and the
    // substring would be empty, so the parent is named "/" outright.
    const std::string parent = slash == 0 ? std::string("/") : volume_dir_.substr(0, slash);
    std::string_view rest = path;
    if (parent != "/") {
      if (!HasDirPrefix(path, parent)) {
        if (path == "/") return pellix::Failf("missing volume folder");
        return pellix::Failf("invalid volume folder");
      }
      rest.remove_prefix(parent.size());
    }
    std::string_view volume_name = std::string_view(volume_dir_).substr(volume_dir_.rfind('/') + 1);
    auto first = CutFirstSegment(rest);
    // found is false when the path ends at this segment, so "/volume" alone is refused here before
    // its name is compared. In the same way, "/volume/p1" is refused as missing its pool id.
    if (!first.found) return pellix::Failf("missing volume folder");
    if (first.segment != volume_name) return pellix::Failf("invalid volume folder");
    auto pool = CutFirstSegment(first.rest);
    if (!pool.found) return pellix::Failf("missing storage pool id");
    // The service folder is two elements deep, hence two cuts. b.found is not tested, because a
    // path may end at the service directory itself; the rest is then empty.
    auto a = CutFirstSegment(pool.rest);
    auto b = CutFirstSegment(a.rest);
    if (pp::Join({a.segment, b.segment}) != kServiceFolder) return pellix::Failf("invalid service path");
    return std::pair{GetServicePath(pool.segment), std::string(b.rest)};
  }

 private:
  std::string volume_dir_;
};

// The constant mode: whatever the pool id, there is one directory.
class ConstantVolumePaths final : public VolumeServicePaths {
 public:
  explicit ConstantVolumePaths(std::string dir) : dir_(pp::Clean(dir)) {}
  pellix::Result<std::vector<std::string>> AllServicePaths() const override { return std::vector<std::string>{dir_}; }
  std::string GetServicePath(std::string_view) const override { return dir_; }
  pellix::Result<std::pair<std::string, std::string>> ParseServicePath(std::string_view path) const override {
    if (!path.starts_with(dir_)) return pellix::Failf("path prefix is not match to the service path");
    auto rest = path.substr(dir_.size());
    // The plain prefix test above would also accept a sibling: "/srv/.tavix-drive2" leaves the
    // rest "2" and is refused here, while "/srv/.tavix-drive/a" leaves "/a".
    if (!rest.empty() && rest.front() != '/') return pellix::Failf("not in the service path");
    return std::pair{dir_, std::string(rest)};
  }

 private:
  std::string dir_;
};

}  // namespace

std::shared_ptr<ServicePathDB> NewServicePathDB(std::shared_ptr<pellix::database::Service> db,
                                               std::shared_ptr<pellix::database::ReadCache> reads) {
  return std::make_shared<DatabaseServicePathDB>(std::move(db), std::move(reads));
}
std::shared_ptr<ServicePathDB> NewDummyServicePathDB() { return std::make_shared<DummyServicePathDB>(); }
std::shared_ptr<VolumeServicePaths> NewMultiPoolVolumePaths(std::string volume_dir) {
  return std::make_shared<MultiPoolVolumePaths>(std::move(volume_dir));
}
std::shared_ptr<VolumeServicePaths> NewConstantVolumePaths(std::string dir) {
  return std::make_shared<ConstantVolumePaths>(std::move(dir));
}

// --- The resolver --------------------------------------------------------------------

ServicePathHelper::ServicePathHelper(std::shared_ptr<ServicePathDB> db, std::shared_ptr<VolumeServicePaths> layout,
                                     MinPoolIDFunc get_min_pool_id)
    : db_(std::move(db)), layout_(std::move(layout)), get_min_pool_id_(std::move(get_min_pool_id)) {}

// All lookups by name end here. It only builds a path: neither the pool nor the directory is
// checked, so an unknown id still gives a path.
ServicePath ServicePathHelper::GetServicePathByStoragePoolID(std::string_view pool_id) const {
  return ServicePath(pp::Clean(layout_->GetServicePath(pool_id)));
}

// The result is the service directory of the drive's pool, not the drive's own folder inside it.
// Lookup errors go back unchanged, so callers can still tell kNotFound from kErrNoStoragePool.
pellix::Result<ServicePath> ServicePathHelper::GetServicePathBySharedDriveName(std::string_view name) const {
  PX_ASSIGN_OR_RETURN(auto id, db_->GetStoragePoolIDBySharedDriveName(name));
  return GetServicePathByStoragePoolID(id);
}

pellix::Result<ServicePath> ServicePathHelper::GetServicePathByPersonalDriveName(std::string_view username) const {
  PX_ASSIGN_OR_RETURN(auto id, db_->GetStoragePoolIDByPersonalDriveUsername(username));
  return GetServicePathByStoragePoolID(id);
}

pellix::Result<ServicePath> ServicePathHelper::GetServicePathByPolicyName(std::string_view policy_name) const {
  PX_ASSIGN_OR_RETURN(auto id, db_->GetStoragePoolIDByPolicyName(policy_name));
  return GetServicePathByStoragePoolID(id);
}

pellix::Result<ServicePath> ServicePathHelper::GetMinPoolServicePath() const {
  // Asked anew on every call, since the smallest pool may change. The function must be set:
  // calling an empty std::function throws.
  auto id = get_min_pool_id_();
  if (!id) return pellix::Fail(pellix::Wrap(std::move(id).error(), "get minimum pool id failed"));
  return GetServicePathByStoragePoolID(*id);
}

pellix::Result<std::vector<ServicePath>> ServicePathHelper::AllServicePaths() const {
  PX_ASSIGN_OR_RETURN(auto paths, layout_->AllServicePaths());
  std::vector<ServicePath> out;
  out.reserve(paths.size());
  for (auto& p : paths) out.emplace_back(pp::Clean(p));
  return out;
}

pellix::Result<std::pair<ServicePath, std::string>> ServicePathHelper::ParseServicePath(std::string_view path) const {
  auto cleaned = pp::Clean(path);
  // The empty test comes first and guards front(). The layouts expect the cleaned, absolute form
  // that is passed on below.
  if (path.empty() || cleaned.front() != '/') return pellix::Failf("service path should be absolute");
  auto parsed = layout_->ParseServicePath(cleaned);
  if (!parsed) return pellix::Fail(pellix::Wrap(std::move(parsed).error(), "parse volume path failed"));
  return std::pair{ServicePath(std::move(parsed->first)), std::move(parsed->second)};
}

// Goes past the layout: a USB volume has no service folder, so the path is just
// "/usbvolume/<uuid>" under the host root. StoragePoolID then returns the UUID, as it is the
// element after the first folder.
ServicePath ServicePathHelper::GetUSBServicePath(std::string_view volume_uuid) const {
  return ServicePath(pp::Join({HostDir(kUSBVolumeDir), pp::SafeSegment(volume_uuid)}));
}

// --- The default resolver --------------------------------------------------------------

namespace {

// The host root and the resolver, replaced together as one immutable snapshot so that a
// reader never sees a half-made switch.
struct Snapshot {
  // SetHostRoot and InitMultiPool build the helper's directories from this same root, so changing
  // one without the other would leave HostDir and the helper pointing at different trees.
  std::string host_root = "/";
  std::shared_ptr<const ServicePathHelper> helper;
};

// Every snapshot ever stored lives on with the process (a few: the start sets them), so
// that a reader finds the current one without a shared count taken: the reads of all the
// serving threads would queue for it.
struct Snapshots {
  // Null until the first use or the first Store; after that it points at a snapshot owned by the
  // list below.
  std::atomic<const Snapshot*> now{nullptr};
  std::mutex mu;
  std::vector<std::shared_ptr<const Snapshot>> ever;  // guarded by mu
};
Snapshots& State() {
  static Snapshots* const state = new Snapshots();  // lives past the statics' ends
  return *state;
}
// Writers take turns on the mutex, but readers do not take it. The release store pairs with the
// acquire load in Current, so a reader that sees the new pointer also sees the filled snapshot
// behind it.
void Store(Snapshot snap) {
  auto& state = State();
  auto kept = std::make_shared<const Snapshot>(std::move(snap));
  std::lock_guard lock(state.mu);
  state.now.store(kept.get(), std::memory_order_release);
  state.ever.push_back(std::move(kept));
}


// Takes the root as a parameter instead of calling HostDir: HostDir goes through Current, which
// itself calls this function while no snapshot exists yet, and the two would call each other
// without end.
std::shared_ptr<const ServicePathHelper> ConstantServicePathHelper(const std::string& host_root) {
  return std::make_shared<ServicePathHelper>(
      NewDummyServicePathDB(), NewConstantVolumePaths(pp::HostPath(host_root, kLegacyServiceDir)),
      [] { return pellix::Result<std::string>(std::string(kLegacyStoragePoolID)); });
}

// The usual path is a single atomic load. If nothing has been set up yet, the first caller
// installs the constant mode under "/". The reference stays valid for the life of the process,
// because no snapshot is ever removed.
const Snapshot& Current() {
  auto& state = State();
  if (const auto* snap = state.now.load(std::memory_order_acquire)) return *snap;
  auto helper = ConstantServicePathHelper("/");
  std::lock_guard lock(state.mu);
  // Looked at again under the lock: another thread may have stored a snapshot since the first
  // load, and replacing it would undo its SetHostRoot or InitMultiPool. Relaxed order is enough,
  // as writers store under the same mutex.
  if (const auto* snap = state.now.load(std::memory_order_relaxed)) return *snap;
  auto kept = std::make_shared<const Snapshot>(Snapshot{"/", std::move(helper)});
  state.now.store(kept.get(), std::memory_order_release);
  state.ever.push_back(std::move(kept));
  return *state.now.load(std::memory_order_relaxed);
}

}  // namespace

void SetHostRoot(std::string host_root) {
  // Also guards the front() call below, which must not be made on an empty string.
  if (host_root.empty()) host_root = "/";
  // Service paths go to other processes (the configuration service), which read them
  // from a working folder of their own: a relative root is taken from ours, once.
  if (host_root.front() != '/') {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(host_root, ec);
    // The error-code form does not throw; if the working folder cannot be read, the root stays as
    // it was given.
    if (!ec) host_root = absolute.string();
  }
  auto cleaned = pp::Clean(host_root);
  auto helper = ConstantServicePathHelper(cleaned);
  // Whatever resolver was in force is replaced, a pool-mode one included. The helper is built
  // before this line because cleaned is moved away here.
  Store(Snapshot{std::move(cleaned), std::move(helper)});
}

std::string HostRoot() { return Current().host_root; }

std::string HostDir(std::string_view fixed) { return pp::HostPath(Current().host_root, fixed); }

void InitMultiPool(std::shared_ptr<ServicePathDB> db, MinPoolIDFunc get_min_pool_id) {
  // Read once, so that the layout and the stored snapshot are sure to share one root.
  const auto root = HostRoot();
  auto helper = std::make_shared<ServicePathHelper>(std::move(db), NewMultiPoolVolumePaths(pp::HostPath(root, kVolumeDir)),
                                                    std::move(get_min_pool_id));
  Store(Snapshot{root, std::move(helper)});
}

// Only the helper changes and the host root is carried over. The helper must not be null, since
// the functions below call through it without a test.
void SetDefaultHelper(std::shared_ptr<const ServicePathHelper> helper) {
  Store(Snapshot{HostRoot(), std::move(helper)});
}

std::shared_ptr<const ServicePathHelper> DefaultHelper() { return Current().helper; }

// The address of the snapshot serves as the identity. As no snapshot is freed, a later one cannot
// be given the same address, so an old value cannot come to match a new resolver, even one with
// equal contents.
const void* LayoutIdentity() { return &Current(); }  // every resolver stored is kept for good

// This function and the forwarding ones below read the current snapshot anew on each call, so two
// calls in a row may use different resolvers if a switch falls between them. Code that needs one
// view over several calls should hold DefaultHelper().
ServicePath GetServicePathByStoragePoolID(std::string_view pool_id) {
  return Current().helper->GetServicePathByStoragePoolID(pool_id);
}
pellix::Result<ServicePath> GetServicePathBySharedDriveName(std::string_view name) {
  return Current().helper->GetServicePathBySharedDriveName(name);
}
pellix::Result<ServicePath> GetServicePathByPersonalDriveName(std::string_view username) {
  return Current().helper->GetServicePathByPersonalDriveName(username);
}
pellix::Result<ServicePath> GetServicePathByPolicyName(std::string_view policy_name) {
  return Current().helper->GetServicePathByPolicyName(policy_name);
}
pellix::Result<ServicePath> GetMinPoolServicePath() { return Current().helper->GetMinPoolServicePath(); }
pellix::Result<std::vector<ServicePath>> AllServicePaths() { return Current().helper->AllServicePaths(); }
pellix::Result<std::pair<ServicePath, std::string>> ParseServicePath(std::string_view path) {
  return Current().helper->ParseServicePath(path);
}
ServicePath GetUSBServicePath(std::string_view volume_uuid) { return Current().helper->GetUSBServicePath(volume_uuid); }

std::string GetServicePathHomeDir(std::string_view pool_id) {
  return GetServicePathByStoragePoolID(pool_id).HomeDir();
}
// Shared drive folders lie directly in the service directory, beside "homes" and the dot folders.
std::string GetServicePathSharedDriveDir(std::string_view pool_id) {
  return GetServicePathByStoragePoolID(pool_id).String();
}
std::string GetServicePathUserTrashcanDir(std::string_view pool_id) {
  return pp::Join({GetServicePathByStoragePoolID(pool_id).String(), ".trashcan", "homes"});
}
// Only builds the path and creates nothing. It depends on the pool and user name alone, so the
// same user name in the same pool gives the same folder each time.
std::string NewTrashedPersonalDrivePath(std::string_view pool_id, std::string_view username) {
  return pp::Join({GetServicePathUserTrashcanDir(pool_id), pp::SafeSegment(username)});
}

pellix::Result<std::vector<std::string>> AllUsersTrashcanPaths() {
  PX_ASSIGN_OR_RETURN(auto paths, AllServicePaths());
  std::vector<std::string> out;
  out.reserve(paths.size());
  // Must stay the same suffix as in GetServicePathUserTrashcanDir, or a trashed drive would lie
  // outside the folders listed here.
  for (const auto& p : paths) out.push_back(pp::Join({p.String(), ".trashcan", "homes"}));
  return out;
}

bool IsLegacyServiceSubPath(std::string_view path) {
  auto cleaned = pp::Clean(path);
  auto legacy = HostDir(kLegacyServiceDir);
  if (cleaned.empty() || cleaned.front() != '/' || !HasDirPrefix(cleaned, legacy)) return false;
  // For "/srv/.tavix-drive/.archives/x" this is "/.archives/x", whose first segment matches. For
  // the legacy directory itself it is empty, so the answer is false.
  auto rel = std::string_view(cleaned).substr(legacy.size());
  auto first = CutFirstSegment(rel);
  return first.segment == ".archives";
}

}  // namespace tavix::tvpath
