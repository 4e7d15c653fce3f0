/*
 * Runs one held reply through RewriteResponse twice, without and with a replaced Location, and
 * checks what a recorder received. Each case fills a fresh RespWriter through the same calls an
 * upload operation would make, so the two cases share no state.
 */
#include "internal/fileupload/resp_writer.h"

#include <gtest/gtest.h>

#include "pellix/http/httptest/httptest.h"

namespace tavix::fileupload {
namespace {

TEST(RespWriter, SendsWhatWasHeldWithEveryValueAndTheReplacedLocation) {
  struct Case {
    const char* name;
    std::string replacement;
    std::vector<std::string> want_location;
  };
  const Case cases[] = {
      {"no replacement", "", {"/api/v1/files/abc"}},
      {"replacement", "https://10.0.0.2:8443/api/v1/files/abc", {"https://10.0.0.2:8443/api/v1/files/abc"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RespWriter held;
    held.Header().Set("Location", "/api/v1/files/abc");
    held.Header().Add("X-Many", "1");
    held.Header().Add("X-Many", "2");
    held.WriteHeader(201);
    held.WriteHeader(500);  // only the first status counts
    ASSERT_TRUE(held.Write("body"));
    EXPECT_EQ(held.Status(), 201);
    if (!c.replacement.empty()) held.WithLocation(c.replacement);
    pellix::http::httptest::ResponseRecorder w;
    ASSERT_TRUE(held.RewriteResponse(w));
    EXPECT_EQ(w.code(), 201);
    EXPECT_EQ(w.body(), "body");
    EXPECT_EQ(w.sent_headers().Values("X-Many"), (std::vector<std::string>{"1", "2"}));
    // The whole list of values is compared, so the recorded Location going out beside its
    // replacement would fail here.
    EXPECT_EQ(w.sent_headers().Values("Location"), c.want_location);
  }
}

}  // namespace
}  // namespace tavix::fileupload
