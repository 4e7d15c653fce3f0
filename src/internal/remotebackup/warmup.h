// The start-up pass that opens every stored remote credential once (the accounts'
// credentials, then the rsync tasks' secrets), so that the credential cryptor holds each
// value's derived nonce before the first backup run needs it. The plaintexts are
// dropped at once; failures are logged and never stop the start.
//
//   reaper.Start([=] { WarmCredentialCryptor(pellix::Context::Background(), *db, *cryptor, log); });
#pragma once

#include "internal/model/remote_backup.h"
#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/logger/logger.h"

namespace tavix::remotebackup {

// Logs "credential warm-up completed: <opened>/<values> decryptable in <time>"; an empty
// value is none to open.
void WarmCredentialCryptor(const pellix::Context& ctx, pellix::database::Service& db, model::AccountCredentialCryptor& cryptor,
                           const pellix::logger::LoggerPtr& log);

}  // namespace tavix::remotebackup
