#include "internal/api/cloudbackup/bodies.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "pkg/tvorm/codec.h"

namespace tavix::api::cloudbackup {
namespace {

constexpr const char* kVersion = "0c5a2b0e-3f57-4d8e-8a43-6f1e2d3c4b5a";
constexpr const char* kDrive = "7d1e2f3a-4b5c-4d6e-8f70-8192a3b4c5d6";

// A restoration needs a version (a UUID other than nil) and a conflict rule; the other
// members are optional, of their kinds; keys are matched as written.
TEST(CloudBackupBodies, RestorationTakesWhatItsRecordSays) {
  struct Case {
    std::string body;
    bool read;
  };
  const std::string v = std::string("\"version\": \"") + kVersion + "\"";
  const Case cases[] = {
      {"{" + v + ", \"conflictResolution\": \"skip\"}", true},
      {"{" + v + ", \"conflictResolution\": \"skip\", \"restorePath\": null, \"targetDriveId\": null}", true},
      {"{" + v + ", \"conflictResolution\": \"skip\", \"driveIds\": [\"" + kDrive + "\"], \"itemIds\": [\"i1\"]}", true},
      {R"({"conflictResolution": "skip"})", false},
      {R"({"version": "00000000-0000-0000-0000-000000000000", "conflictResolution": "skip"})", false},
      {"{" + v + "}", false},
      {"{" + v + ", \"conflictResolution\": \"\"}", false},
      {"{" + v + ", \"conflictResolution\": 1}", false},
      {"{" + v + ", \"conflictResolution\": \"skip\", \"restorePath\": 7}", false},
      {"{" + v + ", \"conflictResolution\": \"skip\", \"targetDriveId\": \"\"}", false},
      {"{" + v + ", \"conflictResolution\": \"skip\", \"targetDriveId\": \"not-a-uuid\"}", false},
      {"{" + v + ", \"conflictResolution\": \"skip\", \"driveIds\": [\"x\"]}", false},
      {"{" + v + ", \"conflictResolution\": \"skip\", \"itemIds\": [1]}", false},
      {"{\"Version\": \"" + std::string(kVersion) + "\", \"conflictResolution\": \"skip\"}", false},
      {R"([1])", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BindRestoration(boost::json::parse(c.body)).has_value(), c.read) << c.body;
  }
  auto full = BindRestoration(boost::json::parse("{" + v + ", \"conflictResolution\": \"overwrite\", \"restorePath\": \"r\", " +
                                                 "\"targetDriveId\": \"" + kDrive + "\", \"itemIds\": [\"a\", \"b\"]}"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->conflict, "overwrite");
  EXPECT_EQ(full->restore_path, "r");
  EXPECT_EQ(full->target, *tvorm::ParseUuid(kDrive));
  EXPECT_EQ(full->items, (std::vector<std::string>{"a", "b"}));
}

// An archive's members are all optional: texts, drive UUIDs and item texts.
TEST(CloudBackupBodies, ArchiveTakesWhatItsRecordSays) {
  struct Case {
    std::string body;
    bool read;
  };
  const Case cases[] = {
      {R"({})", true},
      {R"({"algo": "zip", "archiveName": "a", "itemIds": ["i"]})", true},
      {std::string(R"({"driveIds": [")") + kDrive + R"("], "algo": null})", true},
      {R"({"algo": 1})", false},
      {R"({"driveIds": ["x"]})", false},
      {R"({"itemIds": "i"})", false},
      {R"("zip")", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BindArchive(boost::json::parse(c.body)).has_value(), c.read) << c.body;
  }
}

}  // namespace
}  // namespace tavix::api::cloudbackup
