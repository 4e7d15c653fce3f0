/*
 * Seals secrets in a libsodium secretbox whose nonce is recomputed from the console's MAC and a
 * random salt, and creates the key file used for it. Encrypt and Decrypt take the same path: fetch
 * the MAC, load the key, derive the nonce, then seal or open the box. Generate makes a random
 * password and passes it to Encrypt. Derivations share one process-wide semaphore and two counters
 * through DerivationSlot, which limits how many run at once and records the peak.
 */
#include "pkg/secretpassword/secretpassword.h"

#include <argon2.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sodium.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <semaphore>
#include <string_view>

#include <fmt/format.h>

#include "pellix/fileio/fileio.h"

namespace tavix::secretpassword {
namespace {

using pellix::Error;
using pellix::Fail;
using pellix::Result;

constexpr std::size_t kSaltSize = 24;
constexpr std::size_t kKeySize = crypto_secretbox_KEYBYTES;
// A multiple of 3, so the Base64 form is exactly 32 characters with no padding.
constexpr std::size_t kPasswordBytes = 24;
// Argon2 counts memory in KiB, so this is 64 MiB. Memory and lanes both feed into the result:
// changing either gives other nonces, and values already stored no longer open.
constexpr std::uint32_t kNonceMemoryKiB = 64 * 1024;
constexpr std::uint32_t kNonceLanes = 4;
// The derived nonce is held in an array of kSaltSize bytes, while secretbox reads
// crypto_secretbox_NONCEBYTES from it, so the two must agree.
static_assert(crypto_secretbox_NONCEBYTES == kSaltSize);

std::counting_semaphore<kMaxConcurrentDerivations> derivations(kMaxConcurrentDerivations);
std::atomic<int> running{0};
std::atomic<int> peak{0};

// The destructor wipes the key on every return path of the callers, early errors included.
struct Key {
  std::array<unsigned char, kKeySize> bytes{};
  ~Key() { sodium_memzero(bytes.data(), bytes.size()); }
};

void InitSodium() {
  // A static local is initialised once even when threads race here; later calls reuse the stored
  // result.
  static const int rc = sodium_init();
  if (rc < 0) throw std::runtime_error("libsodium init failed");
}

Result<void> LoadKey(const std::string& path, Key& key) {
  auto text = pellix::fileio::ReadFile(path, 1 << 20);
  if (!text) return Fail(Wrap(text.error(), "read key"));
  // Base64 text never decodes to more bytes than it has characters, so its own length is room
  // enough.
  std::string decoded(text->size(), '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  const int rc = sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(), text->data(),
                                   text->size(), "\r\n", &len, &end, sodium_base64_VARIANT_ORIGINAL);
  // Given an end pointer, the decoder may stop at a foreign character and still succeed, as after
  // the fourth character of "AAAA*". Comparing the end position catches this; skipped line breaks
  // count as consumed.
  const bool whole = rc == 0 && end == text->data() + text->size();
  sodium_memzero(text->data(), text->size());
  if (!whole) {
    sodium_memzero(decoded.data(), decoded.size());
    return Fail(Error("read key: key file is not valid Base64"));
  }
  // A longer key is accepted and only its first 32 bytes are used; 31 bytes are refused.
  if (len < kKeySize) {
    sodium_memzero(decoded.data(), decoded.size());
    return pellix::Failf("read key: key file holds {} bytes, want {}", len, kKeySize);
  }
  std::memcpy(key.bytes.data(), decoded.data(), kKeySize);
  sodium_memzero(decoded.data(), decoded.size());
  return {};
}

// The secretbox nonce: Argon2id over the console MAC with the value's salt.
Result<std::array<unsigned char, kSaltSize>> DeriveNonce(const std::string& mac, const unsigned char* salt,
                                                         std::uint32_t time_cost) {
  std::array<unsigned char, kSaltSize> nonce{};
  const DerivationSlot slot;
  // Deterministic: equal MAC, salt and time cost give the nonce again, which is how Decrypt
  // recovers it. Reads 24 bytes at salt, so callers must pass at least that many.
  const int rc = argon2id_hash_raw(time_cost, kNonceMemoryKiB, kNonceLanes, mac.data(), mac.size(), salt, kSaltSize,
                                   nonce.data(), nonce.size());
  if (rc != ARGON2_OK) return pellix::Failf("derive nonce: {}", argon2_error_message(rc));
  return nonce;
}

class SecretPasswordImpl final : public SecretPassword {
 public:
  SecretPasswordImpl(ConsoleMacFunc console_mac, std::string key_path)
      : console_mac_(std::move(console_mac)), key_path_(std::move(key_path)) {
    InitSodium();
  }

