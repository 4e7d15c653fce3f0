/*
 * Turns the backup application's credentials into sealed JSON text and back, and into the details
 * needed to sign in. Writing runs from the data struct through JSON, AES-256-GCM and base64 into
 * an envelope; reading first takes the type to choose the class, then tries the sealed form before
 * the plain one. The key comes from a seed file and is installed once for the process behind a
 * mutex. Calls that take no key use a copy of that one, so it must be installed before they can
 * seal or open anything.
 */
#include "pkg/protect/m365backup/credential.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "brevane/pkg/util/rfc3339.h"
#include "internal/model/basic.h"
#include "pellix/jsonlimit/jsonlimit.h"

namespace tavix::m365backup {
namespace {

std::mutex process_key_mu;
SealingKey process_key;  // guarded by process_key_mu

// Returns a copy, so the lock is held only for the copying and not during encryption. Until
// SetCredentialSealingKey runs the copy is unset, and KeyOrFail refuses it.
SealingKey ProcessKey() {
  std::lock_guard lock(process_key_mu);
  return process_key;
}

// Takes the oldest queued error of this thread, then empties the queue so that leftovers cannot
// show up in the message of a later, unrelated failure. Code 0 means the queue was empty.
std::string OpenSSLError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof(buf));
  return buf;
}

