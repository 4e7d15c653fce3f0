// Who owns the other end of a loopback TCP connection: the uid that the kernel's socket
// table (/proc/net/tcp, /proc/net/tcp6) gives the socket bound to the peer's address.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "pellix/error.h"

namespace tavix::osext {

// `remote_addr` is the peer as a listener sees it ("127.0.0.1:43210", "[::1]:43210");
// only loopback peers are looked up. pellix::kNotFound when no socket of that address
// is listed (the peer has gone).
[[nodiscard]] pellix::Result<uid_t> LoopbackPeerUID(std::string_view remote_addr, const std::string& proc = "/proc");

}  // namespace tavix::osext
