/*
 * Parses versions and constraints and tests one against the other. ParseConstraint reduces each
 * written comparison to simple terms with full version bounds, so shorthand such as "^2" becomes a
 * lower and an upper bound. Validate then needs every term of at least one alternative to hold,
 * and Check is Validate with no reasons left. Parsing and checking depend on each other through
 * the paired range terms, which must stay adjacent.
 */
#include "brevane/pkg/firmware/semver.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

namespace brevane::firmware {
namespace {

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// Refuses leading zeros ("01") and, through from_chars, numbers too large for 64 bits.
bool ParseNumber(std::string_view s, std::uint64_t& out) {
  if (!AllDigits(s)) return false;
  if (s.size() > 1 && s[0] == '0') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Returns at least one part, and keeps empty ones: "1..2" gives "1", "" and "2", which lets
// callers refuse the gap. The parts are views into the input, which must outlive them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const auto at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// Dot-separated identifiers of [0-9A-Za-z-]; numeric ones without leading zeros when `numeric_rule`.
bool ValidIdentifiers(std::string_view s, bool numeric_rule) {
  for (auto id : Split(s, '.')) {
    if (id.empty()) return false;
    for (unsigned char c : id) {
      if (!std::isalnum(c) && c != '-') return false;
    }
    if (numeric_rule && AllDigits(id) && id.size() > 1 && id[0] == '0') return false;
  }
  return true;
}

// An empty pre-release means a full release and ranks above any pre-release. Otherwise identifiers
// are compared in turn, and if all shared ones match, the longer list wins: rc < rc.1 < rc.2.
std::strong_ordering ComparePre(std::string_view a, std::string_view b) {
  if (a == b) return std::strong_ordering::equal;
  if (a.empty()) return std::strong_ordering::greater;
  if (b.empty()) return std::strong_ordering::less;
  auto x = Split(a, '.'), y = Split(b, '.');
  for (std::size_t i = 0; i < std::min(x.size(), y.size()); ++i) {
    const bool xn = AllDigits(x[i]), yn = AllDigits(y[i]);
    if (xn && yn) {
      // Without leading zeros a longer number is the larger one, and equal lengths compare as
      // text. So 9 < 10 holds, and no length can overflow.
      if (x[i].size() != y[i].size()) return x[i].size() <=> y[i].size();
      if (auto c = x[i].compare(y[i]); c != 0) return c <=> 0;
    } else if (xn != yn) {
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x[i].compare(y[i]); c != 0) {
      return c <=> 0;
    }
  }
  return x.size() <=> y.size();
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string Version::String() const {
  std::string s = fmt::format("{}.{}.{}", major_, minor_, patch_);
  if (!pre_.empty()) s += "-" + pre_;
  if (!meta_.empty()) s += "+" + meta_;
  return s;
}

// Metadata takes no part, and equality is built on this operator, so 1.0.0+a equals 1.0.0+b.
std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (auto c = a.major_ <=> b.major_; c != 0) return c;
  if (auto c = a.minor_ <=> b.minor_; c != 0) return c;
  if (auto c = a.patch_ <=> b.patch_; c != 0) return c;
  return ComparePre(a.pre_, b.pre_);
}

pellix::Result<Version> ParseVersion(std::string_view text) {
  auto bad = [&] { return pellix::Fail(pellix::Error(kInvalidSemVer, fmt::format("{}: {:?}", kInvalidSemVer.text(), text))); };
  std::string_view s = text;
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) s.remove_prefix(1);
  Version v;
  // Metadata is cut off before the dash is looked for, because it may contain dashes itself: in
  // "1.0.0+a-b" there is no pre-release.
  if (auto plus = s.find('+'); plus != std::string_view::npos) {
    v.meta_ = s.substr(plus + 1);
    s = s.substr(0, plus);
    if (!ValidIdentifiers(v.meta_, false)) return bad();
  }
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    v.pre_ = s.substr(dash + 1);
    s = s.substr(0, dash);
    if (!ValidIdentifiers(v.pre_, true)) return bad();
  }
  auto parts = Split(s, '.');
  if (parts.empty() || parts.size() > 3) return bad();
  std::uint64_t* fields[3] = {&v.major_, &v.minor_, &v.patch_};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (!ParseNumber(parts[i], *fields[i])) return bad();
  }
  return v;
}

