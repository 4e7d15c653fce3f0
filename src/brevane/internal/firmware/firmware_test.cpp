#include "brevane/internal/firmware/firmware.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <atomic>
#include <functional>
#include <vector>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "brevane/internal/tavcore/fake/fake.h"
#include "pellix/http/httptest/httptest.h"
#include "pellix/testing/matchers.h"
#include "pellix/testing/self_signed.h"
#include "pellix/testing/temp_dir.h"
#include "sim/fwservices/services.h"

namespace brevane::internal::firmware {
namespace {

namespace fw = brevane::firmware;
namespace fs = std::filesystem;
using pellix::testing::ErrorIs;
using pellix::testing::IsOk;
using pellix::testing::TempDir;
using ::testing::Contains;
using ::testing::Pair;

// The expected digest is computed with OpenSSL directly, so it does not depend on the manager's
// own hashing. A SHA-256 digest of 32 bytes becomes 44 base64 characters.
std::string Base64Sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  // EVP_EncodeBlock writes a terminating NUL after the text, so it needs 45 bytes here; 64 leaves
  // room. Its return value excludes the NUL, and the resize to it cuts off the NUL and the unused
  // tail.
  std::string out(64, '\0');
  out.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), md, static_cast<int>(len))));
  return out;
}

// Returns an empty string when the file cannot be opened, so a check against an empty image has to
// test existence separately.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Holds the service, the fake core, the clock and the manager for one test. The manager is built
// but not subscribed in SetUp, so each test picks the section it starts with.
class FirmwareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cert_ = (dir_ / "cert.pem").string();
    key_ = (dir_ / "key.pem").string();
    // The certificate has to exist before the service starts with it. It is self-signed, so the
    // same file also serves as the CA bundle in Section.
    ASSERT_TRUE(pellix::testing::MakeSelfSignedCert(key_, cert_));
    ASSERT_THAT(services_.Start(0, cert_, key_), IsOk());
    fs::create_directories(dir_ / "fw");
    services_.AddFile("camera", "cam-2.4.1.bin", image_);
    // Under the default constraint ">= 2.1.0, < 3" the expected choice is r2: 3.1.0 is newer but
    // above the range, "not-a-version" has to be skipped without failing the lookup, and 2.4.0 is
    // older than 2.4.1. Only r2's file has bytes at the service at this point.
    services_.AddRelease({.id = "r3", .product = "camera", .platform = "cam", .version = "3.1.0", .file = "cam-3.1.0.bin",
                          .created = "2026-12-03T00:00:00Z"});
    services_.AddRelease({.id = "bad", .product = "camera", .platform = "cam", .version = "not-a-version",
                          .file = "x.bin", .created = "2026-12-02T12:00:00Z"});
    services_.AddRelease({.id = "r2", .product = "camera", .platform = "cam", .version = "2.4.1", .file = "cam-2.4.1.bin",
                          .created = "2026-12-02T00:00:00Z"});
    services_.AddRelease({.id = "r1", .product = "camera", .platform = "cam", .version = "2.4.0", .file = "cam-2.4.0.bin",
                          .created = "2026-12-01T00:00:00Z"});
    // The callbacks capture the fixture and read its fields at each call, so a test can change
    // now_ or before_query_ after the manager is built. The fixture must therefore outlive the
    // manager.
    manager_ = New(core_, pellix::logger::Discard(),
                   Options{.now = [this] { return now_; },
                           .hosts = [] {
                             return pellix::Result<std::vector<network::HostNet>>(
                                 std::vector<network::HostNet>{{.address = "192.168.1.20"}});
                           },
                           .before_query = [this](const std::string& sku, const std::function<std::size_t()>& waiting) {
                             // Counted before the test's hook runs, so an attempt is included
                             // while it is still held, and also when the service cannot be
                             // reached.
                             ++queries_started_;
                             if (before_query_) before_query_(sku, waiting);
                           }});
  }

  // Both hosts point at the one running service, so services_ must have been started before this
  // reads its port. The model "cam-pro" and the product "camera" differ on purpose of the checks:
  // a mix-up of the two would show in folder names and query filters.
  boost::json::value Section(std::string_view constraint = ">= 2.1.0, < 3") const {
    return boost::json::object{
        {"dir", (dir_ / "fw").string()},
        {"queryHost", fmt::format("127.0.0.1:{}", services_.port())},
        {"downloadHost", fmt::format("127.0.0.1:{}", services_.port())},
        {"caFile", cert_},
        {"sku", boost::json::object{{"cam-pro", boost::json::object{{"product", "camera"}, {"platform", "cam"},
                                                                     {"constraint", constraint}}}}}};
  }

  // Passing nullopt stands for a manifest without a firmware section. The port 443 given here is
  // the one that appears in upgrade addresses.
  void Subscribe(std::optional<boost::json::value> section) {
    manager_->Subscribe({.name = "tavix-drive", .version = "1.0.0", .public_port = 443, .firmware = std::move(section)});
  }

  // Goes straight to RetrieveFWFile with a recorder, so no router or listening server takes part;
  // the remote address is that of a made-up device.
  pellix::Status Serve(const std::string& sku, const std::string& name, pellix::http::httptest::ResponseRecorder& w) {
    auto req = pellix::http::httptest::NewRequest("GET", "/fw/" + name);
    req.remote_addr = "192.168.1.50:40000";
    req.remote_ip = "192.168.1.50";
    return manager_->RetrieveFWFile(w, req, sku, name);
  }

  TempDir dir_;
  std::string cert_, key_;
  // 200,014 bytes: large enough that a transfer is unlikely to fit in one read, with a distinct
  // ending that a cut-off copy would lack.
  std::string image_ = std::string(200000, 'f') + "firmware image";
  tavsim::fwservices::Services services_{pellix::logger::Discard()};
  tavcore::fake::FakeCore core_;
  // The manager's time, moved by hand to age cached releases. It is a plain value, so change it
  // only while no lookup is running on another thread.
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
  // Atomic because the hook runs on whichever caller's thread makes the query. It counts attempts,
  // while services_.Queries() holds those that reached the service.
  std::atomic<int> queries_started_{0};
  BeforeQuery before_query_;  // set before the lookups start
  // Declared last and so destroyed first, while the core, the service, the clock and the hook it
  // refers to still exist.
  std::unique_ptr<Manager> manager_;
};

