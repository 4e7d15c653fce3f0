#include "internal/filesharing/link.h"

#include <gtest/gtest.h>

#include "internal/filesharing/errors.h"

namespace tavix::filesharing {
namespace {

using std::chrono::seconds;

TEST(TokenTTLTest, LifetimeFollowsTheExpiry) {
  const model::Time now = tvorm::Now();
  const struct {
    const char* name;
    model::Time expires_at;
    std::int64_t want;  // -1: refused
  } cases[] = {
      {"no expiry", model::kZeroTime, 315360000},
      {"in an hour", now + seconds(3600), 3610},
      {"now", now, 10},
      {"5 s ago", now - seconds(5), 5},
      {"10 s ago", now - seconds(10), 0},
      {"11 s ago", now - seconds(11), -1},
  };
  for (const auto& c : cases) {
    auto ttl = TokenTTL(c.expires_at, now);
    if (c.want < 0) {
      ASSERT_FALSE(ttl) << c.name;
      EXPECT_TRUE(pellix::Is(ttl.error(), kErrInvalidExpireDate)) << c.name;
      EXPECT_EQ(ttl.error().message(), "invalid expire date");
    } else {
      ASSERT_TRUE(ttl) << c.name;
      EXPECT_EQ(*ttl, c.want) << c.name;
    }
  }
}

TEST(JoinSubPathTest, AddressesOnlyInsideTheShare) {
  const struct {
    const char* base;
    const char* sub;
    const char* want;  // nullptr: escape
  } cases[] = {
      {"docs", "", "docs"},
      {"docs", "/", "docs"},
      {"docs", "/docs", "docs"},
      {"docs", "docs", "docs"},
      {"docs", "/docs/", "docs"},
      {"docs", "/docs/a", "docs/a"},
      {"docs", "/docs/a/b", "docs/a/b"},
      {"team/docs", "/docs/a/b", "team/docs/a/b"},
      {"team/docs/", "/docs/a", "team/docs/a"},
      {"docs", "/docs/a/../b", "docs/b"},
      {"docs", "/docs/../x", nullptr},
      {"docs", "/docs/../docs/a", "docs/a"},
      {"docs", "/other", nullptr},
      {"docs", "/docsx/a", nullptr},
      {"docs", "/docs/../other", nullptr},
      {"docs", "/../../etc/passwd", nullptr},
      {"team/docs", "/team/docs", nullptr},
  };
  for (const auto& c : cases) {
    auto got = JoinSubPath(c.base, c.sub);
    if (c.want == nullptr) {
      ASSERT_FALSE(got) << c.base << " + " << c.sub << " gave " << *got;
      EXPECT_TRUE(pellix::Is(got.error(), kErrResourcePathEscape)) << c.sub;
      EXPECT_FALSE(pellix::Is(got.error(), kErrInvalidResourcePath)) << c.sub;
      EXPECT_TRUE(got.error().message().starts_with("invalid resource path")) << got.error().message();
    } else {
      ASSERT_TRUE(got) << c.base << " + " << c.sub << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.base << " + " << c.sub;
    }
  }
}

TEST(ErrorValuesTest, RequestErrorsAreTheirDetailAndInvalidRequest) {
  const pellix::Error err = RequestError(kErrInvalidGuestName);
  EXPECT_EQ(err.message(), "invalid request: invalid guest name");
  EXPECT_TRUE(pellix::Is(err, kErrInvalidGuestName));
  EXPECT_TRUE(pellix::Is(err, kErrInvalidRequest));
  EXPECT_FALSE(pellix::Is(err, kErrInvalidFilename));
  // Alike in text, apart in identity.
  EXPECT_EQ(kErrInvalidResourcePath.text(), kErrResourcePathEscape.text());
  EXPECT_FALSE(pellix::Is(pellix::Error(kErrInvalidResourcePath), kErrResourcePathEscape));
  // The path layer's value is ours.
  EXPECT_TRUE(pellix::Is(pellix::Error(drivepath::kErrInvalidPath), kErrInvalidPath));
}

}  // namespace
}  // namespace tavix::filesharing
