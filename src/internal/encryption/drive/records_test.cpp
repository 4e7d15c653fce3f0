#include "internal/encryption/drive/records.h"

#include <gtest/gtest.h>

#include "internal/encryption/drive/fakes_test.h"
#include "pellix/logger/logger.h"

namespace tavix::encryption::drive {
namespace {

using testing::EncryptionDBTest;
using testing::FakeEncryptor;
using testing::S;
using model::PersonalDriveEncryption;
using model::SharedDriveEncryption;

TEST(StatusTransitionTest, TableOfStoredAndRequestedStatuses) {
  const pellix::Sentinel* const ok = nullptr;
  struct Case {
    std::string_view from, to;
    const pellix::Sentinel* want;
  } cases[] = {
      {"unencrypted", "unencrypted", &kErrInvalidStatusTransition},
      {"unencrypted", "encrypting", ok},
      {"unencrypted", "encrypted", &kErrInvalidStatusTransition},
      {"unencrypted", "decrypting", &kErrDecryptedAlready},
      {"encrypting", "unencrypted", ok},
      {"encrypting", "encrypting", &kErrInvalidStatusTransition},
      {"encrypting", "encrypted", ok},
      {"encrypting", "decrypting", &kErrInvalidStatusTransition},
      {"encrypted", "unencrypted", &kErrInvalidStatusTransition},
      {"encrypted", "encrypting", &kErrEncryptedAlready},
      {"encrypted", "encrypted", &kErrInvalidStatusTransition},
      {"encrypted", "decrypting", ok},
      {"decrypting", "unencrypted", ok},
      {"decrypting", "encrypting", &kErrInvalidStatusTransition},
      {"decrypting", "encrypted", ok},
      {"decrypting", "decrypting", &kErrInvalidStatusTransition},
      {"unknown", "encrypting", ok},
      {"unknown", "decrypting", ok},
      {"", "decrypting", ok},
  };
  for (const auto& c : cases) {
    auto st = CheckStatusTransition(c.from, c.to);
    if (c.want == nullptr) {
      EXPECT_TRUE(st) << c.from << " -> " << c.to;
    } else {
      ASSERT_FALSE(st) << c.from << " -> " << c.to;
      EXPECT_TRUE(pellix::Is(st.error(), *c.want)) << c.from << " -> " << c.to << ": " << st.error().message();
    }
  }
  auto st = CheckStatusTransition("encrypting", "encrypting");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "invalid status transition: encrypting to encrypting");
}

PersonalDriveEncryption P(const std::string& id, std::string status, std::string code = "") {
  PersonalDriveEncryption r;
  r.policy_id = id;
  r.status = std::move(status);
  r.error.code = std::move(code);
  return r;
}
SharedDriveEncryption Sh(const std::string& id, std::string status) {
  SharedDriveEncryption r;
  r.shared_drive_id = id;
  r.status = std::move(status);
  return r;
}

TEST(RecordMergeTest, MissingPersonalRecordIsUnencryptedAndMissingSharedRecordTakesAnything) {
  auto enc = MergePersonalDriveEncryptions({}, {P("a", "encrypting")});
  ASSERT_TRUE(enc);
  ASSERT_EQ(enc->size(), 1u);
  auto dec = MergePersonalDriveEncryptions({}, {P("a", "decrypting")});
  ASSERT_FALSE(dec);
  EXPECT_TRUE(pellix::Is(dec.error(), kErrDecryptedAlready));

  auto shared = MergeSharedDriveEncryptions({}, {Sh("s", "decrypting")});
  ASSERT_TRUE(shared);
  ASSERT_EQ(shared->size(), 1u);
  EXPECT_EQ(shared->front().status, "decrypting");
}

TEST(RecordMergeTest, KeepsOtherStoredRecordsAndStopsAtTheFirstRefusal) {
  auto merged = MergePersonalDriveEncryptions({P("a", "encrypted", "E_X"), P("b", "unencrypted", "E_INTERNAL")},
                                              {P("b", "encrypting")});
  ASSERT_TRUE(merged);
  ASSERT_EQ(merged->size(), 2u);
  for (const auto& r : *merged) {
    if (r.policy_id == "a") {
      EXPECT_EQ(r.error.code, "E_X");  // the other record with its own values
    }
    if (r.policy_id == "b") {
      EXPECT_EQ(r.status, "encrypting");
      EXPECT_EQ(r.error.code, "");  // a request clears the drive's last error
    }
  }
  auto refused = MergePersonalDriveEncryptions({P("a", "encrypted")}, {P("b", "encrypting"), P("a", "encrypting")});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(pellix::Is(refused.error(), kErrEncryptedAlready));
}

class EncryptionRecordsTest : public EncryptionDBTest {
 protected:
  pellix::logger::LoggerPtr log_ = pellix::logger::Discard();
};

TEST_F(EncryptionRecordsTest, FullUpsertReplacesTheErrorAndStatusOnlyUpsertKeepsIt) {
  auto failed = P(S(ann_), "unencrypted", "E_FILENAME_TOO_LONG");
  failed.error.metadata.value = boost::json::object{{"errFileCnt", 2}};
  ASSERT_TRUE(UpsertDriveEncryptions(ctx_, *Db(), {failed}, {Sh(S(team_), "encrypted")}));
  EXPECT_EQ(Personal(), (std::set<std::string>{Row(ann_, "unencrypted", "E_FILENAME_TOO_LONG", R"({"errFileCnt": 2})")}));

  // The encryptor's view changes the status only; a drive without a record gets one.
  ASSERT_TRUE(UpsertDriveEncryptionsStatus(ctx_, *Db(), {P(S(ann_), "encrypted"), P(S(bob_), "encrypted")}, {}));
  EXPECT_EQ(Personal(), (std::set<std::string>{Row(ann_, "encrypted", "E_FILENAME_TOO_LONG", R"({"errFileCnt": 2})"),
                                               Row(bob_, "encrypted")}));

  // A final record replaces status, code and details; still one row per drive.
  ASSERT_TRUE(UpdatePersonalDriveEncryption(ctx_, *Db(), "encrypted", {}, ann_));
  ASSERT_TRUE(UpdateSharedDriveEncryption(ctx_, *Db(), "encrypted", {.code = "E_INTERNAL", .metadata = {}}, team_));
  EXPECT_EQ(Personal(), (std::set<std::string>{Row(ann_, "encrypted"), Row(bob_, "encrypted")}));
  EXPECT_EQ(Shared(), (std::set<std::string>{Row(team_, "encrypted", "E_INTERNAL")}));
}

TEST_F(EncryptionRecordsTest, QueriesFilterByStatusAndPool) {
  ASSERT_TRUE(UpsertDriveEncryptions(ctx_, *Db(), {P(S(ann_), "encrypted"), P(S(bob_), "unencrypted")},
                                     {Sh(S(team_), "decrypting"), Sh(S(far_), "encrypting")}));
  auto ids = [](const DriveEncryptions& d) {
    std::set<std::string> out;
    for (const auto& r : d.personal) out.insert(r.policy_id);
    for (const auto& r : d.shared) out.insert(r.shared_drive_id);
    return out;
  };
  struct Case {
    std::string name;
    GetDriveEncryptionsConfig cfg;
    std::set<std::string> want;
  } cases[] = {
      {"all", {}, {S(ann_), S(bob_), S(team_), S(far_)}},
      {"protected", {.with_protected = true}, {S(ann_), S(team_), S(far_)}},
      {"unencrypted", {.with_unencrypted = true}, {S(bob_)}},
      {"encrypting", {.with_encrypting = true}, {S(far_)}},
      {"decrypting", {.with_decrypting = true}, {S(team_)}},
      {"pool", {.with_storage_pool_id = std::string(kPool)}, {S(ann_), S(bob_), S(team_)}},
      {"pool and protected", {.with_protected = true, .with_storage_pool_id = std::string(kPool)}, {S(ann_), S(team_)}},
      {"other pool", {.with_storage_pool_id = std::string(kOtherPool)}, {S(far_)}},
  };
  for (const auto& c : cases) {
    auto got = QueryDriveEncryptions(ctx_, *Db(), c.cfg);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(ids(*got), c.want) << c.name;
  }
}

TEST_F(EncryptionRecordsTest, ReconciliationMapsDriveFoldersToRecordsAndSkipsUnknownFolders) {
  FakeEncryptor enc;
  const std::string stray = srv_ + "/stray-dir";
  enc.view[std::string(kPool)] = {{AnnDir(), "encrypted"}, {BobDir(), "unencrypted"}, {TeamDir(), "decrypting"},
                                  {stray, "encrypted"}};
  enc.view[std::string(kOtherPool)] = {{FarDir(), "encrypting"}};
  testing::LogLines log;
  GetDriveEncryptionsConfig cfg{.with_storage_pool_id = std::string(kPool)};
  auto got = GetDriveEncryptionsFromEncryptor(ctx_, *Db(), enc, log.logger, cfg);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->personal.size(), 2u);
  EXPECT_EQ(got->personal[0].policy_id, S(ann_));
  EXPECT_EQ(got->personal[0].status, "encrypted");
  EXPECT_EQ(got->personal[1].policy_id, S(bob_));
  ASSERT_EQ(got->shared.size(), 1u);
  EXPECT_EQ(got->shared[0].shared_drive_id, S(team_));
  EXPECT_TRUE(log.Contains("there is a drive " + stray + " in storage but not record in db"));

