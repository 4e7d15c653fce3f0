/*
 * Feeds JSON configurations to PoolEncryptionSettings and tells three outcomes apart: not
 * configured, refused, accepted. The first loop expects the kPoolEncryptionNotConfigured error.
 * The second expects any other error, with a text that points at the cause, or usable settings.
 * The key files and the key-value path lie in one temporary folder that lives as long as the test.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "brevane/application/config.h"
#include "cmd/tavix-drive/subsystems/wiring.h"
#include "internal/encryption/storage/manager.h"
#include "pellix/testing/temp_dir.h"

namespace tavix::cmd::subsystems {
namespace {

// A section that cannot be used stops the start: a console up without the pool encryption
// routes could neither unlock nor protect the encrypted drives its pools hold.
TEST(PoolEncryptionSettings, AnUnusableSectionIsRefusedWithItsCause) {
  pellix::testing::TempDir dir("poolenc-settings");
  const std::string priv = (dir.path() / "private.pem").string(), pub = (dir.path() / "public.pem").string();
  // Each stream is a temporary that closes at the end of its statement, so both files are complete
  // on disk before a case reads them. The accepted case passes with the bare text "key", so this
  // step does not insist on a real PEM key.
  std::ofstream(priv) << "key";
  std::ofstream(pub) << "key";
  const std::string kv = (dir.path() / "kv").string();
  // Shared by the cases whose fault lies elsewhere; the two cases about the token itself spell the
  // section out.
  const std::string token = R"("accessToken": {"expiration": "10m", "privateKey": ")" + priv + R"(", "publicKey": ")" + pub + R"("})";
  struct Case {
    std::string name, json, error;  // error: a part of the refusal; empty: accepted
  };
  // Each refused case departs from a usable section in one point, so the expected text can only
  // come from that point. Where a folder is refused for its value, the text includes the value in
  // quotes, as in encryption.password.dir "../keys".
  const std::vector<Case> cases = {
      {"complete", R"({"encryption": {)" + token + R"(, "password": {"dir": ".encryption/keys"}, "kvstore": {"dir": ")" + kv +
                       R"("}}})",
       ""},
      {"a section without its lifetime",
       R"({"encryption": {"accessToken": {"privateKey": ")" + priv + R"(", "publicKey": ")" + pub +
           R"("}, "password": {"dir": "keys"}, "kvstore": {"dir": ")" + kv + R"("}}})",
       "expiration"},
      {"a token key file missing",
       R"({"encryption": {"accessToken": {"expiration": "10m", "privateKey": ")" + priv + R"(", "publicKey": ")" +
           (dir.path() / "gone.pem").string() + R"("}, "password": {"dir": "keys"}, "kvstore": {"dir": ")" + kv + R"("}}})",
       "gone.pem"},
      {"no password folder", R"({"encryption": {)" + token + R"(, "kvstore": {"dir": ")" + kv + R"("}}})",
       "encryption.password.dir"},
      {"the service folder as password folder",
       R"({"encryption": {)" + token + R"(, "password": {"dir": "."}, "kvstore": {"dir": ")" + kv + R"("}}})",
       R"(encryption.password.dir ".")"},
      {"a password folder above the service folder",
       R"({"encryption": {)" + token + R"(, "password": {"dir": "../keys"}, "kvstore": {"dir": ")" + kv + R"("}}})",
       R"(encryption.password.dir "../keys")"},
      {"a key-value folder with ..",
       R"({"encryption": {)" + token + R"(, "password": {"dir": "keys"}, "kvstore": {"dir": ")" + kv + R"(/.."}}})",
       "encryption.kvstore.dir"},
  };
  // A console configured with none of the keys runs without pool encryption (logged).
  for (const char* none : {"{}", R"({"encryption": {"migration": {"listPath": ".encryption/mode_list.json"}}})"}) {
    // The second text does have an encryption section, but only with a migration key: the
    // section's presence alone must not count as configured.
    auto cfg = brevane::application::Config::Parse(none);
    ASSERT_TRUE(cfg);
    auto got = PoolEncryptionSettings(*cfg);
    ASSERT_FALSE(got) << none;
    EXPECT_TRUE(pellix::Is(got.error(), kPoolEncryptionNotConfigured)) << none << ": " << got.error().message();
  }
  for (const auto& c : cases) {
    auto cfg = brevane::application::Config::Parse(c.json);
    ASSERT_TRUE(cfg) << c.name << ": " << cfg.error().message();
    auto got = PoolEncryptionSettings(*cfg);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      // The folder comes back as it was written, still relative.
      EXPECT_EQ(got->password_dir, ".encryption/keys");
      EXPECT_FALSE(got->cache_enable) << "the cache is off unless turned on";
      EXPECT_EQ(got->m365_wait_timeout, std::chrono::minutes(10));
    } else {
      ASSERT_FALSE(got) << c.name;
      // With the not-configured error, a broken section would look like an absent one.
      EXPECT_FALSE(pellix::Is(got.error(), kPoolEncryptionNotConfigured)) << c.name << ": stops the start";
      EXPECT_NE(got.error().message().find(c.error), std::string::npos) << c.name << ": " << got.error().message();
    }
  }
}

}  // namespace
}  // namespace tavix::cmd::subsystems
