#include "sim/cloud/module.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "pellix/net/port_hold.h"

namespace tavsim::cloud {

namespace json = boost::json;
using tavsim::core::GetString;

Module::Module(tavsim::core::Host& host) : host_(host) {}

// Stops the listener while service_ still exists, since its handler uses this object and the
// Service.
Module::~Module() { Stop(); }

void Module::AddOptions(CLI::App& app) {
  app.add_option("--cloud-port", port_option_, "cloud stand-in port on 127.0.0.1 (0: a free one)");
}

// The pointer is used after the lock is released. That holds because service_ is never reset or
// replaced once made; code that did so would leave a running command with a dangling pointer.
pellix::Result<Service*> Module::Running() {
  std::lock_guard lock(mu_);
  if (!service_ || !http_.listening()) return pellix::Failf("the cloud stand-in is not running");
  return service_.get();
}

void Module::RegisterCommands(tavsim::core::Commands& commands) {
  commands.Add("cloud.info", "the port and root address of the cloud stand-in",
               [this](const json::object&) -> pellix::Result<json::object> {
                 // The port is read under the same lock as the check. Calling Running here would
                 // lock mu_ a second time on one thread, and a std::mutex does not allow that.
                 std::lock_guard lock(mu_);
                 if (!http_.listening()) return pellix::Failf("the cloud stand-in is not running");
                 return json::object{{"port", http_.port()}, {"root", fmt::format("http://127.0.0.1:{}", http_.port())}};
               });
  commands.Add("cloud.seed",
               "{hostId, deviceToken, quotaBytes?, keepVersions?, subscription?: {status?, isActive?, type?}}: adds or "
               "replaces a host and issues its bucket key; answers bucket, prefix, applicationKeyId",
               [this](const json::object& req) -> pellix::Result<json::object> {
                 PX_ASSIGN_OR_RETURN(Service * service, Running());
                 return service->Seed(req);
               });
  commands.Add("cloud.fault",
               "{fault: credentialsRefused | keyRefused | quotaExceeded | storeUnreachable | none, on?}: arms (on, the "
               "default) or clears a fault; none clears all",
               [this](const json::object& req) -> pellix::Result<json::object> {
                 PX_ASSIGN_OR_RETURN(std::string fault, GetString(req, "fault"));
                 PX_ASSIGN_OR_RETURN(bool on, tavsim::core::GetBool(req, "on", true));
                 // Arguments are read before this, so a malformed command gets the error about its
                 // arguments even when the cloud is stopped.
                 PX_ASSIGN_OR_RETURN(Service * service, Running());
                 PX_TRY(service->SetFault(fault, on));
                 return json::object{{"faults", service->Faults()}};
               });
  commands.Add("cloud.objects", "{prefix?}: the stored objects (key, size, versions)",
               [this](const json::object& req) -> pellix::Result<json::object> {
                 PX_ASSIGN_OR_RETURN(std::string prefix, GetString(req, "prefix", ""));
                 PX_ASSIGN_OR_RETURN(Service * service, Running());
                 return json::object{{"objects", service->Objects(prefix)}};
               });
  commands.Add("cloud.object", "{key}: the newest version of an object (size, data in base64, meta, encrypted)",
               [this](const json::object& req) -> pellix::Result<json::object> {
                 PX_ASSIGN_OR_RETURN(std::string key, GetString(req, "key"));
                 PX_ASSIGN_OR_RETURN(Service * service, Running());
                 return service->Object(key);
               });
  commands.Add("cloud.corrupt",
               "{key, offset?}: alters one byte of an object's newest version (the middle one by default), keeping its "
               "size and metadata",
               [this](const json::object& req) -> pellix::Result<json::object> {
                 PX_ASSIGN_OR_RETURN(std::string key, GetString(req, "key"));
                 // The value -1 stands for no offset given, which the Service takes as the middle
                 // byte.
                 PX_ASSIGN_OR_RETURN(std::int64_t offset, tavsim::core::GetInt(req, "offset", -1));
                 PX_ASSIGN_OR_RETURN(Service * service, Running());
                 return service->Corrupt(key, offset);
               });
  commands.Add("cloud.requests", "the calls served since the last reset (method, path, host, status)",
               [this](const json::object&) -> pellix::Result<json::object> {
                 PX_ASSIGN_OR_RETURN(Service * service, Running());
                 return json::object{{"requests", service->Requests()}};
               });
  commands.Add("cloud.reports", "the drive-cloud reports since the last reset (method, path, body)",
               [this](const json::object&) -> pellix::Result<json::object> {
                 PX_ASSIGN_OR_RETURN(Service * service, Running());
                 return json::object{{"reports", service->Reports()}};
               });
  commands.Add("cloud.reset", "clears the record of calls and reports (the objects and hosts stay)",
               [this](const json::object&) -> pellix::Result<json::object> {
                 PX_ASSIGN_OR_RETURN(Service * service, Running());
                 service->Reset();
                 return json::object{};
               });
}

// May be called again: while listening it does nothing, and after Stop it reopens with the same
// Service. A failed step returns early, before a Service is made if there was none.
pellix::Status Module::Start() {
  std::lock_guard lock(mu_);
  if (http_.listening()) return pellix::Ok();
  // The port is held once and kept across restarts, because its number is written into the
  // Service's addresses below.
  if (dead_.get() < 0) {
    PX_ASSIGN_OR_RETURN(auto dead, pellix::net::HoldTcpPort(0));
    dead_ = std::move(dead.fd);
    dead_port_ = dead.port;
  }
  const std::uint16_t port = http_.port() != 0 ? http_.port() : port_option_;  // a restart keeps the address handed out
  PX_TRY(http_.Listen("cloud", port,
                      [this](pellix::http::ResponseWriter& w, pellix::http::Request& r) { service_->Serve(w, r); },
                      host_.log()));
  // Made after Listen because with port 0 the real number is known only once the socket is bound.
  // The root address is fixed here, so a later restart has to come back on the same port.
  if (!service_) {
    service_ = std::make_unique<Service>(fmt::format("http://127.0.0.1:{}", http_.port()),
                                         fmt::format("http://127.0.0.1:{}", dead_port_), host_.log());
  }
  // Serving begins last: the handler dereferences service_ without a check.
  http_.Serve("cloud stand-in");
  return pellix::Ok();
}

// The listener is stopped under mu_. The handler does not take that lock, so a request in progress
// can finish while this waits.
void Module::Stop() {
  std::lock_guard lock(mu_);
  http_.Stop();
}

}  // namespace tavsim::cloud
