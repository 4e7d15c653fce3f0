/*
 * Runs the pool and drive events against a reporter that records what it is given, then checks the
 * legacy types and the concrete catalogue messages. Lookups are lambdas whose answer depends on
 * the id or path, so a test chooses success or failure by the pool or drive it passes. The drive
 * tests extend the pool fixture and share its user, recorder and in-memory log.
 */
#include "internal/encryption/storage/events.h"

#include <gmock/gmock.h>
#include <limits>
#include <gtest/gtest.h>

#include <boost/uuid/string_generator.hpp>

#include "internal/storageevent/translator.h"
#include "settings_driveEncryption.pb.h"

namespace tavix::encryption::storage {
namespace {

namespace pb = ::tavix::drive::sysevent;

// Keeps the two forms in parallel vectors: entry i of legacy and entry i of messages come from the
// same call.
class Recording final : public storageevent::Reporter {
 public:
  std::vector<model::SysEvent> legacy;
  std::vector<std::unique_ptr<const sysevent::Message>> messages;
  void ProcessAndReportNewEvent(model::SysEvent l, std::unique_ptr<const sysevent::Message> m) override {
    legacy.push_back(std::move(l));
    messages.push_back(std::move(m));
  }
  // The code under test must send both forms together, so a call with the catalogue message alone
  // fails the test.
  void ReportNewEventOnly(std::unique_ptr<const sysevent::Message>) override { ADD_FAILURE() << "no catalogue-only events"; }
};

class EventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The message checks below expect this id as text, and the two names joined as "Ann Lee".
    user_.id = boost::uuids::string_generator()("0c5a2b0e-3f57-4d8e-8a43-6f1e2d3c4b5a");
    user_.first_name = "Ann";
    user_.last_name = "Lee";
  }
  std::shared_ptr<Recording> reporter_ = std::make_shared<Recording>();
  std::shared_ptr<pellix::logger::MemoryWriter> logs_ = std::make_shared<pellix::logger::MemoryWriter>();
  // Uses reporter_ and logs_, and members are initialised in order of declaration, so this has to
  // stay below them.
  std::shared_ptr<Events> events_ = NewSystemEvents(
      reporter_,
      [](const std::string& id) -> pellix::Result<pkg::storage::Pool> {
        // The pool id picks the outcome: "gone" fails, "first" has number 0, and any other id has
        // number 2.
        if (id == "gone") return pellix::Fail(pellix::Error("no such pool"));
        pkg::storage::Pool p;
        p.id = id;
        p.number = id == "first" ? 0 : 2;
        return p;
      },
      pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, logs_));
  model::TavosUser user_;
};

// The cast checks the concrete message class, which the base pointer hides. A null message fails
// it too and is printed as "none". A failed ASSERT leaves only this helper, so the calling test
// goes on.
template <typename Message>
void ExpectCatalogue(const sysevent::Message* m, const std::string& pool_text, const std::string& pool_id) {
  const auto* typed = dynamic_cast<const Message*>(m);
  ASSERT_NE(typed, nullptr) << (m ? m->GetDescriptor()->name() : "none");
  EXPECT_EQ(typed->data().user(), "Ann Lee");
  EXPECT_EQ(typed->data().storagepool(), pool_text);
  EXPECT_EQ(typed->panel_data().performedby().id(), "0c5a2b0e-3f57-4d8e-8a43-6f1e2d3c4b5a");
  EXPECT_EQ(typed->panel_data().storagepool().id(), pool_id);
}

// Covers the three events that name a user. The pool "first" has number 0 and therefore appears
// without a number.
TEST_F(EventsTest, EachPoolEventAsLegacyAndCatalogue) {
  const auto ctx = pellix::Context::Background();
  events_->Report(ctx, PoolEvent::kKeyUpdated, user_, "p2");
  events_->Report(ctx, PoolEvent::kAllDrivesDecrypted, user_, "p2");
  events_->Report(ctx, PoolEvent::kEncryptedDrivesUnlocked, user_, "first");
  // Has to be an ASSERT: the checks below index the first three messages.
  ASSERT_EQ(reporter_->legacy.size(), 3u);
  std::vector<std::string> types;
  for (const auto& l : reporter_->legacy) {
    types.push_back(l.type);
  }
  EXPECT_THAT(types, ::testing::ElementsAre("encryptionKeyUpdated", "allDrivesDecrypted", "allEncryptedDrivesUnlocked"));
  ExpectCatalogue<pb::EncryptionKeyUpdatedV1>(reporter_->messages[0].get(), "Storage Pool 2", "p2");
  ExpectCatalogue<pb::DriveEncryptionDisabledV1>(reporter_->messages[1].get(), "Storage Pool 2", "p2");
  ExpectCatalogue<pb::EncryptedDrivesUnlockedV1>(reporter_->messages[2].get(), "Storage Pool", "first");
}

