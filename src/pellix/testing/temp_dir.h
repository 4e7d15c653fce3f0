// A fresh folder for one test, removed with everything in it when the owner goes away.
//
//   pellix::testing::TempDir dir("logger");           // /tmp/logger.XXXXXX
//   auto key = dir.Write("keys/a.pem", pem);          // creates keys/ on the way
//   Open(dir / "app.log");
//   EXPECT_EQ(ReadFile(dir / "app.log"), "...");
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace pellix::testing {

class TempDir {
 public:
  // Creates <system temporary folder>/<prefix>.XXXXXX; throws std::system_error when it
  // cannot (the test then fails).
  explicit TempDir(std::string_view prefix = "tavix");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  operator const std::filesystem::path&() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

  // Writes text to the file at `name` under the folder (creating its parents) and returns
  // the file's path.
  std::filesystem::path Write(const std::filesystem::path& name, std::string_view text) const;

 private:
  std::filesystem::path path_;
};

// The whole content of a file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

}  // namespace pellix::testing
