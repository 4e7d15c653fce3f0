/*
 * Ties the simulated identity service to the host: an option picks the port, Start opens an HTTP
 * listener that passes requests to the Service, and control commands set its facts, arm faults and
 * read or clear its request record. The Service is created by the first Start and kept across
 * Stop, so commands that go through Running work while the listener is down. mu_ guards the
 * pointer and the listener; the Service guards its own data.
 */
#include "sim/identity/module.h"

#include <boost/json.hpp>

namespace tavsim::identity {

namespace json = boost::json;
using tavsim::core::GetInt;
using tavsim::core::GetString;

Module::Module(tavsim::core::Host& host) : host_(host) {}

Module::~Module() { Stop(); }

void Module::AddOptions(CLI::App& app) {
  app.add_option("--identity-port", port_option_, "identity service port on 127.0.0.1 (0: a free one)");
}

pellix::Result<Service*> Module::Running() {
  // The raw pointer outlives this lock because Stop leaves service_ in place; it stays valid until
  // the module is destroyed.
  std::lock_guard lock(mu_);
  if (!service_) return pellix::Failf("the identity service has not started");
  return service_.get();
}

void Module::RegisterCommands(tavsim::core::Commands& commands) {
  commands.Add("identity.info", "the identity service's port", [this](const json::object&) -> pellix::Result<json::object> {
    std::lock_guard lock(mu_);
    if (!http_.listening()) return pellix::Failf("the identity service is not running");
    return json::object{{"port", http_.port()}};
  });
  commands.Add("identity.set", "{key, value}: sets one fact of the identity section (settings, services, info, "
                               "directory, loginLimit)",
               [this](const json::object& req) -> pellix::Result<json::object> {
                 PX_ASSIGN_OR_RETURN(std::string key, GetString(req, "key"));
                 PX_ASSIGN_OR_RETURN(boost::json::value value, tavsim::core::GetValue(req, "value"));
                 // The service reads this section again for each request that needs it, so a new
                 // value counts from the next request without a restart.
                 PX_TRY(host_.state().SetEntry(kSection, key, std::move(value)));
                 return json::object{};
               });
  commands.Add("identity.fault",
               "{method, path, status, answer | body, times?}: answers the next requests to a path with this",
               [this](const json::object& req) -> pellix::Result<json::object> {
                 Fault f;
                 PX_ASSIGN_OR_RETURN(f.method, GetString(req, "method"));
                 PX_ASSIGN_OR_RETURN(f.path, GetString(req, "path"));
                 PX_ASSIGN_OR_RETURN(std::int64_t status, GetInt(req, "status", 200));
                 PX_ASSIGN_OR_RETURN(std::int64_t times, GetInt(req, "times", 1));
                 if (status < 100 || status > 599) return pellix::Failf("status {} is not an HTTP status", status);
                 f.status = static_cast<int>(status);
                 f.times = static_cast<int>(times);
                 // `answer` is any JSON value and is sent serialized; `body` is sent as the text
                 // it is, which allows a reply that is not JSON. With both present, `answer` wins.
                 if (auto answer = req.find("answer"); answer != req.end()) {
                   f.body = json::serialize(answer->value());
                 } else {
                   PX_ASSIGN_OR_RETURN(f.body, GetString(req, "body", ""));
                 }
                 PX_ASSIGN_OR_RETURN(Service * service, Running());
                 service->AddFault(std::move(f));
                 return json::object{};
               });
  commands.Add("identity.requests", "the requests served since the last reset",
               [this](const json::object&) -> pellix::Result<json::object> {
                 PX_ASSIGN_OR_RETURN(Service * service, Running());
                 return json::object{{"requests", service->Requests()}};
               });
  commands.Add("identity.reset", "clears faults, the request record and sign-in counters",
               [this](const json::object&) -> pellix::Result<json::object> {
                 PX_ASSIGN_OR_RETURN(Service * service, Running());
                 service->Reset();
                 return json::object{};
               });
}

pellix::Status Module::Start() {
  std::lock_guard lock(mu_);
  if (http_.listening()) return pellix::Ok();
  // A second Start after Stop reuses the service, so armed faults, the request record and the
  // sign-in counters survive a restart of the listener.
  if (!service_) service_ = std::make_unique<Service>(host_.state(), host_.log());
  return http_.Start("identity", "identity service", port_option_,
                     [this](pellix::http::ResponseWriter& w, pellix::http::Request& r) { service_->Serve(w, r); },
                     host_.log());
}

void Module::Stop() {
  std::lock_guard lock(mu_);
  // Stopping under mu_ does not block a running request: the handler calls Serve without taking
  // this mutex.
  http_.Stop();
}

}  // namespace tavsim::identity
