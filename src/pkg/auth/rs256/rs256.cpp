/*
 * Issues and checks RS256 tokens, and creates the key files they need. CreateToken serializes
 * header and claims, signs that text with the private key and appends the signature; CheckToken
 * takes the same three parts apart and verifies them with the public key before it looks at the
 * claims. NewRS256AuthService loads both keys and refuses a pair that does not match.
 * EnsureKeyPair is the step to run before it when the files may not exist yet; it writes the
 * private key first and derives the public one from it, so processes starting together end up with
 * one pair.
 */
#include "pkg/auth/rs256/rs256.h"

#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "pellix/fileio/fileio.h"

namespace tavix::auth::rs256 {
namespace {

using pellix::Error;
using pellix::Fail;
using pellix::Result;

constexpr std::string_view kAlgorithm = "RS256";

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Takes the oldest error in the thread's OpenSSL queue and drops the rest, so they cannot show up
// in a later, unrelated message. An empty queue is reported as no key found.
std::string OpenSSLError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "no key found";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

Result<Pkey> ParsePublicKey(const std::string& pem) {
  EVP_PKEY* key = nullptr;
  // A public-key block or a PKCS#1 block.
  OSSL_DECODER_CTX* dctx =
      OSSL_DECODER_CTX_new_for_pkey(&key, "PEM", nullptr, "RSA", OSSL_KEYMGMT_SELECT_PUBLIC_KEY, nullptr, nullptr);
  // Failures are not reported here: `key` simply stays null, and the text is then tried as a
  // certificate.
  if (dctx != nullptr) {
    const auto* data = reinterpret_cast<const unsigned char*>(pem.data());
    std::size_t len = pem.size();
    OSSL_DECODER_from_data(dctx, &data, &len);
    OSSL_DECODER_CTX_free(dctx);
  }
  if (key == nullptr) {
    // A certificate.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      key = X509_get_pubkey(cert);
      X509_free(cert);
    }
    BIO_free(bio);
  }
  Pkey out(key);
  if (!out) return Fail(Error(OpenSSLError()));
  // A certificate that parsed still leaves the errors of the first attempt in the queue.
  ERR_clear_error();
  // The decoder was asked for RSA only, but a certificate can carry another kind of key.
  if (!EVP_PKEY_is_a(out.get(), "RSA")) return Fail(Error("key is not an RSA key"));
  return out;
}

Result<Pkey> ParsePrivateKey(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  // An empty passphrase callback: an encrypted key fails instead of prompting.
  Pkey key(PEM_read_bio_PrivateKey(bio, nullptr, [](char*, int, int, void*) { return 0; }, nullptr));
  BIO_free(bio);
  if (!key) return Fail(Error(OpenSSLError()));
  if (!EVP_PKEY_is_a(key.get(), "RSA")) return Fail(Error("key is not an RSA key"));
  return key;
}

// Base64 with the URL alphabet and no padding. One byte 'M' (77) gives 77 >> 2 = 19, 'T', and then
// its low two bits followed by zeros, 16, 'Q': "TQ".
std::string Base64URL(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as `i + 2 < size` because `size - 2` would wrap around for inputs shorter than two
  // bytes.
  for (; i + 2 < in.size(); i += 3) {
    const std::uint32_t v = static_cast<std::uint8_t>(in[i]) << 16 | static_cast<std::uint8_t>(in[i + 1]) << 8 |
                            static_cast<std::uint8_t>(in[i + 2]);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  if (const std::size_t rest = in.size() - i; rest > 0) {
    std::uint32_t v = static_cast<std::uint8_t>(in[i]) << 16;
    if (rest == 2) v |= static_cast<std::uint8_t>(in[i + 1]) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    if (rest == 2) out += kAlphabet[v >> 6 & 63];
  }
  return out;
}

// The reverse of Base64URL, and strict: padding, white space and the '+' and '/' of plain Base64
// are refused.
std::optional<std::string> DecodeBase64URL(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  // A single leftover character holds six bits, too few for a byte.
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = value(c);
    if (v < 0) return std::nullopt;
    // Older bits are left to fall off the top of `acc`; only the lowest `bits` bits still count.
    // For "TQ" it becomes 19 * 64 + 16 = 1232 with 12 bits, which gives the byte 1232 >> 4 = 77
    // and leaves four zero bits. "TR" would leave a 1 there and is refused below.
    acc = acc << 6 | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xff);
    }
  }
  // Leftover bits must be zero (one spelling per value).
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// The name of the first claim holding a number JSON cannot write (infinity, not a number:
// a reader takes 1e999 as infinity, and the writer's "Infinity" is no JSON), if any.
std::optional<std::string> NonFiniteClaim(const Claims& claims) {
  for (const auto& [name, value] : claims) {
    // Nested arrays and objects are walked with a stack of pointers into `claims` instead of
    // recursion. The name returned is the outermost one: an infinity inside {"a": {"b": [...]}} is
    // reported as "a".
    std::vector<const boost::json::value*> todo{&value};
    while (!todo.empty()) {
      const boost::json::value* v = todo.back();
      todo.pop_back();
      if (v->is_double() && !std::isfinite(v->get_double())) return std::string(name);
      if (v->is_array()) {
        for (const auto& e : v->get_array()) todo.push_back(&e);
      } else if (v->is_object()) {
        for (const auto& m : v->get_object()) todo.push_back(&m.value());
      }
    }
  }
  return std::nullopt;
}

