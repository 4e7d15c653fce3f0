// ApplicationManager: registers the backup feature's own application in a customer's
// Microsoft Entra tenant with the delegated token of a tenant administrator (the
// application permissions the backup needs, a self-signed certificate as its only
// credential, its service principal and the administrator's grants) and deletes such an
// application again. It keeps no state between calls; the Graph client it holds is the
// administrator's bearer client that the facade built for the call.
//
//   appreg::ApplicationManager apps(bearer_client, logger);
//   PX_ASSIGN_OR_RETURN(auto created, apps.CreateBackupApplication(ctx));
//   PX_TRY(record.SetCredential(created.credential));
#pragma once

#include <string_view>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pkg/protect/m365backup/credential.h"
#include "pkg/protect/msgraph/client.h"
#include "pkg/protect/msgraph/models.h"

namespace tavix::m365backup::appreg {

struct CreatedApplication {
  msgraph::Application application;  // its object id, client id and display name
  CertificateCredential credential;  // holds the private key: never log it
};

class ApplicationManager {
 public:
  // `key_bits` is the size of the RSA key; only tests choose a smaller one.
  ApplicationManager(msgraph::Client client, pellix::logger::LoggerPtr logger, int key_bits = 4096);

  // Deletes the application again when a step after its creation fails.
  [[nodiscard]] pellix::Result<CreatedApplication> CreateBackupApplication(const pellix::Context& ctx) const;
  [[nodiscard]] pellix::Status DeleteApplication(const pellix::Context& ctx, std::string_view object_id) const;

 private:
  msgraph::Client client_;
  pellix::logger::LoggerPtr logger_;
  int key_bits_;
};

// A certificate of the key signed by itself: common name of the backup application, a
// random serial below 2^128, valid from an hour ago until `expiry`, for digital
// signatures only and no CA. DER bytes.
[[nodiscard]] pellix::Result<std::string> GenerateSelfSignedCert(evp_pkey_st* key, Time expiry);

}  // namespace tavix::m365backup::appreg
