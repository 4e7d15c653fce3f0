#include "pkg/protect/m365backup/mailbox/internal/mime/mime.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

namespace tavix::protect::m365backup::mailbox::mime {

namespace {

constexpr std::int64_t kNone = -1;

bool IsLWSP(char c) { return c == ' ' || c == '\t'; }

std::string PathText(const std::vector<int>& path) {
  std::string out = "[";
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i > 0) out += ' ';
    out += std::to_string(path[i]);
  }
  return out + "]";
}

std::string NormalizeCharset(std::string_view s) { return AsciiLower(TrimSpace(s)); }

std::string TransferEncodingOf(const Header& h) {
  std::string te = AsciiLower(TrimSpace(HeaderGet(h, "Content-Transfer-Encoding")));
  return te.empty() ? "7bit" : te;
}

// A parameter of a header value, or nullopt when the value does not parse or lacks it.
std::optional<std::string> ParamOf(std::string_view value, const std::string& name) {
  auto mt = ParseMediaType(value);
  if (!mt) return std::nullopt;
  auto it = mt->params.find(name);
  if (it == mt->params.end()) return std::nullopt;
  return it->second;
}

std::string DecodeFilename(const std::string& raw) {
  auto decoded = DecodeEncodedWords(raw);
  return decoded ? *decoded : raw;
}

// A reader of the parts of one multipart body, bodies left encoded.
class MultipartReader {
 public:
  MultipartReader(std::string_view data, std::string_view boundary)
      : data_(data), dash_("--" + std::string(boundary)), dash_dash_(dash_ + "--") {}

  struct Part {
    Header header;
    std::string_view body;
  };

  // The next part, nullopt after the last.
  pellix::Result<std::optional<Part>> Next() {
    if (done_) return std::optional<Part>{};
    if (parts_ == 0) {
      // Skip the preamble up to the first delimiter line.
      std::size_t pos = 0;
      while (true) {
        if (pos >= data_.size()) return pellix::Failf("multipart: NextPart: EOF");
        std::size_t eol = LineEnd(pos);
        std::string_view line = data_.substr(pos, eol - pos);
        if (IsFinal(line)) {
          done_ = true;
          return std::optional<Part>{};
        }
        if (IsDelimiter(line)) {
          pos_ = eol;
          break;
        }
        pos = eol;
      }
    } else {
      if (pos_ >= data_.size()) {
        done_ = true;  // a missing closing delimiter ends the parts
        return std::optional<Part>{};
      }
      std::size_t eol = LineEnd(pos_);
      std::string_view line = data_.substr(pos_, eol - pos_);
      if (IsFinal(line)) {
        done_ = true;
        return std::optional<Part>{};
      }
      if (!IsDelimiter(line)) return pellix::Failf("multipart: unexpected line in Next(): {:?}", std::string(line));
      pos_ = eol;
    }
    ++parts_;
    Part part;
    std::string_view rest = data_.substr(pos_);
    if (rest.starts_with("\r\n")) {
      pos_ += 2;
    } else if (rest.starts_with("\n")) {
      pos_ += 1;
    } else {
      PX_ASSIGN_OR_RETURN(auto block, ReadHeader(rest));
      part.header = std::move(block.header);
      pos_ += block.consumed;
    }
    // The body runs to the line break before the next delimiter line.
    std::size_t body_start = pos_;
    std::size_t at = body_start;
    bool found = false;
    while (at < data_.size()) {
      if ((at == 0 || data_[at - 1] == '\n') && IsBoundaryLine(at)) {
        found = true;
        break;
      }
      std::size_t lf = data_.find('\n', at);
      at = lf == std::string_view::npos ? data_.size() : lf + 1;
    }
    std::size_t body_end = at;
    if (found) {
      if (body_end > body_start && data_[body_end - 1] == '\n') --body_end;
      if (body_end > body_start && data_[body_end - 1] == '\r') --body_end;
    }
    part.body = data_.substr(body_start, body_end - body_start);
    pos_ = at;
    return std::optional<Part>{std::move(part)};
  }

