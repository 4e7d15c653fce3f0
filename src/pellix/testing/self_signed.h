// A throw-away P-256 certificate and key for tests of TLS servers and clients, made by
// `openssl req -x509` (one day, no passphrase).
//
//   ASSERT_THAT(pellix::testing::MakeSelfSignedCert(key, cert), IsOk());           // CN=localhost, IP:127.0.0.1
//   ASSERT_THAT(pellix::testing::MakeSelfSignedCert(key, cert, {.cn = "dev", .loopback_ip = false}), IsOk());
#pragma once

#include <string>

#include "pellix/error.h"

namespace pellix::testing {

struct CertOptions {
  std::string cn = "localhost";
  bool loopback_ip = true;  // a subjectAltName of IP:127.0.0.1
};

// Writes the key and the certificate (PEM) to the given paths; the tool's error text on failure.
[[nodiscard]] Status MakeSelfSignedCert(const std::string& key_path, const std::string& cert_path,
                                        const CertOptions& opts = {});

}  // namespace pellix::testing
