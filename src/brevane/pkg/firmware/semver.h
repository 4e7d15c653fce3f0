// Semantic versions ("2.4.1", "v3.0.0-rc.1+build.5") with their precedence, and version
// constraints as firmware settings write them: comparisons joined by "," or blanks (all
// must hold) and alternatives joined by "||" (">= 2.1.0, < 3", "~2.4", "^2", "2.x").
//
//   PX_ASSIGN_OR_RETURN(auto c, firmware::ParseConstraint(">= 2.1.0, < 3"));
//   PX_ASSIGN_OR_RETURN(auto v, firmware::ParseVersion("2.4.1"));
//   if (c.Check(v)) ...; else log(c.Validate(v));   // the reasons it does not hold
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/error.h"

namespace brevane::firmware {

inline constexpr pellix::Sentinel kInvalidSemVer{"Invalid Semantic Version", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kInvalidConstraint{"improper constraint", pellix::Kind::kInvalid};

class Version {
 public:
  Version() = default;
  std::uint64_t Major() const { return major_; }
  std::uint64_t Minor() const { return minor_; }
  std::uint64_t Patch() const { return patch_; }
  const std::string& Prerelease() const { return pre_; }
  const std::string& Metadata() const { return meta_; }
  // "MAJOR.MINOR.PATCH[-pre][+meta]".
  std::string String() const;
  // Precedence: build metadata is ignored; a pre-release is lower than its release.
  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
  friend bool operator==(const Version& a, const Version& b) { return (a <=> b) == 0; }

 private:
  friend pellix::Result<Version> ParseVersion(std::string_view text);
  std::uint64_t major_ = 0, minor_ = 0, patch_ = 0;
  std::string pre_, meta_;
};

// A leading "v" is accepted, and missing minor or patch numbers count as 0 ("2" is 2.0.0).
[[nodiscard]] pellix::Result<Version> ParseVersion(std::string_view text);

class Constraint {
 public:
  bool Check(const Version& v) const;
  // Why `v` does not satisfy the constraint (empty when it does).
  std::vector<std::string> Validate(const Version& v) const;
  const std::string& String() const { return text_; }

 private:
  friend pellix::Result<Constraint> ParseConstraint(std::string_view text);
  struct Term {
    std::string op;  // "=", "!=", ">", ">=", "<", "<="
    Version v;
    std::string original;  // as written, for the reasons
  };
  std::vector<std::vector<Term>> alternatives_;
  std::string text_;
};

[[nodiscard]] pellix::Result<Constraint> ParseConstraint(std::string_view text);

}  // namespace brevane::firmware
