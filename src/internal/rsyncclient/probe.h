// What listens on a port of a source server: an SSH server or an rsync daemon, read from
// the greeting line either sends first on a fresh TCP connection; and which addresses may
// be probed at all (never loopback, link-local, unspecified or 0.0.0.0/8).
#pragma once

#include <netinet/in.h>

#include <optional>
#include <string>
#include <string_view>

#include "internal/rsyncclient/rsyncclient.h"

namespace tavix::rsyncclient {

// "daemon" or "ssh" for the server at host and port (a name or an address; an IPv6
// address may come without brackets). Fails with "cannot reach A: ...", "no server
// banner from A: ..." or "unknown protocol on A: banner \"...\"", A being the dial address.
[[nodiscard]] pellix::Result<Transport> DetectTransport(const pellix::Context& ctx, const std::string& host, int port);

// The address a probe of host may connect to, or nullopt when the host is refused or does
// not resolve (a name resolving to any refused address is refused as a whole).
[[nodiscard]] std::optional<std::string> ResolveProbeHost(const std::string& host);

// The address in network order (IPv4 addresses as their IPv4-mapped form).
[[nodiscard]] bool IsBlockedIP(const in6_addr& addr);
// The same for an address text; false for a text that is not an address.
[[nodiscard]] bool IsBlockedIPText(std::string_view text);

}  // namespace tavix::rsyncclient
