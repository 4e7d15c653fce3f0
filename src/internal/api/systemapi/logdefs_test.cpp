/*
 * Checks the log definitions answer at two levels: by calling LogDefinitions with a scope and a
 * list of missing hardware features, and by sending GET requests through a routed engine. The
 * helpers turn parts of the JSON answer into string vectors, so the expectations can compare order
 * as well as content. The cases go from the unscoped answer to the narrowing by a scope, then to
 * the narrowing by hardware, and last to the route, which has to supply both inputs itself.
 */
#include "internal/api/systemapi/logdefs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "internal/api/systemapi/quiet_v2_test.h"
#include "internal/api/systemapi/v2.h"
#include "internal/api/tree/tree.h"
#include "pellix/http/httptest/httptest.h"

namespace tavix::api::systemapi {
namespace {

namespace json = boost::json;
using features::HardwareFeature;

// Boost.JSON objects iterate in insertion order, so comparing the result with a vector also checks
// the order in which the answer lists its keys. A value that is no object throws and fails the
// test.
std::vector<std::string> Keys(const json::value& v) {
  std::vector<std::string> out;
  for (const auto& [k, _] : v.as_object()) out.emplace_back(k);
  return out;
}
std::vector<std::string> Texts(const json::value& v) {
  std::vector<std::string> out;
  for (const auto& t : v.as_array()) out.emplace_back(t.as_string());
  return out;
}
std::vector<std::string> GeneralNames(const json::object& answer) {
  std::vector<std::string> out;
  for (const auto& g : answer.at("generalEventNames").as_array()) out.emplace_back(g.at("name").as_string());
  return out;
}
bool Has(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The type keys in the order the answer must list them, the same sequence as kListedTypes in
// logscopes.cpp. A type added there needs its key here at the same place.
const std::vector<std::string> kAllTypes{"userAccess", "userAndDriveManagement", "usbActivity", "fileActivity",
                                         "iscsi", "storagePool", "drive", "hotSpare", "ssdCache", "backups",
                                         "snapshots", "sharedLinks", "fileServices", "driveEncryption", "fanMode",
                                         "directoryIntegration", "diskEnclosure", "scrubbing"};

TEST(LogDefinitions, WithoutAScopeEverythingIsListed) {
  // ParseLogScope compares exact text, so "Flow" with a capital is as unknown as "bogus", and both
  // end at kAll just as the empty text does.
  for (std::string_view scope : {"", "all", "bogus", "Flow"}) {
    const auto a = LogDefinitions(ParseLogScope(scope), {});
    EXPECT_EQ(Keys(a.at("types")), kAllTypes) << scope;
    EXPECT_EQ(a.at("types").at("fanMode"), "Fan Mode");
    EXPECT_EQ(a.at("types").at("scrubbing"), "Data Scrubbing");
    EXPECT_EQ(a.at("categories"), json::parse(R"({"activity": "Activity", "storage": "Storage", "settings": "Settings"})"));
    EXPECT_EQ(Keys(a.at("categoryTypes")), (std::vector<std::string>{"activity", "storage", "settings"}));
    // The three category lists split the full type list without overlap: 5 activity, 6 storage and
    // 7 settings types make the 18 of kAllTypes.
    EXPECT_EQ(Texts(a.at("categoryTypes").at("activity")),
              (std::vector<std::string>{"userAccess", "userAndDriveManagement", "usbActivity", "fileActivity", "iscsi"}));
    EXPECT_EQ(Texts(a.at("categoryTypes").at("storage")),
              (std::vector<std::string>{"storagePool", "drive", "hotSpare", "ssdCache", "diskEnclosure", "scrubbing"}));
    EXPECT_EQ(Texts(a.at("categoryTypes").at("settings")),
              (std::vector<std::string>{"backups", "snapshots", "sharedLinks", "fileServices", "driveEncryption",
                                        "fanMode", "directoryIntegration"}));
    EXPECT_EQ(a.at("panelLabels").at("targetUser"), "Target User");
    EXPECT_EQ(a.at("panelLabels").at("performedBy"), "Performed By");
    EXPECT_FALSE(a.at("panelLabels").as_object().contains("unspecified"));
  }
  const auto a = LogDefinitions(LogScope::kAll, {});
  // The event key carries a version suffix that the general name "RsyncEnabled" lacks. The texts
  // keep "{user}" as a placeholder; the definitions hold templates, not filled-in messages.
  EXPECT_EQ(a.at("events").at("RsyncEnabledV1"),
            json::parse(R"({"title": "Rsync Enabled", "description": "Rsync was enabled by {user}.",
                            "panels": [{"name": "performedBy", "description": "{user}"}]})"));
  const auto names = GeneralNames(a);
  EXPECT_TRUE(Has(names, "RsyncEnabled"));
  EXPECT_TRUE(Has(names, "LunCreated"));
  EXPECT_TRUE(Has(names, "UsbPermissionUpdated"));
  // Each general name is listed once, with the title of its first event.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
  // The title is checked only when the name turns up in the loop; the Has check above is what
  // guarantees that it does.
  for (const auto& g : a.at("generalEventNames").as_array()) {
    if (g.at("name") == "RsyncEnabled") {
      EXPECT_EQ(g.at("title"), "Rsync Enabled");
    }
  }
}

TEST(LogDefinitions, TheFlowScopeKeepsItsTypesNamesAndTheirCategories) {
  const auto a = LogDefinitions(LogScope::kFlow, {});
  EXPECT_EQ(Keys(a.at("types")),
            (std::vector<std::string>{"fileActivity", "storagePool", "backups", "snapshots", "sharedLinks"}));
  // The category's own list is narrowed too: of the seven settings types only the three of the
  // flow scope remain.
  EXPECT_EQ(Texts(a.at("categoryTypes").at("settings")), (std::vector<std::string>{"backups", "snapshots", "sharedLinks"}));
  // The categories are those of the kept events, with their own type lists.
  EXPECT_EQ(Keys(a.at("categories")), Keys(a.at("categoryTypes")));
  const auto& events = a.at("events").as_object();
  EXPECT_TRUE(events.contains("SnapshotRestoredV1"));
  EXPECT_FALSE(events.contains("RsyncEnabledV1"));
  EXPECT_FALSE(events.contains("LunCreatedV1"));
  const auto names = GeneralNames(a);
  EXPECT_TRUE(Has(names, "SnapshotRestored"));
  // Snapshots are a flow type, yet "SnapshotCreated" is not in kFlowNames, so the general names
  // must be narrowed by name and not by type alone.
  EXPECT_FALSE(Has(names, "SnapshotCreated"));
  // This proves one direction only: each name in the answer belongs to the scope. A scope name
  // absent from the answer would not fail here.
  for (const auto& n : names) {
    const auto flow = ScopeGeneralEventNames(LogScope::kFlow);
    EXPECT_NE(std::find(flow.begin(), flow.end(), n), flow.end()) << n;
  }
  EXPECT_TRUE(a.at("categories").as_object().contains("settings"));
  EXPECT_TRUE(a.at("categories").as_object().contains("storage"));
  EXPECT_TRUE(a.at("categories").as_object().contains("activity"));  // the file-activity events
}

TEST(LogDefinitions, HardwareTheConsoleLacksLeavesTheFilterListsOnly) {
  // The second argument lists the features the console lacks, not those it has, so an empty list
  // means complete hardware.
  const std::vector<HardwareFeature> no_iscsi{HardwareFeature::kISCSI};
  const auto a = LogDefinitions(LogScope::kAudit, no_iscsi);
  EXPECT_TRUE(a.at("types").as_object().contains("iscsi"));
  const auto activity = Texts(a.at("categoryTypes").at("activity"));
  EXPECT_FALSE(Has(activity, "iscsi"));
  EXPECT_TRUE(Has(activity, "userAccess"));
  const auto names = GeneralNames(a);
  // All four names are in kAuditNames, so the scope would keep them and their absence comes from
  // the missing iSCSI feature. The types and events maps still hold the iSCSI entries.
  for (std::string_view gone : {"LunCreated", "LunRemoved", "HostGroupCreated", "HostGroupDisabled"}) {
    EXPECT_FALSE(Has(names, gone)) << gone;
  }
  EXPECT_TRUE(Has(names, "UsbPermissionUpdated"));
  EXPECT_TRUE(a.at("events").as_object().contains("LunCreatedV1"));
  EXPECT_TRUE(a.at("events").as_object().contains("HostGroupCreatedV1"));

  // With nothing known about the hardware every feature is missing.
  std::vector<HardwareFeature> all;
  // Builds the full list by casting 0 up to the count minus one, which relies on the enumerators
  // being numbered from 0 without gaps.
  for (int f = 0; f < features::kHardwareFeatureCount; ++f) all.push_back(static_cast<HardwareFeature>(f));
  const auto b = LogDefinitions(LogScope::kAll, all);
  EXPECT_EQ(Keys(b.at("types")), kAllTypes);
  // Activity drops from five types to three, without usbActivity and iscsi; storage drops from six
  // to three, without hotSpare, ssdCache and diskEnclosure. The types map above stays complete.
  EXPECT_EQ(Texts(b.at("categoryTypes").at("activity")),
            (std::vector<std::string>{"userAccess", "userAndDriveManagement", "fileActivity"}));
  EXPECT_EQ(Texts(b.at("categoryTypes").at("storage")), (std::vector<std::string>{"storagePool", "drive", "scrubbing"}));
  const auto left = GeneralNames(b);
  for (std::string_view gone : {"UsbPermissionUpdated", "GlobalHotSpareAssigned", "DiskEnclosureConnected",
                                "StoragePoolUpdatedRaidType", "DriveReplaced", "SharedWormDriveDuplicated",
                                "SSDCacheRemoved", "LunCreated"}) {
    EXPECT_FALSE(Has(left, gone)) << gone;
  }
  EXPECT_TRUE(Has(left, "RsyncEnabled"));
}

TEST(LogDefinitions, TheRouteAnswersTheScopeAndAsksTheHardwareEachTime) {
  auto deps = std::make_shared<Deps>();
  deps->log = pellix::logger::Discard();
  auto v2 = std::make_shared<V2Deps>();
  // Fills only callbacks that are still empty and does not touch unsupported_hardware, so the
  // first request below runs with that one unset.
  systemapitest::QuietCollaborators(*v2);
  auto engine = std::make_shared<tree::Engine>();
  const auto handlers = V2Handlers(deps, v2);
  // The handler is looked up by its group and operation name; at() throws if no such handler is
  // registered, which fails the test before any request is sent.
  engine->AddRoute("GET", "/api/v2/systems/log-definitions", {}, handlers.at({"system", "getSystemLogDefinitions"}));
  auto get = [&](std::string target) {
    auto req = pellix::http::httptest::NewRequest("GET", target, "");
    pellix::http::httptest::ResponseRecorder w;
    engine->AsHandler()(w, req);
    EXPECT_EQ(w.code(), 200);
    return json::parse(w.body()).as_object();
  };
  // Unset, the console's hardware counts as unknown: every feature is missing.
  auto a = get("/api/v2/systems/log-definitions?scope=audit");
  // Eleven is the size of kAuditTypes. Missing hardware does not shorten the types map, only the
  // list checked next.
  EXPECT_EQ(Keys(a.at("types")).size(), 11u);
  EXPECT_FALSE(Has(Texts(a.at("categoryTypes").at("activity")), "usbActivity"));
  // Set after the handlers were built and after one request was answered. The next answer can show
  // usbActivity only if the handler reads the callback through the shared V2Deps on each request;
  // a result kept from the first request would fail here.
  v2->unsupported_hardware = [] { return std::vector<HardwareFeature>{}; };
  a = get("/api/v2/systems/log-definitions?scope=audit");
  EXPECT_TRUE(Has(Texts(a.at("categoryTypes").at("activity")), "usbActivity"));
  EXPECT_EQ(Keys(get("/api/v2/systems/log-definitions?scope=").at("types")), kAllTypes);
}

}  // namespace
}  // namespace tavix::api::systemapi
