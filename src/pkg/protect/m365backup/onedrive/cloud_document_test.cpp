// Reading item documents of a drive backup's cloud copy back from the object store.
#include "pkg/protect/m365backup/onedrive/cloud_document.h"

#include <gtest/gtest.h>

#include <string>

namespace od = tavix::protect::m365backup::onedrive;

TEST(CloudItemDocument, ReadsTheTreeFieldsOfItsDriveItem) {
  auto doc = od::ParseCloudItemDocument(
      R"({"version":7,"item_type":"file","deleted":false,"drive_item":{"id":"A","name":"a.txt","size":12,)"
      R"("parentReference":{"id":"P"},"createdDateTime":"2026-01-02T03:04:05Z",)"
      R"("lastModifiedDateTime":"2026-02-03T04:05:06Z"}})");
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc->version, 7u);
  EXPECT_EQ(doc->item_type, "file");
  EXPECT_FALSE(doc->deleted);
  EXPECT_EQ(doc->name, "a.txt");
  EXPECT_EQ(doc->size, 12);
  EXPECT_EQ(doc->parent_id, "P");
  EXPECT_EQ(doc->birth_time, "2026-01-02T03:04:05Z");
  EXPECT_EQ(doc->modify_time, "2026-02-03T04:05:06Z");
}

TEST(CloudItemDocument, ATombstoneHasNoDriveItem) {
  auto doc = od::ParseCloudItemDocument(R"({"version":3,"deleted":true,"drive_item":null})");
  ASSERT_TRUE(doc);
  EXPECT_TRUE(doc->deleted);
  EXPECT_TRUE(doc->drive_item.empty());
}

// A number past the range of a double would be kept as an infinity, and the drive item's
// text written back would read "-Infinity": a document no reader takes again.
TEST(CloudItemDocument, NumbersOutOfRangeAreRefusedNotStoredAsUnreadableText) {
  for (const std::string body : {R"({"drive_item":{"id":"A","size":-18446E44075}})",
                                 R"({"drive_item":{"id":"A","x":[1,{"y":1e400}]}})"}) {
    auto doc = od::ParseCloudItemDocument(body);
    ASSERT_FALSE(doc) << body;
    EXPECT_EQ(doc.error().message(), "parse drive item: number out of range");
  }
}

TEST(CloudItemDocument, ADecodedDriveItemReadsBackTheSame) {
  auto doc = od::ParseCloudItemDocument(
      R"({"drive_item":{"id":"A","name":"t","size":1.5e3,"parentReference":{"id":"P"},"createdDateTime":"x"}})");
  ASSERT_TRUE(doc);
  auto again = od::ParseCloudItemDocument("{\"drive_item\":" + doc->drive_item + "}");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->name, doc->name);
  EXPECT_EQ(again->size, doc->size);
  EXPECT_EQ(again->parent_id, doc->parent_id);
  EXPECT_EQ(again->birth_time, doc->birth_time);
}
