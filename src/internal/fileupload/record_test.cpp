/*
 * Exercises the JSON form of an upload's info and the repository that keeps it in
 * "file_upload_infos". The JSON checks need no database; the others run on the fixture's Db() and
 * context. What the repository has no call for, such as moving a creation time back or storing a
 * malformed info, is done with SQL of the test's own, and the outcome is then read through the
 * repository or the table. Two tests put a file store over the repository and follow an upload
 * through both its row and its bin file. Each test uses upload ids of its own.
 */
#include "internal/fileupload/record.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/fileupload/quiet_testing.h"
#include "internal/model/modeltest/modeltest.h"
#include "pellix/database/database.h"
#include "pellix/testing/matchers.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/tvorm/orm.h"

namespace tavix::fileupload {
namespace {

using pellix::Context;
using pellix::testing::ErrorIs;

// The values are picked to break a careless conversion: 1 << 40 (1099511627776) does not fit in 32
// bits, the file name holds both a non-ASCII character and quotes to be escaped, and "empty" must
// come back as a key with an empty value, not as a missing key.
FileInfo Sample(std::string id) {
  FileInfo info;
  info.id = std::move(id);
  info.size = 1ll << 40;
  info.offset = 7;
  info.meta_data = {{"upload-name", "n"}, {"filename", "caf\xc3\xa9 \"q\".txt"}, {"empty", ""}};
  info.is_final = true;
  info.partial_uploads = {"p1", "p2"};
  info.storage = {{"binPath", "/v/.tmp/n.bin"}, {"finalPath", "/v/docs/a.txt"}};
  return info;
}

TEST(FileInfoJson, KeepsEveryFieldAndRefusesWhatIsNoObject) {
  // The id holds a percent escape, which must come back as written and not decoded to "a/b".
  FileInfo info = Sample("a%2Fb");
  auto back = FileInfoFromJson(FileInfoToJson(info));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, info);

  // With no partial uploads the key is still written, as null, and reading that null must give the
  // empty list again for the two infos to be equal.
  FileInfo bare;
  bare.size_is_deferred = true;
  boost::json::value v = FileInfoToJson(bare);
  EXPECT_TRUE(v.at("PartialUploads").is_null());
  EXPECT_EQ(FileInfoFromJson(v).value(), bare);

  // Each text is already in compact form, so the parsed value prints as the same text and the
  // expected message can be built from it: 42 gives "failed to unmarshal JSONB value=42". A JSON
  // null is refused too, and does not count as an empty info.
  for (const char* text : {R"("text")", "42", "null", "[1]"}) {
    SCOPED_TRACE(text);
    auto got = FileInfoFromJson(boost::json::parse(text));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), std::string("failed to unmarshal JSONB value=") + text);
  }
  // Being an object is not enough: a member of the wrong type fails the whole conversion. Only the
  // failure is checked here, not its wording.
  auto wrong = FileInfoFromJson(boost::json::parse(R"({"Size":"big"})"));
  EXPECT_FALSE(wrong);
}

class FileUploadInfoTest : public model::modeltest::MigratedTest {
 protected:
  Context ctx_ = Context::Background();
};

TEST_F(FileUploadInfoTest, RecordsRoundTripAndASecondSaveReplacesOnlyTheInfo) {
  auto repo = NewDatabaseInfoRepository(Db());
  FileInfo info = Sample("rt-1");
  ASSERT_TRUE(repo->Save(ctx_, info));
  auto got = repo->Load(ctx_, "rt-1");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, info);

  // A guest upload's origin and the creation time survive a later save of its info.
  ASSERT_TRUE(Db()->Query(ctx_, "UPDATE file_upload_infos SET origin = 'guest', share_link_id = $1, "
                                "created_at = now() - interval '2 days' WHERE id = 'rt-1'",
                          std::string("6f1c2a57-8e0b-4c4e-9d1a-0b6f3c8e2a11")));
  // The changed size proves that the second save reached the row; without it, the checks that the
  // other columns stayed would also pass for a save that did nothing.
  info.size = 99;
  info.size_is_deferred = false;
  ASSERT_TRUE(repo->Save(ctx_, info));
  auto conn = Db()->Acquire(ctx_);
  ASSERT_TRUE(conn);
  // Reads the row through the table itself, so that the columns are checked apart from the
  // repository's own mapping.
  auto rec = tvorm::First(*conn, FileUploadInfoTable(), "WHERE id = $1", std::string("rt-1"));
  ASSERT_TRUE(rec) << rec.error().message();
  EXPECT_EQ(rec->origin, "guest");
  EXPECT_EQ(tvorm::ToString(rec->share_link_id), "6f1c2a57-8e0b-4c4e-9d1a-0b6f3c8e2a11");
  // The row was set back two days, so the one-day bound leaves ample room for a difference between
  // the database's clock and this one, yet fails if the save had reset the time.
  EXPECT_LT(rec->created_at, tvorm::Now() - std::chrono::hours(24));
  EXPECT_EQ(repo->Load(ctx_, "rt-1")->size, 99);

  ASSERT_TRUE(repo->Delete(ctx_, "rt-1"));
  EXPECT_THAT(repo->Load(ctx_, "rt-1").error(), ErrorIs(kUploadNotFound));
  // Deleting an id that has no row succeeds, so a removal can be repeated.
  EXPECT_TRUE(repo->Delete(ctx_, "rt-1"));
}

