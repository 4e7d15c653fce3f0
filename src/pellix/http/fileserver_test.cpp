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

// A folder asked without its trailing slash is redirected to it (relative, so it holds
// under any mount prefix, query kept); files answer ranges and conditions.
TEST(FileServerOpen, FolderRedirectAndRanges) {
  pellix::testing::TempDir tmp("fileserver");
  tmp.Write("docs/index.html", "<p>docs</p>");
  tmp.Write("docs/a.txt", "0123456789");
  tmp.Write("empty/x", "");
  Handler serve = FileServer(tmp.path().string());
  struct Case {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int code;
    std::string body;
    std::string location;
  } cases[] = {
      {"/docs", {}, 301, "", "docs/"},
      {"/docs?lang=en", {}, 301, "", "docs/?lang=en"},
      {"/docs/", {}, 200, "<p>docs</p>", ""},
      {"/empty/", {}, 404, "404 page not found\n", ""},
      {"/docs/a.txt/", {}, 404, "404 page not found\n", ""},
      {"/docs/a.txt", {{"Range", "bytes=2-4"}}, 206, "234", ""},
      {"/docs/a.txt", {{"Range", "bytes=20-"}}, 416, "416 requested range not satisfiable\n", ""},
  };
  for (const auto& c : cases) {
    httptest::ResponseRecorder w;
    Request r = httptest::NewRequest("GET", c.target);
    for (const auto& [k, v] : c.headers) r.headers.Add(k, v);
    serve(w, r);
    EXPECT_EQ(w.code(), c.code) << c.target;
    EXPECT_EQ(w.body(), c.body) << c.target;
    EXPECT_EQ(w.sent_headers().Get("Location"), c.location) << c.target;
  }
  // The time the file answers with brings a 304 back.
  httptest::ResponseRecorder first;
  Request r1 = httptest::NewRequest("GET", "/docs/a.txt");
  serve(first, r1);
  ASSERT_TRUE(first.sent_headers().Has("Last-Modified"));
  httptest::ResponseRecorder again;
  Request r2 = httptest::NewRequest("GET", "/docs/a.txt");
  r2.headers.Add("If-Modified-Since", first.sent_headers().Get("Last-Modified"));
  serve(again, r2);
  EXPECT_EQ(again.code(), 304);
}

}  // namespace
}  // namespace pellix::http
