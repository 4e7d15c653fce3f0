/*
 * Turns a stored notification setting into a GET answer and a PUT body into a stored setting, in
 * both cases for the signed-in caller alone. Each handler reads the caller, then asks Manager, and
 * touches the store only after both have passed. FromRequest and RequestSchema walk the same
 * switch table of the model, so the body that is documented and the body that is read stay in
 * step. Routes checks the dependencies once and lets both routes share one handler object.
 */
#include "internal/api/notifconfig/notifconfig.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/json.hpp>

#include "internal/api/errors.h"
#include "internal/api/failures.h"
#include "internal/utils/lookups.h"
#include "pellix/http/router/context.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::notifconfig {
namespace {

namespace json = boost::json;
namespace resp = pellix::http::responses;
using pellix::http::router::Context;

// The common base of the errors that Email and FromRequest report; its kind marks them as the
// client's mistake, and the text added to it names the key at fault.
const pellix::Sentinel kInvalidBody{"invalid request body", pellix::Kind::kInvalid};

// The switch's value: {"email": bool}; null reads as off.
pellix::Result<bool> Email(std::string_view key, const json::value& v) {
  if (v.is_null()) return false;
  if (!v.is_object()) return pellix::Fail(pellix::Error(kInvalidBody, fmt::format("{}: not an object", key)));
  // The first key that spells "email" in some case decides and the rest are not looked at:
  // {"Email": true, "email": false} reads as on. Other keys are skipped without an error.
  for (const auto& [k, e] : v.as_object()) {
    if (!boost::algorithm::iequals(std::string_view(k), "email")) continue;
    if (e.is_null()) return false;
    if (!e.is_bool()) return pellix::Fail(pellix::Error(kInvalidBody, fmt::format("{}.email: not a boolean", key)));
    return e.as_bool();
  }
  return false;
}

// Holds nothing but the shared, constant dependencies, and its methods are const, so requests
// leave no state behind in it.
class Handler {
 public:
  explicit Handler(std::shared_ptr<const Deps> d) : d_(std::move(d)) {}

  void Get(Context& c) const {
    auto caller = ParseAuthUser(c);
    if (!caller) return;
    d_->log->Info("get user notification config, userID: {}, ssoID: {}", tvorm::ToString(caller->id), caller->unique_id);
    if (!Manager(c, *caller)) return;
    auto cfg = d_->configs->GetNotificationConfig(c.Req.ctx, caller->id);
    if (!cfg) {
      Failure(c, cfg.error());
      return api::LogAnswered(*d_->log, c.Resp, "failed to get notification config of user {}: {}", tvorm::ToString(caller->id), cfg.error());
    }
    resp::BaseResponse r;
    r.type = std::string(resp::kSingle);
    // The hardware is asked on each GET, so a change shows at the next read. Testing the function
    // first matters because calling an empty std::function throws; an empty one counts as hardware
    // that is not there.
    r.data = cfg->ToBriefFor(d_->has_global_hot_spare && d_->has_global_hot_spare(), d_->has_ssd_cache && d_->has_ssd_cache());
    c.JSON(200, std::move(r));
  }

  void Update(Context& c) const {
    auto caller = ParseAuthUser(c);
    if (!caller) return;
    d_->log->Info("update user notification config, userID: {}", tvorm::ToString(caller->id));
    if (!Manager(c, *caller)) return;
    auto body = c.ReadJSON();
    if (!body) return c.BadRequest(body.error());
    d_->log->Debug("user({})'s notification config payload: {}", tvorm::ToString(caller->id), json::serialize(*body));
    // The owner of the setting is the id of the signed-in caller, not something the body can name.
    // The result starts from a new object, which is why a PUT replaces the setting and does not
    // merge into it.
    auto cfg = FromRequest(*body, caller->id);
    if (!cfg) return c.BadRequest(cfg.error());
    if (auto st = d_->configs->UpdateNotificationConfig(c.Req.ctx, std::move(*cfg)); !st) {
      Failure(c, st.error());
      return api::LogAnswered(*d_->log, c.Resp, "failed to update notification config of user {}: {}", tvorm::ToString(caller->id), st.error());
    }
    d_->log->Info("update user({})'s notification config successfully", tvorm::ToString(caller->id));
    c.Ok();
  }

