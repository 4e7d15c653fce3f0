#include "pkg/protect/m365backup/appreg/appreg.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <memory>
#include <vector>

#include "brevane/pkg/util/rfc3339.h"
#include "pkg/protect/msgraph/errors.h"
#include "pkg/protect/msgraph/registration.h"

namespace tavix::m365backup::appreg {

namespace {

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct BIOFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct BNFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct ExtFree {
  void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};

std::string SHA1Of(std::string_view data) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

pellix::Result<std::string> PKCS1PEM(EVP_PKEY* key) {
  std::unique_ptr<BIO, BIOFree> bio(BIO_new(BIO_s_mem()));
  if (!bio) return pellix::Failf("encode private key: out of memory");
  // The traditional form of an RSA key is its PKCS #1 block ("RSA PRIVATE KEY").
  if (PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return pellix::Failf("encode private key: PEM encoding failed");
  }
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

bool AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, ExtFree> ext(X509V3_EXT_conf_nid(nullptr, &v3, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

}  // namespace

pellix::Result<std::string> GenerateSelfSignedCert(EVP_PKEY* key, Time expiry) {
  unsigned char serial_bytes[16];  // uniform below 2^128
  if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) {
    return pellix::Failf("generate serial number: random source failed");
  }
  std::unique_ptr<BIGNUM, BNFree> serial(BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr));
  std::unique_ptr<X509, X509Free> cert(X509_new());
  if (!serial || !cert) return pellix::Failf("create certificate: out of memory");
  const auto not_before = std::chrono::system_clock::now() - std::chrono::hours(1);
  X509_NAME* name = X509_get_subject_name(cert.get());
  const auto* cn = reinterpret_cast<const unsigned char*>(msgraph::kBackupApplicationName.data());
  const bool ok =
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr &&
      X509_set_version(cert.get(), 2) == 1 &&
      ASN1_TIME_set(X509_getm_notBefore(cert.get()), std::chrono::system_clock::to_time_t(not_before)) != nullptr &&
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), std::chrono::system_clock::to_time_t(expiry)) != nullptr &&
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, cn,
                                 static_cast<int>(msgraph::kBackupApplicationName.size()), -1, 0) == 1 &&
      X509_set_issuer_name(cert.get(), name) == 1 && X509_set_pubkey(cert.get(), key) == 1 &&
      AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature") &&
      AddExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") &&
      X509_sign(cert.get(), key, EVP_sha256()) > 0;
  if (!ok) return pellix::Failf("create certificate: signing failed");
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert.get(), &der);
  if (n <= 0) return pellix::Failf("create certificate: DER encoding failed");
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}

ApplicationManager::ApplicationManager(msgraph::Client client, pellix::logger::LoggerPtr logger, int key_bits)
    : client_(std::move(client)), logger_(logger ? std::move(logger) : pellix::logger::Discard()), key_bits_(key_bits) {}

