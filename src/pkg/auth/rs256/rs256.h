// RS256 (RSASSA-PKCS1-v1_5 with SHA-256) JSON Web Tokens on one RSA key pair.
//
// Tokens are checked with the algorithm pinned to RS256: a token whose header names
// any other algorithm is refused before its signature is looked at. The issuer must
// be this service's and the token must carry an expiry that has not passed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "pellix/error.h"
#include "pkg/auth/auth.h"

namespace tavix::auth::rs256 {

// The wall clock that stamps and checks the tokens' times (tests move it).
using WallClock = std::function<std::chrono::system_clock::time_point()>;

// Reads the PEM key files: the public key as a public-key block, a PKCS#1 block or a
// certificate; the private key as PKCS#1 or PKCS#8. An empty clock is the system clock.
[[nodiscard]] pellix::Result<std::unique_ptr<Service>> NewRS256AuthService(std::string issuer, const std::string& public_key_path,
                                                                           const std::string& private_key_path,
                                                                           WallClock clock = {});

// Makes the key pair when it is missing, so a console signs with keys of its own: when
// neither file exists, a new 2048-bit RSA key is written to both (PKCS#8 and public-key
// PEM), each 0600, creating missing folders 0700; when only the private key exists, the
// public key is derived from it. Returns true when it wrote anything. A public key without
// its private key fails, naming the missing file; nothing is replaced.
[[nodiscard]] pellix::Result<bool> EnsureKeyPair(const std::string& public_key_path, const std::string& private_key_path);

}  // namespace tavix::auth::rs256
