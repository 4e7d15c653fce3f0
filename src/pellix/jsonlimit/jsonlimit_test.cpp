/*
 * Checks that documents nested up to kMaxDepth parse and deeper ones are refused, both through
 * Parse and through a stream_parser built with Options.
 */
#include "pellix/jsonlimit/jsonlimit.h"

#include <gtest/gtest.h>

#include <string>

#include <boost/json/stream_parser.hpp>

namespace pellix::jsonlimit {
namespace {

// Arrays nested `depth` levels deep.
std::string Nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonLimit, NestingUpToTheLimitParses) {
  struct Case {
    std::size_t depth;
    bool ok;
  } cases[] = {{1, true}, {33, true}, {kMaxDepth, true}, {kMaxDepth + 1, false}, {100000, false}};
  for (const auto& c : cases) {
    boost::system::error_code ec;
    auto v = Parse(Nested(c.depth), ec);
    EXPECT_EQ(!ec, c.ok) << c.depth << ": " << ec.message();
    boost::json::stream_parser p({}, Options());
    boost::system::error_code sec;
    // A document that is too deep fails in write; finish runs only after a clean write, so sec
    // keeps the first error.
    p.write(Nested(c.depth), sec);
    if (!sec) p.finish(sec);
    EXPECT_EQ(!sec, c.ok) << c.depth << ": " << sec.message();
  }
}

}  // namespace
}  // namespace pellix::jsonlimit
