/*
 * Checks how query parameters merge into path variables, which are set by hand because no router
 * runs here.
 */
#include "pellix/http/requests/requests.h"

#include <gtest/gtest.h>

#include "pellix/http/httptest/httptest.h"

namespace pellix::http::requests {
namespace {

TEST(ParseParams, QueryReplacesPathVariableAndKeepsFirstValue) {
  Request r = httptest::NewRequest("GET", "/drives/7?id=9&id=10&sort=name&q=a+b%2Fc");
  r.vars["id"] = "7";
  auto& m = ParseParams(r);
  EXPECT_EQ(m.at("id"), "9");
  EXPECT_EQ(m.at("sort"), "name");
  EXPECT_EQ(m.at("q"), "a b/c");
  EXPECT_EQ(&m, &r.vars);
}

TEST(ParseParams, MalformedQueryGivesPathVariablesOnly) {
  // One bad escape rejects the whole query, so the well-formed x=1 is dropped too.
  Request r = httptest::NewRequest("GET", "/drives/7?x=1&a=%zz");
  r.vars["id"] = "7";
  auto& m = ParseParams(r);
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ(m.at("id"), "7");
}

}  // namespace
}  // namespace pellix::http::requests