// Only a cast for OpenSSL's signatures; the pointer is good as long as the viewed bytes are.
const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Frees the context on the many early returns of SealPayload and OpenPayload.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// A character's position is its 6-bit value, so encoder and decoder both depend on this order.
constexpr std::string_view kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Packs three bytes into 24 bits and emits four 6-bit characters. A remainder is padded: "M" gives
// "TQ==" and "Ma" gives "TWE=".
std::string EncodeBase64(std::string_view in) {
  std::string out;
  // Rounds up to whole groups: 5 bytes need (5 + 2) / 3 * 4 = 8 characters.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // The casts matter where char is signed: a byte of 0x80 or more would otherwise extend its
    // sign over the neighbouring bits.
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  // One or two bytes are left. They stay in the high bits of v, so the shifts are the same as in
  // the loop.
  if (const std::size_t rest = in.size() - i; rest > 0) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += rest == 2 ? kB64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Standard padded base64; anything else is refused.
pellix::Result<std::string> DecodeBase64(std::string_view in) {
  // Empty input passes this check and decodes to an empty string.
  if (in.size() % 4 != 0) return pellix::Failf("illegal base64 data: length {}", in.size());
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (std::size_t i = 0; i < in.size(); i += 4) {
    unsigned v = 0;
    int pad = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char ch = in[i + j];
      // Padding counts only in the last group, at its third or fourth place, and at the third only
      // when the fourth is padding too. So "TQ==" passes, while in "TQ=A" the '=' falls through to
      // the lookup and is refused.
      if (ch == '=' && i + 4 == in.size() && j >= 2 && (j == 3 || in[i + 3] == '=')) {
        ++pad;
        // Shifting for a pad keeps the real bits aligned: "TWE=" still ends as 0x4D6100, and with
        // one pad the two top bytes are written.
        v <<= 6;
        continue;
      }
      const auto pos = kB64.find(ch);
      if (pos == std::string_view::npos || pad > 0) return pellix::Failf("illegal base64 data at input byte {}", i + j);
      v = (v << 6) | static_cast<unsigned>(pos);
    }
    out += static_cast<char>((v >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(v & 0xff);
  }
  return out;
}

pellix::Result<boost::json::value> ParseJsonText(std::string_view text) {
  boost::system::error_code ec;
  auto v = pellix::jsonlimit::Parse(text, ec);
  // Only the parser's own message goes into the error, not the text, which may be a decrypted
  // secret.
  if (ec) return pellix::Failf("{}", ec.message());
  return v;
}

std::string TimeText(const Time& t) { return model::FormatRFC3339(t); }

// A missing or null member gives the zero time, meaning no expiry; any other non-string is an
// error. Precision finer than a microsecond is cut off.
pellix::Result<Time> TimeFrom(const boost::json::object& o, std::string_view key) {
  const auto* m = o.if_contains(key);
  if (m == nullptr || m->is_null()) return Time{};
  if (!m->is_string()) return pellix::Failf("{}: not a text", key);
  PX_ASSIGN_OR_RETURN(auto t, brevane::util::ParseRFC3339(m->get_string()));
  return std::chrono::time_point_cast<std::chrono::microseconds>(t);
}

// Missing and null both read as empty, so a credential without a secret is not refused at this
// point.
pellix::Result<std::string> TextFrom(const boost::json::object& o, std::string_view key) {
  const auto* m = o.if_contains(key);
  if (m == nullptr || m->is_null()) return std::string();
  if (!m->is_string()) return pellix::Failf("{}: not a text", key);
  return std::string(m->get_string());
}

// The pointer leads into v and must not outlive it.
pellix::Result<const boost::json::object*> AsObject(const boost::json::value& v) {
  if (!v.is_object()) return pellix::Failf("credential data is not a JSON object");
  return &v.get_object();
}

// Boost.JSON objects keep insertion order, so the order of these assignments is the order of the
// stored text.
boost::json::value ToJson(const ClientSecretData& d) {
  boost::json::object o;
  o["secret"] = d.secret;
  if (!d.secret_key_id.empty()) o["secret_key_id"] = d.secret_key_id;
  o["expires_at"] = TimeText(d.expires_at);
  return o;
}

// The unnamed pointer only selects the overload for ReadData, which passes null; it is never
// dereferenced.
pellix::Result<ClientSecretData> FromJson(const boost::json::value& v, ClientSecretData*) {
  PX_ASSIGN_OR_RETURN(const boost::json::object* o, AsObject(v));
  ClientSecretData d;
  PX_ASSIGN_OR_RETURN(d.secret, TextFrom(*o, "secret"));
  PX_ASSIGN_OR_RETURN(d.secret_key_id, TextFrom(*o, "secret_key_id"));
  PX_ASSIGN_OR_RETURN(d.expires_at, TimeFrom(*o, "expires_at"));
  return d;
}

boost::json::value ToJson(const CertificateData& d) {
  boost::json::object o;
  o["private_key_pem"] = d.private_key_pem;
  // DER is binary and a JSON string is text, hence the base64.
  o["certificate_der"] = EncodeBase64(d.certificate_der);
  o["key_id"] = d.key_id;
  o["expires_at"] = TimeText(d.expires_at);
  return o;
}

pellix::Result<CertificateData> FromJson(const boost::json::value& v, CertificateData*) {
  PX_ASSIGN_OR_RETURN(const boost::json::object* o, AsObject(v));
  CertificateData d;
  PX_ASSIGN_OR_RETURN(d.private_key_pem, TextFrom(*o, "private_key_pem"));
  PX_ASSIGN_OR_RETURN(auto der, TextFrom(*o, "certificate_der"));
  PX_ASSIGN_OR_RETURN(d.certificate_der, DecodeBase64(der));
  PX_ASSIGN_OR_RETURN(d.key_id, TextFrom(*o, "key_id"));
  PX_ASSIGN_OR_RETURN(d.expires_at, TimeFrom(*o, "expires_at"));
  return d;
}

// The envelope text: "type" first, then "data" as a JSON string of the sealed payload in base64.
template <typename Data>
pellix::Result<std::string> WriteEnvelope(std::string_view cred_type, const Data& data, const SealingKey& key) {
  const std::string plain = boost::json::serialize(ToJson(data));
  auto sealed = SealPayload(key, plain);
  if (!sealed) return pellix::Fail(pellix::Wrap(sealed.error(), "encrypt credential failed"));
  const std::string data_text = boost::json::serialize(boost::json::value(EncodeBase64(*sealed)));
  // Type and data are each serialised as JSON strings, so a quote in either is escaped and cannot
  // break the envelope.
  return "{\"type\":" + boost::json::serialize(boost::json::value(cred_type)) + ",\"data\":" + data_text + "}";
}

// data stays unparsed because its JSON kind tells the forms apart: a string when sealed, an object
// when plain.
struct Envelope {
  std::string type;
  boost::json::value data;
};

// A missing type is left empty and missing data stays null. Neither is refused here:
// ParseCredential rejects the empty type, and ReadData rejects null data.
pellix::Result<Envelope> ReadEnvelope(std::string_view text) {
  auto v = ParseJsonText(text);
  if (!v) return pellix::Fail(pellix::Wrap(v.error(), "unmarshal envelope"));
  if (!v->is_object()) return pellix::Failf("unmarshal envelope: not a JSON object");
  Envelope env;
  const auto& o = v->get_object();
  if (const auto* t = o.if_contains("type"); t != nullptr && !t->is_null()) {
    if (!t->is_string()) return pellix::Failf("unmarshal envelope: type is not a text");
    env.type = std::string(t->get_string());
  }
  if (const auto* d = o.if_contains("data")) env.data = *d;
  return env;
}

// The credential data of an envelope: the sealed form when it opens, else the older
// plain form; a failure names both why the data did not decode and why the seal did not open.
template <typename Data>
pellix::Result<Data> ReadData(const Envelope& env, const SealingKey& key) {
  // The chain below stops at its first failing step and keeps the reason here; nothing is returned
  // yet, as the plain form may still decode.
  std::optional<pellix::Error> seal_error;
  boost::json::value plain;
  bool opened = false;
  if (!env.data.is_string()) {
    seal_error = pellix::Error("data is not a JSON string");
  } else if (auto raw = DecodeBase64(env.data.get_string()); !raw) {
    seal_error = raw.error();
  } else if (auto bytes = OpenPayload(key, *raw); !bytes) {
    seal_error = bytes.error();
  } else if (auto parsed = ParseJsonText(*bytes); !parsed) {
    seal_error = parsed.error();
  } else {
    plain = std::move(*parsed);
    opened = true;
  }
  // When the seal did not open, the raw data is tried. A plain object decodes and the seal error
  // is dropped; a sealed string is no object, so it fails.
  auto data = FromJson(opened ? plain : env.data, static_cast<Data*>(nullptr));
  if (data) return data;
  // Here the seal opened but the contents were wrong, so only one reason exists.
  if (!seal_error) return pellix::Fail(pellix::Wrap(data.error(), "unmarshal data"));
  // The seal error is the one wrapped, so callers can still test for kErrDecrypt or
  // kErrCiphertextTooShort.
  return pellix::Fail(pellix::Wrap(*seal_error, "unmarshal data: " + data.error().message()));
}

pellix::Result<SealingKey> KeyOrFail(const SealingKey& key) {
  if (!key.set()) return pellix::Failf("credential sealing key is not set");
  return key;
}

}  // namespace

// OPENSSL_cleanse is used because a compiler may drop a plain memset on an object about to die.
// Each copy of a key wipes its own bytes.
SealingKey::~SealingKey() { OPENSSL_cleanse(key_.data(), key_.size()); }

pellix::Result<SealingKey> SealingKey::FromSeed(std::string_view seed) {
  if (seed.size() != kSealingSeedSize) {
    return pellix::Failf("credential key seed must be {} bytes, got {}", kSealingSeedSize, seed.size());
  }
  SealingKey k;
  unsigned int len = 0;
  if (EVP_Digest(seed.data(), seed.size(), k.key_.data(), &len, EVP_sha256(), nullptr) != 1 || len != k.key_.size()) {
    return pellix::Failf("derive credential key: {}", OpenSSLError());
  }
  // Set only after the digest succeeded, so a partly built key never counts as usable.
  k.set_ = true;
  return k;
}

void SetCredentialSealingKey(const SealingKey& key) {
  std::lock_guard lock(process_key_mu);
  process_key = key;
}

// Three outcomes of the first open: no file, so a seed is made and stored; another error, which is
// reported; or an existing file, which is read and checked.
pellix::Result<SealingKey> LoadOrCreateSealingKey(const std::string& path) {
  std::string seed(kSealingSeedSize, '\0');
  // O_NOFOLLOW makes a symbolic link at the end of the path fail with an error other than ENOENT,
  // so it is reported and does not lead to creating a file.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(seed.data()), static_cast<int>(seed.size())) != 1) {
      return pellix::Failf("credential key {}: generate: {}", path, OpenSSLError());
    }
    // O_EXCL makes this fail if another process created the file since the first open. Overwriting
    // that seed would leave whatever was sealed under it unreadable.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return pellix::Failf("credential key {}: create: {}", path, std::strerror(errno));
    // A short write counts as failure, and so does a failed fsync, since losing the seed later
    // would lose the credentials sealed under it.
    const bool ok = ::write(fd, seed.data(), seed.size()) == static_cast<ssize_t>(seed.size()) && ::fsync(fd) == 0;
    // Saved at once because close and unlink may change errno.
    const int saved = errno;
    ::close(fd);
    // A partial file left behind would be refused for its length on the next start, so it is
    // removed.
    if (!ok) {
      ::unlink(path.c_str());
      OPENSSL_cleanse(seed.data(), seed.size());
      return pellix::Failf("credential key {}: write: {}", path, std::strerror(saved));
    }
  } else if (fd < 0) {
    return pellix::Failf("credential key {}: open: {}", path, std::strerror(errno));
  } else {
    const ssize_t n = ::read(fd, seed.data(), seed.size());
    char extra = 0;
    // Tries for one byte past the seed; only end of file, a result of 0, is accepted. A 65-byte
    // file gives 1 and is refused.
    const ssize_t more = ::read(fd, &extra, 1);
    ::close(fd);
    if (n != static_cast<ssize_t>(seed.size()) || more != 0) {
      OPENSSL_cleanse(seed.data(), seed.size());
      return pellix::Failf("credential key {}: must hold exactly {} bytes", path, kSealingSeedSize);
    }
  }
  auto key = SealingKey::FromSeed(seed);
  // Wiped whether or not the derivation succeeded; the returned key holds its own digest.
  OPENSSL_cleanse(seed.data(), seed.size());
  return key;
}

