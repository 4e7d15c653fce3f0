/*
 * System events are turned into one JSON list and handed to the alarm sender, leaving out those
 * equal to one sent within their type's time window. Equality is judged by a digest over the
 * event's type and data, and the time of the last send is kept in a map under a lock. An entry is
 * written before sending and withdrawn if the send fails; a periodic cleaner removes old ones.
 * Mail events use the same sender without throttling, and per-user notification settings are read
 * and replaced in the database.
 */
#include "internal/usernotification/usernotification.h"

#include <algorithm>
#include <array>

#include <boost/json.hpp>
#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>
#include <openssl/evp.h>

#include "pkg/tvorm/orm.h"

namespace tavix::usernotification {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Owns the OpenSSL context and is not copyable, since two owners would free it twice. Sum
// finalizes the digest, so it is called once, after the last Write.
struct Digest {
  Digest() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr); }
  ~Digest() { EVP_MD_CTX_free(ctx_); }
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
  void Write(std::string_view s) { EVP_DigestUpdate(ctx_, s.data(), s.size()); }
  std::string Sum() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, out.data(), &n);
    // The result is the 16 raw MD5 bytes, meant as a map key and not as printable text.
    return std::string(reinterpret_cast<const char*>(out.data()), n);
  }

 private:
  EVP_MD_CTX* ctx_;
};

// The text and type count as well as the id, so an event whose display text has changed gets
// another key and is not throttled by the earlier one.
void WriteText(Digest& d, const model::SysEventDataTextID& t) {
  d.Write(t.id);
  d.Write(t.text);
  d.Write(t.type);
}

}  // namespace

// A type that is not listed has no window and is never throttled. The transparent comparator lets
// find take the string_view without building a string.
std::optional<pellix::clock::Duration> ThrottleWindow(std::string_view type) {
  static const std::map<std::string, pellix::clock::Duration, std::less<>> windows{
      {"storagePoolFailed", 24h},          {"storagePoolAtRisk", 24h},
      {"storageDriveFailed", 24h},         {"storageDriveAtRisk", 24h},
      {"storageGlobalSpareFailed", 24h},   {"storageGlobalSpareAtRisk", 24h},
      {"storagePoolRemoved", 1h},          {"storagePoolCacheRemoved", 1h},
      {"storagePoolNoDataProtection", 1h}, {"storageDriveRemoved", 1h},
      {"storageGlobalSpareRemoved", 1h},   {"storageCacheRemoved", 1h},
  };
  auto it = windows.find(type);
  if (it == windows.end()) return std::nullopt;
  return it->second;
}

std::string ThrottleKey(std::string_view type, const model::SysEventData& data) {
  Digest d;
  d.Write(type);
  // The map is ordered by name already; sub-parameters are sorted here.
  for (const auto& [name, param] : data) {
    d.Write(name);
    WriteText(d, param.value);
    // Sorts a copy because the data is const. Sub-parameters with ids "b", "a" and with ids "a",
    // "b" therefore give the same key.
    auto subs = param.sub_text_ids;
    std::ranges::sort(subs, [](const auto& a, const auto& b) { return std::tie(a.id, a.text) < std::tie(b.id, b.text); });
    for (const auto& s : subs) WriteText(d, s);
  }
  return d.Sum();
}

// A null message becomes JSON null and is no error. Otherwise the message is printed as JSON text
// and parsed back into a value, and a failure in either step is returned.
pellix::Result<json::value> MailDataJSON(const google::protobuf::Message* mail_data) {
  if (mail_data == nullptr) return json::value(nullptr);
  google::protobuf::util::JsonPrintOptions opts;
  // Keeps names as the proto spells them, such as pool_name; the default would print poolName.
  opts.preserve_proto_field_names = true;
  std::string text;
  if (auto st = google::protobuf::util::MessageToJsonString(*mail_data, &text, opts); !st.ok()) {
    return pellix::Failf("encode mail data: {}", std::string(st.message()));
  }
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return pellix::Failf("encode mail data: {}", ec.message());
  return v;
}

// The comma expression checks the options before they are moved from. The clock is then chosen
// from opt_, which must therefore be initialized first.
Manager::Manager(Options options)
    : opt_((pellix::MustHave(options.Check()), std::move(options))),
      clock_(opt_.clock != nullptr ? *opt_.clock : pellix::clock::System()) {
  if (!opt_.log) opt_.log = pellix::logger::Discard();
}

// The prune task captures this, so it has to be stopped before the members go.
Manager::~Manager() { StopCleaner(); }

// There is no caller to return a failure to, so it is logged. TriggerAlarm has by then withdrawn
// its throttle entries, and the next equal event is sent.
void Manager::HandleEvents(std::vector<model::SysEvent> events) {
  if (auto st = TriggerAlarm(pellix::Context::Background(), events); !st) {
    opt_.log->Error("failed to trigger alarm: {}", st.error());
  }
}

