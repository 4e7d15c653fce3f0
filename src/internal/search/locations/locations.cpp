/*
 * Turns a search's location text into folders in two separate steps, joined only by the Location
 * value. Parse looks at the text alone, choosing a type from the number of parts and the first
 * word, so a drive that does not exist still parses. GetByLocation then settles whether the
 * personal drive takes part, and either resolves the one drive named or expands to those listed
 * for the user. An empty list is a valid answer, distinct from an error.
 */
#include "internal/search/locations/locations.h"

#include <fmt/format.h>

namespace tavix::search::locations {
namespace {

// An empty string gives one empty part, so the result has at least one element and parts[0] can be
// read unchecked. Neighbouring slashes give an empty part: "shared//docs" becomes "shared", "",
// "docs".
std::vector<std::string> Split(std::string_view s) {
  std::vector<std::string> out;
  for (std::size_t at = 0;;) {
    auto slash = s.find('/', at);
    out.emplace_back(s.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
    if (slash == std::string_view::npos) return out;
    at = slash + 1;
  }
}

// The parts from `from` on as a path inside the drive; empty parts (doubled slashes) are
// dropped, so the path never begins with "/".
std::string JoinFrom(const std::vector<std::string>& parts, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < parts.size(); ++i) {
    if (parts[i].empty()) continue;
    if (!out.empty()) out += '/';
    out += parts[i];
  }
  return out;
}

}  // namespace

std::string_view ToString(Type type) {
  switch (type) {
    case Type::kAnywhere: return "anywhere";
    case Type::kMyDrive: return "mydrive";
    case Type::kShared: return "shared";
    case Type::kUSBDrives: return "usb-drives";
    case Type::kAllShared: return "all-shared";
    case Type::kAllUSB: return "all-usb";
    case Type::kAllTrash: return "all-trash";
  }
  return "unknown";
}

pellix::Result<Location> Parse(std::string_view text) {
  const auto b = text.find_first_not_of("/ \t");
  const std::string_view trimmed =
      b == std::string_view::npos ? std::string_view() : text.substr(b, text.find_last_not_of("/ \t") - b + 1);
  if (trimmed.empty()) return Location{};
  const auto parts = Split(trimmed);
  // A lone word must match whole; "drives" alone matches none and falls through to the error. So
  // does "usb/x", since "usb" and "trash" take nothing after them.
  if (parts.size() == 1) {
    if (parts[0] == "usb") return Location{.type = Type::kAllUSB};
    if (parts[0] == "trash") return Location{.type = Type::kAllTrash};
    if (parts[0] == "shared") return Location{.type = Type::kAllShared};
    if (parts[0] == "mydrive") return Location{.type = Type::kMyDrive};
  } else if (parts[0] == "mydrive") {
    return Location{.type = Type::kMyDrive, .path = JoinFrom(parts, 1)};
  } else if (parts[0] == "shared") {
    // parts[1] is empty for "shared//docs"; that still parses, and GetByLocation refuses the empty
    // drive name.
    return Location{.type = Type::kShared, .drive_name = parts[1], .path = JoinFrom(parts, 2)};
  } else if (parts[0] == "drives") {
    // One "files" part after the id is skipped, so "drives/D/files/a" and "drives/D/a" both give
    // "a". A folder itself called "files" at the drive's root is reached as
    // "drives/D/files/files".
    const std::size_t from = parts.size() > 2 && parts[2] == "files" ? 3 : 2;
    return Location{.type = Type::kUSBDrives, .drive_id = parts[1], .path = JoinFrom(parts, from)};
  }
  return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, fmt::format("unsupported location format: {}", trimmed)));
}

struct Paths::Reachable {
  std::vector<drives::Drive> shared;  // not isolated for NFS
  std::vector<drives::Drive> usb;
};

Paths::Paths(pellix::logger::LoggerPtr log, std::shared_ptr<const drives::Drives> drives)
    : log_(std::move(log)), drives_(std::move(drives)) {}

