// The per-user alarm client against the simulator's alarm manager, served in process.
#include "internal/alarm/userdefault.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/alarm/tables.h"
#include "pellix/http/httptest/httptest.h"
#include "pellix/testing/temp_dir.h"
#include "sim/tavcore/service.h"

namespace tavix::alarm {
namespace {

namespace json = boost::json;
namespace rc = pellix::restclient;

// Both ids are spelled out again in the JSON of RenameKeepsEachAdministratorsChoices, so they have
// to change together.
constexpr std::string_view kBoss = "40000000-0000-4000-8000-000000000001";
constexpr std::string_view kOlive = "40000000-0000-4000-8000-000000000002";

// The simulator's alarm manager, with a record of the per-user requests and optional
// failures by method and path suffix.
struct Console {
  // Declaration order matters: the state is loaded from a path in the directory, and the service
  // is built on the state. Destruction runs the other way round.
  pellix::testing::TempDir dir{"alarmuser"};
  std::unique_ptr<tavsim::core::State> state = *tavsim::core::State::Load((dir / "state.json").string());
  tavsim::tavcore::Service service{*state, pellix::logger::Discard()};
  // Written under the mutex, because PatchUserDefaultSetting calls the transport from several
  // threads.
  std::vector<std::string> calls;
  std::map<std::string, int> fail;  // "METHOD suffix" -> status
  std::mutex mu;

  // The function holds a pointer to the Console, which must therefore outlive the handler that
  // uses it.
  rc::Transport Transport() {
    return [this](const rc::Request& req, const std::string& url) -> pellix::Result<rc::Response> {
      const auto at = url.find("/api/");
      EXPECT_TRUE(url.starts_with("http://localhost:11011/api/")) << url;
      // The simulator is given the path from "/api/" on, while the record below drops those four
      // characters: a list request is served as "/api/v2/alarms/drive" and recorded as "GET
      // /v2/alarms/drive".
      auto r = pellix::http::httptest::NewRequest(req.method, url.substr(at), req.body);
      for (const auto& [k, v] : req.headers) r.headers.Set(k, v);
      {
        // The lock covers the record and the lookup of failures, so calls.back() is surely this
        // request. It is released before the simulator is called.
        std::lock_guard lock(mu);
        calls.push_back(req.method + " " + url.substr(at + 4));
        for (const auto& [key, status] : fail) {
          const auto space = key.find(' ');
          // The key is cut after its space: "PATCH /notifications/preferences" matches a PATCH
          // whose path ends that way, whatever alarm id stands in between.
          if (calls.back().starts_with(key.substr(0, space + 1)) && calls.back().ends_with(key.substr(space + 1))) {
            // Answers before the simulator sees the request, so a failed call changes nothing
            // there. The blanks around the body show whether error messages trim it.
            return rc::Response{.status = status, .body = "  down \n"};
          }
        }
      }
      pellix::http::httptest::ResponseRecorder w;
      service.ServeAlarmUser(w, r);
      return rc::Response{.status = w.code(), .body = w.body()};
    };
  }

