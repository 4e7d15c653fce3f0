// The handlers of the iSCSI routes: request bodies, the options they become, and the
// answers of the service's errors.
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "brevane/pkg/jsonwire/jsonwire.h"
#include "internal/api/failures.h"
#include "internal/api/iscsi/answers.h"
#include "internal/api/iscsi/iscsi.h"
#include "internal/api/iscsi/requests.h"
#include "internal/iscsi/errors.h"
#include "pellix/http/router/answer.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::iscsi {
namespace {

namespace json = boost::json;
namespace jsonwire = brevane::jsonwire;
namespace svc = ::tavix::iscsi;
using tvorm::Uuid;

// 1 << 20 is 1,048,576 bytes, the limit handed to the body reader for each request with a body.
constexpr std::size_t kMaxBodyBytes = 1 << 20;

using InterfaceRequest = InterfaceReq;
using InitiatorRequest = InitiatorReq;
using CreateLUNRequest = CreateLUNReq;
using UpdateLUNRequest = UpdateLUNReq;
using HostGroupRequest = HostGroupReq;

// UUID texts as ids; the failure names the first text that is none.
pellix::Result<std::vector<Uuid>> Ids(const std::vector<std::string>& texts, std::string_view key) {
  // Order and duplicates are kept, and the first bad text ends the loop with nothing returned. For
  // the key lunIds and the text "x" the message is: json: lunIds: invalid UUID "x".
  std::vector<Uuid> out;
  for (const auto& t : texts) {
    auto id = tvorm::ParseUuid(t);
    if (!id) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, fmt::format("json: {}: invalid UUID \"{}\"", key, t)));
    out.push_back(*id);
  }
  return out;
}
pellix::Result<std::optional<std::vector<Uuid>>> Ids(const std::optional<std::vector<std::string>>& texts, std::string_view key) {
  // An absent list stays absent, while a given empty list comes back as a present, empty one. The
  // edit handlers pass this difference on to the service, so the two must not be merged.
  if (!texts) return std::optional<std::vector<Uuid>>();
  PX_ASSIGN_OR_RETURN(auto ids, Ids(*texts, key));
  return std::optional<std::vector<Uuid>>(std::move(ids));
}

std::vector<svc::NetworkInterface> Interfaces(const std::vector<InterfaceRequest>& in) {
  std::vector<svc::NetworkInterface> out;
  // A request only names the interface; the other fields of the service's value keep their
  // defaults.
  for (const auto& i : in) out.push_back({.interface_name = i.interfaceName});
  return out;
}
std::vector<svc::HostInitiator> Initiators(const std::vector<InitiatorRequest>& in) {
  std::vector<svc::HostInitiator> out;
  for (const auto& i : in) out.push_back({.iqn = i.iqn, .os_type = i.os});
  return out;
}

// The body decoded into T (ids checked as well); the failure's text is the decoder's.
template <typename T>
pellix::Result<T> Body(tree::Context& c) {
  auto raw = tree::ReadJSONBody(c, kMaxBodyBytes);
  // The reader's own error is replaced by this fixed text, so its cause is not passed on.
  if (!raw) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "json: the request body is not valid JSON"));
  // JSON such as [] or 5 is valid but has no members to decode, so it is turned away here with a
  // message of its own.
  if (!raw->is_object()) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "json: the request body is not an object"));
  return jsonwire::Decode<T>(*raw);
}

// The body and its list of ids (the member `ids` of T, named `key` on the wire), the
// ids parsed; the failure's text is the decoder's.
template <typename T>
struct WithIds {
  T body;
  // The parsed form of the texts that body still carries; unset when the key was absent.
  std::optional<std::vector<Uuid>> ids;
};
template <typename T>
pellix::Result<WithIds<T>> BodyWithIds(tree::Context& c, std::optional<std::vector<std::string>> T::*ids, std::string_view key) {
  PX_ASSIGN_OR_RETURN(auto body, Body<T>(c));
  // The member pointer picks the list, so one function serves hostGroupIds and lunIds. The ids
  // have to be parsed before the next line moves the body away.
  PX_ASSIGN_OR_RETURN(auto parsed, Ids(body.*ids, key));
  return WithIds<T>{std::move(body), std::move(parsed)};
}

