// Answers the models render for the legacy item, trash, shared-drive, notification and
// snapshot rows: a full and a bare one of each fit the record the document gives its row,
// as our validator reads it and as the standard one (Ajv) does.

#include <chrono>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/api/acl/acl.h"
#include "internal/api/openapi/fit_testing.h"
#include "internal/api/openapi/openapi.h"
#include "internal/model/file_item.h"
#include "internal/model/notification.h"
#include "internal/model/shared_drive.h"
#include "internal/model/snapshot_overview.h"
#include "internal/model/worm.h"

namespace tavix::api::openapi {
namespace {

namespace json = boost::json;
using namespace fit_testing;

// One instant for every time in these tests; the fit is about the form of a time, not about which
// comes first.
const model::Time kThen = model::Time{std::chrono::seconds{1780309230}};

// Returns a fresh item by value on each call, so a test may change its copy, as the folder and the
// trash below do, without touching the other uses.
model::Item FullItem() {
  model::Item i;
  i.name = "a.txt";
  i.extension = ".txt";
  i.path = "/shared/Team/a.txt";
  i.size = 11;
  // The leading zero makes this octal: 0640 is 416 in decimal, read and write for the owner and
  // read for the group.
  i.mode = 0640;
  i.type = "document";
  i.birth_time = i.modify_time = kThen;
  i.owner = {.id = model::Uuid{}, .first_name = "Una", .last_name = "U", .full_name = "Una U"};
  i.acl = model::ItemACL{json::value(api::acl::MaskBits(0x1200A9))};  // as the ACL enricher writes it
  i.worm = model::WormFileEmbed{.lock_status = "locked", .expires_at = kThen, .auto_lock_at = kThen, .contains_locked = true};
  return i;
}

TEST(OpenAPIRendered, LegacyItemsAndTrashesFitTheirRecords) {
  model::Resource folder;
  folder.item = FullItem();
  folder.item.is_dir = true;
  // A full entry next to a default one, so the entry schema has to accept an item with nothing
  // filled as well.
  folder.items = model::Items{FullItem(), model::Item{}};
  folder.num_dirs = 0;
  folder.num_files = 2;
  folder.quota = 5;
  folder.usage = 4096;
  model::Resource file;  // a bare file: no entries, nothing filled beyond the zero values
  model::Item worm_unlocked;
  worm_unlocked.worm = model::WormFileEmbed{};  // expiresAt null, the rest left out

  model::Trash full;
  full.self.item = FullItem();
  // FullItem fills the ACL and the WORM part; both are taken out again, so the trash entry renders
  // without them.
  full.self.item.acl.reset();
  full.self.item.worm.reset();
  full.self.deleted_at = kThen;
  full.self.deleted_from = "/docs";
  full.self.deleted_by = {.first_name = "Una"};
  // Copies self into the list, so each change to self has to come before this line; a later one
  // would reach the folder but not its entry.
  full.items = {full.self, model::TrashItem{}};
  full.num_files = 2;
  model::Trash empty;

  model::SharedDrive drive;
  drive.name = "Team";
  drive.storage_pool_id = "5f0c6a52-3c1e-4f5e-9a58-1b7d4c2e9f10";
  drive.encryption_status = "encrypted";
  // A negative quota, so the drive has to fit with a number below zero as well.
  drive.quota = -1;
  drive.usage = 4096;
  // The inner braces make one default member, so the list has size 1 and not 0. The groups on the
  // next line work the same way, and the bare drive leaves both fields unset.
  drive.members = std::vector<model::Member>{{}};
  drive.groups = std::vector<model::SharedDriveGroup>{{}};
  model::SharedDrive bare_drive;
  bare_drive.encryption_status = std::string(model::kEncryptionUnencrypted);
  // Both drives are rendered once into this array, which then serves as the body of two different
  // rows.
  json::array drives;
  for (const auto* d : {&drive, &bare_drive}) {
    auto v = d->ToDetail();
    ASSERT_TRUE(v) << v.error().message();
    drives.push_back(*v);
  }

  std::vector<Rendered> cases;
  const char* shared = "/api/v1/resources/shared/{sharedDriveName}/{resourcePath}";
  // BriefObject returns its object directly, so these calls need no ASSERT, unlike ToDetail and
  // ToBrief, which can fail.
  cases.push_back({"a folder with its entries", "GET", shared, 200, Single(folder.BriefObject())});
  cases.push_back({"a bare file", "GET", shared, 200, Single(file.BriefObject())});
  // The row answers a resource, so the unlocked item is put into one to be rendered the way the
  // row does it.
  model::Resource with_worm;
  with_worm.item = worm_unlocked;
  cases.push_back({"an unlocked item of a WORM drive", "GET", shared, 200, Single(with_worm.BriefObject())});
  const char* trash = "/api/v1/trash-resources/{urlPath}";
  for (const auto* t : {&full, &empty}) {
    auto v = t->ToBrief();
    ASSERT_TRUE(v) << v.error().message();
    cases.push_back({t == &full ? "a trash folder with its entries" : "an empty trash", "GET", trash, 200, Single(*v)});
  }
  // The same row and status as the two trash cases above, but with a collection: the schema of
  // this answer has to allow a single trash and a list of drives.
  cases.push_back({"the shared drives with something in their trash", "GET", trash, 200, Collection(drives)});
  cases.push_back({"every shared drive", "GET", "/api/v1/systems/storage/shared", 200, Collection(drives)});
  const char* mine = "/api/v1/resources/mydrive/{resourcePath}";
  cases.push_back({"a folder of the own drive", "GET", mine, 200, Single(folder.BriefObject())});
  cases.push_back({"a bare file of the own drive", "GET", mine, 200, Single(file.BriefObject())});
  for (const char* at : {mine, shared}) {
    cases.push_back({fmt::format("an item of {} moved into the trash", at), "DELETE", at, 200,
                     Single(json::object{{"path", "/trash/mydrive/a.txt"}})});
    // Here null is the whole body, with no envelope around it, so each DELETE row has two forms of
    // a 200 answer: an enveloped path and a plain null.
    cases.push_back({fmt::format("an item of {} gone at once", at), "DELETE", at, 200, nullptr});
  }
  ExpectRenderedFit(Doc(), cases);
}

TEST(OpenAPIRendered, NotificationSettingsAndSnapshotFiguresFitTheirRecords) {
  // The defaults are enough here, since the two flags given to ToBriefFor, and not the stored
  // values, decide which settings appear.
  const auto config = model::UserNotificationConfig::Default(model::Uuid{});
  std::vector<Rendered> cases;
  const char* settings = "/api/v1/users/me/notification-config";
  cases.push_back({"settings with a hot spare and a cache", "GET", settings, 200, Single(config.ToBriefFor(true, true))});
  cases.push_back({"settings without either", "GET", settings, 200, Single(config.ToBriefFor(false, false))});
  // One figure is zero, so a count of nothing has to fit too.
  model::SnapshotStorageInfo info{.protected_bytes = 4096, .unprotected_bytes = 0};
  auto figures = info.ToBrief();
  ASSERT_TRUE(figures);
  cases.push_back({"a snapshot's figures", "GET", "/api/v1/systems/storage/snapshot/drives/{driveId}/{snapshotId}", 200, Single(*figures)});
  ExpectRenderedFit(Doc(), cases);

  // A setting of the switches the console lacks is left out; every other one is required.
  const auto& schema = Doc().at("components").at("schemas").at("NotificationConfigAnswer").as_object();
  const auto& required = schema.at("required").as_array();
  // find compares whole JSON values, so a required name matches only as an equal string, not as
  // part of a longer one.
  EXPECT_NE(std::find(required.begin(), required.end(), json::value("enable")), required.end());
  EXPECT_EQ(std::find(required.begin(), required.end(), json::value("storageCacheRemoved")), required.end());
  // The smaller answer has as many members as the document requires. A setting added to the model
  // but not to the required list, or the reverse, shifts one count and fails here.
  EXPECT_EQ(required.size(), config.ToBriefFor(false, false).size());
  // The counterpart for the larger answer: with both flags on, it shows as many members as the
  // schema has properties, so an optional setting has to be added on both sides too.
  EXPECT_EQ(schema.at("properties").as_object().size(), config.ToBriefFor(true, true).size());
}

}  // namespace
}  // namespace tavix::api::openapi

