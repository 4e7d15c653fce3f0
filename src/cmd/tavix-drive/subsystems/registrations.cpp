/*
 * Collects the names of the callbacks and hooks made during the wiring and compares them with a
 * fixed table. Entries report through Note or Skip while they are built, and Check gives its
 * verdict on what has been reported so far, so it belongs after the last entry. One mutex guards
 * both collections.
 */
#include "cmd/tavix-drive/subsystems/registrations.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace tavix::cmd::subsystems {

// A name noted twice is kept once, so a repeat goes unnoticed. That is why a second registration
// needs its own name, such as "encryption.pool-ready.2".
void Registrations::Note(std::string_view name) {
  std::lock_guard lock(mu_);
  made_.emplace(name);
}

// The first reason given for a name stays; a later one is ignored.
void Registrations::Skip(std::string_view name, std::string_view why) {
  std::lock_guard lock(mu_);
  skipped_.emplace(std::string(name), std::string(why));
}

// With a and b expected and a and c made, the error lists b as not made, then "; ", then c as not
// expected. Missing names keep the table's order, unknown ones come sorted.
pellix::Status Registrations::Check(const std::vector<std::string_view>& expected) const {
  std::lock_guard lock(mu_);
  std::vector<std::string_view> missing, unknown;
  std::set<std::string_view> wanted(expected.begin(), expected.end());
  for (const auto& name : expected) {
    if (!made_.contains(name) && !skipped_.contains(name)) missing.push_back(name);
  }
  // Only names made are held against the table; a skipped name that the table lacks passes. The
  // views collected here point into made_, so the lock must stay held until the text is built.
  for (const auto& name : made_) {
    if (!wanted.contains(name)) unknown.push_back(name);
  }
  if (missing.empty() && unknown.empty()) return pellix::Ok();
  std::string text;
  if (!missing.empty()) text = fmt::format("wiring registrations expected but not made: {}", fmt::join(missing, ", "));
  if (!unknown.empty()) {
    if (!text.empty()) text += "; ";
    text += fmt::format("wiring registrations made that the table does not expect: {}", fmt::join(unknown, ", "));
  }
  return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, text));
}

// Named "<wiring file>.<what>": the pools' readiness callbacks ("pool-ready",
// "pool-not-ready", "pool-created", "pool-removed"), the share links' delete hooks
// ("link-deleted"), the subscriptions to the shared drives' changes ("…drive-changes"),
// the clean services of the data retention ("cleanup.<service>") and the thumbnail-ready
// notices ("…thumbnail-ready"); a second one of a kind in one file is numbered.
const std::vector<std::string_view>& ExpectedRegistrations() {
  // Built once, on the first call, and kept until the program ends, so callers may hold on to the
  // reference. The views point at string literals, which live as long.
  static const std::vector<std::string_view> expected = {
      "api.thumbnail-ready",
      "archives.pool-not-ready",
      "archives.pool-ready",
      "archives.thumbnail-ready",
      "cleanup.archives",
      "cleanup.pool-ready",
      "cleanup.remote-backup-logs",
      "cleanup.streams",
      "cleanup.streams-pool-ready",
      "cleanup.thumbnails",
      "cleanup.uploads",
      "cloud_backup.pool-ready",
      "config_backup.pool-ready",
      "dedup.drive-changes",
      "encryption.pool-not-ready",
      "encryption.pool-ready",
      "encryption.pool-ready.2",
      "encryption_migration.drive-changes",
      "encryption_mode.pool-ready",
      "encryption_mode.pool-removed",
      "file_services.drive-changes",
      "file_services.pool-ready",
      "file_sharing.link-deleted",
      "file_sharing.link-deleted.2",
      "identity_publisher.drive-changes",
      "identity_publisher.pool-not-ready",
      "identity_publisher.pool-ready",
      "iscsi.pool-ready",
      "m365_backup.pool-not-ready",
      "m365_backup.pool-ready",
      "m365_backup.pool-removed",
      "photo_backup.pool-not-ready",
      "photo_backup.pool-ready",
      "pool_encryption.pool-not-ready",
      "pool_encryption.pool-ready",
      "pool_encryption.pool-removed",
      "recycle.pool-ready",
      "remote_backup.drive-changes",
      "remote_backup.pool-not-ready",
      "remote_backup.pool-ready",
      "remote_backup.pool-ready.2",
      "shared_drives.drive-changes",
      "shared_drives.pool-ready",
      "shared_drives.pool-ready.2",
      "shared_drives.pool-removed",
      "snapshots.pool-ready",
      "snapshots.pool-ready.2",
      "subvol_cleaner.pool-not-ready",
      "subvol_cleaner.pool-ready",
      "uploads.link-deleted",
      "uploads.thumbnail-ready",
      "users.encryptor-drive-changes",
      "users.groups-drive-changes",
      "users.identity-drive-changes",
      "users.notifications-drive-changes",
      "users.pool-created",
      "users.pool-removed",
  };
  return expected;
}

}  // namespace tavix::cmd::subsystems