// A creation gives the record as stored, as a later read gives it: a new one with its
// time, one over an existing id with the existing origin, link and time.
TEST_F(FileUploadInfoTest, ACreationGivesTheRecordAsAReadWould) {
  auto repo = NewDatabaseInfoRepository(Db());
  auto fresh = repo->Create(ctx_, Sample("cr-1"));
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_EQ(fresh->origin, "");
  // A row without a share link gives an empty string in the record, not the text of a nil UUID.
  EXPECT_EQ(fresh->share_link_id, "");
  auto read = repo->LoadRecord(ctx_, "cr-1");
  ASSERT_TRUE(read);
  EXPECT_EQ(fresh->info, read->info);
  // Compared exactly: PostgreSQL keeps timestamps to the microsecond, so a creation that answered
  // with a finer time of its own would differ from the later read.
  EXPECT_EQ(fresh->created_at, read->created_at);

  ASSERT_TRUE(Db()->Query(ctx_, "UPDATE file_upload_infos SET origin = 'guest', share_link_id = $1, "
                                "created_at = now() - interval '2 days' WHERE id = 'cr-1'",
                          std::string("6f1c2a57-8e0b-4c4e-9d1a-0b6f3c8e2a11")));
  FileInfo again = Sample("cr-1");
  again.size = 77;
  auto over = repo->Create(ctx_, again);
  ASSERT_TRUE(over) << over.error().message();
  EXPECT_EQ(over->info.size, 77);
  EXPECT_EQ(over->origin, "guest");
  EXPECT_EQ(over->share_link_id, "6f1c2a57-8e0b-4c4e-9d1a-0b6f3c8e2a11");
  read = repo->LoadRecord(ctx_, "cr-1");
  ASSERT_TRUE(read);
  EXPECT_EQ(over->info, read->info);
  EXPECT_EQ(over->created_at, read->created_at);
  EXPECT_LT(over->created_at, std::chrono::system_clock::now() - std::chrono::hours(24));
}

TEST_F(FileUploadInfoTest, ARowWhoseInfoIsNoObjectFailsToLoad) {
  // A bare JSON string is valid jsonb, so the database takes the row and only the conversion on
  // loading can refuse it. The columns left out fall to their defaults.
  ASSERT_TRUE(Db()->Query(ctx_, "INSERT INTO file_upload_infos (id, info) VALUES ('bad-1', '\"x\"'::jsonb)"));
  auto got = NewDatabaseInfoRepository(Db())->Load(ctx_, "bad-1");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), ::testing::HasSubstr("failed to unmarshal JSONB value=\"x\""));
}

TEST_F(FileUploadInfoTest, TheStoreKeepsItsUploadsInTheDatabase) {
  pellix::testing::TempDir dir("fileupload-db");
  std::filesystem::create_directories(dir / "tmp");
  auto store = NewFileStore(QuietStore({.root = dir.path().string()}), NewDatabaseInfoRepository(Db()));
  FileInfo in;
  in.size = 4;
  in.meta_data = {{"upload-name", "db-upload"},
                  {"upload-bin-path", (dir / "tmp/db.bin").string()},
                  {"upload-final-path", (dir / "a.txt").string()},
                  {"owner", "root"}};
  // The upload is addressed below by its "upload-name", which therefore has to become its id.
  auto created = store->NewUpload(ctx_, in);
  ASSERT_TRUE(created) << created.error().message();
  pellix::http::StringBodyReader body("abcd");
  auto offset = store->WriteChunk(ctx_, "db-upload", 0, body);
  ASSERT_TRUE(offset) << offset.error().message();
  // A store built afresh (a restarted daemon) finds the upload and its bytes.
  auto again = NewFileStore(QuietStore({.root = dir.path().string()}), NewDatabaseInfoRepository(Db()));
  auto got = again->GetUpload(ctx_, "db-upload");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->offset, 4);
  EXPECT_EQ(got->meta_data.at("upload-final-path"), (dir / "a.txt").string());
  ASSERT_TRUE(again->Terminate(ctx_, "db-upload"));
  EXPECT_THAT(again->GetUpload(ctx_, "db-upload").error(), ErrorIs(kUploadNotFound));
}

}  // namespace
}  // namespace tavix::fileupload

