#include "sim/fwstorage/module.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "sim/grpcstream/grpcstream.h"
#include "tavix/firmware/storage/v1/api.grpc.pb.h"

namespace tavsim::fwstorage {

namespace json = boost::json;
namespace fw = tavix::firmware::storage::v1;

inline constexpr std::string_view kSection = "fwstorage";

// The settings message of a state document.
fw::StorageSettingsResponse Settings(const json::value& section) {
  fw::StorageSettingsResponse msg;
  const json::value* configured = section.is_object() ? section.as_object().if_contains("isConfigured") : nullptr;
  msg.mutable_is_configured()->set_value(configured == nullptr || !configured->is_bool() || configured->get_bool());
  return msg;
}

class SettingsServer final : public fw::StorageAPI::Service {
 public:
  explicit SettingsServer(fw::StorageSettingsResponse initial) : latest_(std::move(initial)) {}

  pellix::Result<std::uint16_t> Start(std::uint16_t port) {
    PX_ASSIGN_OR_RETURN(auto started, grpcstream::Start(*this, port));
    server_ = std::move(started.server);
    return started.port;
  }
  void Stop() {
    latest_.Stop();
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    server_.reset();
  }
  void Set(fw::StorageSettingsResponse msg) { latest_.Set(std::move(msg)); }

  grpc::Status StorageSettings(grpc::ServerContext* ctx, const fw::StorageSettingsRequest*,
                               grpc::ServerWriter<fw::StorageSettingsResponse>* writer) override {
    return latest_.Stream(ctx, writer);
  }

 private:
  grpcstream::Latest<fw::StorageSettingsResponse> latest_;
  std::unique_ptr<grpc::Server> server_;
};

Module::Module(tavsim::core::Host& host) : host_(host) {}

Module::~Module() { Stop(); }

void Module::AddOptions(CLI::App& app) {
  app.add_option("--fwstorage-port", port_, "firmware storage service gRPC port on 127.0.0.1 (0: a free one)");
}

void Module::RegisterCommands(tavsim::core::Commands& commands) {
  commands.Add("fwstorage.info", "the firmware storage service's address", [this](const json::object&) -> pellix::Result<json::object> {
    std::lock_guard lock(mu_);
    if (!server_) return pellix::Failf("the firmware storage service is not running");
    return json::object{{"address", fmt::format("127.0.0.1:{}", port_)}};
  });
  commands.Add("fwstorage.set", "{key, value}: sets one entry of the fwstorage section (isConfigured)",
               [this](const json::object& req) -> pellix::Result<json::object> {
                 PX_ASSIGN_OR_RETURN(std::string key, tavsim::core::GetString(req, "key"));
                 PX_ASSIGN_OR_RETURN(boost::json::value value, tavsim::core::GetValue(req, "value"));
                 PX_TRY(host_.state().SetEntry(kSection, key, std::move(value)));
                 return json::object{};
               });
}

pellix::Status Module::Start() {
  std::lock_guard lock(mu_);
  if (server_) return pellix::Ok();
  if (!watching_) {
    host_.state().Watch([this](const json::object&, const json::object& after) {
      std::lock_guard lock(mu_);
      if (server_) server_->Set(Settings(after.contains(kSection) ? after.at(kSection) : json::value()));
    });
    watching_ = true;
  }
  auto server = std::make_unique<SettingsServer>(Settings(host_.state().Section(kSection)));
  PX_ASSIGN_OR_RETURN(port_, server->Start(port_));
  server_ = std::move(server);
  host_.log()->Info("firmware storage service on 127.0.0.1:{}", port_);
  return pellix::Ok();
}

void Module::Stop() {
  std::unique_ptr<SettingsServer> server;
  {
    std::lock_guard lock(mu_);
    server = std::move(server_);
  }
  if (server) server->Stop();
}

}  // namespace tavsim::fwstorage
