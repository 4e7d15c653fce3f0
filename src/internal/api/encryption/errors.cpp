/*
 * Turns a failure into one HTTP answer by a chain of identity tests, where the first match writes
 * the answer and returns. The table shared with other routes gets the first try, then the rows
 * here run from top to bottom, so moving a row changes what an error matching two of them answers.
 * Most rows send the error's whole text, wrapping included, either in the legacy envelope or as a
 * message with a code.
 */
#include "internal/api/encryption/errors.h"

#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "internal/api/errors.h"
#include "internal/api/failures.h"
#include "internal/encryption/drive/manager.h"
#include "internal/encryption/storage/errors.h"
#include "internal/storage/multipool/multipool.h"
#include "internal/tvpath/servicepath.h"
#include "pkg/auth/auth.h"

namespace tavix::api::encryption {

namespace json = boost::json;
namespace resp = pellix::http::responses;
namespace keys = tavix::encryption::storage;
namespace drive = tavix::encryption::drive;
using pellix::Is;
using pellix::http::router::Context;

namespace {

// The legacy envelope: the message as given, no metadata.
void Legacy(Context& c, int status, std::string msg) {
  resp::BaseResponse body;
  body.type = std::string(resp::kSingle);
  body.err = resp::Error{std::move(msg), {}, std::nullopt};
  c.JSON(status, std::move(body));
}

void Coded(Context& c, int status, std::string_view msg, std::string_view code) {
  c.JSON(status, json::value(ErrorBody(msg, code)));
}

// Takes pointers so that the sentinels themselves, not copies, reach Is.
bool IsAny(const pellix::Error& err, std::initializer_list<const pellix::Sentinel*> sentinels) {
  for (const auto* s : sentinels) {
    if (Is(err, *s)) return true;
  }
  return false;
}

}  // namespace

void SendEncryptionError(Context& c, const pellix::Error& err) {
  // True means the answer is already written, so nothing more may be sent.
  if (SendError(c, err)) return;
  const std::string text = err.message();
  // The fixed "Forbidden" replaces the error's text here; the client tells the case by its code.
  if (Is(err, multipool::kErrPoolStorageFound)) return Coded(c, 403, "Forbidden", "E_POOL_READ_ONLY");
  if (IsAny(err, {&kErrAcrossStoragePool, &kErrInvalidDrive})) return Legacy(c, 400, text);
  if (Is(err, kErrInvalidEncryptionToken)) return Legacy(c, 403, text);
  if (IsAny(err, {&auth::kTokenExpired, &auth::kInvalidToken})) return Legacy(c, 403, text);
  if (Is(err, keys::kErrSystemBusy)) return Legacy(c, 429, text);
  // These are the storage layer's sentinels. This package's own kErrInvalidPassword has no row:
  // wrapped in kInvalidRequestBody it is answered 400 by SendError, alone it falls through to the
  // 500.
  if (IsAny(err, {&keys::kErrInvalidPassword, &keys::kErrInvalidEncryptionKey, &keys::kErrTokenRevoked})) {
    return Legacy(c, 403, text);
  }
  if (IsAny(err, {&keys::kErrProtectedDrives, &keys::kErrPasswordAlreadySetUp, &keys::kErrPasswordNotSet})) {
    return Legacy(c, 403, text);
  }
  if (Is(err, keys::kErrAuthRequired)) return Legacy(c, 403, text);
  if (Is(err, keys::kErrInvalidQueryPath)) return Legacy(c, 400, text);
  if (Is(err, kErrDriveNFSExported)) return Coded(c, 403, text, "E_DRIVE_NFS_EXPORTED");
  if (Is(err, kErrDriveNFSIsolated)) return Coded(c, 403, text, "E_DRIVE_NFS_ISOLATED");
  if (Is(err, kErrWormEncryptNotAllowed)) return Coded(c, 403, text, "E_WORM_ENCRYPT_NOT_ALLOWED");
  if (Is(err, kErrWormDecryptNotAllowed)) return Coded(c, 403, text, "E_WORM_DECRYPT_NOT_ALLOWED");
  if (Is(err, kErrWormEncryptedDriveInPool)) return Coded(c, 403, text, "E_WORM_ENCRYPTED_DRIVE_IN_POOL");
  if (Is(err, drive::kErrEncryptRemovedPersonalDrive)) return Legacy(c, 400, text);
  if (Is(err, drive::kErrInvalidStatusTransition)) return Legacy(c, 403, text);
  if (IsAny(err, {&drive::kErrEncryptedAlready, &drive::kErrDecryptedAlready, &drive::kErrEncryptWhileDecrypting,
                  &drive::kErrDecryptWhileEncrypting})) {
    return Legacy(c, 403, text);
  }
  // Uses the sentinel's own text instead of the message, so "drive d1: has no storage pool"
  // reaches the client as "has no storage pool".
  if (Is(err, tvpath::kErrNoStoragePool)) return Legacy(c, 404, std::string(tvpath::kErrNoStoragePool.text()));
  // A fresh error is built so that the cause stays out of the body; only the caller's log has it.
  c.InternalError(pellix::Error(kErrInternal));
}

}  // namespace tavix::api::encryption
