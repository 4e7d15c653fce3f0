/*
 * Checks the redactor by exact pairs of input and expected output. Most tests are tables of rows
 * run through one loop: whole documents or C++ containers go through Run, query strings through
 * Query and log prose through Text. The three differ in what they keep: Run writes the JSON anew
 * with sorted keys, whereas Query and Text change only the values and leave the rest of the input
 * in place. Options passed to a call replace or extend the set of names for that call.
 */
#include "pellix/logger/redact/redact.h"

#include <gtest/gtest.h>

#include <map>

namespace pellix::logger::redact {
namespace {

struct Case {
  const char* name;
  std::string_view in;
  std::string_view want;
};

TEST(Redact, JsonText) {
  // Expected keys stand in byte order, so "apiKey" comes before "api_key" ('K' is 0x4B, '_' is
  // 0x5F). Blanks around a key are ignored when it is compared but kept in the output; U+00A0 and
  // U+3000 count as blanks, U+200B does not. A top-level value other than an object or null gives
  // the bare marker, as does text that fails to parse. Numbers turn to exponent form from 1e21 up
  // and at 1e-7.
  const std::vector<Case> cases{
      {"nested objects and lists", R"({"user":{"Password":"x","list":[{"token":1},[{"secret":2}]]}})",
       R"({"user":{"Password":"REDACTED","list":[{"token":"REDACTED"},[{"secret":"REDACTED"}]]}})"},
      {"any value is replaced", R"({"key":{"a":1},"creds":[1,2],"psk":null,"pw":true})",
       R"({"creds":"REDACTED","key":"REDACTED","psk":"REDACTED","pw":"REDACTED"})"},
      {"keys with blanks and case", R"({" token ":"a","AUTHORIZATION":"b","X-Csrf-Token":"c","\ttoken\n":"d"})",
       R"({"\ttoken\n":"REDACTED"," token ":"REDACTED","AUTHORIZATION":"REDACTED","X-Csrf-Token":"REDACTED"})"},
      {"unicode blanks", "{\"\xC2\xA0pw\xE3\x80\x80\":1,\"\xE2\x80\x8Bpw\":2}",
       "{\"\xC2\xA0pw\xE3\x80\x80\":\"REDACTED\",\"\xE2\x80\x8Bpw\":2}"},
      {"keys are compared whole", R"({"userPassword":"a","tokens":"b","my key":"c"})",
       R"({"my key":"c","tokens":"b","userPassword":"a"})"},
      {"extended names", R"({"api_key":"a","clientSecret":"b","refresh_token":"c","bindPassword":"d","apiKey":"e"})",
       R"({"apiKey":"REDACTED","api_key":"REDACTED","bindPassword":"REDACTED","clientSecret":"REDACTED","refresh_token":"REDACTED"})"},
      {"sign-in flows and rclone parameters",
       R"({"code_verifier":"v","device_code":"d","AccessCode":"a","token":"{\"access_token\":\"x\"}","key":"k","type":"b2"})",
       R"({"AccessCode":"REDACTED","code_verifier":"REDACTED","device_code":"REDACTED","key":"REDACTED","token":"REDACTED","type":"b2"})"},
      {"sorted keys, escapes", R"({"b":"<a href=\"x\">&amp;</a>","a":"line\nend\u0001\u2028","A":"\\"})",
       R"({"A":"\\","a":"line\nend\u0001\u2028","b":"\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e"})"},
      {"numbers through double", R"({"n":[1,-0.0,1.50,12345678901234567890,1e21,1e20,0.000001,1e-7,-2.5e-10,3e300]})",
       R"({"n":[1,-0,1.5,12345678901234567000,1e+21,100000000000000000000,0.000001,1e-7,-2.5e-10,3e+300]})"},
      {"empty object", "  {}  ", "{}"},
      {"duplicate keys keep the last", R"({"a":1,"a":2})", R"({"a":2})"},
      {"null", "null", "null"},
      {"array", R"([{"password":"x"}])", kSensitiveDataRedacted},
      {"number", "42", kSensitiveDataRedacted},
      {"text", R"("password")", kSensitiveDataRedacted},
      {"empty", "", kSensitiveDataRedacted},
      {"not json", "password=x", kSensitiveDataRedacted},
      {"trailing data", R"({"a":1} {"password":"x"})", kSensitiveDataRedacted},
      {"number beyond double", R"({"a":1e400})", kSensitiveDataRedacted},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the row's name tells which one
  // failed.
  for (const auto& c : cases) EXPECT_EQ(redact::Run(c.in), c.want) << c.name;
}

