/*
 * Pins down the exact JSON of the task and backup-state metadata, the checks made when that JSON
 * is read back, and when a metadata object is uploaded, replaced or deleted. The body tests fill
 * plain structs, build a body and compare its serialized text, so field names, field order and
 * omitted fields all count. The parse tests go the other way and end with a round trip of a built
 * body. The store tests run against a MemStore, whose call counts and injected failures show which
 * requests a sync made.
 */
#include "pkg/protect/m365backup/cloudcopy/cloudmeta/metadata.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>
#include <boost/uuid/string_generator.hpp>

#include "internal/xqsbackup/memstore_test.h"
#include "pellix/testing/matchers.h"

namespace tavix::m365backup::cloudmeta {
namespace {

using pellix::testing::ErrorIs;
using pellix::testing::IsOk;
using pellix::testing::IsOkAndHolds;

const Uuid kTask = boost::uuids::string_generator()("0b9c1f6e-2a44-4c1b-9a51-3f2e8d7c6b5a");
const Uuid kCreator = boost::uuids::string_generator()("11111111-2222-3333-4444-555555555555");

// The extra 250000 microseconds put a fraction on every test time. At(2, 0, 0) is 02:00:00.25, yet
// the expected text is "2026-03-01T02:00:00Z", so the tests also prove that fractions are dropped.
Time At(int h, int m, int s) {
  using namespace std::chrono;
  return time_point_cast<microseconds>(sys_days{year{2026} / 3 / 1} + hours(h) + minutes(m) + seconds(s)) +
         microseconds(250000);
}

// Serializes without whitespace and in the order the fields were inserted, so reordering fields in
// a conversion breaks the expected strings even though the JSON means the same.
std::string Text(const auto& v) { return boost::json::serialize(boost::json::value_from(v)); }

// Schedule and retention policy are left out entirely when unset, while empty services, false
// flags and an unset creator are still written, as [], false and "". The tenant name comes from
// the application, not from the task.
TEST(TaskBody, BareTask) {
  M365BackupTask task;
  task.id = kTask;
  task.name = "daily";
  task.tenant_id = "t1";
  task.storage_pool_id = "pool1";
  M365Application app;
  app.tenant_name = "Contoso";
  EXPECT_EQ(Text(BuildTaskBody(task, app)),
            R"({"id":"0b9c1f6e-2a44-4c1b-9a51-3f2e8d7c6b5a","name":"daily","tenant_id":"t1","tenant_name":"Contoso",)"
            R"("storage_pool_id":"pool1","services":[],"immutability_enabled":false,"auto_enable_new_users":false,)"
            R"("cloud_backup_enabled":false,"created_by_user_id":""})");
}

// Services keep the order given, [2,1], and are not sorted. The weekly schedule sets time to 0
// next to a window, and the expected text has only the window. A keep_days of 0 is written all the
// same, so zero does not count as unset there.
TEST(TaskBody, FullTask) {
  M365BackupTask task;
  task.id = kTask;
  task.name = "n";
  task.tenant_id = "t1";
  task.storage_pool_id = "p";
  task.services.items = {2, 1};
  task.schedule = Schedule{.type = "weekly", .days = {1, 3}, .time = {0},
                           .time_window = ScheduleWindow{{60}, {600}, {30}}};
  task.retention_policy = RetentionPolicy{.keep_count = 5, .keep_days = 0, .gfs = GFSPolicy{1, 2, 3, 4}};
  task.immutability_enabled = true;
  task.auto_enable_new_users = true;
  task.cloud_backup_enabled = true;
  task.created_by_user_id = kCreator;
  EXPECT_EQ(Text(BuildTaskBody(task, M365Application{})),
            R"({"id":"0b9c1f6e-2a44-4c1b-9a51-3f2e8d7c6b5a","name":"n","tenant_id":"t1","tenant_name":"",)"
            R"("storage_pool_id":"p","services":[2,1],)"
            R"("schedule":{"type":"weekly","days":[1,3],"time_window":{"start":60,"end":600,"interval":30}},)"
            R"("retention_policy":{"keep_count":5,"keep_days":0,"gfs":{"days":1,"weeks":2,"months":3,"years":4}},)"
            R"("immutability_enabled":true,"auto_enable_new_users":true,"cloud_backup_enabled":true,)"
            R"("created_by_user_id":"11111111-2222-3333-4444-555555555555"})");

  // The opposite shape on the same task: with no days, window or gfs these keys vanish, and the
  // time appears as the bare number 90. The substring spans both objects, so an extra key inside
  // either one would fail the match.
  task.schedule = Schedule{.type = "daily", .days = {}, .time = {90}};
  task.retention_policy = RetentionPolicy{.keep_count = 3, .keep_days = 7};
  EXPECT_THAT(Text(BuildTaskBody(task, M365Application{})),
              ::testing::HasSubstr(R"("schedule":{"type":"daily","time":90},"retention_policy":{"keep_count":3,"keep_days":7},)"));
}

// The order of precedence matters here: a set data_deleting_at beats any status, then the status
// decides, and for a succeeded copy only the code "cancelled" changes the outcome. No state and an
// idle state look alike and carry no time. A failure without a code is reported as "internal", so
// a failed status has an error code in each case.
TEST(StateBody, StatusFromTheCloudCopyState) {
  struct Case {
    std::string name;
    std::optional<CloudBackupState> state;
    XQSStatus want;
  };
  CloudBackupState base;
  base.updated_at = At(2, 0, 0);
  // Each state starts from the same updated_at of 02:00:00, and deletion alone adds 03:04:05, so
  // the expected time tells which of the two fields was used.
  auto with = [&](Status s, std::string code = "", bool deleting = false) {
    CloudBackupState c = base;
    c.status = s;
    c.last_error = BackupErrorCode(std::move(code));
    if (deleting) c.data_deleting_at = At(3, 4, 5);
    return c;
  };
  const std::string t = "2026-03-01T02:00:00Z";
  const std::vector<Case> cases{
      {"none", std::nullopt, {"noBackupYet", "", ""}},
      {"idle", with(Status::kIdle), {"noBackupYet", "", ""}},
      {"in progress", with(Status::kInProgress), {"inProgress", "", t}},
      {"resumed", with(Status::kWaitingResume), {"inProgress", "", t}},
      {"cancelled", with(Status::kSucceeded, "cancelled"), {"cancelled", "", t}},
      {"succeeded", with(Status::kSucceeded), {"success", "", t}},
      {"succeeded other code", with(Status::kSucceeded, "throttled"), {"success", "", t}},
      {"failed", with(Status::kFailed, "xqsQuotaExceeded"), {"failed", "xqsQuotaExceeded", t}},
      {"failed without code", with(Status::kFailed), {"failed", "internal", t}},
      {"deleting wins", with(Status::kFailed, "internal", true), {"dataDeleting", "", "2026-03-01T03:04:05Z"}},
  };
  // A null pointer stands for a user-service that has no cloud-copy state.
  for (const auto& c : cases) EXPECT_EQ(XQSStatusOf(c.state ? &*c.state : nullptr), c.want) << c.name;
}

// Service and entity type are not set at first, so the expected "drive" and "user" come from the
// defaults of BackupState. The quotes in the display name check that JSON escaping is applied.
TEST(StateBody, Bytes) {
  BackupState st;
  st.task_id = kTask;
  st.entity_id = "u1";
  st.enabled = true;
  st.latest_version = 15;
  User user;
  user.user_principal_name = "a@b.c";
  user.display_name = "A \"B\"";
  CloudBackupState cs;
  cs.status = Status::kFailed;
  cs.updated_at = At(2, 0, 0);
  EXPECT_EQ(Text(BuildStateBody(&user, &cs, st)),
            R"({"task_id":"0b9c1f6e-2a44-4c1b-9a51-3f2e8d7c6b5a","entity_type":"user","entity_id":"u1",)"
            R"("service":"drive","enabled":true,"latest_version":15,)"
            R"("user":{"user_principal_name":"a@b.c","display_name":"A \"B\"","deleted":false},)"
            R"("xqs_backup_status":{"status":"failed","error_code":"internal","time":"2026-03-01T02:00:00Z"}})");
  // With a null user the "user" object is dropped, but a null cloud state still yields an
  // xqs_backup_status. That object then holds only its status, because an empty error code and an
  // empty time are omitted.
  st.service = M365Service::kMailbox;
  EXPECT_EQ(Text(BuildStateBody(nullptr, nullptr, st)),
            R"({"task_id":"0b9c1f6e-2a44-4c1b-9a51-3f2e8d7c6b5a","entity_type":"user","entity_id":"u1",)"
            R"("service":"mailbox","enabled":true,"latest_version":15,"xqs_backup_status":{"status":"noBackupYet"}})");
}