// Holds a release query until `want` other lookups wait for it (false when they never come).
bool HoldUntilWaiting(const std::function<std::size_t()>& waiting, std::size_t want) {
  // Real steady time, not now_, so the limit holds whatever a test does to the manager's clock.
  // Without it, a manager that never let callers share a query would hang the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (waiting() < want) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST_F(FirmwareTest, WithoutSectionNothingIsFetchedButTheAddressWorks) {
  Subscribe(std::nullopt);
  EXPECT_THAT(manager_->Compare("2.0.0", "cam-pro"), ErrorIs(fw::kUnavailable));
  pellix::http::httptest::ResponseRecorder w;
  auto st = Serve("cam-pro", "cam-2.4.1.bin", w);
  EXPECT_THAT(st, ErrorIs(fw::kUnavailable));
  EXPECT_EQ(st.error().message(), "fw client unavailable, likely due to lack of config");
  EXPECT_THAT(manager_->UpgradeFWRequest("/fw/file.bin"),
              pellix::testing::IsOkAndHolds(std::string("https://192.168.1.20:443/fw/file.bin")));
  EXPECT_TRUE(services_.Queries().empty());
}

TEST_F(FirmwareTest, ChoosesNewestWithinConstraintAndCaches) {
  Subscribe(Section());
  auto c = manager_->Compare("2.0.0", "CAM-PRO");  // found under its lower-case name
  ASSERT_THAT(c, IsOk());
  EXPECT_EQ(c->chosen.version.String(), "2.4.1");
  EXPECT_EQ(c->chosen.id, "r2");
  EXPECT_EQ(c->chosen.filename, "camera/cam-2.4.1.bin");
  EXPECT_EQ(c->chosen.size, static_cast<std::int64_t>(image_.size()));
  EXPECT_EQ(c->chosen.sha256_base64, Base64Sha256(image_));
  EXPECT_EQ(c->chosen.sha256_base64.size(), 44u);
  // 2.0.0 is older than 2.4.1 and also below the constraint's lower bound of 2.1.0, so both flags
  // are set. The later lookup with 2.4.1 equals the choice and lies in range, so neither is.
  EXPECT_TRUE(c->update_available);
  EXPECT_TRUE(c->needs_upgrade);

  auto same = manager_->Compare("2.4.1", "cam-pro");
  ASSERT_THAT(same, IsOk());
  EXPECT_FALSE(same->update_available);
  EXPECT_FALSE(same->needs_upgrade);
  // Stops the test if it fails, because queries[0] is read next.
  ASSERT_EQ(services_.Queries().size(), 1u);  // the second lookup came from the cache

  // Kept in a local because q below refers to an element of it.
  const auto queries = services_.Queries();
  const auto& q = queries[0];
  EXPECT_THAT(q.values, Contains(Pair("filter", "eq~~product~~camera")));
  EXPECT_THAT(q.values, Contains(Pair("filter", "eq~~platform~~cam")));
  EXPECT_THAT(q.values, Contains(Pair("limit", "20")));
  EXPECT_THAT(q.values, Contains(Pair("sort", "-created")));
  // With no token published, the query must carry neither a channel filter nor an Authorization
  // header.
  for (const auto& [k, v] : q.values) EXPECT_EQ(v.find("eq~~channel~~"), std::string::npos);
  EXPECT_EQ(q.authorization, "");

  // One hour past the 24 hours for which a choice is kept, so the next lookup has to query again.
  now_ += std::chrono::hours(25);
  ASSERT_THAT(manager_->Compare("2.4.1", "cam-pro"), IsOk());
  EXPECT_EQ(services_.Queries().size(), 2u);
}

