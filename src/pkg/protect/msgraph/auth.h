// Access tokens for Graph: the client-credentials grant with a client secret or with a
// certificate-signed client assertion (RS256 through OpenSSL), a fixed bearer token, the
// device-code sign-in that registers a tenant's application, and the reading of a
// token's claims. Tokens and secrets never appear in a log line or an error text.
#pragma once

#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pkg/protect/msgraph/models.h"
#include "pkg/protect/msgraph/transport.h"

namespace tavix::msgraph {

// Where Graph and the identity platform are reached (scheme and host, no trailing "/").
struct Endpoints {
  std::string graph_root = "https://graph.microsoft.com";
  std::string identity_root = "https://login.microsoftonline.com";

  std::string V1Base() const { return graph_root + "/v1.0"; }
  std::string BetaBase() const { return graph_root + "/beta"; }
  // "<identity root>/<tenant or organizations>/oauth2/v2.0/token"
  std::string TokenEndpoint(std::string_view tenant_id) const;
  std::string DeviceCodeEndpoint() const { return identity_root + "/organizations/oauth2/v2.0/devicecode"; }
  // "<graph root>/.default offline_access"
  std::string DefaultScope() const { return graph_root + "/.default offline_access"; }
};

// The process-wide endpoints (set from the configuration at start, before clients are
// built); the public cloud's unless set.
Endpoints DefaultEndpoints();
void SetDefaultEndpoints(Endpoints endpoints);

// The token endpoint's answer.
struct TokenResult {
  std::string access_token;
  std::int64_t expires_in = 0;
};

// POSTs the form (keys sorted) to the tenant's token endpoint through `client` (which
// has no auth provider and no retry policy): the token, "token request failed: %w", or
// the error of ParseLoginErrorResponse.
[[nodiscard]] pellix::Result<TokenResult> Login(const pellix::Context& ctx, const HttpClient& client,
                                                const Endpoints& endpoints, std::string_view tenant_id,
                                                const std::vector<std::pair<std::string, std::string>>& form);

// The token cache both refreshing providers share: one request at a time, readers of a
// valid token in parallel, replaced 5 minutes before it runs out.
class RefreshingAuthProvider : public AuthProvider {
 public:
  // "get access token failed: %w" around the token request's failure.
  pellix::Status Apply(const pellix::Context& ctx, pellix::restclient::Request& req) override;
  [[nodiscard]] pellix::Result<std::string> GetAccessToken(const pellix::Context& ctx);

 protected:
  virtual pellix::Result<TokenResult> RequestToken(const pellix::Context& ctx) = 0;

 private:
  std::shared_mutex mu_;
  std::string access_token_;
  std::chrono::system_clock::time_point expires_at_{};
};

std::shared_ptr<AuthProvider> NewClientSecretAuthProvider(std::string tenant_id, std::string client_id,
                                                          std::string client_secret,
                                                          const Endpoints& endpoints = DefaultEndpoints());

// `private_key_pem` holds an RSA key (PKCS #1 or PKCS #8 PEM); `certificate_der` the
// certificate in DER. Fails when the key does not read as an RSA private key.
[[nodiscard]] pellix::Result<std::shared_ptr<AuthProvider>> NewClientCertificateAuthProvider(
    std::string tenant_id, std::string client_id, std::string_view private_key_pem, std::string certificate_der,
    const Endpoints& endpoints = DefaultEndpoints());

// The same with a key the caller decoded already (an RSA key).
[[nodiscard]] pellix::Result<std::shared_ptr<AuthProvider>> NewClientCertificateAuthProvider(
    std::string tenant_id, std::string client_id, std::shared_ptr<EVP_PKEY> private_key, std::string certificate_der,
    const Endpoints& endpoints = DefaultEndpoints());

// Sends one token obtained elsewhere; "access token is empty" when it is empty.
std::shared_ptr<AuthProvider> NewBearerTokenAuthProvider(std::string access_token);

// The SHA-1 digest of the DER bytes in unpadded base64url (27 characters).
std::string CertificateThumbprint(std::string_view certificate_der);

// Starts the device-code sign-in (scopes joined by blanks; the default scope when none).
[[nodiscard]] pellix::Result<DeviceCodeResponse> StartDeviceCodeFlow(const pellix::Context& ctx,
                                                                     std::string_view client_id,
                                                                     const std::vector<std::string>& scopes,
                                                                     const Endpoints& endpoints = DefaultEndpoints());

// Polls every `interval` seconds (5 when 0 or less; 5 more after a "slow_down") for at
// most 15 minutes: the access token, the context's error, "device code authentication
// timed out after 15m0s", or the first other failure of a poll.
[[nodiscard]] pellix::Result<std::string> PollForToken(const pellix::Context& ctx, std::string_view client_id,
                                                       std::string_view device_code, std::int64_t interval,
                                                       const Endpoints& endpoints = DefaultEndpoints());
// The same with a chosen overall limit and interval unit (tests).
[[nodiscard]] pellix::Result<std::string> PollForTokenWithin(const pellix::Context& ctx, std::string_view client_id,
                                                             std::string_view device_code, std::int64_t interval,
                                                             const Endpoints& endpoints, Duration limit,
                                                             Duration second);

// The "tid" and "name" claims of a JWT, read without checking its signature or times;
// "parse JWT token: %w" when it is no JWT.
[[nodiscard]] pellix::Result<TokenClaims> ExtractTokenClaims(std::string_view access_token);

}  // namespace tavix::msgraph