// Holds the handlers as const methods over shared dependencies, with no state of a single request,
// so one instance serves all the routes. A handler reads the path id, then the body, fills the
// service's options, makes the call and sends either the converted value or a mapped error. Each
// failing step answers the request itself and the handler returns at once.
class API {
 public:
  explicit API(std::shared_ptr<const Deps> d) : d_(std::move(d)), f_(*d_->filters) {}

  void RequireSupport(tree::Context& c) const {
    // Lets the request go on only if there is a service, a support check, and a positive answer
    // from it; otherwise the 403 ends it. The handlers below use the service without testing for
    // it, so this filter has to run in front of them.
    if (d_->service && d_->supported && d_->supported()) return;
    f_.AbortWithError(c, 403, svc::kErrISCSINotSupported.text(), nullptr);
  }

  void CreateLUN(tree::Context& c) const {
    auto req = BodyWithIds(c, &CreateLUNRequest::hostGroupIds, "hostGroupIds");
    if (!req) return f_.AbortWithError(c, 400, "Invalid request body", &req.error());
    const auto& body = req->body;
    svc::CreateLunOptions o;
    o.name = body.name;
    o.storage_pool_id = body.storagePoolId;
    o.quota_gb = body.quota;
    o.provision_type = body.provisionType;
    // Deduplication is fixed to "off" here; no key of the request body sets it.
    o.drive_prop = {.data_sync = body.dataSync,
                    .record_size = body.recordSize,
                    .compression_level = body.compressionLevel,
                    .deduplication = "off"};
    // Without the key, the options keep their default host groups.
    if (req->ids) o.host_group_ids = std::move(*req->ids);
    o.performed_by_user = ActingUser(c);
    // A rule without a message sends the error's own text, so the four listed errors explain
    // themselves; any other error but busy gets the general text and a 500.
    auto lun = S().CreateLUN(c.Req.ctx, std::move(o));
    if (!lun)
      return Answer(c, lun.error(),
                    {{Sentinel(svc::kErrInvalidOptions), 400},
                     {Sentinel(svc::kErrNameAlreadyExists), 409},
                     {Sentinel(svc::kErrLUNStatusConflict), 409},
                     {Sentinel(svc::kErrStoragePoolNotFound), 404}},
                    "Failed to create LUN");
    c.JSON(201, pellix::http::router::ToAnswer(LUNAnswerOf(*lun)));
  }

  void ListLUNs(tree::Context& c) const {
    // The list asks for the connected initiators, host group ids, status and uncompressed usage,
    // which the service treats as options; the answer has a key for each of them.
    svc::ListLunsOptions o{.expand_active_host_initiators = true,
                           .expand_host_group_ids = true,
                           .expand_status = true,
                           .expand_uncompressed_usage = true};
    auto got = S().ListLUNs(c.Req.ctx, o);
    if (!got) return f_.AbortWithError(c, 500, "Failed to list LUNs", &got.error());
    LUNListAnswer out;
    // A successful result may still hold no list. The loop is skipped then, and the client gets
    // {"luns": []}.
    if (*got) {
      for (const auto& l : **got) out.luns.push_back(LUNAnswerOf(l));
    }
    c.JSON(200, pellix::http::router::ToAnswer(out));
  }

  void GetLUN(tree::Context& c) const {
    auto id = PathId(c, "lunId", "invalid LUN id");
    // PathId has already sent the 400, so the handler must not write a second answer.
    if (!id) return;
    GetAnswer(c, S().GetLUN(c.Req.ctx, *id), LUNAnswerOf, "LUN not found", "Failed to get LUN");
  }

