// The storage files of the event catalogue: each holds its events with their type, every
// placeholder names a Data field of its own event, the identifying underscore fields
// show nowhere, mail parts go exactly with mail definitions, and the general names
// gather the events they should.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>

#include "internal/sysevent/catalogue_checks_test.h"
#include "internal/sysevent/query.h"
#include "internal/sysevent/registry.h"

namespace tavix::storageevent {
namespace {

namespace pb = ::tavix::drive::sysevent;
using sysevent::testing::EventsOfFile;
using sysevent::testing::Placeholders;
using sysevent::EventDefinitionWithName;

// What one catalogue file must hold: the exact number of events and the type they all share.
struct File {
  std::string name;
  std::size_t events;
  pb::Type type;
};

// The tests below walk the catalogue through this list, so a file missing here goes unchecked.
// Adding an event to one of the files means raising its count.
const std::vector<File> kFiles{
    {"storage_diskEnclosure.proto", 2, pb::TYPE_DISK_ENCLOSURE}, {"storage_drive.proto", 11, pb::TYPE_DRIVE},
    {"storage_driveSmartTest.proto", 6, pb::TYPE_DRIVE},         {"storage_hotSpare.proto", 9, pb::TYPE_HOT_SPARE},
    {"storage_ssdCache.proto", 9, pb::TYPE_SSD_CACHE},           {"storage_storagePool.proto", 24, pb::TYPE_STORAGE_POOL},
};

TEST(StorageCatalogue, EachFileHoldsItsEventsOfItsType) {
  for (const auto& f : kFiles) {
    SCOPED_TRACE(f.name);
    const auto events = EventsOfFile(f.name);
    // The exact count also guards the other tests: a file that yielded no events would pass
    // through their loops without a single check.
    EXPECT_EQ(events.size(), f.events);
    for (const auto* e : events) {
      EXPECT_EQ(e->GetCategory(), pb::CATEGORY_STORAGE) << e->EventName();
      EXPECT_EQ(e->GetType(), f.type) << e->EventName();
      EXPECT_FALSE(e->GetTitle().empty()) << e->EventName();
    }
  }
}

// Compares two sets for each event: the names its texts use as placeholders and the fields its
// Data message declares. The first must lie within the second, and fields that start with an
// underscore must not be among the names used.
TEST(StorageCatalogue, TemplatesNameOnlyTheirOwnDataFieldsAndNeverTheIdentifiers) {
  for (const auto& f : kFiles) {
    for (const auto* e : EventsOfFile(f.name)) {
      SCOPED_TRACE(e->EventName());
      std::set<std::string> named = sysevent::TemplateFields(e->GetDescription());
      // Panel texts count as much as the description; merging into one set drops the repeats.
      for (const auto& p : e->GetPanels()) named.merge(sysevent::TemplateFields(p.description()));
      std::set<std::string> fields;
      // An event may have no Data message. Its field set then stays empty, so any placeholder in
      // its texts fails the check below.
      if (const auto* d = e->DataMessageType()) {
        for (int i = 0; i < d->field_count(); ++i) fields.insert(d->field(i)->name());
      }
      for (const auto& n : named) EXPECT_TRUE(fields.contains(n)) << "{" << n << "} is no Data field";
      for (const auto& n : fields) {
        // For example, a field "_id" may exist in the Data message, but "{_id}" in a text would
        // fail here.
        if (n.starts_with("_")) {
          EXPECT_FALSE(named.contains(n)) << n << " shows in a text";
        }
      }
    }
  }
}

// A mail definition and a mail data message must come together: an event with just one of them
// fails. The mailed events are collected on the way and compared with a fixed list at the end.
TEST(StorageCatalogue, MailPartsGoExactlyWithMailDefinitions) {
  std::set<std::string> mailed;
  for (const auto& f : kFiles) {
    for (const auto* e : EventsOfFile(f.name)) {
      SCOPED_TRACE(e->EventName());
      const auto* mail = e->GetMailDefinition();
      EXPECT_EQ(mail != nullptr, e->MailDataMessageType() != nullptr);
      // The checks below read the definition, so events without mail stop here.
      if (mail == nullptr) continue;
      mailed.insert(e->EventName());
      EXPECT_TRUE(mail->alarm_id().starts_with("storage.")) << mail->alarm_id();
      EXPECT_TRUE(mail->template_name().starts_with("drive-app-storage-")) << mail->template_name();
      const auto* m = e->MailDataMessageType();
      for (int i = 0; i < m->field_count(); ++i) {
        // Mail field names are lower-case words joined by single underscores. Digits, capitals and
        // a leading underscore do not match, so "pool_name" passes and "_pool" or "drive2" does
        // not.
        EXPECT_TRUE(std::regex_match(m->field(i)->name(), std::regex("[a-z]+(_[a-z]+)*"))) << m->field(i)->name();
      }
    }
  }
  // The sets must be equal, so giving another storage event a mail, or taking one away, has to be
  // matched here.
  EXPECT_EQ(mailed, (std::set<std::string>{"DriveInvestigationNeededV1", "StoragePoolBadBlocksDetectedV1",
                                           "StoragePoolBadBlocksAtRiskV1", "StoragePoolBadBlocksAtRiskSingleDriveV1",
                                           "StoragePoolExpandedV1", "StoragePoolSuspendedV1"}));
}

// These events must remain in the catalogue and keep their deprecated mark. Deleting one, clearing
// its mark or deprecating another changes the collected set and fails the test.
TEST(StorageCatalogue, DeprecatedEventsStayDefined) {
  std::set<std::string> deprecated;
  for (const auto& f : kFiles) {
    for (const auto* e : EventsOfFile(f.name)) {
      // The mark is read from the standard protobuf message option, not from the event's own
      // definition.
      if (e->MessageType()->options().deprecated()) deprecated.insert(e->EventName());
    }
  }
  EXPECT_EQ(deprecated, (std::set<std::string>{"DriveInsertedIncompatibleV1", "LimitedHotSpareCompatibilityLowRPMV1",
                                               "LimitedHotSpareCompatibilitySmallSizeAndLowRPMV1",
                                               "StoragePoolArrayFailedV1", "StoragePoolArrayAtRiskV1"}));
}

// A general name stands for a family of concrete events. Several families include deprecated
// members, and some names have a single event behind them.
TEST(StorageCatalogue, GeneralNamesGatherTheirEvents) {
  const std::map<std::string, std::vector<std::string>> want{
      {"DriveInserted", {"DriveInsertedV1", "DriveInsertedContainsErrorsV1", "DriveInsertedIncompatibleV1"}},
      {"StoragePoolArrayFailed",
       {"StoragePoolArrayFailedV1", "StoragePoolArrayFailedSingleV1", "StoragePoolArrayFailedMultipleV1"}},
      {"StoragePoolArrayAtRisk",
       {"StoragePoolArrayAtRiskV1", "StoragePoolArrayAtRiskSingleV1", "StoragePoolArrayAtRiskMultipleV1"}},
      {"StoragePoolBadBlocksAtRisk", {"StoragePoolBadBlocksAtRiskV1", "StoragePoolBadBlocksAtRiskSingleDriveV1"}},
      {"LimitedHotSpareCompatibility",
       {"LimitedHotSpareCompatibilitySmallSizeV1", "LimitedHotSpareCompatibilityLowRPMV1",
        "LimitedHotSpareCompatibilitySmallSizeAndLowRPMV1", "LimitedHotSpareCompatibilitySectorFormatV1"}},
      {"SSDCacheAssigned",
       {"SSDCacheAssignedOneSlotV1", "SSDCacheAssignedTwoSlotsV1", "SSDCacheAssignedOneSlotZFSV1",
        "SSDCacheAssignedTwoSlotsZFSV1"}},
      {"SSDCacheRemoved", {"SSDCacheRemovedV1", "SSDCacheRemovedZFSV1"}},
      {"SSDCacheAssignmentUpdated", {"SSDCachePoolAssignmentChangedV1"}},
      {"GlobalHotSpareSwipedIn", {"GlobalHotSpareSwipedInV1"}},
      {"SSDCacheNotFound", {"SSDCacheNotFoundV1"}},
      {"DiskEnclosureDisconnected", {"DiskEnclosureDisconnectedV1"}},
      {"StoragePoolAlmostFull", {"StoragePoolAlmostFullV1"}},
  };
  for (const auto& [name, messages] : want) {
    // Asserted because the pointer is read on the next line; an unknown name ends the test here.
    const auto* g = sysevent::GetGeneralEventNameByName(name);
    ASSERT_NE(g, nullptr) << name;
    // Vectors are compared in order, so the sequence of the events in a family matters as well as
    // its members.
    EXPECT_EQ(g->MessageNames, messages) << name;
  }
}

// The smallest case of an event: no fields, no data messages and no panels, yet it is still found
// by name and still has a severity.
TEST(StorageCatalogue, TheCacheMissingEventHasNoParts) {
  const auto* e = sysevent::GetEventDefinition("SSDCacheNotFoundV1");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->MessageType()->field_count(), 0);
  // Absent parts are reported as null rather than as empty messages, which is why callers such as
  // the template test check before they read the fields.
  EXPECT_EQ(e->DataMessageType(), nullptr);
  EXPECT_EQ(e->PanelDataMessageType(), nullptr);
  EXPECT_TRUE(e->GetPanels().empty());
  EXPECT_EQ(e->GetSeverity(), pb::SEVERITY_VERY_HIGH);
}

}  // namespace
}  // namespace tavix::storageevent
