/*
 * Turns a drive id into what a backup walk needs, and a user id into a name to show. ResolveDrive
 * reads the record through the DriveSource, fills in type, owner and name, then applies the
 * refusals, and sets the root path only once they have passed. Personal drives take their name
 * from the UserDisplayNameLookup, whose implementation here puts an expiring cache and a single
 * flight in front of the fetch. A missing name falls back to the drive's own, so it does not fail
 * a resolution.
 */
#include "internal/xqsbackup/resolver.h"

#include <fmt/format.h>

#include "internal/xqsbackup/writer.h"
#include "pellix/strconv/strconv.h"
#include "pkg/zulmgo/zulmgo.h"

namespace tavix::xqsbackup {

pellix::Result<std::shared_ptr<DrivesResolver>> DrivesResolver::New(std::shared_ptr<DriveSource> drives,
                                                                    std::shared_ptr<UserDisplayNameLookup> user_names) {
  if (!drives) return pellix::Failf("xqsbackup: drives resolver: drives must not be nil");
  return std::shared_ptr<DrivesResolver>(new DrivesResolver(std::move(drives), std::move(user_names)));
}

std::string DrivesResolver::DisplayName(const DriveRecord& drive) {
  if (drive.type == "personal" && user_names_) {
    if (auto owner = tvorm::ParseUuid(drive.owner_id)) {
      if (auto name = user_names_->DisplayName(*owner); name && !name->empty()) return *name;
    }
  }
  return drive.name;
}

ResolveOutcome DrivesResolver::ResolveDrive(const pellix::Context& ctx, const Uuid& drive_id) {
  const std::string id = tvorm::ToString(drive_id);
  ResolveOutcome out;
  auto drive = drives_->GetDrive(ctx, id, true);
  if (!drive) {
    // Only an error matching kNotFound becomes kDriveNotFound; a refused connection, for instance,
    // becomes kErrDriveNotResolvable. The resolution stays empty in both cases.
    const auto& sentinel = pellix::Is(drive.error(), pellix::kNotFound) ? kDriveNotFound : kErrDriveNotResolvable;
    out.err = pellix::Error(sentinel, fmt::format("{}: {}: {}", sentinel.text(), id, drive.error().message()));
    return out;
  }
  DriveResolution r;
  r.type = drive->type == "personal" ? "personal" : "shared";
  if (auto owner = tvorm::ParseUuid(drive->owner_id)) r.owner_user_id = *owner;
  r.display_name = DisplayName(*drive);
  // Checked before encryption, so a drive that is both isolated and locked reports the isolation
  // and its lock is not queried.
  if (drive->nfs_isolated) {
    out.resolution = r;
    out.err = pellix::Error(kDriveNFSIsolated, fmt::format("{}: {}", kDriveNFSIsolated.text(), id));
    return out;
  }
  const auto& enc = drive->encryption_status;
  if (enc == "encrypted" || enc == "encrypting" || enc == "decrypting") {
    auto locked = drives_->IsDriveLocked(ctx, *drive);
    // A lock check that fails refuses the drive; it is not taken as unlocked.
    if (!locked) {
      out.resolution = r;
      out.err = pellix::Error(kErrDriveNotResolvable, fmt::format("{}: {}: check lock: {}", kErrDriveNotResolvable.text(),
                                                                  id, locked.error().message()));
      return out;
    }
    if (*locked) {
      out.resolution = r;
      out.err = pellix::Error(kDriveLocked, fmt::format("{}: {} status={}", kDriveLocked.text(), id, enc));
      return out;
    }
  }
  // Set last: the refusals above return r while its root path is still empty.
  r.root_path = drive->data_root;
  out.resolution = std::move(r);
  return out;
}

pellix::Result<bool> DrivesResolver::CanWriteDrive(const pellix::Context& ctx, const Uuid& user_id,
                                                   bool is_console_owner, const Uuid& drive_id) {
  return drives_->CanUpload(ctx, tvorm::ToString(user_id), tvorm::ToString(drive_id), is_console_owner);
}

std::optional<std::string> DrivesResolver::LookupDriveName(const pellix::Context& ctx, const Uuid& drive_id) {
  auto drive = drives_->GetDrive(ctx, tvorm::ToString(drive_id), false);
  if (!drive) return std::nullopt;
  return drive->name;
}

// ---- display names ---------------------------------------------------------------------

ZulmgoDisplayNameLookup::ZulmgoDisplayNameLookup(std::shared_ptr<const zulmgo::Client> client)
    : ZulmgoDisplayNameLookup(
          client ? FetchUser([client](std::string_view id) { return client->GetUser(id); }) : FetchUser{},
          pellix::clock::System()) {}

ZulmgoDisplayNameLookup::ZulmgoDisplayNameLookup(FetchUser fetch, pellix::clock::Clock& clock)
    : fetch_(std::move(fetch)), cache_(kCacheEntries, kCacheTTL, clock) {}

std::optional<std::string> ZulmgoDisplayNameLookup::DisplayName(const Uuid& user_id) {
  if (!fetch_) return std::nullopt;
  const std::string key = tvorm::ToString(user_id);
  // An empty string in the cache means that no name is known. It becomes nullopt here, so a
  // remembered failure and a fresh one look alike to the caller.
  auto found = [](std::string name) -> std::optional<std::string> {
    if (name.empty()) return std::nullopt;
    return name;
  };
  if (auto hit = cache_.Get(key)) return found(hit->value);
  std::string name = sf_.Do(key, [&] {
    // A caller that missed above may get here after another flight has already stored its answer;
    // this second look spares a repeated fetch.
    if (auto hit = cache_.Get(key)) return hit->value;
    std::string got;
    if (auto user = fetch_(key)) {
      got = std::string(pellix::strconv::TrimSpace(user->Name()));
      if (got.empty()) got = std::string(pellix::strconv::TrimSpace(user->full_name));
    }
    cache_.Put(key, got);  // a failure is remembered too
    return got;
  });
  return found(std::move(name));
}

}  // namespace tavix::xqsbackup
