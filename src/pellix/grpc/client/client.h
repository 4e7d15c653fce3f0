// Client connections to the console's local gRPC services. The dial does not wait:
// the connection is made, and re-made after a loss, in the background with a back-off
// from 1 second growing by 1.6 (jitter 0.2) up to 10 seconds.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pellix/error.h"

namespace grpc {
class Channel;
}

namespace pellix::grpc::client {

// Transport security of New.
inline constexpr int kPlaintext = 0;
inline constexpr int kTLS = 1;          // server certificate checked against the system's roots
inline constexpr int kTLSWithCAFile = 2;  // ... against the CA certificates of a PEM file

inline constexpr Sentinel kNoTransportSecurity{"no transport security set", Kind::kInvalid};

// A connection to `address` ("host:port", "unix:/path"). The CA file is read in mode
// kTLSWithCAFile only; any other unknown mode is refused.
Result<std::shared_ptr<::grpc::Channel>> New(std::string_view address, int mode,
                                             const std::string& ca_certificate_file = {});

}  // namespace pellix::grpc::client
