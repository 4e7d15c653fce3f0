/*
 * Tells peer consoles the access-control state of shared drives here, and asks a peer for its own.
 * Incoming requests run through the handlers bound in RegisterDM; the drive-state one reads the
 * names, checks the user, builds the map and encodes it with Respond. Outgoing requests are sent
 * by GetRemoteDriveACLStates and decoded by ParseDriveACLStateResponse. Both directions use one
 * JSON shape, so encoder and parser must change together. Handlers may run while the reader is
 * being replaced, hence the mutex around it.
 */
#include "internal/remotebackup/knav/knav.h"

#include <algorithm>
#include <utility>

#include <boost/json.hpp>

#include "brevane/pkg/cloudapi/cloudapi.h"
#include "internal/acl/service.h"
#include "internal/model/tavos_user.h"
#include "internal/model/user.h"
#include "pellix/strconv/strconv.h"
#include "pkg/tvorm/orm.h"

namespace tavix::remotebackup::knav {

namespace json = boost::json;
using pellix::Context;

namespace {

// Puts the concrete service behind the reader interface, so the manager can also run on another
// source. It shares ownership, and the service must not be null because both calls go straight
// through it.
class coreServiceReader final : public ACLDriveReader {
 public:
  explicit coreServiceReader(std::shared_ptr<acl::CoreService> s) : s_(std::move(s)) {}
  pellix::Result<std::vector<acl::ActiveDrive>> ActiveSharedDrives(const Context& ctx) override {
    return s_->ActiveSharedDrives(ctx);
  }
  pellix::Result<acl::DriveState> State(const Context& ctx, const acl::Ref& ref) override { return s_->State(ctx, ref); }

 private:
  std::shared_ptr<acl::CoreService> s_;
};

// Every answer is 200 with its JSON; only a failed encoding is 500 with no body.
clouddm::Answer Respond(const pellix::logger::Logger& log, const std::optional<DriveACLStates>& drives,
                        const std::optional<CloudDMError>& error) {
  try {
    json::object body;
    if (drives) {
      json::object d;
      for (const auto& [name, info] : *drives) d[name] = json::object{{"state", info.state}, {"status", info.status}};
      body["drives"] = std::move(d);
    } else {
      // A refusal carries an explicit null here, while a successful answer without drives carries
      // {}. For example, a refused user gets {"drives":null,"error":{"Msg":"permission
      // denied","Code":"E_FORBIDDEN"}}.
      body["drives"] = nullptr;
    }
    if (error) body["error"] = json::object{{"Msg", error->msg}, {"Code", error->code}};
    return {200, json::serialize(body), std::nullopt};
  } catch (const std::exception& e) {
    log.Error("failed to encode result: {}", e.what());
    return {500, "", pellix::Error(std::string("failed to encode result: ") + e.what())};
  }
}

// The request's drive names; empty data means every drive.
pellix::Result<std::vector<std::string>> RequestedNames(const json::value& data) {
  std::vector<std::string> names;
  if (data.is_null()) return names;
  // Malformed data is an error and not an empty list, because an empty list would widen the
  // request to every drive. {"driveNames":["Media"]} gives one name; {"driveNames":"Media"} fails.
  if (!data.is_object()) return pellix::Failf("request data is not an object");
  const auto& o = data.as_object();
  const auto* v = o.if_contains("driveNames");
  if (v == nullptr || v->is_null()) return names;
  if (!v->is_array()) return pellix::Failf("driveNames is not a list");
  for (const auto& n : v->as_array()) {
    if (!n.is_string()) return pellix::Failf("driveNames holds a value that is not a text");
    names.emplace_back(n.as_string());
  }
  return names;
}

}  // namespace

std::shared_ptr<ACLDriveReader> CoreServiceReader(std::shared_ptr<acl::CoreService> service) {
  return std::make_shared<coreServiceReader>(std::move(service));
}

pellix::Result<DriveACLStates> BuildDriveACLStateMap(const Context& ctx, ACLDriveReader& reader,
                                                     const std::vector<std::string>& names,
                                                     const pellix::logger::Logger& log) {
  // A failed listing ends the call, whereas a failed state read further down costs only that one
  // drive.
  PX_ASSIGN_OR_RETURN(auto drives, reader.ActiveSharedDrives(ctx));
  DriveACLStates out;
  for (const auto& d : drives) {
    // The comparison is exact and case-sensitive: "team" does not select "Team". Filtering comes
    // first, so no state is read for a drive nobody asked about.
    if (!names.empty() && std::find(names.begin(), names.end(), d.name) == names.end()) continue;
    auto state = reader.State(ctx, acl::Ref{.drive_id = d.id});
    if (!state) {
      log.Warn("acl probe: failed to read acl state for drive {}: {}", pellix::strconv::Quote(d.name), state.error());
      continue;
    }
    // The name is the key, so of two listed drives with the same name the later one stays.
    out[d.name] = ACLInfo{std::string(acl::StateName(state->state)), std::string(acl::StatusName(state->status))};
  }
  return out;
}

pellix::Result<DriveACLStates> ParseDriveACLStateResponse(std::string_view body) {
  // Shared prefix for bodies that cannot be decoded; a refusal sent by the peer gets a different
  // text below.
  auto fail = [](std::string_view why) {
    return pellix::Fail(pellix::Wrap(pellix::Error(std::string(why)), "decode drive acl state response"));
  };
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec) return fail(ec.message());
  if (!v.is_object()) return fail("the answer is not an object");
  const auto& o = v.as_object();
  // Must be looked at before "drives": a refusal also has "drives" null, which would otherwise
  // pass as a successful empty result.
  if (const auto* e = o.if_contains("error"); e != nullptr && !e->is_null()) {
    if (!e->is_object()) return fail("error is not an object");
    // A missing or non-text field becomes an empty string, so a badly formed refusal is still
    // reported as a refusal.
    auto text = [&](std::string_view key) -> std::string {
      const auto* f = e->as_object().if_contains(key);
      return f != nullptr && f->is_string() ? std::string(f->as_string()) : std::string();
    };
    return pellix::Failf("remote drive acl state error: {} ({})", text("Msg"), text("Code"));
  }
  DriveACLStates out;
  const auto* drives = o.if_contains("drives");
  if (drives == nullptr || drives->is_null()) return out;
  if (!drives->is_object()) return fail("drives is not an object");
  for (const auto& [name, info] : drives->as_object()) {
    if (!info.is_object()) return fail("a drive's state is not an object");
    ACLInfo a;
    // Each key is paired with the field it fills. An absent or null value leaves the field empty,
    // a value of another type fails the whole answer, and unknown texts are passed on unchanged.
    for (auto [key, field] : {std::pair{"state", &a.state}, std::pair{"status", &a.status}}) {
      const auto* f = info.as_object().if_contains(key);
      if (f == nullptr || f->is_null()) continue;
      if (!f->is_string()) return fail(std::string(key) + " is not a text");
      *field = std::string(f->as_string());
    }
    out[std::string(name)] = std::move(a);
  }
  return out;
}

