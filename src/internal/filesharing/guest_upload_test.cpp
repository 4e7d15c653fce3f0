/*
 * Runs each guest check over a table of inputs and expected outcomes. For a refusal the tests also
 * compare the error by identity, so an input turned down with another check's value fails too. The
 * case name is printed with a failure to tell which row broke.
 */
#include "internal/filesharing/guest_upload.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/filesharing/errors.h"

namespace tavix::filesharing {
namespace {

// ok means that the check accepts the input; name is just the label in the failure message.
struct Case {
  std::string name;
  std::string input;
  bool ok;
};

TEST(GuestUploadChecks, GuestNames) {
  // The first two rows sit on either side of the limit of 16. The accented letters take more than
  // one byte each, so a count of bytes would refuse the first row.
  const std::vector<Case> cases = {
      {"sixteen code points, multi-byte counted once", "ÅÄÖåäöéèêëïîôûüç", true},
      {"seventeen", "ÅÄÖåäöéèêëïîôûüçx", false},
      {"spaces", "Ann Lee", true},
      {"empty", "", false},
      {"slash", "a/b", false},
      {"tab", "a\tb", false},
      {"zero-width joiner (a format character)", "a\u200Db", false},
      {"line separator", "a\u2028b", false},
      {"private use", "a\uE000", false},
      {"broken UTF-8", "a\xC3", false},
      {"colon", "a:b", false},
      {"emoji", "Kim 🌻", true},
  };
  for (const auto& c : cases) {
    auto st = ValidateGuestName(c.input);
    EXPECT_EQ(static_cast<bool>(st), c.ok) << c.name;
    if (!st) {
      EXPECT_TRUE(pellix::Is(st.error(), kErrInvalidGuestName)) << c.name;
    }
  }
}

TEST(GuestUploadChecks, FileNames) {
  // The NUL row passes its length of 3 explicitly; built from the bare literal, the string would
  // end at "a" and be accepted.
  const std::vector<Case> cases = {
      {"plain", "report.pdf", true},       {"dot", ".", false},
      {"dot dot", "..", false},            {"empty", "", false},
      {"at the limit", std::string(255, 'a'), true},
      {"past the limit", std::string(256, 'a'), false},
      {"question mark", "what?.txt", false}, {"NUL", std::string("a\0b", 3), false},
      {"newline", "a\nb.txt", false},      {"paragraph separator", "a\u2029b.txt", false},
  };
  for (const auto& c : cases) {
    // 255 is the limit that the two rows of repeated letters are built around: 255 bytes pass and
    // 256 do not.
    auto st = ValidateGuestFilename(c.input, 255);
    EXPECT_EQ(static_cast<bool>(st), c.ok) << c.name;
    if (!st) {
      EXPECT_TRUE(pellix::Is(st.error(), kErrInvalidFilename)) << c.name;
    }
  }
}

TEST(GuestUploadChecks, RelativeFolders) {
  // Each length row trips one limit alone. "a/" with 256 letters is 258 bytes, within the total of
  // 300 but over the 255 for a segment; two segments of 200 with their slash make 401, over the
  // total though each segment fits.
  const std::vector<Case> cases = {
      {"the link's folder", "", true},
      {"nested", "a/b c/d", true},
      {"two slashes", "a//b", false},
      {"leading slash", "/a", false},
      {"trailing slash", "a/", false},
      {"dot dot", "a/../b", false},
      {"dot", "./a", false},
      {"long segment", "a/" + std::string(256, 'x'), false},
      {"segment at its limit", "a/" + std::string(255, 'x'), true},
      {"past the total", std::string(200, 'x') + "/" + std::string(200, 'y'), false},
      {"backslash", "a\\b", false},
  };
  for (const auto& c : cases) {
    auto st = ValidateGuestRelativeDir(c.input, 255, 300);
    EXPECT_EQ(static_cast<bool>(st), c.ok) << c.name;
    if (!st) {
      EXPECT_TRUE(pellix::Is(st.error(), kErrInvalidDir)) << c.name;
    }
  }
}

TEST(GuestUploadChecks, FileTypes) {
  // ".jpg" passes because a name that is nothing but an extension still has a last dot to cut at.
  const std::vector<Case> cases = {
      {"upper case", "report.PDF", true},        {"judged by the last extension", "archive.tar.gz", true},
      {"no dot", "README", false},               {"only the extension", ".jpg", true},
      {"not allowed", "run.exe", false},         {"dot in a folder only", "a.b/README", false},
      {"trailing dot", "photo.", false},         {"html", "page.html", false},
  };
  for (const auto& c : cases) {
    auto st = ValidateFileExtension(c.input);
    EXPECT_EQ(static_cast<bool>(st), c.ok) << c.name;
    if (!st) {
      // Missing and unlisted extensions share this one value; just the text of the reason differs.
      EXPECT_TRUE(pellix::Is(st.error(), kErrFileTypeNotAllowed)) << c.name;
    }
  }
}

}  // namespace
}  // namespace tavix::filesharing
