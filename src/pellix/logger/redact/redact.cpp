/*
 * Masks the values of sensitive names in JSON, URL queries and free text so that the result can be
 * logged. The JSON path parses text into a value, copies it, masks members in the copy by a
 * recursive walk and writes it out with its own serializer; a parse error, a non-object or a
 * failed write yields one fixed text instead. The query and free-text paths scan their input once
 * and copy what they do not mask. All three take their names from the same default set, which the
 * options of a call can extend or replace.
 */
#include "pellix/logger/redact/redact.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cctype>
#include <cmath>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "pellix/jsonlimit/jsonlimit.h"

namespace pellix::logger::redact {
namespace {

namespace json = boost::json;

// Deep enough for any real request, shallow enough for the recursive walk: as deep as
// anything the system stores.
constexpr std::size_t kMaxDepth = pellix::jsonlimit::kMaxDepth;

// Changes only A to Z, whatever the locale; bytes of multi-byte UTF-8 characters pass through
// unchanged.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return out;
}

// Unicode white space in UTF-8.
constexpr std::array<std::string_view, 25> kBlanks{
    " ", "\t", "\n", "\v", "\f", "\r", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80",
    "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9",
    "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

// Returns a view into the caller's text, so that text must outlive the result. Passes repeat until
// one removes nothing, because a single pass tries the blanks in table order: with space, tab,
// space before a name, the first pass takes the space and the tab, the second the last space.
std::string_view TrimBlanks(std::string_view s) {
  for (bool trimmed = true; trimmed && !s.empty();) {
    trimmed = false;
    for (auto blank : kBlanks) {
      if (s.starts_with(blank)) {
        s.remove_prefix(blank.size());
        trimmed = true;
      }
      if (s.ends_with(blank)) {
        s.remove_suffix(blank.size());
        trimmed = true;
      }
    }
  }
  return s;
}

using NameSet = std::set<std::string, std::less<>>;

// Declared ahead because objects and lists call each other's function for nested values.
void RedactArray(json::array& list, const NameSet& names);

// Works in place. A matching member loses its whole value, even an object or list, and is not
// descended into; only values are replaced, so the iteration stays valid.
void RedactObject(json::object& object, const NameSet& names) {
  for (auto& member : object) {
    if (names.contains(Lower(TrimBlanks(member.key())))) {
      member.value() = kRedacted;
    } else if (member.value().is_object()) {
      RedactObject(member.value().get_object(), names);
    } else if (member.value().is_array()) {
      RedactArray(member.value().get_array(), names);
    }
  }
}

// Elements have no name of their own, so plain strings and numbers in a list stay as they are
// unless the list itself sits under a sensitive key.
void RedactArray(json::array& list, const NameSet& names) {
  for (auto& element : list) {
    if (element.is_object()) {
      RedactObject(element.get_object(), names);
    } else if (element.is_array()) {
      RedactArray(element.get_array(), names);
    }
  }
}

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The continue statements act on the for loop, so a byte with a short escape skips the general
    // tests below.
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      out += fmt::format("\\u{:04x}", c);
    } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // U+2028 and U+2029 end lines in JavaScript.
      out += fmt::format("\\u{:04x}", 0x2028 + (static_cast<unsigned char>(s[i + 2]) - 0xA8));
      // Skips the two remaining bytes of the three-byte character; the loop's own increment passes
      // the first.
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

// A double in its shortest round-trip form: plain decimals from 1e-6 up to 1e21,
// exponent form outside ("1e+21", "1e-7").
bool AppendNumber(std::string& out, double d) {
  // JSON has no form for NaN or infinity. The false travels up through AppendValue, and Run then
  // drops the partial output.
  if (!std::isfinite(d)) return false;
  const double magnitude = std::fabs(d);
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  if (ec != std::errc()) return false;
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    std::string s(sci);
    const auto n = s.size();
    // to_chars writes at least two exponent digits, so "1e-07" loses its zero and becomes "1e-7".
    // Positive exponents here start at 21 and need no such step.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    out += s;
    return true;
  }
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const auto e_at = sci.find('e');
  int exponent = 0;
  // from_chars accepts a minus but no plus, so the plus is stepped over.
  std::from_chars(sci.data() + e_at + (sci[e_at + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  std::string digits(sci.substr(0, e_at));
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  const int n = static_cast<int>(digits.size());
  // The digits now stand without their point, and the exponent says where it goes. 1500 is
  // "1.5e+03": digits "15" and two zeros. 123.45 is "1.2345e+02": three digits, the point, then
  // "45". 0.00015 is "1.5e-04": "0.", three zeros, then "15".
  if (exponent >= n - 1) {
    out += digits;
    out.append(static_cast<std::size_t>(exponent - n + 1), '0');
  } else if (exponent >= 0) {
    out += digits.substr(0, static_cast<std::size_t>(exponent + 1));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(exponent + 1));
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  }
  return true;
}

bool AppendValue(std::string& out, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: out += "null"; return true;
    case json::kind::bool_: out += v.get_bool() ? "true" : "false"; return true;
    // Integers beyond 2^53 can come out rounded: 9007199254740993 is written as 9007199254740992.
    case json::kind::int64: return AppendNumber(out, static_cast<double>(v.get_int64()));
    case json::kind::uint64: return AppendNumber(out, static_cast<double>(v.get_uint64()));
    case json::kind::double_: return AppendNumber(out, v.get_double());
    case json::kind::string: AppendString(out, v.get_string()); return true;
    case json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& element : v.get_array()) {
        if (!first) out += ',';
        first = false;
        if (!AppendValue(out, element)) return false;
      }
      out += ']';
      return true;
    }
    case json::kind::object: {
      // Sorts pointers rather than members, which leaves the object untouched and copies no
      // values; equal objects give the same text whatever their insertion order.
      std::vector<const json::key_value_pair*> members;
      for (const auto& member : v.get_object()) members.push_back(&member);
      std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
      out += '{';
      bool first = true;
      for (const auto* member : members) {
        if (!first) out += ',';
        first = false;
        AppendString(out, member->key());
        out += ':';
        if (!AppendValue(out, member->value())) return false;
      }
      out += '}';
      return true;
    }
  }
  return false;
}