// Gives nullopt for bad Base64, for bad JSON and for JSON that is not an object, such as a bare
// array.
std::optional<boost::json::object> DecodeSegment(std::string_view segment) {
  auto raw = DecodeBase64URL(segment);
  if (!raw) return std::nullopt;
  boost::system::error_code ec;
  auto v = boost::json::parse(*raw, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.as_object());
}

// Views into the token given to Split, valid only as long as its text is.
struct Parts {
  std::string_view header, payload, signature;
};

// Accepts exactly two dots. Parts may be empty at this point; an empty header or payload fails in
// DecodeSegment.
std::optional<Parts> Split(std::string_view token) {
  const auto a = token.find('.');
  if (a == std::string_view::npos) return std::nullopt;
  const auto b = token.find('.', a + 1);
  if (b == std::string_view::npos || token.find('.', b + 1) != std::string_view::npos) return std::nullopt;
  return Parts{token.substr(0, a), token.substr(a + 1, b - a - 1), token.substr(b + 1)};
}

// A numeric claim as whole seconds.
std::optional<std::int64_t> Seconds(const boost::json::value& v) {
  if (v.is_int64()) return v.as_int64();
  // Values above the signed range saturate instead of turning negative, which would make a far-off
  // expiry look long past.
  if (v.is_uint64()) return static_cast<std::int64_t>(std::min<std::uint64_t>(v.as_uint64(), INT64_MAX));
  if (v.is_double()) {
    // Out of range a cast is undefined: a far-off time saturates instead.
    const double d = v.as_double();
    // As a double this constant is 2^63, the first value that no longer fits, hence `>=`. Infinity
    // ends here too, and fractions below are cut towards zero: 1.9 becomes 1.
    if (d >= 9223372036854775807.0) return INT64_MAX;
    if (d <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

// Callers can match kInvalidToken whatever the cause; only the text differs.
Error Invalid(std::string_view cause) { return Error(kInvalidToken, fmt::format("invalid token: {}", cause)); }

// The methods change no member, and Sign and Verify make an OpenSSL context of their own for each
// call.
class RS256AuthService final : public Service {
 public:
  RS256AuthService(std::string issuer, Pkey pub, Pkey priv, WallClock clock)
      : issuer_(std::move(issuer)), public_key_(std::move(pub)), private_key_(std::move(priv)), clock_(std::move(clock)) {}

  Result<Claims> CheckToken(std::string_view token) const override {
    auto parts = Split(token);
    if (!parts) return Fail(Invalid("token is malformed"));
    auto header = DecodeSegment(parts->header);
    if (!header) return Fail(Invalid("token is malformed: bad header"));
    const auto* alg = header->if_contains("alg");
    const std::string alg_name = alg != nullptr && alg->is_string() ? std::string(alg->as_string()) : "";
    // The algorithm is fixed here and not chosen by the token: one that names "none" or an HMAC
    // method is refused before its signature is looked at.
    if (alg_name != kAlgorithm) return Fail(Invalid(fmt::format("unexpected signing method: {}", alg_name)));
    auto signature = DecodeBase64URL(parts->signature);
    // The signature covers the encoded text as received, so that is what gets verified; decoding
    // and encoding again could give other bytes. For "aaa.bb.c" it is the first 3 + 1 + 2 = 6
    // characters, "aaa.bb".
    const std::string_view signed_part = token.substr(0, parts->header.size() + 1 + parts->payload.size());
    if (!signature || !Verify(signed_part, *signature)) return Fail(Invalid("signature is invalid"));
    // Claims are decoded only after the signature has held.
    auto claims = DecodeSegment(parts->payload);
    if (!claims) return Fail(Invalid("token is malformed: bad claims"));

    const auto* iss = claims->if_contains("iss");
    if (iss == nullptr || !iss->is_string() || iss->as_string() != issuer_) {
      return Fail(Invalid("token has invalid issuer"));
    }
    const std::int64_t now = Now();
    const auto* exp = claims->if_contains("exp");
    const auto exp_s = exp != nullptr ? Seconds(*exp) : std::nullopt;
    // An expiry is required: a missing or non-numeric one makes the token invalid, not expired.
    if (!exp_s) return Fail(Invalid("token has no valid expiry"));
    // The expiry second itself still counts: with exp 100 the token passes at 100 and is expired
    // at 101.
    if (now > *exp_s) return Fail(kTokenExpired);
    // Optional, but when present it has to be a number. There is no leeway for clocks that differ:
    // a token is refused even one second early.
    if (const auto* nbf = claims->if_contains("nbf")) {
      const auto nbf_s = Seconds(*nbf);
      if (!nbf_s) return Fail(Invalid("token has an invalid not-before time"));
      if (now < *nbf_s) return Fail(Invalid("token is not valid yet"));
    }
    return std::move(*claims);
  }

  Result<std::string> CreateToken(std::string_view subject, std::chrono::seconds ttl,
                                  const Claims& extra) const override {
    if (subject.empty()) return Fail(Error("missing subject"));
    // Only the extra claims need this check, since the standard ones are strings and whole
    // numbers.
    if (auto bad = NonFiniteClaim(extra)) return pellix::Failf("claim {:?} is not a finite number", *bad);
    // Read once, so the three times agree: at 1000 with a ttl of 60 s, iat and nbf are 1000 and
    // exp is 1060. A negative ttl gives a token that has already expired.
    const std::int64_t now = Now();
    Claims claims{{"jti", boost::uuids::to_string(boost::uuids::random_generator()())},
                  {"iat", now},
                  {"nbf", now},
                  {"exp", now + ttl.count()},
                  {"iss", issuer_},
                  {"sub", subject}};
    // Extra claims win even over `iss` and `exp`. A token given another issuer this way is signed
    // all the same, but CheckToken of this service refuses it.
    for (const auto& [k, v] : extra) claims[k] = v;
    const boost::json::object header{{"alg", kAlgorithm}, {"typ", "JWT"}};
    std::string token = Base64URL(boost::json::serialize(header)) + "." + Base64URL(boost::json::serialize(claims));
    // Signs exactly the text that stays in the token, before the second dot is added.
    PX_ASSIGN_OR_RETURN(const std::string signature, Sign(token));
    token += '.';
    token += Base64URL(signature);
    return token;
  }

  // The claims are unverified, so they say only what the token asserts. The header has to decode
  // as well, but its algorithm is not looked at, nor is the signature part.
  std::optional<Claims> ParseToken(std::string_view token) const override {
    auto parts = Split(token);
    if (!parts || !DecodeSegment(parts->header)) return std::nullopt;
    return DecodeSegment(parts->payload);
  }

 private:
  Result<std::string> Sign(std::string_view data) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t len = 0;
    std::string sig;
    // The first EVP_DigestSign call, with a null buffer, only asks for the largest signature size;
    // the second one signs. For a 2048-bit key that is 256 bytes, or 342 characters in the token.
    bool ok = ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, private_key_.get()) == 1 &&
              EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    if (ok) {
      sig.resize(len);
      ok = EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                          reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
      // The second call sets `len` to the bytes really written.
      sig.resize(len);
    }
    EVP_MD_CTX_free(ctx);
    if (!ok) return pellix::Failf("sign token: {}", OpenSSLError());
    return sig;
  }

  bool Verify(std::string_view data, std::string_view sig) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Only a result of 1 means a match; 0 (no match) and negative values (an error) both count as
    // a failed verification.
    const bool ok =
        ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, public_key_.get()) == 1 &&
        EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                         reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    // A rejected signature can leave errors in the queue, which a later failure in Sign would
    // otherwise report as its own.
    ERR_clear_error();
    return ok;
  }

  // Whole seconds since the epoch, from the given clock or, when that is empty, the system clock.
  std::int64_t Now() const {
    const auto now = clock_ ? clock_() : std::chrono::system_clock::now();
    return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  }

  std::string issuer_;
  Pkey public_key_;
  Pkey private_key_;
  WallClock clock_;
};

}  // namespace

