/*
 * Turns the text of a mail Date header into a UTC instant, or into nothing when any part of it
 * does not fit. ParseMailDate has StripComments replace the comments first, then walks one Scanner
 * from left to right over the result; ZoneMinutes reads on from the same Scanner, so the order of
 * the calls is the order of the fields in the header. The Scanner holds only a view, so the
 * stripped string must outlive it. Clock and calendar ranges are checked once the whole text has
 * been read.
 */
#include "pkg/protect/m365backup/browse/maildate/maildate.h"

#include <array>
#include <cctype>
#include <chrono>
#include <string>

namespace tavix::m365backup::browse {
namespace {

// The text with comments replaced by a blank (nested, with quoted pairs), or none when a
// comment is not closed.
std::optional<std::string> StripComments(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  int depth = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (depth > 0) {
      if (c == '\\') {
        // Steps over the quoted character, so "\)" does not close the comment. A backslash at the
        // very end moves past the text with depth still above zero, which gives none below.
        ++i;
      } else if (c == '(') {
        // Nesting is accepted up to 32 levels; the 33rd open parenthesis rejects the text.
        if (++depth > 32) return std::nullopt;
      } else if (c == ')') {
        // The blank keeps the neighbours apart: "10(x)00" becomes "10 00" and cannot be read as
        // the number 1000.
        if (--depth == 0) out.push_back(' ');
      }
      continue;
    }
    if (c == '(') {
      depth = 1;
      continue;
    }
    // A ")" outside a comment is copied too; no field accepts it, so the parse fails later.
    out.push_back(c);
  }
  if (depth != 0) return std::nullopt;
  return out;
}

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  void Blanks() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\r' || s_[pos_] == '\n')) ++pos_;
  }
  bool Eat(char c) {
    Blanks();
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // Digits (at least min, at most max); their value and count.
  std::optional<std::pair<int, int>> Number(int min, int max) {
    Blanks();
    int v = 0, n = 0;
    while (pos_ < s_.size() && n < max && std::isdigit(static_cast<unsigned char>(s_[pos_]))) {
      v = v * 10 + (s_[pos_] - '0');
      ++pos_;
      ++n;
    }
    if (n < min) return std::nullopt;
    // A run longer than max is refused, not split: with max 4, "00000" gives none instead of 0
    // with a digit left over.
    if (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) return std::nullopt;
    return std::pair{v, n};
  }
  std::string Word() {
    Blanks();
    std::string w;
    while (pos_ < s_.size() && std::isalpha(static_cast<unsigned char>(s_[pos_]))) {
      // Lower-casing here is why the name tables are in lower case. The casts to unsigned char are
      // needed because the <cctype> functions are undefined for negative values.
      w.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(s_[pos_]))));
      ++pos_;
    }
    return w;
  }
  char Peek() {
    Blanks();
    return pos_ < s_.size() ? s_[pos_] : '\0';
  }
  bool AtEnd() {
    Blanks();
    return pos_ >= s_.size();
  }
  std::size_t Pos() const { return pos_; }
  void Reset(std::size_t p) { pos_ = p; }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

constexpr std::array<std::string_view, 7> kDays{"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
constexpr std::array<std::string_view, 12> kMonths{"jan", "feb", "mar", "apr", "may", "jun",
                                                   "jul", "aug", "sep", "oct", "nov", "dec"};

// Minutes east of UTC. "-0230" reads as 230, splits into 2 and 30, and gives -150.
std::optional<int> ZoneMinutes(Scanner& sc) {
  const char c = sc.Peek();
  if (c == '+' || c == '-') {
    sc.Eat(c);
    auto z = sc.Number(4, 4);
    if (!z) return std::nullopt;
    const int hh = z->first / 100, mm = z->first % 100;
    if (mm > 59) return std::nullopt;
    return (c == '-' ? -1 : 1) * (hh * 60 + mm);
  }
  const std::string w = sc.Word();
  struct Named {
    std::string_view name;
    int hours;
  };
  static constexpr std::array<Named, 10> kNamed{{{"ut", 0},
                                                 {"gmt", 0},
                                                 {"est", -5},
                                                 {"edt", -4},
                                                 {"cst", -6},
                                                 {"cdt", -5},
                                                 {"mst", -7},
                                                 {"mdt", -6},
                                                 {"pst", -8},
                                                 {"pdt", -7}}};
  for (const auto& n : kNamed) {
    if (w == n.name) return n.hours * 60;
  }
  // An absent zone leaves the word empty, so it falls through to none.
  if (w.size() == 1 && w[0] != 'j') return 0;  // military zones: unknown meaning, UTC
  return std::nullopt;
}

}  // namespace

std::optional<MailTime> ParseMailDate(std::string_view text) {
  auto clean = StripComments(text);
  if (!clean) return std::nullopt;
  Scanner sc(*clean);
  // Optional day name.
  const std::size_t start = sc.Pos();
  const std::string first = sc.Word();
  if (!first.empty()) {
    bool known = false;
    // The name must be a known one but is not compared with the weekday of the date.
    for (auto d : kDays) known = known || first == d;
    if (!known || !sc.Eat(',')) return std::nullopt;
  } else {
    sc.Reset(start);
  }
  auto day = sc.Number(1, 2);
  if (!day) return std::nullopt;
  const std::string mon = sc.Word();
  int month = 0;
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (mon == kMonths[i]) month = static_cast<int>(i) + 1;
  }
  if (month == 0) return std::nullopt;
  auto year = sc.Number(2, 4);
  if (!year) return std::nullopt;
  int y = year->first;
  // 97 becomes 1997, 03 becomes 2003, and 50 is the first to fall in the 1900s. Three digits add
  // 1900, so 103 is 2003.
  if (year->second == 2) y += y < 50 ? 2000 : 1900;
  if (year->second == 3) y += 1900;
  auto hh = sc.Number(2, 2);
  if (!hh || !sc.Eat(':')) return std::nullopt;
  auto mm = sc.Number(2, 2);
  if (!mm) return std::nullopt;
  int ss = 0;
  if (sc.Peek() == ':') {
    sc.Eat(':');
    auto s = sc.Number(2, 2);
    if (!s) return std::nullopt;
    ss = s->first;
  }
  auto zone = ZoneMinutes(sc);
  if (!zone || !sc.AtEnd()) return std::nullopt;
  // Second 60 is let through for leap seconds and lands on the start of the next minute.
  if (hh->first > 23 || mm->first > 59 || ss > 60) return std::nullopt;

  const std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(month)},
                                        std::chrono::day{static_cast<unsigned>(day->first)}};
  // year_month_day can hold a day that does not exist, such as 31 February; ok() is what turns it
  // down.
  if (!ymd.ok()) return std::nullopt;
  // The zone is subtracted to reach UTC: 10:00 +0100 is 09:00, and 23:30 -0230 is 02:00 on the
  // next day.
  const auto tp = std::chrono::sys_days{ymd} + std::chrono::hours{hh->first} + std::chrono::minutes{mm->first} +
                  std::chrono::seconds{ss} - std::chrono::minutes{*zone};
  return std::chrono::time_point_cast<std::chrono::microseconds>(tp);
}

}  // namespace tavix::m365backup::browse
