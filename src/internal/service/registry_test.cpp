#include "internal/service/registry.h"

#include <gtest/gtest.h>

#include "internal/model/modeltest/modeltest.h"
#include "pkg/tvorm/orm.h"

namespace tavix::service {
namespace {

class RegistryTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    Exec("DELETE FROM services");
  }
  pellix::Context ctx_ = pellix::Context::Background();
};

TEST_F(RegistryTest, SettingsFollowTheServicesRows) {
  Registry r(Db(), nullptr);
  struct Case {
    std::string name;
    std::optional<bool> row;  // none: no row
    bool want;
  } cases[] = {
      {"smb", std::nullopt, false}, {"smb", true, true},           {"smb", false, false},
      {"time-machine", true, true}, {"nfs", std::nullopt, false}, {"ad-integration", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM services");
    if (c.row) Exec("INSERT INTO services (id, name, enable) VALUES ($1::uuid, 'x', $2)", tvorm::ToString(RowOf(c.name)->id), *c.row);
    auto got = r.GetServiceSettings(ctx_, c.name);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, (Settings{c.name, c.want}));
  }
  for (const char* bad : {"samba", "", "SMB", "acl"}) {
    auto got = r.GetServiceSettings(ctx_, bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(pellix::Is(got.error(), kUnknownService));
  }
}

TEST_F(RegistryTest, HooksRunAfterTheChangeIsStoredAndAFailureStopsNoOther) {
  auto lines = std::make_shared<pellix::logger::MemoryWriter>();
  Registry r(Db(), pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines));
  std::vector<std::string> ran;
  r.AddPostServiceUpdateFns("smb", {[&](std::string_view name) -> pellix::Status {
                                      auto s = r.GetServiceSettings(ctx_, name);
                                      ran.push_back(fmt::format("first {} {}", name, s && s->enabled));
                                      return pellix::Failf("smbd down");
                                    },
                                    [&](std::string_view name) -> pellix::Status {
                                      ran.push_back(fmt::format("second {}", name));
                                      return pellix::Ok();
                                    }});
  ASSERT_TRUE(r.SetEnabled(ctx_, "smb", true));
  ASSERT_TRUE(r.SetEnabled(ctx_, "nfs", true));  // no hooks of its own
  ASSERT_TRUE(r.SetEnabled(ctx_, "smb", false));
  EXPECT_EQ(ran, (std::vector<std::string>{"first smb true", "second smb", "first smb false", "second smb"}));
  bool logged = false;
  for (const auto& l : lines->Lines()) logged |= l.find("post service update of smb: smbd down") != std::string::npos;
  EXPECT_TRUE(logged);
  EXPECT_FALSE(r.SetEnabled(ctx_, "samba", true));
  EXPECT_EQ(Strings("SELECT count(*)::text FROM services"), (std::vector<std::string>{"2"}));
}

}  // namespace
}  // namespace tavix::service
