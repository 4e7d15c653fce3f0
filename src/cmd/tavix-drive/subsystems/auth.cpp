// The daemon's token service: RS256 tokens signed with the console's own key pair (section
// "auth"), made at the first start when it is missing. The places that sign or check
// tokens take it from the wiring. A pair that cannot be read stops the start, naming the
// file; the keys never reach a log line.
#include "cmd/tavix-drive/subsystems/auth.h"

#include "brevane/application/host_root.h"
#include "cmd/tavix-drive/subsystems/wiring.h"
#include "pkg/auth/rs256/rs256.h"

namespace tavix::cmd::subsystems {

namespace {

class Auth final : public subsystem::Subsystem {
 public:
  std::string_view Name() const override { return "auth"; }
};

// An absolute path is a host path, read under hostRoot; a relative one is taken from the
// working folder.
std::string KeyPath(const brevane::application::Config& root, std::string_view key, std::string_view fallback) {
  std::string path = root.GetString(key, fallback);
  if (path.empty()) path = fallback;
  return path.starts_with('/') ? brevane::application::HostPath(root, path) : path;
}

}  // namespace

pellix::Result<std::shared_ptr<const auth::Service>> InitAuthSvc(const brevane::application::Config& root,
                                                                 const pellix::logger::Logger& log) {
  const std::string pub = KeyPath(root, "auth.jwtPublicKey", kDefaultJWTPublicKey);
  const std::string priv = KeyPath(root, "auth.jwtPrivateKey", kDefaultJWTPrivateKey);
  auto made = auth::rs256::EnsureKeyPair(pub, priv);
  if (!made) {
    log.Error("failed to create auth service: {}", made.error());
    return pellix::Fail(made.error());
  }
  if (*made) log.Info("made the token key pair {} and {}", pub, priv);
  auto service = auth::rs256::NewRS256AuthService("tavix-drive", pub, priv);
  if (!service) {
    log.Error("failed to create auth service: {}", service.error());
    return pellix::Fail(service.error());
  }
  return std::shared_ptr<const auth::Service>(std::move(*service));
}

pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewAuth(Wiring& w) {
  PX_ASSIGN_OR_RETURN(w.tokens, InitAuthSvc(w.app.GetConfig().value_or(brevane::application::Config()), *w.app.Logger("app")));
  return std::make_unique<Auth>();
}

}  // namespace tavix::cmd::subsystems