TEST_F(FirmwareTest, SimultaneousLookupsOfAModelMakeOneQuery) {
  Subscribe(Section());
  constexpr int kCallers = 8;
  std::atomic<bool> all_waited{false};
  before_query_ = [&](const std::string& sku, const std::function<std::size_t()>& waiting) {
    EXPECT_EQ(sku, "cam-pro");
    // One of the 8 callers makes the query and runs this hook, which leaves 7 to wait. Holding the
    // query until all 7 are there proves they shared it rather than found a finished result in the
    // cache.
    all_waited = HoldUntilWaiting(waiting, kCallers - 1);
  };
  // Filled with errors so that a caller that never stored its result fails the checks. Each thread
  // writes only its own element, and the vector is never resized, so no lock is needed.
  std::vector<pellix::Result<fw::Comparison>> got(kCallers, pellix::Fail(pellix::Errorf("not run")));
  {
    // The jthreads join when this block ends, so the results are complete before they are read and
    // the locals the hook refers to are still alive.
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i) callers.emplace_back([&, i] { got[i] = manager_->Compare("2.0.0", "cam-pro"); });
  }
  EXPECT_TRUE(all_waited.load());
  for (const auto& c : got) {
    ASSERT_THAT(c, IsOk());
    EXPECT_EQ(c->chosen.version.String(), "2.4.1");
  }
  EXPECT_EQ(queries_started_.load(), 1);
  EXPECT_EQ(services_.Queries().size(), 1u);
}

