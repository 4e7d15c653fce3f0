#include "internal/fileactivity/queue.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pellix/testing/temp_dir.h"

namespace tavix::fileactivity {
namespace {

FileActivity Numbered(int i) {
  FileActivity a;
  a.CreatedAt = std::chrono::system_clock::time_point(std::chrono::microseconds(1'700'000'000'000'000LL + i));
  a.UserID = "11111111-2222-3333-4444-555555555555";
  a.action = ACTION_CREATE;
  a.DriveID = "66666666-7777-8888-9999-000000000000";
  a.root_type = ROOT_TYPE_DATA;
  a.Path = "/f" + std::to_string(i);
  a.source = SOURCE_WEB;
  return a;
}

std::vector<std::string> Drain(RecordQueue& q) {
  std::vector<std::string> out;
  while (auto r = q.Pop()) out.push_back(r->Path);
  return out;
}

std::vector<std::string> Paths(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("/f" + std::to_string(i));
  return out;
}

// Every field comes back from the spill file's form as it went in, optional ones set
// and unset, with texts holding any byte.
TEST(RecordEncoding, RoundTripsEveryField) {
  FileActivity full = Numbered(7);
  full.ID = 42;
  full.SubAction = 3;
  full.IsSharedDrive = true;
  full.IsDir = true;
  full.Ino = 0xfedcba9876543210ULL;
  full.DirIno = 12;
  full.Data = std::string("\0\x01\xff payload", 11);
  full.PreviousRootType = ROOT_TYPE_TRASH;
  full.PreviousPath = "";
  full.PreviousDirIno = 0;
  full.ignoreSystemEvent = true;
  for (const FileActivity& in : {Numbered(1), full}) {
    const std::string bytes = EncodeRecord(in);
    auto out = DecodeRecord(std::string_view(bytes).substr(4));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->ID, in.ID);
    EXPECT_EQ(out->CreatedAt, in.CreatedAt);
    EXPECT_EQ(out->UserID, in.UserID);
    EXPECT_EQ(out->action, in.action);
    EXPECT_EQ(out->SubAction, in.SubAction);
    EXPECT_EQ(out->IsSharedDrive, in.IsSharedDrive);
    EXPECT_EQ(out->DriveID, in.DriveID);
    EXPECT_EQ(out->root_type, in.root_type);
    EXPECT_EQ(out->Path, in.Path);
    EXPECT_EQ(out->IsDir, in.IsDir);
    EXPECT_EQ(out->Ino, in.Ino);
    EXPECT_EQ(out->DirIno, in.DirIno);
    EXPECT_EQ(out->Data, in.Data);
    EXPECT_EQ(out->source, in.source);
    EXPECT_EQ(out->PreviousRootType, in.PreviousRootType);
    EXPECT_EQ(out->PreviousPath, in.PreviousPath);
    EXPECT_EQ(out->PreviousDirIno, in.PreviousDirIno);
    EXPECT_EQ(out->ignoreSystemEvent, in.ignoreSystemEvent);
    // A cut record is no record.
    EXPECT_FALSE(DecodeRecord(std::string_view(bytes).substr(4, bytes.size() - 5)));
  }
}

// Past the memory bound records wait in the spill file and come back in the order they
// were pushed, also when pushes and pops interleave and when one record is larger than
// a read of the file.
TEST(RecordQueue, SpillsPastTheMemoryBoundAndKeepsOrder) {
  pellix::testing::TempDir dir;
  RecordQueue q({.memory_capacity = 4, .spill_dir = dir.path().string(), .read_back = 3});
  for (int i = 0; i < 10; ++i) q.Push(Numbered(i));
  EXPECT_EQ(q.Size(), 10u);
  EXPECT_EQ(q.Spilled(), 6u);
  std::vector<std::string> got;
  for (int i = 0; i < 5; ++i) got.push_back(q.Pop()->Path);
  FileActivity big = Numbered(10);
  big.Data.assign(200 * 1024, 'x');
  q.Push(big);
  for (int i = 11; i < 20; ++i) q.Push(Numbered(i));
  for (auto& p : Drain(q)) got.push_back(p);
  EXPECT_EQ(got, Paths(20));
  EXPECT_TRUE(q.Empty());
  EXPECT_EQ(q.SpilledEver(), 16u);
  // Emptied, it holds records in memory again.
  q.Push(Numbered(0));
  EXPECT_EQ(q.Spilled(), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// Where no spill file can be made, or it is at its limit, records stay in memory: none
// is lost, and they come back in the order they were pushed, those spilled before the
// limit first.
TEST(RecordQueue, KeepsRecordsInMemoryWhenTheSpillFileFails) {
  pellix::testing::TempDir dir;
  struct Case {
    const char* name;
    RecordQueueOptions options;
  };
  const Case cases[] = {
      {"no such folder", {.memory_capacity = 2, .spill_dir = (dir.path() / "missing").string()}},
      {"spill limit", {.memory_capacity = 2, .spill_dir = dir.path().string(), .spill_limit = 300}},
  };
  for (const auto& c : cases) {
    RecordQueue q(c.options);
    for (int i = 0; i < 50; ++i) q.Push(Numbered(i));
    EXPECT_EQ(q.Size(), 50u) << c.name;
    const auto got = Drain(q);
    EXPECT_EQ(got, Paths(50)) << c.name;
    EXPECT_TRUE(q.Empty()) << c.name;
  }
}

}  // namespace
}  // namespace tavix::fileactivity
