/*
 * Parses MIME header blocks and media types, and decodes encoded words, base64 and
 * quoted-printable text. The small consumers take a view and hand back what they read plus the
 * unread rest, so a parser advances by replacing its input with that rest. Media type parsing goes
 * through them parameter by parameter and joins split parameters at the end, while header reading
 * works line by line on offsets. Encoded words combine the base64 decoder with the character-set
 * functions of charset.cpp. Malformed input is reported through the return value, and the only
 * static data are constant tables.
 */
#include "pkg/protect/m365backup/mailbox/internal/mime/codec.h"

#include <array>
#include <cctype>

namespace tavix::protect::m365backup::mailbox::mime {

namespace {

// Just the two characters that can start a folded header line; IsSpace also takes line ends, which
// would be wrong for that test.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view TrimLeftSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  return s;
}


// Also decides in ConsumeValue which characters a backslash may escape.
bool IsTSpecial(char c) {
  static constexpr std::string_view kSpecials = "()<>@,;:\\\"/[]?=";
  return kSpecials.find(c) != std::string_view::npos;
}
bool IsTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  // The unsigned cast puts bytes from 0x80 up above the limit; as negative chars they would be
  // compared wrongly.
  return u > 0x20 && u < 0x7f && !IsTSpecial(c);
}

// One line of data from pos: the line without its LF (and a CR before it), and where
// the next line starts.
struct Line {
  // Points into the caller's data, which must outlive the Line.
  std::string_view text;
  std::size_t next;
  // False only for a last line that runs to the end of the data; ReadHeader needs this to notice a
  // missing line end.
  bool had_lf;
};
Line NextLine(std::string_view data, std::size_t pos) {
  std::size_t lf = data.find('\n', pos);
  // Without an LF the rest is returned as it is, including a final CR.
  if (lf == std::string_view::npos) {
    std::string_view t = data.substr(pos);
    return {t, data.size(), false};
  }
  std::string_view t = data.substr(pos, lf - pos);
  if (!t.empty() && t.back() == '\r') t.remove_suffix(1);
  return {t, lf + 1, true};
}

// Gives -1 for anything that is not a hex digit; callers must test for it before combining two
// digits.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// When the first character is not a token character, the token is empty and the rest is the whole
// input.
std::pair<std::string_view, std::string_view> ConsumeToken(std::string_view v) {
  std::size_t i = 0;
  while (i < v.size() && IsTokenChar(v[i])) ++i;
  return {v.substr(0, i), v.substr(i)};
}

// A token or a quoted string; an empty value with the input unchanged on failure.
std::pair<std::string, std::string_view> ConsumeValue(std::string_view v) {
  if (v.empty()) return {"", v};
  if (v.front() != '"') {
    auto [tok, rest] = ConsumeToken(v);
    return {std::string(tok), rest};
  }
  std::string out;
  for (std::size_t i = 1; i < v.size(); ++i) {
    char c = v[i];
    // An empty quoted string also gives an empty value, but its rest has moved past the quotes.
    // ConsumeParam relies on that to tell it from a failure.
    if (c == '"') return {out, v.substr(i + 1)};
    // A backslash before any other character is kept, so "C:\dir\a.txt" in quotes comes through
    // with its backslashes.
    if (c == '\\' && i + 1 < v.size() && IsTSpecial(v[i + 1])) {
      out.push_back(v[i + 1]);
      ++i;
      continue;
    }
    if (c == '\r' || c == '\n') return {"", v};
    out.push_back(c);
  }
  return {"", v};  // no closing quote
}

