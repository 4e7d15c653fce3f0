// S3 request signing and the answers of the store's two APIs.
#include "pkg/xqs/b2/s3wire.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/md5.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "pkg/xqs/b2/transport.h"

namespace tavix::xqs::b2 {

namespace json = boost::json;

// Turns answer bodies of the store into plain structs and builds the Authorization value for
// signed requests. The XML parsers share one small tag scanner that returns views into the body;
// text is copied and unescaped when a single value is taken out, so a finished page does not
// depend on the body. The JSON parsers read members through helpers that take absent and null as a
// default but refuse a wrong type. Listing pages carry a marker, token or name from which the
// caller can ask for the next page. Nothing is kept between calls.
std::vector<std::string_view> XMLElements(std::string_view xml, std::string_view tag) {
  std::vector<std::string_view> out;
  const std::string open = "<" + std::string(tag);
  const std::string close = "</" + std::string(tag) + ">";
  std::size_t pos = 0;
  while ((pos = xml.find(open, pos)) != std::string_view::npos) {
    const std::size_t after = pos + open.size();
    if (after >= xml.size()) break;
    const char c = xml[after];
    // The opening pattern has no '>', so that attributes are accepted; the next character must
    // then end the name. With tag "Version", "<Version>" and "<Version a=...>" match, while
    // "<VersionId>" is skipped here.
    if (c != '>' && c != ' ' && c != '/' && c != '\t' && c != '\n' && c != '\r') {
      pos = after;
      continue;
    }
    const std::size_t gt = xml.find('>', after);
    if (gt == std::string_view::npos) break;
    // A self-closing element has no closing tag to look for. It still yields an empty entry, so it
    // counts as present.
    if (xml[gt - 1] == '/') {
      out.emplace_back();
      pos = gt + 1;
      continue;
    }
    const std::size_t end = xml.find(close, gt + 1);
    // An element without its closing tag ends the scan; the elements found before it are still
    // returned.
    if (end == std::string_view::npos) break;
    out.push_back(xml.substr(gt + 1, end - gt - 1));
    pos = end + close.size();
  }
  return out;
}

namespace {

// Decodes entities in one pass from left to right, so "&amp;lt;" becomes "&lt;" and is not decoded
// a second time. What cannot be decoded stays in the text as it was.
std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    const std::size_t semi = s.find(';', i);
    // An '&' with no ';' within ten characters is taken as a plain '&'. The longest valid code
    // point, "&#x10FFFF;", has its ';' nine characters on and still fits.
    if (semi == std::string_view::npos || semi - i > 10) {
      out += s[i];
      continue;
    }
    const std::string_view ent = s.substr(i + 1, semi - i - 1);
    if (ent == "amp") out += '&';
    else if (ent == "lt") out += '<';
    else if (ent == "gt") out += '>';
    else if (ent == "quot") out += '"';
    else if (ent == "apos") out += '\'';
    else if (ent.size() > 1 && ent[0] == '#') {
      unsigned long cp = 0;
      bool ok = true;
      // std::stoul throws when there are no digits, as in "&#x;", or when the number is too large;
      // both leave the entity as written.
      try {
        cp = ent[1] == 'x' ? std::stoul(std::string(ent.substr(2)), nullptr, 16) : std::stoul(std::string(ent.substr(1)));
      } catch (...) {
        ok = false;
      }
      if (!ok || cp == 0 || cp > 0x10FFFF) {
        out.append(s.substr(i, semi - i + 1));
      } else if (cp < 0x80) {
        out += static_cast<char>(cp);
      } else if (cp < 0x800) {
        // Code points from 0x80 up are written as UTF-8. "&#233;" is 0xE9: the lead byte is 0xC0 |
        // 3 = 0xC3 and the second is 0x80 | 0x29 = 0xA9.
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      }
    } else {
      out.append(s.substr(i, semi - i + 1));
    }
    // Continue after the ';', whether the entity was decoded or copied.
    i = semi;
  }
  return out;
}

// Only the exact text "true" counts; a missing element reads as false.
bool IsTrue(std::string_view xml, std::string_view tag) { return XMLText(xml, tag) == "true"; }

}  // namespace