// A failed lookup leaves a single log line with the cause and no event in either form.
TEST_F(EventsTest, UnreadablePoolRecordSendsNothing) {
  events_->Report(pellix::Context::Background(), PoolEvent::kKeyUpdated, user_, "gone");
  EXPECT_TRUE(reporter_->legacy.empty());
  ASSERT_EQ(logs_->Lines().size(), 1u);
  EXPECT_THAT(logs_->Lines()[0], ::testing::HasSubstr("failed to get storage pool: no such pool"));
}

}  // namespace
}  // namespace tavix::encryption::storage

namespace tavix::encryption::storage {
namespace {

// Adds three drives, one for each way a name is handled: owner's name, profile's name, and
// unchanged.
class DriveEventsTest : public EventsTest {
 protected:
  void SetUp() override {
    // The base sets up the acting user, which the drive tests need as well.
    EventsTest::SetUp();
    ann_ = Drive("ann", drivepath::NewPathHelperFromMyDrive("ann", "", {.storage_pool_id = "p1"}));
    trash_ = Drive("ann-old", drivepath::NewPathHelperFromRemovedPersonalDrive("ann-old", "p1", ""));
    team_ = Drive("Team", drivepath::NewPathHelperFromSharedDrive("Team", "", {.storage_pool_id = "p1"}));
  }
  // A path that cannot be built marks the test as failed but still returns a drive with a default
  // path, so the set-up can finish.
  static BatchDrive Drive(std::string name, pellix::Result<drivepath::PathHelper> path) {
    EXPECT_TRUE(path) << path.error().message();
    // Braced initialisers run from left to right, so the id is made from the name before the name
    // is moved away.
    return BatchDrive{.id = "id-" + name, .path = path ? *path : drivepath::PathHelper(), .name = std::move(name)};
  }
  // Works on a copy, so the fixture's drives stay free of errors. Without a count the metadata
  // stays unset.
  static BatchDrive Failing(BatchDrive d, std::string code, std::optional<std::int64_t> count = std::nullopt) {
    d.error.code = std::move(code);
    if (count) d.error.metadata.value = boost::json::object{{"errFileCnt", *count}};
    return d;
  }
  // The legacy types in the order of reporting, which also shows how many events there were.
  std::vector<std::string> Types() const {
    std::vector<std::string> out;
    for (const auto& l : reporter_->legacy) out.push_back(l.type);
    return out;
  }
  // Within this class the name Events means this method and hides the interface of the same name.
  // Each call makes a new object, but all of them write to the same recorder and log.
  std::shared_ptr<DriveEvents> Events(DriveEventSources sources) {
    return NewDriveEvents(reporter_, std::move(sources), pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, logs_));
  }
  // The owner is known only for "id-ann", and the profile name is always found. Usage fails for a
  // path containing "Team" and is otherwise 1,000,000,000 bytes.
  DriveEventSources Sources() {
    return {.owner_name = [](const pellix::Context&, const std::string& id) -> pellix::Result<std::string> {
              if (id == "id-ann") return std::string("Ann Lee");
              return pellix::Fail(pellix::Error("user not found"));
            },
            .profile_name = [](const pellix::Context&, const std::string&) -> pellix::Result<std::string> {
              return std::string("Old Profile");
            },
            .drive_usage = [](const pellix::Context&, const std::string& path) -> pellix::Result<std::optional<std::int64_t>> {
              if (path.find("Team") != std::string::npos) return pellix::Fail(pellix::Error("quota unavailable"));
              return std::optional<std::int64_t>(1'000'000'000);
            }};
  }
  pellix::Context ctx_ = pellix::Context::Background();
  BatchDrive ann_, trash_, team_;
};

// The drive is called "ann" in the batch; the event must show the owner's name instead, while the
// panel data keeps the drive's id.
TEST_F(DriveEventsTest, OneDriveGivesTheSingleMessageWithItsDisplayName) {
  Events(Sources())->Completed(ctx_, user_, "encrypt", {ann_});
  ASSERT_THAT(Types(), ::testing::ElementsAre("driveEncrypted"));
  const auto* m = dynamic_cast<const pb::DriveEncryptedV1*>(reporter_->messages[0].get());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->data().user(), "Ann Lee");
  EXPECT_EQ(m->data().drive(), "Ann Lee's Drive");
  EXPECT_EQ(m->panel_data().drive().id(), "id-ann");
  EXPECT_EQ(m->panel_data().performedby().id(), "0c5a2b0e-3f57-4d8e-8a43-6f1e2d3c4b5a");
}

// One drive of each kind, so the expected text shows all three ways of naming at once, in the
// order of the batch.
TEST_F(DriveEventsTest, SeveralDrivesAreListedInOrder) {
  auto events = Events(Sources());
  events->Completed(ctx_, user_, "decrypt", {ann_, trash_, team_});
  events->Completed(ctx_, user_, "encrypt", {});        // nothing succeeded: no event
  events->Completed(ctx_, user_, "rename", {ann_});     // no such action: no event
  // A single type for three calls: the empty batch and the unknown action added nothing.
  ASSERT_THAT(Types(), ::testing::ElementsAre("drivesDecrypted"));
  const auto* m = dynamic_cast<const pb::DriveDecryptedMultipleV1*>(reporter_->messages[0].get());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->data().drives(), "Ann Lee's Drive, Old Profile's Drive and Team");
}

