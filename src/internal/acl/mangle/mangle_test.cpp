/*
 * Checks the alias functions first on fixed names and then against a real smbd. The fixed cases
 * pin which names need an alias, where the extension begins and what shape the result has. The
 * server test creates random files and expects each computed alias in the listing, which is what
 * proves the hash itself.
 */
#include "internal/acl/mangle/mangle.h"

#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "internal/acl/nativesmb/smbd_fixture_test.h"
#include "pellix/process/process.h"

namespace tavix::acl::mangle {
namespace {

// "Grüße" has bytes above 0x7F, which would be negative as signed chars and so fall below 0x20; it
// guards the unsigned comparison.
TEST(MangleNamesTest, WhichNamesNeedAnAlias) {
  struct Case {
    std::string name;
    bool needs;
  } cases[] = {{"plain.txt", false}, {"a:b.txt", true},  {"q?", true},       {"x\"y", true},   {"st*r", true},
               {"<a>", true},        {"p|q", true},      {"back\\s", true},  {"tab\tname", true}, {"\x1f", true},
               {"Grüße", false},     {"", false},        {"sp ace", false}, {"\x7f", false}};
  for (const auto& c : cases) EXPECT_EQ(NeedsAlias(c.name), c.needs) << c.name;
}

// ".bashrc" has too long an extension, ".ab" leaves an empty base, and the colon in "a.t:t" is not
// alias-safe.
TEST(MangleNamesTest, SplitsTheExtension) {
  struct Case {
    std::string name, base, ext;
  } cases[] = {{"a:b.txt", "a:b", "txt"}, {"noext", "noext", ""},     {"end.", "end.", ""},
               {"long.text", "long.text", ""}, {".bashrc", ".bashrc", ""}, {".ab", "", "ab"},
               {"a.b.c", "a.b", "c"},     {"a.t:t", "a.t:t", ""},     {"x.$~_", "x", "$~_"}};
  for (const auto& c : cases) {
    auto [base, ext] = SplitExt(c.name);
    EXPECT_EQ(base, c.base) << c.name;
    EXPECT_EQ(ext, c.ext) << c.name;
  }
}

TEST(MangleNamesTest, AliasShape) {
  const std::string a = Alias("a:b.txt");
  // Eight characters of alias, the dot and three of extension.
  ASSERT_EQ(a.size(), 12u);
  EXPECT_EQ(a[0], 'A');
  EXPECT_EQ(a[6], '~');
  EXPECT_EQ(a.substr(8), ".TXT");
  EXPECT_EQ(Alias(":x")[0], '_');
  EXPECT_EQ(Alias("a:b"), Alias("A:B"));  // the hash is over the upper-cased base
  EXPECT_NE(Alias("a:b"), Alias("a:c"));
  EXPECT_EQ(Alias("a:\xC3\xA9"), Alias("a:\xC3\x89"));  // é and É
  EXPECT_NE(Alias("a:\xC3\xA9"), Alias("a:e"));
}

TEST(MangleNamesTest, MapPathReplacesOnlyTheComponentsThatNeedIt) {
  EXPECT_EQ(MapPath("dir/sub/file.txt"), std::make_pair(std::string("dir/sub/file.txt"), false));
  auto [mapped, changed] = MapPath("/dir//a:b.txt/");
  EXPECT_TRUE(changed);
  EXPECT_EQ(mapped, "/dir//" + Alias("a:b.txt") + "/");
  EXPECT_EQ(MapPath("q?/x").first, Alias("q?") + "/x");
}

// The aliases are the names smbd itself lists for such files.
TEST(MangleServerTest, AliasesAreWhatTheServerLists) {
  nativesmb::testing::SmbdFixture smbd;
  // The fixed seed gives the same names on every run.
  std::mt19937 rng(49);
  const std::string forbidden = "\"*:<>?|\\";
  const std::vector<std::string> plain = {"a", "b", "c", "X", "Y", "Z", "0", "1", "9", "-", "_", " ", "$", ".", "~", "é", "ß"};
  std::vector<std::string> names;
  for (int i = 0; names.size() < 200; ++i) {
    std::string n;
    const int len = 1 + static_cast<int>(rng() % 12);
    for (int k = 0; k < len; ++k) {
      if (rng() % 4 == 0) {
        n += forbidden[rng() % forbidden.size()];
      } else {
        n += plain[rng() % plain.size()];
      }
    }
    // ".jpeg" is too long and ".T x" has a space, so both test names whose last dot starts no
    // extension.
    if (rng() % 2 == 0) n += std::vector<std::string>{".txt", ".c", ".jpeg", ".T x"}[rng() % 4];
    // Names the file system cannot hold, or that end in a dot or space as no SMB client makes.
    if (n.find('/') != std::string::npos || !NeedsAlias(n) || n.back() == '.' || n.back() == ' ' ||
        n.front() == ' ') {
      continue;
    }
    // A second file of the same name would only overwrite the first and add nothing to the 200.
    if (std::find(names.begin(), names.end(), n) != names.end()) continue;
    std::ofstream(smbd.data() / n) << "x";
    names.push_back(n);
  }
  auto ctx = pellix::WithTimeout(pellix::Context::Background(), std::chrono::seconds(60)).first;
  auto port = std::to_string(smbd.Dial().port);
  auto out = pellix::process::RunOutput(
      ctx, {.name = "smbclient",
            .args = {"//127.0.0.1/data", "-p", port, "-U", std::string("root%") + nativesmb::testing::kPassword, "-s",
                     smbd.conf(), "-c", "ls"}});
  ASSERT_TRUE(out) << out.error().message();
  // The spaces on both sides keep an alias from matching inside a longer name.
  for (const auto& n : names) EXPECT_NE(out->find("  " + Alias(n) + " "), std::string::npos) << n << " -> " << Alias(n);
}

}  // namespace
}  // namespace tavix::acl::mangle
