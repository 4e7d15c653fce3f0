/*
 * Runs request cases loaded from the test data directory against the user-state routes, backed by
 * a real database. SetUp prepares the rows and builds the engine; the single test then sends every
 * case through that engine. The loop does not reset the table between cases.
 */
#include "internal/api/userstate/userstate.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/api/apitest/apitest.h"
#include "internal/model/modeltest/modeltest.h"

namespace tavix::api::userstate {
namespace {

// The interface-state routes on the daemon's router over a migrated database.
class UserStateRoutes : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // Starting from an empty table makes the count exact: the insert below leaves kFull with 1000
    // keys, k0001 to k1000.
    Exec("DELETE FROM user_states");
    // "full" already holds the most keys a user may have.
    Exec("INSERT INTO user_states (user_id, key, value, created_at, updated_at) "
         "SELECT $1::uuid, 'k' || lpad(i::text, 4, '0'), '1', now(), now() FROM generate_series(1, 1000) i",
         std::string(kFull));
    auto filters = std::make_shared<const Filters>(FilterDeps{.log = pellix::logger::Discard(), .db = Db()});
    std::shared_ptr<tavix::userstate::Manager> store = tavix::userstate::NewManager(Db(), pellix::logger::Discard());
    engine_ = NewTree(filters, {}, Handlers(std::make_shared<const Deps>(Deps{.filters = filters, .store = store})));
  }

  static constexpr std::string_view kAnn = "10000000-0000-4000-8000-000000000002";
  static constexpr std::string_view kBob = "10000000-0000-4000-8000-000000000003";
  static constexpr std::string_view kFull = "10000000-0000-4000-8000-000000000004";
  std::shared_ptr<tree::Engine> engine_;
};

// The quotes count towards a value's size: 65,534 letters plus two quotes make 65,536 bytes, and
// one more letter makes 65,537.
TEST_F(UserStateRoutes, Cases) {
  // Values at and past the store's limits: a JSON text of exactly 65,536 and 65,537 bytes.
  std::map<std::string, std::string> vars{
      {"ann", std::string(kAnn)},
      {"bob", std::string(kBob)},
      {"full", std::string(kFull)},
      {"key256", std::string(256, 'k')},
      {"key257", std::string(257, 'k')},
      {"value65536", "\"" + std::string(65534, 'v') + "\""},
      {"value65537", "\"" + std::string(65535, 'v') + "\""},
  };
  auto cases = apitest::Load(std::filesystem::path(TAVIX_API_TESTDATA) / "userstate", vars);
  ASSERT_TRUE(cases) << cases.error().message();
  // Without this, an empty case list would pass with nothing tested.
  ASSERT_FALSE(cases->empty());
  for (const auto& c : *cases) {
    std::string failure = apitest::Run(c, engine_->AsHandler(), apitest::AsTheServer);
    // An empty string means the case passed. EXPECT rather than ASSERT lets the remaining cases
    // run after a failure.
    EXPECT_TRUE(failure.empty()) << failure;
  }
}

}  // namespace
}  // namespace tavix::api::userstate