// An empty key means that no parameter could be read, and rest is then the untouched input.
struct Param {
  std::string key;
  std::string value;
  std::string_view rest;
};
// Reads one "; name = value" with optional space around each part. Every failure hands back the
// original v, semicolon included, which ParseMediaType inspects to recognise a trailing semicolon.
Param ConsumeParam(std::string_view v) {
  std::string_view rest = TrimLeftSpace(v);
  if (rest.empty() || rest.front() != ';') return {"", "", v};
  rest = TrimLeftSpace(rest.substr(1));
  auto [name, after] = ConsumeToken(rest);
  if (name.empty()) return {"", "", v};
  after = TrimLeftSpace(after);
  if (after.empty() || after.front() != '=') return {"", "", v};
  after = TrimLeftSpace(after.substr(1));
  auto [value, rest2] = ConsumeValue(after);
  // Empty and not advanced means failure; x="" has advanced and is accepted.
  if (value.empty() && rest2 == after) return {"", "", v};
  // Names are compared without regard to case, so the key is lowered; the value keeps its case.
  return {AsciiLower(name), std::move(value), rest2};
}

std::optional<std::string> PercentUnescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must be present: "%4" at the end fails the whole string.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// "charset'language'percent-encoded" of RFC 2231, utf-8 and us-ascii only.
std::optional<std::string> Decode2231(std::string_view v) {
  std::size_t a = v.find('\'');
  if (a == std::string_view::npos) return std::nullopt;
  std::size_t b = v.find('\'', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  std::string charset = AsciiLower(v.substr(0, a));
  // Both accepted charsets are already UTF-8 bytes, so unescaping is the only conversion:
  // "utf-8'en'na%C3%AFve" gives "naïve". The language part is skipped.
  if (charset.empty() || (charset != "us-ascii" && charset != "utf-8")) return std::nullopt;
  return PercentUnescape(v.substr(b + 1));
}

// Accepts "type" alone or "type/subtype", with nothing left over: "text" passes, "text/" and
// "text/plain x" fail.
pellix::Status CheckMediaType(std::string_view s) {
  auto [typ, rest] = ConsumeToken(s);
  if (typ.empty()) return pellix::Failf("mime: no media type");
  if (rest.empty()) return pellix::Ok();
  if (rest.front() != '/') return pellix::Failf("mime: expected slash after first token");
  auto [sub, rest2] = ConsumeToken(rest.substr(1));
  if (sub.empty()) return pellix::Failf("mime: expected token after slash");
  if (!rest2.empty()) return pellix::Failf("mime: unexpected content after media subtype");
  return pellix::Ok();
}

// The position of a character is its 6-bit value; DecodeBase64 builds its reverse table from this
// order.
constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// A Latin-1 byte equals its code point, so 0x80 to 0x9F become control characters here, while
// DecodeEncoding treats the label as windows-1252.
std::string Latin1ToUTF8(std::string_view s) {
  std::string out;
  for (char ch : s) AppendUTF8(out, static_cast<unsigned char>(ch));
  return out;
}

// One encoded word "=?charset?enc?text?=" at the start of s: its decoded text and length,
// nullopt when s does not start with a well-formed word, an error when its text does not
// decode.
struct Word {
  std::string text;
  // Bytes taken from the input including both delimiters, so the caller can step over the word.
  std::size_t length;
};
pellix::Result<std::optional<Word>> ParseWord(std::string_view s) {
  if (s.size() < 8 || s.substr(0, 2) != "=?") return std::optional<Word>{};
  std::size_t q1 = s.find('?', 2);
  if (q1 == std::string_view::npos || q1 == 2) return std::optional<Word>{};
  // The encoding must be exactly one character between its question marks.
  if (q1 + 2 >= s.size() || s[q1 + 2] != '?') return std::optional<Word>{};
  // Searching from after the third '?' matters when the text starts with '=': in "=?utf-8?q?=41?="
  // an earlier start would match "?=" at offset 9 instead of 13. The text here is "=41", which
  // gives "A".
  std::size_t end = s.find("?=", q1 + 3);
  if (end == std::string_view::npos) return std::optional<Word>{};
  std::string_view charset = s.substr(2, q1 - 2);
  // Drops a language suffix, so "utf-8*en" is handled as "utf-8".
  if (std::size_t star = charset.find('*'); star != std::string_view::npos) charset = charset.substr(0, star);
  char enc = static_cast<char>(std::tolower(static_cast<unsigned char>(s[q1 + 1])));
  std::string_view text = s.substr(q1 + 3, end - (q1 + 3));
  for (char c : text) {
    // A word never contains white space, so this is ordinary text and is left as written, not
    // reported as an error.
    if (IsSpace(c)) return std::optional<Word>{};
  }
  std::string raw;
  if (enc == 'b') {
    auto d = DecodeBase64(text);
    if (!d) return pellix::Failf("mime: invalid RFC 2047 encoded-word");
    raw = std::move(*d);
  } else if (enc == 'q') {
    for (std::size_t i = 0; i < text.size(); ++i) {
      char c = text[i];
      // In this encoding an underscore stands for a space; a literal one has to be written as =5F.
      if (c == '_') {
        raw.push_back(' ');
      } else if (c == '=') {
        if (i + 2 >= text.size()) return pellix::Failf("mime: invalid RFC 2047 encoded-word");
        int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
        if (hi < 0 || lo < 0) return pellix::Failf("mime: invalid RFC 2047 encoded-word");
        raw.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
      } else {
        raw.push_back(c);
      }
    }
  } else {
    return std::optional<Word>{};
  }
  std::string cs = AsciiLower(charset);
  std::string decoded;
  if (cs == "utf-8" || cs == "us-ascii") {
    decoded = std::move(raw);
  } else if (cs == "iso-8859-1") {
    decoded = Latin1ToUTF8(raw);
  } else if (auto table = DecodeTableCharset(cs, raw)) {
    decoded = std::move(*table);
  } else {
    decoded = std::move(raw);  // a charset we have no decoder for keeps its bytes
  }
  return std::optional<Word>{Word{std::move(decoded), end + 2}};
}

}  // namespace