TEST_F(FirmwareTest, AFailedLookupIsSharedByItsWaitersAndNotKept) {
  // Built before the service stops because it reads the service's port.
  auto section = Section();
  services_.Stop();  // nothing listens at the query address any more: the query fails
  Subscribe(section);
  constexpr int kCallers = 5;
  std::atomic<bool> all_waited{false};
  before_query_ = [&](const std::string&, const std::function<std::size_t()>& waiting) {
    all_waited = HoldUntilWaiting(waiting, kCallers - 1);
  };
  // Filled with successes, the reverse of the previous test, so a caller that never stored its
  // result is noticed where failures are expected.
  std::vector<pellix::Result<fw::Comparison>> got(kCallers, pellix::Result<fw::Comparison>(fw::Comparison{}));
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i) callers.emplace_back([&, i] { got[i] = manager_->Compare("2.0.0", "cam-pro"); });
  }
  EXPECT_TRUE(all_waited.load());
  // The fixture's own count is used because a query to a stopped service never appears in
  // services_.Queries().
  EXPECT_EQ(queries_started_.load(), 1);
  ASSERT_FALSE(got[0]);
  for (const auto& c : got) {
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), got[0].error().message());
  }
  // The failure was not kept: the next lookup asks again.
  before_query_ = nullptr;
  EXPECT_FALSE(manager_->Compare("2.0.0", "cam-pro"));
  EXPECT_EQ(queries_started_.load(), 2);
}

// The core publishes the settings after the subscription, so this also checks that the manager
// follows changes. The token brings both the channel filter and the Authorization header, the
// reverse of the case without one.
TEST_F(FirmwareTest, TokenAddsChannelFilterAndAuthorization) {
  Subscribe(Section());
  tavcore::system::Info info;
  info.firmware = {.token = "t0k3n", .release_channel = "release"};
  core_.Publish(info);
  EXPECT_EQ(manager_->CurrentFirmware().token, "t0k3n");
  ASSERT_THAT(manager_->Compare("2.0.0", "cam-pro"), IsOk());
  const auto q = services_.Queries().back();
  EXPECT_THAT(q.values, Contains(Pair("filter", "eq~~channel~~release")));
  EXPECT_EQ(q.authorization, "Bearer token:t0k3n");
}

TEST_F(FirmwareTest, ConfigurationFaults) {
  // The lowest valid release is 2.4.0, so "< 2" leaves nothing to choose. That is a different
  // error from a model that has no entry in the section.
  Subscribe(Section("< 2"));
  auto none = manager_->Compare("1.0.0", "cam-pro");
  ASSERT_FALSE(none);
  EXPECT_TRUE(pellix::Is(none.error(), fw::kNoMatchingRelease));
  EXPECT_EQ(none.error().message(), "comparing fw versions: no valid semver matching constraint defined in config");
  auto unknown = manager_->Compare("1.0.0", "nosuch");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "comparing fw versions: sku[nosuch]: constraint not found in config");
  pellix::http::httptest::ResponseRecorder w;
  EXPECT_FALSE(Serve("nosuch", "cam-2.4.1.bin", w));
  EXPECT_EQ(services_.Downloads("cam-2.4.1.bin"), 0);
}

TEST_F(FirmwareTest, DownloadsChecksAndThenServesFromDisk) {
  Subscribe(Section());
  pellix::http::httptest::ResponseRecorder first;
  ASSERT_THAT(Serve("cam-pro", "cam-2.4.1.bin", first), IsOk());
  // Compared inside EXPECT_TRUE so that a failure does not print two bodies of 200,014 bytes.
  EXPECT_TRUE(first.body() == image_);
  EXPECT_EQ(first.Header().Get("X-SHA256-Checksum"), Base64Sha256(image_));
  EXPECT_EQ(first.Header().Get("Content-Length"), std::to_string(image_.size()));
  EXPECT_EQ(first.Header().Get("Content-Type"), "application/octet-stream");
  // The folder is named after the model, "cam-pro", not the product "camera" used at the services.
  EXPECT_TRUE(ReadFile(dir_ / "fw" / "cam-pro" / "cam-2.4.1.bin") == image_);
  EXPECT_EQ(services_.Downloads("cam-2.4.1.bin"), 1);

  pellix::http::httptest::ResponseRecorder second;
  ASSERT_THAT(Serve("cam-pro", "cam-2.4.1.bin", second), IsOk());
  EXPECT_TRUE(second.body() == image_);
  EXPECT_EQ(services_.Downloads("cam-2.4.1.bin"), 1);  // served from disk

  // A damaged copy on disk is fetched again and replaced.
  {
    std::ofstream out(dir_ / "fw" / "cam-pro" / "cam-2.4.1.bin", std::ios::binary | std::ios::trunc);
    // The damaged copy keeps the right size, so a size check alone would accept it; only the
    // digest tells it apart.
    out << std::string(image_.size(), 'x');
  }
  pellix::http::httptest::ResponseRecorder third;
  ASSERT_THAT(Serve("cam-pro", "cam-2.4.1.bin", third), IsOk());
  EXPECT_TRUE(third.body() == image_);
  EXPECT_EQ(services_.Downloads("cam-2.4.1.bin"), 2);
  EXPECT_TRUE(ReadFile(dir_ / "fw" / "cam-pro" / "cam-2.4.1.bin") == image_);
}