// Reading the service back is an exact, case-sensitive match on the written names: "Drive" and
// "onedrive" give no value rather than falling back to a default service.
TEST(StateBody, ServiceNamed) {
  const std::vector<std::pair<std::string, std::optional<M365Service>>> cases = {
      {"drive", M365Service::kDrive},       {"mailbox", M365Service::kMailbox}, {"sharepoint", M365Service::kSharePoint},
      {"teams", M365Service::kTeams},       {"Drive", std::nullopt},            {"onedrive", std::nullopt},
      {"", std::nullopt},                   {"unknown(1)", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    CloudMetadataStateBody b;
    b.service = text;
    EXPECT_EQ(StateService(b), want) << text;
  }
}

// The checks run in the order id, tenant_id, services, and the first one that fails names the
// error: {"services":[]} lacks all three and reports the id. Missing and empty services are
// treated alike. Unknown fields are accepted, and an id such as "x" passes because it is not
// checked to be a UUID.
TEST(ParseTaskMetadata, Checks) {
  struct Case {
    std::string body;
    std::string want_error;  // empty: parses
  };
  const std::vector<Case> cases{
      {R"({"id":"x","tenant_id":"t","services":[1]})", ""},
      {R"({"id":"x","tenant_id":"t","services":[1],"unknown":{"a":1}})", ""},
      {R"({"tenant_id":"t","services":[1]})", "invalid cloud metadata: task metadata missing id"},
      {R"({"services":[]})", "invalid cloud metadata: task metadata missing id"},
      {R"({"id":"x","services":[]})", "invalid cloud metadata: task metadata missing tenant_id"},
      {R"({"id":"x","tenant_id":"t"})", "invalid cloud metadata: task metadata has empty services"},
      {R"({"id":"x","tenant_id":"t","services":[]})", "invalid cloud metadata: task metadata has empty services"},
  };
  for (const auto& c : cases) {
    auto got = ParseCloudTaskMetadata(c.body);
    if (c.want_error.empty()) {
      EXPECT_THAT(got, IsOk()) << c.body;
      continue;
    }
    // ASSERT rather than EXPECT, since the next line reads the error, which a successful result
    // does not have.
    ASSERT_FALSE(got) << c.body;
    EXPECT_EQ(got.error().message(), c.want_error) << c.body;
    EXPECT_THAT(got, ErrorIs(kErrInvalidCloudMetadata));
  }
  // Malformed JSON and a field of the wrong type must fail too, but neither the text nor the kind
  // of that error is fixed here.
  EXPECT_FALSE(ParseCloudTaskMetadata("{"));
  EXPECT_FALSE(ParseCloudTaskMetadata(R"({"id":5})"));
}

// The parsed struct must equal the built one, including a gfs whose weeks, months and years are 0
// and a schedule that has a time but no window. A field that is written but not read back, or the
// reverse, shows up here once it is set.
TEST(ParseTaskMetadata, RoundTrip) {
  M365BackupTask task;
  task.id = kTask;
  task.tenant_id = "t1";
  task.services.items = {1};
  task.schedule = Schedule{.type = "weekly", .days = {1, 3}, .time = {15}};
  task.retention_policy = RetentionPolicy{.keep_count = 5, .gfs = GFSPolicy{1, 0, 0, 0}};
  auto body = BuildTaskBody(task, M365Application{});
  EXPECT_THAT(ParseCloudTaskMetadata(Text(body)), IsOkAndHolds(body));
}

// Any one of the three identifying fields being absent gives the same message, which lists all
// three, so the message does not tell which one was missing.
TEST(ParseStateMetadata, Checks) {
  const std::string missing = "invalid cloud metadata: backup-state metadata missing entity_type/entity_id/service";
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"({"entity_type":"user","entity_id":"u","service":"drive","extra":1})", ""},
      {R"({"entity_id":"u","service":"drive"})", missing},
      {R"({"entity_type":"user","service":"drive"})", missing},
      {R"({"entity_type":"user","entity_id":"u"})", missing},
  };
  for (const auto& [body, want] : cases) {
    auto got = ParseCloudBackupStateMetadata(body);
    if (want.empty()) {
      EXPECT_THAT(got, IsOk()) << body;
    } else {
      ASSERT_FALSE(got) << body;
      EXPECT_EQ(got.error().message(), want);
    }
  }
  // Round trip of a state body with a successful copy and no user, the case where the optional
  // "user" object is absent.
  BackupState st;
  st.task_id = kTask;
  st.entity_id = "u1";
  st.latest_version = 3;
  CloudBackupState cs;
  cs.status = Status::kSucceeded;
  auto body = BuildStateBody(nullptr, &cs, st);
  EXPECT_THAT(ParseCloudBackupStateMetadata(Text(body)), IsOkAndHolds(body));
}