 private:
  std::size_t LineEnd(std::size_t pos) const {
    std::size_t lf = data_.find('\n', pos);
    return lf == std::string_view::npos ? data_.size() : lf + 1;
  }
  static std::string_view StripEOL(std::string_view rest) {
    while (!rest.empty() && IsLWSP(rest.front())) rest.remove_prefix(1);
    return rest;
  }
  static bool IsEOL(std::string_view rest) { return rest.empty() || rest == "\n" || rest == "\r\n"; }
  bool IsDelimiter(std::string_view line) const {
    if (!line.starts_with(dash_)) return false;
    return IsEOL(StripEOL(line.substr(dash_.size())));
  }
  bool IsFinal(std::string_view line) const {
    if (!line.starts_with(dash_dash_)) return false;
    return IsEOL(StripEOL(line.substr(dash_dash_.size())));
  }
  bool IsBoundaryLine(std::size_t at) const {
    std::size_t eol = LineEnd(at);
    std::string_view line = data_.substr(at, eol - at);
    return IsDelimiter(line) || IsFinal(line);
  }

  std::string_view data_;
  std::string dash_;
  std::string dash_dash_;
  std::size_t pos_ = 0;
  int parts_ = 0;
  bool done_ = false;
};

pellix::Status walkMultipartStd(std::string_view body, const std::string& boundary, const std::vector<int>& parent,
                                std::vector<StdPart>& out) {
  if (static_cast<int>(parent.size()) >= kMaxNestingDepth) {
    return pellix::Failf("multipart nesting deeper than {} levels", kMaxNestingDepth);
  }
  MultipartReader reader(body, boundary);
  for (int n = 0;; ++n) {
    auto next = reader.Next();
    if (!next) return pellix::Fail(pellix::Wrap(next.error(), "next part"));
    if (!next->has_value()) return pellix::Ok();
    auto& part = **next;
    StdPart sp;
    sp.Key.Path = parent;
    sp.Key.Path.push_back(n);
    sp.ContentType = HeaderGet(part.header, "Content-Type");
    sp.ContentDisposition = HeaderGet(part.header, "Content-Disposition");
    sp.TransferEncoding = TransferEncodingOf(part.header);
    std::string cid = HeaderGet(part.header, "Content-Id");
    std::size_t b = cid.find_first_not_of("<>");
    std::size_t e = cid.find_last_not_of("<>");
    sp.ContentID = b == std::string::npos ? "" : cid.substr(b, e - b + 1);
    sp.Headers = std::move(part.header);
    std::optional<std::string> name;
    if (!sp.ContentDisposition.empty()) name = ParamOf(sp.ContentDisposition, "filename");
    if (!name && !sp.ContentType.empty()) name = ParamOf(sp.ContentType, "name");
    if (name) sp.Filename = DecodeFilename(*name);
    if (sp.ContentType.starts_with("multipart/")) {
      if (auto inner = ParamOf(sp.ContentType, "boundary"); inner && !inner->empty()) {
        sp.IsMultipart = true;
        sp.Boundary = *inner;
        std::string nested(part.body);  // a container's body is copied for its own walk
        if (auto st = walkMultipartStd(nested, sp.Boundary, sp.Key.Path, out); !st) {
          return pellix::Fail(pellix::Wrap(st.error(), "walk nested multipart"));
        }
      }
    }
    out.push_back(std::move(sp));
  }
}

pellix::Result<std::vector<StdPart>> walkStdParts(std::string_view data) {
  auto head = ReadHeader(data, true);
  if (!head) return pellix::Fail(pellix::Wrap(head.error(), "read message headers"));
  auto mt = ParseMediaType(HeaderGet(head->header, "Content-Type"));
  if (!mt) return pellix::Fail(pellix::Wrap(mt.error(), "parse content type"));
  if (!mt->type.starts_with("multipart/")) return pellix::Failf("not a multipart message: {}", mt->type);
  auto it = mt->params.find("boundary");
  if (it == mt->params.end() || it->second.empty()) return pellix::Failf("no boundary in multipart message");
  std::int64_t start = findBodyStartInBytes(data);
  if (start == kNone) return pellix::Failf("cannot find body start");
  std::vector<StdPart> out;
  if (auto st = walkMultipartStd(data.substr(static_cast<std::size_t>(start)), it->second, {}, out); !st) {
    return pellix::Fail(pellix::Wrap(st.error(), "walk multipart"));
  }
  return out;
}

using OffsetMap = std::map<std::string, PartOffset>;