pellix::Result<CreatedApplication> ApplicationManager::CreateBackupApplication(const pellix::Context& ctx) const {
  auto graph = client_.GetMicrosoftGraphServicePrincipal(ctx);
  if (!graph) return pellix::Fail(pellix::Wrap(std::move(graph).error(), "get Microsoft Graph service principal"));
  logger_->Debug("Microsoft Graph service principal ID: {}", graph->id);
  std::vector<std::pair<std::string, std::string>> roles;  // permission, role id
  for (const auto& permission : msgraph::kBackupPermissions) {
    auto role = msgraph::FindAppRoleByValue(*graph, permission);
    if (!role) return pellix::Failf("permission not found: {}", permission);
    roles.emplace_back(permission, role->id);
  }
  const Time start = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  std::unique_ptr<EVP_PKEY, PKeyFree> key(EVP_RSA_gen(static_cast<unsigned>(key_bits_)));
  if (!key) return pellix::Failf("generate RSA key: key generation failed");

  msgraph::Application request;
  request.display_name = std::string(msgraph::kBackupApplicationName);
  request.sign_in_audience = "AzureADMyOrg";
  msgraph::RequiredResourceAccess access{.resource_app_id = std::string(msgraph::kGraphAppID), .resource_access = {}};
  for (const auto& [permission, id] : roles) access.resource_access.push_back({id, "Role"});
  request.required_resource_access.push_back(std::move(access));

  std::optional<msgraph::Application> created;
  std::string cert_der;
  Time expiry{};
  std::optional<pellix::Error> last;
  for (int days : msgraph::kCertificateLifetimesDays) {
    expiry = start + std::chrono::days(days) - std::chrono::hours(1);
    auto der = GenerateSelfSignedCert(key.get(), expiry);
    if (!der) return pellix::Fail(pellix::Wrap(std::move(der).error(), "generate self-signed cert"));
    cert_der = std::move(*der);
    msgraph::KeyCredential cred;
    cred.custom_key_identifier = SHA1Of(cert_der);
    cred.end_date_time = expiry;
    cred.key = cert_der;
    cred.type = "AsymmetricX509Cert";
    cred.usage = "Verify";
    request.key_credentials = {std::move(cred)};
    auto app = client_.CreateApplication(ctx, request);
    if (app) {
      created = std::move(*app);
      break;
    }
    if (!msgraph::HasErrorCode(app.error(), {"CredentialInvalidLifetimeAsPerAppPolicy"})) {
      return pellix::Fail(pellix::Wrap(std::move(app).error(), "create application"));
    }
    logger_->Warn("certificate lifetime policy rejected expiry {}, trying shorter duration",
                  brevane::util::FormatRFC3339Nano(expiry));
    last = std::move(app).error();
  }
  if (!created) return pellix::Fail(pellix::Wrap(std::move(*last), "create application"));
  logger_->Info("created application: id={}, clientId={}, displayName={}", created->id, created->app_id,
                created->display_name);

  // From here on a failure deletes the application again, also when ctx has ended.
  auto rollback = [&](pellix::Error err) -> pellix::Result<CreatedApplication> {
    logger_->Warn("rolling back application creation: {}", created->id);
    auto [cleanup, cancel] = pellix::WithTimeout(pellix::Context::Background(), std::chrono::minutes(1));
    if (auto st = client_.DeleteApplication(cleanup, created->id); !st) {
      logger_->Error("failed to delete application during rollback: {}", st.error());
    }
    cancel();
    return pellix::Fail(std::move(err));
  };
  auto principal = client_.CreateServicePrincipal(ctx, created->app_id);
  if (!principal) return rollback(pellix::Wrap(std::move(principal).error(), "create service principal"));
  logger_->Info("created service principal: id={}", principal->id);
  const std::string key_id = created->key_credentials.empty() ? "" : created->key_credentials.front().key_id;
  auto pem = PKCS1PEM(key.get());
  if (!pem) return rollback(std::move(pem).error());
  CertificateCredential credential(CertificateData{
      .private_key_pem = std::move(*pem), .certificate_der = cert_der, .key_id = key_id, .expires_at = expiry});
  logger_->Info("created certificate credential: keyId={}, expires={}", key_id, brevane::util::FormatRFC3339Nano(expiry));
  for (const auto& [permission, role_id] : roles) {
    auto grant = client_.GrantAppRole(ctx, graph->id, principal->id, role_id);
    if (!grant) return rollback(pellix::Wrapf(std::move(grant).error(), "grant app role {}", permission));
    logger_->Info("granted permission: {}", permission);
  }
  logger_->Info("successfully created backup application: clientId={}", created->app_id);
  return CreatedApplication{std::move(*created), std::move(credential)};
}

pellix::Status ApplicationManager::DeleteApplication(const pellix::Context& ctx, std::string_view object_id) const {
  logger_->Info("deleting application: {}", object_id);
  if (auto st = client_.DeleteApplication(ctx, object_id); !st) {
    return pellix::Fail(pellix::Wrap(std::move(st).error(), "delete application"));
  }
  logger_->Info("successfully deleted application: {}", object_id);
  return pellix::Ok();
}

}  // namespace tavix::m365backup::appreg