// Changes no lengths, so offsets into the result also fit the input. The unsigned cast is needed
// because tolower is undefined for negative values other than EOF.
std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Upper-cases the first letter and each letter after a hyphen, and lowers the rest: "content-TYPE"
// becomes "Content-Type". Header maps are keyed by this form, so a change here affects every
// lookup.
std::string CanonicalKey(std::string_view key) {
  for (char c : key) {
    // A key with any other character is returned unchanged; ReadHeader lets some of these through,
    // such as '@'.
    if (!IsTokenChar(c) && c != '/' && c != '?' && c != '=' && c != '[' && c != ']' && c != '(' && c != ')') {
      return std::string(key);
    }
    if (c == ' ') return std::string(key);
  }
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    if (upper) {
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    } else {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    upper = c == '-';
  }
  return out;
}

// Gives the first value of a repeated field. The key must already be in CanonicalKey form, and a
// missing field looks the same as an empty one.
std::string HeaderGet(const Header& h, std::string_view canonical_key) {
  auto it = h.find(std::string(canonical_key));
  if (it == h.end() || it->second.empty()) return "";
  return it->second.front();
}

// Reads fields up to the blank line and sets consumed to the offset just after it, where the body
// starts. With allow_eof the data may also end without a blank line, provided at least one field
// was read.
pellix::Result<HeaderBlock> ReadHeader(std::string_view data, bool allow_eof) {
  HeaderBlock out;
  std::size_t pos = 0;
  // A continuation line with no field before it has nothing to continue.
  if (pos < data.size() && IsBlank(data[pos])) {
    Line l = NextLine(data, pos);
    return pellix::Failf("malformed MIME header initial line: {}", l.text);
  }
  while (true) {
    if (pos >= data.size()) {
      if (allow_eof && !out.header.empty()) {
        out.consumed = data.size();
        return out;
      }
      return pellix::Failf("unexpected EOF");
    }
    Line l = NextLine(data, pos);
    if (l.text.empty() && l.had_lf) {
      out.consumed = l.next;
      return out;
    }
    // Copied because unfolding changes the text.
    std::string value(l.text);
    pos = l.next;
    // Folded lines continue the field.
    while (pos < data.size() && IsBlank(data[pos])) {
      Line c = NextLine(data, pos);
      std::string_view t = c.text;
      while (!t.empty() && IsSpace(t.front())) t.remove_prefix(1);
      while (!t.empty() && IsSpace(t.back())) t.remove_suffix(1);
      while (!value.empty() && IsSpace(value.back())) value.pop_back();
      // The fold and all white space around it shrink to one space: "Subject: a" followed by a
      // line "\tb" becomes "Subject: a b".
      value.push_back(' ');
      value.append(t);
      pos = c.next;
    }
    std::size_t colon = value.find(':');
    if (colon == std::string::npos || colon == 0) return pellix::Failf("malformed MIME header line: {}", value);
    std::string_view key(value.data(), colon);
    // Space is not among the accepted characters, so "Subject : x" is refused.
    for (char c : key) {
      if (!IsTokenChar(c) && c != '/' && c != '?' && c != '=' && c != '[' && c != ']' && c != '(' && c != ')' &&
          c != '@' && c != '<' && c != '>' && c != ',' && c != ';' && c != '\\' && c != '"') {
        return pellix::Failf("malformed MIME header line: {}", value);
      }
    }
    std::string_view v = TrimSpace(std::string_view(value).substr(colon + 1));
    // Repeated fields collect under one key in the order they appear.
    out.header[CanonicalKey(key)].emplace_back(v);
    // The field's own line ran to the end of the data. If an unterminated continuation line did so
    // instead, the test at the top of the loop gives the same result.
    if (!l.had_lf && pos >= data.size()) {
      if (allow_eof) {
        out.consumed = data.size();
        return out;
      }
      return pellix::Failf("unexpected EOF");
    }
  }
}