pellix::Result<std::string> SealPayload(const SealingKey& key, std::string_view plain) {
  PX_TRY(KeyOrFail(key));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return pellix::Failf("create cipher: {}", OpenSSLError());
  // Chooses the cipher only; key and nonce follow in a second call, once the nonce has been drawn.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) {
    return pellix::Failf("create gcm: {}", OpenSSLError());
  }
  // GCM output is as long as its input, so the size is known now. For 5 bytes of plaintext it is
  // 12 + 5 + 16 = 33, with ciphertext at offset 12 and the tag at 17.
  std::string out(kSealNonceSize + plain.size() + kSealTagSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // Written straight into the head of the output. GCM loses its protection if a nonce repeats
  // under one key, so each call draws a new one.
  if (RAND_bytes(o, static_cast<int>(kSealNonceSize)) != 1) return pellix::Failf("generate nonce: {}", OpenSSLError());
  if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes().data(), o) != 1) {
    return pellix::Failf("create cipher: {}", OpenSSLError());
  }
  int len = 0;
  std::size_t total = kSealNonceSize;
  // Empty plaintext skips the update, and the result is just nonce and tag, 28 bytes.
  if (!plain.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), o + total, &len, U(plain), static_cast<int>(plain.size())) != 1) {
      return pellix::Failf("seal: {}", OpenSSLError());
    }
    total += static_cast<std::size_t>(len);
  }
  if (EVP_EncryptFinal_ex(ctx.get(), o + total, &len) != 1) return pellix::Failf("seal: {}", OpenSSLError());
  total += static_cast<std::size_t>(len);
  // The tag can be fetched only after the final call has completed it.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kSealTagSize), o + total) != 1) {
    return pellix::Failf("seal: {}", OpenSSLError());
  }
  out.resize(total + kSealTagSize);
  return out;
}

