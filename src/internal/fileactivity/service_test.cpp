#include "internal/fileactivity/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "internal/fileactivity/fixture_test.h"

namespace tavix::fileactivity {
namespace {

using namespace std::chrono_literals;
using testing::Fixture;
namespace fs = std::filesystem;
using pellix::testing::Eventually;

FileActivity Record(const std::string& drive, std::string path, bool shared = true) {
  FileActivity a;
  a.CreatedAt = std::chrono::system_clock::now();
  a.UserID = tvorm::ToString(tvorm::NewUuid());
  a.action = ACTION_EDIT;
  a.IsSharedDrive = shared;
  a.DriveID = drive;
  a.root_type = ROOT_TYPE_DATA;
  a.Path = std::move(path);
  a.source = SOURCE_WEB;
  return a;
}

class Writer : public Fixture {
 protected:
  // Waits until the writer has taken every queued record, so its window is open.
  void Taken() { ASSERT_TRUE(Eventually([&] { return svc_->Queued() == 0; })); }
  // Rows stay as they are for a moment of real time.
  void StaysAt(std::int64_t rows) {
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(Rows(), rows);
  }
};

// A batch is written once its window of two seconds from the first record has passed;
// a record arriving inside the window joins it.
TEST_F(Writer, BatchWindowRunsFromTheFirstRecord) {
  StartService();
  ASSERT_TRUE(svc_->Enqueue(Record(team_, "/a")));
  Taken();
  clock_.Advance(1500ms);
  ASSERT_TRUE(svc_->Enqueue(Record(team_, "/b")));
  Taken();
  StaysAt(0);
  clock_.Advance(499ms);
  StaysAt(0);
  clock_.Advance(1ms);
  ASSERT_TRUE(Eventually([&] { return Rows() == 2; }));
  // The counter moves once the batch's commit has returned, just after its rows show.
  ASSERT_TRUE(Eventually([&] { return svc_->GetCounters().inserted_rows == 2u; }));
  // The events came with the records' own times.
  EXPECT_EQ(Events().size(), 2u);
}

// A burst fills whole batches at once; only the rest waits for the window.
TEST_F(Writer, BurstIsWrittenInBatchesOfTwoHundred) {
  StartService();
  for (int i = 0; i < 450; ++i) ASSERT_TRUE(svc_->Enqueue(Record(team_, "/f" + std::to_string(i))));
  ASSERT_TRUE(Eventually([&] { return Rows() == 400; }));
  Taken();
  StaysAt(400);
  clock_.Advance(2s);
  ASSERT_TRUE(Eventually([&] { return Rows() == 450; }));
  // Rows keep the queue's order.
  auto rows = Stored();
  ASSERT_EQ(rows.size(), 450u);
  EXPECT_EQ(rows.front().Path, "/f0");
  EXPECT_EQ(rows.back().Path, "/f449");
}

// Stop writes what the queue holds before it returns; reports made afterwards are
// dropped at once.
TEST_F(Writer, StopDrainsTheQueue) {
  StartService();
  for (int i = 0; i < 450; ++i) ASSERT_TRUE(svc_->Enqueue(Record(team_, "/f" + std::to_string(i))));
  svc_->Stop();
  EXPECT_EQ(Rows(), 450);
  EXPECT_FALSE(svc_->Enqueue(Record(team_, "/late")));
  EXPECT_EQ(svc_->GetCounters().dropped_stopped, 1u);
  EXPECT_EQ(Rows(), 450);
}

// A batch whose insert keeps failing is tried a bounded number of times and dropped,
// with its size logged; its events were reported before.
TEST_F(Writer, FailedInsertIsRetriedThenDroppedAfterItsEvents) {
  StartService({.insert_attempts = 3});
  auto bad = Record(team_, "/bad");
  bad.UserID = "not-a-uuid";  // the uuid column refuses it
  ASSERT_TRUE(svc_->Enqueue(bad));
  Taken();
  clock_.Advance(2s);
  ASSERT_TRUE(Eventually([&] { return svc_->GetCounters().dropped_rows == 1; }));
  EXPECT_EQ(Events().size(), 1u);
  EXPECT_EQ(Rows(), 0);
  EXPECT_TRUE(Logged("[FileActivity] Create activities failed"));
  EXPECT_TRUE(Logged("1 activities dropped"));
  EXPECT_TRUE(Logged("attempt 2 of 3"));
  // The writer goes on with the next batch.
  ASSERT_TRUE(svc_->Enqueue(Record(team_, "/good")));
  Taken();
  clock_.Advance(2s);
  ASSERT_TRUE(Eventually([&] { return Rows() == 1; }));
}

// A record marked to give no event is stored all the same.
TEST_F(Writer, IgnoredRecordIsStoredWithoutEvent) {
  StartService();
  auto quiet = Record(team_, "/quiet");
  quiet.ignoreSystemEvent = true;
  ASSERT_TRUE(svc_->Enqueue(quiet));
  ASSERT_TRUE(svc_->Enqueue(Record(team_, "/loud")));
  svc_->Stop();
  EXPECT_EQ(Rows(), 2);
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_NE(Events()[0].find("/loud"), std::string::npos);
  // Read back, no record carries the mark.
  for (const auto& r : Stored()) EXPECT_FALSE(r.ignoreSystemEvent);
}

// A reporter never waits for room: while the writer is held inside a batch, a burst far
// past the records kept in memory is taken at once, and every record of it arrives, in
// the order reported, those that waited in the spill file among them.
TEST_F(Writer, BurstPastTheMemoryBoundIsTakenAtOnceAndAllArrive) {
  std::promise<void> release;
  auto gate = release.get_future().share();
  auto held = std::make_shared<std::atomic<bool>>(false);
  pellix::testing::TempDir spill;
  StartService({.to_event =
                    [gate, held](const FileActivity& a) {
                      held->store(true);
                      gate.wait();  // the writer is held inside its batch
                      return testing::TestEvent(a);
                    },
                .queue_capacity = 8,
                .spill_dir = spill.path().string(),
                .batch_size = 50});
  ASSERT_TRUE(svc_->Enqueue(Record(team_, "/held")));
  Taken();
  clock_.Advance(2s);
  ASSERT_TRUE(Eventually([&] { return held->load(); }));
  constexpr int kBurst = 1000;
  auto burst = std::async(std::launch::async, [&] {
    for (int i = 0; i < kBurst; ++i) {
      if (!svc_->Enqueue(Record(team_, "/f" + std::to_string(i)))) return false;
    }
    return true;
  });
  // The whole burst is queued while the writer still waits at its gate.
  ASSERT_TRUE(burst.get());
  EXPECT_EQ(svc_->Queued(), static_cast<std::size_t>(kBurst));
  EXPECT_GT(svc_->GetCounters().spilled, 0u);
  // The spill file leaves no name behind.
  EXPECT_TRUE(fs::is_empty(spill.path()));
  release.set_value();
  clock_.Advance(2s);
  ASSERT_TRUE(Eventually([&] { return Rows() == kBurst + 1; }));
  auto rows = Stored();
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kBurst + 1));
  EXPECT_EQ(rows[0].Path, "/held");
  for (int i = 0; i < kBurst; ++i) ASSERT_EQ(rows[static_cast<std::size_t>(i) + 1].Path, "/f" + std::to_string(i));
  EXPECT_EQ(Events().size(), static_cast<std::size_t>(kBurst + 1));
  const auto c = svc_->GetCounters();
  EXPECT_EQ(c.dropped_stopped + c.dropped_rows, 0u);
  // Emptied, the queue keeps records in memory again and goes on taking them.
  ASSERT_TRUE(svc_->Enqueue(Record(team_, "/after")));
  svc_->Stop();
  EXPECT_EQ(Rows(), kBurst + 2);
}

