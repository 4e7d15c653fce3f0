#include "pkg/protect/msgraph/registration.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <memory>

#include "pkg/protect/msgraph/errors.h"

namespace tavix::msgraph {
namespace {

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

pellix::Result<std::string> PrivateKeyPEM(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return pellix::Failf("write private key: out of memory");
  std::string out;
  if (PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    out.assign(data, static_cast<std::size_t>(n));
  }
  BIO_free(bio);
  if (out.empty()) return pellix::Failf("write private key: encoding failed");
  return out;
}

std::string SHA1Of(std::string_view data) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

}  // namespace

pellix::Result<std::string> SelfSignedCertificate(EVP_PKEY* key, Time start, Time end) {
  std::unique_ptr<X509, X509Free> cert(X509_new());
  if (!cert) return pellix::Failf("create certificate: out of memory");
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return pellix::Failf("create certificate: random source failed");
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  const bool serial_ok = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(bn);
  X509_NAME* name = X509_get_subject_name(cert.get());
  const auto* cn = reinterpret_cast<const unsigned char*>(kBackupApplicationName.data());
  const bool ok =
      serial_ok && X509_set_version(cert.get(), 2) == 1 &&
      ASN1_TIME_set(X509_getm_notBefore(cert.get()), std::chrono::system_clock::to_time_t(start)) != nullptr &&
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), std::chrono::system_clock::to_time_t(end)) != nullptr &&
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, cn, static_cast<int>(kBackupApplicationName.size()), -1,
                                 0) == 1 &&
      X509_set_issuer_name(cert.get(), name) == 1 && X509_set_pubkey(cert.get(), key) == 1 &&
      X509_sign(cert.get(), key, EVP_sha256()) > 0;
  if (!ok) return pellix::Failf("create certificate: signing failed");
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert.get(), &der);
  if (n <= 0) return pellix::Failf("create certificate: encoding failed");
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}

pellix::Result<RegisteredApplication> RegisterApplication(const pellix::Context& ctx, const Client& client,
                                                          const pellix::logger::LoggerPtr& logger,
                                                          RegistrationOptions options) {
  PX_ASSIGN_OR_RETURN(ServicePrincipal graph, client.GetMicrosoftGraphServicePrincipal(ctx));
  std::vector<AppRole> roles;
  for (const auto& permission : kBackupPermissions) {
    auto role = FindAppRoleByValue(graph, permission);
    if (!role) return pellix::Failf("permission not found: {}", permission);
    roles.push_back(*role);
  }

  std::unique_ptr<EVP_PKEY, PKeyFree> key(EVP_RSA_gen(static_cast<unsigned>(options.key_bits)));
  if (!key) return pellix::Failf("generate key: RSA key generation failed");
  PX_ASSIGN_OR_RETURN(std::string key_pem, PrivateKeyPEM(key.get()));

  Application app;
  app.display_name = std::string(kBackupApplicationName);
  app.sign_in_audience = "AzureADMyOrg";
  RequiredResourceAccess access{.resource_app_id = std::string(kGraphAppID), .resource_access = {}};
  for (const auto& role : roles) access.resource_access.push_back({role.id, "Role"});
  app.required_resource_access.push_back(std::move(access));

  const Time now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  std::optional<Application> created;
  std::string cert_der;
  Time end{};
  std::optional<pellix::Error> last;
  for (int days : kCertificateLifetimesDays) {
    end = now + std::chrono::days(days) - std::chrono::hours(1);
    PX_ASSIGN_OR_RETURN(cert_der, SelfSignedCertificate(key.get(), now, end));
    KeyCredential cred;
    cred.type = "AsymmetricX509Cert";
    cred.usage = "Verify";
    cred.key = cert_der;
    cred.custom_key_identifier = SHA1Of(cert_der);
    cred.end_date_time = end;
    app.key_credentials = {std::move(cred)};
    auto r = client.CreateApplication(ctx, app);
    if (r) {
      created = std::move(*r);
      break;
    }
    if (!HasErrorCode(r.error(), {"CredentialInvalidLifetimeAsPerAppPolicy"})) {
      return pellix::Fail(pellix::Wrap(std::move(r).error(), "create application"));
    }
    last = std::move(r).error();
  }
  if (!created) return pellix::Fail(pellix::Wrap(std::move(*last), "create application"));

  // From here on a failure removes the application again.
  auto undo = [&](pellix::Error err) -> pellix::Result<RegisteredApplication> {
    auto [cleanup, cancel] = pellix::WithTimeout(pellix::Context::Background(), std::chrono::seconds(30));
    if (auto st = client.DeleteApplication(cleanup, created->id); !st && logger) {
      logger->Warn("delete application {} after a failed registration: {}", created->id, st.error().message());
    }
    cancel();
    return pellix::Fail(std::move(err));
  };
  auto principal = client.CreateServicePrincipal(ctx, created->app_id);
  if (!principal) return undo(pellix::Wrap(std::move(principal).error(), "create service principal"));
  for (const auto& role : roles) {
    auto grant = client.GrantAppRole(ctx, graph.id, principal->id, role.id);
    if (!grant) return undo(pellix::Wrapf(std::move(grant).error(), "grant app role {}", role.value));
  }
  RegisteredApplication out;
  out.object_id = created->id;
  out.app_id = created->app_id;
  out.key_id = created->key_credentials.empty() ? "" : created->key_credentials.front().key_id;
  out.service_principal_id = principal->id;
  out.private_key_pem = std::move(key_pem);
  out.certificate_der = std::move(cert_der);
  out.end_date_time = end;
  return out;
}

pellix::Result<PasswordCredential> AddApplicationSecret(const pellix::Context& ctx, const Client& client,
                                                        std::string_view application_id, std::string_view admin_name) {
  PX_ASSIGN_OR_RETURN(Application app, client.GetApplication(ctx, application_id));
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const auto day = std::chrono::floor<std::chrono::days>(now);
  std::chrono::year_month_day ymd{day};
  ymd += std::chrono::years(100);
  if (!ymd.ok()) ymd = ymd.year() / ymd.month() / std::chrono::last;  // 29 February
  PasswordCredential cred;
  cred.display_name = fmt::format("Tavix Drive Backup Secret ({})", admin_name);
  cred.end_date_time = std::chrono::sys_days(ymd) + (now - day);
  return client.AddPassword(ctx, app.id.empty() ? application_id : app.id, cred);
}

}  // namespace tavix::msgraph