// Returns -1 for a character that is no hex digit, which Unescape uses as its validity test.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding of a query name: '+' is a blank, %XX a byte; a broken escape stays as it is.
std::string Unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 && HexDigit(s[i + 2]) >= 0) {
      // "%74oken" becomes "token": 7 * 16 + 4 is 116, the letter t.
      out += static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The names whose values are redacted: the default set itself unless options change it
// (the common case costs no copy of it).
class Names {
 public:
  explicit Names(const std::vector<Option>& options) {
    if (options.empty()) return;
    FilterOpts opts;
    for (const auto& option : options) option(opts);
    if (!opts.override_set) own_ = DefaultFilters();
    // A replacement set wins over extra names, which are then ignored. Names are lower-cased here
    // because the lookups lower-case only the text they test.
    for (const auto& name : opts.override_set ? opts.replace_filter_set : opts.extra_filters) own_.insert(Lower(name));
    changed_ = true;
  }
  // The reference may point into this object, so the object must live as long as the set is used.
  const NameSet& get() const { return changed_ ? own_ : DefaultFilters(); }

 private:
  NameSet own_;
  bool changed_ = false;
};

}  // namespace

// Built on the first call and kept until the program ends, so callers may hold the reference.
// Entries must be lower case, or no lookup will match them.
const std::set<std::string, std::less<>>& DefaultFilters() {
  static const std::set<std::string, std::less<>> kNames{
      "password", "pw", "psk", "key", "token", "secret", "passphrase", "wep", "wpa", "signature", "community",
      "anonymous_device_id", "anonymousdeviceid", "anon_id", "anonid", "devicepassword", "creds", "x-csrf-token",
      "x-expected-csrf-token", "x-provided-csrf-token", "cookie", "authorization", "x-token",
      // Credentials of the directory, cloud and token services.
      "passwd", "bind_password", "bindpassword", "access_token", "refresh_token", "client_secret", "clientsecret",
      "secretkey", "secret_access_key", "accesskey", "api_key", "apikey", "privatekey", "tokenkey",
      // The share-link guests' access tokens.
      "jwt", "accesstoken",
      // The sign-in flows of cloud accounts: the proof key, the device grant and the
      // peer's access code ("token" and "key" above cover rclone's parameters).
      "code_verifier", "device_code", "accesscode"};
  return kNames;
}

Option WithExtraFilters(std::vector<std::string> names) {
  return [names = std::move(names)](FilterOpts& o) { o.extra_filters.insert(names.begin(), names.end()); };
}

// A later use discards the names of an earlier one, whereas WithExtraFilters accumulates.
Option WithFilterSet(std::vector<std::string> names) {
  return [names = std::move(names)](FilterOpts& o) {
    o.replace_filter_set = {names.begin(), names.end()};
    o.override_set = true;
  };
}

