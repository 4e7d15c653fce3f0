// The access, USB, iSCSI and settings files of the event catalogue (file services,
// directory integration, fan mode, rsync, shared links): each holds its events with their
// category and type, every placeholder names a Data field of its own event, mail parts go
// exactly with mail definitions and their alarms are in the shipped alarm manifest, and
// the general names gather the events they should.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <boost/json.hpp>

#include "internal/sysevent/catalogue_checks_test.h"
#include "internal/sysevent/registry.h"
#include "settings_fileServices.pb.h"

namespace tavix::sysevent {
namespace {

namespace pb = ::tavix::drive::sysevent;
using sysevent::testing::EventsOfFile;
using sysevent::testing::ManifestTriggers;
using sysevent::testing::Placeholders;

// One row of expectations for a catalogue file. The category and type hold for the whole file, so
// a file that mixed two types could not be described by a single row.
struct File {
  std::string name;
  // Exact count, not a minimum: adding an event to the file or removing one means changing this
  // number too.
  std::size_t events;
  pb::Category category;
  pb::Type type;
};

// The table drives the loops of the tests below, so a catalogue file left out of it gets none of
// those checks. The type need not follow the file name: the rsync events are filed under
// TYPE_BACKUPS.
const std::vector<File> kFiles{
    {"activity_userAccess.proto", 12, pb::CATEGORY_ACTIVITY, pb::TYPE_USER_ACCESS},
    {"activity_usbActivity.proto", 6, pb::CATEGORY_ACTIVITY, pb::TYPE_USB_ACTIVITY},
    {"activity_iscsi.proto", 9, pb::CATEGORY_ACTIVITY, pb::TYPE_ISCSI},
    {"settings_fileServices.proto", 11, pb::CATEGORY_SETTINGS, pb::TYPE_FILE_SERVICES},
    {"settings_directoryIntegration.proto", 5, pb::CATEGORY_SETTINGS, pb::TYPE_DIRECTORY_INTEGRATION},
    {"settings_fanMode.proto", 2, pb::CATEGORY_SETTINGS, pb::TYPE_FAN_MODE},
    {"settings_rsync.proto", 4, pb::CATEGORY_SETTINGS, pb::TYPE_BACKUPS},
    {"settings_sharedLinks.proto", 2, pb::CATEGORY_SETTINGS, pb::TYPE_SHARED_LINKS},
};

// Scans the whole catalogue, not just kFiles, for an exact name including its version suffix, and
// gives null when there is none. Callers assert on the result before using it. The pointer refers
// to an element of the list GetAllEventDefinitions returns, so that list has to outlive the call.
const EventDefinitionWithName* Find(std::string_view name) {
  for (const auto& e : GetAllEventDefinitions()) {
    if (e.EventName() == name) return &e;
  }
  return nullptr;
}

TEST(AccessSettingsCatalogue, EachFileHoldsItsEventsOfItsCategoryAndType) {
  for (const auto& f : kFiles) {
    SCOPED_TRACE(f.name);
    const auto events = EventsOfFile(f.name);
    // Also catches a file name that matches nothing: the loop below would then run zero times and
    // pass. Being an EXPECT, it lets the events that were found still be checked.
    EXPECT_EQ(events.size(), f.events);
    for (const auto* e : events) {
      EXPECT_EQ(e->GetCategory(), f.category) << e->EventName();
      EXPECT_EQ(e->GetType(), f.type) << e->EventName();
      EXPECT_FALSE(e->GetTitle().empty()) << e->EventName();
    }
  }
}

TEST(AccessSettingsCatalogue, TemplatesNameOnlyTheirOwnDataFields) {
  for (const auto& f : kFiles) {
    for (const auto* e : EventsOfFile(f.name)) {
      SCOPED_TRACE(e->EventName());
      // Title, description and panel texts go into one set, so a placeholder used in several of
      // them is checked once.
      std::set<std::string> named = Placeholders(e->GetTitle());
      named.merge(Placeholders(e->GetDescription()));
      for (const auto& p : e->GetPanels()) named.merge(Placeholders(p.description()));
      std::set<std::string> fields;
      // An event without a Data message leaves the field set empty, and then even a single
      // placeholder in its texts fails. The check runs one way only: a Data field that no text
      // names is fine.
      if (const auto* d = e->DataMessageType()) {
        for (int i = 0; i < d->field_count(); ++i) fields.insert(d->field(i)->name());
      }
      for (const auto& n : named) EXPECT_TRUE(fields.contains(n)) << "{" << n << "} is no Data field";
    }
  }
}

TEST(AccessSettingsCatalogue, MailsOnlyWithMailDataAndAlarmsOfTheManifest) {
  const auto triggers = ManifestTriggers();
  ASSERT_FALSE(triggers.empty());
  std::set<std::string> mailed;
  for (const auto& f : kFiles) {
    for (const auto* e : EventsOfFile(f.name)) {
      SCOPED_TRACE(e->EventName());
      const auto* mail = e->GetMailDefinition();
      // Fails in both directions: a mail definition without mail data, and mail data without a
      // definition.
      EXPECT_EQ(mail != nullptr, e->MailDataMessageType() != nullptr);
      if (mail == nullptr) continue;
      mailed.insert(e->EventName());
      EXPECT_TRUE(triggers.contains(mail->alarm_id())) << mail->alarm_id() << " is not in the alarm manifest";
    }
  }
  // Comparing the whole set means a second mailed event in these files fails here until it is
  // listed, and so does losing the only one.
  EXPECT_EQ(mailed, (std::set<std::string>{"NFSSharedDriveSquashOptionChangedV1"}));
  const auto* squash = Find("NFSSharedDriveSquashOptionChangedV1");
  ASSERT_NE(squash, nullptr);
  EXPECT_EQ(squash->GetMailDefinition()->alarm_id(), "settings.nfs.shared.drive.squash.option.changed");
  EXPECT_EQ(squash->GetMailDefinition()->template_name(), "drive-app-nfs-shared-drive-squash-option-changed");
  const auto* mail = squash->MailDataMessageType();
  // Stops the test on a wrong count because the next lines index fields 0 and 1. The JSON names
  // checked there are the keys BuildEvent is given for the mail part, while the generated
  // accessors use admin_name and drive_name.
  ASSERT_EQ(mail->field_count(), 2);
  EXPECT_EQ(mail->field(0)->json_name(), "adminName");
  EXPECT_EQ(mail->field(1)->json_name(), "driveName");
}

TEST(AccessSettingsCatalogue, GeneralNamesGatherTheirEvents) {
  const std::map<std::string, std::set<std::string>> want{
      {"TavixDriveAccessed",
       {"TavixDriveAccessedV1", "TavixDriveAccessedDirectV1", "TavixDriveAccessedIdentityV1",
        "TavixDriveAccessedFileServiceV1"}},
      {"TavixDriveAccessFailed",
       {"TavixDriveAccessFailedV1", "TavixDriveAccessFailedDirectV1", "TavixDriveAccessFailedIdentityV1",
        "TavixDriveAccessFailedFileServiceV1"}},
      {"TavixDriveDisconnected", {"TavixDriveDisconnectedFileServiceV1"}},
      {"UsbPermissionUpdated", {"UsbPermissionUpdatedV1", "UsbPermissionRevokedV1"}},
      {"InvalidNFSHostname", {"InvalidNFSHostnameV1", "InvalidNFSHostnameMultipleV1"}},
      {"DirectoryIntegrationFailed",
       {"DirectoryIntegrationAuthenticationFailedV1", "DirectoryIntegrationPermissionFailedV1"}},
      {"FanModeUpdated", {"FanModeUpdatedV1", "FanModeUpdatedToQuiedModeV1"}},
      {"HostGroupDeleted", {"HostGroupDeletedV1"}},
      {"RsyncAccountUpdated", {"RsyncAccountUpdatedV1"}},
      {"SharedLinksPermissionDisabled", {"SharedLinksPermissionDisabledV1"}},
  };
  std::map<std::string, std::set<std::string>> got;
  for (const auto& f : kFiles) {
    for (const auto* e : EventsOfFile(f.name)) {
      // A name set in the definition wins; otherwise the general name is derived from the event
      // name. The grouping can therefore differ from what the event name suggests:
      // UsbPermissionRevokedV1 belongs under UsbPermissionUpdated.
      got[e->Definition().has_name() ? e->GetName() : ParseGeneralEventName(e->EventName())].insert(e->EventName());
    }
  }
  // Groups missing from the expected map are ignored, but a listed group must match exactly, so an
  // extra member fails too. Indexing creates an empty set for a name that was never gathered,
  // which shows up as a mismatch.
  for (const auto& [name, events] : want) EXPECT_EQ(got[name], events) << name;
}

// The field numbers stored rows are decoded with, where the same name differs by event.
TEST(AccessSettingsCatalogue, FieldNumbersOfTheSameNameDifferByEvent) {
  struct Case {
    std::string event, field;
    int number;
  };
  // Protobuf's binary form carries numbers, not names. Number 2 is the address in
  // TavixDriveAccessedDirectV1 but the protocol in TavixDriveAccessedFileServiceV1, whose address
  // is 3, so a row has to be decoded with its own event's message.
  const std::vector<Case> cases{
      {"TavixDriveAccessedDirectV1", "address", 2},      {"TavixDriveAccessedFileServiceV1", "address", 3},
      {"TavixDriveAccessedFileServiceV1", "protocol", 2}, {"SharedLinkAccessFailedV1", "address", 3},
      {"UsbPermissionUpdatedV1", "usb", 5},               {"UsbPermissionRevokedV1", "usb", 4},
      {"LunMappedToHostGroupV1", "user", 3},              {"LunCreatedV1", "user", 1},
      {"InvalidNFSHostnameV1", "hostname", 2},           {"InvalidNFSHostnameMultipleV1", "hostnames", 2},
      {"DirectoryIntegrationSetUpV1", "adServer", 2},     {"DirectoryIntegrationAuthenticationFailedV1", "adServer", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event + "." + c.field);
    const auto* e = Find(c.event);
    ASSERT_NE(e, nullptr);
    const auto* f = e->DataMessageType()->FindFieldByName(c.field);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->number(), c.number);
  }
}

TEST(AccessSettingsCatalogue, PartsPresentOrAbsentAsTheEventsNeed) {
  const auto* unknown_usb = Find("UsbDriveNotRecognizedV1");
  ASSERT_NE(unknown_usb, nullptr);
  EXPECT_EQ(unknown_usb->DataMessageType(), nullptr);
  EXPECT_EQ(unknown_usb->PanelDataMessageType(), nullptr);
  for (const char* name : {"InvalidNFSHostnameV1", "DirectoryIntegrationRemovedV1"}) {
    const auto* e = Find(name);
    ASSERT_NE(e, nullptr) << name;
    EXPECT_NE(e->DataMessageType(), nullptr) << name;
    EXPECT_EQ(e->PanelDataMessageType(), nullptr) << name;
  }
  const auto* disconnected = Find("TavixDriveDisconnectedFileServiceV1");
  ASSERT_NE(disconnected, nullptr);
  // The order of the panels matters: the label is checked at index 1, which needs this size check
  // to stop the test first.
  ASSERT_EQ(disconnected->GetPanels().size(), 2U);
  EXPECT_EQ(disconnected->GetPanels()[1].label(), pb::LABEL_DISCONNECTED_FROM);
}

// The squash event travels with its mail part: the alarm's e-mail reads the acting
// administrator and the drive from it.
TEST(AccessSettingsCatalogue, TheSquashEventIsBuiltWithItsMailPart) {
  auto msg = BuildEvent("NFSSharedDriveSquashOptionChangedV1", {{"user", "Mona Lind"}, {"drive", "Team"}},
                        {{"performedBy", boost::json::object{{"id", "5a1d7e4c-9b3f-4c2e-8d1a-6f0b2c4e8a10"}}}},
                        {{"adminName", "Mona Lind"}, {"driveName", "Team"}});
  ASSERT_TRUE(msg) << msg.error().message();
  // The cast to a reference throws if BuildEvent made another message type, which fails the test.
  // The reference points into the message held by msg, so msg has to stay alive while ev is read.
  const auto& ev = dynamic_cast<const pb::NFSSharedDriveSquashOptionChangedV1&>(**msg);
  EXPECT_EQ(ev.data().drive(), "Team");
  EXPECT_EQ(ev.mail_data().admin_name(), "Mona Lind");
  EXPECT_EQ(ev.mail_data().drive_name(), "Team");
  // An event without a mail definition takes no mail part.
  auto bad = BuildEvent("NFSConnectivityEnabledV1", {{"user", "Mona Lind"}}, {}, {{"adminName", "Mona Lind"}});
  ASSERT_FALSE(bad);
  // The surplus mail part is refused as invalid input rather than silently dropped.
  EXPECT_EQ(pellix::KindOf(bad.error()), pellix::Kind::kInvalid);
}

}  // namespace
}  // namespace tavix::sysevent
