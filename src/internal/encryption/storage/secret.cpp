/*
 * Wraps OpenSSL, libsodium and libcrypt behind a small set of functions that take string views and
 * report failure through a Result, an empty optional or false. Secret outputs travel in
 * SecretBytes, whose destructor zeroes them, so early error returns need no cleanup of their own.
 * Key derivation, bcrypt hashing and bcrypt checking share one process-wide semaphore through
 * KeyWorkSlot, which also records the peak concurrency. SealGcm and OpenGcm are a pair: the second
 * splits off the tag that the first appends.
 */
#include "internal/encryption/storage/secret.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <semaphore>

#include "internal/encryption/storage/errors.h"

namespace tavix::encryption::storage {
namespace {

// Takes the oldest entry of the calling thread's OpenSSL error queue and drops the rest, so a
// later failure is not reported with a leftover message.
std::string OpenSSLError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown failure";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Lets unique_ptr release the context, with the key schedule inside it, on every return path.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

const auto* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

bool IsBcryptHash(std::string_view hash) {
  if (hash.size() != 60) return false;
  const std::string_view prefix = hash.substr(0, 4);
  return prefix == "$2a$" || prefix == "$2b$" || prefix == "$2y$";
}

std::counting_semaphore<kMaxConcurrentKeyWork> key_work(kMaxConcurrentKeyWork);
// Counts the slots now held; it changes only while a semaphore place is owned, so it stays within
// kMaxConcurrentKeyWork.
std::atomic<int> key_work_running{0};
std::atomic<int> key_work_peak{0};

// One of the few places for a costly derivation, held for its scope.
class KeyWorkSlot {
 public:
  KeyWorkSlot() {
    key_work.acquire();
    const int now = ++key_work_running;
    // Raises the peak without a lock. A failed exchange reloads seen, so the loop ends once the
    // peak is at least now: a thread with now = 1 that finds 2 stored leaves it alone.
    for (int seen = key_work_peak.load(); now > seen && !key_work_peak.compare_exchange_weak(seen, now);) {
    }
  }
  ~KeyWorkSlot() {
    // The count drops before the place is given back; the other way round, a waiting thread could
    // enter first and push the count, and the recorded peak, to 3 with a limit of 2.
    --key_work_running;
    key_work.release();
  }
  KeyWorkSlot(const KeyWorkSlot&) = delete;
  KeyWorkSlot& operator=(const KeyWorkSlot&) = delete;
};

}  // namespace

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    // The old bytes must be zeroed before the move, because the vector frees its former buffer
    // without clearing it.
    Wipe();
    data_ = std::move(other.data_);
    other.data_.clear();
  }
  return *this;
}

// Zeroes the contents but keeps the size, so a wiped buffer is not empty().
void SecretBytes::Wipe() {
  if (!data_.empty()) sodium_memzero(data_.data(), data_.size());
}

void WipeMemory(void* p, std::size_t n) {
  if (n > 0) sodium_memzero(p, n);
}

void WipeString(std::string& s) {
  if (!s.empty()) sodium_memzero(s.data(), s.size());
}

pellix::Result<SecretBytes> RandomBytes(std::size_t n) {
  // Runs once, on the first call, even with several threads; a failed start is remembered and
  // makes each later call fail too.
  static const int init = sodium_init();
  if (init < 0) return pellix::Fail(pellix::Error("random source unavailable"));
  SecretBytes out(n);
  if (n > 0) randombytes_buf(out.data(), n);
  return out;
}

int PeakConcurrentKeyWork() { return key_work_peak.load(); }

pellix::Result<SecretBytes> DeriveKey(std::string_view secret, std::string_view salt, int iterations) {
  // Checked before a slot is taken, so a bad count fails without waiting behind other work.
  if (iterations <= 0) return pellix::Fail(pellix::Error("derive key: iteration count must be positive"));
  const KeyWorkSlot slot;
  SecretBytes key(32);
  if (PKCS5_PBKDF2_HMAC(secret.data(), static_cast<int>(secret.size()), U(salt), static_cast<int>(salt.size()), iterations,
                        EVP_sha256(), static_cast<int>(key.size()), key.data()) != 1) {
    return pellix::Failf("derive key: {}", OpenSSLError());
  }
  return key;
}

// The caller must never use the same nonce twice with one key, as GCM then loses both secrecy and
// authenticity. A 5-byte text gives 21 bytes, an empty one just the 16-byte tag.
pellix::Result<std::string> SealGcm(const SecretBytes& key, std::string_view nonce, std::string_view plain) {
  if (key.size() != 32) return pellix::Failf("create cipher: key is {} bytes, not 32", key.size());
  if (nonce.size() != kGcmNonceSize) return pellix::Failf("create gcm: nonce is {} bytes, not 12", nonce.size());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), U(nonce)) != 1) {
    return pellix::Failf("create cipher: {}", OpenSSLError());
  }
  std::string out(plain.size() + kGcmTagSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  int total = 0;
  if (!plain.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), o, &len, U(plain), static_cast<int>(plain.size())) != 1) {
      return pellix::Failf("seal: {}", OpenSSLError());
    }
    total = len;
  }
  if (EVP_EncryptFinal_ex(ctx.get(), o + total, &len) != 1) return pellix::Failf("seal: {}", OpenSSLError());
  total += len;
  // The tag exists only after the Final call, and lands right behind the ciphertext.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize), o + total) != 1) {
    return pellix::Failf("seal: {}", OpenSSLError());
  }
  out.resize(static_cast<std::size_t>(total) + kGcmTagSize);
  return out;
}

