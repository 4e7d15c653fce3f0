// After a configuration restore: the storage profiles take the identity service's names
// and the identity service is told every user's drives again, each retried while the
// identity service fails (from 1 s, for at most 15 s) and logged once it succeeds; the
// users are synchronised with the identity service; the daemon's stop ends the retries;
// a step whose user service is gone does nothing.
#include "cmd/tavix-drive/subsystems/users.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/userservice/fixture_test.h"

namespace tavix::cmd::subsystems {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using userservice::Uuid;

class UserRestoreStepsTest : public userservice::usertest::UserServiceTest {
 protected:
  // The steps over the fixture's service (not owned) and the test's clock and context.
  void Build(pellix::Context ctx = pellix::Context::Background()) {
    shared_ = std::shared_ptr<userservice::UserService>(svc_.get(), [](userservice::UserService*) {});
    steps_.clear();
    AddUserRestoreSteps(steps_, {.users = shared_, .log = app_log_, .ctx = std::move(ctx), .clock = &restore_clock_});
  }
  void Run(std::string_view name) {
    auto it = std::ranges::find(steps_, name, &PostRestoreStep::name);
    ASSERT_NE(it, steps_.end()) << name;
    it->run();
  }
  int AppLines(std::string_view text) {
    const auto lines = app_lines_->Lines();
    return static_cast<int>(std::ranges::count_if(lines, [&](const std::string& l) { return l.find(text) != std::string::npos; }));
  }
  // The identity service's drive assignments of a user, sorted.
  std::vector<std::string> Assignments(const Uuid& id) {
    std::vector<std::string> out;
    const auto reply = Ctl({{"cmd", "state.get"}, {"section", "users"}});
    for (const auto& u : reply.at("state").as_array()) {
      if (u.at("id").as_string() != tvorm::ToString(id)) continue;
      if (const auto* list = u.as_object().if_contains("assignments")) {
        for (const auto& n : list->as_array()) out.push_back(std::string(n.as_string()));
      }
    }
    std::ranges::sort(out);
    return out;
  }
  // Requests of one method and path the identity service served since its last reset.
  int Served(std::string_view method, std::string_view path) {
    int n = 0;
    const auto reply = Ctl({{"cmd", "identity.requests"}});
    for (const auto& r : reply.at("requests").as_array()) {
      const auto& o = r.as_object();
      if (o.at("method").as_string() == method && o.at("path").as_string() == path) ++n;
    }
    return n;
  }
  // A user of the identity service as the restored database holds it, with a local
  // password and so local access, whose drives the identity service no longer lists.
  Uuid RestoredUser(std::string name) {
    const Uuid id = AddIdentityUser(name, name, "Pass-Word-123");
    EXPECT_TRUE(svc_->CreateUserFromTavosUser(nullptr, Remote(id), {}));
    // The creation reports the user's drives in the background.
    EXPECT_TRUE(pellix::testing::Eventually([&] { return !Assignments(id).empty(); }));
    zulmgo::helper::UserPermission all{.user_id = id,
                                       .has_local_access = true,
                                       .has_personal_drive = true,
                                       .has_shared_drives = true,
                                       .has_usb_drives = true};
    EXPECT_TRUE(identity_->RemoveUserAssignments(all));
    EXPECT_TRUE(Assignments(id).empty());
    Ctl({{"cmd", "identity.reset"}});
    return id;
  }

  static constexpr std::string_view kAssignPath = "/api/v2/users/assignments/by_app/drive";
  std::shared_ptr<pellix::logger::MemoryWriter> app_lines_ = std::make_shared<pellix::logger::MemoryWriter>();
  pellix::logger::LoggerPtr app_log_ = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, app_lines_);
  pellix::clock::FakeClock restore_clock_;
  std::shared_ptr<userservice::UserService> shared_;
  std::vector<PostRestoreStep> steps_;
};

TEST_F(UserRestoreStepsTest, TheStepsComeInTheirOrder) {
  Build();
  std::vector<std::string> names;
  for (const auto& s : steps_) names.push_back(s.name);
  EXPECT_THAT(names, ElementsAre("storage profile names", "user assignments", "sync users"));
}

TEST_F(UserRestoreStepsTest, ProfileNamesFollowTheIdentityServiceAndTheSuccessIsLogged) {
  const Uuid bo = AddIdentityUser("bo", "Bo");
  const Uuid cy = AddIdentityUser("cy", "Cy");
  for (const Uuid& id : {bo, cy}) ASSERT_TRUE(svc_->CreateUserFromTavosUser(nullptr, Remote(id), {}));
  const std::string cy_profile = Local(cy).applied_policy->name;
  Ctl({{"cmd", "user.update"}, {"id", tvorm::ToString(bo)}, {"fields", {{"full_name", "Bo the Second"}}}});
  Build();
  Run("storage profile names");
  EXPECT_EQ(Local(bo).applied_policy->name, "Bo the Second");
  EXPECT_EQ(Local(cy).applied_policy->name, cy_profile);
  EXPECT_EQ(AppLines("update profile name after restoration successfully"), 1);
  EXPECT_TRUE(restore_clock_.Sleeps().empty());
}