// Nothing here forces the two requests to overlap. The later one either waits for the running
// fetch or finds the finished file on disk, and the download count is 1 in both cases.
TEST_F(FirmwareTest, TwoDevicesAtOnceShareOneFetch) {
  Subscribe(Section());
  pellix::http::httptest::ResponseRecorder a, b;
  pellix::Status sa = pellix::Ok(), sb = pellix::Ok();
  {
    std::jthread ta([&] { sa = Serve("cam-pro", "cam-2.4.1.bin", a); });
    std::jthread tb([&] { sb = Serve("cam-pro", "cam-2.4.1.bin", b); });
  }
  ASSERT_THAT(sa, IsOk());
  ASSERT_THAT(sb, IsOk());
  EXPECT_TRUE(a.body() == image_);
  EXPECT_TRUE(b.body() == image_);
  EXPECT_EQ(services_.Downloads("cam-2.4.1.bin"), 1);
}

// Release 2.9.0 is within "< 3" and newer than 2.4.1, so it becomes the chosen one. Each step
// checks that an error comes back, that no body was written to the device and that no file stays
// under the final name.
TEST_F(FirmwareTest, FailedFetchesLeaveNoFileToServe) {
  Subscribe(Section());
  // The download service has no such file: its answer is the error, no file is made.
  services_.AddRelease({.id = "r4", .product = "camera", .platform = "cam", .version = "2.9.0", .file = "cam-2.9.0.bin",
                        .created = "2026-12-02T06:00:00Z"});
  pellix::http::httptest::ResponseRecorder w;
  auto missing = Serve("cam-pro", "cam-2.9.0.bin", w);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(pellix::Is(missing.error(), fw::kRemoteServer));
  EXPECT_EQ(missing.error().message(), "error from remove server: no such firmware file");
  EXPECT_FALSE(fs::exists(dir_ / "fw" / "cam-pro" / "cam-2.9.0.bin"));
  EXPECT_TRUE(w.body().empty());

  // A body shorter than announced: the partial file is deleted and nothing is served.
  services_.AddFile("camera", "cam-2.9.0.bin", "short image");
  services_.Truncate("cam-2.9.0.bin", 100);
  pellix::http::httptest::ResponseRecorder cut;
  EXPECT_FALSE(Serve("cam-pro", "cam-2.9.0.bin", cut));
  EXPECT_FALSE(fs::exists(dir_ / "fw" / "cam-pro" / "cam-2.9.0.bin"));
  EXPECT_TRUE(cut.body().empty());

  // Bytes that do not match the release's digest are never served, and not kept.
  services_.Truncate("cam-2.9.0.bin", 0);
  services_.SetDigest("cam-2.9.0.bin", std::string(64, 'a'));
  pellix::http::httptest::ResponseRecorder wrong;
  auto st = Serve("cam-pro", "cam-2.9.0.bin", wrong);
  EXPECT_THAT(st, ErrorIs(fw::kChecksumFailed));
  EXPECT_TRUE(wrong.body().empty());
  EXPECT_FALSE(fs::exists(dir_ / "fw" / "cam-pro" / "cam-2.9.0.bin"));
}

