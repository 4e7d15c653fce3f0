/*
 * Checks the codec by round trips, fixed encodings and malformed texts that must give nullopt.
 */
#include "pellix/strconv/base64.h"

#include <gtest/gtest.h>

namespace pellix::strconv {
namespace {

TEST(Base64URL, RoundTripAndStrictDecoding) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (std::size_t n = 0; n <= 5; ++n) {
    // Lengths 0 to 5 meet every remainder modulo 3, so each padding form occurs.
    std::string data = all.substr(250 - n, n);
    EXPECT_EQ(DecodeBase64URL(EncodeBase64URL(data)), data) << n;
  }
  EXPECT_EQ(DecodeBase64URL(EncodeBase64URL(all)), all);
  EXPECT_EQ(EncodeBase64URL("\xfb\xff"), "-_8=");
  EXPECT_EQ(EncodeBase64URL("a"), "YQ==");
  // These cover wrong lengths, the other alphabet, too much padding, padding before the last
  // group, a blank, and a digit after "=".
  for (const char* bad : {"YQ", "YQ=", "+/8=", "Y===", "YQ==YQ==", "Y Q=", "YQ=a"}) {
    EXPECT_FALSE(DecodeBase64URL(bad)) << bad;
  }
  EXPECT_EQ(DecodeBase64URL(""), "");
}

TEST(Base64, StandardAlphabet) {
  struct Case {
    std::string data, text;
  };
  const std::vector<Case> cases{{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {std::string("\xfb\xff\xbf", 3), "+/+/"}};
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeBase64(c.data), c.text);
    EXPECT_EQ(DecodeBase64(c.text), c.data);
  }
  EXPECT_EQ(DecodeBase64("-_-_"), std::nullopt);
  EXPECT_EQ(DecodeBase64("Zg="), std::nullopt);
}

}  // namespace
}  // namespace pellix::strconv
