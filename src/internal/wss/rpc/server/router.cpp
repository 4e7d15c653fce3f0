#include <map>
#include <shared_mutex>

#include "internal/wss/rpc/server/server.h"

namespace tavix::wss::rpc::server {
namespace {

class RouterImpl final : public Router {
 public:
  explicit RouterImpl(pellix::logger::LoggerPtr logger) : logger_(std::move(logger)) {}

  pellix::Result<RPCPtr> RPC(const std::string& name) const override {
    std::shared_lock lock(mu_);
    auto it = rpcs_.find(name);
    if (it == rpcs_.end()) return pellix::Fail(kNotRegistered);
    return it->second;
  }

  void Register(std::vector<RPCPtr> rpcs) override {
    std::unique_lock lock(mu_);
    for (auto& rpc : rpcs) {
      if (rpcs_.contains(rpc->Name())) logger_->Warn("rpc {} already registered", rpc->Name());
      rpcs_[rpc->Name()] = std::move(rpc);
    }
  }

 private:
  const pellix::logger::LoggerPtr logger_;
  mutable std::shared_mutex mu_;
  std::map<std::string, RPCPtr> rpcs_;
};

}  // namespace

std::shared_ptr<Router> NewRouter(pellix::logger::LoggerPtr logger) { return std::make_shared<RouterImpl>(std::move(logger)); }

}  // namespace tavix::wss::rpc::server
