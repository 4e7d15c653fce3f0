// The directory's LDAP server as the directory manager reads it: the domain's workgroup
// and the users' logon names (sAMAccountName). Every exchange opens its own connection
// (at most 5 at a time), with 10-second dial and operation time-outs, referrals not
// chased and search references skipped, and binds with the configured account.
//
// With `ssl` the connection is LDAPS with the server's certificate verified for the
// configured host. Without it StartTLS is asked for first, with the same verification; a
// server that does not offer it gets a plain bind (warned once per configuration), while
// a certificate that fails verification fails the exchange. The bind password never
// reaches a log line.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <semaphore>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pkg/zulmgo/zulmgo.h"

namespace tavix::userservice::ad {

struct LDAPSettings {
  std::chrono::seconds dial_timeout{10};
  std::chrono::seconds op_timeout{10};
  std::chrono::seconds limit_wait{10};
  // Authorities the server's certificate is checked against; empty: the system's.
  std::string ca_file;
};

// One user to look up: the console user's id and the directory entry's DN.
struct DirectoryEntry {
  std::string id;
  std::string dn;
};

// Logon names by id, and the ids whose search failed (their stored names stay).
struct LogonNameResult {
  std::map<std::string, std::string> names;
  std::set<std::string> failed;
};

class LDAPDirectory {
 public:
  LDAPDirectory(LDAPSettings settings, pellix::logger::LoggerPtr log);
  // The NetBIOS name of the domain: the netbiosname of the entry under
  // "cn=Configuration,<root DN>" whose dnsRoot is the domain.
  [[nodiscard]] pellix::Result<std::string> Workgroup(const pellix::Context& ctx, const std::string& domain,
                                                      const zulmgo::ADConfig& cfg);
  // The logon names of the entries that have one, by id; an entry that is not found or
  // has no name is left out, one whose search fails is named in `failed`.
  [[nodiscard]] pellix::Result<LogonNameResult> LogonNames(const pellix::Context& ctx,
                                                                              const zulmgo::ADConfig& cfg,
                                                                              const std::vector<DirectoryEntry>& entries);

 private:
  struct Conn;
  [[nodiscard]] pellix::Status Dial(const pellix::Context& ctx, const zulmgo::ADConfig& cfg,
                                    const std::function<pellix::Status(Conn&)>& fn);

  LDAPSettings settings_;
  pellix::logger::LoggerPtr log_;
  std::counting_semaphore<5> limit_{5};
  std::mutex warned_mu_;
  std::set<std::string> warned_;  // configurations warned about a plain bind
};

}  // namespace tavix::userservice::ad
