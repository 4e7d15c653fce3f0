/*
 * Seals and opens credentials with libsodium's secretbox, taking the key from a file and the nonce
 * from an Argon2id derivation. Encrypt and Decrypt log failures and leave the work to Seal and
 * Open, which both go through ReadKey and NonceFor. NonceFor looks in the cache, then joins or
 * starts a shared derivation, so the costly hash is not repeated for a nonce still cached. Key,
 * MAC text, salt and time cost must all match those used for sealing, or the authenticator check
 * fails.
 */
#include "internal/remotebackup/rcloneadapter/cryptor.h"

#include <argon2.h>
#include <sodium.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

#include "pellix/cache/expiring_lru.h"
#include "pellix/clock/clock.h"
#include "pellix/fileio/fileio.h"
#include "pellix/thread/singleflight.h"
#include "pkg/secretpassword/secretpassword.h"

namespace tavix::remotebackup::rcloneadapter {
namespace {

using pellix::Fail;
using pellix::Result;

constexpr std::size_t kKeySize = crypto_secretbox_KEYBYTES;
constexpr std::size_t kBoxOverhead = crypto_secretbox_MACBYTES;
// Counted in KiB: 65536 KiB are 64 MiB. Memory and lanes both enter the hash, so changing either
// gives other nonces and stored values no longer open.
constexpr std::uint32_t kNonceMemoryKiB = 64 * 1024;
constexpr std::uint32_t kNonceLanes = 4;
// Base64 characters that carry the key's 32 bytes (the 44th completes the last group).
constexpr std::size_t kKeyTextChars = 44;
// The secretbox calls take the nonce as a bare pointer and read this many bytes, so a shorter
// Nonce would be read past its end.
static_assert(crypto_secretbox_NONCEBYTES == kNonceSize);

// Wiped on destruction, on early error returns as well. Copying is deleted so that no second copy
// of the key is made unnoticed.
struct Key {
  std::array<unsigned char, kKeySize> bytes{};
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() { sodium_memzero(bytes.data(), bytes.size()); }
};

// The local static runs sodium_init once, even with several threads. A result of 1 means the
// library was already initialised, so only negative values count as failure.
void InitSodium() {
  static const int rc = sodium_init();
  if (rc < 0) throw std::runtime_error("libsodium init failed");
}

// The first 32 bytes of the key file's Base64 text; what follows them is not looked at.
pellix::Status ReadKey(const std::string& path, Key& key) {
  auto text = pellix::fileio::ReadFile(path, 1 << 20);
  if (!text) return Fail(text.error());
  std::string chars;
  chars.reserve(kKeyTextChars);
  for (char c : *text) {
    if (chars.size() == kKeyTextChars) break;
    if (c != '\r' && c != '\n') chars.push_back(c);
  }
  sodium_memzero(text->data(), text->size());
  // One byte longer than the key: 44 characters without padding decode to 33 bytes, with one "="
  // to 32. The 33rd byte is dropped.
  std::array<unsigned char, kKeySize + 1> decoded{};
  std::size_t len = 0;
  const char* end = nullptr;
  const int rc = sodium_base642bin(decoded.data(), decoded.size(), chars.data(), chars.size(), nullptr, &len, &end,
                                   sodium_base64_VARIANT_ORIGINAL);
  // Because `end` is passed, the decoder may succeed and stop early at a foreign character;
  // comparing it with the end of the text catches that.
  const bool whole = rc == 0 && end == chars.data() + chars.size();
  sodium_memzero(chars.data(), chars.size());
  if (!whole || len < kKeySize) {
    sodium_memzero(decoded.data(), decoded.size());
    return pellix::Failf("key file {}: not the Base64 of at least {} bytes", path, kKeySize);
  }
  std::memcpy(key.bytes.data(), decoded.data(), kKeySize);
  sodium_memzero(decoded.data(), decoded.size());
  return {};
}

// The cache key for one nonce: MAC text, salt in hex and time cost, parted by NUL bytes. A salt
// byte 0x3f becomes "3f". The time cost has to be in it, since Open tries two costs with the same
// MAC and salt.
std::string NonceKeyText(std::string_view mac, std::span<const std::uint8_t> k, std::uint32_t hash_time) {
  std::string out;
  out.reserve(mac.size() + k.size() * 2 + 16);
  out.append(mac);
  out.push_back('\0');
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::uint8_t b : k) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  out.push_back('\0');
  out.append(std::to_string(hash_time));
  return out;
}

class CredentialCryptor final : public model::AccountCredentialCryptor {
 public:
  explicit CredentialCryptor(CredentialCryptorOptions o)
      : log_(o.log ? std::move(o.log) : pellix::logger::Discard()),
        key_fn_(std::move(o.key_fn)),
        secret_key_path_(std::move(o.secret_key_path)),
        derive_nonce_(o.derive_nonce ? std::move(o.derive_nonce) : DeriveNonceFn(DeriveNonce)),
        // Only the capacity evicts: the age limit is beyond any process's life.
        nonces_(kNonceCacheEntries, std::chrono::hours(24 * 365 * 100), pellix::clock::System()) {
    InitSodium();
  }

  Result<std::string> Encrypt(std::string_view plain) override {
    auto sealed = Seal(plain);
    if (!sealed) log_->Warn("failed to encrypt credential: {}", sealed.error());
    return sealed;
  }

  Result<std::string> Decrypt(std::string_view sealed) override {
    auto plain = Open(sealed);
    if (!plain) log_->Warn("failed to decrypt credential: {}", plain.error());
    return plain;
  }