pellix::Result<Constraint> ParseConstraint(std::string_view text) {
  Constraint c;
  c.text_ = std::string(text);
  auto bad = [&](std::string_view part) {
    return pellix::Fail(pellix::Error(kInvalidConstraint, fmt::format("improper constraint: {}", part)));
  };
  std::string rest(text);
  // Split takes a single character, so each "||" becomes one control character first.
  for (std::size_t at; (at = rest.find("||")) != std::string::npos;) rest.replace(at, 2, "\x1f");
  for (auto alt : Split(rest, '\x1f')) {
    // Comparisons are separated by commas or blanks; an operator may stand apart from its version.
    std::vector<std::string> tokens;
    std::string cur;
    for (char ch : alt) {
      if (ch == ',' || std::isspace(static_cast<unsigned char>(ch))) {
        if (!cur.empty()) tokens.push_back(std::move(cur)), cur.clear();
      } else {
        cur += ch;
      }
    }
    if (!cur.empty()) tokens.push_back(std::move(cur));
    // Rejoins an operator with the version after it: ">= 2.1.0, < 3" arrives as four tokens and
    // leaves as ">=2.1.0" and "<3". An operator at the end stays alone and fails later, when its
    // empty version is parsed.
    std::vector<std::string> joined;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      const auto& t = tokens[i];
      const bool only_op = t.find_first_not_of("=<>!~^") == std::string::npos;
      if (only_op && i + 1 < tokens.size()) {
        joined.push_back(t + tokens[++i]);
      } else {
        joined.push_back(t);
      }
    }
    // An empty alternative is an error, so neither "" nor "2 ||" means any version.
    if (joined.empty()) return bad(Trim(alt));
    std::vector<Constraint::Term> terms;
    for (const auto& tok : joined) {
      std::string_view s = tok;
      std::string op;
      // Longer operators come before their own prefixes; with ">" first, ">=2" would leave "=2" as
      // the version.
      for (std::string_view o : {">=", "=>", "<=", "=<", "!=", ">", "<", "=", "~>", "~", "^"}) {
        if (s.starts_with(o)) {
          op = std::string(o);
          s.remove_prefix(o.size());
          break;
        }
      }
      if (op == "=>") op = ">=";
      if (op == "=<") op = "<=";
      if (op == "~>") op = "~";
      // Wildcards and missing parts: "2", "2.x", "2.4.*".
      auto parts = Split(s, '.');
      std::size_t given = 0;
      bool wildcard = false;
      std::string base;
      for (std::size_t i = 0; i < parts.size() && i < 3; ++i) {
        auto p = parts[i];
        if (p == "x" || p == "X" || p == "*") {
          wildcard = true;
          // After a wildcard only wildcards may follow: "2.x.x" passes, "2.x.3" does not.
          for (std::size_t j = i + 1; j < parts.size(); ++j) {
            if (parts[j] != "x" && parts[j] != "X" && parts[j] != "*") return bad(tok);
          }
          break;
        }
        base += (i ? "." : "") + std::string(p);
        ++given;
      }
      if (parts.size() > 3 && !wildcard && s.find_first_of("-+") == std::string_view::npos) return bad(tok);
      if (given == 0) {
        // Adds no term. If the alternative ends up with none, every version satisfies it,
        // pre-releases included.
        if (op.empty() || op == "=" || op == ">=" || op == "~" || op == "^") continue;  // any version
        return bad(tok);
      }
      // A partial version is parsed from the collected numbers, a full one from the whole text so
      // that its pre-release and metadata are kept.
      auto v = ParseVersion(wildcard || given < 3 ? base : s);
      if (!v) return bad(tok);
      const bool partial = wildcard || given < 3;
      // The first version past the given one at a level: from 2.4.1, level 0 gives 3.0.0 and level
      // 1 gives 2.5.0.
      auto next = [&](std::size_t level) {
        std::uint64_t ma = v->Major(), mi = v->Minor();
        std::string t = level == 0 ? fmt::format("{}.0.0", ma + 1) : fmt::format("{}.{}.0", ma, mi + 1);
        return *ParseVersion(t);
      };
      // "~2" allows 2.0.0 up to but not including 3.0.0; "~2.4" and "~2.4.1" both stop before
      // 2.5.0.
      if (op == "~") {
        terms.push_back({">=", *v, tok});
        terms.push_back({"<", next(given == 1 ? 0 : 1), tok});
      } else if (op == "^") {
        // The leftmost non-zero number is held fixed: "^1.2.3" stops before 2.0.0, "^0.2.3" before
        // 0.3.0 and "^0.0.3" before 0.0.4.
        std::size_t level = v->Major() > 0 ? 0 : (v->Minor() > 0 || given < 3 ? 1 : 2);
        terms.push_back({">=", *v, tok});
        if (level == 2) {
          terms.push_back({"<", *ParseVersion(fmt::format("0.0.{}", v->Patch() + 1)), tok});
        } else {
          terms.push_back({"<", next(given == 1 ? 0 : level), tok});
        }
      } else if (partial && (op.empty() || op == "=")) {
        terms.push_back({">=", *v, tok});
        terms.push_back({"<", next(given == 1 ? 0 : 1), tok});
      } else if (partial && op == ">") {
        // A partial version stands for its whole range, so ">2.4" starts at 2.5.0 and excludes
        // 2.4.9. In the same way "<=2.4" becomes "<2.5.0".
        terms.push_back({">=", next(given == 1 ? 0 : 1), tok});
      } else if (partial && op == "<=") {
        terms.push_back({"<", next(given == 1 ? 0 : 1), tok});
      } else if (partial && op == "!=") {
        // Outside the range: kept as one term checked below.
        terms.push_back({"!range", *v, tok});
        terms.push_back({"!range-end", next(given == 1 ? 0 : 1), tok});
      } else {
        terms.push_back({op.empty() ? "=" : op, *v, tok});
      }
    }
    c.alternatives_.push_back(std::move(terms));
  }
  return c;
}

