// The direct upload server's token check, fed the "Authorization" value of a request: no
// input passes but a token this service signed for the upload subject. The second line
// of the input is a subject: a token signed for it passes exactly when it is that subject.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "internal/upload/server.h"
#include "pellix/http/httptest/httptest.h"
#include "pkg/auth/rs256/rs256.h"

namespace {

tavix::auth::Service& TheService() {
  static std::unique_ptr<tavix::auth::Service> service = [] {
    char dir[] = "/tmp/tavix-fuzz-upload-token.XXXXXX";
    if (::mkdtemp(dir) == nullptr) std::abort();
    const std::string pub = std::string(dir) + "/pub.pem", priv = std::string(dir) + "/priv.pem";
    EVP_PKEY* key = EVP_RSA_gen(1024);
    FILE* f = std::fopen(pub.c_str(), "w");
    PEM_write_PUBKEY(f, key);
    std::fclose(f);
    f = std::fopen(priv.c_str(), "w");
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    EVP_PKEY_free(key);
    auto s = tavix::auth::rs256::NewRS256AuthService("tavix-drive", pub, priv);
    std::remove(pub.c_str());
    std::remove(priv.c_str());
    ::rmdir(dir);
    if (!s) std::abort();
    return std::move(*s);
  }();
  return *service;
}

bool Accepted(const std::string& method, const std::string& authorization) {
  auto r = pellix::http::httptest::NewRequest(method, "/api/v1/files/0b8a3c1e-5b7d-4c1a-9f2e-3d4c5b6a7980");
  r.headers.Set("Authorization", authorization);
  return tavix::upload::TokenAccepted(TheService(), r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto nl = text.find('\n');
  const std::string header = text.substr(0, nl);
  if (Accepted("PATCH", header) || Accepted("PATCH", "Bearer " + header)) std::abort();
  if (!Accepted("OPTIONS", header)) std::abort();
  if (nl == std::string::npos) return 0;
  const std::string subject = text.substr(nl + 1);
  auto token = TheService().CreateToken(subject, std::chrono::seconds(60));
  if (!token) return 0;
  if (Accepted("PATCH", "Bearer " + *token) != (subject == tavix::upload::kTokenSubject)) std::abort();
  return 0;
}