pellix::Status scanMultipartBytes(std::string_view region, std::int64_t base, const std::string& boundary,
                                  const std::vector<int>& parent, OffsetMap& result) {
  if (static_cast<int>(parent.size()) >= kMaxNestingDepth) {
    return pellix::Failf("multipart nesting deeper than {} levels", kMaxNestingDepth);
  }
  const std::string dash = "--" + boundary;
  const std::string close = dash + "--";
  const auto size = static_cast<std::int64_t>(region.size());
  std::int64_t b = findBoundaryLineStart(region, 0, dash);
  if (b == kNone) return pellix::Failf("first boundary not found");
  for (int n = 0;; ++n) {
    std::int64_t c = findLineEnd(region, b);
    if (c == kNone) return pellix::Ok();
    if (region.substr(static_cast<std::size_t>(b)).starts_with(close)) return pellix::Ok();
    PartKey key{parent};
    key.Path.push_back(n);
    // An empty header block: the boundary line is followed at once by an empty line.
    std::int64_t d;
    std::string_view at_c = region.substr(static_cast<std::size_t>(c));
    if (at_c.starts_with("\r\n")) {
      d = c + 2;
    } else if (at_c.starts_with("\n")) {
      d = c + 1;
    } else {
      d = findHeaderEnd(region, c);
    }
    if (d == kNone) return pellix::Failf("header end not found for part {}", PathText(key.Path));
    auto block = ReadHeader(region.substr(static_cast<std::size_t>(c), static_cast<std::size_t>(d - c)));
    if (!block) return pellix::Fail(pellix::Wrapf(block.error(), "parse headers for part {}", PathText(key.Path)));
    std::string ct = HeaderGet(block->header, "Content-Type");
    auto leaf_end = [&](std::int64_t& e) {
      std::int64_t f = findBoundaryLineStart(region, d, dash);
      if (f == kNone) {
        e = size;
        b = size;
        return;
      }
      b = f;
      if (f > 1 && region[static_cast<std::size_t>(f - 2)] == '\r' && region[static_cast<std::size_t>(f - 1)] == '\n') {
        e = f - 2;
      } else if (f > 0 && region[static_cast<std::size_t>(f - 1)] == '\n') {
        e = f - 1;
      } else {
        e = f;
      }
    };
    std::int64_t e = 0;
    if (ct.starts_with("multipart/")) {
      auto inner = ParamOf(ct, "boundary");
      if (!inner || inner->empty()) return pellix::Failf("multipart without boundary for part {}", PathText(key.Path));
      e = findNestedMultipartEnd(region, d, *inner);
      if (e == kNone) leaf_end(e);
      std::int64_t end = std::max(e, d);
      auto sub = region.substr(static_cast<std::size_t>(d), static_cast<std::size_t>(end - d));
      if (auto st = scanMultipartBytes(sub, base + d, *inner, key.Path, result); !st) {
        return pellix::Fail(pellix::Wrapf(st.error(), "scan nested multipart for part {}", PathText(key.Path)));
      }
      b = findBoundaryLineStart(region, end, dash);
      if (b == kNone) return pellix::Ok();
    } else {
      leaf_end(e);
    }
    std::int64_t end = std::max(e, d);
    result[key.String()] = PartOffset{key, base + c, base + d, base + d, base + end, end - d};
    if (b >= size) return pellix::Ok();
  }
}

pellix::Result<OffsetMap> scanAllOffsets(std::string_view data) {
  std::int64_t start = findBodyStartInBytes(data);
  if (start == kNone) return pellix::Failf("cannot find body start");
  auto head = ReadHeader(data, true);
  if (!head) return pellix::Fail(pellix::Wrap(head.error(), "read headers"));
  auto mt = ParseMediaType(HeaderGet(head->header, "Content-Type"));
  if (!mt) return pellix::Fail(pellix::Wrap(mt.error(), "parse content type"));
  auto it = mt->params.find("boundary");
  if (it == mt->params.end() || it->second.empty()) return pellix::Failf("no boundary");
  OffsetMap result;
  if (auto st = scanMultipartBytes(data.substr(static_cast<std::size_t>(start)), start, it->second, {}, result); !st) {
    return pellix::Fail(pellix::Wrap(st.error(), "scan multipart bytes"));
  }
  return result;
}

