/*
 * Runs the searches on real temporary folders, so the results depend on what the file system
 * holds. The table covers where a name is split and how it is shortened, and the second test
 * covers letter case and names added between calls.
 */
#include "internal/utils/version_suffix.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pellix/strconv/strconv.h"
#include "pellix/testing/temp_dir.h"

namespace tavix::utils {
namespace {

namespace fs = std::filesystem;

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(UtilsVersionSuffix, FreeNames) {
  struct Case {
    std::string name;
    std::vector<std::string> taken;  // files, or folders when ending in "/"
    std::string path;
    bool folder;
    std::string want;
  };
  // It fits as it is, but " (1)" brings it to 258 bytes, so three letters have to go and 247 stay.
  const std::string long_ascii = std::string(250, 'n');  // with ".txt": 254 bytes
  // Here too three bytes are over, but each character has two, so two characters go: 123 stay and
  // the result has 254 bytes. Cutting by bytes alone would leave half a character.
  const std::string long_utf8 = Repeat("\xc3\xa9", 125);  // 250 bytes of é
  // In the last case the name before the dot is empty, so the extension pays: 4 + 255 bytes is
  // four over, and 250 of its 254 letters stay.
  const std::vector<Case> cases = {
      {"free", {}, "Report.docx", false, "Report.docx"},
      {"two taken", {"Report.docx", "Report (1).docx"}, "Report.docx", false, "Report (2).docx"},
      {"no dot", {"notes"}, "notes", false, "notes (1)"},
      {"folder keeps its dot", {"Plans.old/"}, "Plans.old", true, "Plans.old (1)"},
      {"file splits at the last dot", {"a.tar.gz"}, "a.tar.gz", false, "a.tar (1).gz"},
      {"leading dot only", {".profile"}, ".profile", false, " (1).profile"},
      {"long ascii name cut to fit", {long_ascii + ".txt"}, long_ascii + ".txt", false,
       std::string(247, 'n') + " (1).txt"},
      {"long utf-8 name cut on a character boundary", {long_utf8 + ".txt"}, long_utf8 + ".txt", false,
       Repeat("\xc3\xa9", 123) + " (1).txt"},
      {"extension alone too long", {"." + std::string(254, 'e')}, "." + std::string(254, 'e'), false,
       " (1)." + std::string(250, 'e')},
  };
  for (const auto& c : cases) {
    // A new folder for each case keeps the files of one from counting as taken in the next.
    pellix::testing::TempDir dir("suffix");
    for (const auto& t : c.taken) {
      if (t.ends_with('/')) {
        fs::create_directory(dir / t.substr(0, t.size() - 1));
      } else {
        dir.Write(t, "x");
      }
    }
    const std::string prefix = dir.path().string() + "/";
    const std::string got = AddVersionSuffix(prefix + c.path, c.folder);
    EXPECT_EQ(got, prefix + c.want) << c.name;
    const std::string last = fs::path(got).filename().string();
    EXPECT_LE(last.size(), 255u) << c.name;
    EXPECT_TRUE(pellix::strconv::ValidUTF8(last)) << c.name;
    EXPECT_FALSE(fs::exists(got)) << c.name;
  }
}

TEST(UtilsVersionSuffix, CaseInsensitive) {
  pellix::testing::TempDir dir("suffix");
  dir.Write("report.DOCX", "x");
  dir.Write("REPORT (1).docx", "x");
  const std::string prefix = dir.path().string() + "/";
  // Both taken names differ from the candidates in case only, so a comparison by exact bytes would
  // have returned the path itself.
  EXPECT_EQ(AddVersionSuffixCaseInsensitive(prefix + "Report.docx", false), prefix + "Report (2).docx");
  EXPECT_EQ(AddVersionSuffixCaseInsensitive(prefix + "Other.docx", false), prefix + "Other.docx");
  // A name another door made since is seen by the next pick.
  dir.Write("report (2).DOCX", "x");
  EXPECT_EQ(AddVersionSuffixCaseInsensitive(prefix + "Report.docx", false), prefix + "Report (3).docx");
  // Non-ASCII letters compare without case too.
  dir.Write("\xc3\x89t\xc3\xa9", "x");  // Été
  // The entry is a file although the call says folder: the flag only decides how the name is
  // split, not which entries count as taken.
  EXPECT_EQ(AddVersionSuffixCaseInsensitive(prefix + "\xc3\xa9t\xc3\xa9", true), prefix + "\xc3\xa9t\xc3\xa9 (1)");
  // A folder that cannot be listed gives the path back.
  EXPECT_EQ(AddVersionSuffixCaseInsensitive(prefix + "missing/Report.docx", false), prefix + "missing/Report.docx");
}

}  // namespace
}  // namespace tavix::utils