// The comma expression checks the options before they are moved from. log_ is built from o_, so o_
// has to stay declared before it.
CommManager::CommManager(CommManagerOptions options)
    : o_((pellix::MustHave(options.Check()), std::move(options))), log_(o_.log ? o_.log : pellix::logger::Discard()) {}

void CommManager::SetACLProber(std::shared_ptr<ACLDriveReader> reader) {
  std::lock_guard lock(mu_);
  // A request already running keeps the reader it copied; later requests get the new one.
  acl_ = std::move(reader);
}

void CommManager::RegisterDM(clouddm::Registrator& registrator) {
  using Method = clouddm::Answer (CommManager::*)(const Context&, const clouddm::CloudDMEventPayload&);
  // To answer another request type, add a row with its handler here.
  const std::pair<std::string_view, Method> handlers[] = {
      {kSMBCredentialRequest, &CommManager::OnGetLegacySMBCredential},
      {kShadowUserSMBCredentialRequest, &CommManager::OnGetShadowUserSMBCredential},
      {kUsernameRequest, &CommManager::OnGetUsername},
      {kDriveACLStateRequest, &CommManager::OnGetRemoteDriveACLState},
      {kDriveStateRequest, &CommManager::OnGetRemoteDriveState},
  };
  for (const auto& [type, method] : handlers) {
    // The handler holds a guard reference instead of `this`, since the registrator may keep it
    // after the manager is gone; the call then yields 503. The method pointer is copied because
    // the table ends with this function.
    registrator.RegisterHandler(std::string(type), [ref = guard_.ref(), method](const Context& ctx, const clouddm::CloudDMEventPayload& m) {
      return ref.With([&](CommManager& self) { return (self.*method)(ctx, m); },
                      clouddm::Answer{503, "", pellix::Error("the console is stopping")});
    });
  }
}

void CommManager::InitDriveMagicUsers() {
  // Credentials are optional, so their absence is logged and start-up goes on.
  if (!o_.creds) {
    log_->Error("init remote backup drive magic account: no credential manager");
    return;
  }
  o_.creds->InitLegacyAccount();
}

