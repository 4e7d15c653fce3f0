/*
 * Checks the transfer writer and the table of running fetches: progress lines in the log, the byte
 * count after good and failed writes, and one registered fetch per name. The log lines are
 * collected in memory, so the tests compare the table's exact spacing.
 */
#include "brevane/internal/firmware/downloads/downloads.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pellix/testing/eventually.h"
#include "pellix/testing/matchers.h"

namespace brevane::internal::firmware::downloads {
namespace {

using pellix::testing::IsOk;

TEST(Writer, CountsAndReportsProgress) {
  auto lines = std::make_shared<pellix::logger::MemoryWriter>();
  auto log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines);
  std::string sink;
  auto done = std::make_shared<Done>();
  {
    // The 5 ms tick yields several reports within the test.
    Writer w([&](std::string_view d) { sink += d; return pellix::Ok(); }, log, 2 * 1048576, done, "2.4.1",
             std::chrono::milliseconds(5));
    ASSERT_THAT(w.Write(std::string(1048576, 'x')), IsOk());
    EXPECT_EQ(w.BytesTransferred(), 1048576);
    // A tick may come before the write has been counted: the wait is for a report that
    // shows the written megabyte.
    ASSERT_TRUE(pellix::testing::Eventually([&] {
      for (const auto& l : lines->Lines()) {
        // Seven blanks follow "1.00M" because its column is as wide as "Transferred": 11 - 5 + 1.
        if (l.find("Transferred Total") != std::string::npos && l.find("1.00M       2.00M 50.00%") != std::string::npos) {
          return true;
        }
      }
      return false;
    }));
    w.Finish();
    w.Wait();  // returns at once once finished
  }
  EXPECT_TRUE(done->Closed());
  EXPECT_EQ(sink.size(), 1048576u);
  bool table = false, final_line = false;
  // Leaving the block destroyed the writer, which joined its reporter, so the final line has been
  // logged by now.
  for (const auto& l : lines->Lines()) {
    if (l.find("1.00M       2.00M 50.00%") != std::string::npos) table = true;
    if (l.find("final download report: [1048576] of [2097152] bytes transferred") != std::string::npos) final_line = true;
  }
  EXPECT_TRUE(table);
  EXPECT_TRUE(final_line);
}

TEST(Writer, DestinationFailureIsNotCounted) {
  // The null signal makes the writer create its own.
  Writer w([](std::string_view) { return pellix::Fail(pellix::Error("disk full")); }, pellix::logger::Discard(), 10, nullptr, "");
  EXPECT_FALSE(w.Write("abc"));
  EXPECT_EQ(w.BytesTransferred(), 0);
}

TEST(Outstanding, OneFetchPerName) {
  Outstanding table;
  auto first = std::make_shared<Writer>([](std::string_view) { return pellix::Ok(); }, pellix::logger::Discard(), 0, nullptr, "");
  auto second = std::make_shared<Writer>([](std::string_view) { return pellix::Ok(); }, pellix::logger::Discard(), 0, nullptr, "");
  EXPECT_EQ(table.AddIfAbsent("a.bin", first), nullptr);
  EXPECT_EQ(table.AddIfAbsent("a.bin", second), first);
  EXPECT_EQ(table.Get("a.bin"), first);
  // Wait returns whether the thread gets there before or after Finish. The join has to come before
  // Remove, or Get could return null inside the thread.
  std::jthread waiter([&] { table.Get("a.bin")->Wait(); });
  first->Finish();
  waiter.join();
  table.Remove("a.bin");
  EXPECT_EQ(table.Get("a.bin"), nullptr);
  table.Add("b.bin", second);
  EXPECT_EQ(table.Get("b.bin"), second);
}

}  // namespace
}  // namespace brevane::internal::firmware::downloads
