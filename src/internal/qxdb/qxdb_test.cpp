/*
 * Drives Lookup against a local HTTP server that counts requests, then against the simulator over
 * HTTPS. The counts show where an answer came from: one request means the public list sufficed,
 * two that the per-device document was asked too, none that the cache or the model table answered.
 * A settable clock ages entries without waiting.
 */
#include "internal/qxdb/qxdb.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include <boost/json.hpp>

#include "pellix/restclient/test_server.h"
#include "pellix/testing/self_signed.h"
#include "pellix/testing/temp_dir.h"
#include "sim/testing/sim.h"

namespace tavix::qxdb {
namespace {

namespace json = boost::json;
using pellix::restclient::testing::RawRequest;
using pellix::restclient::testing::Reply;
using pellix::restclient::testing::TestServer;

// Listed second in the second device of kPublic, so a search has to get past another device and
// another GUID to find it.
constexpr const char* kGUID = "6c0e7d2a-1b3c-4d5e-8f90-a1b2c3d4e5f6";

const std::string kPublic = R"({"public": {"devices": [
  {"id": "other", "sysid": "1", "guids": ["aaaa"], "images": {"default": "x"}, "product": {"abbrev": "X", "name": "Other"}},
  {"id": "sim", "sysid": "61712", "guids": ["bbbb", "6c0e7d2a-1b3c-4d5e-8f90-a1b2c3d4e5f6"],
   "images": {"default": "d.png", "nopadding": "n.png", "topology": "t.png"}, "product": {"abbrev": "S1", "name": "Sim One"}}]}})";
// The id differs from the one in kPublic, which tells the two sources apart. The empty guids list
// has no effect, as ParseDevice does not compare GUIDs.
const std::string kDevice = R"({"internal": {"device": {"id": "own", "guids": [],
  "images": {"default": "od.png", "nopadding": "on.png", "topology": "ot.png"}, "product": {"abbrev": "O1", "name": "Own"}}}})";

// One row: what the server answers for each document and what Get must return for it. The request
// count is exact, so it also catches a needless second request, as with the undecodable public
// list, which must stop after one.
struct Case {
  std::string name;
  int public_status;
  std::string public_body;
  int device_status;
  std::string device_body;
  std::string want_id;  // empty: an error
  // Compared as a prefix, since the parser's own text may follow it.
  std::string want_error;
  int requests;
};

TEST(DeviceDatabase, PublicListThenTheDevicesOwnDocument) {
  const std::vector<Case> cases = {
      {"hit in the public list", 200, kPublic, 200, kDevice, "sim", "", 1},
      {"public list lacks the GUID", 200, R"({"public": {"devices": []}})", 200, kDevice, "own", "", 2},
      {"public list fails", 500, "", 200, kDevice, "own", "", 2},
      {"neither", 404, "", 404, "", "", std::string("device with GUID ") + kGUID + " not found", 2},
      {"public list is no JSON", 200, "{oops", 200, kDevice, "", "decode public: ", 1},
      {"device document is no JSON", 404, "", 200, "[]", "", "decode device: ", 2},
  };
  // Each row gets its own server and Lookup, so no cached entry carries over to the next.
  for (const auto& c : cases) {
    std::atomic<int> requests = 0;
    TestServer server([&](const RawRequest& r) {
      // Counted before the path is matched, so a request for an unexpected path shows in the total
      // as well.
      ++requests;
      if (r.target == "/fingerprint/qx/public.json") return Reply(c.public_status, c.public_body);
      if (r.target == std::string("/fingerprint/qx/guids/") + kGUID + ".json") return Reply(c.device_status, c.device_body);
      return Reply(404, "");
    });
    Lookup db({.base_url = server.URL(), .guids = {{61712, kGUID}}});
    auto got = db.Get(pellix::Context::Background(), 61712);
    if (c.want_id.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().message().starts_with(c.want_error)) << c.name << ": " << got.error().message();
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(got->id, c.want_id) << c.name;
      EXPECT_EQ(got->guid, kGUID) << c.name;
    }
    EXPECT_EQ(requests.load(), c.requests) << c.name;
  }
}

TEST(DeviceDatabase, AnUnknownModelAsksNobody) {
  std::atomic<int> requests = 0;
  TestServer server([&](const RawRequest&) {
    ++requests;
    return Reply(200, kPublic);
  });
  Lookup db({.base_url = server.URL(), .guids = {{61712, kGUID}}});
  // 0xe110 is 57616, which the table with its single id 61712 does not hold, so Get must fail
  // before the client is used.
  auto got = db.Get(pellix::Context::Background(), 0xe110);
  ASSERT_FALSE(got);
  EXPECT_TRUE(pellix::Is(got.error(), kInvalidSysID));
  EXPECT_EQ(requests.load(), 0);
}

