#include "brevane/internal/sharedtoken/sharedtoken.h"

#include <boost/json/value_from.hpp>

namespace brevane::sharedtoken {
namespace {

class SharedTokenManager final : public Manager {
 public:
  SharedTokenManager(tavcore::TavCore& tavcore, pellix::logger::LoggerPtr log) : tavcore_(tavcore), log_(std::move(log)) {}

  pellix::Result<std::string> Create(const pellix::Context& ctx, const Config& config) override {
    log_->Debug("Create shared token with config: {}", config.String());
    return tavcore_.CreateSharedToken(ctx, boost::json::value_from(config));
  }

  pellix::Status Revoke(const pellix::Context& ctx, const std::string& token) override {
    log_->Debug("Revoke a shared token");
    return tavcore_.RevokeSharedToken(ctx, token);
  }

 private:
  tavcore::TavCore& tavcore_;
  pellix::logger::LoggerPtr log_;
};

}  // namespace

std::unique_ptr<Manager> NewManager(tavcore::TavCore& tavcore, pellix::logger::LoggerPtr log) {
  return std::make_unique<SharedTokenManager>(tavcore, std::move(log));
}

}  // namespace brevane::sharedtoken
