// The daemon's own router under "/api": built from the route table with the filters of
// the API layer and mounted on the internal server behind every legacy row a family
// registers; the legacy rows of families not built yet answer 501 there, before it.
// At the stop the request-duration histogram is written to the log folder.
#include <filesystem>

#include "cmd/tavix-drive/subsystems/identity.h"
#include "cmd/tavix-drive/subsystems/wiring.h"
#include "internal/api/middleware/route_capture.h"
#include "internal/api/register.h"
#include "pellix/fileio/fileio.h"
#include "pellix/metrics/metrics.h"

namespace tavix::cmd::subsystems {

namespace {

class API final : public subsystem::Subsystem {
 public:
  API(pellix::logger::LoggerPtr log, std::string metrics_file)
      : log_(std::move(log)), metrics_file_(std::move(metrics_file)) {}
  std::string_view Name() const override { return "api"; }
  void Stop() override {
    if (auto st = pellix::fileio::WriteFileAtomic(metrics_file_, pellix::metrics::Default().Dump(), 0600); !st) {
      log_->Warn("write {}: {}", metrics_file_, st.error());
    }
  }

 private:
  pellix::logger::LoggerPtr log_;
  std::string metrics_file_;
};

}  // namespace

pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewAPI(Wiring& w) {
  auto root = w.app.GetConfig().value_or(brevane::application::Config());
  auto log = w.app.Logger("api");
  api::FilterDeps deps{.log = log, .db = w.app.DBService(), .identity_owner = api::IdentityOwner(w.identity)};
  auto filters = std::make_shared<const api::Filters>(std::move(deps));
  api::routes::Conditions conditions{.testing = root.GetBool("testing"), .zfs = w.storage_kind == "ZFS"};
  auto tree = api::NewTree(filters, conditions, {}, {api::middleware::CaptureGinRoute()});
  auto legacy = api::UnbuiltLegacyRouter({});
  legacy->Use([](pellix::http::Handler next) { return api::middleware::CaptureMuxRoute(std::move(next)); });
  w.servers.RegisterInternalHTTPHandler("/api", api::MountUnderAPI(legacy, tree));
  w.servers.RegisterInternalHTTPHandler("/public/api", legacy->Router()->AsHandler());
  // The log folder, as the topic logs default it.
  std::string folder = root.GetString("log.folder", "logs");
  std::string metrics_file = (std::filesystem::path(folder) / "metrics.txt").string();
  return std::make_unique<API>(std::move(log), std::move(metrics_file));
}

}  // namespace tavix::cmd::subsystems