pellix::Result<std::string> OpenPayload(const SealingKey& key, std::string_view payload) {
  PX_TRY(KeyOrFail(key));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return pellix::Failf("create cipher: {}", OpenSSLError());
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) {
    return pellix::Failf("create gcm: {}", OpenSSLError());
  }
  // Fewer than 12 bytes gets its own sentinel; 12 to 27 bytes hold a nonce but no full tag and
  // count as a decrypt failure.
  if (payload.size() < kSealNonceSize) {
    return pellix::Fail(pellix::Error(kErrCiphertextTooShort,
                                      fmt::format("ciphertext too short: got {} bytes, need at least {}",
                                                  payload.size(), kSealNonceSize)));
  }
  // One answer for the different ways authentication can fail. The queue is cleared because
  // OpenSSL's own text is not used.
  const auto auth_failed = [] {
    ERR_clear_error();
    return pellix::Fail(pellix::Wrap(pellix::Error("cipher: message authentication failed"), kErrDecrypt, "decrypt"));
  };
  // A payload without room for the tag cannot authenticate.
  if (payload.size() < kSealNonceSize + kSealTagSize) return auth_failed();
  const std::string_view nonce = payload.substr(0, kSealNonceSize);
  // Of a 33-byte payload, bytes 0 to 11 are the nonce, the next 5 the ciphertext and the last 16
  // the tag.
  const std::string_view body = payload.substr(kSealNonceSize, payload.size() - kSealNonceSize - kSealTagSize);
  // A copy, since the control call below takes a non-const pointer.
  std::string tag(payload.substr(payload.size() - kSealTagSize));
  if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes().data(), U(nonce)) != 1) {
    return pellix::Failf("create cipher: {}", OpenSSLError());
  }
  std::string out(body.size(), '\0');
  int len = 0;
  std::size_t total = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (!body.empty()) {
    if (EVP_DecryptUpdate(ctx.get(), o, &len, U(body), static_cast<int>(body.size())) != 1) return auth_failed();
    total = static_cast<std::size_t>(len);
  }
  // The expected tag must be in place before the final call, which compares it.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kSealTagSize), tag.data()) != 1) {
    return auth_failed();
  }
  // The update has already written plaintext that is not yet verified, so it is wiped before the
  // refusal.
  if (EVP_DecryptFinal_ex(ctx.get(), o + total, &len) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return auth_failed();
  }
  out.resize(total + static_cast<std::size_t>(len));
  return out;
}

