/*
 * Checks the envelopes as serialized text, which pins member order as well as values, and then the
 * errors that stop one from being built. Both tests feed small named records through the public
 * builders.
 */
#include "pellix/http/responses/responses.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

namespace pellix::http::responses {
namespace {

// Brief is a bare string and detail an object, so the output shows which view was taken.
struct Named final : DataTransfer {
  explicit Named(std::string n) : name(std::move(n)) {}
  std::string name;
  Result<json::value> ToBrief() const override { return json::value(name); }
  Result<json::value> ToDetail() const override { return json::object{{"name", name}}; }
};

TEST(Envelopes, JSONShapes) {
  Named a("a"), b("b");
  auto c = NewCollectionResponse({&a, &b}, kDetail);
  ASSERT_TRUE(c);
  EXPECT_EQ(json::serialize(ToJSON(*c)),
            R"({"err":null,"type":"collection","data":[{"name":"a"},{"name":"b"}],"offset":0,"limit":0,"total":2})");
  // Setting the trace id on the finished envelope is enough, as ToJSON reads it at each call.
  c->trace_id = "t";
  EXPECT_EQ(json::serialize(ToJSON(*c)),
            R"({"err":null,"type":"collection","data":[{"name":"a"},{"name":"b"}],"trace_id":"t","offset":0,"limit":0,"total":2})");
  auto s = NewSingleResponse(payload::OK{}, kBrief);
  ASSERT_TRUE(s);
  EXPECT_EQ(json::serialize(ToJSON(*s)), R"({"err":null,"type":"single","data":"OK"})");
  EXPECT_TRUE(s->IsType("single"));
  // No items is a success and gives [], not null.
  auto empty = NewCollectionResponse({}, kBrief);
  EXPECT_EQ(json::serialize(ToJSON(*empty)), R"({"err":null,"type":"collection","data":[],"offset":0,"limit":0,"total":0})");
}

TEST(Envelopes, ViewAndTransformErrors) {
  Named a("a"), b("b"), c("c");
  auto bad = NewSingleResponse(a, "full");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "dataType full not supported");
  int n = 0;
  auto failing = NewCollectionResponse({&a, &b, &c}, kBrief, [&](json::value v) -> Result<json::value> {
    // Fails on "b"; the count of 2 below proves that "c" never reached the transform.
    if (++n == 2) return Failf("second failed");
    return v;
  });
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().message(), "second failed");
  EXPECT_EQ(n, 2);
}

}  // namespace
}  // namespace pellix::http::responses
