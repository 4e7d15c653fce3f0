/*
 * Translates between the location paths users see, such as "/mydrive/pics", and the folders on
 * disk, such as "/homes/bo/.data/pics" under a service path. Going in, a location path is split
 * into elements, classified, and then given its service path by lookup. Going out, PathHelper
 * builds the disk path from the stored parts, and ParseFilePath turns a disk path back into a user
 * and a location. Functions with a plain string result report failure as the invalid path text, so
 * their callers have to compare against it before using the value as a path.
 */
#include "internal/drivepath/drivepath.h"

#include <vector>

#include <fmt/format.h>

#include "internal/tvdc/helper/helper.h"
#include "pellix/path/path.h"
#include "pkg/tvorm/codec.h"

namespace tavix::drivepath {

namespace pp = pellix::path;

namespace {

// The invalid text as a std::string, ready to be returned or compared where a function has no
// error result.
const std::string kInvalid(kInvalidPathText);

// The slash put in front roots the path before it is cleaned, so ".." cannot climb out:
// "../a//b/../c" becomes "/a/c" and gives "a" and "c". An empty path or "/" gives no elements.
std::vector<std::string> Elements(std::string_view path) {
  const std::string cleaned = pp::Clean(fmt::format("/{}", path));
  std::vector<std::string> out;
  std::size_t start = 1;
  while (start < cleaned.size()) {
    auto slash = cleaned.find('/', start);
    if (slash == std::string::npos) slash = cleaned.size();
    out.emplace_back(cleaned.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// The elements from `from` on joined with "/", without a leading "/".
std::string Rest(const std::vector<std::string>& e, std::size_t from) {
  // Starting at or past the end gives an empty string, so callers need not check the length: for
  // "/shared/docs" the rest from 2 is "".
  std::string out;
  for (std::size_t i = from; i < e.size(); ++i) out += (out.empty() ? "" : "/") + e[i];
  return out;
}

std::string Loc(std::string_view prefix, std::string_view rest) { return pp::Join({prefix, rest}); }

// A path put behind a fixed prefix must not climb above its start.
bool IsAccessingParentDir(std::string_view path) {
  // Cleaning first lets inner steps cancel out: "a/../b" is "b" and passes, "a/../../b" is "../b"
  // and does not. A name that merely begins with two dots, such as "..a", passes too.
  const std::string c = pp::Clean(path);
  return c == ".." || c.starts_with("../");
}

// Several locations share one endpoint, such as the shared root and a shared drive, so the
// endpoint alone does not give the location back. There is no default, which lets a compiler warn
// about a location added without a case.
std::string_view EndpointOf(Location l) {
  switch (l) {
    case Location::kRoot: return "";
    case Location::kMyDrive: return "mydrive";
    case Location::kSharedRoot:
    case Location::kSharedDrive: return "shared";
    case Location::kUSB: return "usb";
    case Location::kTrashRoot: return "trash";
    case Location::kMyDriveTrash: return "trash/mydrive";
    case Location::kSharedTrashRoot:
    case Location::kSharedDriveTrash: return "trash/shared";
    case Location::kSystemTrash: return "trash/users";
    case Location::kSharedDriveSnapshotRoot:
    case Location::kSharedDriveSnapshot: return "snapshot/shared";
    case Location::kMyDriveSnapshotRoot:
    case Location::kMyDriveSnapshot: return "snapshot/mydrive";
  }
  return "";
}

pellix::Error GetServicePathFailed(pellix::Error err) { return pellix::Wrap(std::move(err), "get service path failed"); }

}  // namespace

// Only parses: it looks nothing up and leaves srv_path_ and the shared drive's folder empty for
// NewPathHelper to fill in. "/snapshot/shared/docs/7c1d/a/b" gives the shared drive "docs", the
// snapshot "7c1d" and the resource path "a/b".
pellix::Result<PathHelper> ReadLocationPath(std::string_view username, std::string_view location_path) {
  const auto e = Elements(location_path);
  PathHelper h;
  h.username_ = std::string(username);
  auto set = [&](Location l) {
    h.location_ = l;
    h.endpoint_ = std::string(EndpointOf(l));
  };
  // Called just in the personal branches, because shared and system locations take nothing from
  // the user name.
  auto need_user = [&]() -> pellix::Status {
    if (username.empty()) return pellix::Fail(kErrMissingUsername);
    return pellix::Ok();
  };
  if (e.empty()) {
    set(Location::kRoot);
    return h;
  }
  const std::string& first = e[0];
  if (first == "usb") {
    set(Location::kUSB);
  } else if (first == "trash") {
    if (e.size() == 1) {
      set(Location::kTrashRoot);
    } else if (e[1] == "users") {
      set(Location::kSystemTrash);
      // The removed drive's name stays the first element of the resource path:
      // "/trash/users/bo/pics" keeps "bo/pics", from which SystemTrashName later takes "bo".
      h.resource_path_ = Rest(e, 2);
    } else if (e[1] == "shared") {
      if (e.size() == 2) {
        set(Location::kSharedTrashRoot);
      } else {
        set(Location::kSharedDriveTrash);
        h.shared_drive_name_ = e[2];
        h.resource_path_ = Rest(e, 3);
      }
    } else if (e[1] == "mydrive") {
      PX_TRY(need_user());
      set(Location::kMyDriveTrash);
      h.resource_path_ = Rest(e, 2);
    } else {
      return pellix::Fail(kErrInvalidPath);
    }
  } else if (first == "drives") {
    return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "unsupported drives endpoint"));
  } else if (first == "shared") {
    if (e.size() == 1) {
      set(Location::kSharedRoot);
    } else {
      set(Location::kSharedDrive);
      h.shared_drive_name_ = e[1];
      h.resource_path_ = Rest(e, 2);
    }
  } else if (first == "mydrive") {
    PX_TRY(need_user());
    set(Location::kMyDrive);
    // A shared snapshot path has to name its drive, so "/snapshot/shared" alone ends in the
    // invalid branch. "/snapshot/mydrive" is enough by itself, as the drive follows from the user.
    h.resource_path_ = Rest(e, 1);
  } else if (first == "snapshot" && e.size() >= 3 && e[1] == "shared") {
    h.shared_drive_name_ = e[2];
    if (e.size() == 3) {
      set(Location::kSharedDriveSnapshotRoot);
    } else {
      set(Location::kSharedDriveSnapshot);
      h.snapshot_id_ = e[3];
      h.resource_path_ = Rest(e, 4);
    }
  } else if (first == "snapshot" && e.size() >= 2 && e[1] == "mydrive") {
    PX_TRY(need_user());
    if (e.size() == 2) {
      set(Location::kMyDriveSnapshotRoot);
    } else {
      set(Location::kMyDriveSnapshot);
      h.snapshot_id_ = e[2];
      h.resource_path_ = Rest(e, 3);
    }
  } else {
    return pellix::Fail(kErrInvalidPath);
  }
  return h;
}

// Adds to the parsed path the service path it lies under. How that is found depends on the
// location: by pool or user for personal drives, by name for shared and removed ones, and the
// configured root for locations that belong to no single drive.
pellix::Result<PathHelper> NewPathHelper(std::string_view username, std::string_view location_path,
                                         const Options& options) {
  PX_ASSIGN_OR_RETURN(PathHelper h, ReadLocationPath(username, location_path));
  switch (h.location_) {
    // The trash as a whole has no service path here, so srv_path_ stays empty.
    case Location::kTrashRoot:
      break;
    case Location::kMyDrive:
    case Location::kMyDriveTrash:
    case Location::kMyDriveSnapshotRoot:
    case Location::kMyDriveSnapshot:
      // A given pool id decides the service path without a lookup by user name. It counts only for
      // these personal locations; the others ignore the option.
      if (!options.storage_pool_id.empty()) {
        h.srv_path_ = tvpath::GetServicePathByStoragePoolID(options.storage_pool_id).String();
      } else {
        auto srv = tvpath::GetServicePathByPersonalDriveName(h.username_);
        if (!srv) return pellix::Fail(GetServicePathFailed(std::move(srv).error()));
        h.srv_path_ = srv->String();
      }
      break;
    case Location::kSharedDrive:
    case Location::kSharedDriveTrash:
    case Location::kSharedDriveSnapshotRoot:
    case Location::kSharedDriveSnapshot: {
      // One lookup gives both the service path and the drive's folder. The folder can differ from
      // the display name, so it is kept apart for building disk paths.
      auto dp = tvpath::NewSharedDrivePathByName(h.shared_drive_name_);
      if (!dp) return pellix::Fail(GetServicePathFailed(std::move(dp).error()));
      h.srv_path_ = (*dp)->GetServicePath().String();
      h.shared_drive_dir_ = (*dp)->DirName();
      break;
    }
    case Location::kSystemTrash: {
      auto srv = tvpath::GetServicePathByPolicyName(h.SystemTrashName());
      if (!srv) return pellix::Fail(GetServicePathFailed(std::move(srv).error()));
      h.srv_path_ = srv->String();
      break;
    }
    case Location::kRoot:
    case Location::kSharedRoot:
    case Location::kUSB:
    case Location::kSharedTrashRoot:
      h.srv_path_ = tvdc::helper::Get().root_dir;
      break;
  }
  return h;
}

namespace {

// A name put into a location path as one element must be exactly one safe element.
pellix::Status OneElement(std::string_view name) {
  // Without this check a name such as "a/b" would turn "/shared/a/b" into the drive "a" with the
  // resource path "b".
  if (!pp::IsSafeSegment(name)) return pellix::Fail(kErrInvalidPath);
  return pellix::Ok();
}

pellix::Result<PathHelper> Behind(std::string_view username, std::string_view prefix, std::string_view path,
                                  const Options& options) {
  // Must come before the join, which would hide the climb: "../bob" behind "/shared/bo" cleans to
  // "/shared/bob", another drive.
  if (IsAccessingParentDir(path)) return pellix::Fail(kErrInvalidPath);
  return NewPathHelper(username, Loc(prefix, pp::Clean(path)), options);
}

}  // namespace

pellix::Result<PathHelper> NewPathHelperFromMyDrive(std::string_view username, std::string_view path,
                                                    const Options& options) {
  return Behind(username, "/mydrive", path, options);
}

pellix::Result<PathHelper> NewPathHelperFromSharedDrive(std::string_view name, std::string_view path,
                                                       const Options& options) {
  PX_TRY(OneElement(name));
  // The user name is empty because shared locations never ask for one.
  return Behind("", fmt::format("/shared/{}", name), path, options);
}

pellix::Result<PathHelper> NewPathHelperFromMyDriveTrash(std::string_view username, std::string_view path,
                                                        const Options& options) {
  return Behind(username, "/trash/mydrive", path, options);
}

pellix::Result<PathHelper> NewPathHelperFromSharedDriveTrash(std::string_view name, std::string_view path,
                                                            const Options& options) {
  PX_TRY(OneElement(name));
  return Behind("", fmt::format("/trash/shared/{}", name), path, options);
}

pellix::Result<PathHelper> NewPathHelperFromMyDriveSnapshot(std::string_view username, std::string_view snapshot_id,
                                                           std::string_view path) {
  // Refused here as an invalid path, before the parser could report a missing user name.
  if (username.empty()) return pellix::Fail(kErrInvalidPath);
  // No snapshot id: the drive's snapshot area as a whole.
  if (!snapshot_id.empty()) PX_TRY(OneElement(snapshot_id));
  // With neither an id nor a path, the location shrinks to "/snapshot/mydrive", which is read as
  // the snapshot root.
  return Behind(username, fmt::format("/snapshot/mydrive/{}", snapshot_id), path, {});
}

pellix::Result<PathHelper> NewPathHelperFromSharedDriveSnapshot(std::string_view name, std::string_view snapshot_id,
                                                               std::string_view path) {
  PX_TRY(OneElement(name));
  if (!snapshot_id.empty()) PX_TRY(OneElement(snapshot_id));
  return Behind("", fmt::format("/snapshot/shared/{}/{}", name, snapshot_id), path, {});
}

pellix::Result<PathHelper> NewPathHelperFromRemovedPersonalDrive(std::string_view username, std::string_view pool_id,
                                                                std::string_view path) {
  if (IsAccessingParentDir(path)) return pellix::Fail(kErrInvalidPath);
  if (!username.empty()) PX_TRY(OneElement(username));
  const std::string location = Loc(pp::Join({"/trash/users", username}), pp::Clean(path));
  if (pool_id.empty()) return NewPathHelper(username, location);
  // Only the parsing step is run, because NewPathHelper would look the service path up by the
  // drive's name, while here the pool is already known.
  PX_ASSIGN_OR_RETURN(PathHelper h, ReadLocationPath(username, location));
  h.srv_path_ = tvpath::GetServicePathByStoragePoolID(pool_id).String();
  return h;
}

pellix::Result<PathHelper> NewPathHelperFromFilePath(std::string_view path) {
  // The invalid text is an ordinary string and would otherwise be split and read as a folder name.
  if (path == kInvalidPathText) return pellix::Fail(kErrInvalidPath);
  auto [user, location] = ParseFilePath(path);
  if (location == kInvalidPathText) return pellix::Fail(kErrInvalidPath);
  return NewPathHelper(user, location);
}

namespace {

// The location path with the shared drive's display name in place of its folder.
std::string WithDriveName(std::string_view full_path, const std::string& location) {
  // Personal drives and paths under no drive keep their location as it is.
  auto parsed = tvpath::ParseDrivePath(full_path);
  if (!parsed || !parsed->drive->IsShared()) return location;
  const std::string dir = parsed->drive->DirName();
  std::string name = parsed->drive->DriveName();
  if (name == dir) return location;
  // A display name may hold characters that do not fit into one element; a slash, for example,
  // would shift everything after it.
  if (!pp::IsSafeSegment(name)) name = pp::SafeSegment(name);
  auto e = Elements(location);
  // Finds the folder behind "shared" wherever the prefix puts it, in "/shared/d1" as well as in
  // "/trash/shared/d1". Only the first match is replaced: with the display name "Docs",
  // "/shared/d1/shared/d1" becomes "/shared/Docs/shared/d1".
  for (std::size_t i = 0; i + 1 < e.size(); ++i) {
    if (e[i] == "shared" && e[i + 1] == dir) {
      e[i + 1] = name;
      break;
    }
  }
  return "/" + Rest(e, 0);
}

}  // namespace

pellix::Result<PathHelper> NewPathHelperFromFullPath(std::string_view path) {
  const std::string rel = FullPathToFilePath(path);
  if (rel == kInvalidPathText) return pellix::Fail(kErrInvalidPath);  // never read as a drive named so
  auto [user, location] = ParseFilePath(rel);
  if (location == kInvalidPathText) return pellix::Fail(kErrInvalidPath);
  Options options;
  // The path itself tells its pool, so a personal drive stays in the pool it was found in instead
  // of the one a lookup by user would give. When no service path can be parsed, the option stays
  // empty and that lookup is used.
  if (auto srv = tvpath::ParseServicePath(pp::Clean(path))) options.storage_pool_id = srv->first.StoragePoolID();
  // The folder has to be swapped for the display name first, because NewPathHelper looks shared
  // drives up by name.
  return NewPathHelper(user, WithDriveName(path, location), options);
}

// Fills the helper straight from the parsed drive. The snapshot id and the resource path stay
// empty, so BasePath gives the folder that holds the drive's snapshots, such as
// "/.snapshot/homes/bo". ToSnapshotPath can then set an id.
pellix::Result<PathHelper> NewPathHelperFromRootSnapshotPath(std::string_view path) {
  auto parsed = tvpath::ParseDrivePath(path);
  if (!parsed) return pellix::Fail(pellix::Wrap(std::move(parsed).error(), "get drive path"));
  const auto& drive = parsed->drive;
  PathHelper h;
  if (drive->IsPersonal()) {
    h.location_ = Location::kMyDriveSnapshot;
    h.username_ = drive->DriveName();
  } else {
    h.location_ = Location::kSharedDriveSnapshot;
    h.shared_drive_name_ = drive->DriveName();
    h.shared_drive_dir_ = drive->DirName();
  }
  h.endpoint_ = std::string(EndpointOf(h.location_));
  h.srv_path_ = drive->GetServicePath().String();
  return h;
}

// --- PathHelper ----------------------------------------------------------------------

bool PathHelper::IsMyDriveSnapshot() const {
  return location_ == Location::kMyDriveSnapshotRoot || location_ == Location::kMyDriveSnapshot;
}

bool PathHelper::IsSharedDriveSnapshot() const {
  return location_ == Location::kSharedDriveSnapshotRoot || location_ == Location::kSharedDriveSnapshot;
}

std::string PathHelper::SystemTrashName() const {
  if (location_ != Location::kSystemTrash || resource_path_.empty()) return "";
  // Without a slash, find returns npos and substr takes the whole string, so "bo" and "bo/pics"
  // both give "bo".
  return resource_path_.substr(0, resource_path_.find('/'));
}

bool PathHelper::HasDrive() const {
  switch (location_) {
    case Location::kMyDrive:
    case Location::kSharedDrive:
    case Location::kMyDriveTrash:
    case Location::kSharedDriveTrash:
    case Location::kSharedDriveSnapshot:
    case Location::kMyDriveSnapshot:
      return true;
    // Snapshot roots fall in here: their base path ends in the drive's own folder, which DrivePath
    // would wrongly cut off.
    default:
      return false;
  }
}

std::string PathHelper::DirName() const {
  // The folder found by lookup wins; the display name stands in when the helper was only parsed.
  return pp::SafeSegment(shared_drive_dir_.empty() ? shared_drive_name_ : shared_drive_dir_);
}

// Gives the folder that resource paths start from, relative to the service path. For the user "bo"
// the endpoint "mydrive" gives "/homes/bo/.data" and "trash/mydrive" gives "/homes/bo/.trashcan".
// Endpoints without such a folder, such as "usb" or "trash", end in the invalid text, as does a
// shared endpoint without a drive name.
std::string PathHelper::BasePath() const {
  const std::string user = pp::SafeSegment(username_);
  if (endpoint_ == "shared") return shared_drive_name_.empty() ? kInvalid : pp::Join({"/", DirName(), ".data"});
  if (endpoint_ == "mydrive") return pp::Join({"/homes", user, ".data"});
  if (endpoint_ == "trash/mydrive") return pp::Join({"/homes", user, ".trashcan"});
  if (endpoint_ == "trash/shared") return shared_drive_name_.empty() ? kInvalid : pp::Join({"/", DirName(), ".trashcan"});
  if (endpoint_ == "trash/users") return "/.trashcan/homes";
  if (endpoint_ == "snapshot/mydrive") {
    if (snapshot_id_.empty()) return pp::Join({"/.snapshot/homes", user});
    return pp::Join({"/.snapshot/homes", user, pp::SafeSegment(snapshot_id_), ".data"});
  }
  if (endpoint_ == "snapshot/shared") {
    if (snapshot_id_.empty()) return pp::Join({"/.snapshot", DirName()});
    return pp::Join({"/.snapshot", DirName(), pp::SafeSegment(snapshot_id_), ".data"});
  }
  return kInvalid;
}

std::string PathHelper::FilePath() const {
  const std::string base = BasePath();
  if (base == kInvalid) return kInvalid;
  return pp::JoinBeneath(base, resource_path_);
}

std::string PathHelper::DrivePath() const {
  const std::string base = BasePath();
  if (base == kInvalid) return kInvalid;
  // Cuts off the last element: "/homes/bo/.data" gives "/homes/bo", and
  // "/.snapshot/homes/bo/7c1d/.data" gives the snapshot's folder "/.snapshot/homes/bo/7c1d".
  if (HasDrive()) return base.substr(0, base.rfind('/'));
  // A removed personal drive is a folder below the base path, so its name is added instead:
  // "/.trashcan/homes/bo".
  if (location_ == Location::kSystemTrash && !SystemTrashName().empty()) {
    return pp::Join({base, pp::SafeSegment(SystemTrashName())});
  }
  return kInvalid;
}

std::string PathHelper::Full(const std::string& srv, const std::string& rel) {
  // The invalid text is handed on unchanged. Joined to the service path it would look like a real
  // file, and callers comparing against it would miss the failure.
  if (rel == kInvalid) return kInvalid;
  return pp::Join({srv, rel});
}

std::string PathHelper::BaseFullPath() const { return Full(srv_path_, BasePath()); }
std::string PathHelper::FileFullPath() const { return Full(srv_path_, FilePath()); }
std::string PathHelper::DriveFullPath() const { return Full(srv_path_, DrivePath()); }

pellix::Result<PathHelper> PathHelper::ReplacePath(std::string_view path) const {
  if (!HasDrive()) return pellix::Fail(kErrInvalidPath);
  PathHelper h = *this;
  // Rooting the path before cleaning stops ".." at the start of the drive: "../../x" becomes "/x"
  // and is stored as "x". The cut removes the leading slash, which resource paths do not have.
  h.resource_path_ = ToAbsolutePath(path).substr(1);
  return h;
}

pellix::Result<PathHelper> PathHelper::JoinPath(std::initializer_list<std::string_view> elements) const {
  std::string joined = resource_path_;
  // An element may step up within the drive: "a/b" joined with ".." gives "a". ReplacePath then
  // holds the result inside the drive.
  for (auto e : elements) joined = pp::Join({joined, e});
  return ReplacePath(joined);
}

pellix::Result<PathHelper> PathHelper::ToSnapshotPath(std::string_view snapshot_id) const {
  // Works on a copy that keeps the resource path and the service path, so a live file maps to the
  // same file in the snapshot.
  PathHelper h = *this;
  h.snapshot_id_ = std::string(snapshot_id);
  switch (location_) {
    case Location::kMyDrive:
    case Location::kMyDriveSnapshotRoot:
      h.location_ = Location::kMyDriveSnapshot;
      break;
    case Location::kSharedDrive:
    case Location::kSharedDriveSnapshotRoot:
      h.location_ = Location::kSharedDriveSnapshot;
      break;
    // Already inside a snapshot: only the id set above changes.
    case Location::kSharedDriveSnapshot:
    case Location::kMyDriveSnapshot:
      break;
    default:
      return pellix::Fail(kErrInvalidPath);
  }
  // BasePath chooses by endpoint, so the endpoint has to follow the new location.
  h.endpoint_ = std::string(EndpointOf(h.location_));
  return h;
}

// --- Functions -----------------------------------------------------------------------

pellix::Result<tvpath::DriveFilePath> ToTVDriveFilePath(const PathHelper& helper) {
  // Looks the drive up again by the helper's user or drive name; the service path stored in the
  // helper is not used.
  tvpath::DrivePathPtr drive;
  switch (helper.location()) {
    case Location::kMyDrive:
    case Location::kMyDriveTrash:
    case Location::kMyDriveSnapshot: {
      auto dp = tvpath::NewPersonalDrivePathByName(helper.Username());
      if (!dp) return pellix::Fail(pellix::Wrap(std::move(dp).error(), "create personal drive path failed"));
      drive = std::move(*dp);
      break;
    }
    case Location::kSharedDrive:
    case Location::kSharedDriveTrash:
    case Location::kSharedDriveSnapshot: {
      auto dp = tvpath::NewSharedDrivePathByName(helper.SharedDriveName());
      if (!dp) return pellix::Fail(pellix::Wrap(std::move(dp).error(), "create shared drive path failed"));
      drive = std::move(*dp);
      break;
    }
    default:
      return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "invalid path helper location"));
  }
  if (!helper.SnapshotID().empty()) drive->SetSnapshotID(helper.SnapshotID());
  return helper.IsTrash() ? drive->GetTrashPath(helper.ResourcePath()) : drive->GetDataPath(helper.ResourcePath());
}