// Not virtual itself: it calls the virtual overload, so each class writes its own data under the
// process's key.
pellix::Result<std::string> Credential::Marshal() const { return Marshal(ProcessKey()); }

pellix::Result<AuthProviderSpec> ClientSecretCredential::ToAuthProvider(std::string_view tenant_id,
                                                                        std::string_view client_id) const {
  AuthProviderSpec spec;
  spec.kind = kCredentialClientSecret;
  spec.tenant_id = std::string(tenant_id);
  spec.client_id = std::string(client_id);
  spec.secret = data.secret;
  return spec;
}

pellix::Result<std::string> ClientSecretCredential::Marshal(const SealingKey& key) const {
  return WriteEnvelope(cred_type, data, key);
}

pellix::Result<ClientSecretCredential> ClientSecretCredential::Unmarshal(std::string_view text, const SealingKey& key) {
  PX_ASSIGN_OR_RETURN(Envelope env, ReadEnvelope(text));
  PX_ASSIGN_OR_RETURN(ClientSecretData data, ReadData<ClientSecretData>(env, key));
  ClientSecretCredential c(std::move(data));
  // Keeps the stored type text, which Marshal writes back; Type() answers with the class's
  // constant regardless.
  c.cred_type = env.type;
  return c;
}

pellix::Result<AuthProviderSpec> CertificateCredential::ToAuthProvider(std::string_view tenant_id,
                                                                       std::string_view client_id) const {
  // The BIO reads the PEM text in place without copying it, so data must stay unchanged until the
  // BIO is freed.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(data.private_key_pem.data(),
                                                                static_cast<int>(data.private_key_pem.size())),
                                                &BIO_free);
  if (!bio) return pellix::Failf("decode PEM block: {}", OpenSSLError());
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long der_len = 0;
  // The first PEM block, whatever its type.
  if (PEM_read_bio(bio.get(), &name, &header, &der, &der_len) != 1) {
    // The reader's queued errors are dropped because a fixed message replaces them.
    ERR_clear_error();
    return pellix::Failf("decode PEM block: no PEM data found");
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  // d2i_PrivateKey moves the pointer it is given, so a second one is used and der still marks the
  // start for wiping and freeing.
  const unsigned char* p = der;
  EVP_PKEY* pkey = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, der_len);
  // Done before the null check so that the decoded key bytes are wiped and freed on failure too.
  OPENSSL_cleanse(der, static_cast<std::size_t>(der_len));
  OPENSSL_free(der);
  if (pkey == nullptr) return pellix::Failf("parse private key: {}", OpenSSLError());
  AuthProviderSpec spec;
  spec.kind = kCredentialCertificate;
  spec.tenant_id = std::string(tenant_id);
  spec.client_id = std::string(client_id);
  // The spec shares ownership: the key is freed when its last copy goes.
  spec.private_key = std::shared_ptr<EVP_PKEY>(pkey, &EVP_PKEY_free);
  spec.certificate_der = data.certificate_der;
  return spec;
}

