#include "pkg/protect/msgraph/auth.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <mutex>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "pellix/http/http.h"
#include "pkg/protect/msgraph/client.h"
#include "pkg/protect/msgraph/codec.h"
#include "pkg/protect/msgraph/errors.h"
#include "pkg/protect/msgraph/json_read.h"

namespace tavix::msgraph {
namespace {

using Form = std::vector<std::pair<std::string, std::string>>;

std::mutex g_endpoints_mu;
Endpoints& GlobalEndpoints() {
  static Endpoints e;
  return e;
}

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

class ClientSecretProvider final : public RefreshingAuthProvider {
 public:
  ClientSecretProvider(std::string tenant_id, Form form, const Endpoints& endpoints)
      : tenant_id_(std::move(tenant_id)), query_(std::move(form)), endpoints_(endpoints), client_(NewClient(endpoints)) {}

 protected:
  pellix::Result<TokenResult> RequestToken(const pellix::Context& ctx) override {
    return Login(ctx, *client_.http(), endpoints_, tenant_id_, query_);
  }

 private:
  std::string tenant_id_;
  Form query_;  // the complete token request form
  Endpoints endpoints_;
  Client client_;
};

class CertificateProvider final : public RefreshingAuthProvider {
 public:
  CertificateProvider(std::string tenant_id, std::string client_id, std::shared_ptr<EVP_PKEY> key, std::string x5t,
                      const Endpoints& endpoints)
      : tenant_id_(std::move(tenant_id)),
        client_id_(std::move(client_id)),
        private_key_(std::move(key)),
        x5t_(std::move(x5t)),
        endpoints_(endpoints),
        client_(NewClient(endpoints)) {}

  pellix::Result<std::string> BuildClientAssertion() const {
    unsigned char raw[16];
    if (RAND_bytes(raw, sizeof raw) != 1) return pellix::Failf("generate jti: random source failed");
    const std::string jti = codec::Hex(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    boost::json::object header{{"typ", "JWT"}, {"alg", "RS256"}, {"x5t", x5t_}};
    boost::json::object claims{{"aud", endpoints_.TokenEndpoint(tenant_id_)},
                               {"exp", now + 600},
                               {"iss", client_id_},
                               {"jti", jti},
                               {"nbf", now},
                               {"sub", client_id_}};
    const std::string signing_input = codec::Base64RawURL(boost::json::serialize(header)) + "." +
                                      codec::Base64RawURL(boost::json::serialize(claims));
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    if (md == nullptr) return pellix::Failf("sign client assertion: out of memory");
    std::string sig(static_cast<std::size_t>(EVP_PKEY_get_size(private_key_.get())), '\0');
    std::size_t sig_len = sig.size();
    const bool ok =
        EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, private_key_.get()) == 1 &&
        EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &sig_len,
                       reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size()) == 1;
    EVP_MD_CTX_free(md);
    if (!ok) return pellix::Failf("sign client assertion: RS256 signing failed");
    sig.resize(sig_len);
    return signing_input + "." + codec::Base64RawURL(sig);
  }

 protected:
  pellix::Result<TokenResult> RequestToken(const pellix::Context& ctx) override {
    auto assertion = BuildClientAssertion();
    if (!assertion) return pellix::Fail(pellix::Wrap(std::move(assertion).error(), "build client assertion"));
    const Form form{{"grant_type", "client_credentials"},
                    {"client_assertion_type", "urn:ietf:params:oauth:client-assertion-type:jwt-bearer"},
                    {"scope", endpoints_.DefaultScope()},
                    {"client_id", client_id_},
                    {"client_assertion", *assertion}};
    return Login(ctx, *client_.http(), endpoints_, tenant_id_, form);
  }

 private:
  std::string tenant_id_;
  std::string client_id_;
  std::shared_ptr<EVP_PKEY> private_key_;
  std::string x5t_;
  Endpoints endpoints_;
  Client client_;
};

class BearerProvider final : public AuthProvider {
 public:
  explicit BearerProvider(std::string token) : access_token_(std::move(token)) {}
  pellix::Status Apply(const pellix::Context&, pellix::restclient::Request& req) override {
    if (access_token_.empty()) return pellix::Failf("access token is empty");
    req.headers.Set("Authorization", "Bearer " + access_token_);
    return pellix::Ok();
  }

 private:
  std::string access_token_;
};

pellix::Result<boost::json::object> JWTPart(std::string_view part) {
  auto raw = codec::DecodeBase64(part);
  if (!raw) return pellix::Failf("token is malformed: segment is not Base64");
  auto v = detail::ParseDocument(*raw);
  if (!v || !v->is_object()) return pellix::Failf("token is malformed: segment is not a JSON object");
  return std::move(v->as_object());
}

}  // namespace

