// Checkers for the names and passwords users type: user and group names, user
// passwords, shared and USB drive names. A factory hands out one combined checker
// per kind of text; it runs a fixed list of small checkers in order and stops at
// the first refusal. Every checker is read-only once built and safe to share.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pellix/error.h"

namespace tavix::strchecker {

// The kinds a factory knows.
inline constexpr std::string_view kUserName = "USER_NAME";
inline constexpr std::string_view kGroupName = "GROUP_NAME";
inline constexpr std::string_view kUserPassword = "USER_PASSWORD";
inline constexpr std::string_view kSharedDriveName = "SHARED_DRIVE_NAME";
inline constexpr std::string_view kUSBDriveName = "USB_DRIVE_NAME";

// The file read when the configured black list does not exist.
inline constexpr std::string_view kFallbackBlackListPath = "/etc/tavix-drive-blacklist";

inline constexpr pellix::Sentinel kCheckerNotSupported{"checker not supported"};

// A Unicode graphic code point: a letter, mark, number, punctuation, symbol or space;
// never U+FFFD or a negative value (an ill-formed UTF-8 sequence).
[[nodiscard]] bool IsGraphicRune(std::int32_t c);

class Checker {
 public:
  virtual ~Checker() = default;
  // True when the text passes; a failure only when the check itself could not run.
  [[nodiscard]] virtual pellix::Result<bool> Check(std::string_view text) const = 0;
};

class CheckerFactory {
 public:
  virtual ~CheckerFactory() = default;
  // A new combined checker for the kind; kCheckerNotSupported for an unknown kind.
  [[nodiscard]] virtual pellix::Result<std::unique_ptr<Checker>> Get(std::string_view kind) const = 0;
};

// A checker refusing every text whose lower-cased whole equals a line of the file
// (lower-cased). A missing file falls back to `fallback_path`. Reading stops silently
// at a line of 65536 bytes or more; the lines before it stay.
[[nodiscard]] pellix::Result<std::shared_ptr<const Checker>> NewBlackListChecker(
    const std::string& path, const std::string& fallback_path = std::string(kFallbackBlackListPath));

// The text with each well-formed UTF-8 character lower-cased (ill-formed bytes kept):
// the comparison form of the black list, also used wherever names compare without case.
[[nodiscard]] std::string ToLower(std::string_view text);

// The factory; `black_list` may be null, and its place in each list is then skipped.
[[nodiscard]] std::unique_ptr<CheckerFactory> NewCheckerFactory(std::shared_ptr<const Checker> black_list);

}  // namespace tavix::strchecker