class Retention : public Fixture {
 protected:
  void Fill(int n) {
    Exec("INSERT INTO file_activities (created_at, user_id, action, drive_id, source) "
         "SELECT now(), $1::uuid, 2, $2::uuid, 1 FROM generate_series(1, $3::int)",
         alice_, team_, n);
  }
};

// The rows above the cap go, oldest ids first, in chunks of at most 2000.
TEST_F(Retention, DeletesTheOldestIdsInChunks) {
  StartService({.row_cap = 100});
  Fill(4600);
  const auto first_kept = Strings("SELECT id FROM file_activities ORDER BY id OFFSET 4500 LIMIT 1");
  svc_->Retention();
  EXPECT_EQ(Rows(), 100);
  EXPECT_EQ(Strings("SELECT min(id) FROM file_activities"), first_kept);
  std::vector<std::string> deleted;
  for (const auto& l : LogLines()) {
    if (auto at = l.find("deleted "); at != std::string::npos && l.find("by retention") != std::string::npos) {
      deleted.push_back(l.substr(at, l.find(" activities", at) - at));
    }
  }
  EXPECT_EQ(deleted, (std::vector<std::string>{"deleted 2000", "deleted 2000", "deleted 500"}));
  EXPECT_TRUE(Logged("start deleting 4500 old activities..."));
}

