#include "brevane/internal/adoption/certs/certs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>

#include <fmt/format.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "pellix/archive/archive.h"
#include "pellix/fileio/fd.h"
#include "pellix/fileio/fileio.h"

namespace brevane::internal::adoption::certs {
namespace {

namespace fs = std::filesystem;

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

pellix::Error SslError(std::string_view what) {
  char buf[256] = "unknown";
  if (unsigned long e = ERR_get_error(); e != 0) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return pellix::Errorf("{}: {}", what, buf);
}

struct Parent {
  Cert cert{nullptr, X509_free};
  Pkey key{nullptr, EVP_PKEY_free};
};

pellix::Status WriteFile(const std::string& path, std::string_view data, mode_t mode, int flags) {
  pellix::fileio::UniqueFd fd(::open(path.c_str(), flags | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) return pellix::Fail(pellix::Errorf("open {}: {}", path, std::strerror(errno)));
  PX_TRY(pellix::fileio::WriteAll(fd.get(), data));
  if (::close(fd.Release()) != 0) return pellix::Fail(pellix::Errorf("close {}: {}", path, std::strerror(errno)));
  return pellix::Ok();
}

pellix::Result<Parent> ReadParent(const std::string& cert_path, const std::string& key_path) {
  struct stat st {};
  if (::stat(cert_path.c_str(), &st) != 0) return pellix::Fail(pellix::Error(kParentCertNotFound));
  if (::stat(key_path.c_str(), &st) != 0) return pellix::Fail(pellix::Error(kParentKeyNotFound));
  PX_ASSIGN_OR_RETURN(auto cert_pem, pellix::fileio::ReadFile(cert_path));
  PX_ASSIGN_OR_RETURN(auto key_pem, pellix::fileio::ReadFile(key_path));
  Parent p;
  Bio cb(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())), BIO_free);
  p.cert.reset(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  if (!p.cert) return pellix::Fail(SslError(fmt::format("parent certificate {}: no PEM certificate", cert_path)));
  Bio kb(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())), BIO_free);
  p.key.reset(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
  if (!p.key || EVP_PKEY_get_base_id(p.key.get()) != EVP_PKEY_RSA) {
    return pellix::Fail(SslError(fmt::format("parent key {}: no PEM RSA private key", key_path)));
  }
  return p;
}

// A positive random 20-byte serial (the top bit clear), so no two certificates made in the
// same second, or by two consoles, share one.
pellix::Status SetRandomSerial(X509* cert) {
  unsigned char bytes[20];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return pellix::Fail(SslError("reading serial"));
  bytes[0] &= 0x7f;
  if (bytes[0] == 0) bytes[0] = 0x01;  // keeps all 20 bytes in the encoding
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_bin2bn(bytes, sizeof bytes, nullptr), BN_free);
  if (!bn || BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) == nullptr) {
    return pellix::Fail(SslError("setting serial"));
  }
  return pellix::Ok();
}

pellix::Status CreateChild(const Parent& parent, const std::string& cert_path, const std::string& key_path,
                           const std::string& common_name) {
  Pkey key(EVP_RSA_gen(2048), EVP_PKEY_free);
  if (!key) return pellix::Fail(SslError("generating key"));
  Cert cert(X509_new(), X509_free);
  const std::time_t now = std::time(nullptr);
  X509_set_version(cert.get(), 2);
  PX_TRY(SetRandomSerial(cert.get()));
  X509_NAME* subject = X509_get_subject_name(cert.get());
  if (!common_name.empty()) {
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.data()),
                               static_cast<int>(common_name.size()), -1, 0);
  }
  X509_set_issuer_name(cert.get(), X509_get_subject_name(parent.cert.get()));
  std::tm tm{};
  gmtime_r(&now, &tm);
  tm.tm_year += 10;  // ten calendar years later
  ASN1_TIME_set(X509_getm_notBefore(cert.get()), now);
  ASN1_TIME_set(X509_getm_notAfter(cert.get()), timegm(&tm));
  X509_set_pubkey(cert.get(), key.get());
  if (X509_sign(cert.get(), parent.key.get(), EVP_sha256()) == 0) return pellix::Fail(SslError("signing certificate"));

  Bio cert_out(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(cert_out.get(), cert.get());
  char* data = nullptr;
  long len = BIO_get_mem_data(cert_out.get(), &data);
  PX_TRY(WriteFile(cert_path, std::string_view(data, static_cast<std::size_t>(len)), 0666, O_RDWR));

  // PKCS #1 ("RSA PRIVATE KEY").
  std::unique_ptr<OSSL_ENCODER_CTX, decltype(&OSSL_ENCODER_CTX_free)> enc(
      OSSL_ENCODER_CTX_new_for_pkey(key.get(), EVP_PKEY_KEYPAIR, "PEM", "type-specific", nullptr), OSSL_ENCODER_CTX_free);
  unsigned char* kdata = nullptr;
  std::size_t klen = 0;
  if (!enc || OSSL_ENCODER_to_data(enc.get(), &kdata, &klen) != 1) return pellix::Fail(SslError("encoding key"));
  std::string pem(reinterpret_cast<char*>(kdata), klen);
  OPENSSL_free(kdata);
  return WriteFile(key_path, pem, 0600, O_WRONLY);
}