std::string ToAbsolutePath(std::string_view path) { return pp::Clean(fmt::format("/{}", path)); }

std::string FullPathToFilePath(std::string_view path) {
  const std::string cleaned = pp::Clean(path);
  const std::string root = tvdc::helper::Get().root_dir.empty() ? "" : pp::Clean(tvdc::helper::Get().root_dir);
  if (!root.empty() && root.starts_with('/') && cleaned.starts_with('/')) {
    if (cleaned == root) return "/";
    // The slash at the end keeps a neighbour out: with the root "/data", "/data/homes/bo" gives
    // "/homes/bo", but "/data2/homes/bo" does not match and goes on to the service path parser. A
    // root of "/" already ends in one.
    const std::string prefix = root == "/" ? root : root + "/";
    if (cleaned.starts_with(prefix)) return pp::Clean("/" + cleaned.substr(prefix.size()));
  }
  auto srv = tvpath::ParseServicePath(cleaned);
  if (!srv) return kInvalid;
  return srv->second;
}

// Reverses what FilePath builds and returns the user and the location path; the user is empty for
// all but personal drives and their snapshots. "/homes/bo/.data/a" gives "bo" and "/mydrive/a",
// while "/docs/.trashcan/x" gives no user and "/trash/shared/docs/x". The shared drive appears by
// its folder, not its display name.
std::pair<std::string, std::string> ParseFilePath(std::string_view path) {
  const auto e = Elements(path);
  const std::pair<std::string, std::string> invalid{"", kInvalid};
  if (e.empty()) return invalid;
  if (e[0] == "homes") {
    if (e.size() < 2) return invalid;
    if (e.size() == 2) return {e[1], "/mydrive"};
    if (e[2] == ".data") return {e[1], Loc("/mydrive", Rest(e, 3))};
    if (e[2] == ".trashcan") return {e[1], Loc("/trash/mydrive", Rest(e, 3))};
    return invalid;
  }
  if (e[0] == ".snapshot") {
    if (e.size() >= 2 && e[1] == "homes") {
      // Needs the user, the snapshot id and the folder below it, which is left out of the
      // location: "/.snapshot/homes/bo/7c1d/.data/a" becomes "/snapshot/mydrive/7c1d/a".
      if (e.size() < 5) return invalid;
      return {e[2], Loc(fmt::format("/snapshot/mydrive/{}", e[3]), Rest(e, 5))};
    }
    // One element fewer than for a personal drive, since there is no "homes" level.
    if (e.size() < 4) return invalid;
    return {"", Loc(fmt::format("/snapshot/shared/{}/{}", e[1], e[2]), Rest(e, 4))};
  }
  if (e[0] == ".trashcan") {
    if (e.size() == 2 && e[1] == "homes") return {"", "/trash/users"};
    if (e.size() < 3) return invalid;
    return {"", Loc(fmt::format("/trash/users/{}", e[2]), Rest(e, 3))};
  }
  // Has to follow the branches for ".snapshot" and ".trashcan", which it would otherwise refuse.
  // Any other first element that begins with a dot is not taken for a shared drive.
  if (e[0].starts_with('.')) return invalid;
  if (e.size() == 1) return {"", "/shared/" + e[0]};
  if (e[1] == ".data") return {"", Loc("/shared/" + e[0], Rest(e, 2))};
  if (e[1] == ".trashcan") return {"", Loc("/trash/shared/" + e[0], Rest(e, 2))};
  return invalid;
}