  // Seeds alarms through the application interface's reset.
  void Reset(json::array alarms) { ASSERT_EQ(service.Alarms().Reset(alarms).first, 204); }
  // One alarm of the reset shape.
  static json::object Alarm(std::string title, std::vector<std::string> triggers, std::vector<std::string> receivers,
                            json::array prefs = {}) {
    // Puts all triggers into one category and all receivers into one notify action. Trigger ids
    // are passed without "drive:", which is added here; with no triggers the single category is
    // empty.
    json::array t, r;
    for (auto& id : triggers) t.emplace_back(json::object{{"id", "drive:" + id}, {"data", nullptr}});
    for (auto& id : receivers) r.emplace_back(id);
    return json::object{{"title", title},
                        {"triggers_data", json::array{t}},
                        {"actions_data", json::array{json::array{json::object{{"id", "drive:notify"},
                                                                              {"data", json::object{{"receivers", r}}}}}}},
                        {"per_user_notification_preferences", prefs}};
  }
  // Reads the simulator directly, so looking at the result neither adds to the recorded calls nor
  // runs into a configured failure.
  json::array As(std::string_view user) { return service.Alarms().AlarmsFor(user); }
};

// The set is captured by value because the returned handler outlives the parameter.
UserDefaultSettingHandler Handler(Console& c, std::set<std::string> filtered = {}) {
  return UserDefaultSettingHandler({.log = pellix::logger::Discard(),
                                    .filtered_triggers = [filtered] { return filtered; },
                                    .transport = c.Transport()});
}

// Alarms that share a title collapse into one entry, the last. The size equals the number of
// alarms only where the titles differ.
std::map<std::string, json::object> ByTitle(const json::array& alarms) {
  std::map<std::string, json::object> out;
  for (const auto& a : alarms) out[std::string(a.at("title").as_string())] = a.as_object();
  return out;
}

TEST(PerUser, NewTriggersGetDefaultAlarms) {
  Console c;
  // The user made their own alarm for storage.pool.failed under another title.
  c.Reset({Console::Alarm("My pool alarm", {"storage.pool.failed"}, {std::string(kBoss)})});
  // These two ids are the filtered triggers. With the trigger of the user's own alarm they make
  // the three rows subtracted from the table size below; the 1 added is that alarm itself.
  auto h = Handler(c, {"activity.iscsi.lun.created", "activity.iscsi.lun.removed"});
  ASSERT_TRUE(h.PatchNewEventsEmailSetting(std::string(kBoss)));
  auto alarms = ByTitle(c.As(kBoss));
  // Every default trigger but the one in use and the filtered ones.
  EXPECT_EQ(alarms.size(), 1 + DefaultAlarmTitles().size() - 3);
  EXPECT_FALSE(alarms.contains("Storage Pool Array Failed"));
  EXPECT_FALSE(alarms.contains("LUN Created"));
  EXPECT_FALSE(alarms.contains("LUN Removed"));
  const auto& drive = alarms.at("Drive at Risk");
  // The id in the alarm carries the prefix that the table leaves out.
  EXPECT_EQ(drive.at("trigger_categories").at(0).at("triggers").at(0).at("id"), "drive:storage.drive.at.risk");
  EXPECT_EQ(drive.at("action_categories").at(0).at("actions").at(0).at("data").at("receivers"),
            json::array{json::value(kBoss)});
  // Push starts off for both alarms, while e-mail follows the table and so differs between them.
  EXPECT_EQ(drive.at("notification_preferences"), json::parse(R"({"push":false,"email":true})"));
  EXPECT_EQ(alarms.at("Shared Drive Created").at("notification_preferences"), json::parse(R"({"push":false,"email":false})"));
  // A second run creates nothing.
  c.calls.clear();
  ASSERT_TRUE(h.PatchNewEventsEmailSetting(std::string(kBoss)));
  // The first run's alarms are now in the list, so one list request is all that is sent.
  EXPECT_EQ(c.calls, std::vector<std::string>{"GET /v2/alarms/drive"});
}

// Breaks each request of the chain in turn: the list, the creation, the preferences. The expected
// texts show how every level puts its own words in front of the cause. The trigger named is the
// first one the loop tries to create, as it stops there.
TEST(PerUser, CreationFailures) {
  struct Case {
    std::string fail;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"GET /v2/alarms/drive", 503, "failed to get existing alarm trigger IDs: request failed with status code 503: down"},
      {"POST /v2/alarms/drive", 500,
       "failed to create alarm for triggerID activity.web.access.unauthenticated: create alarm request failed with "
       "status code 500: down"},
      {"PATCH /notifications/preferences", 400,
       "failed to create alarm for triggerID activity.web.access.unauthenticated: set notification preferences "
       "request failed with status code 400: down"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.fail);
    // A fresh Console for each case, since the last one fails only after an alarm has been
    // created, and a leftover alarm would change which trigger is tried first.
    Console c;
    c.fail[cs.fail] = cs.status;
    auto h = Handler(c);
    auto st = h.PatchNewEventsEmailSetting(std::string(kBoss));
    // Must end the case when no error came back, because the next line reads the error.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), cs.error);
  }
}

TEST(PerUser, DefaultChoicesForANewManager) {
  Console c;
  // The checks below go by position, so the order of these alarms must stay in step with the
  // indexes 0 to 5.
  c.Reset({
      // Two default-shaped alarms of one trigger: only the earlier one is patched.
      Console::Alarm("Drive Failed", {"storage.drive.failed"}, {std::string(kBoss)}),
      Console::Alarm("Drive Failed", {"storage.drive.failed"}, {std::string(kBoss)}),
      Console::Alarm("Shared Drive Created", {"activity.shared.drive.added"}, {std::string(kBoss)}),
      // Already naming the user, renamed by a user, or of two triggers: untouched.
      Console::Alarm("Drive Removed", {"storage.drive.removed"}, {std::string(kBoss), std::string(kOlive)}),
      Console::Alarm("Disks!", {"storage.drive.at.risk"}, {std::string(kBoss)}),
      Console::Alarm("Storage Pool Removed", {"storage.pool.removed", "storage.pool.failed"}, {std::string(kBoss)}),
  });
  auto before = c.As(kOlive);
  auto h = Handler(c);
  // None of the alarms but the fourth names this user, and the fourth is skipped for that very
  // reason. Of the first two, one is chosen as both have the same trigger.
  ASSERT_TRUE(h.PatchUserDefaultSetting(std::string(kOlive)));
  auto after = c.As(kOlive);
  // Stops here on a wrong count, as the lines below index the list without a check.
  ASSERT_EQ(after.size(), 6U);
  std::vector<json::value> prefs;
  for (const auto& a : after) prefs.push_back(a.at("notification_preferences"));
  EXPECT_EQ(prefs[0], json::parse(R"({"push":false,"email":true})"));
  // Null means that no choice was ever set for this user, so it tells an untouched alarm from one
  // patched to both off.
  EXPECT_TRUE(prefs[1].is_null());
  EXPECT_EQ(prefs[2], json::parse(R"({"push":false,"email":false})"));
  // These are the alarm that names the user, the one with another title, and the one with two
  // triggers.
  for (std::size_t i = 3; i < 6; ++i) EXPECT_TRUE(prefs[i].is_null()) << i;
  // The earlier one is the one with the smaller creation text.
  EXPECT_LE(after[0].at("created_at").as_string(), after[1].at("created_at").as_string());
}

TEST(PerUser, TriggerlessAlarmsAreDeleted) {
  Console c;
  c.Reset({Console::Alarm("Gone 1", {}, {std::string(kBoss)}), Console::Alarm("Gone 2", {}, {std::string(kBoss)}),
           Console::Alarm("Gone 3", {}, {std::string(kBoss)}), Console::Alarm("Someone else's", {}, {std::string(kOlive)}),
           Console::Alarm("Drive Failed", {"storage.drive.failed"}, {std::string(kBoss)})});
  // The ids are given by the console, so they are looked up by title before anything is deleted.
  const auto ids = [&] {
    std::map<std::string, std::string> m;
    for (const auto& a : c.As(kBoss)) m[std::string(a.at("title").as_string())] = a.at("id").as_string();
    return m;
  }();
  // The whole path with the id is used as the key, so only the deletion of this one alarm fails.
  c.fail["DELETE /v2/alarms/drive/" + ids.at("Gone 2")] = 500;
  auto h = Handler(c);
  auto st = h.DeleteUnsupportedEvents(std::string(kBoss));
  ASSERT_FALSE(st);
  // Out of 3 and not 4: the alarm that names only the other user has no triggers either but is not
  // this user's to delete.
  EXPECT_EQ(st.error().message(), "failed to delete 1 out of 3 alarm(s): alarmID=" + ids.at("Gone 2") +
                                      ", title=\"Gone 2\": status code 500: down");
  auto left = ByTitle(c.As(kBoss));
  // Five alarms less the two deleted. That Gone 3 is among them shows that the loop went on after
  // the failure, whichever place Gone 2 had in it.
  EXPECT_EQ(left.size(), 3U);
  EXPECT_TRUE(left.contains("Gone 2"));
  EXPECT_TRUE(left.contains("Someone else's"));
  EXPECT_TRUE(left.contains("Drive Failed"));
  c.fail.clear();
  // A repeated run picks up what failed before: only Gone 2 is left to delete, which brings three
  // alarms down to two.
  ASSERT_TRUE(h.DeleteUnsupportedEvents(std::string(kBoss)));
  EXPECT_EQ(c.As(kBoss).size(), 2U);
}

TEST(PerUser, RenameKeepsEachAdministratorsChoices) {
  Console c;
  // The two users have opposite choices, so choices that were lost or put back for the wrong user
  // would show up below.
  const json::array prefs = json::parse(R"([{"user_id":"40000000-0000-4000-8000-000000000001","push":false,"email":false},
                                            {"user_id":"40000000-0000-4000-8000-000000000002","push":true,"email":true}])")
                                .as_array();
  c.Reset({Console::Alarm("Shared Drive Deleted", {"activity.shared.drive.deleted"}, {std::string(kBoss), std::string(kOlive)}, prefs),
           Console::Alarm("Personal Drive Deleted", {"activity.my.drive.deleted"}, {std::string(kBoss)}),
           // Renamed by a user, or of another trigger: kept.
           Console::Alarm("Old drives", {"activity.shared.drive.deleted"}, {std::string(kBoss)}),
           Console::Alarm("Host Group Deleted", {"storage.pool.failed"}, {std::string(kBoss)})});
  auto h = Handler(c);
  // The first id is the one the renames are sent for, and its list decides which alarms are looked
  // at.
  ASSERT_TRUE(h.ReplaceDeleteWithRemove({std::string(kBoss), std::string(kOlive)}));
  auto boss = ByTitle(c.As(kBoss));
  EXPECT_TRUE(boss.contains("Shared Drive Removed"));
  EXPECT_TRUE(boss.contains("Personal Drive Removed"));
  EXPECT_TRUE(boss.contains("Old drives"));
  // The title alone is not enough for a rename: it has to be the old title of the alarm's own
  // trigger.
  EXPECT_TRUE(boss.contains("Host Group Deleted"));
  EXPECT_EQ(boss.at("Shared Drive Removed").at("notification_preferences"), json::parse(R"({"push":false,"email":false})"));
  EXPECT_EQ(ByTitle(c.As(kOlive)).at("Shared Drive Removed").at("notification_preferences"),
            json::parse(R"({"push":true,"email":true})"));
  // Only the title changes; the trigger id keeps its "deleted".
  EXPECT_EQ(boss.at("Shared Drive Removed").at("trigger_categories").at(0).at("triggers").at(0).at("id"),
            "drive:activity.shared.drive.deleted");
  // A rename sends the actions along with the title, and this shows that both receivers came
  // through.
  EXPECT_EQ(boss.at("Shared Drive Removed").at("action_categories").at(0).at("actions").at(0).at("data").at("receivers").as_array().size(),
            2U);
  // Nothing is asked without administrators.
  c.calls.clear();
  ASSERT_TRUE(h.ReplaceDeleteWithRemove({}));
  EXPECT_TRUE(c.calls.empty());
}