pellix::Result<std::string> CertificateCredential::Marshal(const SealingKey& key) const {
  return WriteEnvelope(cred_type, data, key);
}

pellix::Result<CertificateCredential> CertificateCredential::Unmarshal(std::string_view text, const SealingKey& key) {
  PX_ASSIGN_OR_RETURN(Envelope env, ReadEnvelope(text));
  PX_ASSIGN_OR_RETURN(CertificateData data, ReadData<CertificateData>(env, key));
  CertificateCredential c(std::move(data));
  c.cred_type = env.type;
  return c;
}

// Reads the envelope for its type only; the chosen Unmarshal parses the same text again.
pellix::Result<std::unique_ptr<Credential>> ParseCredential(std::string_view text, const SealingKey& key) {
  auto env = ReadEnvelope(text);
  if (!env) return pellix::Fail(pellix::Wrap(env.error(), "unmarshal credential type"));
  if (env->type == kCredentialCertificate) {
    auto c = CertificateCredential::Unmarshal(text, key);
    if (!c) return pellix::Fail(pellix::Wrap(c.error(), "unmarshal certificate credential"));
    return std::make_unique<CertificateCredential>(std::move(*c));
  }
  if (env->type == kCredentialClientSecret) {
    auto c = ClientSecretCredential::Unmarshal(text, key);
    if (!c) return pellix::Fail(pellix::Wrap(c.error(), "unmarshal client secret"));
    return std::make_unique<ClientSecretCredential>(std::move(*c));
  }
  // An envelope without a type ends here as well, with nothing after the colon.
  return pellix::Fail(pellix::Error(kErrUnsupportedCredentialType, "unsupported credential type: " + env->type));
}

pellix::Result<std::unique_ptr<Credential>> ParseCredential(std::string_view text) {
  return ParseCredential(text, ProcessKey());
}

}  // namespace tavix::m365backup
