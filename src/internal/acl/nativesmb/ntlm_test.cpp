#include "internal/acl/nativesmb/ntlm.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace tavix::acl::nativesmb::ntlm {
namespace {

std::string Hex(std::span<const std::uint8_t> b) {
  std::string s;
  for (auto c : b) s += fmt::format("{:02x}", c);
  return s;
}
ByteView Text(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

TEST(NtlmHashTest, KnownVectors) {
  struct Case {
    std::string in, md4;
  } cases[] = {{"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
               {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
               {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
                "e33b4ddc9c38f2199c3e7b164fcc0536"}};
  for (const auto& c : cases) EXPECT_EQ(Hex(MD4(Text(c.in))), c.md4) << c.in;

  std::string plain = "Plaintext";
  std::vector<std::uint8_t> data(plain.begin(), plain.end());
  RC4(Text("Key"), data);
  EXPECT_EQ(Hex(data), "bbf316e8d940af0ad3");

  // The published NTLMv2 example: user "User", domain "Domain", password "Password".
  EXPECT_EQ(Hex(NTOWFv2("User", "Password", "Domain")), "0c868a403bfd7a93a3001ef22ef02e3f");
}

Bytes ChallengeMessage(std::uint16_t info_len_field, bool with_eol) {
  Bytes info = {7, 0, 8, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  if (with_eol) info.insert(info.end(), {0, 0, 0, 0});
  Bytes m = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 2, 0, 0, 0};
  m.insert(m.end(), {0, 0, 0, 0, 56, 0, 0, 0});           // empty target name
  m.insert(m.end(), {0x15, 0x82, 0x8a, 0xe2});            // flags with target info
  m.insert(m.end(), {1, 2, 3, 4, 5, 6, 7, 8});            // challenge
  m.insert(m.end(), 8, 0);                                // reserved
  m.insert(m.end(), {static_cast<std::uint8_t>(info_len_field), static_cast<std::uint8_t>(info_len_field >> 8),
                     0, 0, 56, 0, 0, 0});
  m.insert(m.end(), 8, 0);  // version
  m.insert(m.end(), info.begin(), info.end());
  return m;
}

TEST(NtlmChallengeTest, ReadsWhatTheServerSent) {
  auto ch = ParseChallenge(ChallengeMessage(16, true));
  ASSERT_TRUE(ch) << ch.error().message();
  EXPECT_TRUE(ch->has_timestamp);
  EXPECT_EQ(ch->timestamp, 0x0807060504030201ull);
  EXPECT_EQ(ch->server_challenge[7], 8);
}

TEST(NtlmChallengeTest, RefusesHostileMessages) {
  const Bytes good = ChallengeMessage(16, true);
  struct Case {
    const char* name;
    Bytes msg;
  } cases[] = {
      {"empty", {}},
      {"truncated header", Bytes(good.begin(), good.begin() + 30)},
      {"info length past the end", ChallengeMessage(200, true)},
      {"AV pairs without end", ChallengeMessage(12, false)},
      {"AV pair longer than its list", [&] {
         Bytes m = good;
         m[56 + 2] = 0xFF;
         return m;
       }()},
  };
  for (const auto& c : cases) {
    auto ch = ParseChallenge(c.msg);
    EXPECT_FALSE(ch) << c.name;
    if (!ch) {
      EXPECT_TRUE(pellix::Is(ch.error(), kBadChallenge)) << c.name;
    }
  }
}

TEST(NtlmAuthenticateTest, ResponseIsBoundToTheChallenge) {
  auto ch = ParseChallenge(ChallengeMessage(16, true));
  ASSERT_TRUE(ch);
  const std::array<std::uint8_t, 8> cc{1, 1, 1, 1, 1, 1, 1, 1};
  const std::array<std::uint8_t, 16> key{};
  auto a = Authenticate(*ch, {"root", "pw", "DOM"}, cc, key, 0);
  auto b = Authenticate(*ch, {"root", "other", "DOM"}, cc, key, 0);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->message, b->message);
  EXPECT_EQ(a->session_key, key);  // exchanged under the login key, not derived from it
  // The password never appears in the message in any encoding.
  const std::string msg(a->message.begin(), a->message.end());
  EXPECT_EQ(msg.find("pw"), std::string::npos);
  EXPECT_EQ(msg.find(std::string("p\0w\0", 4)), std::string::npos);
}

TEST(NtlmTextTest, Utf16RoundTripAndRefusals) {
  for (std::string s : {"", "plain", "Grüße", "日本", "\xF0\x9F\x98\x80"}) {
    auto u = ToUTF16(s);
    ASSERT_TRUE(u) << s;
    EXPECT_EQ(FromUTF16(*u), s);
  }
  for (std::string bad : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xFF"}) EXPECT_FALSE(ToUTF16(bad));
}

}  // namespace
}  // namespace tavix::acl::nativesmb::ntlm
