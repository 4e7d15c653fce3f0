// Registering the backup feature's own application in a customer's tenant, with the
// token of a signed-in administrator: the Graph service principal's app roles, a new
// application holding a self-signed certificate (shorter lifetimes tried when the
// tenant's policy refuses a long one), its service principal and the grants of the four
// permissions; or, for an application that exists already, a new client secret.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pkg/protect/msgraph/client.h"
#include "pkg/protect/msgraph/models.h"

namespace tavix::msgraph {

inline constexpr std::string_view kBackupApplicationName = "Tavix Drive M365 Backup";
// The permissions the application is granted, in order.
inline const std::vector<std::string> kBackupPermissions = {"User.Read.All", "Files.ReadWrite.All", "Mail.ReadWrite",
                                                           "MailboxItem.ImportExport.All"};
// Certificate lifetimes in days, longest first.
inline const std::vector<int> kCertificateLifetimesDays = {36500, 3650, 1825, 730, 365, 180, 90, 60, 30, 14, 7};

// What the tenant's credential is made of. `private_key_pem` is a secret: the caller
// stores it as one and never logs it.
struct RegisteredApplication {
  std::string object_id;  // the application's "id"
  std::string app_id;     // its client id
  std::string key_id;     // the id of its certificate credential
  std::string service_principal_id;
  std::string private_key_pem;  // PKCS #1
  std::string certificate_der;
  Time end_date_time{};
};

// Required: none (tuning values, each with its default).
struct RegistrationOptions {
  int key_bits = 4096;
};

// Runs the registration; on a failure after the application was created it is deleted
// again (a failure of that is only logged). "permission not found: %s",
// "create application: %w", or the failing step's error.
[[nodiscard]] pellix::Result<RegisteredApplication> RegisterApplication(const pellix::Context& ctx,
                                                                        const Client& client,
                                                                        const pellix::logger::LoggerPtr& logger,
                                                                        RegistrationOptions options = {});

// For an application that exists already: a new password named
// "Tavix Drive Backup Secret (<admin name>)" valid for 100 years; its `secret_text` and
// `key_id` are the tenant's credential.
[[nodiscard]] pellix::Result<PasswordCredential> AddApplicationSecret(const pellix::Context& ctx, const Client& client,
                                                                      std::string_view application_id,
                                                                      std::string_view admin_name);

// A self-signed certificate over the key, valid from `start` to `end` (DER).
[[nodiscard]] pellix::Result<std::string> SelfSignedCertificate(EVP_PKEY* key, Time start, Time end);

}  // namespace tavix::msgraph