TEST_F(UserRestoreStepsTest, EveryUsersDrivesAreReportedAgain) {
  const Uuid a = RestoredUser("ada");
  const Uuid b = RestoredUser("bea");
  Build();
  Run("user assignments");
  EXPECT_EQ(Assignments(a), std::vector<std::string>{"drive:local-access"});
  EXPECT_EQ(Assignments(b), std::vector<std::string>{"drive:local-access"});
  EXPECT_EQ(Served("POST", kAssignPath), 1);
  EXPECT_EQ(AppLines("report user assignment after restoration successfully"), 1);
}

TEST_F(UserRestoreStepsTest, AFailingIdentityServiceIsRetriedForAtMostFifteenSeconds) {
  const Uuid a = RestoredUser("ada");
  Ctl({{"cmd", "identity.fault"}, {"method", "POST"}, {"path", kAssignPath}, {"status", 500}, {"times", -1}});
  Build();
  Run("user assignments");
  const auto sleeps = restore_clock_.Sleeps();
  ASSERT_FALSE(sleeps.empty());
  // The first wait is 1 s, varied by up to half either way.
  EXPECT_GE(sleeps.front(), 500ms);
  EXPECT_LE(sleeps.front(), 1500ms);
  pellix::clock::Duration total{};
  for (const auto& s : sleeps) total += s;
  EXPECT_LE(total, 15s);
  // Every wait but the last ones is half as long again as the one before, within the
  // jitter: over 15 s that is more than two attempts and fewer than fifteen.
  EXPECT_EQ(Served("POST", kAssignPath), static_cast<int>(sleeps.size()) + 1);
  EXPECT_GE(sleeps.size(), 2u);
  EXPECT_LT(sleeps.size(), 15u);
  EXPECT_EQ(AppLines("after restoration successfully"), 0);
  EXPECT_TRUE(Assignments(a).empty());
}

TEST_F(UserRestoreStepsTest, AnAttemptThatSucceedsAfterFailuresEndsTheRetries) {
  const Uuid a = RestoredUser("ada");
  Ctl({{"cmd", "identity.fault"}, {"method", "POST"}, {"path", kAssignPath}, {"status", 503}, {"times", 2}});
  Build();
  Run("user assignments");
  EXPECT_EQ(restore_clock_.Sleeps().size(), 2u);
  EXPECT_EQ(Served("POST", kAssignPath), 3);
  EXPECT_EQ(Assignments(a), std::vector<std::string>{"drive:local-access"});
  EXPECT_EQ(AppLines("report user assignment after restoration successfully"), 1);
}

TEST_F(UserRestoreStepsTest, TheDaemonsStopEndsTheRetries) {
  RestoredUser("ada");
  Ctl({{"cmd", "identity.fault"}, {"method", "POST"}, {"path", kAssignPath}, {"status", 500}, {"times", -1}});
  auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
  cancel();
  Build(ctx);
  Run("user assignments");
  EXPECT_TRUE(restore_clock_.Sleeps().empty());
  EXPECT_EQ(Served("POST", kAssignPath), 1);
  EXPECT_EQ(AppLines("after restoration successfully"), 0);
}

TEST_F(UserRestoreStepsTest, UsersFollowTheIdentityService) {
  const Uuid kept = AddIdentityUser("ada", "Ada", "Ada-Pass-123");
  const Uuid gone = AddIdentityUser("bo", "Bo");
  for (const Uuid& id : {kept, gone}) ASSERT_TRUE(svc_->CreateUserFromTavosUser(nullptr, Remote(id), {}));
  // The restored rows lack a user the identity service has and hold one it no longer has.
  const Uuid added = AddIdentityUser("cat", "Cat", "Cat-Pass-123");
  Ctl({{"cmd", "user.remove"}, {"id", tvorm::ToString(gone)}});
  Build();
  Run("sync users");
  EXPECT_EQ(Count("SELECT count(*) FROM users WHERE id = $1::uuid", kept), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM users WHERE id = $1::uuid", added), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM users WHERE id = $1::uuid", gone), 0);
}

TEST_F(UserRestoreStepsTest, StepsWhoseServiceIsGoneDoNothing) {
  Build();
  shared_.reset();
  Ctl({{"cmd", "identity.reset"}});
  for (const auto& step : steps_) step.run();
  EXPECT_EQ(Ctl({{"cmd", "identity.requests"}}).at("requests").as_array().size(), 0u);
  EXPECT_TRUE(app_lines_->Lines().empty());
}

}  // namespace
}  // namespace tavix::cmd::subsystems
