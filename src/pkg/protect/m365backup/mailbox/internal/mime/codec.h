// The building blocks of the message parser: header blocks, media types with their
// parameters, RFC 2047 encoded words, the Base64 and quoted-printable codecs and the
// character-set decoders (glibc iconv) with the WHATWG label table and sniffing rules.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/error.h"

namespace tavix::protect::m365backup::mailbox::mime {

// ASCII lower case; blanks, tabs, CR, LF, VT and FF trimmed off both ends; a code point
// appended in UTF-8.
[[nodiscard]] std::string AsciiLower(std::string_view s);
[[nodiscard]] std::string_view TrimSpace(std::string_view s);
void AppendUTF8(std::string& out, std::uint32_t cp);

// Header fields by canonical name ("content-type" -> "Content-Type"), values in order.
using Header = std::map<std::string, std::vector<std::string>>;

// The canonical form of a field name: upper case at the start and after each "-", lower
// case elsewhere; a name holding a blank or a byte outside printable ASCII stays as it is.
[[nodiscard]] std::string CanonicalKey(std::string_view key);
// The first value of a field, or "".
[[nodiscard]] std::string HeaderGet(const Header& h, std::string_view canonical_key);

struct HeaderBlock {
  Header header;
  std::size_t consumed = 0;  // bytes of data up to and including the empty line
};
// Reads one header block from the start of data: folded lines are joined with one blank,
// values trimmed. Ends at the empty line; at the end of data only when allow_eof is set
// and at least one field was read. A line without a colon, or a leading continuation
// line, fails.
[[nodiscard]] pellix::Result<HeaderBlock> ReadHeader(std::string_view data, bool allow_eof = false);

struct MediaType {
  std::string type;                           // lower case
  std::map<std::string, std::string> params;  // names lower case
};
// "type/subtype; name=value; ..." (a bare "type" too, as dispositions are written), with
// quoted values and RFC 2231 continuations and charsets (utf-8 and us-ascii).
[[nodiscard]] pellix::Result<MediaType> ParseMediaType(std::string_view value);

// Decodes the RFC 2047 encoded words of a header text. UTF-8, ISO-8859-1 and US-ASCII
// words are decoded here, the others by the package's charset table; an unknown charset
// keeps the word's bytes. A malformed word fails.
[[nodiscard]] pellix::Result<std::string> DecodeEncodedWords(std::string_view text);

// Standard Base64 with padding; nullopt on any other byte.
[[nodiscard]] std::optional<std::string> DecodeBase64(std::string_view text);
// Quoted-printable as mail readers decode it: soft line breaks removed, trailing blanks
// of a line dropped, "=XX" decoded; nullopt on a malformed escape.
[[nodiscard]] std::optional<std::string> DecodeQuotedPrintable(std::string_view text);

// The decoder of the charset table (labels "gbk", "big5", "shift_jis", ...) applied to
// bytes, invalid sequences becoming U+FFFD; nullopt for a label the table does not hold.
[[nodiscard]] std::optional<std::string> DecodeTableCharset(std::string_view label, std::string_view bytes);

// The WHATWG encoding name of a label ("latin1" -> "windows-1252"), or "" when unknown.
[[nodiscard]] std::string_view LookupEncoding(std::string_view label);
// The encoding the sniffing rules pick for a body with a declared charset (may be "").
[[nodiscard]] std::string_view DetermineEncoding(std::string_view charset, std::string_view body);
// Bytes in a WHATWG encoding to UTF-8; nullopt when the encoding cannot be decoded.
[[nodiscard]] std::optional<std::string> DecodeEncoding(std::string_view encoding, std::string_view bytes);

}  // namespace tavix::protect::m365backup::mailbox::mime