  cfg.with_protected = true;
  got = GetDriveEncryptionsFromEncryptor(ctx_, *Db(), enc, log.logger, cfg);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->personal.size(), 1u);
  EXPECT_EQ(got->personal[0].policy_id, S(ann_));

  auto all = GetDriveEncryptionsFromEncryptor(ctx_, *Db(), enc, log.logger, {.with_encrypting = true});
  ASSERT_TRUE(all);
  ASSERT_EQ(all->shared.size(), 1u);
  EXPECT_EQ(all->shared[0].shared_drive_id, S(far_));

  enc.view.clear();
  Exec("INSERT INTO policies (id, name, type, enable, quota, storage_pool_id) VALUES ($1::uuid, '', 'personal', "
       "true, 1, $2)",
       S(tvorm::NewUuid()), std::string(kPool));
  auto unresolved = GetDriveEncryptionsFromEncryptor(ctx_, *Db(), enc, log.logger, {.with_storage_pool_id = std::string(kPool)});
  ASSERT_FALSE(unresolved);
  EXPECT_TRUE(unresolved.error().message().starts_with("get personal drive path helper map failed: "))
      << unresolved.error().message();
}

TEST_F(EncryptionRecordsTest, ProtectedDrivesComeFromRecordsAndEncryptorEachOnce) {
  FakeEncryptor enc;
  ASSERT_TRUE(UpsertDriveEncryptions(ctx_, *Db(), {P(S(ann_), "encrypted"), P(S(bob_), "unencrypted")},
                                     {Sh(S(far_), "encrypted")}));
  // The records say bob is plain, the disk says encrypted; ann is protected in both.
  enc.view[std::string(kPool)] = {{AnnDir(), "encrypted"}, {BobDir(), "encrypted"}, {TeamDir(), "unencrypted"}};
  auto got = GetProtectedDriveIDs(ctx_, *Db(), enc, pellix::logger::Discard(), std::string(kPool));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->storage_profile_ids, (std::vector<Uuid>{ann_, bob_}));
  EXPECT_TRUE(got->shared_drive_ids.empty());  // far is on the other pool, team is plain
}

