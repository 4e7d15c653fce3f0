#include "brevane/internal/adoption/certs/certs.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pellix/testing/matchers.h"
#include "pellix/testing/temp_dir.h"

namespace brevane::internal::adoption::certs {
namespace {

namespace fs = std::filesystem;
using pellix::testing::IsOk;

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Subject(const fs::path& p) {
  const std::string pem = Read(p);
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* c = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  if (c == nullptr) return "<none>";
  char buf[256];
  X509_NAME_oneline(X509_get_subject_name(c), buf, sizeof buf);
  char issuer[256];
  X509_NAME_oneline(X509_get_issuer_name(c), issuer, sizeof issuer);
  X509_free(c);
  return std::string(buf) + " by " + issuer;
}

class CertsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cert_ = (dir_ / "parent.crt").string();
    key_ = (dir_ / "parent.key").string();
    ASSERT_EQ(std::system(("openssl genrsa -traditional -out " + key_ + " 2048 >/dev/null 2>&1 && openssl req -new -x509 -key " +
                           key_ + " -subj /CN=parent -days 2 -out " + cert_ + " >/dev/null 2>&1")
                              .c_str()),
              0);
    fs::create_directories(dir_ / "tmp");
    setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
  }
  void TearDown() override { unsetenv("TMPDIR"); }
  pellix::testing::TempDir dir_;
  std::string cert_, key_;
};

TEST_F(CertsTest, WritesSignedPairsAndTheParentCopy) {
  const std::string base = (dir_ / "etc").string();
  ASSERT_THAT(GenCerts(cert_, key_, "aa:bb:cc:dd:ee:ff", base), IsOk());
  EXPECT_EQ(Subject(fs::path(base) / "ssl/certs/mqtt_ext.crt"), "/CN=aa:bb:cc:dd:ee:ff by /CN=parent");
  EXPECT_EQ(Subject(fs::path(base) / "ssl/certs/mqtt_brk.crt"), " by /CN=parent");
  EXPECT_TRUE(Read(fs::path(base) / "ssl/certs/mqtt_ca.crt") == Read(cert_));
  for (const char* k : {"ssl/private/mqtt_brk.key", "ssl/private/mqtt_ext.key"}) {
    struct stat st {};
    ASSERT_EQ(::stat((fs::path(base) / k).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << k;
    EXPECT_EQ(Read(fs::path(base) / k).rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u) << k;
  }
}

// The serial of a certificate file, as a hexadecimal text ("" when unreadable).
std::string Serial(const fs::path& p) {
  const std::string pem = Read(p);
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* c = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  if (c == nullptr) return "";
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get_serialNumber(c), nullptr);
  std::string out;
  if (bn != nullptr && !BN_is_negative(bn)) {
    char* hex = BN_bn2hex(bn);
    out = hex;
    OPENSSL_free(hex);
  }
  BN_free(bn);
  X509_free(c);
  return out;
}

// Two certificates made in the same second never share a serial: each is a positive
// 20-byte random number.
TEST_F(CertsTest, SerialsArePositiveRandomTwentyByteNumbers) {
  std::set<std::string> seen;
  for (int i = 0; i < 2; ++i) {
    const fs::path base = dir_ / ("etc" + std::to_string(i));
    ASSERT_THAT(GenCerts(cert_, key_, "aa:bb:cc:dd:ee:ff", base.string()), IsOk());
    for (const char* crt : {"ssl/certs/mqtt_ext.crt", "ssl/certs/mqtt_brk.crt"}) {
      const std::string serial = Serial(base / crt);
      SCOPED_TRACE(std::string(crt) + " " + serial);
      ASSERT_EQ(serial.size(), 40u);  // 20 bytes, the first not zero
      EXPECT_LT(std::stoi(serial.substr(0, 1), nullptr, 16), 8);  // the top bit clear
      EXPECT_TRUE(seen.insert(serial).second);
    }
  }
}

TEST_F(CertsTest, ArchiveHoldsTheTreeAndNothingStaysBehind) {
  auto tgz = BuildArchive(cert_, key_, "aa:bb:cc:dd:ee:ff");
  ASSERT_THAT(tgz, IsOk());
  archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  ASSERT_EQ(archive_read_open_memory(a, tgz->data(), tgz->size()), ARCHIVE_OK);
  std::vector<std::string> names;
  archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) names.emplace_back(archive_entry_pathname(e));
  archive_read_free(a);
  EXPECT_THAT(names, ::testing::ElementsAre("etc/", "etc/ssl/", "etc/ssl/certs/", "etc/ssl/certs/mqtt_brk.crt",
                                            "etc/ssl/certs/mqtt_ca.crt", "etc/ssl/certs/mqtt_ext.crt", "etc/ssl/private/",
                                            "etc/ssl/private/mqtt_brk.key", "etc/ssl/private/mqtt_ext.key"));
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

TEST_F(CertsTest, MissingParentFailsWithoutLeftovers) {
  auto missing = BuildArchive((dir_ / "nosuch.crt").string(), key_, "aa:bb:cc:dd:ee:ff");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(pellix::Is(missing.error(), kParentCertNotFound));
  EXPECT_EQ(missing.error().message(), "generating certs for mqtt device: parent keypair: parent cert not found");
  auto no_key = BuildArchive(cert_, (dir_ / "nosuch.key").string(), "m");
  EXPECT_TRUE(pellix::Is(no_key.error(), kParentKeyNotFound));
  // A file with no PEM block.
  std::ofstream(dir_ / "empty.crt") << "nothing here";
  EXPECT_FALSE(BuildArchive((dir_ / "empty.crt").string(), key_, "m"));
  // A hardware address with a path separator stays inside the temporary folder.
  ASSERT_THAT(BuildArchive(cert_, key_, "../../x"), IsOk());
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
  EXPECT_FALSE(fs::exists(dir_ / "x"));
}

// A temporary folder that cannot be removed is reported, and changes no result.
TEST_F(CertsTest, AFolderThatCannotBeRemovedIsReported) {
  std::vector<std::string> heard;
  auto record = [&](const std::string& why) { heard.push_back(why); };
  auto refuse = [](const std::string& dir) {
    (void)RemoveAll(dir);
    return std::make_error_code(std::errc::device_or_resource_busy);
  };
  auto tgz = BuildArchive(cert_, key_, "aa:bb:cc:dd:ee:ff", record, refuse);
  ASSERT_THAT(tgz, IsOk());
  EXPECT_FALSE(tgz->empty());
  auto missing = BuildArchive((dir_ / "nosuch.crt").string(), key_, "aa:bb:cc:dd:ee:ff", record, refuse);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(pellix::Is(missing.error(), kParentCertNotFound));
  const std::string want = "error clearing tmp folder: " + std::make_error_code(std::errc::device_or_resource_busy).message();
  EXPECT_THAT(heard, ::testing::ElementsAre(want, want));
  // A folder removed as usual is not reported.
  heard.clear();
  ASSERT_THAT(BuildArchive(cert_, key_, "aa:bb:cc:dd:ee:ff", record), IsOk());
  EXPECT_TRUE(heard.empty());
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

}  // namespace
}  // namespace brevane::internal::adoption::certs