pellix::Result<SecretBytes> OpenGcm(const SecretBytes& key, std::string_view nonce, std::string_view sealed) {
  if (key.size() != 32) return pellix::Failf("create cipher: key is {} bytes, not 32", key.size());
  if (nonce.size() != kGcmNonceSize) return pellix::Failf("create gcm: nonce is {} bytes, not 12", nonce.size());
  // Too short to hold a tag, so it gets the same error as a failed check.
  if (sealed.size() < kGcmTagSize) return pellix::Fail(kErrMessageAuthentication);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), U(nonce)) != 1) {
    return pellix::Failf("create cipher: {}", OpenSSLError());
  }
  // With 21 sealed bytes, the body is the first 5 and the tag the last 16.
  const std::string_view body = sealed.substr(0, sealed.size() - kGcmTagSize);
  std::string tag(sealed.substr(body.size()));
  // Holds unverified plain text until the Final call succeeds; on failure it is destroyed, and so
  // zeroed, without reaching the caller.
  SecretBytes out(body.size());
  int len = 0;
  if (!body.empty() && EVP_DecryptUpdate(ctx.get(), out.data(), &len, U(body), static_cast<int>(body.size())) != 1) {
    return pellix::Failf("open: {}", OpenSSLError());
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize), tag.data()) != 1) {
    return pellix::Failf("open: {}", OpenSSLError());
  }
  // Final checks the tag in constant time; a mismatch leaves nothing usable.
  unsigned char rest[16];
  if (EVP_DecryptFinal_ex(ctx.get(), rest, &len) != 1) {
    ERR_clear_error();
    return pellix::Fail(kErrMessageAuthentication);
  }
  return out;
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Unsigned, so that bytes from 0x80 up shift to an index of 0 to 15 instead of a negative one:
    // 0xaf gives "af".
    const auto b = static_cast<unsigned char>(bytes[i]);
    out[i * 2] = kDigits[b >> 4];
    out[i * 2 + 1] = kDigits[b & 0xf];
  }
  return out;
}

std::optional<std::string> Unhex(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out(text.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = nibble(text[i * 2]);
    const int lo = nibble(text[i * 2 + 1]);
    // Tested before the digits are joined, since -1 would corrupt the byte; "4a" gives 4 << 4 | 10
    // = 0x4a.
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

std::string Base64(std::string_view bytes) {
  // The length counts a terminating NUL: 5 bytes need 9, of which 8 are kept.
  const std::size_t size = sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(size, '\0');
  sodium_bin2base64(out.data(), out.size(), U(bytes), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(size - 1);  // the terminating NUL
  return out;
}

std::optional<SecretBytes> UnBase64(std::string_view text) {
  // An upper bound that also covers lengths not divisible by 4; "QUI=" reserves 6 bytes and
  // decodes to 2.
  SecretBytes out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), "\r\n", &len, &end, sodium_base64_VARIANT_ORIGINAL) !=
          0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  // Copies just the decoded bytes into a buffer of the right size; the larger one is zeroed on
  // return.
  SecretBytes exact(out.view().substr(0, len));
  return exact;
}

pellix::Result<std::string> BcryptHash(std::string_view password, int cost) {
  if (password.size() > kBcryptMaxPassword) {
    return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "password length exceeds 72 bytes"));
  }
  if (password.find('\0') != std::string_view::npos) {
    return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "password holds a NUL byte"));
  }
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // With no random bytes passed in, libcrypt draws the salt itself; a cost outside bcrypt's range
  // fails here.
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, setting, sizeof setting) == nullptr) {
    return pellix::Failf("hash password: {}", std::strerror(errno));
  }
  std::string plain(password);
  // Declared after plain, so it is destroyed first and zeroes the text while the string still
  // exists.
  WipeOnExit wipe_plain(plain);
  auto data = std::make_unique<crypt_data>();
  const KeyWorkSlot slot;
  const char* out = crypt_rn(plain.c_str(), setting, data.get(), sizeof *data);
  if (out == nullptr || out[0] == '*') {
    sodium_memzero(data.get(), sizeof *data);
    return pellix::Failf("hash password: {}", std::strerror(errno));
  }
  std::string hash(out);
  // The work area can hold traces of the password, and out points into it, so the hash is copied
  // before this wipe.
  sodium_memzero(data.get(), sizeof *data);
  return hash;
}

bool BcryptMatches(std::string_view password, std::string_view hash) {
  // Refused inputs return before any slot is taken or bcrypt work done.
  if (!IsBcryptHash(hash) || password.size() > kBcryptMaxPassword || password.find('\0') != std::string_view::npos) {
    return false;
  }
  std::string plain(password);
  WipeOnExit wipe_plain(plain);
  const std::string setting(hash);
  auto data = std::make_unique<crypt_data>();
  const KeyWorkSlot slot;
  // The stored hash serves as the setting: bcrypt reads the variant, cost and salt from its start,
  // so a matching password reproduces the whole text.
  const char* out = crypt_rn(plain.c_str(), setting.c_str(), data.get(), sizeof *data);
  const bool ok = out != nullptr && out[0] != '*' && ConstantTimeEqual(out, hash);
  sodium_memzero(data.get(), sizeof *data);
  return ok;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Two empty inputs count as equal.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tavix::encryption::storage
