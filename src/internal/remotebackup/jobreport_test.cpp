// A backend's job report: its error codes, each once, from the general error, the item
// errors and the skipped items.
#include "internal/remotebackup/jobreport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/remotebackup/errors.h"

namespace tavix::remotebackup {
namespace {

using ::testing::UnorderedElementsAreArray;

TEST(BackendJobReport, ErrorCodesListEachCodeOnce) {
  struct Case {
    std::string name;
    BackendJobReport report;
    std::vector<std::string> want;
  };
  const pellix::Error nf(kErrSrcNotFound);
  const std::vector<Case> cases{
      {"no errors", {}, {}},
      {"two item errors with one code",
       {.rclone_errs = {pellix::Error("disk on fire"), pellix::Error("disk flooded")}},
       {"E_FAILED"}},
      {"general and item errors with different codes",
       {.general_err = pellix::Wrap(nf, "job 1"),
        .rclone_errs = {pellix::Error("disk on fire"), pellix::Error(kErrDstDriveLocked)},
        .skip_errs = {pellix::Error(kErrDstDriveLocked)}},
       {"E_SRC_NOT_FOUND", "E_FAILED", "E_DST_DRIVE_LOCKED"}},
      {"skipped items alone", {.skip_errs = {pellix::Error(kErrSrcLocked)}}, {"E_DRIVES_LOCKED"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(c.report.ErrorCodes(), UnorderedElementsAreArray(c.want));
  }
}

TEST(BackendJobReport, SummaryKeepsFlagsLogAndCodes) {
  const BackendJobReport r{.finished = true,
                           .started = true,
                           .has_checks = true,
                           .success = false,
                           .rclone_errs = {pellix::Error("disk on fire")},
                           .export_log = "0b9f2f6e-9f3c-4d43-9a51-3a1c1d9b7e20/0.log"};
  const JobReport j = r.ToJobReport();
  EXPECT_TRUE(j.started);
  EXPECT_TRUE(j.has_checks);
  EXPECT_FALSE(j.has_transfers);
  EXPECT_FALSE(j.success);
  EXPECT_EQ(j.export_log, "0b9f2f6e-9f3c-4d43-9a51-3a1c1d9b7e20/0.log");
  EXPECT_EQ(j.error_codes, std::vector<std::string>{"E_FAILED"});
}

}  // namespace
}  // namespace tavix::remotebackup