pellix::Result<MediaType> ParseMediaType(std::string_view v) {
  std::size_t semi = v.find(';');
  std::string_view base = semi == std::string_view::npos ? v : v.substr(0, semi);
  MediaType out;
  // TrimSpace returns a view into the temporary lowered string, so the copy has to be made within
  // this same statement.
  out.type = std::string(TrimSpace(AsciiLower(base)));
  PX_TRY(CheckMediaType(out.type));
  // Split parameters, grouped by the name before the first '*' and then by full name, such as
  // "filename" and "filename*0*".
  std::map<std::string, std::map<std::string, std::string>> continuation;
  std::string_view rest = v.substr(base.size());
  while (!rest.empty()) {
    rest = TrimLeftSpace(rest);
    if (rest.empty()) break;
    Param p = ConsumeParam(rest);
    if (p.key.empty()) {
      if (TrimSpace(p.rest) == ";") break;  // a trailing semicolon
      return pellix::Failf("mime: invalid media parameter");
    }
    auto* pmap = &out.params;
    if (std::size_t star = p.key.find('*'); star != std::string::npos) pmap = &continuation[p.key.substr(0, star)];
    // Repeating a parameter with the same value is tolerated; a different value is an error.
    if (auto it = pmap->find(p.key); it != pmap->end() && it->second != p.value) {
      return pellix::Failf("mime: duplicate parameter name");
    }
    (*pmap)[p.key] = p.value;
    rest = p.rest;
  }
  for (auto& [key, pieces] : continuation) {
    // The unsplit "name*" form beats numbered pieces. If it decodes it also replaces a plain
    // "name"; if not, the plain one stays.
    if (auto it = pieces.find(key + "*"); it != pieces.end()) {
      if (auto d = Decode2231(it->second)) out.params[key] = *d;
      continue;
    }
    std::string buf;
    bool valid = false;
    // Pieces are joined by number, whatever their order in the header, and the first gap ends the
    // value: with *0 and *2 only piece 0 is used.
    for (int n = 0;; ++n) {
      std::string simple = fmt::format("{}*{}", key, n);
      if (auto it = pieces.find(simple); it != pieces.end()) {
        valid = true;
        buf += it->second;
        continue;
      }
      auto it = pieces.find(simple + "*");
      if (it == pieces.end()) break;
      valid = true;
      // Only piece 0 carries the charset and language prefix; later ones are just percent-encoded.
      if (n == 0) {
        if (auto d = Decode2231(it->second)) buf += *d;
      } else if (auto d = PercentUnescape(it->second)) {
        buf += *d;
      }
    }
    if (valid) out.params[key] = buf;
  }
  return out;
}

