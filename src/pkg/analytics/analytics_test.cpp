/*
 * Checks, with a sender that records what it gets, that reports arrive only while it is installed.
 */
#include "pkg/analytics/analytics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavix::pkg::analytics {
namespace {

class Recording final : public ErrorSender {
 public:
  void SendError(std::string_view c, std::string_view m) override { got.push_back(std::string(c) + ": " + std::string(m)); }
  void SendGeneralError(std::string_view m) override { got.push_back(std::string(m)); }
  std::vector<std::string> got;
};

TEST(ErrorSender, ReportsReachTheInstalledSenderAndNothingElse) {
  Errors()->SendError("storage", "before");  // discarded: nothing installed
  auto rec = std::make_shared<Recording>();
  InstallErrorSender(rec);
  Errors()->SendError("storage", "create cache err");
  Errors()->SendGeneralError("scan report");
  // Installing null hands back the recorder and restores the discarding sender, so "after" must be
  // absent from `got` and Errors() must still return an object that can be called.
  auto old = InstallErrorSender(nullptr);
  EXPECT_EQ(old, rec);
  Errors()->SendGeneralError("after");
  EXPECT_EQ(rec->got, (std::vector<std::string>{"storage: create cache err", "scan report"}));
  EXPECT_NE(Errors(), nullptr);
}

}  // namespace
}  // namespace tavix::pkg::analytics
