#include <gtest/gtest.h>

#include <filesystem>

#include "pellix/http/http.h"
#include "pellix/http/httptest/httptest.h"
#include "pellix/testing/temp_dir.h"

namespace pellix::http {
namespace {

namespace fs = std::filesystem;

// The served folder may hold links: those inside it are followed, those that lead out of
// it (or to the process's magic links) answer 403, never the file they point at.
TEST(FileServerOpen, ServesBeneathItsFolderOnly) {
  pellix::testing::TempDir tmp("fileserver");
  tmp.Write("secret.txt", "secret");
  tmp.Write("www/index.html", "home");
  tmp.Write("www/a/b.txt", "bee");
  fs::create_symlink("a/b.txt", tmp / "www" / "inner");
  fs::create_symlink(tmp / "secret.txt", tmp / "www" / "abs");
  fs::create_symlink("../secret.txt", tmp / "www" / "up");
  fs::create_symlink("/proc/self/root/etc/hostname", tmp / "www" / "magic");
  Handler serve = FileServer((tmp / "www").string());
  struct Case {
    std::string target;
    int code;
    std::string body;
  } cases[] = {
      {"/", 200, "home"},
      {"/a/b.txt", 200, "bee"},
      {"/inner", 200, "bee"},
      {"/abs", 403, "403 Forbidden\n"},
      {"/up", 403, "403 Forbidden\n"},
      {"/magic", 403, "403 Forbidden\n"},
      {"/../secret.txt", 404, "404 page not found\n"},
      {"/missing", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    httptest::ResponseRecorder w;
    Request r = httptest::NewRequest("GET", c.target);
    serve(w, r);
    EXPECT_EQ(w.code(), c.code) << c.target;
    EXPECT_EQ(w.body(), c.body) << c.target;
  }
}

}  // namespace
}  // namespace pellix::http