MIMEAttachment MakeAttachment(std::string_view data, const IndexEntry& entry, std::string id) {
  MIMEAttachment a;
  a.ID = std::move(id);
  a.Filename = entry.Std.Filename;
  a.ContentType = entry.Std.ContentType;
  a.EncodedBodyOffset = entry.Offset.BodyStart;
  a.EncodedBodyLength = entry.Offset.BodyLength;
  a.TransferEncoding = entry.Std.TransferEncoding;
  std::string_view body;
  const auto total = static_cast<std::int64_t>(data.size());
  if (entry.Offset.BodyLength > 0 && entry.Offset.BodyStart >= 0 && entry.Offset.BodyStart < total) {
    body = data.substr(static_cast<std::size_t>(entry.Offset.BodyStart),
                       static_cast<std::size_t>(std::min(entry.Offset.BodyLength, total - entry.Offset.BodyStart)));
  }
  a.Size = decodedBodyLen(body, entry.Std.TransferEncoding);
  return a;
}

MIMEBodyPart MakeBody(const IndexEntry& entry) {
  return MIMEBodyPart{entry.Std.ContentType, charsetFromContentType(entry.Std.ContentType), entry.Std.TransferEncoding,
                      entry.Offset.BodyStart, entry.Offset.BodyLength};
}

// The lower-cased disposition type, also of a value whose parameters do not parse.
std::string DispositionType(std::string_view value) {
  if (auto mt = ParseMediaType(value)) return mt->type;
  std::size_t semi = value.find(';');
  std::string base = AsciiLower(TrimSpace(value.substr(0, semi)));
  if (semi != std::string_view::npos && ParseMediaType(base)) return base;
  return "";
}

}  // namespace

std::string PartKey::String() const {
  if (Path.empty()) return "root";
  std::string out;
  for (std::size_t i = 0; i < Path.size(); ++i) {
    if (i > 0) out += '/';
    out += std::to_string(Path[i]);
  }
  return out;
}

std::int64_t findBodyStartInBytes(std::string_view data) { return findHeaderEnd(data, 0); }

std::int64_t findHeaderEnd(std::string_view data, std::int64_t from) {
  if (from < 0 || from > static_cast<std::int64_t>(data.size())) return kNone;
  auto f = static_cast<std::size_t>(from);
  if (std::size_t p = data.find("\r\n\r\n", f); p != std::string_view::npos) return static_cast<std::int64_t>(p + 4);
  if (std::size_t p = data.find("\n\n", f); p != std::string_view::npos) return static_cast<std::int64_t>(p + 2);
  return kNone;
}

std::int64_t findLineEnd(std::string_view data, std::int64_t from) {
  if (from < 0 || from > static_cast<std::int64_t>(data.size())) return kNone;
  std::size_t p = data.find('\n', static_cast<std::size_t>(from));
  return p == std::string_view::npos ? kNone : static_cast<std::int64_t>(p + 1);
}

std::int64_t findBoundaryLineStart(std::string_view data, std::int64_t from, std::string_view delimiter) {
  if (from < 0 || from > static_cast<std::int64_t>(data.size())) return kNone;
  auto pos = static_cast<std::size_t>(from);
  if (pos > 0 && data[pos - 1] != '\n') {
    std::size_t lf = data.find('\n', pos);
    if (lf == std::string_view::npos) return kNone;
    pos = lf + 1;
  }
  while (pos < data.size()) {
    if (data.substr(pos).starts_with(delimiter)) return static_cast<std::int64_t>(pos);
    std::size_t lf = data.find('\n', pos);
    if (lf == std::string_view::npos) return kNone;
    pos = lf + 1;
  }
  return kNone;
}

std::int64_t findNestedMultipartEnd(std::string_view data, std::int64_t from, std::string_view boundary) {
  std::string close = "--" + std::string(boundary) + "--";
  std::int64_t at = findBoundaryLineStart(data, from, close);
  if (at == kNone) return kNone;
  std::int64_t end = findLineEnd(data, at);
  return end == kNone ? static_cast<std::int64_t>(data.size()) : end;
}

std::int64_t decodedBodyLen(std::string_view body, std::string_view transfer_encoding) {
  if (transfer_encoding == "base64") {
    std::int64_t count = 0, pads = 0;
    for (char c : body) {
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
      ++count;
      if (c == '=') ++pads;
    }
    // A short or broken body ("a8=") has more padding than whole groups: never below 0.
    return std::max<std::int64_t>(0, count / 4 * 3 - pads);
  }
  if (transfer_encoding == "quoted-printable") {
    if (auto d = DecodeQuotedPrintable(body)) return static_cast<std::int64_t>(d->size());
    return static_cast<std::int64_t>(body.size());
  }
  return static_cast<std::int64_t>(body.size());
}

std::string charsetFromContentType(std::string_view content_type) {
  auto cs = ParamOf(content_type, "charset");
  return cs ? NormalizeCharset(*cs) : "";
}