// Decodes words wherever they occur and copies other text. White space between two words is
// dropped, but kept between a word and plain text: two words "a" and "b" give "ab", while a word
// "a" followed by plain b gives "a b".
pellix::Result<std::string> DecodeEncodedWords(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  bool last_was_word = false;
  std::string pending_space;  // blanks after a word, dropped when another word follows
  while (i < text.size()) {
    if (text[i] == '=' && i + 1 < text.size() && text[i + 1] == '?') {
      // A well-formed word whose text does not decode fails the whole call; something that merely
      // resembles a word is copied as text.
      PX_ASSIGN_OR_RETURN(auto word, ParseWord(text.substr(i)));
      if (word) {
        if (!last_was_word) out += pending_space;
        pending_space.clear();
        out += word->text;
        i += word->length;
        last_was_word = true;
        continue;
      }
    }
    // Held back until it is known whether another word follows.
    if (IsSpace(text[i]) && last_was_word) {
      pending_space.push_back(text[i]);
      ++i;
      continue;
    }
    if (last_was_word) {
      out += pending_space;
      pending_space.clear();
      last_was_word = false;
    }
    out.push_back(text[i]);
    ++i;
  }
  out += pending_space;
  return out;
}

// Strict: line breaks or other foreign characters give nullopt, so callers must remove them first.
// Empty text decodes to an empty string.
std::optional<std::string> DecodeBase64(std::string_view text) {
  static const std::array<int, 256> kTable = [] {
    std::array<int, 256> t{};
    t.fill(-1);
    for (std::size_t i = 0; i < kBase64Alphabet.size(); ++i) t[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<int>(i);
    return t;
  }();
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = text[i + j];
      if (c == '=') {
        // Padding may stand only in the last two places of the final group.
        if (i + 4 != text.size() || j < 2) return std::nullopt;
        v[j] = 0;
        ++pad;
        continue;
      }
      // Data after padding, as in "ab=c", is malformed.
      if (pad > 0) return std::nullopt;
      v[j] = kTable[static_cast<unsigned char>(c)];
      if (v[j] < 0) return std::nullopt;
    }
    // Four 6-bit values make 24 bits: "TWE=" is 19, 22, 4 and a padding zero, giving 0x4D6100. One
    // pad drops the last byte, leaving "Ma".
    std::uint32_t n = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                      (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    out.push_back(static_cast<char>((n >> 16) & 0xFF));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

// Works line by line and keeps each line's own ending: "a=3D=\r\nb\r\n" gives "a=b\r\n". A
// malformed escape makes the whole text fail.
std::optional<std::string> DecodeQuotedPrintable(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t lf = text.find('\n', pos);
    bool has_lf = lf != std::string_view::npos;
    std::string_view line = text.substr(pos, has_lf ? lf - pos : std::string_view::npos);
    pos = has_lf ? lf + 1 : text.size();
    bool had_cr = !line.empty() && line.back() == '\r';
    if (had_cr) line.remove_suffix(1);
    while (!line.empty() && IsBlank(line.back())) line.remove_suffix(1);
    // Tested after trailing blanks are gone, so "abc= " still counts as a soft break. The '=' is
    // removed before the escapes are read, where it would look like a broken one.
    bool soft = !line.empty() && line.back() == '=';
    if (soft) line.remove_suffix(1);
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] != '=') {
        out.push_back(line[i]);
        continue;
      }
      if (i + 2 >= line.size()) return std::nullopt;
      int hi = HexValue(line[i + 1]), lo = HexValue(line[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    }
    // A soft break joins the line to the next one, and a last line without LF gets none added.
    if (has_lf && !soft) {
      if (had_cr) out.push_back('\r');
      out.push_back('\n');
    }
  }
  return out;
}

}  // namespace tavix::protect::m365backup::mailbox::mime