std::string FilePathToURLPath(std::string_view path) {
  if (path == kInvalidPathText) return kInvalid;
  return ParseFilePath(path).second;
}

std::string FullPathToURLPath(std::string_view path) {
  return WithDriveName(path, FilePathToURLPath(FullPathToFilePath(path)));
}

bool IsUsersTrashcanDrive(std::string_view path) {
  const auto e = Elements(path);
  // Exactly three elements: the folder of one removed drive, such as "/.trashcan/homes/bo",
  // neither its parent nor anything inside it.
  return e.size() == 3 && e[0] == ".trashcan" && e[1] == "homes";
}

bool IsSnapshot(std::string_view path) {
  const auto e = Elements(path);
  return !e.empty() && e[0] == ".snapshot";
}

std::string GetMyDriveDir(std::string_view username) {
  auto dp = tvpath::NewPersonalDrivePathByName(username);
  return dp ? (*dp)->String() : kInvalid;
}

std::string GetSharedDriveDir(std::string_view name) {
  auto dp = tvpath::NewSharedDrivePathByName(name);
  return dp ? (*dp)->String() : kInvalid;
}

std::string GetMyDriveTrashcanDir(std::string_view username) { return pp::Join({GetMyDriveDir(username), ".trashcan"}); }

std::string GetSharedDriveTrashcanDir(std::string_view name) { return pp::Join({GetSharedDriveDir(name), ".trashcan"}); }