  void UpdateLUN(tree::Context& c) const {
    auto id = PathId(c, "lunId", "invalid LUN id");
    if (!id) return;
    auto req = BodyWithIds(c, &UpdateLUNRequest::hostGroupIds, "hostGroupIds");
    // Unlike the creation, an edit shows the client the failure's own message, for example: json:
    // hostGroupIds: invalid UUID "x".
    if (!req) return f_.AbortWithError(c, 400, req.error().message(), &req.error());
    const auto& body = req->body;
    svc::UpdateLUNOptions o;
    o.name = body.name;
    o.quota_gb = body.quota;
    o.data_sync = body.dataSync;
    o.compression_level = body.compressionLevel;
    // The optional is handed over whole, so the service can tell an edit that leaves the host
    // groups out from one that gives an empty list.
    o.host_group_ids = std::move(req->ids);
    o.performed_by_user = ActingUser(c);
    auto lun = S().UpdateLUN(c.Req.ctx, *id, std::move(o));
    // The rules are tried from top to bottom. Only a missing LUN gets a text of its own; the other
    // four answer with the error's message, a refused shrink with 403.
    if (!lun)
      return Answer(c, lun.error(),
                    {{svc::IsNotFound, 404, "LUN not found"},
                     {Sentinel(svc::kErrLUNStatusConflict), 409},
                     {Sentinel(svc::kErrInvalidOptions), 400},
                     {Sentinel(svc::kErrNameAlreadyExists), 409},
                     {Sentinel(svc::kErrShrinkLUNQuota), 403}},
                    "Failed to update LUN");
    c.JSON(200, pellix::http::router::ToAnswer(LUNAnswerOf(*lun)));
  }

  void DeleteLUN(tree::Context& c) const {
    auto id = PathId(c, "lunId", "invalid LUN id");
    if (!id) return;
    auto st = S().DeleteLUN(c.Req.ctx, {.lun_id = *id, .performed_by_user = ActingUser(c)});
    if (!st)
      return Answer(c, st.error(), {{svc::IsNotFound, 404, "LUN not found"}, {Sentinel(svc::kErrLUNStatusConflict), 409}},
                    "Failed to delete LUN");
    NoContent(c);
  }

  void CreateHostGroup(tree::Context& c) const {
    auto req = BodyWithIds(c, &HostGroupRequest::lunIds, "lunIds");
    if (!req) return f_.AbortWithError(c, 400, "Invalid request body", &req.error());
    const auto& body = req->body;
    svc::CreateHostGroupOptions o;
    // The body type is shared with the edit, so its fields are optional. A creation fills the
    // gaps: no name or IQN becomes an empty text, and no enabled flag makes a group that is
    // disabled.
    o.name = body.name.value_or("");
    o.target_iqn = body.targetIqn.value_or("");
    o.enabled = body.enabled.value_or(false);
    if (body.interfaces) o.interfaces = Interfaces(*body.interfaces);
    if (body.hostInitiators) o.initiators = Initiators(*body.hostInitiators);
    if (req->ids) o.lun_ids = std::move(*req->ids);
    o.performed_by_user = ActingUser(c);
    auto hg = S().CreateHostGroup(c.Req.ctx, std::move(o));
    if (!hg)
      return Answer(c, hg.error(), {{Sentinel(svc::kErrInvalidOptions), 400}, {Sentinel(svc::kErrNameAlreadyExists), 409}},
                    "Failed to create host group");
    c.JSON(201, pellix::http::router::ToAnswer(HostGroupAnswerOf(*hg)));
  }

  void ListHostGroups(tree::Context& c) const {
    auto got = S().ListHostGroups(c.Req.ctx);
    if (!got) return f_.AbortWithError(c, 500, "Failed to list host groups", &got.error());
    HostGroupListAnswer out;
    // As with the LUNs, a result without a list still answers an empty array.
    if (*got) {
      for (const auto& h : **got) out.hostGroups.push_back(HostGroupAnswerOf(h));
    }
    c.JSON(200, pellix::http::router::ToAnswer(out));
  }