Result<std::unique_ptr<Service>> NewRS256AuthService(std::string issuer, const std::string& public_key_path,
                                                     const std::string& private_key_path, WallClock clock) {
  if (issuer.empty()) return Fail(Error("missing issuer"));
  auto pub_pem = pellix::fileio::ReadFile(public_key_path, 1 << 20);
  if (!pub_pem) return Fail(Wrap(pub_pem.error(), "failed to read public key file"));
  auto pub = ParsePublicKey(*pub_pem);
  if (!pub) return Fail(pellix::Wrapf(pub.error(), "failed to parse public key {}", public_key_path));
  auto priv_pem = pellix::fileio::ReadFile(private_key_path, 1 << 20);
  if (!priv_pem) return Fail(Wrap(priv_pem.error(), "failed to read private key file"));
  auto priv = ParsePrivateKey(*priv_pem);
  // Wiped before the result is checked, so the key's text does not stay in this buffer when
  // parsing fails either.
  OPENSSL_cleanse(priv_pem->data(), priv_pem->size());
  if (!priv) return Fail(pellix::Wrapf(priv.error(), "failed to parse private key {}", private_key_path));
  // A public key of another pair would verify none of the tokens signed here.
  if (EVP_PKEY_eq(pub->get(), priv->get()) != 1) {
    return pellix::Failf("public key {} does not match private key {}", public_key_path, private_key_path);
  }
  return std::make_unique<RS256AuthService>(std::move(issuer), std::move(*pub), std::move(*priv), std::move(clock));
}