// ---- Writing -------------------------------------------------------------------------

class MetadataStoreTest : public ::testing::Test {
 protected:
  pellix::Context ctx = pellix::Context::Background();
  std::shared_ptr<xqsbackup::testing::MemStore> store = std::make_shared<xqsbackup::testing::MemStore>();
  // The same task, user and service as in state_key below and in DisabledBody, so that records,
  // object and body all concern one user-service.
  XQSKeyBuilder keys{kTask, EntityType::kUser, "u1", M365Service::kDrive};
  std::string state_key = *MetadataTaskBackupStateKey(kTask, EntityType::kUser, "u1", M365Service::kDrive);
  // Must stay declared after keys, because members are initialized in declaration order and this
  // one calls into it.
  std::string prefix = *keys.SnapshotVersionsPrefix();
};

// The digest of the serialized body is kept in the object's "content-sha256" metadata. Each sync
// stats the object first and uploads only when the digest differs, hence two stats but one upload
// for two equal bodies.
TEST_F(MetadataStoreTest, SameBodyIsUploadedOnce) {
  // Boost.JSON reads a list made up of string-and-value pairs as an object, so this is {"a":1} and
  // not a nested array.
  boost::json::value body = {{"a", 1}};
  ASSERT_THAT(SyncMetadataObject(ctx, *store, "k.json", body), IsOk());
  ASSERT_THAT(SyncMetadataObject(ctx, *store, "k.json", body), IsOk());
  EXPECT_EQ(store->CallCount("Upload"), 1);
  EXPECT_EQ(store->CallCount("StatObject"), 2);
  auto obj = store->Get("k.json");
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->body, R"({"a":1})");
  // echo -n '{"a":1}' | sha256sum
  EXPECT_EQ(obj->meta.at("content-sha256"), "015abd7f5cc57a2dd94b7590f04ad8084273905ee33ec5cebeae62276a97f862");

  // Call counts add up over the whole test, so 2 means exactly one further upload for the changed
  // body.
  ASSERT_THAT(SyncMetadataObject(ctx, *store, "k.json", boost::json::value{{"a", 2}}), IsOk());
  EXPECT_EQ(store->CallCount("Upload"), 2);
  EXPECT_EQ(store->Get("k.json")->body, R"({"a":2})");
}

