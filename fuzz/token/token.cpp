// Access tokens as clients present them: checked (signature, algorithm, issuer, times)
// and read without a check. A token this service makes for claims taken from the input
// passes its own check.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "pkg/auth/rs256/rs256.h"

namespace {

// A fresh key pair written to a private temporary folder, read by the service, removed.
tavix::auth::Service& TheService() {
  static std::unique_ptr<tavix::auth::Service> service = [] {
    char dir[] = "/tmp/tavix-fuzz-token.XXXXXX";
    if (::mkdtemp(dir) == nullptr) std::abort();
    const std::string pub = std::string(dir) + "/pub.pem", priv = std::string(dir) + "/priv.pem";
    EVP_PKEY* key = EVP_RSA_gen(1024);  // the size changes nothing the parser sees; signing is faster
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

bool Standard(std::string_view key) {
  for (std::string_view k : {"iss", "sub", "exp", "iat", "nbf", "aud", "jti"}) {
    if (key == k) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& s = TheService();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)s.CheckToken(text);
  (void)s.ParseToken(text);

  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return 0;
  boost::json::object extra;
  for (const auto& m : v.get_object()) {
    if (!Standard(m.key())) extra[m.key()] = m.value();
  }
  auto token = s.CreateToken("6f1c1d0e-8a4b-4c55-9d1e-2b3c4d5e6f70", std::chrono::minutes(5), extra);
  if (!token) return 0;
  auto claims = s.CheckToken(*token);
  if (!claims) __builtin_trap();
  if (!s.ParseToken(*token)) __builtin_trap();
  return 0;
}
