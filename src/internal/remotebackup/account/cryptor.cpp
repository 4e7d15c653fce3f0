/*
 * Turns account credentials into authenticated cipher text and back through OpenSSL's EVP
 * interface. NewCredentialCryptor checks the key length and returns the cryptor behind its model
 * interface; Encrypt and Decrypt delegate to Seal and Open, and log a failure before returning it.
 * Seal and Open must agree on the order of the message parts. Calls share only the key and the
 * logger, and each builds its own cipher context.
 */
#include "internal/remotebackup/account/cryptor.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "pellix/strconv/base64.h"

namespace tavix::remotebackup::account {
namespace {

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::string_view kPrefix = "v1:";

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
// Overload for buffers that are written; key_ is const inside Seal and Open and therefore takes
// the one above.
unsigned char* U(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

class GcmCryptor final : public model::AccountCredentialCryptor {
 public:
  GcmCryptor(std::string key, pellix::logger::LoggerPtr log) : key_(std::move(key)), log_(std::move(log)) {}
  // A plain memset before destruction may be optimized away; OPENSSL_cleanse is not.
  ~GcmCryptor() override { OPENSSL_cleanse(key_.data(), key_.size()); }

  pellix::Result<std::string> Encrypt(std::string_view text) override {
    auto sealed = Seal(text);
    if (!sealed) log_->Warn("failed to encrypt credential: {}", sealed.error());
    return sealed;
  }

  pellix::Result<std::string> Decrypt(std::string_view text) override {
    auto plain = Open(text);
    if (!plain) log_->Warn("failed to decrypt credential: {}", plain.error());
    return plain;
  }

 private:
  pellix::Result<std::string> Seal(std::string_view plain) const {
    // One buffer holds the whole message: a 5-byte credential takes 12 + 5 + 16 = 33 bytes, which
    // become 44 Base64 characters, or 47 with the prefix.
    std::string out(kNonceSize + plain.size() + kTagSize, '\0');
    if (RAND_bytes(U(out), static_cast<int>(kNonceSize)) != 1) return pellix::Failf("random source unavailable");
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int n = 0;
    int total = 0;
    unsigned char* o = U(out) + kNonceSize;
    // EVP's GCM expects a 12-byte nonce by default, so kNonceSize needs no control call here;
    // another size would.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, U(key_), U(out)) != 1 ||
        EVP_EncryptUpdate(ctx.get(), o, &n, U(plain), static_cast<int>(plain.size())) != 1) {
      return pellix::Failf("seal credential: cipher failure");
    }
    total = n;
    // The tag exists only after the final step, so it is fetched last and written right behind the
    // cipher text.
    if (EVP_EncryptFinal_ex(ctx.get(), o + total, &n) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), o + total + n) != 1) {
      return pellix::Failf("seal credential: cipher failure");
    }
    return std::string(kPrefix) + pellix::strconv::EncodeBase64URL(out);
  }

  pellix::Result<std::string> Open(std::string_view sealed) const {
    if (sealed.empty()) return pellix::Failf("empty credential");
    if (!sealed.starts_with(kPrefix)) return pellix::Failf("credential is not sealed");
    auto raw = pellix::strconv::DecodeBase64URL(sealed.substr(kPrefix.size()));
    // With fewer than 28 bytes the length subtraction for the body would wrap around; exactly 28
    // leaves an empty body.
    if (!raw || raw->size() < kNonceSize + kTagSize) return pellix::Failf("credential is damaged");
    const std::string_view all(*raw);
    const auto nonce = all.substr(0, kNonceSize);
    const auto body = all.substr(kNonceSize, all.size() - kNonceSize - kTagSize);
    std::string tag(all.substr(all.size() - kTagSize));
    std::string out(body.size(), '\0');
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int n = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, U(key_), U(nonce)) != 1 ||
        EVP_DecryptUpdate(ctx.get(), U(out), &n, U(body), static_cast<int>(body.size())) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1) {
      OPENSSL_cleanse(out.data(), out.size());
      return pellix::Failf("open credential: cipher failure");
    }
    int last = 0;
    // The update step has already written plain text that is not yet verified. Only this call
    // compares the tag, so the buffer is wiped on failure and returned on success alone.
    if (EVP_DecryptFinal_ex(ctx.get(), U(out) + n, &last) != 1) {
      OPENSSL_cleanse(out.data(), out.size());
      return pellix::Failf("open credential: message authentication failed");
    }
    out.resize(static_cast<std::size_t>(n + last));
    return out;
  }

  std::string key_;
  pellix::logger::LoggerPtr log_;
};

}  // namespace

pellix::Result<std::shared_ptr<model::AccountCredentialCryptor>> NewCredentialCryptor(std::string_view key,
                                                                                      pellix::logger::LoggerPtr log) {
  if (key.size() != kCredentialKeySize)
    return pellix::Failf("credential key is {} bytes, not {}", key.size(), kCredentialKeySize);
  if (!log) log = pellix::logger::Discard();
  return std::shared_ptr<model::AccountCredentialCryptor>(std::make_shared<GcmCryptor>(std::string(key), std::move(log)));
}

}  // namespace tavix::remotebackup::account