pellix::Result<IndexBuildResult> BuildOffsetIndex(std::string_view data) {
  auto parts = walkStdParts(data);
  if (!parts) return pellix::Fail(pellix::Wrap(parts.error(), "walk std parts"));
  auto offsets = scanAllOffsets(data);
  if (!offsets) return pellix::Fail(pellix::Wrap(offsets.error(), "scan offsets"));
  IndexBuildResult out;
  for (auto& sp : *parts) {
    std::string key = sp.Key.String();
    auto it = offsets->find(key);
    if (it == offsets->end()) return pellix::Failf("offset not found for path {}", key);
    IndexEntry entry{std::move(sp), it->second};
    out.ByKey.emplace(key, entry);
    out.Entries.push_back(std::move(entry));
  }
  return out;
}

pellix::Result<ParsedMIME> ParseMIMEBytes(std::string_view data) {
  auto head = ReadHeader(data, true);
  if (!head) return pellix::Fail(pellix::Wrap(head.error(), "failed to parse email"));
  const Header& h = head->header;
  ParsedMIME out;
  out.Subject = HeaderGet(h, "Subject");
  out.From = HeaderGet(h, "From");
  out.To = HeaderGet(h, "To");
  out.Date = HeaderGet(h, "Date");
  auto mt = ParseMediaType(HeaderGet(h, "Content-Type"));
  if (!mt) return pellix::Fail(pellix::Wrap(mt.error(), "failed to parse content type"));
  out.IsEncrypted = mt->type == "multipart/encrypted" || mt->type == "application/pkcs7-mime" ||
                    mt->type == "application/x-pkcs7-mime" || mt->type == "application/pgp-encrypted";
  if (mt->type.starts_with("multipart/")) {
    auto index = BuildOffsetIndex(data);
    if (!index) return pellix::Fail(pellix::Wrap(index.error(), "build offset index"));
    bool have_text = false, have_html = false;
    for (const auto& entry : index->Entries) {
      const StdPart& sp = entry.Std;
      if (sp.IsMultipart) continue;
      std::string ct = AsciiLower(sp.ContentType);
      if (DispositionType(sp.ContentDisposition) == "attachment" && !sp.Filename.empty()) {
        out.Attachments.push_back(MakeAttachment(data, entry, sp.Key.String()));
      } else if (ct.find("text/plain") != std::string::npos) {
        if (!have_text) out.TextBody = MakeBody(entry);
        have_text = true;
      } else if (ct.find("text/html") != std::string::npos) {
        if (!have_html) out.HTMLBody = MakeBody(entry);
        have_html = true;
      } else if (!sp.ContentID.empty()) {
        out.InlineImages.push_back(MakeAttachment(data, entry, sp.ContentID));
      } else if (!sp.Filename.empty()) {
        out.Attachments.push_back(MakeAttachment(data, entry, sp.Key.String()));
      }
    }
    return out;
  }
  std::int64_t start = findBodyStartInBytes(data);
  if (start == kNone) return out;
  auto cs = mt->params.find("charset");
  MIMEBodyPart body{mt->type, cs == mt->params.end() ? "" : NormalizeCharset(cs->second), TransferEncodingOf(h), start,
                    static_cast<std::int64_t>(data.size()) - start};
  if (mt->type.find("text/html") != std::string::npos) {
    out.HTMLBody = std::move(body);
  } else {
    out.TextBody = std::move(body);
  }
  return out;
}

pellix::Result<ParsedMIME> ParseMIME(ReadCloser& stream) {
  std::string data;
  std::array<std::byte, 65536> buf;
  while (true) {
    auto n = stream.Read(buf);
    if (!n) {
      (void)stream.Close();  // the read failure is the one reported
      return pellix::Fail(pellix::Wrap(n.error(), "failed to read MIME content"));
    }
    if (*n == 0) break;
    data.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  auto parsed = ParseMIMEBytes(data);
  (void)stream.Close();  // everything was read: a failing close loses nothing
  return parsed;
}

std::string DecodeBodyToUTF8(std::string_view charset, std::string_view body) {
  if (body.empty()) return std::string(body);
  std::string_view enc = DetermineEncoding(charset, body);
  if (enc == "utf-8") return std::string(body);
  auto decoded = DecodeEncoding(enc, body);
  return decoded ? *decoded : std::string(body);
}

}  // namespace tavix::protect::m365backup::mailbox::mime