  void GetHostGroup(tree::Context& c) const {
    auto id = PathId(c, "hostGroupId", "invalid host group id");
    if (!id) return;
    GetAnswer(c, S().GetHostGroup(c.Req.ctx, *id), HostGroupAnswerOf, "Host group not found", "Failed to get host group");
  }

  void UpdateHostGroup(tree::Context& c) const {
    auto id = PathId(c, "hostGroupId", "invalid host group id");
    if (!id) return;
    auto req = BodyWithIds(c, &HostGroupRequest::lunIds, "lunIds");
    if (!req) return f_.AbortWithError(c, 400, "Invalid request body", &req.error());
    const auto& body = req->body;
    svc::UpdateHostGroupOptions o;
    // Passed on as optionals, without the defaults of a creation: value_or here would turn an edit
    // that only renames the group into one that also blanks its IQN and disables it.
    o.name = body.name;
    o.target_iqn = body.targetIqn;
    o.enabled = body.enabled;
    // The converters take a plain vector, so an absent list has to be skipped before it is
    // dereferenced. A given empty list is still assigned, as an empty vector.
    if (body.interfaces) o.interfaces = Interfaces(*body.interfaces);
    if (body.hostInitiators) o.initiators = Initiators(*body.hostInitiators);
    o.lun_ids = std::move(req->ids);
    o.performed_by_user = ActingUser(c);
    auto hg = S().UpdateHostGroup(c.Req.ctx, *id, std::move(o));
    // LUN ids that the service does not know are a 403 here, apart from the 404 that stands for
    // the host group in the path.
    if (!hg)
      return Answer(c, hg.error(),
                    {{Sentinel(svc::kErrHostGroupNotFound), 404, "Host group not found"},
                     {Sentinel(svc::kErrInvalidOptions), 400},
                     {Sentinel(svc::kErrNameAlreadyExists), 409},
                     {Sentinel(svc::kErrUnknownLUNIDs), 403}},
                    "Failed to update host group");
    c.JSON(200, pellix::http::router::ToAnswer(HostGroupAnswerOf(*hg)));
  }

  void DeleteHostGroup(tree::Context& c) const {
    auto id = PathId(c, "hostGroupId", "invalid host group id");
    if (!id) return;
    auto st = S().DeleteHostGroup(c.Req.ctx, {.host_group_id = *id, .performed_by_user = ActingUser(c)});
    if (!st) return Answer(c, st.error(), {{svc::IsNotFound, 404, "Host group not found"}}, "Failed to delete host group");
    NoContent(c);
  }

 private:
  // Dereferences without a test, relying on RequireSupport to have stopped requests when there is
  // no service.
  svc::ISCSIService& S() const { return *d_->service; }

  // Answers 400 itself when the text is no UUID. An empty result therefore means that the request
  // is finished, and the caller only has to return.
  std::optional<Uuid> PathId(tree::Context& c, std::string_view name, std::string_view message) const {
    auto id = tvorm::ParseUuid(c.Param(name));
    if (!id) {
      f_.AbortWithError(c, 400, message, &id.error());
      return std::nullopt;
    }
    return *id;
  }

  // The signed-in user of a change; none when the id or the user cannot be read.
  svc::UserRef ActingUser(tree::Context& c) const {
    // A null user does not stop the change: the handlers pass it on to the service as it is.
    if (!d_->user_details) return nullptr;
    auto id = tvorm::ParseUuid(GetUserID(c.Req));
    if (!id) return nullptr;
    return d_->user_details(c.Req.ctx, *id);
  }

