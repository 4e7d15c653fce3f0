/*
 * Checks when a report is sent and its exact text. The tests fill a ScanStats through the static
 * recorders, then read it back through Get, Report, or Flush with a callback that collects what is
 * sent. Whole strings are compared, so a change in field order, sorting or the prefix fails here.
 */
#include "internal/photobackup/mediafiles/scanstats.h"

#include <gtest/gtest.h>

namespace tavix::photobackup {
namespace {

TEST(ScanStats, NothingIsSentWithoutCrashesOrRuntimeErrors) {
  ScanStats s;
  ScanStats::RecordTotal(&s);
  ScanStats::AddDBEntries(&s, 3);
  std::vector<std::string> sent;
  s.Flush([&](const std::string& m) { sent.push_back(m); });
  EXPECT_TRUE(sent.empty());
  // Every recorder takes no statistics.
  ScanStats::RecordTotal(nullptr);
  ScanStats::RecordCrash(nullptr, ".jpg", "exit 2");
  EXPECT_EQ(s.Get().total, 1);
  EXPECT_EQ(s.Get().db_entries, 3);
}

TEST(ScanStats, ReportCountsKeysAndListsEachCauseOnce) {
  ScanStats s;
  ScanStats::RecordTotal(&s);
  ScanStats::RecordTotal(&s);
  ScanStats::AddAdded(&s, 5);
  ScanStats::AddRemoved(&s, 2);
  ScanStats::RecordCrash(&s, ".heic", "signal segmentation fault");
  ScanStats::RecordCrash(&s, ".heic", "signal segmentation fault");
  ScanStats::RecordCrash(&s, ".jpg", "exit 2");
  // Recorded as b then a, so the expected a, b order shows sorting and not order of arrival.
  ScanStats::RecordRuntimeError(&s, ".png", "runtime error: b");
  ScanStats::RecordRuntimeError(&s, ".png", "runtime error: a");
  std::vector<std::string> sent;
  s.Flush([&](const std::string& m) { sent.push_back(m); });
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0],
            R"([photoBackup] imagemeta scan {"total":2,"db_entries":0,"added":5,"removed":2,"crashes":{".heic":2,".jpg":1},)"
            R"("crash_causes":["exit 2","signal segmentation fault"],"runtime_errors":{".png":2},)"
            R"("runtime_error_messages":["runtime error: a","runtime error: b"]})");
}

TEST(ScanStats, LongReportsAreSentShort) {
  ScanStats s;
  // Forty distinct messages of 21 or 22 characters come to 870 characters before quotes and
  // commas; with those, the field names and the totals, the full form passes 1024 bytes.
  for (int i = 0; i < 40; ++i) ScanStats::RecordRuntimeError(&s, ".jpg", "runtime error: case " + std::to_string(i));
  ScanStats::RecordCrash(&s, ".heic", "exit 2");
  const std::string r = s.Report();
  EXPECT_EQ(r, R"({"total":0,"db_entries":0,"added":0,"removed":0,"crashes":{".heic":1},"runtime_errors":{".jpg":40},"truncated":true})");
}

}  // namespace
}  // namespace tavix::photobackup