// A size of zero is a valid image, not a sign of a missing or failed download; its digest is the
// SHA-256 of no bytes.
TEST_F(FirmwareTest, AnEmptyImageIsKeptAndServed) {
  Subscribe(Section());
  services_.AddFile("camera", "cam-2.9.0.bin", "");
  services_.AddRelease({.id = "r4", .product = "camera", .platform = "cam", .version = "2.9.0", .file = "cam-2.9.0.bin",
                        .created = "2026-12-02T06:00:00Z"});
  pellix::http::httptest::ResponseRecorder w;
  ASSERT_THAT(Serve("cam-pro", "cam-2.9.0.bin", w), IsOk());
  EXPECT_TRUE(w.body().empty());
  EXPECT_EQ(w.Header().Get("X-SHA256-Checksum"), Base64Sha256(""));
  // Must hold before the next line, since this form of file_size throws when the file is missing.
  ASSERT_TRUE(fs::exists(dir_ / "fw" / "cam-pro" / "cam-2.9.0.bin"));
  EXPECT_EQ(fs::file_size(dir_ / "fw" / "cam-pro" / "cam-2.9.0.bin"), 0u);
}

TEST_F(FirmwareTest, RefusesNamesOutsideTheFolder) {
  Subscribe(Section());
  // The last name is built with an explicit length of 3; from a plain C string it would end at the
  // NUL and become the harmless-looking "a".
  for (const std::string& name : std::vector<std::string>{"", ".", "..", "../secret", "a/b", std::string("a\0b", 3)}) {
    pellix::http::httptest::ResponseRecorder w;
    EXPECT_THAT(Serve("cam-pro", name, w), ErrorIs(fw::kBadFileName)) << name;
  }
  pellix::http::httptest::ResponseRecorder w;
  // The model name also becomes part of the path, so it is held to the same rule as the file name.
  EXPECT_THAT(Serve("../cam-pro", "cam-2.4.1.bin", w), ErrorIs(fw::kBadFileName));
  EXPECT_EQ(services_.Downloads("cam-2.4.1.bin"), 0);
}

TEST_F(FirmwareTest, AFirmwareFolderNotMadeYetIsMadeForTheFirstImage) {
  auto section = Section();
  // Neither "new" nor "new/fw" exists, so the manager has to create several levels, including the
  // model's own folder, before it can store the image.
  section.as_object()["dir"] = (dir_ / "new" / "fw").string();
  Subscribe(section);
  pellix::http::httptest::ResponseRecorder w;
  ASSERT_THAT(Serve("cam-pro", "cam-2.4.1.bin", w), IsOk());
  EXPECT_TRUE(w.body() == image_);
  EXPECT_TRUE(ReadFile(dir_ / "new" / "fw" / "cam-pro" / "cam-2.4.1.bin") == image_);
}

TEST_F(FirmwareTest, WithoutAFolderNothingIsServed) {
  auto section = Section();
  // The rest of the section stays valid, so the client exists and the missing folder is the only
  // reason to refuse. The request must fail before anything is downloaded.
  section.as_object().erase("dir");
  Subscribe(section);
  pellix::http::httptest::ResponseRecorder w;
  auto st = Serve("cam-pro", "cam-2.4.1.bin", w);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "firmware folder not configured (firmware.dir)");
  EXPECT_EQ(services_.Downloads("cam-2.4.1.bin"), 0);
}

// After Unsubscribe the manager answers as it does without a firmware section, and the settings it
// reports are back to an empty Firmware.
TEST_F(FirmwareTest, UnsubscribeDropsTheClient) {
  Subscribe(Section());
  manager_->Unsubscribe();
  EXPECT_THAT(manager_->Compare("2.0.0", "cam-pro"), ErrorIs(fw::kUnavailable));
  EXPECT_EQ(manager_->CurrentFirmware(), fw::Firmware{});
}

}  // namespace
}  // namespace brevane::internal::firmware
