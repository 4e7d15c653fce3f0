/*
 * Converts between path text and a drive with a file inside it, in both directions. For pool
 * drives the parsers cut off the service directory, the drive, the snapshot id and the root in
 * turn, and String joins such pieces again. A file path shares its drive object and builds its
 * text anew on each call, so a snapshot set on the drive shows in later results. Thumbnail and web
 * paths are derived from the same pieces.
 */
#include "internal/tvpath/drivepath.h"

#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "pellix/path/path.h"

namespace tavix::tvpath {

namespace pp = pellix::path;

namespace {

// Both parsers match these names as whole segments and ToString writes them, so a changed name no
// longer finds files stored under the old one.
constexpr std::string_view kDataRoot = ".data";
constexpr std::string_view kTrashRoot = ".trashcan";

// "/" + rel, cleaned: ".." never climbs above the root.
std::string Rooted(std::string_view rel) { return pp::Clean(std::string("/").append(rel)); }

// An empty id must stay empty, because IsSnapshot takes emptiness to mean the live drive.
std::string SafeOrEmpty(std::string_view name) { return name.empty() ? std::string() : pp::SafeSegment(name); }

// USB drive ids are hashed under this namespace, so changing the text below changes the id of
// every USB drive. The static is computed once, on first use.
const boost::uuids::uuid& USBDriveNamespace() {
  static const boost::uuids::uuid ns = boost::uuids::name_generator_sha1(boost::uuids::uuid{})("tavix-drive-usb-drive");
  return ns;
}

}  // namespace

std::string ToString(DriveType type) {
  switch (type) {
    case DriveType::kShared:
      return "shared";
    case DriveType::kPersonal:
      return "personal";
    case DriveType::kUSB:
      return "usb";
  }
  // Reached only by a value outside the enumerators, which is written as its number: 3 gives "3".
  return std::to_string(static_cast<int>(type));
}

std::string_view ToString(DriveFileRoot root) {
  switch (root) {
    case DriveFileRoot::kData:
      return kDataRoot;
    case DriveFileRoot::kTrash:
      return kTrashRoot;
    case DriveFileRoot::kNone:
      break;
  }
  return {};
}

// --- DrivePath -------------------------------------------------------------------------

DrivePath::DrivePath(ServicePath srv, DriveType type, std::string dir_name, std::string display_name,
                     std::string snapshot_id)
    : srv_(std::move(srv)),
      type_(type),
      dir_name_(std::move(dir_name)),
      display_name_(std::move(display_name)),
      snapshot_id_(SafeOrEmpty(snapshot_id)) {}

DrivePath& DrivePath::SetSnapshotID(std::string_view id) {
  snapshot_id_ = SafeOrEmpty(id);
  return *this;
}

// A shared drive asks the database on the first call only. A failed or empty lookup stores the
// folder name as well, so this object does not ask again. The reference points into the drive and
// lives no longer than it.
const std::string& DrivePath::DriveName() {
  if (!display_name_.empty()) return display_name_;
  if (IsShared()) {
    auto name = DefaultHelper()->db().GetSharedDriveNameByLocation(srv_.StoragePoolID(), dir_name_);
    if (name && !name->empty()) {
      display_name_ = std::move(*name);
      return display_name_;
    }
  }
  display_name_ = dir_name_;
  return display_name_;
}

// The drive's place below its service directory, "docs" for a shared drive and "homes/alice" for a
// personal one. A USB drive has none, as its service path already is the drive.
std::string DrivePath::ServiceRelPath() const {
  switch (type_) {
    case DriveType::kShared:
      return dir_name_;
    case DriveType::kPersonal:
      return pp::Join({"homes", dir_name_});
    case DriveType::kUSB:
      break;
  }
  return {};
}

std::string DrivePath::String() const { return pp::Join({srv_.String(), ServiceRelPath()}); }

// The snapshot folder sits between the service directory and the drive, not inside the drive:
// "/v1" and "homes/alice" give "/v1/.snapshot/homes/alice".
std::string DrivePath::RootSnapshotPath() const { return pp::Join({srv_.String(), ".snapshot", ServiceRelPath()}); }

std::string DrivePath::SnapshotPath() const {
  if (snapshot_id_.empty()) return {};
  return pp::Join({RootSnapshotPath(), snapshot_id_});
}

// Needs a drive owned by a shared_ptr, otherwise shared_from_this throws. The relative path is
// rooted first, so "a/../../b" becomes "/b" and stays below the data folder.
DriveFilePath DrivePath::GetDataPath(std::string_view rel) {
  return DriveFilePath(shared_from_this(), IsUSB() ? DriveFileRoot::kNone : DriveFileRoot::kData, Rooted(rel));
}

DriveFilePath DrivePath::GetTrashPath(std::string_view rel) {
  return DriveFilePath(shared_from_this(), IsUSB() ? DriveFileRoot::kNone : DriveFileRoot::kTrash, Rooted(rel));
}

// Accepts a full path only if it lies in this very drive, and returns the part below the root
// folder. The views used on the way point into cleaned, so what is kept is copied into a string.
pellix::Result<DriveFilePath> DrivePath::ParseFilePath(std::string_view path) {
  const std::string cleaned = Rooted(path);
  std::string_view p = cleaned;
  if (IsUSB()) {
    const std::string base = String();
    if (!p.starts_with(base)) return pellix::Failf("path must start with '/' for USB drive");
    // A matching prefix may still end inside a longer name, so what follows the drive must be
    // empty or begin with a slash.
    auto rest = p.substr(base.size());
    if (!rest.empty() && rest.front() != '/') return pellix::Failf("invalid usb drive path");
    return DriveFilePath(shared_from_this(), DriveFileRoot::kNone, std::string(rest));
  }
  const std::string& srv = srv_.String();
  if (!p.starts_with(srv)) return pellix::Failf("path is not belongs to this volume");
  // For a service path of "/" nothing is cut, which keeps the slash that the next check expects.
  // With "/v1" the path "/v10/docs" leaves "0/docs" and is refused.
  auto rest = p.substr(srv == "/" ? 0 : srv.size());
  if (!rest.empty() && rest.front() != '/') return pellix::Failf("path is not belongs to this volume");

  auto cut = CutFirstSegment(rest);
  if (!cut.found) return pellix::Failf("missing drive name");
  std::string_view path_snapshot;
  if (cut.segment == ".snapshot") {
    cut = CutFirstSegment(cut.rest);
    if (!cut.found) return pellix::Failf("missing drive name in snapshot folder");
    if (cut.segment == "homes") {
      cut = CutFirstSegment(cut.rest);
      if (!cut.found) return pellix::Failf("missing personal drive name");
    }
    // The id follows the drive name, so it is taken from what remains while cut.segment keeps the
    // name. For "/.snapshot/homes/alice/s1/.data/a" the name is "alice", the id "s1" and the rest
    // "/.data/a", which the checks below treat like a live path.
    auto id = CutFirstSegment(cut.rest);
    if (!id.found) return pellix::Failf("missing snapshot id");
    path_snapshot = id.segment;
    cut.rest = id.rest;
  } else if (cut.segment == "homes") {
    cut = CutFirstSegment(cut.rest);
    if (!cut.found) return pellix::Failf("missing personal drive name");
  }
  if (cut.segment != dir_name_) return pellix::Failf("drive name mismatch");
  if (!path_snapshot.empty() && path_snapshot != snapshot_id_) return pellix::Failf("snapshot id mismatch");

  std::string_view remainder = cut.rest;
  // Comparing with the slash added keeps "/.database/a" from passing as ".data". "/.data/a" yields
  // "/a", and "/.data" alone yields an empty file path.
  for (auto [root, name] : {std::pair{DriveFileRoot::kData, kDataRoot}, std::pair{DriveFileRoot::kTrash, kTrashRoot}}) {
    std::string prefix = std::string("/").append(name);
    if (remainder == prefix || remainder.starts_with(prefix + "/")) {
      return DriveFilePath(shared_from_this(), root, std::string(remainder.substr(prefix.size())));
    }
  }
  return pellix::Failf("missing file root directory");
}

// String leaves the snapshot out, so the id is compared on its own. The display name plays no
// part.
bool DrivePath::Equals(const DrivePath* other) const {
  return other != nullptr && snapshot_id_ == other->snapshot_id_ && String() == other->String();
}

// The copy has its own snapshot id, but file paths made earlier still refer to the original drive.
DrivePathPtr DrivePath::Copy() const {
  return std::make_shared<DrivePath>(srv_, type_, dir_name_, display_name_, snapshot_id_);
}

// The volume UUID is the last segment of the drive's path. It was reduced to a safe segment when
// NewUSBDrivePath made the drive, and the id is hashed from that form.
boost::uuids::uuid DrivePath::USBDriveID() const {
  if (!IsUSB()) return boost::uuids::uuid{};
  auto s = String();
  return USBVolumeUUIDToDriveID(std::string_view(s).substr(s.rfind('/') + 1));
}

boost::uuids::uuid USBVolumeUUIDToDriveID(std::string_view volume_uuid) {
  return boost::uuids::name_generator_sha1(USBDriveNamespace())(volume_uuid.data(), volume_uuid.size());
}

// --- Constructors ----------------------------------------------------------------------

DrivePathPtr NewSharedDrivePath(std::string_view pool_id, std::string_view dir_name) {
  return std::make_shared<DrivePath>(GetServicePathByStoragePoolID(pool_id), DriveType::kShared, pp::SafeSegment(dir_name));
}

// The display name is filled in from the database row, so DriveName needs no second lookup; the
// name asked for stands in when the row has none.
pellix::Result<DrivePathPtr> NewSharedDrivePathByName(std::string_view name) {
  PX_ASSIGN_OR_RETURN(auto loc, DefaultHelper()->db().GetSharedDriveLocationByName(name));
  // The drive's own name, whatever the case it was asked in.
  return std::make_shared<DrivePath>(GetServicePathByStoragePoolID(loc.pool_id), DriveType::kShared,
                                     pp::SafeSegment(loc.dir_name), loc.name.empty() ? std::string(name) : loc.name);
}

DrivePathPtr NewPersonalDrivePath(std::string_view pool_id, std::string_view username) {
  return std::make_shared<DrivePath>(GetServicePathByStoragePoolID(pool_id), DriveType::kPersonal, pp::SafeSegment(username));
}

// Only the pool is looked up; a failed lookup is returned as it is and no drive is made.
pellix::Result<DrivePathPtr> NewPersonalDrivePathByName(std::string_view username) {
  PX_ASSIGN_OR_RETURN(auto pool, DefaultHelper()->db().GetStoragePoolIDByPersonalDriveUsername(username));
  return NewPersonalDrivePath(pool, username);
}

DrivePathPtr NewUSBDrivePath(std::string_view volume_uuid) {
  return std::make_shared<DrivePath>(GetUSBServicePath(volume_uuid), DriveType::kUSB, pp::SafeSegment(volume_uuid));
}

// Splits a path into its drive and the text after it, which for pool drives still begins with the
// root folder. The root is not checked here; ParseDriveFilePath does that.
pellix::Result<ParsedDrivePath> ParseDrivePath(std::string_view path) {
  // The USB form is recognised before cleaning, below the host root.
  std::string_view below = path;
  bool under_root = true;
  if (const auto root = HostRoot(); root != "/") {
    // The root must end at a segment border: with "/host" as root, "/hostel/x" does not count as
    // below it.
    under_root = path.starts_with(root) && (path.size() == root.size() || path[root.size()] == '/');
    if (under_root) below.remove_prefix(root.size());
  }
  if (under_root) {
    auto first = CutFirstSegment(below);
    // Segments carry no slash, so the leading one of the constant is skipped for the comparison.
    if (first.segment == kUSBVolumeDir.substr(1)) {
      auto uuid = CutFirstSegment(first.rest);
      if (uuid.segment.empty()) return pellix::Failf("missing usb volume uuid");
      // Cleaning only what follows the UUID keeps ".." inside the drive: "/usbvolume/U/../x" is
      // "/x" on drive U, whereas cleaning the whole path first would name a drive x.
      std::string rest = uuid.rest.empty() ? std::string() : Rooted(uuid.rest);
      // The drive's top folder is reported as empty, with or without a trailing slash.
      if (rest == "/") rest.clear();
      return ParsedDrivePath{NewUSBDrivePath(uuid.segment), std::move(rest)};
    }
  }

  auto parsed = ParseServicePath(pp::Clean(path));
  if (!parsed) return pellix::Fail(pellix::Wrap(std::move(parsed).error(), "parse service path failed"));
  auto& [srv, rest_text] = *parsed;
  std::string_view rest = rest_text;
  bool snapshot = false;
  DrivePathPtr drive;
  // A ".snapshot" segment only sets the flag and the loop goes on to the drive name. Each round
  // uses up a segment or returns, so the loop ends.
  while (!drive) {
    auto cut = CutFirstSegment(rest);
    if (cut.segment.empty()) return pellix::Failf("missing drive name");
    rest = cut.rest;
    if (cut.segment == "homes") {
      auto user = CutFirstSegment(rest);
      if (user.segment.empty()) return pellix::Failf("missing personal drive name");
      rest = user.rest;
      drive = std::make_shared<DrivePath>(srv, DriveType::kPersonal, std::string(user.segment));
    } else if (cut.segment == ".snapshot") {
      snapshot = true;
    } else {
      drive = std::make_shared<DrivePath>(srv, DriveType::kShared, std::string(cut.segment));
    }
  }
  // The id stands after the drive name, so it can be read only once the loop has found the drive:
  // "/.snapshot/docs/s1/.data/a" leaves "/.data/a".
  if (snapshot) {
    auto id = CutFirstSegment(rest);
    drive->SetSnapshotID(id.segment);
    rest = id.rest;
  }
  return ParsedDrivePath{std::move(drive), std::string(rest)};
}

// --- DriveFilePath ---------------------------------------------------------------------

DriveFilePath::DriveFilePath(DrivePathPtr drive, DriveFileRoot root, std::string file_path)
    : drive_(std::move(drive)), root_(root), file_path_(std::move(file_path)) {}

// The snapshot belongs to the shared drive object, while the root and the file path belong to this
// object alone.
DriveFilePath& DriveFilePath::SetSnapshotID(std::string_view id) {
  drive_->SetSnapshotID(id);
  return *this;
}

// A USB drive has no root folders, so its root stays kNone and the files keep their place.
DriveFilePath& DriveFilePath::SetDataRoot() {
  root_ = drive_->IsUSB() ? DriveFileRoot::kNone : DriveFileRoot::kData;
  return *this;
}

DriveFilePath& DriveFilePath::SetTrashRoot() {
  root_ = drive_->IsUSB() ? DriveFileRoot::kNone : DriveFileRoot::kTrash;
  return *this;
}

// Chooses between the live drive and its snapshot folder at the time of the call; String and
// RootDir both build on it.
std::string DriveFilePath::BaseDir() const {
  if (drive_->IsSnapshot()) return pp::Join({drive_->RootSnapshotPath(), drive_->SnapshotID()});
  return drive_->String();
}

std::string DriveFilePath::String() const { return pp::Join({BaseDir(), ToString(root_), file_path_}); }

std::string DriveFilePath::RootDir() const { return pp::Join({BaseDir(), ToString(root_)}); }

// "/a/b" gives "/a", "/a" gives "/", and an empty path gives ".". The result refers to the same
// drive object.
DriveFilePath DriveFilePath::Dir() const {
  std::string parent;
  if (file_path_.empty()) {
    parent = ".";
  } else {
    auto slash = file_path_.rfind('/');
    parent = (slash == 0 || slash == std::string::npos) ? std::string("/") : file_path_.substr(0, slash);
  }
  return DriveFilePath(drive_, root_, std::move(parent));
}

std::string DriveFilePath::BaseName() const {
  if (file_path_.empty()) return ".";
  // Without this case the text after the last slash would be empty.
  if (file_path_ == "/") return "/";
  return file_path_.substr(file_path_.rfind('/') + 1);
}

DriveFilePath& DriveFilePath::ReplaceFilePath(std::string_view path) {
  file_path_ = Rooted(path);
  return *this;
}

// The added part is rooted before joining, so its ".." cannot leave the present folder: "/a"
// joined with "../b" is "/a/b", not "/b".
DriveFilePath& DriveFilePath::Join(std::string_view path) {
  file_path_ = pp::Join({file_path_, Rooted(path)});
  return *this;
}

DriveFilePath DriveFilePath::NewJoinedPath(std::string_view path) const {
  DriveFilePath out = *this;
  out.Join(path);
  return out;
}

// Compares drive and snapshot only; the two files may differ in root and path.
bool DriveFilePath::SameDrive(const DriveFilePath* other) const {
  return other != nullptr && drive_->Equals(other->drive_.get());
}

bool DriveFilePath::Equals(const DriveFilePath* other) const { return other != nullptr && String() == other->String(); }

// Thumbnails of a pool drive mirror its tree inside the same service directory: "/v1/docs/.data/a"
// becomes "/v1/.thumbnails/docs/.data/a". Those of a USB drive are placed under the pool path from
// GetMinPoolServicePath, in a folder named after the drive.
std::string DriveFilePath::ThumbnailNoSuffixPath() const {
  if (drive_->IsUSB()) {
    auto min = GetMinPoolServicePath();
    if (!min) return "/dev/null";
    return pp::Join({min->String(), ".thumbnails", ".usbvolume", pp::SafeSegment(drive_->DriveName()), file_path_});
  }
  const std::string& srv = drive_->GetServicePath().String();
  std::string full = String();
  return pp::Join({srv, ".thumbnails", std::string_view(full).substr(srv.size())});
}

std::string DriveFilePath::ThumbnailPath() const { return ThumbnailNoSuffixPath().append(kThumbnailSuffix); }

pellix::Result<DriveFilePath> ParseDriveFilePath(std::string_view path) {
  auto parsed = ParseDrivePath(pp::Clean(path));
  if (!parsed) return pellix::Fail(pellix::Wrap(std::move(parsed).error(), "parse drive path failed"));
  // On a USB drive no root is cut off, so the whole rest is the file path.
  if (parsed->drive->IsUSB()) return DriveFilePath(parsed->drive, DriveFileRoot::kNone, std::move(parsed->rest));
  auto cut = CutFirstSegment(parsed->rest);
  for (auto [root, name] : {std::pair{DriveFileRoot::kData, kDataRoot}, std::pair{DriveFileRoot::kTrash, kTrashRoot}}) {
    if (cut.segment == name) return DriveFilePath(parsed->drive, root, std::string(cut.rest));
  }
  return pellix::Failf("invalid drive file root({})", cut.segment);
}

// Undoes ThumbnailPath for pool drives by taking out the ".thumbnails" segment and the suffix:
// "/v1/.thumbnails/docs/.data/a.thumb.jpg" leads back to "/v1/docs/.data/a". A path without the
// suffix is accepted too.
pellix::Result<DriveFilePath> ThumbnailFilePathToDriveFilePath(std::string_view path) {
  auto parsed = ParseServicePath(path);
  if (!parsed) return pellix::Fail(pellix::Wrap(std::move(parsed).error(), "parse service path failed"));
  auto cut = CutFirstSegment(parsed->second);
  if (cut.segment != ".thumbnails") return pellix::Failf("the path is not a thumbnail path");
  std::string_view rest = cut.rest;
  if (rest.size() > kThumbnailSuffix.size() - 1 && rest.ends_with(kThumbnailSuffix)) {
    rest.remove_suffix(kThumbnailSuffix.size());
  }
  return ParseDriveFilePath(pp::Join({parsed->first.String(), rest}));
}

// The markers come first, then the drive, then the snapshot id and the file, so "/a" in the trash
// of shared drive "docs" at snapshot "s1" is "/snapshot/trash/shared/docs/s1/a".
std::string URLPath(const DriveFilePath& path) {
  const auto& drive = path.GetDrivePath();
  std::string out = "/";
  auto add = [&out](std::string_view part) { out = pp::Join({out, part}); };
  if (drive->IsSnapshot()) add("snapshot");
  if (path.IsTrash()) add("trash");
  switch (drive->driveType()) {
    case DriveType::kShared:
      add("shared");
      // A name that would change the shape of the path is reduced to one segment.
      add(drive->DriveName().find('/') == std::string::npos && drive->DriveName() != "." && drive->DriveName() != ".."
              ? drive->DriveName()
              : pp::SafeSegment(drive->DriveName()));
      break;
    case DriveType::kPersonal:
      // The user name is left out, so personal drives of different users give the same web path
      // for the same file.
      add("mydrive");
      break;
    case DriveType::kUSB:
      add("drives");
      add(boost::uuids::to_string(drive->USBDriveID()));
      add("files");
      break;
    default:
      // A type outside the enumerators gives an empty string, not a partial path.
      return {};
  }
  if (drive->IsSnapshot()) add(drive->SnapshotID());
  add(path.FilePath());
  return out;
}

bool HasThumbnailSuffix(std::string_view name) { return name.ends_with(kThumbnailSuffix); }
bool HasThumbnailStagingSuffix(std::string_view name) { return name.ends_with(".staging"); }

}  // namespace tavix::tvpath
