// The stored-message model of the mailbox browser: a message's shown header fields, its
// text and HTML bodies, inline images and attachments, each with the byte range of its
// still-encoded body in the stored message, so that a later read needs only that range.
//
//   PX_ASSIGN_OR_RETURN(auto parsed, mime::ParseMIME(*stream));
//   // read parsed.HTMLBody.EncodedBodyOffset .. +EncodedBodyLength of the object, undo
//   // the transfer encoding, then mime::DecodeBodyToUTF8(parsed.HTMLBody.Charset, bytes)
//
// The offset index comes from two passes over the same bytes joined on each part's path:
// a structural walk with a multipart reader (the part headers) and a byte scan (where
// each header block and body lies).
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/error.h"
#include "pkg/protect/m365backup/mailbox/internal/mime/codec.h"

namespace tavix::protect::m365backup::mailbox::mime {

// Multipart containers nest at most this deep; deeper messages fail to parse.
inline constexpr int kMaxNestingDepth = 64;

// The position of a part in the tree: its 0-based index in each enclosing multipart,
// outermost first.
struct PartKey {
  std::vector<int> Path;
  // "root" for the empty path, else the indexes joined by "/" ("2/1").
  [[nodiscard]] std::string String() const;
};

struct PartOffset {
  PartKey Key;
  std::int64_t HeaderStart = 0;
  std::int64_t HeaderEnd = 0;
  std::int64_t BodyStart = 0;
  std::int64_t BodyEnd = 0;
  std::int64_t BodyLength = 0;
};

struct StdPart {
  PartKey Key;
  Header Headers;
  std::string ContentType;
  std::string ContentDisposition;
  std::string TransferEncoding;
  std::string Filename;
  std::string ContentID;
  bool IsMultipart = false;
  std::string Boundary;
};

struct IndexEntry {
  StdPart Std;
  PartOffset Offset;
};

struct IndexBuildResult {
  std::vector<IndexEntry> Entries;
  std::map<std::string, IndexEntry> ByKey;
};

struct MIMEBodyPart {
  std::string ContentType;
  std::string Charset;
  std::string TransferEncoding;
  std::int64_t EncodedBodyOffset = 0;
  std::int64_t EncodedBodyLength = 0;
};

struct MIMEAttachment {
  std::string ID;
  std::string Filename;
  std::string ContentType;
  std::int64_t Size = 0;
  std::int64_t EncodedBodyOffset = 0;
  std::int64_t EncodedBodyLength = 0;
  std::string TransferEncoding;
};

struct ParsedMIME {
  std::string Subject;
  std::string From;
  std::string To;
  std::string Date;
  MIMEBodyPart TextBody;
  MIMEBodyPart HTMLBody;
  std::vector<MIMEAttachment> InlineImages;
  std::vector<MIMEAttachment> Attachments;
  bool IsEncrypted = false;
};

// A readable, closable stream of a stored message.
class ReadCloser {
 public:
  virtual ~ReadCloser() = default;
  // Bytes read into buf; 0 at the end.
  [[nodiscard]] virtual pellix::Result<std::size_t> Read(std::span<std::byte> buf) = 0;
  [[nodiscard]] virtual pellix::Status Close() = 0;
};

// Reads the stream to its end, closes it whatever happens, and parses the message.
[[nodiscard]] pellix::Result<ParsedMIME> ParseMIME(ReadCloser& stream);
// Parses a message held in memory.
[[nodiscard]] pellix::Result<ParsedMIME> ParseMIMEBytes(std::string_view data);
// The offset index of a complete multipart message.
[[nodiscard]] pellix::Result<IndexBuildResult> BuildOffsetIndex(std::string_view data);
// A body with its transfer encoding undone, converted from its charset to UTF-8 (the
// WHATWG labels and sniffing rules decide); undecodable bodies come back as they are.
[[nodiscard]] std::string DecodeBodyToUTF8(std::string_view charset, std::string_view body);

// The byte searches of the scan, exposed for their tests. Positions are indexes into
// data; -1 when nothing is found.
[[nodiscard]] std::int64_t findBodyStartInBytes(std::string_view data);
[[nodiscard]] std::int64_t findHeaderEnd(std::string_view data, std::int64_t from);
[[nodiscard]] std::int64_t findLineEnd(std::string_view data, std::int64_t from);
[[nodiscard]] std::int64_t findBoundaryLineStart(std::string_view data, std::int64_t from, std::string_view delimiter);
[[nodiscard]] std::int64_t findNestedMultipartEnd(std::string_view data, std::int64_t from, std::string_view boundary);
// The decoded size of a body: base64 from its significant characters, quoted-printable by
// decoding, anything else its length.
[[nodiscard]] std::int64_t decodedBodyLen(std::string_view body, std::string_view transfer_encoding);
// The trimmed, lowered "charset" parameter of a content type; "" when absent or unparsable.
[[nodiscard]] std::string charsetFromContentType(std::string_view content_type);

}  // namespace tavix::protect::m365backup::mailbox::mime