// The stored bytes are already equal, but without a digest in the metadata the sync cannot tell
// and uploads again.
TEST_F(MetadataStoreTest, ObjectWithoutDigestIsReplaced) {
  store->Put("k.json", R"({"a":1})");
  ASSERT_THAT(SyncMetadataObject(ctx, *store, "k.json", boost::json::value{{"a", 1}}), IsOk());
  EXPECT_EQ(store->CallCount("Upload"), 1);
}

TEST_F(MetadataStoreTest, FailuresNameTheKey) {
  store->fail.emplace("StatObject", pellix::Error("down"));
  auto st = SyncMetadataObject(ctx, *store, "k.json", boost::json::value{{"a", 1}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "stat k.json: down");
  // The stat comes before the upload, so its failure has to be cleared or the second call would
  // stop there and never reach "upload k.json: full".
  store->fail.clear();
  store->fail.emplace("Upload", pellix::Error("full"));
  st = SyncMetadataObject(ctx, *store, "k.json", boost::json::value{{"a", 1}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "upload k.json: full");
}

// Built with a null cloud state, so the body starts out as "noBackupYet"; the sync is what
// replaces that with a state taken from the snapshots.
CloudMetadataStateBody DisabledBody() {
  BackupState st;
  st.task_id = kTask;
  st.entity_id = "u1";
  return BuildStateBody(nullptr, nullptr, st);
}

// The sync only maintains an object that already exists. Even with the completed version 3 in
// storage, nothing is created.
TEST_F(MetadataStoreTest, NoBackupStateWithoutObjectWritesNothing) {
  store->Put(prefix + "3.json", EncodeCloudSnapshotMeta({.version_id = 3, .status = "completed"}));
  ASSERT_THAT(SyncNoBackupState(ctx, *store, state_key, keys, DisabledBody()), IsOk());
  EXPECT_FALSE(store->Get(state_key));
  EXPECT_EQ(store->CallCount("Upload"), 0);
}

// The object's content plays no part, so "{}" will do; its presence without any snapshot record is
// what leads to the deletion.
TEST_F(MetadataStoreTest, NoBackupStateWithoutSnapshotsDeletesTheObject) {
  store->Put(state_key, "{}");
  ASSERT_THAT(SyncNoBackupState(ctx, *store, state_key, keys, DisabledBody()), IsOk());
  EXPECT_FALSE(store->Get(state_key));
}

// Version 15 must win over version 12. The two differ in status and creation time, so picking 12
// would give "success" at 2026-01-01 instead of the expected values.
TEST_F(MetadataStoreTest, NoBackupStateTakesTheNewestSnapshot) {
  store->Put(state_key, "{}");
  store->Put(prefix + "12.json", EncodeCloudSnapshotMeta({.version_id = 12, .created_at = "2026-01-01T00:00:00Z",
                                                          .status = "completed", .type = "full"}));
  store->Put(prefix + "15.json", EncodeCloudSnapshotMeta({.version_id = 15, .created_at = "2026-03-01T02:00:00Z",
                                                          .status = "in_progress", .type = "incremental"}));
  ASSERT_THAT(SyncNoBackupState(ctx, *store, state_key, keys, DisabledBody()), IsOk());
  auto obj = store->Get(state_key);
  ASSERT_TRUE(obj);
  auto parsed = ParseCloudBackupStateMetadata(obj->body);
  ASSERT_THAT(parsed, IsOk());
  // An unfinished newest record counts as "failed", since no copy is running to complete it in
  // this state. The comparison also covers error_code, which must stay empty.
  EXPECT_EQ(parsed->xqs_backup_status, (XQSStatus{.status = "failed", .time = "2026-03-01T02:00:00Z"}));
}

}  // namespace
}  // namespace tavix::m365backup::cloudmeta