std::string Run(const json::value& value, const std::vector<Option>& options) {
  const std::string failed(kSensitiveDataRedacted);
  try {
    if (value.is_null()) return "null";
    if (!value.is_object()) return failed;
    // The walk overwrites values, so it runs on a copy and the caller's value stays intact.
    json::value copy = value;
    RedactObject(copy.get_object(), Names(options).get());
    std::string out;
    return AppendValue(out, copy) ? out : failed;
  } catch (...) {
    return failed;
  }
}

std::string Query(std::string_view raw_query, const std::vector<Option>& options) {
  const Names filters(options);
  const NameSet& names = filters.get();
  std::string out;
  for (std::size_t start = 0;;) {
    const auto end = raw_query.find('&', start);
    const auto pair = raw_query.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const auto eq = pair.find('=');
    // The decoded name serves only the comparison; the output keeps the name as it was written. A
    // part without '=' has no value and is copied whole.
    if (eq != std::string_view::npos && names.contains(Lower(TrimBlanks(Unescape(pair.substr(0, eq)))))) {
      out += pair.substr(0, eq + 1);
      out += kRedacted;
    } else {
      out += pair;
    }
    if (end == std::string_view::npos) return out;
    out += '&';
    start = end + 1;
  }
}

std::string Run(std::string_view json_text, const std::vector<Option>& options) {
  try {
    json::parse_options popts;
    // Text nested deeper than this fails to parse and ends in the fixed text, which bounds the
    // recursion of the walk and the writer.
    popts.max_depth = kMaxDepth;
    boost::system::error_code ec;
    json::value value = json::parse(json_text, ec, {}, popts);
    if (!ec) return Run(value, options);
  } catch (...) {
  }
  return std::string(kSensitiveDataRedacted);
}

namespace {

// The hyphen and underscore belong to a name, so "x-token" is looked up as one word and "mytoken"
// does not match "token". The cast is needed because isalnum is undefined for negative char
// values.
bool NameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; }
bool ValueEnd(char c) {
  return std::isspace(static_cast<unsigned char>(c)) || c == ',' || c == ';' || c == '&' || c == '}' || c == ']' ||
         c == ')' || c == '"' || c == '\'';
}

}  // namespace

// Copies text until a whole word matches, then looks for a separator and masks the value after it.
// For "token":"abc" the word is token, the separator runs over the closing quote and the colon,
// and the output is "token":"REDACTED".
std::string Text(std::string_view text, const std::vector<Option>& options) {
  Names names(options);
  const NameSet& set = names.get();
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    if (!NameChar(text[i]) || (i > 0 && NameChar(text[i - 1]))) {
      out += text[i++];
      continue;
    }
    std::size_t end = i;
    while (end < n && NameChar(text[end])) ++end;
    out.append(text.substr(i, end - i));
    const bool sensitive = set.contains(Lower(text.substr(i, end - i)));
    i = end;
    if (!sensitive) continue;
    // The separator: an optional closing quote, blanks, '=' or ':', blanks.
    std::size_t j = i;
    if (j < n && (text[j] == '"' || text[j] == '\'')) ++j;
    while (j < n && (text[j] == ' ' || text[j] == '\t')) ++j;
    // Without a separator the word is ordinary prose. i still stands right after it, so the
    // characters looked at here are copied by the main loop.
    if (j >= n || (text[j] != '=' && text[j] != ':')) continue;
    ++j;
    while (j < n && (text[j] == ' ' || text[j] == '\t')) ++j;
    out.append(text.substr(i, j - i));
    i = j;
    if (i < n && (text[i] == '"' || text[i] == '\'')) {
      const char q = text[i];
      // A backslash takes the next character with it, so an escaped quote does not end the value.
      // Without a closing quote, everything to the end of the text counts as the value.
      std::size_t close = i + 1;
      while (close < n && text[close] != q) close += (text[close] == '\\' && close + 1 < n) ? 2 : 1;
      out += q;
      out += kRedacted;
      if (close < n) out += q;
      i = close < n ? close + 1 : n;
      continue;
    }
    std::size_t v = i;
    while (v < n && !ValueEnd(text[v])) ++v;
    const std::string word = Lower(text.substr(i, v - i));
    // The scheme word ends at a blank, which would leave the credential behind it in the output;
    // the value is therefore extended over the next word, and "authorization: Bearer abc" becomes
    // "authorization: REDACTED".
    if ((word == "bearer" || word == "basic") && v < n && text[v] == ' ') {
      ++v;
      while (v < n && !ValueEnd(text[v])) ++v;
    }
    // An empty value gets no mask: "token=&a=1" comes out unchanged.
    if (v > i) out += kRedacted;
    i = v;
  }
  return out;
}

}  // namespace pellix::logger::redact
