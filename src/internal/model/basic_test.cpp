#include "internal/model/basic.h"

#include <gtest/gtest.h>

namespace tavix::model {
namespace {

Uuid Id(std::string_view text) { return *tvorm::ParseUuid(text); }

TEST(Basic, HooksDrawMissingIdsAndStampTimes) {
  Basic fresh;
  ASSERT_TRUE(fresh.BeforeCreate());
  EXPECT_NE(fresh.id, tvorm::kNilUuid);
  EXPECT_FALSE(tvorm::IsZero(fresh.created_at));
  Basic chosen{.id = kAdminRoleID};
  ASSERT_TRUE(chosen.BeforeCreate());
  EXPECT_EQ(chosen.id, kAdminRoleID);
  chosen.BeforeSave();
  Time first = chosen.updated_at, created = chosen.created_at;
  chosen.BeforeSave();
  EXPECT_GE(chosen.updated_at, first);
  EXPECT_EQ(chosen.created_at, created);
}

TEST(DriveType, UsbIsNeverOnSmb) {
  EXPECT_FALSE(SupportSMB("usb"));
  EXPECT_TRUE(SupportSMB(""));
  EXPECT_TRUE(SupportSMB("shared"));
  EXPECT_TRUE(SupportSMB("personal"));
}

TEST(GeneratedNames, EncodeAndDecode) {
  EXPECT_EQ(GenShadowUsername(Id("00112233-4455-6677-8899-aabbccddeeff")), "qxshd-008i4cq4alj7f24platspnfevs");
  EXPECT_EQ(GenSysUsername(tvorm::kNilUuid), "qxsys-" + std::string(26, '0'));
  EXPECT_EQ(GenSysUsername(Id("ffffffff-ffff-ffff-ffff-ffffffffffff")), "qxsys-" + std::string(25, 'v') + "s");

  Uuid id = tvorm::NewUuid();
  for (const auto& name : {GenSysUsername(id), GenShadowUsername(id)}) {
    auto [got, found] = GetUserIDFromPrefixGeneratedUser(name);
    EXPECT_TRUE(found) << name;
    EXPECT_EQ(got, id) << name;
    EXPECT_TRUE(name.size() == 32);
  }
  std::string shadow = GenShadowUsername(Id("00112233-4455-6677-8899-aabbccddeeff"));
  std::string upper = shadow;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string upper_body = shadow;
  upper_body[10] = 'I';
  for (const std::string& bad : {upper, upper_body, shadow.substr(0, 31), shadow + "0", std::string("qxabc-") + shadow.substr(6),
                                 std::string("qxshd-") + std::string(25, '0') + "_"}) {
    auto [got, found] = GetUserIDFromPrefixGeneratedUser(bad);
    EXPECT_FALSE(found) << bad;
    EXPECT_EQ(got, tvorm::kNilUuid);
  }
}

TEST(GeneratedNames, PrefixTestsCheckLengthOnly) {
  EXPECT_TRUE(IsSysGenUsername("qxsys-" + std::string(26, 'Z')));
  EXPECT_FALSE(IsSysGenUsername("qxsys-" + std::string(25, '0')));
  EXPECT_FALSE(IsSysGenUsername("qxsys-" + std::string(27, '0')));
  EXPECT_FALSE(IsSysGenUsername("qxshd-" + std::string(26, '0')));
  EXPECT_TRUE(IsShadowUsername("qxshd-" + std::string(26, '0')));
}

TEST(ScheduleDays, Weekdays) {
  struct Case {
    std::string text;
    std::vector<int> want;
    std::string error;
  } cases[] = {
      {"*", {0, 1, 2, 3, 4, 5, 6}, ""},
      {" 1 , 3 ", {1, 3}, ""},
      {"6,0", {6, 0}, ""},
      {"", {}, "invalid schedule: empty weekdays"},
      {"7", {}, "invalid schedule: weekday out of range: 7"},
      {"-1", {}, "invalid schedule: weekday out of range: -1"},
      {"1,1", {}, "invalid schedule: duplicated weekday found: 1"},
      {"*,1", {}, "invalid schedule: bad weekday: *"},
      {"1, x", {}, "invalid schedule: bad weekday:  x"},
  };
  for (const auto& c : cases) {
    auto got = GetWeekdays(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message(), c.error);
      EXPECT_TRUE(pellix::Is(got.error(), kInvalidSchedule));
    }
  }
}

TEST(ScheduleDays, Monthdays) {
  struct Case {
    std::string text;
    std::vector<int> want;
    bool last;
    std::string error;
  } cases[] = {
      {"1,15,L", {1, 15}, true, ""},
      {"28", {28}, false, ""},
      {"-1", {}, true, ""},
      {"", {}, false, "invalid schedule: empty monthdays"},
      {"29", {}, false, "invalid schedule: monthday out of range: 29"},
      {"0", {}, false, "invalid schedule: monthday out of range: 0"},
      {"L,L", {}, false, "invalid schedule: duplicated monthday found: -1"},
      {"l", {}, false, "invalid schedule: bad monthday: l"},
      {"1, L", {}, false, "invalid schedule: bad monthday:  L"},
  };
  for (const auto& c : cases) {
    auto got = GetMonthdays(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().message();
      EXPECT_EQ(got->days, c.want) << c.text;
      EXPECT_EQ(got->last_day, c.last) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message(), c.error);
      EXPECT_TRUE(pellix::Is(got.error(), kInvalidSchedule));
    }
  }
}

