// The string cipher of the pool keys: enciphers short texts (cached pool passwords,
// recovery keys) with a secret that belongs to one storage pool and lives on it, in the
// file "cryptor-secret" of the pool's password folder, so a text enciphered for one pool
// reads on that pool only.
//
// The secret is 32 random bytes kept as standard Base64 (44 characters, mode 0600). It
// is made on the first use after the password folder exists and never rewritten; two
// first uses at once end with one secret, used by both. A text of n bytes becomes the
// hexadecimal 16-byte salt, ":", and the hexadecimal of the 12-byte nonce, the
// AES-256-GCM ciphertext and the 16-byte tag, keyed by PBKDF2-HMAC-SHA-256 (4096
// iterations) of the secret and the salt.
//
// For the password manager of this package; not used elsewhere.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/encryption/storage/secret.h"
#include "pellix/error.h"

namespace tavix::encryption::storage {

// The service directory of a storage pool (tvpath's, unless a test gives another).
using ServiceDirFunc = std::function<std::string(std::string_view pool_id)>;
[[nodiscard]] ServiceDirFunc DefaultServiceDir();

// The file a pool's folder is found in: the service directory joined with a relative
// path, which never leaves the service directory. A pool id that is no single safe folder
// name fails with kErrInvalidPoolID.
[[nodiscard]] pellix::Result<std::string> PoolFilePath(const ServiceDirFunc& service_dir, std::string_view pool_id,
                                                       std::string_view relative);

inline constexpr int kCryptorIterations = 4096;
inline constexpr std::size_t kCryptorSecretSize = 32;

class StringCryptor {
 public:
  virtual ~StringCryptor() = default;
  // The plain text. kErrMissingCryptorSecret when the pool has no secret (nothing is
  // made then), kErrInvalidEncryptedDataFormat unless the text is two parts around one
  // ":", kErrCiphertextTooShort when the sealed part is shorter than its nonce,
  // kErrMessageAuthentication for a text of another secret or a changed one.
  [[nodiscard]] virtual pellix::Result<std::string> DecryptData(std::string_view pool_id, std::string_view text) = 0;
  // A new cipher text (a new salt and nonce every call); makes the pool's secret when its
  // folder has none.
  [[nodiscard]] virtual pellix::Result<std::string> EncryptData(std::string_view pool_id, std::string_view plain) = 0;
  // The pool's 32 secret bytes, made when missing as above.
  [[nodiscard]] virtual pellix::Result<SecretBytes> GetPassphrase(std::string_view pool_id) = 0;
};

// passphrase_path: the secret's path relative to a pool's service directory.
[[nodiscard]] std::unique_ptr<StringCryptor> NewStringCryptor(std::string passphrase_path,
                                                              ServiceDirFunc service_dir = DefaultServiceDir());

}  // namespace tavix::encryption::storage