 private:
  Result<std::string> Seal(std::string_view plain) {
    Key key;
    if (auto read = ReadKey(secret_key_path_, key); !read) return Fail(Wrap(read.error(), "read key err"));
    // Salt, authenticator and cipher text share one buffer: a 5-byte value takes 24 + 16 + 5 = 45
    // bytes, which become 60 Base64 characters.
    std::string raw(kSealSaltSize + kBoxOverhead + plain.size(), '\0');
    auto* bytes = reinterpret_cast<unsigned char*>(raw.data());
    randombytes_buf(bytes, kSealSaltSize);
    const std::span<const std::uint8_t> k(bytes, kSealSaltSize);
    const std::string mac = Mac();
    // Tested before any nonce is derived, so nothing is sealed under an empty MAC.
    if (mac.empty()) return Fail(kErrConsoleMacUnknown);
    PX_ASSIGN_OR_RETURN(const Nonce nonce, NonceFor(mac, k, kNonceHashTime));
    crypto_secretbox_easy(bytes + kSealSaltSize, reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                          nonce.data(), key.bytes.data());
    std::string out(sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes, raw.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
  }

  Result<std::string> Open(std::string_view sealed) {
    if (sealed.empty()) return Fail(kErrEmptySecret);
    std::string raw(sealed.size(), '\0');
    auto* bytes = reinterpret_cast<unsigned char*>(raw.data());
    std::size_t len = 0;
    const char* end = nullptr;
    // Line breaks inside the text are skipped. Anything else left over after the decoded part
    // makes the whole value invalid.
    if (sodium_base642bin(bytes, raw.size(), sealed.data(), sealed.size(), "\r\n", &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != sealed.data() + sealed.size()) {
      return Fail(kErrDecodeFailed);
    }
    raw.resize(len);
    // Fewer than 24 bytes cannot even hold the salt and get this error; 24 to 39 bytes hold a salt
    // but no full authenticator and fail further down as undecryptable.
    if (raw.size() < kSealSaltSize) return Fail(kErrInvalidSecret);
    Key key;
    PX_TRY(ReadKey(secret_key_path_, key));
    const std::size_t boxed = raw.size() - kSealSaltSize;
    // Shorter than an authenticator: no nonce can open it.
    if (boxed < kBoxOverhead) return Fail(kErrDecryptSecretFailed);
    const std::span<const std::uint8_t> k(bytes, kSealSaltSize);
    const std::string mac = Mac();
    std::string plain(boxed - kBoxOverhead, '\0');
    // The current cost goes first. A wrong nonce shows as a failed authenticator, and only then is
    // the older cost tried, so an old value costs two derivations when neither nonce is cached. A
    // derivation that itself fails ends the loop at once.
    for (std::uint32_t hash_time : {kNonceHashTime, kLegacyNonceHashTime}) {
      PX_ASSIGN_OR_RETURN(const Nonce nonce, NonceFor(mac, k, hash_time));
      if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), bytes + kSealSaltSize, boxed,
                                     nonce.data(), key.bytes.data()) == 0) {
        return plain;
      }
    }
    sodium_memzero(plain.data(), plain.size());
    return Fail(kErrDecryptSecretFailed);
  }

  // Asked anew for each seal and open, so an address that becomes known later is picked up.
  std::string Mac() const { return key_fn_ ? key_fn_() : std::string(); }

  Result<Nonce> NonceFor(std::string_view mac, std::span<const std::uint8_t> k, std::uint32_t hash_time) {
    const std::string id = NonceKeyText(mac, k, hash_time);
    if (auto hit = nonces_.Get(id)) return hit->value;
    return inflight_.Do(id, [&]() -> Result<Nonce> {
      // Looked up again because a caller may miss the cache, then get here after another caller's
      // derivation has finished and been stored; without this it would derive the nonce a second
      // time.
      if (auto hit = nonces_.Get(id)) return hit->value;
      auto nonce = derive_nonce_(mac, k, hash_time);
      // Only successes are cached, so a failed derivation is tried again on the next call.
      if (nonce) nonces_.Put(id, *nonce);
      return nonce;
    });
  }

  pellix::logger::LoggerPtr log_;
  KeyFn key_fn_;
  std::string secret_key_path_;
  DeriveNonceFn derive_nonce_;
  pellix::cache::ExpiringLRU<Nonce> nonces_;
  pellix::thread::SingleFlight<std::string, Result<Nonce>> inflight_;
};

}  // namespace

Result<Nonce> DeriveNonce(std::string_view mac, std::span<const std::uint8_t> k, std::uint32_t hash_time) {
  Nonce nonce{};
  // Held until the function returns, so the memory-heavy hash below runs entirely within the slot.
  const secretpassword::DerivationSlot slot;
  const int rc = argon2id_hash_raw(hash_time, kNonceMemoryKiB, kNonceLanes, mac.data(), mac.size(), k.data(), k.size(),
                                   nonce.data(), nonce.size());
  if (rc != ARGON2_OK) return pellix::Failf("derive nonce: {}", argon2_error_message(rc));
  return nonce;
}

std::shared_ptr<model::AccountCredentialCryptor> NewCredentialCryptor(CredentialCryptorOptions options) {
  // Checked before the options are moved from.
  pellix::MustHave(options.Check());
  return std::make_shared<CredentialCryptor>(std::move(options));
}

}  // namespace tavix::remotebackup::rcloneadapter
