#include "cmd/tavix-drive/subsystems/auth.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "pellix/testing/temp_dir.h"

namespace tavix::cmd::subsystems {
namespace {

namespace app = brevane::application;
using namespace std::chrono_literals;

struct Built {
  pellix::Result<std::shared_ptr<const auth::Service>> service;
  std::vector<std::string> log;
};

Built Build(const std::string& json) {
  auto root = app::Config::Parse(json);
  EXPECT_TRUE(root) << json;
  auto writer = std::make_shared<pellix::logger::MemoryWriter>();
  auto log = pellix::logger::NewWithWriter(pellix::logger::Level::kInfo, writer);
  auto service = InitAuthSvc(root ? *root : app::Config(), *log);
  return {std::move(service), writer->Lines()};
}

std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

mode_t Mode(const std::filesystem::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(AuthWiring, FirstStartMakesThePairUnderHostRootAndKeepsIt) {
  pellix::testing::TempDir dir("auth-wiring");
  const std::string json = R"({"hostRoot": ")" + dir.path().string() + R"("})";
  auto first = Build(json);
  ASSERT_TRUE(first.service) << first.service.error().message();
  const auto folder = dir.path() / "srv/.tavix-drive/auth";
  EXPECT_EQ(Mode(folder), 0700u);
  EXPECT_EQ(Mode(folder / "jwt-private.pem"), 0600u);
  EXPECT_EQ(Mode(folder / "jwt-public.pem"), 0600u);
  const std::string key = Slurp(folder / "jwt-private.pem");
  // The keys themselves never reach the log.
  for (const auto& line : first.log) {
    EXPECT_EQ(line.find("PRIVATE KEY"), std::string::npos) << line;
    EXPECT_EQ(line.find("PUBLIC KEY"), std::string::npos) << line;
  }
  auto token = (*first.service)->CreateToken("u1", 60s);
  ASSERT_TRUE(token);

  // A restart keeps the pair: tokens of the first run still check.
  auto second = Build(json);
  ASSERT_TRUE(second.service);
  EXPECT_EQ(Slurp(folder / "jwt-private.pem"), key);
  EXPECT_TRUE((*second.service)->CheckToken(*token));
}

TEST(AuthWiring, AnUnusablePairStopsTheStartNamingTheFile) {
  pellix::testing::TempDir dir("auth-bad");
  const auto good = Build(R"({"hostRoot": ")" + dir.path().string() + R"("})");
  ASSERT_TRUE(good.service);
  const auto good_pub = dir.path() / "srv/.tavix-drive/auth/jwt-public.pem";
  const auto garbled = dir.Write("garbled.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  const auto unreadable = dir.Write("unreadable.pem", "x");
  std::filesystem::permissions(unreadable, std::filesystem::perms::none);
  const bool root_reads_anything = ::access(unreadable.c_str(), R_OK) == 0;

  struct Case {
    std::string name, pub, priv, named;
  };
  std::vector<Case> cases{
      {"garbled private key", good_pub.string(), garbled.string(), garbled.string()},
      {"public key alone", good_pub.string(), (dir.path() / "gone.pem").string(), (dir.path() / "gone.pem").string()},
  };
  if (!root_reads_anything) cases.push_back({"unreadable private key", good_pub.string(), unreadable.string(), unreadable.string()});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = Build(R"({"auth": {"jwtPublicKey": ")" + c.pub + R"(", "jwtPrivateKey": ")" + c.priv + R"("}})");
    ASSERT_FALSE(built.service);
    EXPECT_NE(built.service.error().message().find(c.named), std::string::npos) << built.service.error().message();
    ASSERT_FALSE(built.log.empty());
    EXPECT_NE(built.log.back().find("failed to create auth service: "), std::string::npos) << built.log.back();
  }
}

}  // namespace
}  // namespace tavix::cmd::subsystems
