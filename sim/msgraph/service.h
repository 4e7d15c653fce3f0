// The stand-in Microsoft 365 cloud: the identity platform's token and device-code
// endpoints and the part of Graph the backup feature calls (the organisation, the
// application registration, the users, each seeded user's OneDrive and mailbox), over
// the tenants of the state section "msgraph".
//
// Tokens are its own: HS256-signed JWTs under a key kept in the section, carrying the
// tenant ("tid"), the kind ("idtyp": "user" for a signed-in administrator, "app" for an
// application) and, for an application, its client id and granted roles. Every Graph
// call must carry one it issued, of the right kind and with the role the call needs;
// anything else is answered as Graph does (401 InvalidAuthenticationToken, 403
// Authorization_RequestDenied). Client secrets are kept as SHA-256 digests only; a
// certificate assertion must be signed by the key of a certificate registered on the
// application and name the token endpoint it was sent to.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "pellix/error.h"
#include "pellix/http/http.h"
#include "pellix/logger/logger.h"
#include "sim/core/state.h"

namespace tavsim::msgraph {

inline constexpr std::string_view kSection = "msgraph";
// The published application id of Microsoft Graph and the ids of the app roles the
// stand-in's Graph service principal offers.
inline constexpr std::string_view kGraphAppID = "00000003-0000-0000-c000-000000000000";
inline const std::vector<std::pair<std::string, std::string>> kGraphRoles = {
    {"User.Read.All", "df021288-bdef-4463-88db-98f22de89214"},
    {"Files.ReadWrite.All", "75359482-378d-4052-8f01-80520e7db3cd"},
    {"Mail.ReadWrite", "e2a3a72e-5f79-4c64-b1b1-878b674786c9"},
    {"MailboxItem.ImportExport.All", "76577085-8bab-4f14-ab95-0a55ef6cdd3b"},
};

// The seed's drive of user `uid` ({"id"?, "items": [{"path", "content"?, "folder"?,
// "id"?, "modified"?, "mimeType"?}]}) as the service keeps it: a root item, then each
// folder (made for every path's parents) before what it holds, each with "id", "name",
// "parentId" and "parentPath" (below the root), a file with its "content" and "size".
// Refuses paths with empty, "." or ".." segments, a path given twice, an item below a
// file and an id given twice.
[[nodiscard]] pellix::Result<boost::json::object> NormaliseDrive(std::string_view uid, const boost::json::object& seed);

class Service {
 public:
  Service(tavsim::core::State& state, pellix::logger::LoggerPtr log);

  void Serve(pellix::http::ResponseWriter& w, pellix::http::Request& r);

  // Adds a tenant, or replaces the seeded part of the one with its id (its users,
  // drives and mailboxes); the applications registered in it stay.
  [[nodiscard]] pellix::Status Seed(const boost::json::object& tenant);
  // A signed-in administrator's access token for the tenant (what an interactive sign-in
  // would hand the console).
  [[nodiscard]] pellix::Result<std::string> AdminToken(std::string_view tenant_id) const;
  // Approves a pending device-code sign-in as the administrator of the tenant.
  [[nodiscard]] pellix::Status Approve(std::string_view user_code, std::string_view tenant_id);
  // Every request since the last reset: method, path, query, the kind of token it
  // carried ("user", "app", "none" or "invalid") and the status answered.
  boost::json::array Requests() const;
  void Reset();

 private:
  struct Call;
  struct Answer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
  };
  struct DeviceCode {
    std::string device_code;
    std::string user_code;
    std::string client_id;
    std::string tenant_id;  // set once approved
    std::int64_t expires = 0;
  };

  Answer Route(Call& c);
  // Identity platform.
  Answer Token(Call& c, const std::string& tenant);
  Answer DeviceCodeStart(Call& c);
  Answer ClientCredentials(Call& c, const std::string& tenant, std::map<std::string, std::string>& form);
  Answer DevicePoll(std::map<std::string, std::string>& form);
  // Graph.
  Answer Graph(Call& c);
  Answer Applications(Call& c);
  Answer CreateApplication(Call& c);
  Answer ServicePrincipals(Call& c);
  Answer Users(Call& c);
  Answer Drive(Call& c, const boost::json::object& user, std::size_t at);
  Answer Mail(Call& c, const boost::json::object& user, std::size_t at);

  // Runs fn on the tenant's record in the state (saved when it succeeds).
  [[nodiscard]] pellix::Status ChangeTenant(const std::string& tenant_id,
                                            const std::function<pellix::Status(boost::json::object&)>& fn);

  std::string Sign(std::string_view input) const;
  std::string Issue(boost::json::object claims, std::int64_t lifetime) const;
  std::optional<boost::json::object> Verify(std::string_view token) const;

  tavsim::core::State& state_;
  pellix::logger::LoggerPtr log_;
  mutable std::mutex mu_;
  boost::json::array requests_;
  std::vector<DeviceCode> device_codes_;
  std::string key_;  // the token signing key, kept in the section (set once, at construction)
};

}  // namespace tavsim::msgraph