TEST(DeviceDatabase, EntriesAreKeptForADay) {
  std::atomic<int> requests = 0;
  // Changed between calls and read by the handler, hence atomic. At 500 the public list fails and
  // the per-device document answers 404, so both steps of Fetch come up empty.
  std::atomic<int> status = 200;
  TestServer server([&](const RawRequest& r) {
    ++requests;
    if (r.target == "/fingerprint/qx/public.json") return Reply(status, kPublic);
    return Reply(status == 200 ? 200 : 404, kDevice);
  });
  auto now = std::chrono::steady_clock::now();
  // The clock captures now by reference, so each += below ages the cached entry at once.
  Lookup db({.base_url = server.URL(), .guids = {{61712, kGUID}}, .now = [&] { return now; }});
  ASSERT_TRUE(db.Get(pellix::Context::Background(), 61712));
  now += std::chrono::hours(23);
  auto cached = db.Get(pellix::Context::Background(), 61712);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->name, "Sim One");
  EXPECT_EQ(requests.load(), 1) << "23 hours old: no request";
  // 23 + 2 = 25 hours, past the default ttl of 24, so the entry is dropped before the fetch.
  now += std::chrono::hours(2);
  status = 500;
  EXPECT_FALSE(db.Get(pellix::Context::Background(), 61712)) << "25 hours old: fetched again, and that fails";
  // One from the first Get plus two from the failed one, which asked for both documents.
  EXPECT_EQ(requests.load(), 3);
  status = 200;
  EXPECT_TRUE(db.Get(pellix::Context::Background(), 61712)) << "the failure was not kept";
  EXPECT_EQ(requests.load(), 4);
}

TEST(DeviceDatabase, RecordRendering) {
  // Fields left out of Info must still appear as empty strings. Object comparison in Boost.JSON
  // ignores the order of keys.
  EXPECT_EQ(ToJSON({.guid = "g", .id = "i", .image_default = "d", .abbrev = "a", .name = "n"}),
            json::parse(R"({"guid": "g", "id": "i", "images": {"default": "d", "nopadding": "", "topology": ""},
                            "product": {"abbrev": "a", "name": "n"}})"));
}

}  // namespace
}  // namespace tavix::qxdb

namespace tavix::qxdb {
namespace {

// tavsim's device database over HTTPS, trusted through the certificate it serves.
TEST(DeviceDatabase, TheSimulatorsStandInOverHTTPS) {
  // Declared before sim, so the directory object outlives the simulator that was given its key and
  // certificate.
  pellix::testing::TempDir tmp;
  const std::string cert = std::string(tmp.path()) + "/cert.pem", key = std::string(tmp.path()) + "/key.pem";
  ASSERT_TRUE(pellix::testing::MakeSelfSignedCert(key, cert));
  auto sim = tavsim::testing::Sim::Start({.args = {"--qxdb-tls-cert", cert, "--qxdb-tls-key", key}});
  ASSERT_TRUE(sim) << sim.error().message();
  auto info = (*sim)->Ctl({{"cmd", "tavcore.info"}});
  ASSERT_TRUE(info) << info.error().message();
  const std::string base = "https://" + std::string(info->at("qxdbAddress").as_string());

  Lookup db({.base_url = base, .ca_file = cert, .guids = {{61712, kGUID}, {1, "11111111-0000-4000-8000-000000000000"}}});
  auto got = db.Get(pellix::Context::Background(), 61712);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->name, "tavsim console");

  // A per-device document for a GUID the public list lacks.
  ASSERT_TRUE((*sim)->Ctl({{"cmd", "tavcore.set"}, {"key", "qxdb"},
                           {"value", json::parse(R"({"public": {"public": {"devices": []}}, "devices": {
                               "11111111-0000-4000-8000-000000000000": {"internal": {"device": {"id": "one",
                               "product": {"abbrev": "O", "name": "One"}}}}}})")}}));
  // This still goes to the network, because the cache is keyed by GUID and holds only the first
  // one. The document has no images object, which DeviceInfo accepts.
  auto one = db.Get(pellix::Context::Background(), 1);
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(one->id, "one");

  // Without the certificate the stand-in is not trusted.
  Lookup untrusted({.base_url = base, .ca_file = std::string(tmp.path()) + "/none.pem", .guids = {{61712, kGUID}}});
  EXPECT_FALSE(untrusted.Get(pellix::Context::Background(), 61712));
  EXPECT_TRUE((*sim)->Stop());
}

}  // namespace
}  // namespace tavix::qxdb