// Compares the drives of two full paths, and answers false when either cannot be resolved. A file
// in the trash and a live one count as the same drive, but a live file and one in a snapshot do
// not.
bool IsInSameDrive(std::string_view a, std::string_view b) {
  auto ha = NewPathHelperFromFilePath(FullPathToFilePath(a));
  auto hb = NewPathHelperFromFilePath(FullPathToFilePath(b));
  if (!ha || !hb) return false;
  if (ha->BasePath() == hb->BasePath()) return true;
  // Matches the two locations in either order, so the answer does not depend on which path comes
  // first.
  auto pair = [&](Location x, Location y) {
    return (ha->location() == x && hb->location() == y) || (ha->location() == y && hb->location() == x);
  };
  // The base paths of a drive and its trash end in different folders, ".data" and ".trashcan", so
  // the owner is compared instead.
  if (pair(Location::kMyDriveTrash, Location::kMyDrive)) return ha->Username() == hb->Username();
  if (pair(Location::kSharedDriveTrash, Location::kSharedDrive)) return ha->SharedDriveName() == hb->SharedDriveName();
  return false;
}

bool IsPersonalDriveURLPath(std::string_view path) {
  const auto e = Elements(path);
  // The size is checked first because the two elements are read after it. Further elements are
  // allowed, so paths inside the drive match too.
  return e.size() >= 2 && e[0] == "personal" && tvorm::ParseUuid(e[1]).has_value();
}

pellix::Result<model::Uuid> ParsePersonalDriveID(std::string_view path) {
  if (!IsPersonalDriveURLPath(path)) return pellix::Fail(kErrInvalidPath);
  // The check above has already parsed this element, so the result is known to hold a value.
  return *tvorm::ParseUuid(Elements(path)[1]);
}

std::string PersonalDriveIDToURLPath(const model::Uuid& id) { return "/personal/" + tvorm::ToString(id); }

// The drive id "42" gives ".trash-42".
std::string SharedDriveTrashShareName(std::string_view drive_id) { return fmt::format(".trash-{}", drive_id); }

}  // namespace tavix::drivepath
