// The Graph client of one tenant: its settings, the endpoints that belong to the client
// itself (organization, users, users delta, a user's drive), and the makers of the
// drive, mailbox and mail clients. Every endpoint returns an unsent request builder or
// runs its request at once; see request.h, drive.h and mail.h.
//
//   auto client = msgraph::NewClient();
//   client.SetLogger(log).SetAuthProvider(provider).WithDefaultRetryPolicy();
//   auto org = client.GetOrganization(tid).Exec(ctx);
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pkg/protect/msgraph/auth.h"
#include "pkg/protect/msgraph/drive.h"
#include "pkg/protect/msgraph/mail.h"
#include "pkg/protect/msgraph/models.h"
#include "pkg/protect/msgraph/request.h"
#include "pkg/protect/msgraph/transport.h"

namespace tavix::msgraph {

// The published application id of Microsoft Graph.
inline constexpr std::string_view kGraphAppID = "00000003-0000-0000-c000-000000000000";

// A handle on one shared HttpClient: copies share it. The setters change it in place
// and are for set-up, before the client is shared.
class Client {
 public:
  explicit Client(std::shared_ptr<HttpClient> http, Endpoints endpoints = DefaultEndpoints());

  Client& SetAuthProvider(std::shared_ptr<AuthProvider> provider);
  Client& SetLogger(pellix::logger::LoggerPtr logger);
  Client& WithDefaultRetryPolicy();
  // Any policy (tests use a faster one).
  Client& SetRetryPolicy(std::shared_ptr<RetryPolicy> policy);

  HttpRequest R(std::string_view method, std::initializer_list<std::string_view> parts) const {
    return http_->R(method, parts);
  }
  // A client with this one's settings as they are now, on another base.
  Client Clone(std::initializer_list<std::string_view> parts) const;
  [[nodiscard]] pellix::Result<HttpResponse> Do(const pellix::Context& ctx, HttpRequest& req) const {
    return http_->Do(ctx, req);
  }

  // GET /organization/{id}
  ItemRequest<Organization> GetOrganization(std::string_view organization_id) const;
  // GET /users
  CollectionRequest<User> GetUsers() const;
  // GET /users/delta, or the stored delta link itself when not empty.
  CollectionRequest<User> GetUsersDelta(std::string_view delta_link) const;
  // GET /users/{id}/drive
  ItemRequest<msgraph::Drive> GetUserDrive(std::string_view user_id) const;

  DriveClient Drive(std::string_view drive_id) const;
  DriveClient UserDrive(std::string_view user_id) const;
  MailboxClient UserMailbox(std::string_view user_id) const;
  MailClient UserMail(std::string_view mailbox_id) const;

  // Applications and their grants (v1.0; each runs its request).
  [[nodiscard]] pellix::Result<Application> CreateApplication(const pellix::Context& ctx, const Application& app) const;
  [[nodiscard]] pellix::Result<Application> GetApplication(const pellix::Context& ctx, std::string_view id) const;
  [[nodiscard]] pellix::Status DeleteApplication(const pellix::Context& ctx, std::string_view id) const;
  [[nodiscard]] pellix::Result<PasswordCredential> AddPassword(const pellix::Context& ctx, std::string_view id,
                                                               const PasswordCredential& credential) const;
  [[nodiscard]] pellix::Status RemovePassword(const pellix::Context& ctx, std::string_view id,
                                              std::string_view key_id) const;
  [[nodiscard]] pellix::Result<ServicePrincipal> CreateServicePrincipal(const pellix::Context& ctx,
                                                                        std::string_view app_id) const;
  [[nodiscard]] pellix::Result<ServicePrincipal> GetServicePrincipal(const pellix::Context& ctx,
                                                                     std::string_view id) const;
  // "microsoft Graph service principal not found" on an empty first page.
  [[nodiscard]] pellix::Result<ServicePrincipal> GetMicrosoftGraphServicePrincipal(const pellix::Context& ctx) const;
  [[nodiscard]] pellix::Result<AppRoleAssignment> GrantAppRole(const pellix::Context& ctx,
                                                               std::string_view resource_id,
                                                               std::string_view principal_id,
                                                               std::string_view app_role_id) const;
  // The first page only.
  [[nodiscard]] pellix::Result<std::vector<AppRoleAssignment>> ListAppRoleAssignments(
      const pellix::Context& ctx, std::string_view principal_id) const;

  const std::shared_ptr<HttpClient>& http() const { return http_; }
  const Endpoints& endpoints() const { return endpoints_; }

 private:
  std::shared_ptr<HttpClient> http_;
  Endpoints endpoints_;
};

// The first enabled app role of the principal whose value matches, or none.
std::optional<AppRole> FindAppRoleByValue(const ServicePrincipal& principal, std::string_view value);

// On the v1.0 base, a new REST client with no overall time-out of its own beyond the
// per-request ones, no auth provider, no retry policy, and the logger topic
// "msgraph-client".
Client NewClient(const Endpoints& endpoints = DefaultEndpoints());

}  // namespace tavix::msgraph