// Keeps the hardware address's characters that are safe in a file name.
std::string SafePrefix(const std::string& mac) {
  std::string out;
  for (char c : mac) out += (std::isalnum(static_cast<unsigned char>(c)) || c == ':' || c == '-' || c == '.') ? c : '_';
  return out.substr(0, 64);
}

}  // namespace

pellix::Status GenCerts(const std::string& cert_path, const std::string& key_path, const std::string& common_name,
                        const std::string& base) {
  auto parent = ReadParent(cert_path, key_path);
  if (!parent) return pellix::Fail(pellix::Wrap(std::move(parent).error(), "parent keypair"));
  std::error_code ec;
  fs::create_directories(fs::path(base) / "ssl" / "certs", ec);
  if (ec) return pellix::Fail(pellix::Errorf("creating certs dir in temp dir: {}", ec.message()));
  fs::create_directories(fs::path(base) / "ssl" / "private", ec);
  if (ec) return pellix::Fail(pellix::Errorf("creating key dir in temp dir: {}", ec.message()));
  const std::string certs = base + "/ssl/certs/", keys = base + "/ssl/private/";
  if (auto st = CreateChild(*parent, certs + "mqtt_brk.crt", keys + "mqtt_brk.key", ""); !st) {
    return pellix::Fail(pellix::Wrap(std::move(st).error(), "creating broker keypair"));
  }
  if (auto st = CreateChild(*parent, certs + "mqtt_ext.crt", keys + "mqtt_ext.key", common_name); !st) {
    return pellix::Fail(pellix::Wrap(std::move(st).error(), "creating ext keypai"));
  }
  struct stat st {};
  if (::stat(cert_path.c_str(), &st) != 0) return pellix::Fail(pellix::Errorf("stat {}: {}", cert_path, std::strerror(errno)));
  if (auto w = pellix::fileio::CopyFile(cert_path, certs + "mqtt_ca.crt", st.st_mode & 07777); !w) {
    return pellix::Fail(pellix::Wrap(std::move(w).error(), "creating mqtt_ca.crt copy"));
  }
  return pellix::Ok();
}

std::error_code RemoveAll(const std::string& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  return ec;
}

pellix::Result<std::string> BuildArchive(const std::string& cert_path, const std::string& key_path, const std::string& mac,
                                         const std::function<void(const std::string&)>& cleanup_failed,
                                         const RemoveDir& remove) {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + SafePrefix(mac) + "XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) {
    return pellix::Fail(pellix::Errorf("Failed to create temp dir for certificate: {}", std::strerror(errno)));
  }
  struct Cleanup {
    const std::string& dir;
    const std::function<void(const std::string&)>& failed;
    const RemoveDir& remove;
    ~Cleanup() {
      const std::error_code ec = remove ? remove(dir) : RemoveAll(dir);
      if (ec && failed) failed(fmt::format("error clearing tmp folder: {}", ec.message()));
    }
  } cleanup{templ, cleanup_failed, remove};
  const std::string etc = templ + "/etc";
  if (auto st = GenCerts(cert_path, key_path, mac, etc); !st) {
    return pellix::Fail(pellix::Wrap(std::move(st).error(), "generating certs for mqtt device"));
  }
  const std::string tgz = templ + "/tls-cert.tgz";
  if (auto st = pellix::archive::Tar(tgz, etc, pellix::archive::GzipWriter()); !st) {
    return pellix::Fail(pellix::Wrap(std::move(st).error(), "creating tgz file"));
  }
  auto bytes = pellix::fileio::ReadFile(tgz);
  if (!bytes) return pellix::Fail(pellix::Wrap(std::move(bytes).error(), "reading tgz file"));
  return bytes;
}

}  // namespace brevane::internal::adoption::certs
