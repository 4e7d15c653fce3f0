/*
 * Holds the error table to its exact answers, status and JSON body both. Send runs one error
 * through SendEncryptionError against a recorder, and the small builders spell out the body shapes
 * a client can get. One test goes through the table case by case with bare and wrapped errors; the
 * other joins two errors to show that the order of the rows decides. A new row in the table needs
 * a case here, and a changed text or code shows up as a body mismatch.
 */
#include "internal/api/encryption/errors.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/api/failures.h"
#include "internal/encryption/drive/manager.h"
#include "internal/encryption/storage/errors.h"
#include "internal/storage/multipool/multipool.h"
#include "internal/tvpath/servicepath.h"
#include "pellix/http/httptest/httptest.h"
#include "pkg/auth/auth.h"

namespace tavix::api::encryption {
namespace {

namespace json = boost::json;
namespace keys = tavix::encryption::storage;
namespace drive = tavix::encryption::drive;
using pellix::Error;

// What a client would see of one failure, with the body parsed so that it is compared as JSON and
// not as text.
struct Answer {
  int status = 0;
  json::value body;
};

// Builds a new request, recorder and context for each call, so no answer leaks into the next. The
// method and path are arbitrary, as only the error picks the answer.
Answer Send(const Error& err) {
  auto r = pellix::http::httptest::NewRequest("POST", "/x");
  pellix::http::httptest::ResponseRecorder w;
  pellix::http::router::Context c(r, w);
  SendEncryptionError(c, err);
  // The parse throws on a body that is not valid JSON, so an answer left unwritten fails the test
  // too.
  return {w.code(), json::parse(w.body())};
}

// The envelope as the client reads it: "data" inside "err" is an empty array, while "metadata" and
// the outer "data" are present as null. Leaving one of them out would make the comparison fail.
json::value Legacy(std::string msg) {
  return {{"err", {{"msg", msg}, {"data", json::array()}, {"metadata", nullptr}}}, {"type", "single"}, {"data", nullptr}};
}
// The coded shape has neither "type" nor "data". The doubled braces matter: Boost.JSON reads a
// list of key and value pairs as an object, but a lone pair as an array of two.
json::value Coded(std::string msg, std::string code) { return {{"err", {{"msg", msg}, {"code", code}}}}; }
// The shape of the shared 400 and of the 500: a general message in "msg" and the particular text
// under "metadata". For the database case that text is "internal error", not "connection refused".
json::value WithMeta(std::string msg, std::string error) {
  return {{"err", {{"msg", msg}, {"data", json::array()}, {"metadata", {{"error", error}}}}},
          {"type", "single"},
          {"data", nullptr}};
}

// Adds context in front of the sentinel, so the message becomes "pool 1: password has not been set
// yet" while the identity still matches.
Error Wrapped(const pellix::Sentinel& s) { return pellix::Wrap(Error(s), "pool 1"); }

// The wrapped cases prove two things at once: the match goes through the context, and the legacy
// text keeps it, as in "verify: invalid token". The password rule's error appears twice, as 400
// when wrapped in kInvalidRequestBody and as 500 when alone, which pins that the wrapping decides.
TEST(EncryptionErrors, TableInOrder) {
  // Taken from the sentinel because the text is long, so this case checks the code and the shape
  // while the other cases write their texts out.
  const std::string worm_pool(kErrWormEncryptedDriveInPool.text());
  struct Case {
    std::string what;
    Error err;
    int status;
    json::value body;
  } cases[] = {
      // What every legacy family answers comes first.
      {"bad body", pellix::Wrap(Error(kInvalidRequestBody), "password"), 400,
       WithMeta("Bad Request", "password: invalid request body")},
      {"bad body wins over the password rule", pellix::Wrap(Error(kErrInvalidPassword), kInvalidRequestBody, "invalid request body"),
       400, WithMeta("Bad Request", "invalid request body: invalid password")},
      {"owner only", Error(kOwnerOnly), 403, Legacy("no permission: operation is restricted to owner only")},
      {"managers only", Error(kManagerOnly), 403, Legacy("no permission: operation is restricted to system managers only")},
      {"found pool", Wrapped(multipool::kErrPoolStorageFound), 403, Coded("Forbidden", "E_POOL_READ_ONLY")},
      {"across pools", Error(kErrAcrossStoragePool), 400, Legacy("across storage pool")},
      {"invalid drive", Error(kErrInvalidDrive), 400, Legacy("invalid drive")},
      {"no token", Error(kErrInvalidEncryptionToken), 403, Legacy("invalid encryption token")},
      {"expired", Error(auth::kTokenExpired), 403, Legacy("token expired")},
      {"invalid token wrapped", pellix::Wrap(Error(auth::kInvalidToken), "verify"), 403, Legacy("verify: invalid token")},
      {"busy", Error(keys::kErrSystemBusy), 429, Legacy("system is busy")},
      {"wrong password", Error(keys::kErrInvalidPassword), 403, Legacy("invalid password")},
      {"wrong key", Error(keys::kErrInvalidEncryptionKey), 403, Legacy("invalid encryption key")},
      {"revoked", Error(keys::kErrTokenRevoked), 403, Legacy("token revoked")},
      {"protected drives", Error(keys::kErrProtectedDrives), 403, Legacy("some drives in protected state")},
      {"set up already", Error(keys::kErrPasswordAlreadySetUp), 403, Legacy("password already set up")},
      {"not set", Wrapped(keys::kErrPasswordNotSet), 403, Legacy("pool 1: password has not been set yet")},
      {"auth required", Error(keys::kErrAuthRequired), 403, Legacy("auth required")},
      {"query path", Error(keys::kErrInvalidQueryPath), 400, Legacy("invalid path")},
      {"nfs export", Error(kErrDriveNFSExported), 403, Coded("drive is exported over NFS", "E_DRIVE_NFS_EXPORTED")},
      {"nfs isolated", Error(kErrDriveNFSIsolated), 403, Coded("drive is in NFS isolated mode", "E_DRIVE_NFS_ISOLATED")},
      {"worm encrypt", Error(kErrWormEncryptNotAllowed), 403,
       Coded("cannot enable encryption on a WORM drive", "E_WORM_ENCRYPT_NOT_ALLOWED")},
      {"worm decrypt", Error(kErrWormDecryptNotAllowed), 403,
       Coded("cannot disable encryption on a WORM drive", "E_WORM_DECRYPT_NOT_ALLOWED")},
      {"worm pool", Error(kErrWormEncryptedDriveInPool), 403, Coded(worm_pool, "E_WORM_ENCRYPTED_DRIVE_IN_POOL")},
      {"removed drive", Error(drive::kErrEncryptRemovedPersonalDrive), 400, Legacy("cannot encrypt removed personal drive")},
      {"transition", Error(drive::kErrInvalidStatusTransition), 403, Legacy("invalid status transition")},
      {"encrypted already", Error(drive::kErrEncryptedAlready), 403, Legacy("encrypted already")},
      {"decrypted already", Error(drive::kErrDecryptedAlready), 403, Legacy("decrypted already")},
      {"encrypt while decrypting", Error(drive::kErrEncryptWhileDecrypting), 403, Legacy("cannot encrypt while decrypting")},
      {"decrypt while encrypting", Error(drive::kErrDecryptWhileEncrypting), 403, Legacy("cannot decrypt while encrypting")},
      // The pool lookup's failure alone, whatever wraps it.
      {"no pool", pellix::Wrap(Error(tvpath::kErrNoStoragePool), "drive d1"), 404, Legacy("has no storage pool")},
      // Anything else, never with its cause.
      {"database", pellix::Wrap(Error("connection refused"), "check NFS export"), 500,
       WithMeta("Internal Server Error", "internal error")},
      // Equal texts of other errors are not the table's errors.
      {"same text other error", Error("invalid encryption token"), 500, WithMeta("Internal Server Error", "internal error")},
      {"layer's invalid password alone", Error(kErrInvalidPassword), 500, WithMeta("Internal Server Error", "internal error")},
  };
  for (const auto& c : cases) {
    auto a = Send(c.err);
    // EXPECT lets the loop go on after a mismatch, and c.what names the failing case, so one run
    // shows every broken row.
    EXPECT_EQ(a.status, c.status) << c.what;
    // Boost.JSON compares objects without regard to key order, but a missing or an extra key is a
    // difference.
    EXPECT_EQ(a.body, c.body) << c.what;
  }
}

// Each join lists the error of the later row first, so an answer picked by the order of the join
// would fail; only the order of the table gives these results.
TEST(EncryptionErrors, FirstRowWinsInAJoinedError) {
  // A busy manager and a drive conflict in one failure: the earlier row answers.
  auto a = Send(pellix::Join({Error(drive::kErrEncryptedAlready), Error(keys::kErrSystemBusy)}));
  // The drive conflict alone would be 403, so 429 shows that the busy row was reached first.
  EXPECT_EQ(a.status, 429);
  // A found pool wins over the NFS refusal.
  a = Send(pellix::Join({Error(kErrDriveNFSExported), Error(multipool::kErrPoolStorageFound)}));
  // Both rows answer 403, so the status could not tell them apart; the body is compared instead.
  EXPECT_EQ(a.body, Coded("Forbidden", "E_POOL_READ_ONLY"));
}

}  // namespace
}  // namespace tavix::api::encryption
