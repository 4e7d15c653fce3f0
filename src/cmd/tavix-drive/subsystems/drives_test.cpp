#include "cmd/tavix-drive/subsystems/drives.h"

#include <gtest/gtest.h>

#include "pellix/testing/temp_dir.h"

namespace tavix::cmd::subsystems {
namespace {

namespace app = brevane::application;

// Whether the user-name checker of a factory built from the configuration lets `name` pass.
struct Built {
  std::shared_ptr<const strchecker::CheckerFactory> factory;
  std::vector<std::string> log;
};

Built Build(const std::string& json) {
  auto root = app::Config::Parse(json);
  EXPECT_TRUE(root) << json;
  auto writer = std::make_shared<pellix::logger::MemoryWriter>();
  auto log = pellix::logger::NewWithWriter(pellix::logger::Level::kInfo, writer);
  auto factory = NewStrCheckerFactory(root ? *root : app::Config(), *log);
  return {std::move(factory), writer->Lines()};
}

bool Passes(const strchecker::CheckerFactory& f, std::string_view name) {
  auto checker = f.Get(strchecker::kUserName);
  EXPECT_TRUE(checker);
  auto ok = (*checker)->Check(name);
  EXPECT_TRUE(ok) << name;
  return ok && *ok;
}

TEST(StrCheckerWiring, BlackListFromTheSettingOrTheHostList) {
  pellix::testing::TempDir dir("strchecker");
  const auto list = dir.Write("blacklist", "Forbidden\n");
  dir.Write("host/etc/tavix-drive-blacklist", "hostonly\n");

  struct Case {
    std::string name;
    std::string json;
    std::string refused;    // a name the factory refuses ("" for none)
    bool logged;
  };
  const std::vector<Case> cases = {
      {"configured list", R"({"nameBlacklist": {"path": ")" + list.string() + R"("}})", "forbidden", false},
      {"missing list falls back to the host's",
       R"({"hostRoot": ")" + (dir / "host").string() + R"(", "nameBlacklist": {"path": ")" + (dir / "none").string() +
           R"("}})",
       "HostOnly", false},
      {"no list at all: logged, names still checked", R"({"hostRoot": ")" + dir.path().string() + R"("})", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = Build(c.json);
    ASSERT_NE(built.factory, nullptr);
    if (!c.refused.empty()) {
      EXPECT_FALSE(Passes(*built.factory, c.refused));
    }
    EXPECT_TRUE(Passes(*built.factory, "alice"));
    const bool logged = !built.log.empty() && built.log.front().find("failed to create black list checker") != std::string::npos;
    EXPECT_EQ(logged, c.logged) << (built.log.empty() ? "" : built.log.front());
  }
}

}  // namespace
}  // namespace tavix::cmd::subsystems
