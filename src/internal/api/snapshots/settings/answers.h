// Answers of the snapshot setting and overview rows, as the snapshot models render them
// (model::SnapshotSetting and its personal and shared forms, the snapshot summaries, the
// schedule overview): the API document's schemas are made from these records, and a test
// holds the rendered answers to them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "pellix/http/router/answer.h"

namespace tavix::api::snapshots::settings {

// The setting answer and the drive summaries both embed this record, so a change here alters each
// of them. The run days come from one of two texts: weekdays is empty when the schedule goes by
// monthdays. An interval of 60 with firstRunTime "08:00" and lastRunTime "10:00" reads as
// snapshots at 08:00, 09:00 and 10:00 on a run day.
struct SnapshotScheduleAnswer {
  std::int64_t interval = 0;
  std::string weekdays;
  std::string monthdays;
  std::string firstRunTime;
  std::string lastRunTime;
  bool enable = false;
  // The descriptions are keyed by member names written as strings, so the compiler doesn't tie
  // them to the members: rename a member and its key here together. A member whose name says
  // enough, such as enable, has no entry.
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"interval", "minutes between two snapshots of a run day"},
                      {"weekdays", "the run days of the week, comma-separated numbers 0 (Sunday) to 6, or \"*\" for every day; "
                                   "empty for a schedule by days of the month"},
                      {"monthdays", "the run days of the month, comma-separated numbers 1 to 31"},
                      {"firstRunTime", "the first snapshot of a run day, \"HH:MM\""},
                      {"lastRunTime", "the last snapshot of a run day, \"HH:MM\""}}};
  }
};
// Boost.Describe sees just the members listed here. A member added to the struct but not to this
// list still compiles, yet code that walks the description misses it. The empty first list means
// there is no base.
BOOST_DESCRIBE_STRUCT(SnapshotScheduleAnswer, (), (interval, weekdays, monthdays, firstRunTime, lastRunTime, enable))

struct SettingOwnerAnswer {
  std::string id;
  // Serves two kinds of owner: for a user it holds the login name, for a shared drive the drive's
  // name.
  std::string name;
};
BOOST_DESCRIBE_STRUCT(SettingOwnerAnswer, (), (id, name))

// A drive's snapshot setting: a personal drive's names its user, a shared drive's its drive.
struct SnapshotSettingAnswer {
  std::string id;
  SnapshotScheduleAnswer schedule;
  bool paused = false;
  std::int64_t maxSnapshots = 0;
  // One record covers both kinds of setting, so both owners are optional and the one that does not
  // apply is left out.
  std::optional<SettingOwnerAnswer> user;
  std::optional<SettingOwnerAnswer> sharedDrive;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"id", "the setting's id"},
                      {"maxSnapshots", "how many scheduled snapshots are kept"},
                      {"user", "a personal drive's setting: its user (\"name\" the login name)"},
                      {"sharedDrive", "a shared drive's setting: its drive"}}};
  }
};
BOOST_DESCRIBE_STRUCT(SnapshotSettingAnswer, (), (id, schedule, paused, maxSnapshots, user, sharedDrive))

struct SummaryUserAnswer {
  std::string id;
  std::string username;
  std::string firstName;
  std::string lastName;
};
BOOST_DESCRIBE_STRUCT(SummaryUserAnswer, (), (id, username, firstName, lastName))

struct SummaryProfileAnswer {
  // Stays a plain string because a missing profile shows as the nil UUID; a reader has to test for
  // that value, not for null.
  std::string id;
  bool enable = false;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"id", "the user's storage profile (the nil UUID without one)"}}};
  }
};
BOOST_DESCRIBE_STRUCT(SummaryProfileAnswer, (), (id, enable))

struct SummaryDriveAnswer {
  std::string id;
  std::string name;
  std::string status;
};
BOOST_DESCRIBE_STRUCT(SummaryDriveAnswer, (), (id, name, status))

// A drive's snapshot figures.
struct SnapshotSummaryAnswer {
  std::int64_t totalCount = 0;
  std::int64_t maxCount = 0;
  bool paused = false;
  // Nullable and std::optional mean different things in these records: a Nullable member is
  // present and may be null, an optional one may be absent altogether. Swapping them changes the
  // schema.
  pellix::http::router::Nullable<std::string> nextSnapshotTime;
  std::int64_t deletionCount = 0;
  pellix::http::router::Nullable<std::string> settingId;
  std::int64_t coverageSize = 0;
  bool restoringDrive = false;
  bool restoreTriggerDisabled = false;
  // Goes with paused: the key appears for a paused schedule and is missing otherwise, rather than
  // being null.
  std::optional<std::string> pauseReason;
  // Neither optional nor Nullable, so a schedule is present even when settingId is null.
  SnapshotScheduleAnswer schedule;
  pellix::http::router::Nullable<std::string> lastSnapshotTime;
  std::int64_t lockedCount = 0;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"nextSnapshotTime", "RFC 3339; null when none is planned"},
                      {"deletionCount", "snapshots being deleted"},
                      {"settingId", "null for a drive without a stored setting"},
                      {"coverageSize", "bytes the snapshots cover"},
                      {"pauseReason", "why the schedule is paused; absent when it is not"},
                      {"lastSnapshotTime", "RFC 3339; null before the first snapshot"}}};
  }
};
BOOST_DESCRIBE_STRUCT(SnapshotSummaryAnswer, (),
                      (totalCount, maxCount, paused, nextSnapshotTime, deletionCount, settingId, coverageSize, restoringDrive,
                       restoreTriggerDisabled, pauseReason, schedule, lastSnapshotTime, lockedCount))