// A missing element and an empty one both give "", so callers that must tell them apart need
// XMLElements. The first match at any depth is used, which is why callers pass the inner text of
// the element they mean.
std::string XMLText(std::string_view xml, std::string_view tag) {
  auto els = XMLElements(xml, tag);
  return els.empty() ? "" : Unescape(els.front());
}

// Both quote characters are replaced too, so the result fits an attribute value as well as element
// text.
std::string XMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// Cannot fail: without an <Error> element the whole body is searched, and a body that is not XML
// just gives an empty code and message.
S3ErrorAnswer ParseS3Error(std::string_view body) {
  auto err = XMLElements(body, "Error");
  const std::string_view inner = err.empty() ? body : err.front();
  return {XMLText(inner, "Code"), XMLText(inner, "Message")};
}

// Walks the two kinds of entry together, because collecting them with two XMLElements calls would
// lose their order relative to each other.
pellix::Result<VersionsPage> ParseVersionsPage(std::string_view body) {
  auto root = XMLElements(body, "ListVersionsResult");
  if (root.empty()) return pellix::Failf("malformed version listing");
  VersionsPage p;
  // Versions and delete markers keep their document order.
  std::string_view r = root.front();
  std::size_t pos = 0;
  for (;;) {
    const std::size_t v = r.find("<Version>", pos);
    const std::size_t d = r.find("<DeleteMarker>", pos);
    // npos is the largest value, so min picks whichever tag comes first and is npos only when
    // neither is left.
    const std::size_t at = std::min(v, d);
    if (at == std::string_view::npos) break;
    const std::string_view tag = at == v ? "Version" : "DeleteMarker";
    auto els = XMLElements(r.substr(at), tag);
    // The opening tag was found, so an empty result means that its closing tag is missing.
    if (els.empty()) return pellix::Failf("malformed version listing");
    p.versions.push_back({XMLText(els.front(), "Key"), XMLText(els.front(), "VersionId")});
    // Moves to the closing tag of this entry: the tag name, two brackets and the inner text. For
    // "<Version>abc</Version>" at 0 that is 7 + 2 + 3 = 12, and the next search cannot match
    // "</Version>".
    pos = at + tag.size() + 2 + els.front().size();
  }
  p.truncated = IsTrue(r, "IsTruncated");
  p.next_key_marker = XMLText(r, "NextKeyMarker");
  p.next_version_id_marker = XMLText(r, "NextVersionIdMarker");
  // A caller could not continue from such a page, so it is an error rather than a listing that
  // seems complete.
  if (p.truncated && p.next_key_marker.empty()) return pellix::Failf("truncated version listing without a marker");
  return p;
}

pellix::Result<ObjectsPage> ParseObjectsPage(std::string_view body) {
  auto root = XMLElements(body, "ListBucketResult");
  if (root.empty()) return pellix::Failf("malformed object listing");
  ObjectsPage p;
  for (auto c : XMLElements(root.front(), "Contents")) p.keys.push_back(XMLText(c, "Key"));
  for (auto c : XMLElements(root.front(), "CommonPrefixes")) p.common_prefixes.push_back(XMLText(c, "Prefix"));
  // std::merge needs both inputs sorted by bytes, which relies on the order of the listing. Keys
  // "a", "c" and prefix "b/" give "a", "b/", "c".
  std::merge(p.keys.begin(), p.keys.end(), p.common_prefixes.begin(), p.common_prefixes.end(),
             std::back_inserter(p.names));
  p.truncated = IsTrue(root.front(), "IsTruncated");
  p.next_token = XMLText(root.front(), "NextContinuationToken");
  if (p.truncated && p.next_token.empty()) return pellix::Failf("truncated object listing without a token");
  return p;
}

pellix::Result<UploadsPage> ParseUploadsPage(std::string_view body) {
  auto root = XMLElements(body, "ListMultipartUploadsResult");
  if (root.empty()) return pellix::Failf("malformed upload listing");
  UploadsPage p;
  // The inner <UploadId> elements are not mistaken for uploads, as XMLElements compares the full
  // tag name.
  for (auto u : XMLElements(root.front(), "Upload")) p.uploads.emplace_back(XMLText(u, "Key"), XMLText(u, "UploadId"));
  p.truncated = IsTrue(root.front(), "IsTruncated");
  p.next_key_marker = XMLText(root.front(), "NextKeyMarker");
  p.next_upload_id_marker = XMLText(root.front(), "NextUploadIdMarker");
  // Only the key marker is required; the upload id marker may be empty.
  if (p.truncated && p.next_key_marker.empty()) return pellix::Failf("truncated upload listing without a marker");
  return p;
}

