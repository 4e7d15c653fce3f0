// The event log reads as sentences: each event's description, filled through its data
// message with what the daemon's reporters give it, is the sentence of its catalogue row
// with every placeholder filled; no text keeps a placeholder or an empty slot.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "internal/sysevent/query.h"
#include "internal/sysevent/registry.h"

namespace tavix::sysevent {
namespace {

struct Row {
  std::string event;
  std::map<std::string, std::string> data;  // the data message's fields, as a reporter sets them
  std::string sentence;                     // the catalogue row's text, filled
};

// The description the event log shows for the event with that data: the data is set on
// the event's own data message (so a field the message lacks fails), then read back as
// the log reads a stored row.
std::string Shown(const Row& row) {
  const auto* def = GetEventDefinition(row.event);
  if (def == nullptr) return "no event " + row.event;
  auto data = def->NewDataMessage();
  if (data == nullptr) return "no data message";
  const auto* refl = data->GetReflection();
  for (const auto& [name, value] : row.data) {
    const auto* field = data->GetDescriptor()->FindFieldByName(name);
    if (field == nullptr) return "no field " + name;
    refl->SetString(data.get(), field, value);
  }
  return RenderDescription(def->GetDescription(), ProtoToMap(*data));
}

// What a sentence must not hold: a placeholder left, a word left out between two blanks
// or before a full stop, a sentence that ends on "from".
::testing::AssertionResult ReadsAsASentence(const std::string& text) {
  for (std::string_view bad : {"{", "}", "  ", " .", " ,", "from .", "in ."}) {
    if (text.find(bad) != std::string::npos) {
      return ::testing::AssertionFailure() << "\"" << text << "\" holds \"" << bad << "\"";
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(EventTexts, EachTextIsItsCatalogueRowFilled) {
  const Row rows[] = {
      {"SharedDrivePermissionUpdatedV1",
       {{"admin", "Mona"}, {"user", "Edgar"}, {"role", "Editor"}, {"sharedDrive", "Team"}},
       "Mona made Edgar Editor of Team."},
      {"SharedDrivePermissionRevokedV1",
       {{"admin", "Mona"}, {"user", "Edgar"}, {"role", "Editor"}, {"sharedDrive", "Team"}},
       "Mona revoked Edgar's Editor role in Team."},
      {"TavixDriveAccessedFileServiceV1",
       {{"user", "Una"}, {"protocol", "SMB"}, {"address", "192.0.2.7"}},
       "Una accessed Tavix Drive via an SMB connection from 192.0.2.7."},
      {"TavixDriveDisconnectedFileServiceV1",
       {{"user", "Una"}, {"protocol", "SMB"}, {"address", "192.0.2.7"}},
       "Una disconnected from Tavix Drive via an SMB connection from 192.0.2.7."},
      {"ItemUploadedV1",
       {{"user", "Edgar"}, {"drive", "Team"}, {"path", "/plans/plan.txt"}, {"source", "Web"}},
       "Edgar uploaded an item: Team/plans/plan.txt."},
      // A download that happened is told as one, not as an attempt.
      {"ItemDownloadedV1",
       {{"user", "Vic"}, {"drive", "Team"}, {"path", "/plans/plan.txt"}, {"source", "Web"}},
       "Vic downloaded an item: Team/plans/plan.txt."},
      {"SharedLinksPermissionEnabledV1", {{"user", "Olive"}}, "Shared links permission was enabled by Olive."},
      {"UserAddedV1", {{"admin", "Host Admin"}, {"user", "Una"}}, "Host Admin added Una."},
      {"PersonalDriveActivatedV1",
       {{"admin", "Mona"}, {"user", "Una"}, {"storageSize", "5 GB"}},
       "Mona activated Una's personal drive. Personal storage is set to 5 GB."},
      {"SharedDriveCreatedV1",
       {{"admin", "Mona"}, {"sharedDrive", "Team"}, {"storageSize", "5 GB"}},
       "Mona created a new shared drive, Team. Its storage size is 5 GB."},
      {"RsyncAccountAddedV1", {{"user", "Mona"}}, "Rsync account was added by Mona."},
      {"AdminAddedV1", {{"admin", "Mona"}}, "Mona is now an admin."},
      // Times as their producers write them: a snapshot's time in the standard text form
      // (in the ZFS snapshot form on a ZFS console), a lock's end in the short form.
      {"SnapshotDeletedV1",
       {{"user", "Mona"}, {"drive", "Team"}, {"time", "2024-05-01 13:45:07 +0200 CEST"}},
       "Mona removed a Team snapshot from 2024-05-01 13:45:07 +0200 CEST."},
      {"SnapshotRestoredV1",
       {{"user", "Mona"}, {"drive", "Team"}, {"time", "2024-05-01_13-45"}},
       "Mona restored a Team snapshot from 2024-05-01_13-45."},
      {"ItemRestoredFromSnapshotV1",
       {{"user", "Edgar"}, {"drive", "Team"}, {"path", "/a.txt"}, {"time", "2024-05-01 13:45:07 +0200 CEST"},
        {"source", "Web"}},
       "Edgar restored an item from snapshot 2024-05-01 13:45:07 +0200 CEST to Team/a.txt."},
      {"ItemLockedV1",
       {{"user", "Edgar"}, {"drive", "Vault"}, {"path", "/a.txt"}, {"lockStatus", "immutable"}, {"source", "Web"},
        {"expiry", "2024-05-01_13-45"}},
       "Edgar locked Vault/a.txt with immutable WORM protection until 2024-05-01_13-45."},
      {"ItemRetentionExtendedV1",
       {{"user", "Edgar"}, {"drive", "Vault"}, {"path", "/a.txt"}, {"source", "Web"}, {"previous", "2024-05-01_13-45"},
        {"retention", "forever"}},
       "Edgar extended the retention period for Vault/a.txt from 2024-05-01_13-45 to forever."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.event);
    const std::string shown = Shown(row);
    EXPECT_EQ(shown, row.sentence);
    EXPECT_TRUE(ReadsAsASentence(shown));
  }
}

// The checks above catch the texts the event log showed with a slot left empty.
TEST(EventTexts, AnEmptySlotIsCaught) {
  EXPECT_FALSE(ReadsAsASentence("Mona made  Editor of Team."));
  EXPECT_FALSE(ReadsAsASentence("Una accessed Tavix Drive via an SMB connection from ."));
  EXPECT_FALSE(ReadsAsASentence("Rsync was enabled by {user}."));
  EXPECT_TRUE(ReadsAsASentence("Mona made Edgar Editor of Team."));
}

}  // namespace
}  // namespace tavix::sysevent