namespace tavix::api::openapi {
namespace {

// The legacy item rows document their refusal of a missing item, in the legacy envelope.
TEST(OpenAPIRendered, LegacyItemRowsDocumentAMissingItem) {
  // One body for all four cases. Its outer data is null while the data inside err is an empty
  // array, and the code sits in the metadata.
  const json::value missing = json::parse(
      R"({"type": "single", "err": {"msg": "not found", "data": [], "metadata": {"code": "E_NOT_FOUND"}}, "data": null})");
  std::vector<Rendered> cases;
  // Two methods on two paths make four cases, all with status 404.
  for (const char* method : {"GET", "DELETE"}) {
    cases.push_back({fmt::format("{} of a missing item of the own drive", method), method, "/api/v1/resources/mydrive/{resourcePath}", 404,
                     missing});
    cases.push_back({fmt::format("{} of a missing item of a shared drive", method), method,
                     "/api/v1/resources/shared/{sharedDriveName}/{resourcePath}", 404, missing});
  }
  ExpectRenderedFit(Doc(), cases);
  // The document keys its methods in lower case, so this says "get" where the cases say "GET".
  // Each at() throws when its key is absent, which fails the test before the search.
  const auto& answer = Doc().at("paths").at("/api/v1/resources/mydrive/{resourcePath}").at("get").at("responses").at("404");
  // Searches the serialized answer as text, so the code may stand anywhere in it. On a failure the
  // answer itself is printed.
  EXPECT_NE(json::serialize(answer).find("E_NOT_FOUND"), std::string::npos) << answer;
}

}  // namespace
}  // namespace tavix::api::openapi