// Returns true when the event is to be left out. Otherwise the new entry is also returned through
// stored, so the caller can undo it; stored stays empty for a type without a window.
bool Manager::ShouldThrottle(const model::SysEvent& event,
                             std::optional<std::pair<std::string, pellix::clock::TimePoint>>& stored) {
  auto window = ThrottleWindow(event.type);
  if (!window) return false;
  std::string key = ThrottleKey(event.type, event.data);
  std::lock_guard lock(throttle_mu_);
  const auto now = clock_.Now();
  auto it = throttle_.find(key);
  // A throttled repeat does not renew the time. An event sent at hour 0 with a 24 hour window is
  // held back at hours 10 and 20 and sent again at hour 24 exactly.
  if (it != throttle_.end() && now - it->second < *window) return true;
  // Written under the same lock as the lookup, so of two equal events arriving together only one
  // passes. This also throttles a duplicate within one batch.
  throttle_[key] = now;
  stored.emplace(std::move(key), now);
  return false;
}

pellix::Status Manager::TriggerAlarm(const pellix::Context& ctx, const std::vector<model::SysEvent>& events) {
  json::array list;
  std::vector<std::pair<std::string, pellix::clock::TimePoint>> written;
  for (const auto& event : events) {
    std::optional<std::pair<std::string, pellix::clock::TimePoint>> stored;
    if (ShouldThrottle(event, stored)) {
      opt_.log->Info("an event {} is throttled", event.type);
      continue;
    }
    if (stored) written.push_back(std::move(*stored));
    list.push_back(json::object{{"id", model::ToAlarmEventID(event.type)}, {"data", json::value_from(event)}});
  }
  // Sent without the throttle lock, so a slow console does not block other callers. The list goes
  // out even when every event was throttled and it is empty.
  auto st = opt_.alarms->SendEvent(ctx, list);
  if (!st && !written.empty()) {
    // Nothing reached the console: the next equal event is to be sent. An entry that
    // another event has written since is kept.
    std::lock_guard lock(throttle_mu_);
    for (const auto& [key, at] : written) {
      // Comparing the time as well as the key tells this call's own entry from one written by
      // another call during the send.
      if (auto it = throttle_.find(key); it != throttle_.end() && it->second == at) throttle_.erase(it);
    }
  }
  return st;
}

// Skips the throttle, so equal mail events are each sent. Without mail data the "data" key is
// still present, as null.
pellix::Status Manager::SendEventMail(const pellix::Context& ctx, std::string_view alarm_id,
                                      std::string_view template_name, std::optional<json::value> mail_data) {
  json::array list{json::object{{"id", alarm_id},
                                {"template_name", template_name},
                                {"data", mail_data ? std::move(*mail_data) : json::value(nullptr)}}};
  return opt_.alarms->SendEvent(ctx, list);
}

pellix::Result<model::UserNotificationConfig> Manager::GetNotificationConfig(const pellix::Context& ctx,
                                                                             const model::Uuid& user_id) {
  PX_ASSIGN_OR_RETURN(auto conn, opt_.db->Acquire(ctx));
  auto found = tvorm::First(conn, model::UserNotificationConfigTable(), "WHERE user_id = $1 ORDER BY id", user_id);
  // A user without a stored row gets the default settings, which are not saved here. Other errors
  // are passed on.
  if (!found && pellix::Is(found.error(), tvorm::kRecordNotFound)) return model::UserNotificationConfig::Default(user_id);
  return found;
}

// Deleting and inserting in one transaction replaces whatever the user had, be it no row, one or
// several, without a moment in which other readers see none.
pellix::Status Manager::UpdateNotificationConfig(const pellix::Context& ctx, model::UserNotificationConfig config) {
  return opt_.db->WithTx(ctx, [&](pellix::database::Tx& tx) -> pellix::Status {
    PX_TRY(tvorm::Exec(tx, "DELETE FROM user_notification_configs WHERE user_id = $1", config.user_id));
    return tvorm::Insert(tx, model::UserNotificationConfigTable(), config);
  });
}

void Manager::StartCleaner() {
  std::lock_guard lock(cleaner_mu_);
  // Starting twice is harmless: an armed cleaner is left as it is.
  if (cleaner_.Armed()) return;
  cleaner_.Start({.name = "alarm throttle prune", .period = opt_.clean_period, .logger = opt_.log},
                 [this](const pellix::Context&) { PruneThrottle(); });
}

// PruneThrottle takes only throttle_mu_, so a prune in progress never needs the lock held here.
void Manager::StopCleaner() {
  std::lock_guard lock(cleaner_mu_);
  cleaner_.Stop();
}

void Manager::PruneThrottle() {
  std::lock_guard lock(throttle_mu_);
  const auto now = clock_.Now();
  // The keep time must not be shorter than the longest window, 24 hours. Otherwise an entry would
  // vanish while it still throttles, and a repeat would be sent early.
  std::erase_if(throttle_, [&](const auto& e) { return now - e.second > opt_.keep; });
}

// Entries whose window has passed are counted too, until a prune removes them.
std::size_t Manager::ThrottleEntries() const {
  std::lock_guard lock(throttle_mu_);
  return throttle_.size();
}

}  // namespace tavix::usernotification
