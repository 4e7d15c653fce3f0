/*
 * Keeps drive alarms as one JSON list in the simulator's state, answers requests about them and
 * finds the alarms that given events set off. Alarms hands out a copy of the list and Store writes
 * a whole list back, so Reset and RoutePerUser hold mu_ until their change is stored. View shapes
 * a stored alarm for one user; Matches selects alarms by trigger and lets Envelope add the
 * receivers. AlarmsFor, Envelope and Matches do not take mu_ themselves, and RoutePerUser calls
 * AlarmsFor while holding it.
 */
#include "sim/tavcore/alarms.h"

#include <atomic>
#include <chrono>

#include <boost/json.hpp>
#include <fmt/format.h>

namespace tavsim::tavcore {

namespace json = boost::json;

namespace {

constexpr std::string_view kBase = "/api/v2/alarms/drive";

std::string Error(std::string_view msg) { return json::serialize(json::object{{"error", msg}}); }

// A missing key and a value that is no list both read as empty. The result refers into the object
// or to the static empty list, so the object must outlive it.
const json::array& ListOr(const json::object& o, std::string_view key) {
  static const json::array kEmpty;
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_array() ? v->as_array() : kEmpty;
}

// The first list of a "..._data" list of lists.
json::array FirstList(const json::object& o, std::string_view key) {
  const auto& outer = ListOr(o, key);
  // Only the first inner list counts: [[a, b], [c]] gives [a, b].
  if (outer.empty() || !outer[0].is_array()) return {};
  return outer[0].as_array();
}

// The part between the "drive:" prefix and the first dot: "drive:node.created" gives "node".
// Without a dot the whole rest is taken.
std::string Category(std::string_view trigger_id) {
  std::string_view id = trigger_id;
  if (id.starts_with("drive:")) id.remove_prefix(6);
  return std::string(id.substr(0, id.find('.')));
}

}  // namespace

AlarmStore::AlarmStore(tavsim::core::State& state) : state_(state) {}

json::array AlarmStore::Alarms() const {
  const json::value section = state_.Section(kAlarmSection);
  if (!section.is_object()) return {};
  // Returned by value, because ListOr refers into the local section, which ends with this call.
  return ListOr(section.as_object(), "alarms");
}

pellix::Status AlarmStore::Store(json::array alarms) { return state_.SetEntry(kAlarmSection, "alarms", std::move(alarms)); }

// The counter is shared by all stores of the process and keeps ids apart that are made in the same
// microsecond; the time keeps them apart from those of earlier runs, where the counter also began
// at 1.
std::string AlarmStore::NewID() {
  static std::atomic<std::uint64_t> seq{0};
  const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return fmt::format("alarm-{:x}-{}", now, ++seq);
}

// A stored alarm: {id, title, created_at, triggers: [...], actions: [...], preferences: {user: {push, email}}}.
AlarmStore::Answer AlarmStore::Reset(const json::value& body) {
  // Replaces all alarms at once. The new list is built completely before it is stored, so one bad
  // entry leaves the old alarms in place, and an empty list removes them all.
  if (!body.is_array()) return {400, Error("the alarms are not a list")};
  std::lock_guard lock(mu_);
  json::array stored;
  for (const auto& v : body.as_array()) {
    if (!v.is_object()) return {400, Error("an alarm is not an object")};
    const auto& a = v.as_object();
    json::object prefs;
    for (const auto& p : ListOr(a, "per_user_notification_preferences")) {
      // A preference entry without a text user_id is skipped rather than failing the reset.
      if (!p.is_object() || !p.as_object().contains("user_id") || !p.at("user_id").is_string()) continue;
      // Stored by user id, so a later entry for the same user replaces an earlier one; a flag not
      // given counts as false.
      prefs[p.at("user_id").as_string()] =
          json::object{{"push", p.as_object().contains("push") ? p.at("push") : json::value(false)},
                       {"email", p.as_object().contains("email") ? p.at("email") : json::value(false)}};
    }
    // Ids are made here, not taken from the body. created_at is text padded with zeros to 20
    // digits, so that comparing it as text orders by time.
    stored.emplace_back(json::object{{"id", NewID()},
                                     {"title", a.contains("title") ? a.at("title") : json::value("")},
                                     {"created_at", fmt::format("{:020}", std::chrono::system_clock::now().time_since_epoch().count())},
                                     {"triggers", FirstList(a, "triggers_data")},
                                     {"actions", FirstList(a, "actions_data")},
                                     {"preferences", std::move(prefs)}});
  }
  if (auto st = Store(std::move(stored)); !st) return {500, Error(st.error().message())};
  return {204, ""};
}

json::object AlarmStore::View(const json::object& a, std::string_view user_id) const {
  json::array triggers;
  for (const auto& t : ListOr(a, "triggers")) {
    if (!t.is_object()) continue;
    // A trigger id that is no text (the client's own data) reads as empty.
    const auto* id = t.as_object().if_contains("id");
    triggers.emplace_back(json::object{{"id", id != nullptr && id->is_string() ? *id : json::value("")},
                                       {"data", t.as_object().contains("data") ? t.at("data") : json::value(nullptr)}});
  }
  json::array categories;
  if (!triggers.empty()) {
    // All triggers go under one category, named after the first of them. as_string holds because
    // the loop above put a text id into each; without triggers the category list stays empty.
    categories.emplace_back(json::object{{"id", Category(triggers[0].at("id").as_string())}, {"triggers", triggers}});
  }
  // at throws on a missing key, so a stored alarm must have id, title and created_at; Reset and
  // the POST below write all three.
  json::object view{{"id", a.at("id")},
                    {"title", a.at("title")},
                    {"trigger_categories", std::move(categories)},
                    {"action_categories", json::array{json::object{{"id", "drive"}, {"actions", ListOr(a, "actions")}}}},
                    {"created_at", a.at("created_at")}};
  const auto* prefs = a.if_contains("preferences");
  const auto* mine = prefs && prefs->is_object() ? prefs->as_object().if_contains(user_id) : nullptr;
  // Null tells a user without stored preferences from one who turned both off.
  view["notification_preferences"] = mine != nullptr ? *mine : json::value(nullptr);
  return view;
}

json::array AlarmStore::AlarmsFor(std::string_view user_id) const {
  json::array out;
  for (const auto& a : Alarms()) {
    if (a.is_object()) out.emplace_back(View(a.as_object(), user_id));
  }
  return out;
}

// The user, the role, the path and the body are checked in this order before the lock is taken, so
// a caller who is not an admin gets 403 even for an unknown path.
AlarmStore::Answer AlarmStore::RoutePerUser(const pellix::http::Request& r, const std::string& body) {
  const std::string user(r.headers.Get("X-UserId"));
  if (user.empty()) return {401, Error("missing X-UserId")};
  if (r.headers.Get("X-UserRole") != "admin") return {403, Error("X-UserRole must be admin")};
  if (!r.path.starts_with(kBase)) return {404, Error(fmt::format("{} {} not found", r.method, r.path))};
  std::string_view rest = std::string_view(r.path).substr(kBase.size());
  boost::system::error_code ec;
  // An empty body becomes null, which suits GET and DELETE and fails the object checks of POST and
  // PATCH.
  json::value doc = body.empty() ? json::value(nullptr) : json::parse(body, ec);
  if (ec) return {400, Error("the body is not JSON")};
  std::lock_guard lock(mu_);
  if (rest.empty() || rest == "/") {
    if (r.method == "GET") return {200, json::serialize(AlarmsFor(user))};
    if (r.method != "POST") return {405, Error("method not allowed")};
    if (!doc.is_object()) return {400, Error("the alarm is not an object")};
    json::object a{{"id", NewID()},
                   {"title", doc.as_object().contains("title") ? doc.at("title") : json::value("")},
                   {"created_at", fmt::format("{:020}", std::chrono::system_clock::now().time_since_epoch().count())},
                   {"triggers", FirstList(doc.as_object(), "triggers_data")},
                   {"actions", FirstList(doc.as_object(), "actions_data")},
                   {"preferences", json::object{}}};
    // Copied now, because the alarm is moved into the list before the answer is built.
    const std::string id(a.at("id").as_string());
    auto alarms = Alarms();
    alarms.emplace_back(std::move(a));
    if (auto st = Store(std::move(alarms)); !st) return {500, Error(st.error().message())};
    return {201, json::serialize(json::object{{"id", id}})};
  }
  // From "/alarm-1-2/notifications/preferences" this takes the id "alarm-1-2" and the tail
  // "/notifications/preferences"; without a second slash the tail is empty.
  rest.remove_prefix(1);
  const auto slash = rest.find('/');
  const std::string id(rest.substr(0, slash));
  const std::string_view tail = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  // The iterator and the reference below point into this local copy. Nothing reaches the state
  // until Store at the end, so an early error return drops the change.
  auto alarms = Alarms();
  auto it = std::find_if(alarms.begin(), alarms.end(), [&](const json::value& a) {
    return a.is_object() && a.as_object().contains("id") && a.at("id").is_string() && a.at("id").as_string() == id;
  });
  if (it == alarms.end()) return {404, Error(fmt::format("alarm {} not found", id))};
  auto& a = it->as_object();
  if (tail.empty() && r.method == "DELETE") {
    // This ends the life of what a refers to; it must not be used afterwards.
    alarms.erase(it);
  } else if (tail.empty() && r.method == "PATCH") {
    if (!doc.is_object()) return {400, Error("the change is not an object")};
    // Only the keys present are changed. A triggers_data that is present but empty clears the
    // triggers, while leaving it out keeps them.
    if (doc.as_object().contains("title")) a["title"] = doc.at("title");
    if (doc.as_object().contains("triggers_data")) a["triggers"] = FirstList(doc.as_object(), "triggers_data");
    if (doc.as_object().contains("actions_data")) a["actions"] = FirstList(doc.as_object(), "actions_data");
  } else if (tail == "/notifications/preferences" && r.method == "PATCH") {
    if (!doc.is_object() || !doc.as_object().contains("push") || !doc.as_object().contains("email") ||
        !doc.at("push").is_bool() || !doc.at("email").is_bool()) {
      return {400, Error("want push and email")};
    }
    // The index operator adds a null for a missing key, so an alarm without preferences gets an
    // object here before the user's entry is set.
    if (!a["preferences"].is_object()) a["preferences"] = json::object{};
    a["preferences"].as_object()[user] = json::object{{"push", doc.at("push")}, {"email", doc.at("email")}};
  } else {
    return {405, Error("method not allowed")};
  }
  if (auto st = Store(std::move(alarms)); !st) return {500, Error(st.error().message())};
  return {204, ""};
}

// Builds the record for the first alarm with this id, or nothing when there is none. Receivers are
// collected over all actions in their order, and a user named in two actions appears twice.
std::optional<json::object> AlarmStore::Envelope(std::string_view alarm_id, json::array events) const {
  for (const auto& v : Alarms()) {
    if (!v.is_object() || !v.as_object().contains("id") || !v.at("id").is_string() || v.at("id").as_string() != alarm_id) continue;
    const auto& a = v.as_object();
    json::array receivers;
    const auto* prefs = a.if_contains("preferences");
    for (const auto& action : ListOr(a, "actions")) {
      const auto* data = action.is_object() ? action.as_object().if_contains("data") : nullptr;
      if (data == nullptr || !data->is_object()) continue;
      for (const auto& r : ListOr(data->as_object(), "receivers")) {
        // "ALL_ITEMS" is no user id and must not become a receiver.
        if (!r.is_string() || r.as_string() == "ALL_ITEMS") continue;
        const auto* mine = prefs && prefs->is_object() ? prefs->as_object().if_contains(r.as_string()) : nullptr;
        // A receiver without stored preferences is still listed, with both flags false.
        auto flag = [&](std::string_view key) {
          return mine != nullptr && mine->is_object() && mine->as_object().contains(key) ? mine->at(key) : json::value(false);
        };
        receivers.emplace_back(json::object{{"user_id", r}, {"email", flag("email")}, {"push", flag("push")}});
      }
    }
    return json::object{{"alarm_id", alarm_id}, {"events", std::move(events)}, {"receivers", std::move(receivers)}};
  }
  return std::nullopt;
}

// An event "node.created" hits an alarm that has the trigger "drive:node.created"; the comparison
// is exact. Each alarm with hits gives one envelope holding all its events, and events that are no
// list give an empty result.
json::array AlarmStore::Matches(const json::value& events) const {
  json::array out;
  if (!events.is_array()) return out;
  for (const auto& v : Alarms()) {
    if (!v.is_object()) continue;
    json::array hits;
    for (const auto& e : events.as_array()) {
      if (!e.is_object() || !e.as_object().contains("id") || !e.at("id").is_string()) continue;
      const std::string want = "drive:" + std::string(e.at("id").as_string());
      for (const auto& t : ListOr(v.as_object(), "triggers")) {
        if (t.is_object() && t.as_object().contains("id") && t.at("id").is_string() && t.at("id").as_string() == want) {
          hits.push_back(e);
          // One matching trigger is enough; going on would add the event again for a repeated
          // trigger.
          break;
        }
      }
    }
    if (hits.empty()) continue;
    // Envelope reads the state anew, so an alarm removed since the loop took its copy is left out.
    if (auto env = Envelope(v.at("id").as_string(), std::move(hits))) out.emplace_back(std::move(*env));
  }
  return out;
}

}  // namespace tavsim::tavcore