// The lookup fails for "id-bob", so the event is still sent with the name from the batch.
TEST_F(DriveEventsTest, AnOwnerThatCannotBeFoundKeepsTheTaskManagersName) {
  BatchDrive bob = Drive("bob", drivepath::NewPathHelperFromMyDrive("bob", "", {.storage_pool_id = "p1"}));
  Events(Sources())->Completed(ctx_, user_, "encrypt", {bob});
  // at() throws if nothing was recorded, where plain indexing would be undefined.
  const auto* m = dynamic_cast<const pb::DriveEncryptedV1*>(reporter_->messages.at(0).get());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->data().drive(), "bob");
}

// The last drive of the first batch has no error and must be skipped. In the second batch the code
// for too long names has no message of its own and falls to the other reason.
TEST_F(DriveEventsTest, FailuresAreReportedByActionAndCode) {
  auto events = Events(Sources());
  events->Failed(ctx_, user_, "encrypt",
                 {Failing(ann_, "E_FILENAME_TOO_LONG", 7), Failing(ann_, "E_INSUFFICIENT_SPACE"),
                  Failing(ann_, "E_INSUFFICIENT_CONSOLE_CAPACITY"), Failing(ann_, "E_INTERNAL"), ann_});
  events->Failed(ctx_, user_, "decrypt",
                 {Failing(ann_, "E_INSUFFICIENT_SPACE"), Failing(ann_, "E_INSUFFICIENT_CONSOLE_CAPACITY"),
                  Failing(ann_, "E_FILENAME_TOO_LONG")});
  EXPECT_THAT(Types(), ::testing::ElementsAre("driveEncryptionFailedFileNameTooLong", "driveEncryptionFailedNotEnoughDriveSpace",
                                              "driveEncryptionFailedNotEnoughStorageSpace",
                                              "driveEncryptionFailedOtherFailedReason",
                                              "driveDecryptionFailedNotEnoughDriveSpace",
                                              "driveDecryptionFailedNotEnoughStorageSpace",
                                              "driveDecryptionFailedOtherFailedReason"))
      << "a drive without error code or details has no event";
  // The messages follow the order of the types above: 0 to 3 are the encryption failures, 4 to 6
  // the decryption ones.
  const auto* too_long = dynamic_cast<const pb::DriveEncryptionFileNameTooLongV1*>(reporter_->messages[0].get());
  ASSERT_NE(too_long, nullptr);
  EXPECT_EQ(too_long->data().number(), 7);
  EXPECT_EQ(too_long->data().drive(), "Ann Lee's Drive");
  const auto* space = dynamic_cast<const pb::DriveEncryptionNotEnoughStorageSpaceV1*>(reporter_->messages[2].get());
  ASSERT_NE(space, nullptr);
  // 1.5 times the 1,000,000,000 bytes from Sources().
  EXPECT_EQ(space->data().size(), "1.5 GB");
  const auto* other = dynamic_cast<const pb::DriveEncryptionOtherFailedReasonV1*>(reporter_->messages[3].get());
  ASSERT_NE(other, nullptr);
  // This message class has a size field, but only the storage space failure fills it.
  EXPECT_EQ(other->data().size(), "");
  EXPECT_NE(dynamic_cast<const pb::DriveDecryptionOtherFailedReasonV1*>(reporter_->messages[6].get()), nullptr);
}

