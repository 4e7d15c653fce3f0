// The token service of the token fuzz targets: a fresh RS256 key pair written to a
// private temporary folder, read by the service and removed again.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "pkg/auth/rs256/rs256.h"

namespace tavix::fuzz {

inline auth::Service& TokenService() {
  static std::unique_ptr<auth::Service> service = [] {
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
    auto s = auth::rs256::NewRS256AuthService("tavix-drive", pub, priv);
    std::remove(pub.c_str());
    std::remove(priv.c_str());
    ::rmdir(dir);
    if (!s) std::abort();
    return std::move(*s);
  }();
  return *service;
}

}  // namespace tavix::fuzz
