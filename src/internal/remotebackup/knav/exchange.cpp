// The credential, user-name and drive-state requests of the peer exchange, answering
// and asking side.
#include <algorithm>
#include <cctype>
#include <utility>

#include <boost/json.hpp>

#include "brevane/pkg/cloudapi/cloudapi.h"
#include "internal/acl/service.h"
#include "internal/model/tavos_user.h"
#include "internal/remotebackup/errors.h"
#include "internal/remotebackup/knav/knav.h"
#include "internal/service/registry.h"
#include "internal/worm/store.h"
#include "pkg/tvorm/orm.h"

namespace tavix::remotebackup::knav {

namespace json = boost::json;
using pellix::Context;

namespace {

// Sent as a JSON number in both credential records; ReadInt on the asking side refuses a text
// here.
constexpr int kSMBPort = 445;

// The record inside is the same for all the requests here, but its outer key is not: credential
// and user-name answers use "Error", drive-state answers use "error".
json::object ErrorRecord(const CloudDMError& e) { return json::object{{"Msg", e.msg}, {"Code", e.code}}; }

// Every answer is 200 with its JSON; only a failed encoding is 500 with no body.
clouddm::Answer Respond(const pellix::logger::Logger& log, const json::value& body) {
  try {
    return {200, json::serialize(body), std::nullopt};
  } catch (const std::exception& e) {
    log.Error("failed to encode result: {}", e.what());
    return {500, "", pellix::Error(std::string("failed to encode result: ") + e.what())};
  }
}

clouddm::Answer RespondSMBCredError(const pellix::logger::Logger& log, const CloudDMError& e) {
  return Respond(log, json::object{{"Error", ErrorRecord(e)}});
}

// Members of answers are matched without regard to letter case.
const json::value* Member(const json::object& o, std::string_view name) {
  // The exact spelling wins, so if an object holds both "error" and "Error" the one asked for is
  // returned. Otherwise the first key that differs only in letter case is taken. The pointer
  // refers into the object and is valid only while that object lives unchanged.
  if (const auto* v = o.if_contains(name)) return v;
  for (const auto& [key, value] : o) {
    // The lengths are compared first because std::equal reads as many characters from name as the
    // key has.
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
          // The cast is needed because tolower is undefined for negative values, which a plain
          // char can hold for bytes above 127.
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return &value;
    }
  }
  return nullptr;
}

// A member of the wrong kind counts as absent, which lets the caller go on to the next record it
// knows.
const json::object* ObjectMember(const json::object& o, std::string_view name) {
  const auto* v = Member(o, name);
  return v != nullptr && v->is_object() ? &v->as_object() : nullptr;
}

// Used for the peer's error records: a missing or malformed Msg or Code becomes an empty text, so
// it cannot hide the fact that the peer reported an error.
std::string TextMember(const json::object& o, std::string_view name) {
  const auto* v = Member(o, name);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

// A member that must be a text when present.
pellix::Status ReadText(const json::object& o, std::string_view name, std::string& out) {
  const auto* v = Member(o, name);
  // Absent and null both leave out as it was, so the field keeps the default of its struct.
  if (v == nullptr || v->is_null()) return pellix::Ok();
  if (!v->is_string()) return pellix::Failf("{} is not a text", name);
  out = std::string(v->as_string());
  return pellix::Ok();
}

pellix::Status ReadInt(const json::object& o, std::string_view name, int& out) {
  const auto* v = Member(o, name);
  if (v == nullptr || v->is_null()) return pellix::Ok();
  // Only integers are accepted. The parser yields int64 for 445 and uint64 for values too large
  // for int64, while 445.0 arrives as a double and is refused.
  if (v->is_int64()) {
    out = static_cast<int>(v->as_int64());
  } else if (v->is_uint64()) {
    out = static_cast<int>(v->as_uint64());
  } else {
    return pellix::Failf("{} is not a number", name);
  }
  return pellix::Ok();
}

pellix::Result<std::vector<std::string>> TextList(const json::object& o, std::string_view name) {
  std::vector<std::string> out;
  const auto* v = Member(o, name);
  // Absent, null and an empty list give the same result, which CollectDriveStates takes as no
  // restriction.
  if (v == nullptr || v->is_null()) return out;
  if (!v->is_array()) return pellix::Failf("{} is not a list", name);
  for (const auto& n : v->as_array()) {
    if (!n.is_string()) return pellix::Failf("{} holds a value that is not a text", name);
    out.emplace_back(n.as_string());
  }
  return out;
}

pellix::Result<json::value> ParseBody(std::string_view body) {
  boost::system::error_code ec;
  // With an error code the parser reports bad syntax through ec and not by throwing.
  json::value v = json::parse(body, ec);
  if (ec) return pellix::Failf("{}", ec.message());
  // Since only objects get past this point, callers may use as_object() on the result without a
  // check.
  if (!v.is_object()) return pellix::Failf("the answer is not an object");
  return v;
}

pellix::Result<std::vector<DriveMagicNetworkInterface>> ReadInterfaces(const json::object& o, std::string_view name) {
  std::vector<DriveMagicNetworkInterface> out;
  const auto* v = Member(o, name);
  if (v == nullptr || v->is_null()) return out;
  if (!v->is_array()) return pellix::Failf("{} is not a list", name);
  for (const auto& item : v->as_array()) {
    // One bad entry fails the whole list; a partial list is not returned. Missing texts inside an
    // entry are accepted and keep their defaults.
    if (!item.is_object()) return pellix::Failf("{} holds a value that is not an object", name);
    DriveMagicNetworkInterface ni;
    PX_TRY(ReadText(item.as_object(), "maxSpeed", ni.max_speed));
    PX_TRY(ReadText(item.as_object(), "linkSpeed", ni.link_speed));
    PX_TRY(ReadText(item.as_object(), "address", ni.address));
    out.push_back(std::move(ni));
  }
  return out;
}

pellix::Result<DriveMagicSMBCredential> ReadShadowCred(const json::object& c) {
  DriveMagicSMBCredential cred;
  PX_ASSIGN_OR_RETURN(cred.network_interfaces, ReadInterfaces(c, "networkInterfaces"));
  PX_TRY(ReadInt(c, "port", cred.port));
  PX_TRY(ReadText(c, "user", cred.user));
  PX_TRY(ReadText(c, "password", cred.password));
  // Decided by which record the answer held, not by a member the peer sends.
  cred.is_shadow_user = true;
  return cred;
}

pellix::Result<DriveMagicSMBCredential> ReadLegacyCred(const json::object& c) {
  DriveMagicSMBCredential cred;
  // The legacy record has no link speed.
  PX_ASSIGN_OR_RETURN(auto networks, ReadInterfaces(c, "Networks"));
  // The lower-case names in ReadInterfaces still find MaxSpeed and Address because Member ignores
  // letter case. For the same reason a LinkSpeed sent by a peer would be picked up, and is dropped
  // here.
  for (auto& ni : networks) ni.link_speed.clear();
  cred.network_interfaces = std::move(networks);
  PX_TRY(ReadInt(c, "Port", cred.port));
  PX_TRY(ReadText(c, "User", cred.user));
  PX_TRY(ReadText(c, "Password", cred.password));
  PX_TRY(ReadText(c, "RemoteUsername", cred.remote_username));
  std::string id;
  PX_TRY(ReadText(c, "RemoteUserID", id));
  // The id is optional: when it is absent or empty, remote_user_id keeps its default. A text that
  // is present but malformed fails the whole record.
  if (!id.empty()) {
    auto parsed = tvorm::ParseUuid(id);
    if (!parsed) return pellix::Failf("RemoteUserID is not a UUID");
    cred.remote_user_id = *parsed;
  }
  cred.is_shadow_user = false;
  return cred;
}

std::string CodeOfPeer(const std::string& code) {
  // Codes are passed on only if this side knows them. For example, E_SMB_DISABLED stays as it is,
  // while E_OTHER or an empty code becomes E_INTERNAL.
  return code == "E_FORBIDDEN" || code == "E_SMB_DISABLED" ? code : std::string("E_INTERNAL");
}

}  // namespace

pellix::Result<DriveMagicSMBCredential> ParseSMBCredentialResponse(std::string_view answer, bool shadow_only) {
  // The lambda gathers every way out in one result, so the wrapping below is written once. It ends
  // in a credential, an error reported by the peer, the kErrInternal marker, or a plain decoding
  // error.
  auto decoded = [&]() -> pellix::Result<DriveMagicSMBCredential> {
    PX_ASSIGN_OR_RETURN(auto body, ParseBody(answer));
    const auto& o = body.as_object();
    // Looked at before the credentials, so an answer that holds both counts as an error. A null
    // Error means there was none.
    if (const auto* e = Member(o, "Error"); e != nullptr && !e->is_null()) {
      if (!e->is_object()) return pellix::Failf("Error is not an object");
      return pellix::Fail(NewSMBCredentialError(TextMember(e->as_object(), "Msg"), CodeOfPeer(TextMember(e->as_object(), "Code"))));
    }
    // The two spellings differ only in their first letter, and Member accepts either; the choice
    // just makes the expected one match at once.
    if (const auto* c = ObjectMember(o, shadow_only ? "shadowUserSMBCredential" : "ShadowUserSMBCredential")) return ReadShadowCred(*c);
    if (!shadow_only) {
      // A general request may still be answered with the legacy record, but only when no shadow
      // record is there. A shadow-only request never accepts it and ends in kErrInternal.
      if (const auto* c = ObjectMember(o, "SMBCredential")) return ReadLegacyCred(*c);
    }
    return pellix::Fail(kErrInternal);
  }();
  // A body that does not decode is an internal failure around its cause.
  if (!decoded && pellix::DetailOf<SMBCredentialError>(decoded.error()) == nullptr && !pellix::Is(decoded.error(), kErrInternal)) {
    // The text is copied out first because the error itself is moved into the new one as its
    // cause. AskCredential later uses the presence of a cause to recognise a parsing failure.
    std::string msg = decoded.error().message();
    return pellix::Fail(NewSMBCredentialError(std::move(msg), "E_INTERNAL", std::move(decoded).error()));
  }
  return decoded;
}

pellix::Result<std::map<std::string, RemoteDriveState>> ParseDriveStateResponse(std::string_view answer) {
  // Marks faults in the answer's form. An error the peer itself reports is returned without this
  // prefix, so the two can be told apart.
  auto fail = [](const pellix::Error& why) { return pellix::Fail(pellix::Wrap(why, "decode drive state response")); };
  auto body = ParseBody(answer);
  if (!body) return fail(body.error());
  const auto& o = body->as_object();
  if (const auto* e = Member(o, "error"); e != nullptr && !e->is_null()) {
    if (!e->is_object()) return fail(pellix::Error("error is not an object"));
    return pellix::Failf("remote drive state error: {} ({})", TextMember(e->as_object(), "Msg"), TextMember(e->as_object(), "Code"));
  }
  std::map<std::string, RemoteDriveState> out;
  const auto* drives = Member(o, "drives");
  // No drives at all is a valid answer and gives an empty map.
  if (drives == nullptr || drives->is_null()) return out;
  if (!drives->is_object()) return fail(pellix::Error("drives is not an object"));
  for (const auto& [name, state] : drives->as_object()) {
    if (!state.is_object()) return fail(pellix::Error("a drive's state is not an object"));
    RemoteDriveState s;
    // An aspect that is absent or null leaves its optional unset, which means not reported. For
    // example, {"drives":{"media":{"worm":{"mode":"x"}}}} gives one entry, media, with worm set
    // and acl and encryption unset.
    if (const auto* v = Member(state.as_object(), "acl"); v != nullptr && !v->is_null()) {
      if (!v->is_object()) return fail(pellix::Error("acl is not an object"));
      RemoteDriveACL a;
      if (auto st = ReadText(v->as_object(), "state", a.state); !st) return fail(st.error());
      if (auto st = ReadText(v->as_object(), "status", a.status); !st) return fail(st.error());
      s.acl = std::move(a);
    }
    if (const auto* v = Member(state.as_object(), "worm"); v != nullptr && !v->is_null()) {
      if (!v->is_object()) return fail(pellix::Error("worm is not an object"));
      RemoteDriveWorm w;
      if (auto st = ReadText(v->as_object(), "mode", w.mode); !st) return fail(st.error());
      s.worm = std::move(w);
    }
    if (const auto* v = Member(state.as_object(), "encryption"); v != nullptr && !v->is_null()) {
      if (!v->is_object()) return fail(pellix::Error("encryption is not an object"));
      RemoteDriveEncryption en;
      if (auto st = ReadText(v->as_object(), "status", en.status); !st) return fail(st.error());
      s.encryption = std::move(en);
    }
    out[std::string(name)] = std::move(s);
  }
  return out;
}

// Returns nothing when the service is enabled, and otherwise the error to send to the peer.
// Callers therefore treat a value as the reason to stop.
std::optional<CloudDMError> CommManager::CheckSMBService(const Context& ctx) {
  if (!o_.services) return CloudDMError{"smb service not registered", "E_INTERNAL"};
  auto settings = o_.services->GetServiceSettings(ctx, service::kSMB);
  if (!settings) {
    // A service that is not registered gets a fixed text and a warning; other failures carry their
    // cause in the message to the peer.
    if (pellix::Is(settings.error(), service::kNotFound)) {
      log_->Warn("smb service not registered");
      return CloudDMError{"smb service not registered", "E_INTERNAL"};
    }
    return CloudDMError{fmt::format("failed to get smb service setting: {}", settings.error()), "E_INTERNAL"};
  }
  // This code is one of the two CodeOfPeer lets through, so the asking side can tell a disabled
  // service from a broken one.
  if (!settings->enable) return CloudDMError{"smb service disabled", "E_SMB_DISABLED"};
  return std::nullopt;
}

std::variant<std::vector<NetInterface>, CloudDMError> CommManager::GetNetworkInterface(const Context& ctx) {
  std::optional<std::vector<NetInterface>> all;
  if (o_.network_interfaces) all = o_.network_interfaces(ctx);
  // No provider and a provider that failed end up here alike. An empty list is different: it is a
  // valid result and yields no addresses.
  if (!all) {
    log_->Error("failed to get hardware info");
    return CloudDMError{"failed to get hareware info", "E_INTERNAL"};
  }
  std::vector<NetInterface> connected;
  for (auto& ni : *all) {
    // Interfaces that are not connected are left out, since the peer could not reach this console
    // through them. If none is connected, the answer still succeeds with an empty list.
    if (ni.connected) connected.push_back(std::move(ni));
  }
  return connected;
}

clouddm::Answer CommManager::OnGetLegacySMBCredential(const Context& ctx, const clouddm::CloudDMEventPayload& m) {
  // Null data, a missing ShadowUser and a null one all mean the legacy account; the requester gets
  // its shadow account only by sending true.
  bool shadow = false;
  if (!m.data.is_null()) {
    if (!m.data.is_object()) {
      return RespondSMBCredError(*log_, {"failed to parse request data: request data is not an object", "E_INTERNAL"});
    }
    const auto* v = Member(m.data.as_object(), "ShadowUser");
    if (v != nullptr && !v->is_null()) {
      if (!v->is_bool()) return RespondSMBCredError(*log_, {"failed to parse request data: ShadowUser is not a boolean", "E_INTERNAL"});
      shadow = v->as_bool();
    }
  }
  // The service, the sender and the network are checked in this order before a credential is
  // fetched, so a refused request never reaches the credential manager.
  if (auto e = CheckSMBService(ctx)) return RespondSMBCredError(*log_, *e);
  auto user = GetManager(ctx, m.user_sso_id);
  if (auto* e = std::get_if<CloudDMError>(&user)) return RespondSMBCredError(*log_, *e);
  auto nis = GetNetworkInterface(ctx);
  if (auto* e = std::get_if<CloudDMError>(&nis)) return RespondSMBCredError(*log_, *e);
  const auto& u = std::get<model::User>(user);
  const auto& interfaces = std::get<std::vector<NetInterface>>(nis);
  if (!o_.creds) return RespondSMBCredError(*log_, {"failed to get smb credentials: no credential manager", "E_INTERNAL"});

  if (shadow) {
    auto cred = o_.creds->GetShadowUserCred(u);
    if (!cred) return RespondSMBCredError(*log_, {fmt::format("failed to get shadow user credentials: {}", cred.error()), "E_INTERNAL"});
    // The inner names start in lower case here and in upper case in the legacy record below.
    // ReadShadowCred and ReadLegacyCred ask for these spellings, so a renamed member must change
    // on both sides.
    json::array list;
    for (const auto& ni : interfaces) list.push_back(json::object{{"maxSpeed", ni.max_speed}, {"linkSpeed", ni.link_speed}, {"address", ni.address}});
    return Respond(*log_, json::object{{"ShadowUserSMBCredential", json::object{{"networkInterfaces", std::move(list)},
                                                                                {"port", kSMBPort},
                                                                                {"user", cred->username},
                                                                                {"password", cred->password}}}});
  }
  auto password = o_.creds->GetLegacyPassword();
  if (!password) return RespondSMBCredError(*log_, {fmt::format("failed to get smb credentials: {}", password.error()), "E_INTERNAL"});
  json::array list;
  // The link speed is left out because the legacy record has no place for it.
  for (const auto& ni : interfaces) list.push_back(json::object{{"MaxSpeed", ni.max_speed}, {"Address", ni.address}});
  // The login is the shared account, so it does not say who asked. RemoteUserID and RemoteUsername
  // carry that user separately.
  return Respond(*log_, json::object{{"SMBCredential", json::object{{"Networks", std::move(list)},
                                                                    {"User", kDriveMagicUser},
                                                                    {"Password", *password},
                                                                    {"Port", kSMBPort},
                                                                    {"RemoteUserID", tvorm::ToString(u.id)},
                                                                    {"RemoteUsername", u.username}}}});
}

// The request data is not read: the type of the request already says which account is wanted. The
// checks run in the same order as in OnGetLegacySMBCredential.
clouddm::Answer CommManager::OnGetShadowUserSMBCredential(const Context& ctx, const clouddm::CloudDMEventPayload& m) {
  if (auto e = CheckSMBService(ctx)) return RespondSMBCredError(*log_, *e);
  auto user = GetManager(ctx, m.user_sso_id);
  if (auto* e = std::get_if<CloudDMError>(&user)) return RespondSMBCredError(*log_, *e);
  auto nis = GetNetworkInterface(ctx);
  if (auto* e = std::get_if<CloudDMError>(&nis)) return RespondSMBCredError(*log_, *e);
  if (!o_.creds) return RespondSMBCredError(*log_, {"failed to get shadow user credentials: no credential manager", "E_INTERNAL"});
  auto cred = o_.creds->GetShadowUserCred(std::get<model::User>(user));
  if (!cred) return RespondSMBCredError(*log_, {fmt::format("failed to get shadow user credentials: {}", cred.error()), "E_INTERNAL"});
  json::array list;
  for (const auto& ni : std::get<std::vector<NetInterface>>(nis)) {
    list.push_back(json::object{{"maxSpeed", ni.max_speed}, {"linkSpeed", ni.link_speed}, {"address", ni.address}});
  }
  // The outer key starts in lower case here, unlike the shadow answer of OnGetLegacySMBCredential;
  // the record inside has the same members.
  return Respond(*log_, json::object{{"shadowUserSMBCredential", json::object{{"networkInterfaces", std::move(list)},
                                                                              {"port", kSMBPort},
                                                                              {"user", cred->username},
                                                                              {"password", cred->password}}}});
}

clouddm::Answer CommManager::OnGetUsername(const Context& ctx, const clouddm::CloudDMEventPayload& m) {
  auto refuse = [&](std::string msg) { return Respond(*log_, json::object{{"Error", ErrorRecord({std::move(msg), "E_INTERNAL"})}}); };
  // As every other peer request: the sender is the user the envelope names (never one the
  // data claims), and must manage drives here.
  auto sender = GetManager(ctx, m.user_sso_id);
  if (auto* e = std::get_if<CloudDMError>(&sender)) return Respond(*log_, json::object{{"Error", ErrorRecord(*e)}});
  // Null data is refused here, while the credential and drive-state requests accept it: without a
  // user id there is nothing to look up.
  if (!m.data.is_object()) return refuse("failed to parse data: the request holds no user id");
  std::string text;
  if (auto st = ReadText(m.data.as_object(), "UserID", text); !st) return refuse(fmt::format("failed to parse data: {}", st.error()));
  auto id = tvorm::ParseUuid(text);
  if (!id) return refuse(fmt::format("failed to parse data: {}", id.error()));
  if (!o_.db) return refuse("failed to get user: no database");
  auto conn = o_.db->Acquire(ctx);
  if (!conn) return refuse(fmt::format("failed to get user: {}", conn.error()));
  // This is the user asked about, who may be someone other than the sender. The rights check above
  // covers the sender alone.
  auto user = tvorm::First(*conn, model::UserTable(), "WHERE id = $1", *id);
  if (!user) {
    log_->Error("failed to get user by id {}: {}", tvorm::ToString(*id), user.error());
    return refuse(fmt::format("failed to get user: {}", user.error()));
  }
  return Respond(*log_, json::object{{"Username", user->username}});
}

pellix::Result<std::map<std::string, RemoteDriveState>> CommManager::CollectDriveStates(const Context& ctx,
                                                                                      const std::vector<std::string>& names,
                                                                                      const std::vector<std::string>& aspects) {
  // An empty list selects every aspect. A name that is not known matches none of the blocks below,
  // so a list of only such names gives an empty map and no error.
  auto wants = [&](std::string_view a) { return aspects.empty() || std::find(aspects.begin(), aspects.end(), a) != aspects.end(); };
  std::map<std::string, RemoteDriveState> out;
  if (wants(kDriveStateACL)) {
    // The pointer is copied under the lock and used after it is released: the lock is not held
    // during the reads, and the copy keeps the reader alive even if acl_ is replaced meanwhile.
    std::shared_ptr<ACLDriveReader> reader;
    {
      std::lock_guard lock(mu_);
      reader = acl_;
    }
    if (!reader) return pellix::Failf("acl service not initialized");
    PX_ASSIGN_OR_RETURN(auto states, BuildDriveACLStateMap(ctx, *reader, names, *log_));
    // out[name] creates the entry or extends an existing one, so the three aspects merge by drive
    // name. A failure in any wanted aspect returns at once and drops what was already collected.
    for (auto& [name, info] : states) out[name].acl = RemoteDriveACL{std::move(info.state), std::move(info.status)};
  }
  if (wants(kDriveStateWorm)) {
    if (!o_.db) return pellix::Failf("read drive worm state: no database");
    PX_ASSIGN_OR_RETURN(auto configs, worm::Store(o_.db).DriveConfigsByName(ctx, names));
    for (auto& [name, config] : configs) out[name].worm = RemoteDriveWorm{std::move(config.mode)};
  }
  if (wants(kDriveStateEncryption)) {
    if (!o_.db) return pellix::Failf("read drive encryption status: no database");
    auto conn = o_.db->Acquire(ctx);
    if (!conn) return pellix::Fail(pellix::Wrap(std::move(conn).error(), "read drive encryption status"));
    // The LEFT JOIN keeps drives that have no encryption row, and COALESCE reports those as
    // unencrypted; an inner join would lose them. The drive id is cast to text for the comparison
    // with shared_drive_id.
    constexpr std::string_view kQuery =
        "SELECT d.name, COALESCE(e.status, 'unencrypted') FROM shared_drives d "
        "LEFT JOIN shared_drive_encryptions e ON d.id::text = e.shared_drive_id";
    // No names means all drives, so the condition is left off: ANY over an empty array would match
    // no row.
    auto rows = names.empty() ? tvorm::PluckPairs<std::string, std::string>(*conn, kQuery)
                              : tvorm::PluckPairs<std::string, std::string>(*conn, std::string(kQuery) + " WHERE d.name = ANY($1)", names);
    if (!rows) return pellix::Fail(pellix::Wrap(std::move(rows).error(), "read drive encryption status"));
    for (auto& [name, status] : *rows) out[name].encryption = RemoteDriveEncryption{std::move(status)};
  }
  return out;
}

namespace {

json::object EncodeDriveState(const RemoteDriveState& s) {
  json::object o;
  // Only aspects that were read become members, so the asker can tell one that was not requested
  // or not found from one with an empty value.
  if (s.acl) o["acl"] = json::object{{"state", s.acl->state}, {"status", s.acl->status}};
  if (s.worm) o["worm"] = json::object{{"mode", s.worm->mode}};
  if (s.encryption) o["encryption"] = json::object{{"status", s.encryption->status}};
  return o;
}

// drives is sent as null beside the error. ParseDriveStateResponse looks at error first, so the
// null is not mistaken for a console without drives.
json::object DriveStateError(const CloudDMError& e) { return json::object{{"drives", nullptr}, {"error", ErrorRecord(e)}}; }

}  // namespace

clouddm::Answer CommManager::OnGetRemoteDriveState(const Context& ctx, const clouddm::CloudDMEventPayload& m) {
  std::vector<std::string> names, aspects;
  // Null data leaves both lists empty, which asks for every aspect of every drive.
  if (!m.data.is_null()) {
    auto parse = [&]() -> pellix::Status {
      if (!m.data.is_object()) return pellix::Failf("request data is not an object");
      PX_ASSIGN_OR_RETURN(names, TextList(m.data.as_object(), "driveNames"));
      PX_ASSIGN_OR_RETURN(aspects, TextList(m.data.as_object(), "aspects"));
      return pellix::Ok();
    };
    if (auto st = parse(); !st) {
      return Respond(*log_, DriveStateError({fmt::format("failed to parse request data: {}", st.error()), "E_INTERNAL"}));
    }
  }
  auto user = GetManager(ctx, m.user_sso_id);
  if (auto* e = std::get_if<CloudDMError>(&user)) return Respond(*log_, DriveStateError(*e));
  auto states = CollectDriveStates(ctx, names, aspects);
  if (!states) {
    log_->Error("drive state probe: failed to read drive state: {}", states.error());
    return Respond(*log_, DriveStateError({fmt::format("failed to read drive state: {}", states.error()), "E_INTERNAL"}));
  }
  // A success without any drives is sent as an empty object, unlike the null of a failed answer.
  json::object drives;
  for (const auto& [name, s] : *states) drives[name] = EncodeDriveState(s);
  return Respond(*log_, json::object{{"drives", std::move(drives)}});
}

// ---- asking side ----

pellix::Result<DriveMagicSMBCredential> CommManager::AskCredential(const Context& ctx, std::string_view device_id,
                                                                   std::string_view sso_id, bool shadow_only) {
  // Used only in the log lines, so both kinds of request can share this code.
  const std::string_view what = shadow_only ? "shadow user credential" : "smb credential";
  if (!o_.dm) return pellix::Fail(NewSMBCredentialError("no direct-message client", "E_INTERNAL"));
  clouddm::CloudDMRequest request{.device_id = std::string(device_id), .user_sso_id = std::string(sso_id)};
  if (shadow_only) {
    request.type = std::string(kShadowUserSMBCredentialRequest);
  } else {
    request.type = std::string(kSMBCredentialRequest);
    // Asks for the shadow account through the general request. A peer that answers with the legacy
    // record is still understood, because shadow_only is false when the answer is parsed.
    request.data = json::object{{"ShadowUser", true}};
  }
  auto answer = o_.dm->Send(ctx, request);
  if (!answer) {
    log_->Error("failed to get {}: {}", what, answer.error());
    // Copied before the call, because the same error is moved into the new one as its cause.
    std::string msg = answer.error().message();
    return pellix::Fail(NewSMBCredentialError(std::move(msg), "E_INTERNAL", std::move(answer).error()));
  }
  auto decoded = ParseSMBCredentialResponse(*answer, shadow_only);
  // The log separates an answer with neither error nor credential from one that could not be
  // decoded, which is recognised by its cause. An error the peer reported has no cause and is
  // returned without a log line here.
  if (!decoded && pellix::Is(decoded.error(), kErrInternal)) {
    log_->Error("invalid {} response: empty payload", what);
  } else if (!decoded && decoded.error().cause() != nullptr) {
    log_->Error("failed to parse {} response: {}", what, decoded.error());
  }
  return decoded;
}

pellix::Result<DriveMagicSMBCredential> CommManager::GetSMBCredential(const Context& ctx, std::string_view device_id,
                                                                      std::string_view sso_id) {
  return AskCredential(ctx, device_id, sso_id, false);
}

pellix::Result<DriveMagicSMBCredential> CommManager::GetShadowUserSMBCredential(const Context& ctx, std::string_view device_id,
                                                                                std::string_view sso_id) {
  return AskCredential(ctx, device_id, sso_id, true);
}

pellix::Result<std::map<std::string, RemoteDriveState>> CommManager::GetRemoteDriveStates(
    const Context& ctx, std::string_view device_id, std::string_view sso_id, const std::vector<std::string>& drive_names,
    const std::vector<std::string>& aspects) {
  if (!o_.dm) return pellix::Failf("drive state probe: no direct-message client");
  json::object data;
  // Empty filters are left out of the request; the answering side reads a missing list as no
  // restriction.
  if (!drive_names.empty()) data["driveNames"] = json::value_from(drive_names);
  if (!aspects.empty()) data["aspects"] = json::value_from(aspects);
  auto answer = o_.dm->Send(ctx, {.device_id = std::string(device_id), .user_sso_id = std::string(sso_id),
                                  .type = std::string(kDriveStateRequest), .data = std::move(data)});
  if (!answer) {
    const auto* cloud = pellix::DetailOf<brevane::cloudapi::CloudError>(answer.error());
    // A 400 is taken to mean that the peer does not know this request, so the ACL request is tried
    // in its place. Other failures, and errors without a cloud status, are returned to the caller.
    if (cloud != nullptr && cloud->status_code == 400) {
      log_->Debug("drive state probe: remote {} has no drive-state handler, falling back to acl: {}", device_id, answer.error());
      PX_ASSIGN_OR_RETURN(auto acl_states, GetRemoteDriveACLStates(ctx, std::string(device_id), std::string(sso_id), drive_names));
      std::map<std::string, RemoteDriveState> out;
      // Only acl is filled on this path. worm and encryption stay unset, which a caller must read
      // as unknown and not as switched off.
      for (auto& [name, info] : acl_states) out[name].acl = RemoteDriveACL{std::move(info.state), std::move(info.status)};
      return out;
    }
    // A failure that carries no cloud error is logged with status 0.
    log_->Info("drive state probe: remote drive state unavailable (device {}): {} (status={})", device_id, answer.error(),
               cloud != nullptr ? cloud->status_code : 0);
    return pellix::Fail(std::move(answer).error());
  }
  auto parsed = ParseDriveStateResponse(*answer);
  // Covers both an answer that could not be decoded and an error reported by the peer, since
  // ParseDriveStateResponse returns both as failures.
  if (!parsed) log_->Warn("drive state probe: failed to parse remote drive state (device {}): {}", device_id, parsed.error());
  return parsed;
}

}  // namespace tavix::remotebackup::knav