// Sorts one listing into the two groups, keeping its order. Isolated shared drives are dropped
// here, so the cases that cover several drives need no isolation check of their own, unlike a
// drive given by name.
pellix::Result<Paths::Reachable> Paths::ReachableDrives(const pellix::Context& ctx, const User& user) const {
  auto listed = drives_->ListUserDrives(ctx, user.id);
  if (!listed) {
    log_->Error("get user drives failed: {}", listed.error());
    return pellix::Fail(listed.error());
  }
  Reachable r;
  for (auto& d : *listed) {
    if (d.IsSharedDrive() && !d.nfs_isolated) r.shared.push_back(std::move(d));
    if (d.type == drives::kDriveTypeUSB) r.usb.push_back(std::move(d));
  }
  return r;
}

pellix::Result<std::vector<tvpath::DriveFilePath>> Paths::GetByLocation(const pellix::Context& ctx, const Location& loc,
                                                                      const User& user) const {
  std::vector<tvpath::DriveFilePath> out;
  // A failure is logged and adds nothing, so the other drives are still searched; for kMyDrive
  // alone it means an empty list without an error. The path applies to data only: trash is covered
  // from its root.
  auto personal = [&](bool trash, std::string_view path) {
    auto dp = tvpath::NewPersonalDrivePathByName(user.username);
    if (!dp) {
      log_->Error("get personal drive path by name({}) failed: {}", user.username, dp.error());
      return;
    }
    out.push_back(trash ? (*dp)->GetTrashPath("") : (*dp)->GetDataPath(path));
  };
  auto shared = [&](const Reachable& r, bool trash) {
    for (const auto& d : r.shared) out.push_back(trash ? d.DrivePath()->GetTrashPath("") : d.DrivePath()->GetDataPath(""));
  };
  auto usb = [&](const Reachable& r) {
    for (const auto& d : r.usb) out.push_back(d.DrivePath()->GetDataPath(""));
  };
  bool personal_on = false;
  // A missing profile fails before any drive is listed, while a disabled one only leaves out the
  // personal drive. The other types do not look at the profile.
  if (loc.type == Type::kAnywhere || loc.type == Type::kMyDrive || loc.type == Type::kAllTrash) {
    if (!user.profile_enabled) return pellix::Failf("no applied policy");
    personal_on = *user.profile_enabled;
  }
  switch (loc.type) {
    case Type::kAnywhere: {
      PX_ASSIGN_OR_RETURN(auto r, ReachableDrives(ctx, user));
      if (personal_on) {
        personal(false, "");
        personal(true, "");
      }
      shared(r, false);
      shared(r, true);
      usb(r);
      return out;
    }
    case Type::kMyDrive:
      if (personal_on) personal(loc.is_trash, loc.path);
      return out;
    case Type::kShared: {
      if (loc.drive_name.empty()) return pellix::Failf("missing drive name for shared drive search");
      PX_ASSIGN_OR_RETURN(bool isolated, drives_->IsSharedDriveNFSIsolated(ctx, loc.drive_name));
      if (isolated) return out;
      PX_ASSIGN_OR_RETURN(auto dp, tvpath::NewSharedDrivePathByName(loc.drive_name));
      out.push_back(loc.is_trash ? dp->GetTrashPath(loc.path) : dp->GetDataPath(loc.path));
      return out;
    }
    case Type::kUSBDrives: {
      if (loc.drive_id.empty()) return pellix::Failf("missing drive ID for USB drive search");
      PX_ASSIGN_OR_RETURN(auto found, drives_->ListDrivesByIDs(ctx, {loc.drive_id}));
      // An id that matches no drive gives an empty list, not an error.
      if (found.empty()) return out;
      out.push_back(found.front().DrivePath()->GetDataPath(loc.path));
      return out;
    }
    case Type::kAllShared: {
      PX_ASSIGN_OR_RETURN(auto r, ReachableDrives(ctx, user));
      shared(r, loc.is_trash);
      return out;
    }
    case Type::kAllUSB: {
      PX_ASSIGN_OR_RETURN(auto r, ReachableDrives(ctx, user));
      usb(r);
      return out;
    }
    case Type::kAllTrash: {
      PX_ASSIGN_OR_RETURN(auto r, ReachableDrives(ctx, user));
      if (personal_on) personal(true, "");
      shared(r, true);
      return out;
    }
  }
  // Each case above returns, so only a number outside the enum gets here.
  return pellix::Failf("unsupported location type: {}", static_cast<int>(loc.type));
}

}  // namespace tavix::search::locations
