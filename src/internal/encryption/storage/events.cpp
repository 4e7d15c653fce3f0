/*
 * Builds each event in two forms, a legacy event and a protobuf catalogue message, and hands both
 * to the reporter in one call. Pool events read the pool's record first and then choose the
 * message by the kind of event. Drive events first replace the drives' names with display names,
 * since both forms copy the name, and then choose by action, number of drives or error code. A
 * lookup that fails costs at most the event that needed it. Between calls the two classes keep
 * only their reporter, lookups and logger.
 */
#include "internal/encryption/storage/events.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/storageevent/translator.h"
#include "internal/systemevent/builders.h"
#include "internal/systemevent/legacy.h"
#include "pkg/tvorm/codec.h"
#include "settings_driveEncryption.pb.h"

namespace tavix::encryption::storage {
namespace {

namespace pb = ::tavix::drive::sysevent;

// Number 0 gives the bare text without a number; 2 gives "Storage Pool 2".
std::string PoolText(int number) { return number == 0 ? "Storage Pool" : fmt::format("Storage Pool {}", number); }

// Works for message types that have a user and a pool in both data and panel_data: data gets the
// name and the pool text, panel_data the ids. The result points to a const base, so every field
// has to be set before the return.
template <typename Message>
std::unique_ptr<const sysevent::Message> Catalogue(const model::TavosUser& user, const pkg::storage::Pool& pool) {
  auto m = std::make_unique<Message>();
  m->mutable_data()->set_user(user.Name());
  m->mutable_data()->set_storagepool(PoolText(pool.number));
  m->mutable_panel_data()->mutable_performedby()->set_id(tvorm::ToString(user.id));
  m->mutable_panel_data()->mutable_storagepool()->set_id(pool.id);
  return m;
}

// Calls the logger and the pool lookup without checking them, so both must be usable;
// NewSystemEvents replaces a null logger, but the lookup has to come from the caller.
class SystemEvents final : public Events {
 public:
  SystemEvents(std::shared_ptr<storageevent::Reporter> reporter, PoolRecordFn pool_record, pellix::logger::LoggerPtr log)
      : reporter_(std::move(reporter)), pool_record_(std::move(pool_record)), log_(std::move(log)) {}

  // The record is read before anything is built, so a failed lookup leaves neither form of the
  // event behind. The switch has no default: a new PoolEvent value sends nothing until it gets a
  // case here.
  void Report(const pellix::Context&, PoolEvent event, const model::TavosUser& user, const std::string& pool_id) override {
    auto pool = pool_record_(pool_id);
    if (!pool) {
      log_->Warn("failed to get storage pool: {}", pool.error());
      return;
    }
    switch (event) {
      case PoolEvent::kKeyUpdated:
        Send("encryptionKeyUpdated", Catalogue<pb::EncryptionKeyUpdatedV1>(user, *pool), user, *pool);
        break;
      case PoolEvent::kAllDrivesDecrypted:
        // The legacy type and the message class do not share a name here, so the pairing exists
        // only in this switch; change the two together.
        Send("allDrivesDecrypted", Catalogue<pb::DriveEncryptionDisabledV1>(user, *pool), user, *pool);
        break;
      case PoolEvent::kEncryptedDrivesUnlocked:
        Send("allEncryptedDrivesUnlocked", Catalogue<pb::EncryptedDrivesUnlockedV1>(user, *pool), user, *pool);
        break;
      case PoolEvent::kEncryptedDrivesLocked: {
        // Built by hand rather than through Catalogue, which would fill in a user: the lock names
        // nobody, and the user argument is ignored.
        auto m = std::make_unique<pb::EncryptedDrivesLockedV1>();
        m->mutable_data()->set_storagepool(PoolText(pool->number));
        m->mutable_panel_data()->mutable_storagepool()->set_id(pool->id);
        reporter_->ProcessAndReportNewEvent(
            systemevent::GenEncryptionVerifyPermissionActionSysEvent("allEncryptedDrivesLocked", *pool), std::move(m));
        break;
      }
    }
  }

 private:
  // Takes ownership of the message; user and pool are needed again here because the legacy event
  // is generated from them separately.
  void Send(std::string type, std::unique_ptr<const sysevent::Message> message, const model::TavosUser& user,
            const pkg::storage::Pool& pool) {
    reporter_->ProcessAndReportNewEvent(systemevent::GenEncryptionAdminSysEvent(std::move(type), user, pool), std::move(message));
  }