  Result<Generated> Generate(Options opts) const override {
    std::array<unsigned char, kPasswordBytes> raw{};
    randombytes_buf(raw.data(), raw.size());
    Generated out;
    // The encoded length includes a terminating NUL, 33 for 24 bytes; the later resize cuts it to
    // 32.
    out.password.resize(sodium_base64_ENCODED_LEN(kPasswordBytes, sodium_base64_VARIANT_ORIGINAL));
    sodium_bin2base64(out.password.data(), out.password.size(), raw.data(), raw.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.password.resize(std::strlen(out.password.c_str()));
    sodium_memzero(raw.data(), raw.size());
    auto sealed = Encrypt(out.password, opts);
    if (!sealed) return Fail(Wrap(sealed.error(), "encrypt"));
    out.encrypted = std::move(*sealed);
    return out;
  }

  Result<Bytes> Encrypt(const std::string& secret, Options opts) const override {
    PX_ASSIGN_OR_RETURN(const std::string mac, Mac());
    Key key;
    PX_TRY(LoadKey(key_path_, key));
    // Salt at 0, authenticator at 24, encrypted text from 40: a 13-byte secret gives 53 bytes.
    Bytes out(kSaltSize + crypto_secretbox_MACBYTES + secret.size());
    // Must come before DeriveNonce, which reads the salt from out. The fresh salt is what keeps
    // nonces from repeating under the one key.
    randombytes_buf(out.data(), kSaltSize);
    PX_ASSIGN_OR_RETURN(auto nonce, DeriveNonce(mac, out.data(), opts.nonce_hash_time));
    crypto_secretbox_easy(out.data() + kSaltSize, reinterpret_cast<const unsigned char*>(secret.data()), secret.size(),
                          nonce.data(), key.bytes.data());
    return out;
  }

  Result<std::string> Decrypt(const Bytes& encrypted, Options opts) const override {
    if (encrypted.empty()) return Fail(kEmptySecret);
    // Lengths 1 to 23 stop here. Lengths 24 to 39 are refused only after the MAC and key are read,
    // so a problem with those is reported first.
    if (encrypted.size() < kSaltSize) return Fail(kInvalidSecret);
    PX_ASSIGN_OR_RETURN(const std::string mac, Mac());
    Key key;
    PX_TRY(LoadKey(key_path_, key));
    // Nothing after the salt (or less than an authenticator) can never open.
    const std::size_t boxed = encrypted.size() - kSaltSize;
    if (boxed < crypto_secretbox_MACBYTES) return Fail(kDecryptSecretFailed);
    PX_ASSIGN_OR_RETURN(auto nonce, DeriveNonce(mac, encrypted.data(), opts.nonce_hash_time));
    std::string secret(boxed - crypto_secretbox_MACBYTES, '\0');
    // A wrong key, MAC or time cost and a damaged value all end here as the same authenticator
    // mismatch.
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(secret.data()), encrypted.data() + kSaltSize, boxed,
                                   nonce.data(), key.bytes.data()) != 0) {
      return Fail(kDecryptSecretFailed);
    }
    return secret;
  }

 private:
  Result<std::string> Mac() const {
    // Asked anew on each call, so an address learned later takes effect; an unset function counts
    // as unknown.
    std::string mac = console_mac_ ? console_mac_() : std::string();
    if (mac.empty()) return Fail(kConsoleMacUnknown);
    return mac;
  }

  ConsoleMacFunc console_mac_;
  std::string key_path_;
};

}  // namespace

int PeakConcurrentDerivations() { return peak.load(); }

pellix::Result<bool> EnsureKeyFile(const std::string& path) {
  if (::access(path.c_str(), F_OK) == 0) return false;
  // May run before any SecretPasswordImpl exists, so it initialises libsodium itself. A repeated
  // init returns 1, hence the test for below zero.
  if (sodium_init() < 0) return pellix::Failf("key file {}: no random source", path);
  // Starts past a leading slash and stops at the last one: "/a/b/key" makes "/a" and "/a/b".
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    const std::string dir = path.substr(0, slash);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return pellix::Failf("key file {}: mkdir {}: {}", path, dir, std::strerror(errno));
  }
  std::array<unsigned char, 32> raw{};
  randombytes_buf(raw.data(), raw.size());
  std::string text(sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), raw.data(), raw.size(), sodium_base64_VARIANT_ORIGINAL);
  text.resize(std::strlen(text.c_str()));
  text += "\n";
  sodium_memzero(raw.data(), raw.size());
  // Written whole under a name of its own, then linked into place: a reader never sees a
  // part, a stop half-way leaves no short key behind, and a key made meanwhile is kept.
  std::array<unsigned char, 8> tag{};
  randombytes_buf(tag.data(), tag.size());
  std::string tmp = path + ".new-";
  for (unsigned char b : tag) tmp += fmt::format("{:02x}", b);
  auto written = pellix::fileio::WriteFileAtomic(tmp, text, 0600);
  sodium_memzero(text.data(), text.size());
  if (!written) {
    ::unlink(tmp.c_str());
    return pellix::Fail(pellix::Wrapf(written.error(), "key file {}", path));
  }
  // Unlike rename, link fails with EEXIST instead of replacing an existing file.
  const int linked = ::link(tmp.c_str(), path.c_str());
  // Saved at once, because the unlink that follows can change errno.
  const int link_errno = errno;
  ::unlink(tmp.c_str());
  if (linked != 0) {
    if (link_errno == EEXIST) return false;  // made meanwhile by someone else
    return pellix::Failf("key file {}: {}", path, std::strerror(link_errno));
  }
  return true;
}

DerivationSlot::DerivationSlot() {
  derivations.acquire();
  const int now = ++running;
  // A failed exchange reloads seen, so the loop ends once this count is stored or another thread
  // has recorded one at least as high.
  for (int seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
  }
}

DerivationSlot::~DerivationSlot() {
  // Counted down before the place is given back; otherwise the next holder could push running to 3
  // with a limit of 2.
  --running;
  derivations.release();
}

std::unique_ptr<SecretPassword> NewSecretPassword(ConsoleMacFunc console_mac, std::string decrypt_key_path) {
  return std::make_unique<SecretPasswordImpl>(std::move(console_mac), std::move(decrypt_key_path));
}

}  // namespace tavix::secretpassword