std::string Endpoints::TokenEndpoint(std::string_view tenant_id) const {
  return identity_root + "/" + std::string(tenant_id.empty() ? "organizations" : tenant_id) + "/oauth2/v2.0/token";
}

Endpoints DefaultEndpoints() {
  std::lock_guard lock(g_endpoints_mu);
  return GlobalEndpoints();
}

void SetDefaultEndpoints(Endpoints endpoints) {
  std::lock_guard lock(g_endpoints_mu);
  GlobalEndpoints() = std::move(endpoints);
}

pellix::Result<TokenResult> Login(const pellix::Context& ctx, const HttpClient& client, const Endpoints& endpoints,
                                  std::string_view tenant_id, const Form& form) {
  auto token = std::make_shared<TokenResult>();
  HttpRequest req = client.R("POST", {endpoints.TokenEndpoint(tenant_id)});
  req.SetHeader("Content-Type", "application/x-www-form-urlencoded");
  req.SetBody(RequestBody::Text(codec::FormEncode(form)));
  req.SetResult([token](std::string_view body) -> pellix::Status {
    PX_ASSIGN_OR_RETURN(auto v, detail::ParseDocument(body));
    PX_ASSIGN_OR_RETURN(auto o, jsonread::Object::Of(v));
    PX_TRY(o.Str("access_token", token->access_token));
    return o.Int("expires_in", token->expires_in);
  });
  auto resp = req.Execute(ctx);
  if (!resp) return pellix::Fail(pellix::Wrap(std::move(resp).error(), "token request failed"));
  if (!resp->IsSuccess()) return pellix::Fail(ParseLoginErrorResponse(resp->StatusCode(), resp->Body()));
  // A success without a token would be sent as an empty bearer on every request.
  if (token->access_token.empty()) return pellix::Failf("token request failed: the answer holds no access_token");
  return std::move(*token);
}

pellix::Result<std::string> RefreshingAuthProvider::GetAccessToken(const pellix::Context& ctx) {
  {
    std::shared_lock lock(mu_);
    if (!access_token_.empty() && std::chrono::system_clock::now() < expires_at_) return access_token_;
  }
  std::unique_lock lock(mu_);
  if (!access_token_.empty() && std::chrono::system_clock::now() < expires_at_) return access_token_;
  PX_ASSIGN_OR_RETURN(TokenResult token, RequestToken(ctx));
  access_token_ = std::move(token.access_token);
  expires_at_ = std::chrono::system_clock::now() + std::chrono::seconds(token.expires_in - 300);
  return access_token_;
}

pellix::Status RefreshingAuthProvider::Apply(const pellix::Context& ctx, pellix::restclient::Request& req) {
  auto token = GetAccessToken(ctx);
  if (!token) return pellix::Fail(pellix::Wrap(std::move(token).error(), "get access token failed"));
  req.headers.Set("Authorization", "Bearer " + *token);
  return pellix::Ok();
}

std::shared_ptr<AuthProvider> NewClientSecretAuthProvider(std::string tenant_id, std::string client_id,
                                                          std::string client_secret, const Endpoints& endpoints) {
  Form form{{"grant_type", "client_credentials"},
            {"scope", endpoints.DefaultScope()},
            {"client_id", std::move(client_id)},
            {"client_secret", std::move(client_secret)}};
  return std::make_shared<ClientSecretProvider>(std::move(tenant_id), std::move(form), endpoints);
}

pellix::Result<std::shared_ptr<AuthProvider>> NewClientCertificateAuthProvider(std::string tenant_id,
                                                                               std::string client_id,
                                                                               std::string_view private_key_pem,
                                                                               std::string certificate_der,
                                                                               const Endpoints& endpoints) {
  BIO* bio = BIO_new_mem_buf(private_key_pem.data(), static_cast<int>(private_key_pem.size()));
  if (bio == nullptr) return pellix::Failf("read private key: out of memory");
  std::shared_ptr<EVP_PKEY> key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr), PKeyFree{});
  BIO_free(bio);
  if (!key) return pellix::Failf("read private key: not an RSA private key in PEM");
  return NewClientCertificateAuthProvider(std::move(tenant_id), std::move(client_id), std::move(key),
                                          std::move(certificate_der), endpoints);
}

pellix::Result<std::shared_ptr<AuthProvider>> NewClientCertificateAuthProvider(std::string tenant_id,
                                                                               std::string client_id,
                                                                               std::shared_ptr<EVP_PKEY> private_key,
                                                                               std::string certificate_der,
                                                                               const Endpoints& endpoints) {
  if (!private_key || EVP_PKEY_get_base_id(private_key.get()) != EVP_PKEY_RSA) {
    return pellix::Failf("read private key: not an RSA private key");
  }
  return std::shared_ptr<AuthProvider>(std::make_shared<CertificateProvider>(
      std::move(tenant_id), std::move(client_id), std::move(private_key), CertificateThumbprint(certificate_der),
      endpoints));
}

