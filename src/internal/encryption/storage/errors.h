// The failures of the pool key handling that callers recognise: the password file's
// states, authorisation, recovery keys, tokens and the cache secret. The encryption
// routes answer them through their error table, so their texts are fixed.
#pragma once

#include "pellix/error.h"

namespace tavix::encryption::storage {

inline constexpr pellix::Sentinel kErrPasswordAlreadySetUp{"password already set up", pellix::Kind::kConflict};
inline constexpr pellix::Sentinel kErrPasswordNotSet{"password has not been set yet", pellix::Kind::kConflict};
inline constexpr pellix::Sentinel kErrAuthRequired{"auth required", pellix::Kind::kUnauthenticated};
inline constexpr pellix::Sentinel kErrInvalidPassword{"invalid password", pellix::Kind::kPermission};
inline constexpr pellix::Sentinel kErrInvalidEncryptionKey{"invalid encryption key", pellix::Kind::kPermission};
inline constexpr pellix::Sentinel kErrTokenRevoked{"token revoked", pellix::Kind::kUnauthenticated};
inline constexpr pellix::Sentinel kErrStorageLocked{"storage locked", pellix::Kind::kConflict};
inline constexpr pellix::Sentinel kErrSystemBusy{"system is busy", pellix::Kind::kConflict};
inline constexpr pellix::Sentinel kErrStoragePoolNotReady{"storage pool not ready", pellix::Kind::kUnavailable};
// A password set-up on a pool that still has encrypted drives (or drives on their way).
inline constexpr pellix::Sentinel kErrProtectedDrives{"some drives in protected state", pellix::Kind::kConflict};
// A web path of an encryption query that names no drive the query knows.
inline constexpr pellix::Sentinel kErrInvalidQueryPath{"invalid path", pellix::Kind::kInvalid};
// A password change or removal that could not decrypt every drive of the pool.
inline constexpr pellix::Sentinel kErrPartialDecryption{"partial decryption failed", pellix::Kind::kInternal};
// A drive that still reads locked after it was unlocked and its mount waited for.
inline constexpr pellix::Sentinel kErrDriveStillLocked{"drive still locked after unlock", pellix::Kind::kUnavailable};
// The pool has no cache secret (its password folder is gone or was never made).
inline constexpr pellix::Sentinel kErrMissingCryptorSecret{"missing cryptor secret", pellix::Kind::kNotFound};
// No password of the pool is in the cache.
inline constexpr pellix::Sentinel kErrEmptyCache{"empty cache", pellix::Kind::kUnauthenticated};

// Texts that were damaged, cut short or made with another key.
inline constexpr pellix::Sentinel kErrInvalidEncryptedDataFormat{"invalid encrypted data format", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kErrCiphertextTooShort{"ciphertext too short", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kErrMasterKeyUnwrapFailed{"master key unwrap failed", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kErrMasterKeyNotFound{"master key not found", pellix::Kind::kNotFound};
// Sealed data that does not open with the key it is offered (a wrong key or changed bytes).
inline constexpr pellix::Sentinel kErrMessageAuthentication{"message authentication failed", pellix::Kind::kInvalid};
// A "passwd" that is no password file of ours.
inline constexpr pellix::Sentinel kErrMalformedPasswordFile{"malformed password file", pellix::Kind::kInternal};
// A pool id that cannot name a folder.
inline constexpr pellix::Sentinel kErrInvalidPoolID{"invalid storage pool id", pellix::Kind::kInvalid};

}  // namespace tavix::encryption::storage
