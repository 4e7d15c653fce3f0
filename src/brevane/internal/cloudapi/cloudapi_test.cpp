#include "brevane/internal/cloudapi/cloudapi.h"

#include <gtest/gtest.h>

namespace brevane::cloudapi {
namespace {

struct Echo final : DMListener {
  explicit Echo(std::string p) : prefix(std::move(p)) {}
  std::string prefix;
  std::tuple<int, std::string, std::optional<pellix::Error>> OnCloudDM(const pellix::Context&, const std::string& m) override {
    return {201, prefix + m, std::nullopt};
  }
};

TEST(CloudDM, ListenerRequiredAndReplaceable) {
  Manager m(pellix::logger::Discard());
  auto [status, body, err] = m.RequestDM(pellix::Context::Background(), "hi");
  EXPECT_EQ(status, 404);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "no DM listener registered");
  m.RegisterDM(std::make_shared<Echo>("a:"));
  m.RegisterDM(std::make_shared<Echo>("b:"));
  auto [s2, b2, e2] = m.RequestDM(pellix::Context::Background(), "hi");
  EXPECT_EQ(s2, 201);
  EXPECT_EQ(b2, "b:hi");
  EXPECT_FALSE(e2);
}

}  // namespace
}  // namespace brevane::cloudapi