namespace {

// Parses with an error code, so malformed text becomes a failed Result and not an exception. A
// valid array or scalar at the top is refused as well.
pellix::Result<json::object> ParseJSONObject(std::string_view body) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec) return pellix::Failf("{}", ec.message());
  if (!v.is_object()) return pellix::Failf("not a JSON object");
  return std::move(v.as_object());
}

// Absent and null both read as "", while another type is an error. Callers therefore cannot see
// from the result that a member was missing.
pellix::Result<std::string> StrOf(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return pellix::Failf("member \"{}\" is not a text", key);
  return std::string(v->as_string());
}

// Absent and null read as 0. Numbers that the parser holds as doubles, such as 5.0, are refused
// rather than rounded.
pellix::Result<std::int64_t> IntOf(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return std::int64_t{0};
  if (v->is_int64()) return v->as_int64();
  // Boost.JSON uses uint64 for parsed integers that do not fit int64, so this bound keeps the cast
  // from wrapping to a negative value.
  if (v->is_uint64() && v->as_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(v->as_uint64());
  }
  return pellix::Failf("member \"{}\" is not an integer", key);
}

}  // namespace

// One bad entry fails the whole page, so a caller never gets a list with silent gaps. A missing or
// null "files" is an empty page.
pellix::Result<NativeListPage> ParseNativeListPage(std::string_view body) {
  PX_ASSIGN_OR_RETURN(auto o, ParseJSONObject(body));
  NativeListPage p;
  const json::value* files = o.if_contains("files");
  if (files != nullptr && !files->is_null()) {
    if (!files->is_array()) return pellix::Failf("member \"files\" is not a list");
    for (const auto& f : files->as_array()) {
      if (!f.is_object()) return pellix::Failf("file entry is not an object");
      const auto& fo = f.as_object();
      NativeFile nf;
      PX_ASSIGN_OR_RETURN(nf.file_name, StrOf(fo, "fileName"));
      PX_ASSIGN_OR_RETURN(nf.content_length, IntOf(fo, "contentLength"));
      PX_ASSIGN_OR_RETURN(nf.upload_timestamp, IntOf(fo, "uploadTimestamp"));
      if (const json::value* fi = fo.if_contains("fileInfo"); fi != nullptr && !fi->is_null()) {
        if (!fi->is_object()) return pellix::Failf("member \"fileInfo\" is not an object");
        for (const auto& kv : fi->as_object()) {
          if (!kv.value().is_string()) return pellix::Failf("fileInfo \"{}\" is not a text", std::string(kv.key()));
          nf.file_info[std::string(kv.key())] = std::string(kv.value().as_string());
        }
      }
      p.files.push_back(std::move(nf));
    }
  }
  // Not read with StrOf, because absence has a meaning here: the optional stays empty when no
  // further page is named.
  if (const json::value* n = o.if_contains("nextFileName"); n != nullptr && !n->is_null()) {
    if (!n->is_string()) return pellix::Failf("member \"nextFileName\" is not a text");
    p.next_file_name = std::string(n->as_string());
  }
  return p;
}

pellix::Result<NativeAuthAnswer> ParseNativeAuth(std::string_view body) {
  PX_ASSIGN_OR_RETURN(auto o, ParseJSONObject(body));
  NativeAuthAnswer a;
  PX_ASSIGN_OR_RETURN(a.api_url, StrOf(o, "apiUrl"));
  PX_ASSIGN_OR_RETURN(a.token, StrOf(o, "authorizationToken"));
  PX_ASSIGN_OR_RETURN(a.account_id, StrOf(o, "accountId"));
  // Without "allowed", or with null members in it, the bucket fields stay empty and the answer is
  // still accepted.
  if (const json::value* al = o.if_contains("allowed"); al != nullptr && !al->is_null()) {
    if (!al->is_object()) return pellix::Failf("member \"allowed\" is not an object");
    PX_ASSIGN_OR_RETURN(a.bucket_id, StrOf(al->as_object(), "bucketId"));
    PX_ASSIGN_OR_RETURN(a.bucket_name, StrOf(al->as_object(), "bucketName"));
  }
  return a;
}