// Looks the id up in the cached identity list, then loads the database row with the same user id.
// Failures of this console give E_INTERNAL. A user missing from either place gives the same
// E_FORBIDDEN answer; only the log tells the two apart.
std::variant<model::User, CloudDMError> CommManager::GetUserBySsoID(const Context& ctx, const std::string& sso_id) {
  if (!o_.users) return CloudDMError{"failed to get zulm users: no identity service", "E_INTERNAL"};
  auto users = o_.users->GetAllUsersWithCache();
  if (!users) return CloudDMError{fmt::format("failed to get zulm users: {}", users.error()), "E_INTERNAL"};
  // Points into the list held by `users`, which therefore has to stay alive until the merge at the
  // end.
  const model::TavosUser* found = nullptr;
  // An empty id names nobody, whatever the list holds.
  if (!sso_id.empty() && *users) {
    for (const auto& u : **users) {
      if (u.sso_id == sso_id) {
        found = &u;
        break;
      }
    }
  }
  if (found == nullptr) {
    log_->Warn("user with sso id {} not found", sso_id);
    return CloudDMError{"user not found", "E_FORBIDDEN"};
  }
  if (!o_.db) return CloudDMError{"failed to get user: no database", "E_INTERNAL"};
  auto conn = o_.db->Acquire(ctx);
  if (!conn) return CloudDMError{fmt::format("failed to get user: {}", conn.error()), "E_INTERNAL"};
  auto drive_user = tvorm::First(*conn, model::UserTable(), "WHERE id = $1", found->id);
  if (!drive_user) {
    // Only a missing row means an unknown user; other database errors must not look like a
    // refusal.
    if (pellix::Is(drive_user.error(), tvorm::kRecordNotFound)) {
      log_->Warn("user with id {} not found", tvorm::ToString(found->id));
      return CloudDMError{"user not found", "E_FORBIDDEN"};
    }
    return CloudDMError{fmt::format("failed to get user: {}", drive_user.error()), "E_INTERNAL"};
  }
  // Merged before returning, so the scope check in GetManager sees the merged user.
  drive_user->MergeTavosUser(*found);
  return std::move(*drive_user);
}

std::variant<model::User, CloudDMError> CommManager::GetManager(const Context& ctx, const std::string& sso_id) {
  auto user = GetUserBySsoID(ctx, sso_id);
  // A lookup error skips this block and is returned unchanged, so "user not found" takes
  // precedence over "permission denied".
  if (auto* u = std::get_if<model::User>(&user)) {
    if (std::find(u->scopes.begin(), u->scopes.end(), model::kScopeManageDrive) == u->scopes.end()) {
      return CloudDMError{"permission denied", "E_FORBIDDEN"};
    }
  }
  return user;
}

clouddm::Answer CommManager::OnGetRemoteDriveACLState(const Context& ctx, const clouddm::CloudDMEventPayload& m) {
  std::shared_ptr<ACLDriveReader> reader;
  {
    std::lock_guard lock(mu_);
    // The lock covers just this copy. The shared pointer keeps the reader alive for the whole
    // request, and slow reads do not block SetACLProber.
    reader = acl_;
  }
  auto refuse = [&](CloudDMError e) { return Respond(*log_, std::nullopt, std::move(e)); };
  if (!reader) {
    log_->Error("acl probe: acl service not initialized");
    return refuse({"acl service not initialized", "E_INTERNAL"});
  }
  auto names = RequestedNames(m.data);
  if (!names) {
    log_->Error("acl probe: failed to parse request data: {}", names.error());
    return refuse({fmt::format("failed to parse request data: {}", names.error()), "E_INTERNAL"});
  }
  auto user = GetManager(ctx, m.user_sso_id);
  // The user only decides whether there is an answer; which drives are reported does not depend on
  // who asks.
  if (auto* e = std::get_if<CloudDMError>(&user)) return refuse(std::move(*e));
  auto states = BuildDriveACLStateMap(ctx, *reader, *names, *log_);
  if (!states) {
    log_->Error("acl probe: failed to build drive acl state map: {}", states.error());
    return refuse({fmt::format("failed to read drive acl state: {}", states.error()), "E_INTERNAL"});
  }
  return Respond(*log_, std::move(*states), std::nullopt);
}

pellix::Result<DriveACLStates> CommManager::GetRemoteDriveACLStates(const Context& ctx, const std::string& device_id,
                                                                    const std::string& sso_id,
                                                                    const std::vector<std::string>& names) {
  if (!o_.dm) return pellix::Failf("acl probe: no direct-message client");
  json::object data;
  // Without names the key is left out and the data is {}, which the answering side reads as every
  // drive.
  if (!names.empty()) data["driveNames"] = json::value_from(names);
  auto answer = o_.dm->Send(ctx, {.device_id = device_id, .user_sso_id = sso_id, .type = std::string(kDriveACLStateRequest),
                                  .data = std::move(data)});
  if (!answer) {
    const auto* cloud = pellix::DetailOf<brevane::cloudapi::CloudError>(answer.error());
    // A peer that lacks this request is an expected case and logged quietly. Other failures are
    // logged with their status, or 0 when the error did not come from the cloud.
    if (cloud != nullptr && cloud->status_code == 400) {
      log_->Debug("acl probe: remote {} has no drive-acl-state handler: {}", device_id, answer.error());
    } else {
      log_->Info("acl probe: remote drive acl state unavailable (device {}): {} (status={})", device_id, answer.error(),
                 cloud != nullptr ? cloud->status_code : 0);
    }
    // Passed on unwrapped, so the caller can still read the cloud status from it.
    return pellix::Fail(std::move(answer).error());
  }
  auto states = ParseDriveACLStateResponse(*answer);
  // Covers refusals by the peer as well as undecodable bodies, since the parser reports both as
  // errors.
  if (!states) {
    log_->Warn("acl probe: failed to parse remote drive acl state (device {}): {}", device_id, states.error());
    return pellix::Fail(std::move(states).error());
  }
  return states;
}

}  // namespace tavix::remotebackup::knav
