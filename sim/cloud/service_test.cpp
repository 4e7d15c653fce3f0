// The cloud stand-in served in the process: what a request names is echoed into the JSON
// answers and records as valid text, whatever bytes the client sent.
#include "sim/cloud/service.h"

#include <gtest/gtest.h>

#include <string>

#include <boost/json.hpp>

#include "pellix/http/httptest/httptest.h"

namespace tavsim::cloud {
namespace {

namespace json = boost::json;

TEST(CloudService, AnswersAndRecordsStayJSONForRequestsOfAnyBytes) {
  Service s("http://127.0.0.1:1", "http://127.0.0.1:2", pellix::logger::Discard());
  ASSERT_TRUE(s.Seed(json::object{{"hostId", "h1"}, {"deviceToken", "tok"}}));
  struct Case {
    std::string method, path;
    int status;
  };
  const std::vector<Case> cases{
      {"P\xb7\xb7OST", "/v1/drive/hosts/h1/credentials", 404},
      {"GET", "/v1/drive/hosts/h1/us\xe9\x01ge", 404},
      {"POST", "/api/v1/cloud-storage/devices/h1/r\xff", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = pellix::http::httptest::NewRequest(c.method, c.path, "{}");
    r.headers.Set("QX-Device-Token", "tok");
    pellix::http::httptest::ResponseRecorder w;
    s.Serve(w, r);
    EXPECT_EQ(w.code(), c.status);
    boost::system::error_code ec;
    (void)json::parse(w.body(), ec);
    EXPECT_FALSE(ec) << "the answer is no JSON: " << w.body();
    for (const auto& records : {s.Requests(), s.Reports()}) {
      (void)json::parse(json::serialize(records), ec);
      EXPECT_FALSE(ec) << "the records are no JSON";
    }
  }
  EXPECT_EQ(s.Requests().back().at("path"), "/api/v1/cloud-storage/devices/h1/r?");
}

}  // namespace
}  // namespace tavsim::cloud
