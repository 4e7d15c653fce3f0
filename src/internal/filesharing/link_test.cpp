/*
 * Checks the link rules with tables of cases, each run through one function and compared with a
 * wanted value or a refusal. Token lifetimes and sub-paths mark a refusal with a sentinel in the
 * wanted column, and expiry cases compare whole time points. The last test pins which error values
 * count as the same, because callers tell them apart by identity and not by text.
 */
#include "internal/filesharing/link.h"

#include <gtest/gtest.h>

#include <sstream>

#include <date/date.h>

#include "internal/filesharing/errors.h"

namespace tavix::filesharing {
namespace {

using std::chrono::seconds;

TEST(TokenTTLTest, LifetimeFollowsTheExpiry) {
  // One reading of the clock serves both the table and the calls; a second reading could shift the
  // wanted seconds by one.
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

// The wanted path is relative to the drive, so "team/docs" with "/docs/a/b" gives "team/docs/a/b",
// while "/team/docs" is an escape because a sub-path starts with the last name of the base only.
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
      // Both errors carry the same text, so only this identity check shows that an escape was
      // reported and not an invalid path.
      EXPECT_FALSE(pellix::Is(got.error(), kErrInvalidResourcePath)) << c.sub;
      EXPECT_TRUE(got.error().message().starts_with("invalid resource path")) << got.error().message();
    } else {
      ASSERT_TRUE(got) << c.base << " + " << c.sub << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.base << " + " << c.sub;
    }
  }
}

// Parses a UTC time such as 2024-03-01T20:00:00Z. The check is an EXPECT because an ASSERT needs a
// function that returns void.
model::Time At(const char* text) {
  std::istringstream in(text);
  date::sys_time<std::chrono::seconds> t;
  in >> date::parse("%FT%TZ", t);
  EXPECT_FALSE(in.fail()) << text;
  return t;
}

TEST(BrokenPoolExpiryTest, EndOfTheLastDayOfGrace) {
  // Seven days from 1 March 20:00 end on 8 March 20:00, and the wanted values are the end of that
  // day as each zone sees it.
  const auto week = std::chrono::seconds(7 * 24 * 3600);
  const model::Time since = At("2024-03-01T20:00:00Z");  // grace ends 2024-03-08T20:00:00Z
  const struct {
    const char* name;
    const char* zone;  // nullptr: UTC
    model::Time expires_at;
    model::Time want;
  } cases[] = {
      {"no expiry, UTC", nullptr, model::kZeroTime, At("2024-03-08T23:59:59Z")},
      {"later expiry, UTC", nullptr, At("2025-01-01T00:00:00Z"), At("2024-03-08T23:59:59Z")},
      {"earlier expiry kept", nullptr, At("2024-03-05T10:00:00Z"), At("2024-03-05T10:00:00Z")},
      // 20:00 UTC is 05:00 the next day in Tokyo: that day's end, 14:59:59 UTC.
      {"no expiry, Tokyo", "Asia/Tokyo", model::kZeroTime, At("2024-03-09T14:59:59Z")},
      // 20:00 UTC is 15:00 the same day in New York (EST, -5): 04:59:59 UTC the next day.
      {"no expiry, New York", "America/New_York", model::kZeroTime, At("2024-03-09T04:59:59Z")},
      {"expiry past the day's end, Tokyo", "Asia/Tokyo", At("2024-03-09T15:00:00Z"), At("2024-03-09T14:59:59Z")},
  };
  for (const auto& c : cases) {
    const date::time_zone* zone = c.zone ? date::locate_zone(c.zone) : nullptr;
    // The last Tokyo case expires one second after the day's end and is lowered to it, so it pins
    // the comparison at its edge.
    EXPECT_EQ(BrokenPoolExpiry(c.expires_at, since, week, zone), c.want) << c.name;
  }
}

TEST(ErrorValuesTest, RequestErrorsAreTheirDetailAndInvalidRequest) {
  // A request error matches two values at once, its detail and the general kErrInvalidRequest, and
  // its message joins both texts.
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