  // One case of a handler's error mapping: the errors it matches, the status, and the
  // message (empty: the error's whole text).
  struct Rule {
    // A std::function, so that a plain function such as svc::IsNotFound and the lambda from
    // Sentinel both fit in the same list.
    std::function<bool(const pellix::Error&)> match;
    int status;
    // A view that owns nothing, which suits the string literals in the rule lists; a rule built
    // from a temporary string would be left dangling.
    std::string_view message;
  };
  static std::function<bool(const pellix::Error&)> Sentinel(const pellix::Sentinel& s) {
    // Captures the sentinel by reference, so it has to outlive the rule. The namespace constants
    // passed here do; a temporary would not.
    return [&s](const pellix::Error& e) { return pellix::Is(e, s); };
  }

  // The first rule that matches answers; then busy (429 "E_ISCSI_BUSY"); else 500 with
  // the handler's own message.
  void Answer(tree::Context& c, const pellix::Error& e, std::initializer_list<Rule> rules, std::string_view fallback) const {
    // The first match wins, so a narrower rule has to stand before a broader one that would also
    // match.
    for (const auto& r : rules) {
      if (!r.match(e)) continue;
      return f_.AbortWithError(c, r.status, r.message.empty() ? std::string_view(e.message()) : r.message, &e);
    }
    // Tested after the rules, so each handler that answers through here reports busy without
    // listing it, and a rule of its own could still override it.
    if (pellix::Is(e, svc::kErrISCSIBusy)) return f_.AbortWithErrorCode(c, 429, "E_ISCSI_BUSY", e.message(), &e);
    f_.AbortWithError(c, 500, fallback, &e);
  }

  // One object's read: 200 with it, 404 when it is gone, else 500.
  template <typename T, typename A>
  void GetAnswer(tree::Context& c, const pellix::Result<T>& got, A (*answer)(const T&), std::string_view not_found,
                 std::string_view failed) const {
    // The error is dealt with before the value is touched, since dereferencing a failed result is
    // not allowed. The converter comes in as a plain function pointer, which lets LUNs and host
    // groups share this code.
    if (!got) {
      if (svc::IsNotFound(got.error())) return f_.AbortWithError(c, 404, not_found, &got.error());
      return f_.AbortWithError(c, 500, failed, &got.error());
    }
    c.JSON(200, pellix::http::router::ToAnswer(answer(*got)));
  }

  static void NoContent(tree::Context& c) { c.Resp.WriteHeader(204); }

  // Has to be declared before f_: members are initialized in the order of their declaration, and
  // the reference below is taken through d_.
  std::shared_ptr<const Deps> d_;
  const Filters& f_;
};

}  // namespace

api::Handlers Handlers(std::shared_ptr<const Deps> deps) {
  // Has to come before the next line, which moves deps away and leaves it null.
  pellix::MustHave(deps->Check());
  auto api = std::make_shared<const API>(std::move(deps));
  // Wraps a method as a plain handler. Each wrapper copies the shared pointer, so the API object
  // and its dependencies live until the last returned handler is gone.
  auto bind = [api](void (API::*fn)(tree::Context&) const) { return [api, fn](tree::Context& c) { ((*api).*fn)(c); }; };
  const std::string f = "iscsi";
  // The support check is registered under "filter" and the routes under "iscsi". The names are
  // looked up as text, so a changed one has to change wherever it is used to find the handler.
  return {
      {{"filter", "iscsi"}, bind(&API::RequireSupport)},
      {{f, "createLUN"}, bind(&API::CreateLUN)},
      {{f, "listLUNs"}, bind(&API::ListLUNs)},
      {{f, "getLUN"}, bind(&API::GetLUN)},
      {{f, "updateLUN"}, bind(&API::UpdateLUN)},
      {{f, "deleteLUN"}, bind(&API::DeleteLUN)},
      {{f, "createHostGroup"}, bind(&API::CreateHostGroup)},
      {{f, "listHostGroups"}, bind(&API::ListHostGroups)},
      {{f, "getHostGroup"}, bind(&API::GetHostGroup)},
      {{f, "updateHostGroup"}, bind(&API::UpdateHostGroup)},
      {{f, "deleteHostGroup"}, bind(&API::DeleteHostGroup)},
  };
}

}  // namespace tavix::api::iscsi
