/*
 * Turns a list of removed snapshots into events and hands them to the reporter in Deps, pairing a
 * legacy event with a typed protobuf message. The two entry points decide whether there is
 * anything to tell, name the drive and supply a builder for the legacy half. A common helper then
 * chooses between an event per snapshot and a single event with a count. The builders capture by
 * reference, which holds because the helper calls them before it returns.
 */
#include "internal/api/snapshots/settings/report.h"

#include <memory>

#include "internal/systemevent/builders.h"
#include "internal/systemevent/texts.h"
#include "pkg/tvorm/codec.h"
#include "settings_snapshots.pb.h"

namespace tavix::api::snapshots::settings::internal {

namespace pb = ::tavix::drive::sysevent;

namespace {

// The drive label, and the id the panels name the drive by.
struct Target {
  std::string label;
  std::string panel_id;
};

// legacy builds the old-style event from a type name and the snapshots it covers; single and
// multiple are the type names for the two shapes.
void Report(const Deps& d, const model::TavosUser& caller, const Target& t, const std::vector<model::Snapshot>& removed,
            const std::function<model::SysEvent(std::string type, std::span<const model::Snapshot>)>& legacy,
            std::string_view single, std::string_view multiple) {
  // Calling an empty std::function throws, so a Deps without a reporter leaves here.
  if (!d.report) return;
  const std::string caller_id = tvorm::ToString(caller.id);
  // Three removed give one message with count 3 and no snapshot ids or times; two removed fall
  // through to the loop and give two messages.
  if (removed.size() > 2) {
    auto m = std::make_unique<pb::SnapshotDeletedMultipleV1>();
    m->mutable_data()->set_user(caller.Name());
    m->mutable_data()->set_count(static_cast<std::int32_t>(removed.size()));
    m->mutable_data()->set_drive(t.label);
    m->mutable_panel_data()->mutable_performedby()->set_id(caller_id);
    m->mutable_panel_data()->mutable_drive()->set_id(t.panel_id);
    d.report(legacy(std::string(multiple), removed), std::move(m));
    return;
  }
  for (const auto& s : removed) {
    auto m = std::make_unique<pb::SnapshotDeletedV1>();
    m->mutable_data()->set_user(caller.Name());
    m->mutable_data()->set_drive(t.label);
    m->mutable_data()->set_time(systemevent::GetSnapshotTimestampText(s.created_at));
    m->mutable_panel_data()->mutable_performedby()->set_id(caller_id);
    m->mutable_panel_data()->mutable_drive()->set_id(t.panel_id);
    m->mutable_panel_data()->mutable_snapshotversion()->set_driveid(t.panel_id);
    m->mutable_panel_data()->mutable_snapshotversion()->set_id(tvorm::ToString(s.id));
    // The span views this one element of removed, so both halves of the event describe the same
    // snapshot.
    d.report(legacy(std::string(single), std::span<const model::Snapshot>(&s, 1)), std::move(m));
  }
}

}  // namespace

void ReportPersonalDeletions(const Deps& d, const model::TavosUser& caller, const model::TavosUser& owner,
                             const std::vector<model::Snapshot>& removed) {
  if (removed.empty() || caller.id == owner.id) return;
  // A personal drive is identified to the panels by its owner's user id, where a shared drive uses
  // its own id.
  Report(d, caller, {systemevent::GetPersonalDriveText(owner.Name()), tvorm::ToString(owner.id)}, removed,
         [&](std::string type, std::span<const model::Snapshot> list) {
           return systemevent::GenPersonalDriveSnapshotSysEvent(std::move(type), list, caller, owner);
         },
         "personalDriveSnapshotDeleted", "personalDriveSnapshotsDeleted");
}

void ReportSharedDeletions(const Deps& d, const model::TavosUser& caller, const model::SharedDrive& drive,
                           const std::vector<model::Snapshot>& removed) {
  if (removed.empty()) return;
  Report(d, caller, {drive.name, tvorm::ToString(drive.id)}, removed,
         [&](std::string type, std::span<const model::Snapshot> list) {
           return systemevent::GenSharedDriveSnapshotSysEvent(std::move(type), list, caller, drive, d.storage_kind);
         },
         "sharedDriveSnapshotDeleted", "sharedDriveSnapshotsDeleted");
}

}  // namespace tavix::api::snapshots::settings::internal