struct PersonalSnapshotSummaryAnswer : SnapshotSummaryAnswer {
  SummaryUserAnswer user;
  SummaryProfileAnswer storageProfile;
};
// The base is named in the second list, which is how the inherited figures become reachable
// through the description. Without it, just user and storageProfile would be described.
BOOST_DESCRIBE_STRUCT(PersonalSnapshotSummaryAnswer, (SnapshotSummaryAnswer), (user, storageProfile))

struct SharedSnapshotSummaryAnswer : SnapshotSummaryAnswer {
  SummaryDriveAnswer sharedDrive;
};
// As with the personal form, the common figures come in through the base list and must not be
// repeated among the members.
BOOST_DESCRIBE_STRUCT(SharedSnapshotSummaryAnswer, (SnapshotSummaryAnswer), (sharedDrive))

// Every drive's snapshot figures.
struct SnapshotOverviewAnswer {
  std::vector<PersonalSnapshotSummaryAnswer> personal;
  std::vector<SharedSnapshotSummaryAnswer> shared;
};
BOOST_DESCRIBE_STRUCT(SnapshotOverviewAnswer, (), (personal, shared))

struct RunUserAnswer {
  std::string id;
  std::string firstName;
  std::string lastName;
  // This user form carries fullName and no username, unlike the one in the summaries, so the two
  // records can't stand in for each other.
  std::string fullName;
};
BOOST_DESCRIBE_STRUCT(RunUserAnswer, (), (id, firstName, lastName, fullName))

// One entry of the calendar: a run that took place (its times and status) or one planned
// ("scheduledAt"), of a personal drive ("user") or a shared drive ("sharedDrive").
struct ScheduleRunAnswer {
  // The nested type gives three states: absent for a planned run, null for a run that took place
  // but lacks this time, and a text otherwise. A run still waiting to start can thus show
  // createdAt as text and startedAt as null.
  std::optional<pellix::http::router::Nullable<std::string>> createdAt;
  std::optional<pellix::http::router::Nullable<std::string>> startedAt;
  std::optional<pellix::http::router::Nullable<std::string>> updatedAt;
  std::optional<pellix::http::router::Nullable<std::string>> finishedAt;
  std::optional<std::string> status;
  std::optional<std::string> scheduledAt;
  // Not optional, so a planned entry carries it too, as null.
  pellix::http::router::Nullable<std::string> snapshotId;
  std::string snapshotType;
  std::optional<RunUserAnswer> user;
  std::optional<SettingOwnerAnswer> sharedDrive;
  static pellix::http::router::BodyRules Rules() {
    // The two allowed values match the two owners, user and sharedDrive, so another kind of drive
    // needs a value here as well as a member. The status texts are described but not restricted.
    return {.allowed = {{"snapshotType", {"personal-drive", "shared-drive"}}},
            .about = {{"createdAt", "a run that took place: RFC 3339, or null"},
                      {"status", "a run that took place: \"pending\", \"in-progress\", \"succeeded\", \"failed\" …"},
                      {"scheduledAt", "a planned run: RFC 3339"},
                      {"snapshotId", "the snapshot the run made; null when it made none"}}};
  }
};
BOOST_DESCRIBE_STRUCT(ScheduleRunAnswer, (),
                      (createdAt, startedAt, updatedAt, finishedAt, status, scheduledAt, snapshotId, snapshotType, user,
                       sharedDrive))

struct ScheduleOverviewAnswer {
  // Both lists use the same entry type; which optional members are filled tells a past run from a
  // planned one.
  std::vector<ScheduleRunAnswer> occurredRuns;
  std::vector<ScheduleRunAnswer> scheduledRuns;
};
BOOST_DESCRIBE_STRUCT(ScheduleOverviewAnswer, (), (occurredRuns, scheduledRuns))

struct BusyDayAnswer {
  std::string date;
  // A count here, whereas the member of the same name in the schedule overview is a list of runs.
  std::int64_t scheduledRuns = 0;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"date", "YYYY-MM-DD"}, {"scheduledRuns", "runs planned that day"}}};
  }
};
BOOST_DESCRIBE_STRUCT(BusyDayAnswer, (), (date, scheduledRuns))

}  // namespace tavix::api::snapshots::settings