namespace {

// Has three outcomes: true, false with `failure` untouched (nothing there), and false with
// `failure` set (it could not be told). With lstat a symbolic link counts as existing even when
// its target is missing.
bool Exists(const std::string& path, std::string& failure) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno != ENOENT) failure = fmt::format("{}: {}", path, std::strerror(errno));
  return false;
}

// Creates the missing folders above `path`, each 0700.
pellix::Status MakeParents(const std::string& path) {
  // Everything before the last slash: "a/b/key" gives "a/b", while "key" and "/key" give an empty
  // string and need no folder.
  std::string dir = path.substr(0, path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/'));
  if (dir.empty()) return pellix::Ok();
  std::vector<std::string> missing;
  // Climbs from the deepest folder to the first one that exists. For "/a/b/c/key" with only "/a"
  // present, `missing` holds "/a/b/c" and "/a/b", so the loop below runs backwards to create
  // parents first.
  for (std::string d = dir; !d.empty() && d != "/";) {
    struct stat st{};
    if (::stat(d.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return pellix::Failf("{}: not a folder", d);
      break;
    }
    if (errno != ENOENT) return pellix::Failf("{}: {}", d, std::strerror(errno));
    missing.push_back(d);
    auto slash = d.find_last_of('/');
    d = slash == std::string::npos ? "" : d.substr(0, slash);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is no failure: another process may have created the folder since the check.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return pellix::Failf("create {}: {}", *it, std::strerror(errno));
  }
  return pellix::Ok();
}

Result<std::string> Pem(EVP_PKEY* key, bool private_part) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return pellix::Failf("encode key: {}", OpenSSLError());
  // No cipher is given, so the private key is written unencrypted, which ParsePrivateKey needs to
  // read it back.
  const int ok = private_part ? PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr)
                              : PEM_write_bio_PUBKEY(bio, key);
  if (ok != 1) {
    BIO_free(bio);
    return pellix::Failf("encode key: {}", OpenSSLError());
  }
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  // `data` points into the BIO's own memory, so it is copied before the BIO is freed.
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

// Puts `data` at `path` unless a file is there already: written to a temporary file in the
// same folder, synced, then linked to its name, which fails rather than replaces. False
// when another writer was first.
Result<bool> CreateExclusive(const std::string& path, std::string_view data) {
  const auto slash = path.find_last_of('/');
  // "key" gives ".", "/key" gives "/" and "a/key" gives "a". The temporary file has to be in the
  // target's folder because a hard link cannot cross file systems.
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  std::string tmp = dir + "/.tmp-key-XXXXXX";
  // Replaces the X characters in `tmp` with the name it chose, which the link and unlink below
  // use.
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return pellix::Failf("create {}: {}", path, std::strerror(errno));
  pellix::Status st = pellix::Ok();
  if (::fchmod(fd, 0600) != 0) st = pellix::Failf("create {}: {}", path, std::strerror(errno));
  if (st) st = pellix::fileio::WriteAll(fd, data);
  // Synced before the link, so that after a crash the final name does not stand for a file whose
  // data never reached the disk.
  if (st && ::fsync(fd) != 0) st = pellix::Failf("sync {}: {}", path, std::strerror(errno));
  ::close(fd);
  bool made = false;
  if (st) {
    // EEXIST leaves `st` good and `made` false, which is how the caller learns that another writer
    // was first.
    if (::link(tmp.c_str(), path.c_str()) == 0) {
      made = true;
    } else if (errno != EEXIST) {
      st = pellix::Failf("create {}: {}", path, std::strerror(errno));
    }
  }
  ::unlink(tmp.c_str());
  // The temporary name has been removed on success and failure alike; a linked file lives on under
  // `path`.
  if (!st) return Fail(st.error());
  return made;
}

}  // namespace