 private:
  // True means that nothing has been written yet and the handler may go on. False means the
  // refusal is already in the response, so the handler has to return without writing another.
  bool Manager(Context& c, const AuthUser& caller) const {
    auto manager = utils::CheckManager(c.Req.ctx, *d_->db, caller.unique_id);
    // Two questions are kept apart here: !manager means the check itself failed (a server error),
    // while !*manager means it ran and said no (forbidden).
    if (!manager) {
      d_->log->Error("check manager err: {}", manager.error());
      c.InternalError(manager.error());
      return false;
    }
    if (!*manager) {
      c.Forbidden();
      return false;
    }
    return true;
  }

  // A not-found error passes its own message to the client. Other kinds are answered with a fixed
  // sentence, and their detail goes to the log line that the handlers write next.
  static void Failure(Context& c, const pellix::Error& err) {
    if (pellix::KindOf(err) == pellix::Kind::kNotFound) return c.NotFound(err.message());
    c.InternalError(pellix::Error("user notification config operation failed"));
  }

  std::shared_ptr<const Deps> d_;
};

}  // namespace

pellix::Result<model::UserNotificationConfig> FromRequest(const json::value& body, const model::Uuid& user) {
  if (!body.is_object()) return pellix::Fail(pellix::Error(kInvalidBody, "the body is no JSON object"));
  model::UserNotificationConfig cfg;
  cfg.id = tvorm::NewUuid();
  cfg.user_id = user;
  const auto& switches = model::NotificationSwitches();
  // Keys are taken in the order of the body, so of two spellings of one switch the later wins:
  // {"enable": true, "ENABLE": false} ends up off. Inside a switch's object it is the first
  // "email" that counts.
  for (const auto& [k, v] : body.as_object()) {
    const std::string_view key(k);
    if (boost::algorithm::iequals(key, "enable")) {
      if (v.is_null()) {
        cfg.enable = false;
      } else if (v.is_bool()) {
        cfg.enable = v.as_bool();
      } else {
        return pellix::Fail(pellix::Error(kInvalidBody, "enable: not a boolean"));
      }
      continue;
    }
    // The index ties the two tables together: sets[i] belongs to switches[i]. A key that matches
    // no switch runs through the loop and is ignored.
    for (std::size_t i = 0; i < switches.size(); ++i) {
      if (!boost::algorithm::iequals(key, switches[i].key)) continue;
      // A failure leaves FromRequest at once, so no half-read setting is returned. The message
      // carries the table's spelling of the key, not the client's.
      PX_ASSIGN_OR_RETURN(bool on, Email(switches[i].key, v));
      cfg.sets[i] = model::NotificationMethod{on}.Set();
      break;
    }
  }
  return cfg;
}

json::object RequestSchema() {
  json::object props;
  props["enable"] = json::object{{"type", "boolean"}, {"description", "e-mail notifications on at all; left out or null: off"}};
  for (const auto& sw : model::NotificationSwitches()) {
    std::string about = fmt::format("e-mail on {}; left out or null: off", sw.column);
    // The column name becomes readable words: "storage_cache_removed" gives "e-mail on storage
    // cache removed; left out or null: off". The sentence around it has no underscore, so the
    // whole text can be swept.
    for (char& ch : about) {
      if (ch == '_') ch = ' ';
    }
    props[sw.key] = json::object{
        {"type", "object"},
        {"properties", json::object{{"email", json::object{{"type", "boolean"}, {"description", "send an e-mail"}}}}},
        {"description", about}};
  }
  return json::object{{"type", "object"},
                      {"description", "The whole setting: it replaces the one before. Keys are matched without regard to case."},
                      {"properties", std::move(props)}};
}

std::vector<brevane::restful::API> Routes(std::shared_ptr<const Deps> deps) {
  // The check reads deps, so it has to come before the next line moves the pointer away. The
  // pointer itself must not be null.
  pellix::MustHave(deps->Check());
  auto h = std::make_shared<const Handler>(std::move(deps));
  return {
      {"GET", "/v1/users/me/notification-config", [h](Context& c) { h->Get(c); }, false},
      {"PUT", "/v1/users/me/notification-config", [h](Context& c) { h->Update(c); }, false},
  };
}

}  // namespace tavix::api::notifconfig
