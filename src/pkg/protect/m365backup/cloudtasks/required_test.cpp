// The cloud restorer, the data deleter and the importer are refused, naming the struct
// and the member, when a collaborator the daemon must hand them is left unset.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "pellix/required.h"
#include "pkg/protect/m365backup/cloudtasks/deleter.h"
#include "pkg/protect/m365backup/cloudtasks/fixture_test.h"
#include "pkg/protect/m365backup/cloudtasks/importer.h"
#include "pkg/protect/m365backup/cloudtasks/restorer.h"

namespace tavix::m365backup::cloudtasks {
namespace {

// Builds T from `o` and expects the refusal to name `member`.
template <class T, class O>
void ExpectRefused(O o, const std::string& member) {
  SCOPED_TRACE(member);
  try {
    T built(std::move(o));
    ADD_FAILURE() << "built without " << member;
  } catch (const pellix::MissingDependency& e) {
    EXPECT_NE(std::string(e.what()).find(member + " is required"), std::string::npos) << e.what();
  }
}

class CloudTasksRequiredTest : public testing::CloudTasksTest {
 protected:
  CloudRestorerOptions Restorer() {
    return {.storage = cloud_ptr_, .store = store_, .tasks = manager_, .events = events_};
  }
  CloudDataDeleterOptions Deleter() { return {.storage = cloud_ptr_, .store = store_, .restores = tracker_}; }
  CloudTaskImporterOptions Importer() {
    return {.storage = cloud_ptr_, .store = store_, .tasks = manager_, .wake_deletions = [] {}};
  }

  std::shared_ptr<testing::RecordingEvents> events_ = std::make_shared<testing::RecordingEvents>();
  std::shared_ptr<CloudRestoreTracker> tracker_ = std::make_shared<CloudRestoreTracker>();
};

TEST_F(CloudTasksRequiredTest, ACollaboratorLeftUnsetIsRefusedByName) {
  const std::pair<std::string, std::function<void(CloudRestorerOptions&)>> restorer[] = {
      {"storage", [](auto& o) { o.storage = nullptr; }},
      {"store", [](auto& o) { o.store = nullptr; }},
      {"tasks", [](auto& o) { o.tasks = nullptr; }},
      {"events", [](auto& o) { o.events = nullptr; }},
  };
  for (const auto& [member, drop] : restorer) {
    auto o = Restorer();
    drop(o);
    ExpectRefused<CloudRestorer>(std::move(o), "cloudtasks::CloudRestorerOptions." + member);
  }
  const std::pair<std::string, std::function<void(CloudDataDeleterOptions&)>> deleter[] = {
      {"storage", [](auto& o) { o.storage = nullptr; }},
      {"store", [](auto& o) { o.store = nullptr; }},
      {"restores", [](auto& o) { o.restores = nullptr; }},
  };
  for (const auto& [member, drop] : deleter) {
    auto o = Deleter();
    drop(o);
    ExpectRefused<CloudDataDeleter>(std::move(o), "cloudtasks::CloudDataDeleterOptions." + member);
  }
  const std::pair<std::string, std::function<void(CloudTaskImporterOptions&)>> importer[] = {
      {"storage", [](auto& o) { o.storage = nullptr; }},
      {"store", [](auto& o) { o.store = nullptr; }},
      {"tasks", [](auto& o) { o.tasks = nullptr; }},
      {"wake_deletions", [](auto& o) { o.wake_deletions = nullptr; }},
  };
  for (const auto& [member, drop] : importer) {
    auto o = Importer();
    drop(o);
    ExpectRefused<CloudTaskImporter>(std::move(o), "cloudtasks::CloudTaskImporterOptions." + member);
  }

  // The optional members left out (logger, report sink, user listing) still build.
  EXPECT_NO_THROW(CloudRestorer{Restorer()});
  EXPECT_NO_THROW(CloudDataDeleter{Deleter()});
  EXPECT_NO_THROW(CloudTaskImporter{Importer()});
}

}  // namespace
}  // namespace tavix::m365backup::cloudtasks
