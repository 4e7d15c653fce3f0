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

#include "fuzz/token/service.h"
#include "pkg/auth/rs256/rs256.h"

namespace {

tavix::auth::Service& TheService() { return tavix::fuzz::TokenService(); }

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
