/*
 * Checks a folder's whole life, from its unique name through writing and reading to its removal,
 * and that a failed creation throws.
 */
#include "pellix/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <string>

namespace pellix::testing {
namespace {

namespace fs = std::filesystem;

TEST(TempDir, FreshFolderRemovedWithItsContents) {
  fs::path kept;
  {
    // The same prefix twice: only the generated suffix can keep the two apart.
    TempDir a("tempdir-test");
    TempDir b("tempdir-test");
    kept = a.path();
    EXPECT_NE(a.path(), b.path());
    EXPECT_EQ(a.path().parent_path(), fs::temp_directory_path());
    EXPECT_EQ(a.path().filename().string().rfind("tempdir-test.", 0), 0u) << a.path();
    EXPECT_TRUE(fs::is_directory(a.path()));
    EXPECT_TRUE(fs::is_empty(a.path()));

    // The length is explicit because a string built from the bare literal would stop at the NUL
    // and hold just "x".
    const auto file = a.Write("sub/deeper/f.txt", std::string("x\0y", 3));
    EXPECT_EQ(file, a / "sub/deeper/f.txt");
    EXPECT_EQ(ReadFile(file), std::string("x\0y", 3));
    a.Write("sub/deeper/f.txt", "again");  // replaces
    EXPECT_EQ(ReadFile(file), "again");
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(TempDir, FailureThrows) {
  // mkdtemp makes the last path component only, so the missing parents make it fail.
  EXPECT_THROW(TempDir("no/such/folder/x"), std::system_error);
}

}  // namespace
}  // namespace pellix::testing