TEST(Render, TimesAndIds) {
  using namespace std::chrono;
  Time t = Time{sys_days{2024y / 3 / 5}} + hours{7} + microseconds{120000};
  EXPECT_EQ(FormatRFC3339(t), "2024-03-05T07:00:00.12Z");
  EXPECT_EQ(FormatRFC3339(kZeroTime), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(TimeOrNull(kZeroTime).is_null());
  EXPECT_TRUE(UuidOrNull(tvorm::kNilUuid).is_null());
  EXPECT_EQ(IdValue(kAdminRoleID).as_string(), "f22a210c-01ed-490f-abc8-86d26c0295a7");
  EXPECT_TRUE(IdsOrNull(std::nullopt).is_null());
  EXPECT_TRUE(IdsOrNull(std::vector<Uuid>{}).as_array().empty());
}

// RFC 3339 in UTC: the fraction to the microsecond with its trailing zeros dropped, none
// when it is zero; every field zero-padded to its width.
TEST(Render, RFC3339Times) {
  using namespace std::chrono;
  struct Case {
    Time t;
    std::string want;
  };
  const Case cases[] = {
      {Time{}, "1970-01-01T00:00:00Z"},
      {Time{sys_days{2024y / 1 / 2}} + hours{3} + minutes{4} + seconds{5}, "2024-01-02T03:04:05Z"},
      {Time{sys_days{2024y / 2 / 29}} + hours{23} + minutes{59} + seconds{59} + microseconds{999999},
       "2024-02-29T23:59:59.999999Z"},
      {Time{sys_days{2026y / 12 / 19}} + microseconds{1}, "2026-12-19T00:00:00.000001Z"},
      {Time{sys_days{2026y / 12 / 19}} + microseconds{500000}, "2026-12-19T00:00:00.5Z"},
      {Time{sys_days{2026y / 12 / 19}} + microseconds{10}, "2026-12-19T00:00:00.00001Z"},
      {Time{sys_days{1969y / 12 / 31}} + hours{23} + microseconds{250}, "1969-12-31T23:00:00.00025Z"},
      {Time{sys_days{9999y / 12 / 31}} + hours{23} + minutes{59} + seconds{59}, "9999-12-31T23:59:59Z"},
      {Time{sys_days{0y / 1 / 1}}, "0000-01-01T00:00:00Z"},
      {Time{sys_days{10000y / 1 / 1}} + seconds{1}, "10000-01-01T00:00:01Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRFC3339(c.t), c.want);
}

}  // namespace
}  // namespace tavix::model