TEST(Redact, HeaderMap) {
  const std::map<std::string, std::vector<std::string>> headers{
      {"Cookie", {"session=abc", "theme=dark"}}, {"Accept", {"application/json", "text/html"}}};
  // The whole list of cookies becomes one string, not a list of markers.
  EXPECT_EQ(redact::Run(headers), R"({"Accept":["application/json","text/html"],"Cookie":"REDACTED"})");
  // A share-link guest's access token travels in "JWT"; a sign-in body names it "accessToken".
  EXPECT_EQ(redact::Run(std::map<std::string, std::string>{{"JWT", "eyJ.x.y"}}), R"({"JWT":"REDACTED"})");
  // The key alone decides: "access-token" stays here because it is the value of authType.
  EXPECT_EQ(redact::Run(std::string_view(R"({"authType":"access-token","accessToken":"eyJ.x.y"})")),
            R"({"accessToken":"REDACTED","authType":"access-token"})");
  EXPECT_EQ(redact::Run(std::map<std::string, int>{}), "{}");
  EXPECT_EQ(redact::Run(std::vector<int>{1, 2}), kSensitiveDataRedacted);
  EXPECT_EQ(redact::Run(boost::json::value(nullptr)), "null");
}

TEST(Redact, Options) {
  const std::string_view doc = R"({"password":"a","session":"b","Other":"c"})";
  // The filter is given as "Session" and the key is "session", so extra names match without regard
  // to case too.
  EXPECT_EQ(redact::Run(doc, {WithExtraFilters({"Session"})}), R"({"Other":"c","password":"REDACTED","session":"REDACTED"})");
  // Extra names hold for one call only.
  EXPECT_EQ(redact::Run(doc), R"({"Other":"c","password":"REDACTED","session":"b"})");
  EXPECT_FALSE(DefaultFilters().contains("session"));
  // A given set replaces the default names instead of adding to them, so the password stays.
  EXPECT_EQ(redact::Run(doc, {WithFilterSet({"other"})}), R"({"Other":"REDACTED","password":"a","session":"b"})");
}

TEST(Redact, Query) {
  struct QueryCase {
    std::string_view in;
    std::string_view want;
  };
  // Names are decoded only for the comparison: api%5Fkey matches api_key yet is written as it
  // came. A plus sign is a blank, ignored at the ends but not inside, so x+token is another name.
  // The value starts after the first '=', which makes a=b one value. An empty value still gets the
  // marker, while a name without '=' stays as it is.
  const std::vector<QueryCase> cases{
      {"a=1&token=abc&Password=x&b=2", "a=1&token=REDACTED&Password=REDACTED&b=2"},
      {"api%5Fkey=y&+token+=z&x+token=w", "api%5Fkey=REDACTED&+token+=REDACTED&x+token=w"},
      {"flag&refresh_token=&secret", "flag&refresh_token=REDACTED&secret"},
      {"bad%zz=1&key=a=b", "bad%zz=1&key=REDACTED"},
      {"code=1&code_verifier=v&device_code=d&accessCode=a", "code=1&code_verifier=REDACTED&device_code=REDACTED&accessCode=REDACTED"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact::Query(c.in), c.want) << c.in;
}

TEST(Redact, DeepNestingIsRefusedNotCrashed) {
  // The brackets balance, so the text is well-formed JSON and its depth is the reason for the
  // refusal.
  const std::string deep = "{\"a\":" + std::string(10000, '[') + std::string(10000, ']') + "}";
  EXPECT_EQ(redact::Run(deep), kSensitiveDataRedacted);
}

TEST(Redact, FreeTextLosesTheValuesOfSecretNames) {
  struct TextCase {
    std::string_view in;
    std::string_view want;
  };
  // A bare value ends at a blank, comma, semicolon or ampersand, but the Authorization row loses
  // both the scheme and the token after it. A quoted value keeps its quotes and runs to the next
  // matching quote, or to the end of the text when there is none. Unlike in Query, an empty value
  // gets no marker.
  const std::vector<TextCase> cases{
      {"mount failed: password=hunter2 user=bob", "mount failed: password=REDACTED user=bob"},
      {"bind: bindPassword: s3cr3t, host: ldap", "bind: bindPassword: REDACTED, host: ldap"},
      {R"(body {"access_token":"abc def","user":"x"})", R"(body {"access_token":"REDACTED","user":"x"})"},
      {"header Authorization: Bearer eyJhbGci.x.y; next", "header Authorization: REDACTED; next"},
      {"url ?a=1&api_key=zz&b=2", "url ?a=1&api_key=REDACTED&b=2"},
      {"keyboard=us monkey=1 passwords=x", "keyboard=us monkey=1 passwords=x"},
      {"the token is fine", "the token is fine"},
      {"secret='it''s' rest", "secret='REDACTED''s' rest"},
      {"token=", "token="},
      {"token=\"unterminated", "token=\"REDACTED"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact::Text(c.in), c.want) << c.in;
  EXPECT_EQ(redact::Text("pin=1234", {redact::WithExtraFilters({"PIN"})}), "pin=REDACTED");
}

}  // namespace
}  // namespace pellix::logger::redact