// Returns true when this call wrote at least one of the files and false when nothing had to be
// done. A lone private key gets its public key derived again.
Result<bool> EnsureKeyPair(const std::string& public_key_path, const std::string& private_key_path) {
  if (public_key_path.empty() || private_key_path.empty()) return Fail(Error("missing key file path"));
  // With one path for both, the public key would find the private key's file in its place and
  // never be written.
  if (public_key_path == private_key_path) return Fail(Error("the public and the private key need two files"));
  std::string failure;
  // The public key is looked for first. Since the private one is written first, a process creating
  // the pair at this moment cannot make it look as if only the public key existed.
  const bool have_public = Exists(public_key_path, failure);
  if (!failure.empty()) return Fail(Error(failure));
  const bool have_private = Exists(private_key_path, failure);
  if (!failure.empty()) return Fail(Error(failure));
  if (have_public && have_private) return false;
  // The private key cannot be recovered from the public one, and a new one would not match the
  // public key already there.
  if (have_public) return pellix::Failf("private key file {} is missing beside its public key {}", private_key_path, public_key_path);
  bool made = false;
  if (!have_private) {
    Pkey fresh(EVP_RSA_gen(2048));
    if (!fresh) return pellix::Failf("generate key: {}", OpenSSLError());
    PX_TRY(MakeParents(private_key_path));
    PX_ASSIGN_OR_RETURN(auto priv, Pem(fresh.get(), true));
    auto created = CreateExclusive(private_key_path, priv);
    // Wiped before the result is looked at, so a failed write clears it too.
    OPENSSL_cleanse(priv.data(), priv.size());
    if (!created) return Fail(pellix::Wrapf(created.error(), "write private key {}", private_key_path));
    // False when another process won the race; `fresh` is then dropped and the key on disk is
    // used.
    made = *created;
  }
  // The public key is derived from the private key on disk, which another process
  // starting at the same time may have written first.
  auto pem = pellix::fileio::ReadFile(private_key_path, 1 << 20);
  if (!pem) return Fail(Wrap(pem.error(), "failed to read private key file"));
  auto key = ParsePrivateKey(*pem);
  OPENSSL_cleanse(pem->data(), pem->size());
  if (!key) return Fail(pellix::Wrapf(key.error(), "failed to parse private key {}", private_key_path));
  PX_TRY(MakeParents(public_key_path));
  // Only the public half is encoded, although `key` holds the private key.
  PX_ASSIGN_OR_RETURN(auto pub, Pem(key->get(), false));
  auto created = CreateExclusive(public_key_path, pub);
  if (!created) return Fail(pellix::Wrapf(created.error(), "write public key {}", public_key_path));
  return made || *created;
}

}  // namespace tavix::auth::rs256