TEST_F(EncryptionRecordsTest, ClearingErrorsKeepsStatusesAndRows) {
  auto meta = P(S(ann_), "unencrypted", "E_FILENAME_TOO_LONG");
  meta.error.metadata.value = boost::json::object{{"errFileCnt", 3}};
  ASSERT_TRUE(UpsertDriveEncryptions(ctx_, *Db(), {meta, P(S(bob_), "encrypted", "E_INTERNAL")},
                                     {Sh(S(team_), "unencrypted")}));
  Exec("UPDATE shared_drive_encryptions SET error_code = 'E_INTERNAL'");

  ASSERT_TRUE(ClearDriveEncryptionErrors(ctx_, *Db(), false, {}, {}));  // empty lists: nothing changes
  EXPECT_EQ(Personal().size(), 2u);
  EXPECT_TRUE(Personal().contains(Row(ann_, "unencrypted", "E_FILENAME_TOO_LONG", R"({"errFileCnt": 3})")));

  ASSERT_TRUE(ClearDriveEncryptionErrors(ctx_, *Db(), false, {ann_}, {}));
  EXPECT_EQ(Personal(), (std::set<std::string>{Row(ann_, "unencrypted"), Row(bob_, "encrypted", "E_INTERNAL")}));
  EXPECT_EQ(Shared(), (std::set<std::string>{Row(team_, "unencrypted", "E_INTERNAL")}));

  ASSERT_TRUE(ClearDriveEncryptionErrors(ctx_, *Db(), true, {}, {}));
  EXPECT_EQ(Personal(), (std::set<std::string>{Row(ann_, "unencrypted"), Row(bob_, "encrypted")}));
  EXPECT_EQ(Shared(), (std::set<std::string>{Row(team_, "unencrypted")}));
}

TEST_F(EncryptionRecordsTest, DeletingAPersonalRecordOnTheCallersTransaction) {
  ASSERT_TRUE(UpsertDriveEncryptions(ctx_, *Db(), {P(S(ann_), "encrypted"), P(S(bob_), "encrypted")}, {}));
  ASSERT_TRUE(Db()->WithTx(ctx_, [&](pellix::database::Tx& tx) -> pellix::Status {
    PX_TRY(DeletePersonalDriveEncryption(tx, ann_));
    return DeletePersonalDriveEncryption(tx, tvorm::NewUuid());  // a missing record is no error
  }));
  EXPECT_EQ(Personal(), (std::set<std::string>{Row(bob_, "encrypted")}));
}

}  // namespace
}  // namespace tavix::encryption::drive
