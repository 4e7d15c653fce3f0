/*
 * Forwards the workspace set-up and close calls to a configuration-service client and hands its
 * status back unchanged, so retries are left to the caller. Callers see only the Workspace
 * interface, because the adapter sits in the anonymous namespace.
 */
#include "internal/storage/multipool/workspace.h"

#include "tavix-drive-config/client/client.h"

namespace tavix::multipool {

namespace {

class ClientWorkspace final : public Workspace {
 public:
  explicit ClientWorkspace(std::shared_ptr<drive_config::client::Client> client) : client_(std::move(client)) {}
  pellix::Status Init(const pellix::Context& ctx, const std::string& path, const std::string& user,
                      const std::string& group) override {
    return client_->DriveWorkspaceInit(ctx, path, user, group);
  }
  pellix::Status Close(const pellix::Context& ctx, const std::string& path) override {
    return client_->DriveWorkspaceClose(ctx, path);
  }

 private:
  // Shared, so the client lives at least as long as this adapter; must not be null.
  std::shared_ptr<drive_config::client::Client> client_;
};

}  // namespace

std::shared_ptr<Workspace> NewClientWorkspace(std::shared_ptr<drive_config::client::Client> client) {
  return std::make_shared<ClientWorkspace>(std::move(client));
}

}  // namespace tavix::multipool