namespace {

// The two range operators are not compared here, since Validate handles them as a pair.
bool Holds(const std::string& op, const Version& v, const Version& bound) {
  if (op == "=") return v == bound;
  if (op == "!=") return v != bound;
  if (op == ">") return v > bound;
  if (op == ">=") return v >= bound;
  if (op == "<") return v < bound;
  if (op == "<=") return v <= bound;
  return true;
}

}  // namespace

std::vector<std::string> Constraint::Validate(const Version& v) const {
  std::vector<std::string> reasons;
  for (const auto& terms : alternatives_) {
    std::vector<std::string> mine;
    for (std::size_t i = 0; i < terms.size(); ++i) {
      const auto& t = terms[i];
      bool ok;
      if (t.op == "!range") {
        // Reads the next term as the end of the range and then skips it. For "!=2.4", 2.3.9 and
        // 2.5.0 pass while 2.4.7 does not.
        ok = v < t.v || v >= terms[i + 1].v;
        ++i;
      } else {
        // A pre-release satisfies only comparisons that name a pre-release themselves.
        ok = Holds(t.op, v, t.v) && (v.Prerelease().empty() || !t.v.Prerelease().empty());
      }
      if (!ok) mine.push_back(fmt::format("{} does not satisfy {}", v.String(), t.original));
    }
    // One satisfied alternative is enough, and reasons gathered from earlier ones are dropped.
    if (mine.empty()) return {};
    for (auto& r : mine) {
      // Terms made from one comparison share its text, so a version failing both bounds of "^2" is
      // reported once.
      if (std::find(reasons.begin(), reasons.end(), r) == reasons.end()) reasons.push_back(std::move(r));
    }
  }
  return reasons;
}

bool Constraint::Check(const Version& v) const { return Validate(v).empty(); }

}  // namespace brevane::firmware
