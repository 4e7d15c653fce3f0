// The SMB service account the ACL service works under ("tavix-drive-admin"): its
// password made once, kept sealed in the drive secrets table under a fixed id, set on
// the system account through the configuration service, and written to the credentials
// file that the ACL tool reads with "-A" (three lines, 0600, in a 0700 folder).
//
//   cred::Manager creds({.log = log, .db = db, .passwd = setter, .secret = codec, .path = file});
//   creds.Init();                          // at start and after a configuration restore
//   auto c = creds.Credentials();          // at every SMB login; empty while it cannot be made
//
// A failed provisioning is retried on demand by Credentials(), no sooner than a growing
// back-off allows, so logins during an outage do not each wait for a whole attempt. The
// password never reaches a log line or an error text.
//
// The account does not wait for the console's MAC address, which seals the stored
// password and which a console may be slow to report, or never report: until the MAC is
// known a random password of the same form is made and used (set on the account and
// written to the file), and sealed into the table at the first Credentials() call after
// the MAC became known.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/clock/clock.h"
#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"
#include "pkg/secretpassword/secretpassword.h"

namespace tavix::acl::cred {

inline constexpr std::string_view kAccount = "tavix-drive-admin";
// The drive secrets row of the account's password.
inline constexpr std::string_view kSecretID = "01faa237-a518-4ba0-9466-9e633c7f3264";

// Sets a system account's password (the configuration service).
class PasswdSetter {
 public:
  virtual ~PasswdSetter() = default;
  [[nodiscard]] virtual pellix::Status UserPasswd(const pellix::Context& ctx, const std::string& username,
                                                  const std::string& password) = 0;
};

struct Credentials {
  std::string username, password, domain;
  bool operator==(const Credentials&) const = default;
};

// Required: db, passwd, secret (Check, when the manager is made).
struct Options {
  pellix::logger::LoggerPtr log = pellix::logger::Discard();  // null: nothing is logged
  std::shared_ptr<pellix::database::Service> db;
  std::shared_ptr<PasswdSetter> passwd;
  std::shared_ptr<const secretpassword::SecretPassword> secret;
  std::string path;  // the credentials file
  // How the SMB server's NetBIOS name is asked for (its standard output is the name).
  std::vector<std::string> netbios_command = {"sudo", "-n", "testparm", "-s", "--parameter-name", "netbios name"};
  std::chrono::milliseconds netbios_timeout{10'000};
  // The host name when the NetBIOS name is unknown; unset: the system's.
  std::function<pellix::Result<std::string>()> hostname;
  // Waits between on-demand attempts after a failure.
  pellix::clock::BackoffPolicy retry{.initial = std::chrono::seconds(1), .max = std::chrono::minutes(1)};
  pellix::clock::Clock* clock = nullptr;  // the system clock when null

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("acl::cred::Options", {PX_MEMBER(db), PX_MEMBER(passwd), PX_MEMBER(secret)});
  }
};

class Manager {
 public:
  explicit Manager(Options options);
  // Provisions the account now; a failure is logged.
  void Init();
  // The account as last provisioned; provisions it first when that never succeeded and
  // the back-off allows another attempt. Empty fields while none succeeded.
  [[nodiscard]] Credentials Get();
  [[nodiscard]] const std::string& Path() const { return o_.path; }

 private:
  pellix::Status Provision();  // with mu_ held
  // Seals the password in use into the table; with mu_ held.
  pellix::Status Seal();
  void Report(std::string_view what, const pellix::Error& err);
  pellix::Result<std::string> LoadOrCreatePassword(const pellix::Context& ctx);
  std::string Domain();

  Options o_;
  pellix::clock::Clock& clock_;
  std::mutex mu_;  // guards everything below and every provisioning
  Credentials held_;
  pellix::clock::Backoff backoff_;
  std::optional<pellix::clock::TimePoint> next_attempt_;
  // The password held is not stored sealed yet (made while the MAC was unknown).
  bool unsealed_ = false;
  pellix::clock::Backoff seal_backoff_;
  std::optional<pellix::clock::TimePoint> next_seal_;
};

// The NetBIOS form of a host name: up to its first ".", at most 15 bytes, upper case.
[[nodiscard]] std::string NetbiosOfHostname(std::string_view host);
// The credentials file's text.
[[nodiscard]] std::string CredsFileText(const Credentials& c);

}  // namespace tavix::acl::cred
