/*
 * Builds, for each kind of text, a chain of small checkers that runs in order until one refuses or
 * fails. The factory shares one black-list checker among its chains and makes the other checkers
 * anew on each request. The black list is a set of lower-cased lines, and a text is lower-cased by
 * the same ToLower before the lookup, so a change there affects both sides alike. Characters are
 * decoded with ICU, but the length checker counts bytes, which matters for text beyond ASCII.
 */
#include "internal/strchecker/strchecker.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <cstdint>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pellix/fileio/fileio.h"

namespace tavix::strchecker {
namespace {

// Calls visit(code point) for each character; a code point < 0 marks an ill-formed sequence.
template <typename Visit>
void ForEachCodePoint(std::string_view text, Visit&& visit) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < n) {
    UChar32 c;
    // U8_NEXT moves i forward by at least one byte even on ill-formed input, so the loop always
    // ends.
    U8_NEXT(s, i, n, c);
    if (!visit(c)) return;
  }
}


// Plain range tests, independent of the locale. Bytes of a multi-byte UTF-8 character fall outside
// every range, whether char is signed or not.
bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

class GraphicRuneChecker final : public Checker {
 public:
  pellix::Result<bool> Check(std::string_view text) const override {
    // Starting from true lets empty text pass; in the factory's chains the length checker is what
    // refuses it.
    bool ok = true;
    ForEachCodePoint(text, [&](UChar32 c) { return ok = IsGraphicRune(c); });
    return ok;
  }
};

// Both bounds are inclusive and count bytes: "É" takes two, so a limit of 128 leaves room for 64
// of them.
class LengthChecker final : public Checker {
 public:
  LengthChecker(size_t min_len, size_t max_len) : min_len_(min_len), max_len_(max_len) {}
  pellix::Result<bool> Check(std::string_view text) const override {
    return text.size() >= min_len_ && text.size() <= max_len_;
  }

 private:
  size_t min_len_;
  size_t max_len_;
};

// Refuses the blank, the hyphen and the other listed characters, and two dots in a row; a single
// dot and the underscore pass. Searching bytes is enough, since an ASCII byte never occurs inside
// a multi-byte UTF-8 character.
class SpecialCharacterChecker final : public Checker {
 public:
  pellix::Result<bool> Check(std::string_view text) const override {
    static constexpr std::string_view kSpecial = " `~!@#$%^&*()-=+[]{}\\|;:'\",<>/?";
    static_assert(kSpecial.size() == 31);
    return text.find_first_of(kSpecial) == std::string_view::npos && text.find("..") == std::string_view::npos;
  }
};

class DriveNamePatternChecker final : public Checker {
 public:
  pellix::Result<bool> Check(std::string_view text) const override { return !text.starts_with('.'); }
};

// ^[a-zA-Z_][a-zA-Z0-9_.-]{0,29}$ without "..".
class UserNamePatternChecker final : public Checker {
 public:
  pellix::Result<bool> Check(std::string_view text) const override {
    // The test for empty text must come first, because the next line reads text[0].
    if (text.empty() || text.size() > 30) return false;
    if (!IsAsciiLetter(text[0]) && text[0] != '_') return false;
    for (char c : text.substr(1)) {
      if (!IsAsciiLetter(c) && !IsAsciiDigit(c) && c != '_' && c != '.' && c != '-') return false;
    }
    return text.find("..") == std::string_view::npos;
  }
};

// Twelve to sixty-four characters from the allowed set, with at least one ASCII
// digit, one lower-case and one upper-case ASCII letter.
class UserPasswordPatternChecker final : public Checker {
 public:
  pellix::Result<bool> Check(std::string_view text) const override {
    static constexpr std::string_view kAsciiPunct = "!,:;<>\"'/&#~*()[]{}-.?\\@^|";
    size_t count = 0;
    bool ok = true;
    // Counts characters, not bytes, and stops at the first one outside the set. The count is then
    // incomplete, but ok is already false and decides the result. The test c < 0x80 guards the
    // casts to char; beyond ASCII just four code points are allowed.
    ForEachCodePoint(text, [&](UChar32 c) {
      ++count;
      const bool allowed = c >= 0 && ((c < 0x80 && (IsAsciiLetter(static_cast<char>(c)) ||
                                                    IsAsciiDigit(static_cast<char>(c)) ||
                                                    kAsciiPunct.find(static_cast<char>(c)) != std::string_view::npos)) ||
                                      c == 0x2013 || c == 0x2014 || c == 0x2026 || c == 0x2022);
      return ok = allowed;
    });
    if (!ok || count < 12 || count > 64) return false;
    bool digit = false, lower = false, upper = false;
    // Looking at bytes is enough here, because no byte of a multi-byte character is an ASCII
    // letter or digit.
    for (char c : text) {
      digit = digit || IsAsciiDigit(c);
      lower = lower || (c >= 'a' && c <= 'z');
      upper = upper || (c >= 'A' && c <= 'Z');
      if (digit && lower && upper) return true;
    }
    return false;
  }
};

class BlackListChecker final : public Checker {
 public:
  // The strings must already be lower-cased by ToLower: Check converts just the text, so an entry
  // with a capital would never match.
  explicit BlackListChecker(std::unordered_set<std::string> strs) : strs_(std::move(strs)) {}
  pellix::Result<bool> Check(std::string_view text) const override { return !strs_.contains(ToLower(text)); }