// The failing drive comes first, so the event of the second shows that the loop carries on after a
// skipped one.
TEST_F(DriveEventsTest, AQuotaThatCannotBeReadSkipsOnlyThatDrivesEvent) {
  Events(Sources())->Failed(ctx_, user_, "encrypt",
                            {Failing(team_, "E_INSUFFICIENT_CONSOLE_CAPACITY"), Failing(ann_, "E_INSUFFICIENT_SPACE")});
  EXPECT_THAT(Types(), ::testing::ElementsAre("driveEncryptionFailedNotEnoughDriveSpace"));
  EXPECT_THAT(logs_->Lines().at(0), ::testing::HasSubstr("get quota of " + team_.path.DriveFullPath() + " err: quota unavailable"));
}

TEST_F(DriveEventsTest, OutOfRangeFileCountsSaturate) {
  constexpr auto kMax32 = std::numeric_limits<std::int32_t>::max();
  struct Case {
    boost::json::value count;
    std::int32_t want;
  };
  // 7.9 is cut to 7. The values of 1e300 in either direction first saturate at 64 bits and then at
  // 32. NaN counts as absent and so becomes 0. The last two are valid integers that are too large
  // for the event's field.
  const std::vector<Case> cases{{7.9, 7},
                                {1e300, kMax32},
                                {-1e300, std::numeric_limits<std::int32_t>::min()},
                                {std::numeric_limits<double>::quiet_NaN(), 0},
                                {std::numeric_limits<std::uint64_t>::max(), kMax32},
                                {std::int64_t{5'000'000'000}, kMax32}};
  for (const auto& c : cases) {
    // The recorder is shared by all the cases. Only the messages are cleared; the legacy entries
    // pile up and are not looked at here.
    reporter_->messages.clear();
    auto d = Failing(ann_, "E_FILENAME_TOO_LONG");
    // Set directly because Failing() takes only an int64, while these cases need doubles and
    // unsigned values as well.
    d.error.metadata.value = boost::json::object{{"errFileCnt", c.count}};
    Events(Sources())->Failed(ctx_, user_, "encrypt", {d});
    ASSERT_EQ(reporter_->messages.size(), 1u);
    const auto* m = dynamic_cast<const pb::DriveEncryptionFileNameTooLongV1*>(reporter_->messages[0].get());
    ASSERT_NE(m, nullptr);
    // The distance from the first element is the index of the case; it works because c is a
    // reference into the vector.
    EXPECT_EQ(m->data().number(), c.want) << "case " << (&c - &cases[0]);
  }
}

TEST_F(DriveEventsTest, RequiredSpaceIsOneAndAHalfTimesTheUsage) {
  struct Case {
    std::int64_t usage;
    std::string want;
  };
  // 400 stays below 1000 after scaling, while 1000 becomes 1500 and moves up one unit. The largest
  // int64 gives about 1.38e19, beyond the int64 range, and needs six divisions to reach "13.8 EB".
  for (const auto& c : std::vector<Case>{{1'000'000'000, "1.5 GB"}, {123'456'789, "185 MB"}, {0, "0 B"}, {400, "600 B"},
                                         {1000, "1.5 KB"}, {std::numeric_limits<std::int64_t>::max(), "13.8 EB"}}) {
    EXPECT_EQ(RequiredSpaceText(c.usage), c.want) << c.usage;
  }
}

// A default user is passed because the lock does not use it; only the pool's text and id are
// expected in the message.
TEST_F(EventsTest, LockedPoolEventNamesOnlyThePool) {
  events_->Report(pellix::Context::Background(), PoolEvent::kEncryptedDrivesLocked, model::TavosUser{}, "p2");
  ASSERT_EQ(reporter_->legacy.size(), 1u);
  EXPECT_EQ(reporter_->legacy[0].type, "allEncryptedDrivesLocked");
  const auto* m = dynamic_cast<const pb::EncryptedDrivesLockedV1*>(reporter_->messages[0].get());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->data().storagepool(), "Storage Pool 2");
  EXPECT_EQ(m->panel_data().storagepool().id(), "p2");
}

}  // namespace
}  // namespace tavix::encryption::storage
