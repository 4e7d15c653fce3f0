/*
 * Brings users' console alarms in line with the default table over HTTP. An operation fetches the
 * user's alarm list, picks alarms from it with functions that send nothing, and then creates,
 * patches or deletes them by request. No alarm data is kept between calls, so repeating an
 * operation works from what the console lists at that moment. ParseAlarmList admits only lists of
 * objects, and the picking functions rely on that when they call as_object unchecked. Requests go
 * out one after another, except in PatchUserDefaultSetting, which spreads them over a few threads.
 */
#include "internal/alarm/userdefault.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <boost/json.hpp>

#include "internal/alarm/tables.h"
#include "pellix/jsonlimit/jsonlimit.h"

namespace tavix::alarm {

namespace json = boost::json;
namespace rc = pellix::restclient;

namespace {

constexpr std::string_view kAlarmsPath = "/v2/alarms/drive";
constexpr int kPreferenceWorkers = 4;

// A missing key and a value that is not a string both read as "". The view points into the object,
// so it must be copied before the object goes away.
std::string_view Text(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string_view(v->as_string()) : std::string_view();
}

// Null stands for a missing key as well as for a value that is not an array, so callers need one
// check for both. The pointer is good only while the object lives unchanged.
const json::array* List(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_array() ? &v->as_array() : nullptr;
}

// Makes answer bodies fit at the end of an error message: "  down \n" becomes "down", and a body
// of nothing but whitespace becomes "".
std::string Trimmed(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  const auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// The id is escaped as one path segment, so a slash inside it cannot split the path: "a/../b c"
// ends up as "a%2F..%2Fb%20c".
std::string AlarmPath(std::string_view alarm_id) { return std::string(kAlarmsPath) + "/" + rc::EscapeSegment(alarm_id); }

// Whether some action of the alarm lists the user among its receivers.
bool NamesUser(const json::object& alarm, const std::string& user_id) {
  const auto* cats = List(alarm, "action_categories");
  if (cats == nullptr) return false;
  for (const auto& c : *cats) {
    const auto* actions = c.is_object() ? List(c.as_object(), "actions") : nullptr;
    if (actions == nullptr) continue;
    for (const auto& a : *actions) {
      // Levels of an unexpected shape are skipped, not reported, so one odd action does not hide a
      // receiver listed in another.
      const auto* data = a.is_object() ? a.as_object().if_contains("data") : nullptr;
      const auto* receivers = data && data->is_object() ? List(data->as_object(), "receivers") : nullptr;
      if (receivers == nullptr) continue;
      for (const auto& r : *receivers) {
        if (r.is_string() && r.as_string() == user_id) return true;
      }
    }
  }
  return false;
}

// The one trigger of an alarm with exactly one trigger category holding one trigger.
const json::object* OnlyTrigger(const json::object& alarm) {
  const auto* cats = List(alarm, "trigger_categories");
  // Zero and several categories are refused alike, and the size check must come before the [0]
  // access.
  if (cats == nullptr || cats->size() != 1 || !(*cats)[0].is_object()) return nullptr;
  const auto* triggers = List((*cats)[0].as_object(), "triggers");
  if (triggers == nullptr || triggers->size() != 1 || !(*triggers)[0].is_object()) return nullptr;
  // Points into the alarm, which must outlive the result.
  return &(*triggers)[0].as_object();
}

// Counts only: the action's id and content are not looked at. Two categories with one action each
// fail, as does one category with two actions.
bool OneAction(const json::object& alarm) {
  const auto* cats = List(alarm, "action_categories");
  if (cats == nullptr || cats->size() != 1 || !(*cats)[0].is_object()) return false;
  const auto* actions = List((*cats)[0].as_object(), "actions");
  return actions != nullptr && actions->size() == 1;
}

}  // namespace

pellix::Result<json::array> ParseAlarmList(std::string_view body) {
  boost::system::error_code ec;
  json::value v = pellix::jsonlimit::Parse(body, ec);
  if (ec) return pellix::Failf("decode alarm list: {}", ec.message());
  if (!v.is_array()) return pellix::Failf("decode alarm list: not a list");
  for (const auto& a : v.as_array()) {
    // as_object throws on a value of another kind, so this check is what lets the later readers
    // call it on each element without looking.
    if (!a.is_object()) return pellix::Failf("decode alarm list: an alarm is not an object");
  }
  // as_array gives a reference into the local value; without the move the whole list would be
  // copied.
  return std::move(v.as_array());
}

// Collects from the whole list whatever an alarm's title, receivers or number of triggers, so a
// trigger counts as in use even when it sits in an alarm the user wrote. The ids come out without
// the "drive:" prefix, ready to compare with the default table.
std::set<std::string> AllTriggerIDs(const json::array& alarms) {
  std::set<std::string> out;
  for (const auto& a : alarms) {
    const auto* cats = List(a.as_object(), "trigger_categories");
    if (cats == nullptr) continue;
    for (const auto& c : *cats) {
      const auto* triggers = c.is_object() ? List(c.as_object(), "triggers") : nullptr;
      if (triggers == nullptr) continue;
      for (const auto& t : *triggers) {
        if (t.is_object()) out.insert(TriggerFromAlarmID(Text(t.as_object(), "id")));
      }
    }
  }
  return out;
}

// An alarm qualifies when it has a single trigger and a single action, does not name the user, and
// still bears the default title of its trigger. A changed title therefore takes an alarm out, even
// if the trigger is a default one.
std::map<std::string, std::string> DefaultAlarmsWithoutUser(const json::array& alarms, const std::string& user_id) {
  struct Candidate {
    std::string created_at, id, trigger;
  };
  std::vector<Candidate> picked;
  for (const auto& v : alarms) {
    const auto& a = v.as_object();
    const auto* trigger = OnlyTrigger(a);
    if (trigger == nullptr || !OneAction(a) || NamesUser(a, user_id)) continue;
    std::string tid = TriggerFromAlarmID(Text(*trigger, "id"));
    if (Text(a, "title") != DefaultTitle(tid)) continue;
    picked.push_back({std::string(Text(a, "created_at")), std::string(Text(a, "id")), std::move(tid)});
  }
  // Largest first, so the earliest created alarm of a trigger is written last and wins.
  std::ranges::sort(picked, [](const Candidate& x, const Candidate& y) {
    // Creation times are compared as text. On equal times the larger id goes first, so of ids "a"
    // and "b" the order is b, a and "a" is the one kept.
    return x.created_at != y.created_at ? x.created_at > y.created_at : x.id > y.id;
  });
  std::map<std::string, std::string> out;
  // Assignment overwrites, which is what makes the last entry win; emplace would keep the first
  // one, the latest created alarm.
  for (auto& c : picked) out[c.trigger] = c.id;
  return out;
}

// The category list itself must be missing or empty. An alarm with a category that holds no
// triggers is not picked, nor is one that does not name the user.
std::map<std::string, std::string> TriggerlessAlarms(const json::array& alarms, const std::string& user_id) {
  std::map<std::string, std::string> out;
  for (const auto& v : alarms) {
    const auto& a = v.as_object();
    if (!NamesUser(a, user_id)) continue;
    const auto* cats = List(a, "trigger_categories");
    if (cats == nullptr || cats->empty()) out[std::string(Text(a, "id"))] = std::string(Text(a, "title"));
  }
  return out;
}

UserDefaultSettingHandler::UserDefaultSettingHandler(UserAPIOptions options)
    : opt_(std::move(options)),
      client_(rc::Options{.base_url = opt_.base_url, .timeout = opt_.timeout, .proxy = "", .transport = opt_.transport}) {
  // After this the methods can log without testing for null.
  if (!opt_.log) opt_.log = pellix::logger::Discard();
}

// The one way to the console for the methods below: it adds the headers that say for whom the
// request is made. The background context means that a caller has no way to cancel a request under
// way.
pellix::Result<rc::Response> UserDefaultSettingHandler::Do(const std::string& user_id, rc::Request req) const {
  req.headers.Set("X-UserId", user_id);
  req.headers.Set("X-UserRole", "admin");
  return client_.Do(pellix::Context::Background(), std::move(req));
}

// Fails in three ways: no answer, an unsuccessful status, or a body that is not a list of objects.
// Callers put their own words in front, as in "failed to get existing alarm trigger IDs: request
// failed with status code 503: down".
pellix::Result<json::array> UserDefaultSettingHandler::ListAlarms(const std::string& user_id) const {
  auto resp = Do(user_id, {.method = "GET", .path = std::string(kAlarmsPath)});
  if (!resp) return pellix::Fail(pellix::Wrap(resp.error(), "request failed"));
  if (!resp->Success()) {
    return pellix::Failf("request failed with status code {}: {}", resp->status, Trimmed(resp->body));
  }
  return ParseAlarmList(resp->body);
}

// Both choices are sent each time, so a caller who means to change one must also know the other.
// The last argument names the step in errors: "" gives "request failed", "set notification
// preferences" gives "set notification preferences request failed".
pellix::Status UserDefaultSettingHandler::SetPreferences(const std::string& user_id, const std::string& alarm_id,
                                                         bool push, bool email, std::string_view what) const {
  rc::Request req{.method = "PATCH", .path = AlarmPath(alarm_id) + "/notifications/preferences"};
  req.Json(json::object{{"push", push}, {"email", email}});
  auto resp = Do(user_id, std::move(req));
  const std::string prefix = what.empty() ? std::string("request failed") : std::string(what) + " request failed";
  if (!resp) return pellix::Fail(pellix::Wrap(resp.error(), prefix));
  if (!resp->Success()) return pellix::Failf("{} with status code {}: {}", prefix, resp->status, Trimmed(resp->body));
  return pellix::Ok();
}

pellix::Status UserDefaultSettingHandler::PatchUserDefaultSetting(const std::string& user_id) {
  auto alarms = ListAlarms(user_id);
  if (!alarms) return pellix::Fail(pellix::Wrap(alarms.error(), "failed to get trigger ID and alarm ID map"));
  const auto map = DefaultAlarmsWithoutUser(*alarms, user_id);
  // The workers pick entries by index, which a map does not offer.
  const std::vector<std::pair<std::string, std::string>> work(map.begin(), map.end());
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  std::optional<pellix::Error> first;
  auto worker = [&] {
    // The atomic counter hands each index to exactly one worker. With three entries the workers
    // draw 0, 1 and 2 between them, and a worker that draws 3 or more stops.
    for (std::size_t i = next++; i < work.size(); i = next++) {
      const auto& [trigger, alarm] = work[i];
      if (auto st = SetPreferences(user_id, alarm, false, EmailOnByDefault(trigger), ""); !st) {
        // Only the first error to arrive is kept, which need not belong to the first entry. The
        // workers carry on after it, so one failing alarm does not keep the others from being
        // patched.
        std::lock_guard lock(mu);
        if (!first) first = st.error();
      }
    }
  };
  std::vector<std::jthread> workers;
  // No more threads than entries: two alarms start two workers, an empty list starts none and the
  // call succeeds.
  const auto n = std::min<std::size_t>(kPreferenceWorkers, work.size());
  for (std::size_t i = 0; i < n; ++i) workers.emplace_back(worker);
  // Destroying a jthread joins it. This has to happen before the error is read below without the
  // lock.
  workers.clear();
  if (first) return pellix::Fail(*first);
  return pellix::Ok();
}

// Takes two requests, because the preferences can only be set under the id that the console gives
// in its answer to the creation.
pellix::Status UserDefaultSettingHandler::CreateDefaultAlarm(const std::string& user_id,
                                                             const std::string& trigger_id) const {
  rc::Request req{.method = "POST", .path = std::string(kAlarmsPath)};
  // Triggers and actions are lists of lists, the outer one by category and the inner one by entry,
  // so this asks for one category with one entry on each side. The user is the only receiver.
  req.Json(json::object{
      {"title", DefaultTitle(trigger_id)},
      {"triggers_data", json::array{json::array{json::object{{"id", AlarmTriggerID(trigger_id)}}}}},
      {"actions_data", json::array{json::array{json::object{
                           {"id", kNotifyAction}, {"data", json::object{{"receivers", json::array{json::value(user_id)}}}}}}}},
  });
  auto resp = Do(user_id, std::move(req));
  if (!resp) return pellix::Fail(pellix::Wrap(resp.error(), "create alarm request failed"));
  if (!resp->Success()) {
    return pellix::Failf("create alarm request failed with status code {}: {}", resp->status, Trimmed(resp->body));
  }
  boost::system::error_code ec;
  json::value created = pellix::jsonlimit::Parse(resp->body, ec);
  const auto* id = !ec && created.is_object() ? created.as_object().if_contains("id") : nullptr;
  // An answer that cannot be decoded, is no object, or has a missing, non-string or empty id
  // counts as a failed creation: without an id there is no path for the preferences.
  if (id == nullptr || !id->is_string() || id->as_string().empty()) {
    return pellix::Failf("create alarm request failed: the answer names no alarm id");
  }
  return SetPreferences(user_id, std::string(id->as_string()), false, EmailOnByDefault(trigger_id),
                        "set notification preferences");
}

// Goes through the table in order and stops at the first failure. Alarms created before that stay,
// and a later call finds their triggers in the list and goes on with the rest.
pellix::Status UserDefaultSettingHandler::PatchNewEventsEmailSetting(const std::string& user_id) {
  auto alarms = ListAlarms(user_id);
  if (!alarms) return pellix::Fail(pellix::Wrap(alarms.error(), "failed to get existing alarm trigger IDs"));
  const auto existing = AllTriggerIDs(*alarms);
  // Calling an unset std::function throws, so its absence is turned into an empty set here.
  const auto filtered = opt_.filtered_triggers ? opt_.filtered_triggers() : std::set<std::string>{};
  for (const auto& a : DefaultAlarmTitles()) {
    const std::string trigger(a.trigger_id);
    if (existing.contains(trigger) || filtered.contains(trigger)) continue;
    if (auto st = CreateDefaultAlarm(user_id, trigger); !st) {
      return pellix::Fail(pellix::Wrapf(st.error(), "failed to create alarm for triggerID {}", trigger));
    }
  }
  return pellix::Ok();
}

// Unlike the creation of alarms, a failure does not end the loop: the remaining alarms are still
// tried, and the failures are reported together at the end.
pellix::Status UserDefaultSettingHandler::DeleteUnsupportedEvents(const std::string& user_id) {
  auto alarms = ListAlarms(user_id);
  if (!alarms) return pellix::Fail(pellix::Wrap(alarms.error(), "failed to get unsupported alarm IDs"));
  const auto doomed = TriggerlessAlarms(*alarms, user_id);
  if (doomed.empty()) return pellix::Ok();
  std::vector<std::string> failures;
  for (const auto& [id, title] : doomed) {
    auto resp = Do(user_id, {.method = "DELETE", .path = AlarmPath(id)});
    std::optional<std::string> err;
    if (!resp) {
      err = pellix::Wrap(resp.error(), "request failed").message();
    } else if (!resp->Success()) {
      err = fmt::format("status code {}: {}", resp->status, Trimmed(resp->body));
    }
    if (!err) {
      opt_.log->Info("deleted alarm: alarmID={}, title={}", id, title);
      continue;
    }
    opt_.log->Error("failed to delete alarm: alarmID={}, title={}, error={}", id, title, *err);
    // The :? format puts the title in quotes and escapes it, so a title with odd characters stays
    // readable in the joined message.
    failures.push_back(fmt::format("alarmID={}, title={:?}: {}", id, title, *err));
  }
  if (failures.empty()) {
    opt_.log->Info("deleted {} alarms for userID={}", doomed.size(), user_id);
    return pellix::Ok();
  }
  // With three alarms and one failure this logs 2/3 deleted and 1 failed.
  opt_.log->Warn("deleted {}/{} alarms for userID={}, {} failed", doomed.size() - failures.size(), doomed.size(),
                 user_id, failures.size());
  std::string joined;
  for (const auto& f : failures) joined += (joined.empty() ? "" : "; ") + f;
  return pellix::Failf("failed to delete {} out of {} alarm(s): {}", failures.size(), doomed.size(), joined);
}

pellix::Status UserDefaultSettingHandler::ReplaceDeleteWithRemove(const std::vector<std::string>& admin_ids) {
  if (admin_ids.empty()) return pellix::Ok();
  // All lists are fetched before the first rename, since they hold the choices to be put back
  // afterwards. Entry i belongs to administrator i, and a list that cannot be read ends the call
  // with nothing changed.
  std::vector<json::array> lists;
  for (const auto& id : admin_ids) {
    PX_ASSIGN_OR_RETURN(auto list, ListAlarms(id));
    lists.push_back(std::move(list));
  }
  // Renames are made in the first administrator's name and cover only alarms in that
  // administrator's list.
  const auto& first = admin_ids.front();
  for (const auto& v : lists.front()) {
    const auto& a = v.as_object();
    const auto* trigger = OnlyTrigger(a);
    if (trigger == nullptr) continue;
    const std::string tid = TriggerFromAlarmID(Text(*trigger, "id"));
    auto row = std::ranges::find_if(OldDefaultTitles(), [&](const RenamedTitle& r) { return r.trigger_id == tid; });
    // Trigger and title must match the same row. A title the user chose is left alone, and an
    // alarm already renamed no longer matches on a later run.
    if (row == OldDefaultTitles().end() || Text(a, "title") != row->old_title) continue;
    const std::string alarm_id(Text(a, "id"));
    const std::string title(DefaultTitle(tid));
    // The console lists actions as categories with an "actions" member but takes them as plain
    // nested lists, so each category is unwrapped. One without actions becomes an empty list and
    // keeps its place.
    json::array actions_data;
    if (const auto* cats = List(a, "action_categories")) {
      for (const auto& c : *cats) {
        const auto* actions = c.is_object() ? List(c.as_object(), "actions") : nullptr;
        actions_data.emplace_back(actions ? *actions : json::array{});
      }
    }
    json::array triggers;
    // OnlyTrigger has already shown that there is one category, an object with one trigger object,
    // so these accesses cannot throw.
    for (const auto& t : *List(a.at("trigger_categories").as_array()[0].as_object(), "triggers")) {
      const auto& o = t.as_object();
      triggers.emplace_back(json::object{{"id", o.contains("id") ? o.at("id") : json::value(nullptr)},
                                         {"data", o.contains("data") ? o.at("data") : json::value(nullptr)}});
    }
    rc::Request req{.method = "PATCH", .path = AlarmPath(alarm_id)};
    req.Json(json::object{{"title", title},
                          {"triggers_data", json::array{std::move(triggers)}},
                          {"actions_data", std::move(actions_data)}});
    auto resp = Do(first, std::move(req));
    // A failed rename ends the call; alarms renamed before it keep their new titles.
    if (!resp) return pellix::Fail(pellix::Wrap(resp.error(), "request failed"));
    if (!resp->Success()) {
      return pellix::Failf("request failed with status code {}: {}", resp->status, Trimmed(resp->body));
    }
    opt_.log->Info("renamed alarm {} to {:?}", alarm_id, title);
    // The rename may reset choices on the console: each administrator's are put back.
    for (std::size_t i = 0; i < admin_ids.size(); ++i) {
      for (const auto& mine : lists[i]) {
        const auto& m = mine.as_object();
        if (Text(m, "id") != alarm_id) continue;
        const auto* prefs = m.if_contains("notification_preferences");
        // Without recorded choices there is nothing to put back, and no request is sent for this
        // administrator.
        if (prefs == nullptr || !prefs->is_object()) break;
        const auto* push = prefs->as_object().if_contains("push");
        const auto* email = prefs->as_object().if_contains("email");
        // A choice that is missing or not a boolean is put back as off.
        auto st = SetPreferences(admin_ids[i], alarm_id, push && push->is_bool() && push->as_bool(),
                                 email && email->is_bool() && email->as_bool(), "");
        // The rename itself is done by now, so a failure here is only logged and the other
        // administrators still get their choices back.
        if (!st) {
          opt_.log->Error("failed to restore notification preferences of user {} on alarm {}: {}", admin_ids[i],
                          alarm_id, st.error());
        }
        break;
      }
    }
  }
  return pellix::Ok();
}

}  // namespace tavix::alarm