 private:
  std::unordered_set<std::string> strs_;
};

class CombinedChecker final : public Checker {
 public:
  explicit CombinedChecker(std::vector<std::shared_ptr<const Checker>> checkers) : checkers_(std::move(checkers)) {}
  pellix::Result<bool> Check(std::string_view text) const override {
    for (const auto& c : checkers_) {
      // A null entry stands for an absent black list and counts as passed.
      if (!c) continue;
      auto r = c->Check(text);
      // A refusal and a failure both end the chain and are returned as they are, so later checkers
      // do not run.
      if (!r || !*r) return r;
    }
    return true;
  }

 private:
  std::vector<std::shared_ptr<const Checker>> checkers_;
};

class StrCheckerFactory final : public CheckerFactory {
 public:
  explicit StrCheckerFactory(std::shared_ptr<const Checker> black_list) : black_list_(std::move(black_list)) {}

  pellix::Result<std::unique_ptr<Checker>> Get(std::string_view kind) const override {
    std::vector<std::shared_ptr<const Checker>> list;
    if (kind == kUserName) {
      list = {Graphic(), std::make_shared<UserNamePatternChecker>(), std::make_shared<LengthChecker>(1, 30),
              black_list_};
    } else if (kind == kGroupName) {
      list = {Graphic(), std::make_shared<SpecialCharacterChecker>(), std::make_shared<LengthChecker>(1, 128),
              black_list_};
    } else if (kind == kUserPassword) {
      // No black list for passwords. The pattern counts characters while the length checker counts
      // bytes, and both must hold: 40 en dashes and "Aa1" are 43 characters but 123 bytes, hence
      // refused.
      list = {Graphic(), std::make_shared<UserPasswordPatternChecker>(), std::make_shared<LengthChecker>(12, 64)};
    } else if (kind == kSharedDriveName || kind == kUSBDriveName) {
      list = {Graphic(), std::make_shared<SpecialCharacterChecker>(), std::make_shared<DriveNamePatternChecker>(),
              std::make_shared<LengthChecker>(1, 80), black_list_};
    } else {
      return pellix::Fail(kCheckerNotSupported);
    }
    return std::make_unique<CombinedChecker>(std::move(list));
  }

 private:
  static std::shared_ptr<const Checker> Graphic() { return std::make_shared<GraphicRuneChecker>(); }
  std::shared_ptr<const Checker> black_list_;
};

pellix::Result<std::unordered_set<std::string>> ReadLines(const std::string& path) {
  PX_ASSIGN_OR_RETURN(std::string data, pellix::fileio::ReadFile(path));
  std::unordered_set<std::string> lines;
  std::string_view rest = data;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // Text after the last newline still counts as a line, while a newline at the very end adds
    // none. An empty line in between is kept: "a\n\nb" gives "a", "" and "b".
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The length is taken after the carriage return is removed.
    if (line.size() >= 65536) break;
    lines.insert(ToLower(line));
  }
  return lines;
}

}  // namespace

bool IsGraphicRune(std::int32_t c) {
  // U+FFFD needs its own test: its category is "other symbol", which the switch accepts.
  if (c < 0 || c == 0xFFFD) return false;
  switch (u_charType(c)) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_CONNECTOR_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
    case U_SPACE_SEPARATOR:
      return true;
    // Controls, format characters, line and paragraph separators, surrogates, private-use and
    // unassigned code points end here.
    default:
      return false;
  }
}

pellix::Result<std::shared_ptr<const Checker>> NewBlackListChecker(const std::string& path,
                                                                   const std::string& fallback_path) {
  if (path.empty()) return pellix::Fail(pellix::Error("missing blackListPath"));
  auto lines = ReadLines(path);
  // Just a missing file leads to the fallback; any other failure is returned. If the fallback
  // fails too, its error replaces the first one.
  if (!lines && pellix::Is(lines.error(), pellix::kNotFound)) lines = ReadLines(fallback_path);
  if (!lines) return pellix::Fail(std::move(lines).error());
  return std::make_shared<const BlackListChecker>(std::move(*lines));
}

std::string ToLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < n) {
    // Plain ASCII needs no character tables.
    if (s[i] < 0x80) {
      const auto b = static_cast<char>(s[i++]);
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
      continue;
    }
    // Remembers where the sequence began, so that ill-formed bytes can be copied unchanged.
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0) {
      out.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
      continue;
    }
    std::array<uint8_t, U8_MAX_LENGTH> buf{};
    int32_t len = 0;
    // The macro does not check bounds; the buffer has U8_MAX_LENGTH bytes, enough for any code
    // point. u_tolower maps one character to one without looking at its neighbours, though the
    // byte length may change: U+0130 takes two bytes and becomes "i", one byte.
    U8_APPEND_UNSAFE(buf.data(), len, u_tolower(c));
    out.append(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(len));
  }
  return out;
}

std::unique_ptr<CheckerFactory> NewCheckerFactory(std::shared_ptr<const Checker> black_list) {
  return std::make_unique<StrCheckerFactory>(std::move(black_list));
}

}  // namespace tavix::strchecker
