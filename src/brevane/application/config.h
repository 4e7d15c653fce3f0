// A configuration view: one JSON document of named sections, read through typed
// getters with dotted keys ("ui.dir", "http.internal") matched without regard to
// letter case.
//
//   auto log = cfg.Section("log");                 // std::nullopt when absent
//   std::string folder = log->GetString("folder");
//   auto every = cfg.GetDuration("snapshot.interval", std::chrono::hours(4));
//
// A view is a handle: copies share one document, and Set through any copy is seen by
// all. Section() hands out an independent copy of the section.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/error.h"

namespace brevane::application {

class Config {
 public:
  // An empty document.
  Config();
  // Parses a JSON object; anything else is an error.
  [[nodiscard]] static pellix::Result<Config> Parse(std::string_view json);
  // Reads and parses the file.
  [[nodiscard]] static pellix::Result<Config> Load(const std::filesystem::path& path);

  // The section at a (dotted) key, as an independent copy; nullopt when the key is
  // absent or not an object.
  std::optional<Config> Section(std::string_view key) const;

  bool Has(std::string_view key) const;
  // Texts, numbers and booleans convert to the getter's type where that is lossless;
  // an absent key or a value that does not convert gives the fallback.
  std::string GetString(std::string_view key, std::string_view fallback = "") const;
  std::int64_t GetInt(std::string_view key, std::int64_t fallback = 0) const;
  double GetFloat(std::string_view key, double fallback = 0) const;
  bool GetBool(std::string_view key, bool fallback = false) const;
  // Texts such as "30s", "1h30m", "250ms", "1.5h" (units ns, us, µs, ms, s, m, h);
  // a bare number counts nanoseconds.
  std::chrono::nanoseconds GetDuration(std::string_view key, std::chrono::nanoseconds fallback = {}) const;
  // A list of texts (a single text gives a list of one).
  std::vector<std::string> GetStringList(std::string_view key) const;

  // Sets a (dotted) key, creating the sections on the way; an existing key is
  // replaced whatever the case it was written in.
  void Set(std::string_view key, std::string_view value);
  void Set(std::string_view key, const char* value) { Set(key, std::string_view(value)); }
  void Set(std::string_view key, std::int64_t value);
  void Set(std::string_view key, bool value);

  // The document as JSON text.
  std::string ToJson() const;

  // Refuses values the daemon would otherwise truncate or misread, naming the key:
  // every key called "port" or ending in "Port" (any letter case, in any section) must be
  // an integer from 0 to 65535, and `ints` (dotted keys read into an int) must be whole
  // numbers from 0 to 2147483647. Absent keys pass.
  [[nodiscard]] pellix::Status CheckRanges(std::span<const std::string_view> ints = {}) const;

  struct Impl;

 private:
  explicit Config(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// Parses a duration text as GetDuration does.
[[nodiscard]] pellix::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace brevane::application
