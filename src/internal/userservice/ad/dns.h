// Finding the domain's LDAP server and the console's own address toward it over DNS.
// The local stub resolver (127.0.0.53, 127.0.0.54) is passed by: the upstream name
// servers listed in the stub's own resolver file are asked first, one after another
// within a shared time budget, and the system's default resolver last.
//
//   ad::DNSLocator dns({.resolver_file = "/run/systemd/resolve/resolv.conf"});
//   auto ip = dns.LookupSelfIP(ctx, "corp.example");   // "192.0.2.10"
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/userservice/ad/ad.h"
#include "pellix/context.h"
#include "pellix/error.h"

namespace tavix::userservice::ad {

// An upstream name server: its address and port 53.
struct NameServer {
  std::string address;  // canonical text, an IPv6 zone kept
  std::uint16_t port = 53;
  // "address:53", "[address]:53" for IPv6.
  [[nodiscard]] std::string HostPort() const;
  bool operator==(const NameServer&) const = default;
};

// The name servers of a resolver file's text: at most three, in file order, from the
// first 65536 bytes; lines other than "nameserver <ip>", unspecified addresses and the
// stub resolver's own addresses are skipped.
[[nodiscard]] std::vector<NameServer> ParseNameservers(std::string_view text);
// The same from the file at path; none when it cannot be read.
[[nodiscard]] std::vector<NameServer> UpstreamDNSServers(const std::string& path);

// The time one of `remaining` resolvers may take: 4 seconds without a deadline, else an
// even share of what is left, at most 4 seconds (zero or less once it has passed).
[[nodiscard]] std::chrono::nanoseconds AttemptBudget(const pellix::Context& ctx, int remaining);

// One service record.
struct SRVRecord {
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  std::string target;
  bool operator==(const SRVRecord&) const = default;
};

// A resolver of the list: an upstream server, or the system's default (none).
struct Resolver {
  std::optional<NameServer> server;
};

// The records of one question (SRV, A or AAAA) asked of one resolver within ctx.
[[nodiscard]] pellix::Result<std::vector<SRVRecord>> LookupSRV(const pellix::Context& ctx, const Resolver& r,
                                                                const std::string& name);
[[nodiscard]] pellix::Result<std::vector<std::string>> LookupHost(const pellix::Context& ctx, const Resolver& r,
                                                                   const std::string& name);
// The records of an answer packet: its SRV records ordered by priority and then by
// weight (the heavier first), or the addresses of its A and AAAA records.
[[nodiscard]] pellix::Result<std::vector<SRVRecord>> ParseSRVAnswer(std::string_view packet);
[[nodiscard]] pellix::Result<std::vector<std::string>> ParseHostAnswer(std::string_view packet);

struct DNSSettings {
  std::string resolver_file = "/run/systemd/resolve/resolv.conf";
  std::chrono::seconds budget{10};  // for one own-address lookup
  std::uint16_t upstream_port = 53;  // where the upstream servers listen
};

class DNSLocator final : public DomainLocator {
 public:
  explicit DNSLocator(DNSSettings settings) : settings_(std::move(settings)) {}
  // The domain's LDAP server from its "_ldap._tcp" record: the target host and port.
  [[nodiscard]] pellix::Result<SRVRecord> LookupLDAPService(const pellix::Context& ctx, const std::string& domain) const;
  [[nodiscard]] pellix::Result<std::string> LookupSelfIP(const pellix::Context& ctx, const std::string& domain) override;

  // Runs fn over the resolver list: upstream servers with their attempt budgets, the
  // default resolver last with ctx itself; the first success, else every failure joined.
  template <typename T>
  [[nodiscard]] pellix::Result<T> WithADResolver(const pellix::Context& ctx,
                                                 const std::function<pellix::Result<T>(const pellix::Context&, const Resolver&)>& fn) const;

 private:
  [[nodiscard]] std::vector<Resolver> Resolvers() const;
  DNSSettings settings_;
};

template <typename T>
pellix::Result<T> DNSLocator::WithADResolver(
    const pellix::Context& ctx, const std::function<pellix::Result<T>(const pellix::Context&, const Resolver&)>& fn) const {
  const auto resolvers = Resolvers();
  std::vector<pellix::Error> failures;
  for (std::size_t i = 0; i < resolvers.size(); ++i) {
    pellix::Result<T> got = pellix::Fail(pellix::Error("not tried"));
    if (i + 1 < resolvers.size()) {
      auto [attempt, cancel] = pellix::WithTimeout(ctx, AttemptBudget(ctx, static_cast<int>(resolvers.size() - i)));
      got = fn(attempt, resolvers[i]);
      cancel();
    } else {
      got = fn(ctx, resolvers[i]);
    }
    if (got) return got;
    failures.push_back(std::move(got).error());
    if (ctx.Done()) break;
  }
  return pellix::Fail(pellix::Join(std::move(failures)));
}

}  // namespace tavix::userservice::ad