namespace {

std::string Hex(const unsigned char* d, std::size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", d[i]);
  return out;
}

// Returns the 32 raw bytes of HMAC-SHA256, not hex, since SignV4 feeds each result back in as the
// next key. The key length must fit an int.
std::string HMAC(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  ::HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

}  // namespace

std::string SHA256Hex(std::string_view bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  return Hex(d, sizeof d);
}

// Returns the 16 raw digest bytes, unlike SHA256Hex; pass them through Base64 or Hex for a
// printable form.
std::string MD5(std::string_view bytes) {
  unsigned char d[16];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &len, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(d), len);
}

std::string Base64(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends. Five bytes give 4 * (7 / 3) + 1 = 9, and the resize below drops the
  // NUL to leave 8.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Strict decoding: the length must be a multiple of four, and line breaks or blanks are refused.
// Empty text decodes to an empty string, not to nullopt.
std::optional<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  for (char c : text) {
    // EVP_DecodeBlock tolerates white space at the ends, so the alphabet is checked beforehand.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=')) return std::nullopt;
  }
  std::string out(3 * (text.size() / 4) + 1, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t len = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts padding as zero bytes in its result. "TQ==" reports 3, and taking off
  // the 2 pads leaves the single byte "M".
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  // '=' may only end the text.
  const auto first_pad = text.find('=');
  // In "AA=A" pad is 1 and the first '=' is at 2, below 4 - 1, so the text is refused. In "TQ=="
  // it is at 2 = 4 - 2 and passes.
  if (first_pad != std::string_view::npos && first_pad < text.size() - pad) return std::nullopt;
  out.resize(len - pad);
  return out;
}

// Sorts after encoding, since the signature is defined over the encoded names; equal names are
// ordered by value. The pairs (prefix, "a/b") and (list-type, "2") give
// "list-type=2&prefix=a%2Fb". An empty value keeps its '='.
std::string CanonicalQuery(const std::vector<std::pair<std::string, std::string>>& query) {
  std::vector<std::pair<std::string, std::string>> enc;
  for (const auto& [k, v] : query) enc.emplace_back(URIEncode(k, false), URIEncode(v, false));
  std::ranges::sort(enc);
  std::string out;
  for (const auto& [k, v] : enc) {
    if (!out.empty()) out += '&';
    out += k + "=" + v;
  }
  return out;
}

std::string RegionOf(std::string_view host) {
  if (host.starts_with("s3.")) {
    const std::string_view rest = host.substr(3);
    const auto dot = rest.find('.');
    // The region needs a dot after it and at least one character, so a host such as "s3.local"
    // falls through to the default.
    if (dot != std::string_view::npos && dot > 0) return std::string(rest.substr(0, dot));
  }
  return "us-east-1";
}

// Signs exactly what it is given: the request sent must carry the same method, path, query and
// header values, or the store computes another signature.
std::string SignV4(const SigV4Input& in) {
  std::string signed_names;
  std::string canonical_headers;
  // The map iterates in name order, which gives both header lists the sorted order that the
  // signature requires.
  for (const auto& [k, v] : in.headers) {
    if (!signed_names.empty()) signed_names += ';';
    signed_names += k;
    canonical_headers += k + ":" + v + "\n";
  }
  // Each header line already ends in a newline, so the one that follows in the format makes the
  // required blank line before the signed names.
  const std::string canonical = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", in.method, in.canonical_uri,
                                            CanonicalQuery(in.query), canonical_headers, signed_names, in.payload_hash);
  // The day part, YYYYMMDD, goes into both the scope and the first key step; they must agree.
  const std::string date = in.amz_date.substr(0, 8);
  const std::string scope = fmt::format("{}/{}/s3/aws4_request", date, in.region);
  const std::string to_sign = fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", in.amz_date, scope, SHA256Hex(canonical));
  // Each HMAC result is the key of the next, in the fixed order date, region, service, terminator.
  // The final key is thus valid for one day, region and service only.
  std::string k = HMAC("AWS4" + in.secret_key, date);
  k = HMAC(k, in.region);
  k = HMAC(k, "s3");
  k = HMAC(k, "aws4_request");
  const std::string sig = HMAC(k, to_sign);
  return fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}", in.access_key, scope,
                     signed_names, Hex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size()));
}

}  // namespace tavix::xqs::b2
