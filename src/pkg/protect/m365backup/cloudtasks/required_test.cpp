// The cloud restorer, the data deleter and the importer are refused, naming the struct
// and the member, when a collaborator the daemon must hand them is left unset.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "pellix/required.h"
#include "pellix/testing/refused.h"
#include "pkg/protect/m365backup/cloudtasks/deleter.h"
#include "pkg/protect/m365backup/cloudtasks/fixture_test.h"
#include "pkg/protect/m365backup/cloudtasks/importer.h"
#include "pkg/protect/m365backup/cloudtasks/restorer.h"

namespace tavix::m365backup::cloudtasks {
namespace {

using pellix::testing::ExpectRefused;

// The helpers below return complete option sets, so that a case can clear one member and be sure
// that the refusal is about that member.
class CloudTasksRequiredTest : public testing::CloudTasksTest {
 protected:
  CloudRestorerOptions Restorer() {
    return {.storage = cloud_ptr_, .store = store_, .tasks = manager_, .events = events_};
  }
  CloudDataDeleterOptions Deleter() { return {.storage = cloud_ptr_, .store = store_, .restores = tracker_}; }
  CloudTaskImporterOptions Importer() {
    // The empty lambda does nothing but still counts as set; a null function is what gets refused.
    return {.storage = cloud_ptr_, .store = store_, .tasks = manager_, .wake_deletions = [] {}};
  }

  std::shared_ptr<testing::RecordingEvents> events_ = std::make_shared<testing::RecordingEvents>();
  // The deleter is handed a tracker from outside, whereas the restorer makes its own.
  std::shared_ptr<CloudRestoreTracker> tracker_ = std::make_shared<CloudRestoreTracker>();
};

// The optional members left out (logger, report sink, user listing) still build.
TEST_F(CloudTasksRequiredTest, ACollaboratorLeftUnsetIsRefusedByName) {
  // ExpectRefused receives the complete set, a list pairing the expected name with a lambda that
  // clears that member, and a function that builds the object. The name has to match the struct
  // and member exactly, so renaming either means changing the string here too.
  ExpectRefused<CloudRestorerOptions>(
      Restorer(),
      {
          {"cloudtasks::CloudRestorerOptions.storage", [](auto& o) { o.storage = nullptr; }},
          {"cloudtasks::CloudRestorerOptions.store", [](auto& o) { o.store = nullptr; }},
          {"cloudtasks::CloudRestorerOptions.tasks", [](auto& o) { o.tasks = nullptr; }},
          {"cloudtasks::CloudRestorerOptions.events", [](auto& o) { o.events = nullptr; }},
      },
      [](CloudRestorerOptions o) { CloudRestorer built(std::move(o)); });
  // The members checked here are the storage, the store and the restore tracker; the tracker is
  // required because the deleter has no fallback for it.
  ExpectRefused<CloudDataDeleterOptions>(
      Deleter(),
      {
          {"cloudtasks::CloudDataDeleterOptions.storage", [](auto& o) { o.storage = nullptr; }},
          {"cloudtasks::CloudDataDeleterOptions.store", [](auto& o) { o.store = nullptr; }},
          {"cloudtasks::CloudDataDeleterOptions.restores", [](auto& o) { o.restores = nullptr; }},
      },
      [](CloudDataDeleterOptions o) { CloudDataDeleter built(std::move(o)); });
  // wake_deletions is a function, not a pointer, and assigning nullptr empties it, so it is tested
  // like the others.
  ExpectRefused<CloudTaskImporterOptions>(
      Importer(),
      {
          {"cloudtasks::CloudTaskImporterOptions.storage", [](auto& o) { o.storage = nullptr; }},
          {"cloudtasks::CloudTaskImporterOptions.store", [](auto& o) { o.store = nullptr; }},
          {"cloudtasks::CloudTaskImporterOptions.tasks", [](auto& o) { o.tasks = nullptr; }},
          {"cloudtasks::CloudTaskImporterOptions.wake_deletions", [](auto& o) { o.wake_deletions = nullptr; }},
      },
      [](CloudTaskImporterOptions o) { CloudTaskImporter built(std::move(o)); });
}

}  // namespace
}  // namespace tavix::m365backup::cloudtasks