std::shared_ptr<AuthProvider> NewBearerTokenAuthProvider(std::string access_token) {
  return std::make_shared<BearerProvider>(std::move(access_token));
}

std::string CertificateThumbprint(std::string_view certificate_der) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(certificate_der.data()), certificate_der.size(), digest);
  return codec::Base64RawURL(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

pellix::Result<DeviceCodeResponse> StartDeviceCodeFlow(const pellix::Context& ctx, std::string_view client_id,
                                                       const std::vector<std::string>& scopes,
                                                       const Endpoints& endpoints) {
  std::string scope;
  for (const auto& s : scopes) {
    if (!scope.empty()) scope += ' ';
    scope += s;
  }
  if (scope.empty()) scope = endpoints.DefaultScope();
  pellix::restclient::Client http({.timeout = std::chrono::seconds(30)});
  pellix::restclient::Request req;
  req.method = "POST";
  req.path = endpoints.DeviceCodeEndpoint();
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  req.body = codec::FormEncode({{"client_id", std::string(client_id)}, {"scope", scope}});
  auto resp = http.Do(ctx, std::move(req));
  if (!resp) return pellix::Fail(pellix::Wrap(std::move(resp).error(), "device code request"));
  if (resp->status != 200) {
    return pellix::Failf("device code request failed with status {}: {}", resp->status, resp->body);
  }
  auto doc = detail::ParseDocument(resp->body);
  if (!doc) return pellix::Fail(pellix::Wrap(std::move(doc).error(), "unmarshal device code response"));
  DeviceCodeResponse out;
  if (auto st = FromJSON(*doc, out); !st) {
    return pellix::Fail(pellix::Wrap(std::move(st).error(), "unmarshal device code response"));
  }
  return out;
}

pellix::Result<std::string> PollForToken(const pellix::Context& ctx, std::string_view client_id,
                                         std::string_view device_code, std::int64_t interval,
                                         const Endpoints& endpoints) {
  return PollForTokenWithin(ctx, client_id, device_code, interval, endpoints, std::chrono::minutes(15),
                            std::chrono::seconds(1));
}

pellix::Result<std::string> PollForTokenWithin(const pellix::Context& ctx, std::string_view client_id,
                                               std::string_view device_code, std::int64_t interval,
                                               const Endpoints& endpoints, Duration limit, Duration second) {
  using Clock = std::chrono::steady_clock;
  // A negative interval is taken as none given.
  const std::int64_t base = interval > 0 ? interval : 5;
  Duration period = second * base;
  const auto deadline = Clock::now() + limit;
  auto next = Clock::now() + period;
  const Form form_base{{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                       {"client_id", std::string(client_id)},
                       {"device_code", std::string(device_code)}};
  for (;;) {
    const auto wake = std::min(next, deadline);
    if (!ctx.SleepFor(wake - Clock::now())) return pellix::Fail(ctx.Err());
    if (wake == deadline && next >= deadline) {
      return pellix::Failf("device code authentication timed out after {}", pellix::http::DurationText(limit));
    }
    Client client = NewClient(endpoints);
    auto token = Login(ctx, *client.http(), endpoints, "", form_base);
    if (token) return std::move(token->access_token);
    const std::string text = token.error().message();
    if (text.find("authorization_pending") != std::string::npos) {
      next += period;
    } else if (text.find("slow_down") != std::string::npos) {
      period = second * (base + 5);
      next = Clock::now() + period;
    } else {
      return pellix::Fail(std::move(token).error());
    }
    if (next < Clock::now()) next = Clock::now();
  }
}

pellix::Result<TokenClaims> ExtractTokenClaims(std::string_view access_token) {
  auto fail = [](pellix::Error e) { return pellix::Fail(pellix::Wrap(std::move(e), "parse JWT token")); };
  const std::size_t a = access_token.find('.');
  const std::size_t b = a == std::string_view::npos ? a : access_token.find('.', a + 1);
  if (b == std::string_view::npos || access_token.find('.', b + 1) != std::string_view::npos) {
    return fail(pellix::Error("token is malformed: token contains an invalid number of segments"));
  }
  auto header = JWTPart(access_token.substr(0, a));
  if (!header) return fail(std::move(header).error());
  auto claims = JWTPart(access_token.substr(a + 1, b - a - 1));
  if (!claims) return fail(std::move(claims).error());
  TokenClaims out;
  if (auto it = claims->find("tid"); it != claims->end() && it->value().is_string()) {
    out.tid = std::string(it->value().as_string());
  }
  if (auto it = claims->find("name"); it != claims->end() && it->value().is_string()) {
    out.name = std::string(it->value().as_string());
  }
  return out;
}

}  // namespace tavix::msgraph