TEST_F(Retention, AtOrBelowTheCapNothingGoes) {
  StartService({.row_cap = 100});
  Fill(100);
  svc_->Retention();
  EXPECT_EQ(Rows(), 100);
  EXPECT_TRUE(Logged("retention got 100 activities"));
  EXPECT_FALSE(Logged("start deleting"));
}

class Resolve : public Fixture {};

// Paths on disk resolve to their drive, root and in-drive path; the facts are those of
// the item itself, never of what a final link points to.
TEST_F(Resolve, PathsResolveToTheirDriveAndRoot) {
  StartService();
  Touch(team_data_ + "/docs/a.txt");
  Touch(team_trash_ + "/old/b.txt");
  fs::create_symlink("/etc", team_data_ + "/docs/link");
  struct Case {
    std::string name, path;
    bool shared;
    std::string drive;
    RootType root;
    std::string in_drive;
    bool is_dir;
  };
  const std::vector<Case> cases = {
      {"data file", team_data_ + "/docs/a.txt", true, team_, ROOT_TYPE_DATA, "/docs/a.txt", false},
      {"uncleaned path", team_data_ + "/docs/../docs/./a.txt", true, team_, ROOT_TYPE_DATA, "/docs/a.txt", false},
      {"trash", team_trash_ + "/old/b.txt", true, team_, ROOT_TYPE_TRASH, "/old/b.txt", false},
      {"folder with slash", team_data_ + "/docs/", true, team_, ROOT_TYPE_DATA, "/docs", true},
      {"final link", team_data_ + "/docs/link", true, team_, ROOT_TYPE_DATA, "/docs/link", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = svc_->newDriveFileWithInfo(c.path);
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(f->IsSharedDrive, c.shared);
    EXPECT_EQ(f->DriveID, c.drive);
    EXPECT_EQ(f->root_type, c.root);
    EXPECT_EQ(f->Path, c.in_drive);
    EXPECT_EQ(f->is_dir, c.is_dir);
    EXPECT_EQ(f->ino, Ino(f->fullPath));
  }
  EXPECT_FALSE(svc_->newDriveFile("/etc/passwd"));
  auto missing = svc_->newDriveFileWithInfo(team_data_ + "/none");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("stat file failed"), std::string::npos);
}

// A log service without its database would take records it can never store.
TEST(FileActivityServiceNew, WithoutADatabaseIsRefusedByName) {
  try {
    auto svc = Service::New({.log = pellix::logger::Discard()});
    ADD_FAILURE() << "service made";
  } catch (const pellix::MissingDependency& e) {
    EXPECT_NE(std::string(e.what()).find("fileactivity::Options.db is required"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace tavix::fileactivity