namespace tavix::fileupload {
namespace {

// The store's clean-up runs as the housekeeper "upload" of the data-retention clean-up,
// which counts nothing towards any pool and has nothing to prune.
TEST_F(FileUploadInfoTest, ExpiredUploadsGoAndActiveOnesStay) {
  pellix::testing::TempDir dir("fileupload-expiry");
  std::filesystem::create_directories(dir / "tmp");
  auto store = NewFileStore(QuietStore({.root = dir.path().string()}), NewDatabaseInfoRepository(Db()));
  struct Case {
    const char* id;
    int created_hours_ago;
    int written_hours_ago;  // -1: bin file gone
    bool stays;
  };
  // An upload goes only when both its creation and its last write are old: at 25 hours since
  // creation, a bin file written 1 hour ago saves it and one written 25 hours ago does not. With
  // the bin file gone, the age of the record alone decides.
  const Case cases[] = {
      {"exp-young", 1, 1, true},
      {"exp-old-but-written", 25, 1, true},
      {"exp-old-and-idle", 25, 25, false},
      {"exp-old-and-gone", 25, -1, false},
  };
  for (const Case& c : cases) {
    FileInfo in;
    in.size = 10;
    std::string bin = (dir / "tmp" / (std::string(c.id) + ".bin")).string();
    in.meta_data = {{"upload-name", c.id}, {"upload-bin-path", bin}, {"upload-final-path", (dir / "f").string()},
                    {"owner", "root"}};
    ASSERT_TRUE(store->NewUpload(ctx_, in));
    // Creation stamps the row with the present time, so its age has to be set afterwards. The bin
    // file's time likewise: last_write_time throws when the file is missing, so NewUpload must
    // have made it by then.
    ASSERT_TRUE(Db()->Query(ctx_, "UPDATE file_upload_infos SET created_at = now() - make_interval(hours => $2) WHERE id = $1",
                            std::string(c.id), c.created_hours_ago));
    if (c.written_hours_ago < 0) {
      std::filesystem::remove(bin);
    } else {
      std::filesystem::last_write_time(bin, std::filesystem::file_time_type::clock::now() -
                                                std::chrono::hours(c.written_hours_ago));
    }
  }
  auto keeper = store->HouseKeeper({"pool-a"});
  EXPECT_EQ(keeper->Name(), "upload");
  auto usage = keeper->Usage();
  ASSERT_TRUE(usage);
  EXPECT_TRUE(usage->empty());
  // Two of the four uploads expire in this call, and still nothing is reported as freed.
  auto [freed, st] = keeper->Clean();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(freed.empty());
  auto pruner = keeper->Prune("pool-a");
  ASSERT_NE(pruner, nullptr);
  EXPECT_TRUE(pruner->Next().done);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(NewDatabaseInfoRepository(Db())->Load(ctx_, c.id).has_value(), c.stays);
    // For "exp-old-and-gone" the file was removed before the clean-up, so there only the check of
    // the record tells anything.
    EXPECT_EQ(std::filesystem::exists(dir / "tmp" / (std::string(c.id) + ".bin")), c.stays);
  }
}

}  // namespace
}  // namespace tavix::fileupload

namespace tavix::fileupload {
namespace {

TEST_F(FileUploadInfoTest, GuestOriginsAreKeptAndFoundByShareLink) {
  auto repo = NewDatabaseInfoRepository(Db());
  const std::string link = "0d7e4c1a-3b2f-4a6e-8c9d-1e2f3a4b5c6d";
  ASSERT_TRUE(repo->Save(ctx_, Sample("guest-db-1")));
  // A second upload without a link, so that the search by link has a row it must leave out.
  ASSERT_TRUE(repo->Save(ctx_, Sample("guest-db-2")));
  ASSERT_TRUE(repo->SetOrigin(ctx_, "guest-db-1", "guest", link));
  // Setting the origin of an unknown id succeeds and changes nothing; the single result found
  // below also shows that no row was made for it.
  ASSERT_TRUE(repo->SetOrigin(ctx_, "no-such-upload", "guest", link));
  EXPECT_FALSE(repo->SetOrigin(ctx_, "guest-db-2", "guest", "not-a-uuid"));

  auto rec = repo->LoadRecord(ctx_, "guest-db-1");
  ASSERT_TRUE(rec) << rec.error().message();
  EXPECT_EQ(rec->origin, "guest");
  EXPECT_EQ(rec->share_link_id, link);
  auto found = repo->WithShareLink(ctx_, link);
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().info, Sample("guest-db-1"));

  // An empty link clears the column, after which the search by the old link no longer finds the
  // upload.
  ASSERT_TRUE(repo->SetOrigin(ctx_, "guest-db-1", "", ""));
  EXPECT_EQ(repo->LoadRecord(ctx_, "guest-db-1")->share_link_id, "");
  EXPECT_TRUE(repo->WithShareLink(ctx_, link)->empty());
  ASSERT_TRUE(repo->Delete(ctx_, "guest-db-1"));
  ASSERT_TRUE(repo->Delete(ctx_, "guest-db-2"));
}

}  // namespace
}  // namespace tavix::fileupload