  std::shared_ptr<storageevent::Reporter> reporter_;
  PoolRecordFn pool_record_;
  pellix::logger::LoggerPtr log_;
};

// A catalogue message of one drive: the user, the drive's name and, where the message has
// it, the required-space text.
template <typename Message>
std::unique_ptr<const sysevent::Message> DriveMessage(const model::TavosUser& user, const BatchDrive& drive,
                                                      const std::string* size = nullptr) {
  auto m = std::make_unique<Message>();
  m->mutable_data()->set_user(user.Name());
  m->mutable_data()->set_drive(drive.name);
  // Resolved at compile time for each message type: one without a size field skips the block, and
  // a size passed for it would be dropped silently. A type that has the field but gets no size
  // keeps it unset.
  if constexpr (requires { m->mutable_data()->set_size(std::string()); }) {
    if (size != nullptr) m->mutable_data()->set_size(*size);
  }
  m->mutable_panel_data()->mutable_performedby()->set_id(tvorm::ToString(user.id));
  m->mutable_panel_data()->mutable_drive()->set_id(drive.id);
  return m;
}

// Lists the names as one text in the order of the batch. Unlike DriveMessage it puts no drive ids
// in the panel data; in the multi-drive case those are only in the legacy event.
template <typename Message>
std::unique_ptr<const sysevent::Message> DrivesMessage(const model::TavosUser& user, const std::vector<BatchDrive>& drives) {
  std::vector<std::string> names;
  names.reserve(drives.size());
  for (const auto& d : drives) names.push_back(d.name);
  auto m = std::make_unique<Message>();
  m->mutable_data()->set_user(user.Name());
  m->mutable_data()->set_drives(systemevent::FormatStringList(names));
  m->mutable_panel_data()->mutable_performedby()->set_id(tvorm::ToString(user.id));
  return m;
}

// Copies the name as it is now, so Name() must already have run on the drive.
systemevent::EncryptionDrive LegacyDrive(const BatchDrive& d) {
  return {.id = d.id, .name = d.name, .text_type = systemevent::GetTextIDType(d.path)};
}

// Yields nothing when the metadata, the key or a numeric value is missing. JSON numbers come in
// three kinds (signed, unsigned, double), and each is brought into the int64 range in its own way.
std::optional<std::int64_t> ErrFileCount(const model::EncryptionError& error) {
  if (!error.metadata.value) return std::nullopt;
  const auto* v = error.metadata.value->if_contains("errFileCnt");
  if (v == nullptr) return std::nullopt;
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  if (v->is_int64()) return v->as_int64();
  // The minimum is taken as unsigned, before the cast, so the result cannot turn negative.
  if (v->is_uint64()) return static_cast<std::int64_t>(std::min<std::uint64_t>(v->as_uint64(), kMax));
  if (v->is_double()) {
    // A count too large for the event saturates; one that is not a number counts as absent.
    const double d = v->as_double();
    // NaN compares false with both bounds below and would reach the cast, which is undefined for
    // it.
    if (std::isnan(d)) return std::nullopt;
    // The largest int64 has no exact double, so the test is against 2^63 itself, with >=. The
    // lower bound -2^63 is exact and still fits, hence the strict < there. What remains is cut
    // toward zero: 7.9 becomes 7.
    if (d >= 0x1p63) return kMax;
    if (d < -0x1p63) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

// The event's 32-bit count: saturated, never wrapped.
std::int32_t EventCount(std::int64_t count) {
  // For example, 5,000,000,000 becomes 2,147,483,647.
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(count, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

// Both public methods take the drives by value, so Name() can rewrite the names without touching
// the caller's list.
class BatchDriveEvents final : public DriveEvents {
 public:
  BatchDriveEvents(std::shared_ptr<storageevent::Reporter> reporter, DriveEventSources sources, pellix::logger::LoggerPtr log)
      : reporter_(std::move(reporter)), sources_(std::move(sources)), log_(std::move(log)) {}

  // Sends one event for the whole batch, with a singular or plural type depending on its size; an
  // empty batch sends none.
  void Completed(const pellix::Context& ctx, const model::TavosUser& user, const std::string& action,
                 std::vector<BatchDrive> drives) override {
    if (drives.empty()) return;
    // Must precede the legacy list and the messages, which copy the names.
    Name(ctx, drives);
    const bool one = drives.size() == 1;
    std::vector<systemevent::EncryptionDrive> legacy;
    for (const auto& d : drives) legacy.push_back(LegacyDrive(d));
    std::unique_ptr<const sysevent::Message> m;
    std::string type;
    if (action == "encrypt") {
      type = one ? "driveEncrypted" : "drivesEncrypted";
      // Both helpers return the same base pointer type, which is what lets one conditional choose
      // between different message classes.
      m = one ? DriveMessage<pb::DriveEncryptedV1>(user, drives[0]) : DrivesMessage<pb::DriveEncryptedMultipleV1>(user, drives);
    } else if (action == "decrypt") {
      type = one ? "driveDecrypted" : "drivesDecrypted";
      m = one ? DriveMessage<pb::DriveDecryptedV1>(user, drives[0]) : DrivesMessage<pb::DriveDecryptedMultipleV1>(user, drives);
    } else {
      // An unknown action sends nothing, although the name lookups have already run.
      return;
    }
    reporter_->ProcessAndReportNewEvent(systemevent::GenDriveEncryptionSysEvent(std::move(type), legacy, user), std::move(m));
  }

  // Handles each drive on its own, so one whose event is skipped does not hold back the rest.
  // Drives with an empty error are passed over, as are unknown actions.
  void Failed(const pellix::Context& ctx, const model::TavosUser& user, const std::string& action,
              std::vector<BatchDrive> drives) override {
    if (drives.empty()) return;
    Name(ctx, drives);
    for (const auto& d : drives) {
      if (d.error.IsEmpty()) continue;
      if (action == "encrypt") {
        FailedEncryption(ctx, user, d);
      } else if (action == "decrypt") {
        FailedDecryption(ctx, user, d);
      }
    }
  }

 private:
  // Only encryption has a message of its own for names that are too long; the other codes go to
  // the part shared with decryption.
  void FailedEncryption(const pellix::Context& ctx, const model::TavosUser& user, const BatchDrive& d) {
    const systemevent::EncryptionDrive legacy = LegacyDrive(d);
    const std::string& code = d.error.code;
    if (code == "E_FILENAME_TOO_LONG") {
      // A missing or unusable count is reported as 0 rather than suppressing the event.
      const std::int64_t count = ErrFileCount(d.error).value_or(0);
      auto m = std::make_unique<pb::DriveEncryptionFileNameTooLongV1>();
      m->mutable_data()->set_user(user.Name());
      m->mutable_data()->set_drive(d.name);
      // Only the catalogue message is narrowed to 32 bits; the legacy event below gets the full
      // count.
      m->mutable_data()->set_number(EventCount(count));
      m->mutable_panel_data()->mutable_performedby()->set_id(tvorm::ToString(user.id));
      m->mutable_panel_data()->mutable_drive()->set_id(d.id);
      Send(systemevent::GenDriveEncryptionFileNameErrorSysEvent("driveEncryptionFailedFileNameTooLong", count, user, legacy),
           std::move(m));
    } else {
      FailedByCode<pb::DriveEncryptionNotEnoughDriveSpaceV1, pb::DriveEncryptionNotEnoughStorageSpaceV1,
                   pb::DriveEncryptionOtherFailedReasonV1>(ctx, user, d, "Encryption");
    }
  }

  // A code for too long names gets no special treatment here and ends as "other reason".
  void FailedDecryption(const pellix::Context& ctx, const model::TavosUser& user, const BatchDrive& d) {
    FailedByCode<pb::DriveDecryptionNotEnoughDriveSpaceV1, pb::DriveDecryptionNotEnoughStorageSpaceV1,
                 pb::DriveDecryptionOtherFailedReasonV1>(ctx, user, d, "Decryption");
  }

  // The space failures and the other reasons, alike for both actions ("Encryption" or
  // "Decryption" in the legacy type).
  template <typename DriveSpace, typename StorageSpace, typename Other>
  void FailedByCode(const pellix::Context& ctx, const model::TavosUser& user, const BatchDrive& d, std::string_view action) {
    const systemevent::EncryptionDrive legacy = LegacyDrive(d);
    const std::string& code = d.error.code;
    if (code == "E_INSUFFICIENT_SPACE") {
      // The pointer and the 1 form a one-element list over the local legacy drive. With
      // "Encryption" the type reads "driveEncryptionFailedNotEnoughDriveSpace".
      Send(systemevent::GenDriveEncryptionSysEvent(fmt::format("drive{}FailedNotEnoughDriveSpace", action), {&legacy, 1}, user),
           DriveMessage<DriveSpace>(user, d));
    } else if (code == "E_INSUFFICIENT_CONSOLE_CAPACITY") {
      auto size = SizeText(ctx, d);
      // Without the size neither form is sent; SizeText has already logged why.
      if (!size) return;
      Send(systemevent::GenDriveEncryptionNotEnoughSpaceErrorSysEvent(fmt::format("drive{}FailedNotEnoughStorageSpace", action),
                                                                       *size, user, legacy),
           DriveMessage<StorageSpace>(user, d, &*size));
    } else {
      // Catches every remaining code, including an empty one on an error that still has details.
      Send(systemevent::GenDriveEncryptionSysEvent(fmt::format("drive{}FailedOtherFailedReason", action), {&legacy, 1}, user),
           DriveMessage<Other>(user, d));
    }
  }

  // The space text of a drive, or nothing (logged) when its quota cannot be read.
  std::optional<std::string> SizeText(const pellix::Context& ctx, const BatchDrive& d) {
    const std::string path = d.path.DriveFullPath();
    // Calling an empty std::function would throw, so an absent source is handled like a failed
    // read.
    if (!sources_.drive_usage) {
      log_->Error("get quota of {} err: {}", path, "no quota source");
      return std::nullopt;
    }
    auto usage = sources_.drive_usage(ctx, path);
    if (!usage) {
      log_->Error("get quota of {} err: {}", path, usage.error());
      return std::nullopt;
    }
    // Two levels: the read succeeded, but the drive may have no quota information. That counts as
    // 0 bytes and gives "0 B".
    return RequiredSpaceText(usage->value_or(0));
  }

  // The names the events show: "<owner>'s Drive" for a personal drive, "<profile>'s Drive"
  // for a removed user's drive; shared drives keep theirs.
  void Name(const pellix::Context& ctx, std::vector<BatchDrive>& drives) {
    // The drive's id serves as the profile id in both lookups. A lookup that is absent or fails
    // leaves the name unchanged and logs nothing.
    for (auto& d : drives) {
      if (d.path.IsMyDrive()) {
        if (!sources_.owner_name) continue;
        if (auto name = sources_.owner_name(ctx, d.id)) d.name = fmt::format("{}'s Drive", *name);
      } else if (d.path.IsSystemTrash()) {
        if (!sources_.profile_name) continue;
        if (auto name = sources_.profile_name(ctx, d.id)) d.name = fmt::format("{}'s Drive", *name);
      }
    }
  }

  void Send(model::SysEvent legacy, std::unique_ptr<const sysevent::Message> m) {
    reporter_->ProcessAndReportNewEvent(std::move(legacy), std::move(m));
  }

  std::shared_ptr<storageevent::Reporter> reporter_;
  DriveEventSources sources_;
  pellix::logger::LoggerPtr log_;
};

}  // namespace

// A null logger becomes one that discards, so the class can log without checking.
std::shared_ptr<Events> NewSystemEvents(std::shared_ptr<storageevent::Reporter> reporter, PoolRecordFn pool_record,
                                        pellix::logger::LoggerPtr log) {
  return std::make_shared<SystemEvents>(std::move(reporter), std::move(pool_record),
                                        log ? std::move(log) : pellix::logger::Discard());
}

// Members of sources may be empty; each is tested before it is called. The logger is treated as in
// NewSystemEvents.
std::shared_ptr<DriveEvents> NewDriveEvents(std::shared_ptr<storageevent::Reporter> reporter, DriveEventSources sources,
                                            pellix::logger::LoggerPtr log) {
  return std::make_shared<BatchDriveEvents>(std::move(reporter), std::move(sources),
                                            log ? std::move(log) : pellix::logger::Discard());
}

std::string RequiredSpaceText(std::int64_t usage_bytes) {
  static constexpr std::array<std::string_view, 9> kUnits = {"B", "KB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
  // Whole bytes; truncated as a double, as 1.5 times the largest usage leaves the int64 range.
  double value = std::trunc(1.5 * static_cast<double>(usage_bytes));
  std::size_t unit = 0;
  // Stops at the last unit so the index stays inside the table. A usage of 666 gives 999 and stays
  // "999 B"; 667 gives 1000.5, cut to 1000, and becomes "1 KB".
  while (value >= 1000 && unit + 1 < kUnits.size()) {
    value /= 1000;
    ++unit;
  }
  // Three significant digits: a usage of 123,456,789 gives 185,185,183 bytes, then 185.185183
  // after two divisions, shown as "185 MB".
  return fmt::format("{:.3g} {}", value, kUnits[unit]);
}

}  // namespace tavix::encryption::storage
