/*
 * Reads the stored credentials with two queries on one connection, then gives them to the cryptor
 * one by one and counts those that open. Both lists are complete before the first decryption, so a
 * failed acquire or query logs a warning and returns with nothing opened.
 */
#include "internal/remotebackup/warmup.h"

#include <chrono>
#include <string>
#include <vector>

#include "pkg/tvorm/orm.h"

namespace tavix::remotebackup {

void WarmCredentialCryptor(const pellix::Context& ctx, pellix::database::Service& db, model::AccountCredentialCryptor& cryptor,
                           const pellix::logger::LoggerPtr& log) {
  const auto started = std::chrono::steady_clock::now();
  auto conn = db.Acquire(ctx);
  if (!conn) {
    log->Warn("credential warm-up: failed to list account credentials: {}, skipping", conn.error());
    return;
  }
  auto creds = tvorm::Pluck<std::string>(
      *conn, "SELECT credential FROM remote_backup_accounts WHERE credential IS NOT NULL AND credential <> ''");
  if (!creds) {
    log->Warn("credential warm-up: failed to list account credentials: {}, skipping", creds.error());
    return;
  }
  // A NULL secret is dropped as well, since NULL <> '' is not true in SQL.
  auto secrets = tvorm::Pluck<std::string>(
      *conn, "SELECT remote_encrypted_secret FROM remote_backup_tasks WHERE remote_type = $1 AND remote_encrypted_secret <> ''",
      std::string(model::kRemoteRsync));
  if (!secrets) {
    log->Warn("credential warm-up: failed to list rsync secrets: {}, skipping", secrets.error());
    return;
  }
  std::vector<std::string> values = std::move(*creds);
  values.insert(values.end(), secrets->begin(), secrets->end());
  std::size_t opened = 0;
  for (const auto& v : values) {
    // A value that fails only lowers the count: with one damaged value of three the pass still
    // completes and logs 2/3.
    if (cryptor.Decrypt(v)) ++opened;
  }
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
  log->Info("credential warm-up completed: {}/{} decryptable in {}us", opened, values.size(), took.count());
}

}  // namespace tavix::remotebackup
