#include "sim/fwservices/module.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "sim/core/commands.h"

namespace tavsim::fwservices {

namespace json = boost::json;

Module::Module(tavsim::core::Host& host) : host_(host) {}

Module::~Module() { Stop(); }

void Module::AddOptions(CLI::App& app) {
  app.add_option("--fwservices-port", port_, "port of the firmware services stand-in (0: any)");
  app.add_option("--fwservices-tls-cert", cert_, "certificate of the firmware services stand-in (none: not served)");
  app.add_option("--fwservices-tls-key", key_, "key of the firmware services stand-in");
}

void Module::RegisterCommands(tavsim::core::Commands& commands) {
  commands.Add("fwservices.info", "the firmware services' address", [this](const json::object&) -> pellix::Result<json::object> {
    std::lock_guard lock(mu_);
    if (!services_) return pellix::Failf("the firmware services are not running");
    return json::object{{"address", fmt::format("127.0.0.1:{}", services_->port())}};
  });
  commands.Add("fwservices.release", "{id, product, platform, channel, version, file, created}: lists one more release",
               [this](const json::object& req) -> pellix::Result<json::object> {
                 Release r;
                 PX_ASSIGN_OR_RETURN(r.id, tavsim::core::GetString(req, "id"));
                 PX_ASSIGN_OR_RETURN(r.product, tavsim::core::GetString(req, "product"));
                 PX_ASSIGN_OR_RETURN(r.platform, tavsim::core::GetString(req, "platform"));
                 PX_ASSIGN_OR_RETURN(r.channel, tavsim::core::GetString(req, "channel", "release"));
                 PX_ASSIGN_OR_RETURN(r.version, tavsim::core::GetString(req, "version"));
                 PX_ASSIGN_OR_RETURN(r.file, tavsim::core::GetString(req, "file"));
                 PX_ASSIGN_OR_RETURN(r.created, tavsim::core::GetString(req, "created"));
                 std::lock_guard lock(mu_);
                 if (!services_) return pellix::Failf("the firmware services are not running");
                 services_->AddRelease(std::move(r));
                 return json::object{};
               });
  commands.Add("fwservices.file", "{product, file, text}: the bytes the download service serves for the file",
               [this](const json::object& req) -> pellix::Result<json::object> {
                 PX_ASSIGN_OR_RETURN(auto product, tavsim::core::GetString(req, "product"));
                 PX_ASSIGN_OR_RETURN(auto file, tavsim::core::GetString(req, "file"));
                 PX_ASSIGN_OR_RETURN(auto text, tavsim::core::GetString(req, "text"));
                 std::lock_guard lock(mu_);
                 if (!services_) return pellix::Failf("the firmware services are not running");
                 services_->AddFile(product, file, std::move(text));
                 return json::object{};
               });
}

pellix::Status Module::Start() {
  if (cert_.empty() || key_.empty()) return pellix::Ok();
  auto services = std::make_unique<Services>(host_.log());
  PX_TRY(services->Start(port_, cert_, key_));
  std::lock_guard lock(mu_);
  services_ = std::move(services);
  return pellix::Ok();
}

void Module::Stop() {
  std::unique_ptr<Services> services;
  {
    std::lock_guard lock(mu_);
    services = std::move(services_);
  }
  if (services) services->Stop();
}

}  // namespace tavsim::fwservices
