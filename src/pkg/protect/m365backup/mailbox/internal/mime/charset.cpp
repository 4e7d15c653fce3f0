// Character-set decoding: the file-name charset table, the WHATWG label table and the
// encoding sniffing of bodies, with glibc's iconv doing the multi-byte conversions.
#include <iconv.h>

#include <cctype>
#include <algorithm>
#include <cerrno>
#include <unordered_map>

#include "pkg/protect/m365backup/mailbox/internal/mime/codec.h"
#include "pellix/strconv/strconv.h"

namespace tavix::protect::m365backup::mailbox::mime {

namespace {

// UTF-8 bytes of U+FFFD, written by Iconv for rejected input and by DecodeEncoding for the
// "replacement" encoding.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

// Defined between the two unnamed namespaces so it has external linkage: codec.cpp calls it too,
// for Latin-1 text.
void AppendUTF8(std::string& out, std::uint32_t cp) { pellix::strconv::AppendUTF8(out, cp); }

namespace {

// Converts with iconv, each byte it rejects becoming U+FFFD; nullopt when iconv does not
// know the encoding. A descriptor per call keeps concurrent callers apart.
std::optional<std::string> Iconv(const char* from, std::string_view bytes) {
  iconv_t cd = ::iconv_open("UTF-8", from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  // Sized so that one pass is normally enough. The extra 16 bytes keep the buffer non-empty for
  // empty input, and anything larger is handled by the E2BIG round below.
  std::string buf(bytes.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  while (true) {
    char* o = buf.data();
    std::size_t o_left = buf.size();
    // With no input left, a null input pointer asks iconv to flush. That happens for empty input
    // and after a rejected final byte, and it lets the loop finish through the success branch.
    std::size_t rc = in_left > 0 ? ::iconv(cd, &in, &in_left, &o, &o_left) : ::iconv(cd, nullptr, nullptr, &o, &o_left);
    // Saved at once, because the append below may allocate and change errno.
    int err = errno;
    // Appended before the result is looked at: iconv may have converted a good stretch before it
    // stopped, and the next round reuses buf from its start.
    out.append(buf.data(), buf.size() - o_left);
    if (rc != static_cast<std::size_t>(-1)) {
      if (in_left == 0) {
        // Flush the shift state of stateful encodings, then stop.
        char* f = buf.data();
        // Some glibc decoders, such as CP1255 and CP1258, hold back a letter that might combine
        // with the next one, so without this flush the last character could be lost.
        std::size_t f_left = buf.size();
        ::iconv(cd, nullptr, nullptr, &f, &f_left);
        out.append(buf.data(), buf.size() - f_left);
        break;
      }
      continue;
    }
    // Only the output was full. iconv has already advanced in and in_left, so the next round
    // resumes where this one stopped.
    if (err == E2BIG) continue;
    if (err == EILSEQ) {
      out += kReplacement;
      // Skips a single byte, not a whole sequence, so that valid text after a bad byte survives:
      // "A\xFF" "B" read as EUC-JP gives A, U+FFFD, B.
      ++in;
      --in_left;
      continue;
    }
    // EINVAL: an incomplete sequence at the end.
    out += kReplacement;
    // The whole cut-off tail gets one U+FFFD, however many bytes it has, since no further input
    // can complete it.
    break;
  }
  ::iconv_close(cd);
  return out;
}

// Code points for bytes 0x80 to 0x9F, indexed by byte minus 0x80. The bytes 0x81, 0x8D, 0x8F, 0x90
// and 0x9D map to the control character of the same value, so every byte has a result.
constexpr std::uint16_t kWindows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Cannot fail, which is why DetermineEncoding can use this encoding as its last resort. Byte 0x93
// takes entry 19, U+201C; 0xE9 lies outside the table's range and becomes U+00E9 directly.
std::string DecodeWindows1252(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    AppendUTF8(out, c >= 0x80 && c < 0xA0 ? kWindows1252High[c - 0x80] : c);
  }
  return out;
}

// One encoding: the canonical name that LookupEncoding returns and DecodeEncoding expects, the
// converter to open, and its accepted labels. Labels must be in lower case, because lookups lower
// the input before comparing.
struct EncodingSpec {
  std::string_view name;
  const char* iconv;  // null: decoded here
  std::vector<std::string_view> labels;
};

// Built once and never changed, so Labels can keep pointers to its elements. Several names may
// share a converter: iso-8859-8-i and iso-8859-8 both open ISO-8859-8. An entry with a null
// converter needs its own branch in DecodeEncoding.
const std::vector<EncodingSpec>& Encodings() {
  static const std::vector<EncodingSpec> kEncodings = {
      {"utf-8", nullptr, {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"}},
      {"ibm866", "IBM866", {"866", "cp866", "csibm866", "ibm866"}},
      {"iso-8859-2", "ISO-8859-2", {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2", "iso_8859-2:1987", "l2", "latin2"}},
      {"iso-8859-3", "ISO-8859-3", {"csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593", "iso_8859-3", "iso_8859-3:1988", "l3", "latin3"}},
      {"iso-8859-4", "ISO-8859-4", {"csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594", "iso_8859-4", "iso_8859-4:1988", "l4", "latin4"}},
      {"iso-8859-5", "ISO-8859-5", {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595", "iso_8859-5", "iso_8859-5:1988"}},
      {"iso-8859-6", "ISO-8859-6", {"arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma-114", "iso-8859-6", "iso-8859-6-e", "iso-8859-6-i", "iso-ir-127", "iso8859-6", "iso88596", "iso_8859-6", "iso_8859-6:1987"}},
      {"iso-8859-7", "ISO-8859-7", {"csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7", "iso-ir-126", "iso8859-7", "iso88597", "iso_8859-7", "iso_8859-7:1987", "sun_eu_greek"}},
      {"iso-8859-8", "ISO-8859-8", {"csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e", "iso-ir-138", "iso8859-8", "iso88598", "iso_8859-8", "iso_8859-8:1988", "visual"}},
      {"iso-8859-8-i", "ISO-8859-8", {"csiso88598i", "iso-8859-8-i", "logical"}},
      {"iso-8859-10", "ISO-8859-10", {"csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6", "latin6"}},
      {"iso-8859-13", "ISO-8859-13", {"iso-8859-13", "iso8859-13", "iso885913"}},
      {"iso-8859-14", "ISO-8859-14", {"iso-8859-14", "iso8859-14", "iso885914"}},
      {"iso-8859-15", "ISO-8859-15", {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"}},
      {"iso-8859-16", "ISO-8859-16", {"iso-8859-16"}},
      {"koi8-r", "KOI8-R", {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"}},
      {"koi8-u", "KOI8-U", {"koi8-ru", "koi8-u"}},
      {"macintosh", "MACINTOSH", {"csmacintosh", "mac", "macintosh", "x-mac-roman"}},
      {"windows-874", "CP874", {"dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874"}},
      {"windows-1250", "CP1250", {"cp1250", "windows-1250", "x-cp1250"}},
      {"windows-1251", "CP1251", {"cp1251", "windows-1251", "x-cp1251"}},
      {"windows-1252", nullptr, {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1", "iso-ir-100", "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1", "us-ascii", "windows-1252", "x-cp1252"}},
      {"windows-1253", "CP1253", {"cp1253", "windows-1253", "x-cp1253"}},
      {"windows-1254", "CP1254", {"cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599", "iso_8859-9", "iso_8859-9:1989", "l5", "latin5", "windows-1254", "x-cp1254"}},
      {"windows-1255", "CP1255", {"cp1255", "windows-1255", "x-cp1255"}},
      {"windows-1256", "CP1256", {"cp1256", "windows-1256", "x-cp1256"}},
      {"windows-1257", "CP1257", {"cp1257", "windows-1257", "x-cp1257"}},
      {"windows-1258", "CP1258", {"cp1258", "windows-1258", "x-cp1258"}},
      {"x-mac-cyrillic", "MAC-CYRILLIC", {"x-mac-cyrillic", "x-mac-ukrainian"}},
      {"gbk", "GBK", {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk", "iso-ir-58", "x-gbk"}},
      {"gb18030", "GB18030", {"gb18030"}},
      {"big5", "BIG5-HKSCS", {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"}},
      {"euc-jp", "EUC-JP", {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"}},
      {"iso-2022-jp", "ISO-2022-JP", {"csiso2022jp", "iso-2022-jp"}},
      {"shift_jis", "CP932", {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j", "x-sjis"}},
      {"euc-kr", "CP949", {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987", "ks_c_5601-1989", "ksc5601", "ksc_5601", "windows-949"}},
      {"replacement", nullptr, {"csiso2022kr", "hz-gb-2312", "iso-2022-cn", "iso-2022-cn-ext", "iso-2022-kr", "replacement"}},
      {"utf-16be", "UTF-16BE", {"unicodefffe", "utf-16be"}},
      {"utf-16le", "UTF-16LE", {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"}},
      {"x-user-defined", nullptr, {"x-user-defined"}},
  };
  return kEncodings;
}

// Index from label to table entry, filled on the first call; the language makes that
// initialisation safe for concurrent callers. Keys are views of string literals, so they outlive
// the map.
const std::unordered_map<std::string_view, const EncodingSpec*>& Labels() {
  static const auto kLabels = [] {
    std::unordered_map<std::string_view, const EncodingSpec*> m;
    for (const auto& e : Encodings()) {
      // emplace keeps the first entry if a label is ever listed twice, so table order would
      // decide.
      for (std::string_view l : e.labels) m.emplace(l, &e);
    }
    return m;
  }();
  return kLabels;
}

// Leaves out the vertical tab, unlike IsSpace in codec.cpp, so the two are not interchangeable.
bool IsHTMLSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// One attribute of a tag in the prescan: name and value, lowered; false at the tag's end.
bool GetAttribute(std::string_view s, std::size_t& i, std::string& name, std::string& value) {
  // The caller's buffers are reused for every attribute, so they are cleared first. Each true
  // result has moved i by at least one character, which is what makes the callers' loops end.
  name.clear();
  value.clear();
  while (i < s.size() && (IsHTMLSpace(s[i]) || s[i] == '/')) ++i;
  // Leaves i on the '>' rather than after it; the outer loop of Prescan steps over it.
  if (i >= s.size() || s[i] == '>') return false;
  while (i < s.size()) {
    char c = s[i];
    // An '=' ends the name only once there is one: "=a=b" gives the name "=a" and the value "b".
    if (c == '=' && !name.empty()) break;
    if (IsHTMLSpace(c) || c == '/' || c == '>') break;
    name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    ++i;
  }
  while (i < s.size() && IsHTMLSpace(s[i])) ++i;
  // An attribute without a value is still reported, with value empty, and i already stands at
  // whatever follows it.
  if (i >= s.size() || s[i] != '=') return true;
  ++i;
  while (i < s.size() && IsHTMLSpace(s[i])) ++i;
  if (i >= s.size()) return true;
  if (s[i] == '"' || s[i] == '\'') {
    char q = s[i++];
    while (i < s.size() && s[i] != q) value.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(s[i++]))));
    // Steps over the closing quote. An unclosed quote has taken everything up to the end of the
    // window.
    if (i < s.size()) ++i;
    return true;
  }
  // A '/' does not end an unquoted value, so "a=b/>" gives "b/".
  while (i < s.size() && !IsHTMLSpace(s[i]) && s[i] != '>') {
    value.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(s[i++]))));
  }
  return true;
}

// The charset named in a meta content value ("text/html; charset=koi8-r").
std::string CharsetFromMetaContent(std::string_view s) {
  std::size_t i = 0;
  while (true) {
    // Lowering keeps the length, so the offset found in the copy is valid in s as well.
    std::size_t at = AsciiLower(s).find("charset", i);
    if (at == std::string::npos) return "";
    i = at + 7;
    while (i < s.size() && IsHTMLSpace(s[i])) ++i;
    // The word without an '=' is no declaration, so the search goes on behind it: "charset x;
    // charset=utf-8" gives "utf-8".
    if (i >= s.size() || s[i] != '=') continue;
    ++i;
    while (i < s.size() && IsHTMLSpace(s[i])) ++i;
    if (i >= s.size()) return "";
    if (s[i] == '"' || s[i] == '\'') {
      char q = s[i];
      std::size_t end = s.find(q, i + 1);
      // An unclosed quote counts as no charset at all instead of taking the rest of the text.
      if (end == std::string_view::npos) return "";
      return std::string(s.substr(i + 1, end - i - 1));
    }
    std::size_t end = i;
    while (end < s.size() && !IsHTMLSpace(s[end]) && s[end] != ';') ++end;
    return std::string(s.substr(i, end - i));
  }
}

// The HTML prescan for a meta declaration of the encoding.
std::string_view Prescan(std::string_view s) {
  // Gives a canonical name, or an empty view when nothing usable is declared. Text is passed over
  // tag by tag, so a declaration counts only where a tag can start.
  std::size_t i = 0;
  std::string name, value;
  while (i < s.size()) {
    if (s.compare(i, 4, "<!--") == 0) {
      // Starting at i + 2 lets the opening dashes also close the comment, so "<!-->" is complete
      // by itself.
      std::size_t end = s.find("-->", i + 2);
      if (end == std::string_view::npos) return "";
      i = end + 3;
      continue;
    }
    // The character after the name must be a space or slash; "<metadata" therefore falls to the
    // general tag branch.
    if (s[i] == '<' && i + 5 < s.size() && AsciiLower(s.substr(i + 1, 4)) == "meta" && (IsHTMLSpace(s[i + 5]) || s[i + 5] == '/')) {
      i += 6;
      // A charset taken from a content attribute counts only if the same tag has
      // http-equiv="content-type"; one from a charset attribute counts alone. The attributes come
      // in any order, so the decision waits until the tag has been read.
      bool need_pragma_known = false, need_pragma = false, got_pragma = false;
      std::string charset;
      std::vector<std::string> seen;
      while (GetAttribute(s, i, name, value)) {
        // The first occurrence of a repeated attribute wins.
        if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
        seen.push_back(name);
        if (name == "http-equiv" && value == "content-type") {
          got_pragma = true;
        } else if (name == "content" && charset.empty()) {
          std::string cs = CharsetFromMetaContent(value);
          if (!cs.empty()) {
            charset = cs;
            need_pragma_known = true;
            need_pragma = true;
          }
        } else if (name == "charset") {
          // Replaces a charset found in content; a content attribute that comes later is ignored
          // while charset is non-empty. A charset attribute with a value thus wins in either
          // order.
          charset = value;
          need_pragma_known = true;
          need_pragma = false;
        }
      }
      // Not a usable declaration, so scanning resumes after this tag and a later meta can still
      // decide.
      if (!need_pragma_known || (need_pragma && !got_pragma)) continue;
      std::string_view enc = LookupEncoding(charset);
      if (enc.empty()) continue;
      // The tag was just read as single-byte text, so the body cannot really be UTF-16, whatever
      // it declares.
      if (enc == "utf-16be" || enc == "utf-16le") return "utf-8";
      if (enc == "x-user-defined") return "windows-1252";
      return enc;
    }
    // Other tags have their attributes parsed and thrown away, so that a meta inside a quoted
    // value, as in <a title="<meta charset=koi8-r>">, is not taken for a real one.
    if (s[i] == '<' && i + 1 < s.size() && (std::isalpha(static_cast<unsigned char>(s[i + 1])) || s[i + 1] == '/')) {
      i += s[i + 1] == '/' ? 2 : 1;
      while (i < s.size() && !IsHTMLSpace(s[i]) && s[i] != '>') ++i;
      while (GetAttribute(s, i, name, value)) {
      }
      continue;
    }
    // Must come after the comment branch: a comment may contain '>' and would otherwise end too
    // early.
    if (s[i] == '<' && i + 1 < s.size() && (s[i + 1] == '!' || s[i + 1] == '?')) {
      std::size_t end = s.find('>', i);
      if (end == std::string_view::npos) return "";
      i = end + 1;
      continue;
    }
    ++i;
  }
  return "";
}

}  // namespace

// Serves the encoded words in codec.cpp and is separate from the Encodings table: labels are not
// trimmed, and gb18030 is converted as GBK here. A label outside this list gives nullopt, and
// ParseWord then keeps the raw bytes.
std::optional<std::string> DecodeTableCharset(std::string_view label, std::string_view bytes) {
  std::string l = AsciiLower(label);
  const char* name = nullptr;
  if (l == "gbk" || l == "gb2312" || l == "gb18030") {
    name = "GBK";
  } else if (l == "big5") {
    name = "BIG5-HKSCS";
  } else if (l == "sjis" || l == "shift-jis" || l == "shift_jis") {
    name = "CP932";
  } else if (l == "euc-jp") {
    name = "EUC-JP";
  } else if (l == "euc-kr") {
    name = "CP949";
  } else if (l == "iso-2022-jp") {
    name = "ISO-2022-JP";
  } else {
    return std::nullopt;
  }
  return Iconv(name, bytes);
}

// Turns a label into its canonical name, or an empty view when it is unknown: " Latin1 " gives
// "windows-1252". The result refers to the static table and not to the argument, so callers may
// keep it.
std::string_view LookupEncoding(std::string_view label) {
  while (!label.empty() && IsHTMLSpace(label.front())) label.remove_prefix(1);
  while (!label.empty() && IsHTMLSpace(label.back())) label.remove_suffix(1);
  std::string l = AsciiLower(label);
  auto it = Labels().find(l);
  return it == Labels().end() ? std::string_view{} : it->second->name;
}

// Clues are tried from strongest to weakest: byte order mark, declared charset, meta tag, then the
// bytes themselves. Only a name is returned, never empty; the body is not changed, and a byte
// order mark stays in it.
std::string_view DetermineEncoding(std::string_view charset, std::string_view body) {
  std::string_view content = body.substr(0, 1024);
  if (content.starts_with("\xEF\xBB\xBF")) return "utf-8";
  if (content.starts_with("\xFE\xFF")) return "utf-16be";
  if (content.starts_with("\xFF\xFE")) return "utf-16le";
  if (!charset.empty()) {
    // Going through the media type parser removes quoting and trailing parameters, so "\"koi8-r\";
    // x=y" still finds koi8-r. If parsing or the lookup fails, the content decides.
    if (auto mt = ParseMediaType("text/plain; charset=" + std::string(charset)); mt) {
      if (auto it = mt->params.find("charset"); it != mt->params.end()) {
        if (auto enc = LookupEncoding(it->second); !enc.empty()) return enc;
      }
    }
  }
  if (auto enc = Prescan(content); !enc.empty()) return enc;
  // A sequence cut by the 1024-byte window does not count against UTF-8; a complete last
  // character stays (dropping it would turn a short "café" into windows-1252).
  for (std::size_t back = 1; back <= 4 && back <= content.size(); ++back) {
    auto b = static_cast<unsigned char>(content[content.size() - back]);
    if (b < 0x80) break;
    if ((b & 0xC0) == 0x80) continue;
    // Length announced by the lead byte. A window ending in E2 82 needs 3 bytes and has 2, so both
    // are cut; C3 A9 needs 2 and has 2, so it stays.
    std::size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (back < need) content = content.substr(0, content.size() - back);
    break;
  }
  bool high = false;
  for (char c : content) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      high = true;
      break;
    }
  }
  // Plain ASCII is valid UTF-8 too, so at least one high byte is required as evidence.
  if (high && pellix::strconv::ValidUTF8(content)) return "utf-8";
  return "windows-1252";
}

// Expects a canonical name as returned by LookupEncoding or DetermineEncoding; a mere label such
// as "latin1" gives nullopt. UTF-8 input is copied without validation.
std::optional<std::string> DecodeEncoding(std::string_view encoding, std::string_view bytes) {
  if (encoding == "utf-8") return std::string(bytes);
  if (encoding == "windows-1252") return DecodeWindows1252(bytes);
  // This encoding never shows its content: any non-empty input becomes one U+FFFD.
  if (encoding == "replacement") return bytes.empty() ? std::string() : std::string(kReplacement);
  if (encoding == "x-user-defined") {
    std::string out;
    for (char ch : bytes) {
      auto c = static_cast<unsigned char>(ch);
      // High bytes move to a private-use range, 0x80 to U+F780 and 0xFF to U+F7FF, so each stays
      // distinguishable.
      AppendUTF8(out, c < 0x80 ? c : 0xF780 + (c - 0x80));
    }
    return out;
  }
  for (const auto& e : Encodings()) {
    // Entries with a null converter were answered above. Iconv itself may still give nullopt when
    // the system lacks the converter.
    if (e.name == encoding && e.iconv != nullptr) return Iconv(e.iconv, bytes);
  }
  return std::nullopt;
}

}  // namespace tavix::protect::m365backup::mailbox::mime
