#include "pkg/protect/msgraph/client.h"

#include <fmt/format.h>

#include <boost/json/object.hpp>

#include "pkg/protect/msgraph/drive.h"
#include "pkg/protect/msgraph/mail.h"

namespace tavix::msgraph {

Client NewClient(const Endpoints& endpoints) {
  // Requests carry their own time-outs (transport.h); the client's default is the short one.
  // Content answers redirect to their download address; the authorisation header is not
  // carried to another host.
  auto rest = std::make_shared<pellix::restclient::Client>(
      pellix::restclient::Options{.timeout = kRequestTimeout, .follow_redirects = true});
  auto http = std::make_shared<HttpClient>(std::move(rest), endpoints.V1Base(),
                                           pellix::logger::Discard()->WithTopic("msgraph-client"));
  return Client(std::move(http), endpoints);
}

Client::Client(std::shared_ptr<HttpClient> http, Endpoints endpoints)
    : http_(std::move(http)), endpoints_(std::move(endpoints)) {}

Client& Client::SetAuthProvider(std::shared_ptr<AuthProvider> provider) {
  http_->set_auth_provider(std::move(provider));
  return *this;
}

Client& Client::SetLogger(pellix::logger::LoggerPtr logger) {
  http_->set_logger(std::move(logger));
  return *this;
}

Client& Client::WithDefaultRetryPolicy() {
  http_->set_retry_policy(NewDefaultRetryPolicy());
  return *this;
}

Client& Client::SetRetryPolicy(std::shared_ptr<RetryPolicy> policy) {
  http_->set_retry_policy(std::move(policy));
  return *this;
}

Client Client::Clone(std::initializer_list<std::string_view> parts) const {
  return Client(http_->Clone(parts), endpoints_);
}

ItemRequest<Organization> Client::GetOrganization(std::string_view organization_id) const {
  return ItemRequest<Organization>(http_->R("GET", {"/organization", EscapePathSegment(organization_id)}));
}

CollectionRequest<User> Client::GetUsers() const { return CollectionRequest<User>(http_->R("GET", {"/users"})); }

CollectionRequest<User> Client::GetUsersDelta(std::string_view delta_link) const {
  if (!delta_link.empty()) return CollectionRequest<User>(http_->R("GET", {delta_link}));
  return CollectionRequest<User>(http_->R("GET", {"/users/delta"}));
}

ItemRequest<msgraph::Drive> Client::GetUserDrive(std::string_view user_id) const {
  return ItemRequest<msgraph::Drive>(http_->R("GET", {"/users", EscapePathSegment(user_id), "/drive"}));
}

DriveClient Client::Drive(std::string_view drive_id) const { return DriveClient(http_->Clone({"/drives", EscapePathSegment(drive_id)})); }

DriveClient Client::UserDrive(std::string_view user_id) const {
  return DriveClient(http_->Clone({"/users", EscapePathSegment(user_id), "/drive"}));
}

MailboxClient Client::UserMailbox(std::string_view user_id) const {
  return MailboxClient(http_->Clone({"/users", EscapePathSegment(user_id)}), http_->Clone({endpoints_.BetaBase(), "/users", EscapePathSegment(user_id)}));
}

MailClient Client::UserMail(std::string_view mailbox_id) const {
  return MailClient(http_->Clone({endpoints_.BetaBase(), "/admin/exchange/mailboxes", EscapePathSegment(mailbox_id)}),
                    std::string(mailbox_id));
}

namespace {

template <typename T>
pellix::Result<T> RunItem(HttpRequest req, const pellix::Context& ctx) {
  ItemRequest<T> item(std::move(req));
  PX_ASSIGN_OR_RETURN(auto resp, item.Exec(ctx));
  return std::move(resp.item.data);
}

}  // namespace

pellix::Result<Application> Client::CreateApplication(const pellix::Context& ctx, const Application& app) const {
  auto req = http_->R("POST", {"/applications"});
  req.SetBody(RequestBody::JSON(ToJSON(app)));
  return RunItem<Application>(std::move(req), ctx);
}

pellix::Result<Application> Client::GetApplication(const pellix::Context& ctx, std::string_view id) const {
  return RunItem<Application>(http_->R("GET", {"/applications", EscapePathSegment(id)}), ctx);
}

pellix::Status Client::DeleteApplication(const pellix::Context& ctx, std::string_view id) const {
  return NoContentRequest(http_->R("DELETE", {"/applications", EscapePathSegment(id)})).Exec(ctx);
}

pellix::Result<PasswordCredential> Client::AddPassword(const pellix::Context& ctx, std::string_view id,
                                                       const PasswordCredential& credential) const {
  auto req = http_->R("POST", {"/applications", EscapePathSegment(id), "/addPassword"});
  req.SetBody(RequestBody::JSON(boost::json::object{{"passwordCredential", ToJSON(credential)}}));
  return RunItem<PasswordCredential>(std::move(req), ctx);
}

pellix::Status Client::RemovePassword(const pellix::Context& ctx, std::string_view id, std::string_view key_id) const {
  NoContentRequest req(http_->R("POST", {"/applications", EscapePathSegment(id), "/removePassword"}));
  req.SetBody(RequestBody::JSON(boost::json::object{{"keyId", key_id}}));
  return req.Exec(ctx);
}

pellix::Result<ServicePrincipal> Client::CreateServicePrincipal(const pellix::Context& ctx,
                                                                std::string_view app_id) const {
  auto req = http_->R("POST", {"/servicePrincipals"});
  req.SetBody(RequestBody::JSON(boost::json::object{{"appId", app_id}}));
  return RunItem<ServicePrincipal>(std::move(req), ctx);
}

pellix::Result<ServicePrincipal> Client::GetServicePrincipal(const pellix::Context& ctx, std::string_view id) const {
  return RunItem<ServicePrincipal>(http_->R("GET", {"/servicePrincipals", EscapePathSegment(id)}), ctx);
}

pellix::Result<ServicePrincipal> Client::GetMicrosoftGraphServicePrincipal(const pellix::Context& ctx) const {
  CollectionRequest<ServicePrincipal> req(http_->R("GET", {"/servicePrincipals"}));
  req.WithFilter(fmt::format("appId eq '{}'", kGraphAppID));
  PX_ASSIGN_OR_RETURN(auto page, req.Next(ctx));
  if (page.value.empty()) return pellix::Failf("microsoft Graph service principal not found");
  return std::move(page.value.front().data);
}

pellix::Result<AppRoleAssignment> Client::GrantAppRole(const pellix::Context& ctx, std::string_view resource_id,
                                                       std::string_view principal_id,
                                                       std::string_view app_role_id) const {
  auto req = http_->R("POST", {"/servicePrincipals", EscapePathSegment(resource_id), "/appRoleAssignedTo"});
  req.SetBody(RequestBody::JSON(
      boost::json::object{{"principalId", principal_id}, {"resourceId", resource_id}, {"appRoleId", app_role_id}}));
  return RunItem<AppRoleAssignment>(std::move(req), ctx);
}

pellix::Result<std::vector<AppRoleAssignment>> Client::ListAppRoleAssignments(const pellix::Context& ctx,
                                                                              std::string_view principal_id) const {
  CollectionRequest<AppRoleAssignment> req(http_->R("GET", {"/servicePrincipals", EscapePathSegment(principal_id), "/appRoleAssignments"}));
  PX_ASSIGN_OR_RETURN(auto page, req.Next(ctx));
  std::vector<AppRoleAssignment> out;
  out.reserve(page.value.size());
  for (auto& item : page.value) out.push_back(std::move(item.data));
  return out;
}

std::optional<AppRole> FindAppRoleByValue(const ServicePrincipal& principal, std::string_view value) {
  for (const auto& role : principal.app_roles) {
    if (role.value == value && role.is_enabled) return role;
  }
  return std::nullopt;
}

}  // namespace tavix::msgraph
