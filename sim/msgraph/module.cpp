/*
 * Puts the Service behind an HTTP listener on a loopback port and maps the control commands onto
 * its methods. A command that takes arguments reads them first and then asks Running() for the
 * service, so a missing argument is reported ahead of a service that has not started. Start()
 * builds the service once, while Stop() closes the listener alone, so the request record and the
 * pending device codes outlive a stop and a new start.
 */
#include "sim/msgraph/module.h"

#include <boost/json.hpp>
#include <fmt/format.h>

namespace tavsim::msgraph {

namespace json = boost::json;
using tavsim::core::GetString;

Module::Module(tavsim::core::Host& host) : host_(host) {}

// Closes the listener while service_ still exists, because the request handler reaches the service
// through this object.
Module::~Module() { Stop(); }

void Module::AddOptions(CLI::App& app) {
  app.add_option("--msgraph-port", port_option_, "Microsoft 365 stand-in port on 127.0.0.1 (0: a free one)");
}

// The pointer stays owned by service_ and is used after mu_ is released. That works because
// service_ is never reset once Start() has set it. It also means the commands built on Running()
// go on working after Stop().
pellix::Result<Service*> Module::Running() {
  std::lock_guard lock(mu_);
  if (!service_) return pellix::Failf("the Microsoft 365 stand-in has not started");
  return service_.get();
}

void Module::RegisterCommands(tavsim::core::Commands& commands) {
  commands.Add("msgraph.info", "the port and root address of the Microsoft 365 stand-in",
               [this](const json::object&) -> pellix::Result<json::object> {
                 std::lock_guard lock(mu_);
                 // Asks the listener, not the service: after Stop() there is no port to tell,
                 // although "msgraph.token" would still answer.
                 if (!http_.listening()) return pellix::Failf("the Microsoft 365 stand-in is not running");
                 return json::object{{"port", http_.port()}, {"root", fmt::format("http://127.0.0.1:{}", http_.port())}};
               });
  commands.Add("msgraph.seed",
               "{tenant: {id, displayName, domain?, admin?: {id, name}, approveDeviceCodes?, maxCertificateLifetimeDays?, "
               "users: [{id, displayName, userPrincipalName, drive?: {items: [{path, content | folder}]}, "
               "mailbox?: {folders: [{id, displayName, messages: [{id, subject, from, to, body}]}]}}]}}: adds or "
               "replaces a tenant (its registered applications stay)",
               [this](const json::object& req) -> pellix::Result<json::object> {
                 PX_ASSIGN_OR_RETURN(json::object tenant, tavsim::core::GetObject(req, "tenant"));
                 PX_ASSIGN_OR_RETURN(Service * service, Running());
                 PX_TRY(service->Seed(tenant));
                 return json::object{};
               });
  commands.Add("msgraph.token", "{tenant}: a signed-in administrator's access token for the tenant",
               [this](const json::object& req) -> pellix::Result<json::object> {
                 PX_ASSIGN_OR_RETURN(std::string tenant, GetString(req, "tenant"));
                 PX_ASSIGN_OR_RETURN(Service * service, Running());
                 PX_ASSIGN_OR_RETURN(std::string token, service->AdminToken(tenant));
                 return json::object{{"accessToken", token}};
               });
  commands.Add("msgraph.approve", "{userCode, tenant}: approves a pending device-code sign-in as the tenant's administrator",
               [this](const json::object& req) -> pellix::Result<json::object> {
                 PX_ASSIGN_OR_RETURN(std::string code, GetString(req, "userCode"));
                 PX_ASSIGN_OR_RETURN(std::string tenant, GetString(req, "tenant"));
                 PX_ASSIGN_OR_RETURN(Service * service, Running());
                 PX_TRY(service->Approve(code, tenant));
                 return json::object{};
               });
  commands.Add("msgraph.requests", "the requests served since the last reset (method, path, query, token kind, status)",
               [this](const json::object&) -> pellix::Result<json::object> {
                 PX_ASSIGN_OR_RETURN(Service * service, Running());
                 return json::object{{"requests", service->Requests()}};
               });
  commands.Add("msgraph.reset", "clears the request record and the pending device-code sign-ins",
               [this](const json::object&) -> pellix::Result<json::object> {
                 PX_ASSIGN_OR_RETURN(Service * service, Running());
                 service->Reset();
                 return json::object{};
               });
}

pellix::Status Module::Start() {
  std::lock_guard lock(mu_);
  // A second Start() while listening succeeds and changes nothing.
  if (http_.listening()) return pellix::Ok();
  // A restart keeps the existing service. A new one would begin with an empty request record and
  // no device codes.
  if (!service_) service_ = std::make_unique<Service>(host_.state(), host_.log());
  // The handler reads service_ without mu_, so service_ has to be set before the listener starts
  // and must not be replaced later.
  return http_.Start("msgraph", "Microsoft 365 stand-in", port_option_,
                     [this](pellix::http::ResponseWriter& w, pellix::http::Request& r) { service_->Serve(w, r); },
                     host_.log());
}

void Module::Stop() {
  std::lock_guard lock(mu_);
  http_.Stop();
}

}  // namespace tavsim::msgraph