TEST(PerUser, AlarmIDsAreEscapedIntoPaths) {
  Console c;
  std::vector<std::string> urls;
  // Needs no lock around the urls, because DeleteUnsupportedEvents sends its requests one after
  // another from the calling thread.
  UserDefaultSettingHandler h({.transport = [&](const rc::Request& req, const std::string& url) -> pellix::Result<rc::Response> {
    urls.push_back(url);
    // The listed alarm has no trigger categories and names the user "u", which is what gets it
    // picked for deletion.
    if (req.method == "GET") {
      return rc::Response{.status = 200,
                          .body = json::serialize(json::array{json::object{
                              {"id", "a/../b c"},
                              {"title", ""},
                              {"trigger_categories", json::array{}},
                              {"action_categories",
                               json::array{json::object{{"actions", json::array{json::object{
                                                                         {"data", json::object{{"receivers", json::array{"u"}}}}}}}}}}}})};
    }
    return rc::Response{.status = 204};
  }});
  ASSERT_TRUE(h.DeleteUnsupportedEvents("u"));
  // One list request and one deletion.
  ASSERT_EQ(urls.size(), 2U);
  // The slashes and the space are encoded and the dots are kept, so the id stays a single segment.
  EXPECT_EQ(urls[1], "http://localhost:11011/api/v2/alarms/drive/a%2F..%2Fb%20c");
}

TEST(PerUser, UnreadableListsFail) {
  // In order: text that does not parse, an object in place of the list, and lists whose element is
  // a number or another list.
  for (std::string body : {"{", R"({"a":1})", "[1]", "[[]]"}) {
    SCOPED_TRACE(body);
    UserDefaultSettingHandler h({.transport = [&](const rc::Request&, const std::string&) -> pellix::Result<rc::Response> {
      // The status is a success, so the failure can only come from reading the body.
      return rc::Response{.status = 200, .body = body};
    }});
    // Both operations start from ListAlarms and must hand its error on; taking an unreadable list
    // for an empty one would make them succeed.
    EXPECT_FALSE(h.PatchUserDefaultSetting("u"));
    EXPECT_FALSE(h.DeleteUnsupportedEvents("u"));
  }
}

}  // namespace
}  // namespace tavix::alarm
