/*
 * Keeps a bucket in memory and answers raw HTTP requests in two dialects, S3-style XML and the B2
 * native JSON calls. Handle is the entry: it lets intercept answer first, takes mu, serves the two
 * native paths, then checks the key id and signature and passes the request to BucketCall or
 * ObjectCall. Those handlers rely on the lock Handle holds. A key maps to its versions with the
 * newest at the back, and reads use that one; ids for versions and uploads come from one shared
 * counter.
 */
#include "sim/cloud/objectstore.h"

#include <algorithm>
#include <cctype>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "pkg/xqs/b2/s3wire.h"

namespace tavsim::cloud {

using pellix::restclient::testing::Reply;
using tavix::xqs::b2::XMLElements;
using tavix::xqs::b2::XMLEscape;
using tavix::xqs::b2::XMLText;

// Decodes percent escapes and leaves a plus as it is: a%20b+c becomes a b+c. An escape that is cut
// short or has no hex digits is copied unchanged, and the digit check also keeps stoi from
// throwing.
std::string Decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

namespace {

// Splits first and decodes after, so an escaped & or = stays inside its value. The pairs keep
// their order and repeats: list-type=2&versions gives list-type with 2 and versions with an empty
// value, and an empty query gives no pairs.
std::vector<std::pair<std::string, std::string>> QueryPairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  for (std::size_t pos = 0; pos <= query.size() && !query.empty();) {
    auto amp = query.find('&', pos);
    std::string_view kv = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    auto eq = kv.find('=');
    out.emplace_back(Decode(kv.substr(0, eq)), eq == std::string_view::npos ? "" : Decode(kv.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return out;
}

// The text of `name=` up to the next comma in an Authorization value.
std::string AuthField(std::string_view auth, std::string_view name) {
  // The equals sign is part of the search, and an absent field gives an empty string, which the
  // callers' later checks refuse.
  const std::string key = std::string(name) + "=";
  const auto at = auth.find(key);
  if (at == std::string_view::npos) return "";
  const auto from = at + key.size();
  const auto end = auth.find(',', from);
  return std::string(auth.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from));
}

// Compares texts of equal length to the end, collecting differences instead of stopping at the
// first one; a difference in length returns at once.
bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

// The code and message go into the XML unescaped, so pass text without markup characters.
std::string ObjectStore::Err(int status, std::string_view code, std::string_view msg) {
  return Reply(status, fmt::format("<Error><Code>{}</Code><Message>{}</Message></Error>", code, msg),
               {{"Content-Type", "application/xml"}});
}

// Adds a version on top of those already there; nothing is replaced. Takes mu itself, so it must
// not be called from code that runs under Handle's lock. The braces are evaluated left to right:
// with next_id at 7 the version is v7 and its time ends in 8, so later versions get later times.
void ObjectStore::Put(const std::string& key, std::string data, std::map<std::string, std::string> meta,
                      std::string key_md5) {
  std::lock_guard lock(mu);
  objects[key].push_back(Version{fmt::format("v{}", next_id++), std::move(data), std::move(meta), std::move(key_md5),
                                 1700000000000 + next_id});
}

void ObjectStore::Accept(std::string key_id, std::string secret) {
  std::lock_guard lock(mu);
  accepted_key_id = std::move(key_id);
  accepted_secret = std::move(secret);
  // Tokens were handed out under the former key, so they end with it; a client has to authorize
  // again.
  tokens.clear();
}

std::string ObjectStore::Handle(const RawRequest& r) {
  // Runs before the lock is taken, so an intercept may call Put or Accept without blocking itself.
  // An empty result lets the request go on as usual.
  if (intercept) {
    if (auto out = intercept(r)) return *out;
  }
  std::string path = r.target;
  std::string query;
  // Path and query are kept in their encoded form here because the signature check needs them as
  // they were sent.
  if (auto q = path.find('?'); q != std::string::npos) {
    query = path.substr(q + 1);
    path = path.substr(0, q);
  }
  std::lock_guard lock(mu);
  // The native calls come before the S3 key check because they carry a Basic value or a token,
  // which that check would refuse.
  if (path == "/b2api/v2/b2_authorize_account") return Authorize(r);
  if (path == "/b2api/v2/b2_list_file_names") return NativeList(r);
  const std::string auth = r.headers.Get("Authorization");
  // The closing slash makes the whole id match: an accepted id k1 does not let k12 through. This
  // check applies even when signatures are not checked.
  if (auth.find("Credential=" + accepted_key_id + "/") == std::string::npos) return Err(401, "Unauthorized", "bad key");
  if (check_signatures) {
    if (auto refused = CheckSigned(r, path, query)) return *refused;
  }
  std::map<std::string, std::string> qs;
  // A repeated name keeps its last value here, while the signature check works on the full list of
  // pairs.
  for (auto& [k, v] : QueryPairs(query)) qs[k] = v;
  const std::string prefix = "/" + bucket;
  if (!path.starts_with(prefix)) return Err(404, "NoSuchBucket");
  // Decoded only after the checks. With a bucket named b, /b/hosts/a%20b leaves /hosts/a%20b, then
  // the key hosts/a b; one leading slash is dropped, and an empty key means a call on the bucket
  // itself.
  std::string key = Decode(path.substr(prefix.size()));
  if (!key.empty() && key.front() == '/') key.erase(0, 1);
  if (key.empty()) return BucketCall(r, qs);
  return ObjectCall(r, key, qs);
}

// Builds the signature again from the request and the store's own secret and compares it with the
// one sent. An empty optional means accepted; otherwise it holds the finished error answer.
std::optional<std::string> ObjectStore::CheckSigned(const RawRequest& r, const std::string& raw_path,
                                                    const std::string& raw_query) {
  const std::string auth = r.headers.Get("Authorization");
  if (!auth.starts_with("AWS4-HMAC-SHA256 ")) return Err(400, "InvalidRequest", "not a version 4 signature");
  // Credential=<key id>/<date>/<region>/s3/aws4_request
  const std::string credential = AuthField(auth, "Credential");
  std::vector<std::string> scope;
  for (std::size_t pos = 0;;) {
    auto slash = credential.find('/', pos);
    scope.push_back(credential.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos));
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  // The scope has to split into exactly five parts, so a key id that contains a slash is refused
  // here. The size is tested first because the parts are then read by index.
  if (scope.size() != 5 || scope[3] != "s3" || scope[4] != "aws4_request") {
    return Err(400, "AuthorizationHeaderMalformed", "bad credential scope");
  }
  tavix::xqs::b2::SigV4Input in;
  in.method = r.method;
  in.canonical_uri = raw_path;
  in.query = QueryPairs(raw_query);
  in.payload_hash = r.headers.Get("x-amz-content-sha256");
  in.access_key = accepted_key_id;
  in.secret_key = accepted_secret;
  // The region is the one the client names; whichever it is, the signature has to have been made
  // for it.
  in.region = scope[2];
  in.amz_date = r.headers.Get("x-amz-date");
  // The first eight characters are the day, which has to agree with the day in the scope. A
  // missing header gives an empty text and fails unless the scope's day is empty too.
  if (in.amz_date.substr(0, 8) != scope[1]) return Err(403, "SignatureDoesNotMatch", "date outside the scope");
  // The signature covers the declared hash, not the body, so the body is hashed here; without
  // this, other bytes sent under a signed hash would be accepted. A payload declared as unsigned
  // skips the comparison.
  if (in.payload_hash != "UNSIGNED-PAYLOAD" && in.payload_hash != tavix::xqs::b2::SHA256Hex(r.body)) {
    return Err(400, "XAmzContentSHA256Mismatch", "the body is not the one signed");
  }
  const std::string names = AuthField(auth, "SignedHeaders");
  bool has_host = false;
  for (std::size_t pos = 0; pos < names.size();) {
    auto semi = names.find(';', pos);
    std::string name = names.substr(pos, semi == std::string::npos ? std::string::npos : semi - pos);
    has_host = has_host || name == "host";
    // Only the headers the client listed go into the calculation, so one it did not sign, for
    // example one added on the way, does not break the match.
    in.headers[name] = r.headers.Get(name);
    if (semi == std::string::npos) break;
    pos = semi + 1;
  }
  // The client chooses the list, so the three names are demanded here; leaving one out would let
  // its value change without affecting the signature.
  if (!has_host || !in.headers.contains("x-amz-date") || !in.headers.contains("x-amz-content-sha256")) {
    return Err(403, "AccessDenied", "host, x-amz-date and x-amz-content-sha256 must be signed");
  }
  // The whole header value is compared, not just the digest, so the order of fields and the
  // spacing must also be what SignV4 writes.
  if (!SameText(tavix::xqs::b2::SignV4(in), auth)) return Err(403, "SignatureDoesNotMatch", "signature mismatch");
  return std::nullopt;
}

std::string ObjectStore::Authorize(const RawRequest& r) {
  // Counts refused attempts too, and the count becomes the token's number: after one refusal, the
  // next accepted call gets tok-2.
  ++authorizations;
  const std::string given = r.headers.Get("Authorization");
  if (given.rfind("Basic ", 0) != 0) return Reply(401, R"({"code":"unauthorized"})");
  if (check_signatures && !SameText(given, "Basic " + tavix::xqs::b2::Base64(accepted_key_id + ":" + accepted_secret))) {
    return Reply(401, R"({"code":"bad_auth_token","message":"invalid application key"})");
  }
  const std::string token = fmt::format("tok-{}", authorizations.load());
  tokens.insert(token);
  // The answer sends the client back to self_url for its further calls. Doubled braces are fmt's
  // way to print a single one.
  return Reply(200, fmt::format(R"({{"apiUrl":"{}","authorizationToken":"{}","accountId":"acc",
      "allowed":{{"bucketId":"bid","bucketName":"{}"}}}})",
                                self_url, token, bucket));
}

// Lists the newest version of each key, one page at a time. With signatures off, any token that
// starts with tok- will do; with them on it must be one that Authorize issued since the last
// Accept.
std::string ObjectStore::NativeList(const RawRequest& r) {
  ++native_pages;
  const std::string token = r.headers.Get("Authorization");
  if (token.rfind("tok-", 0) != 0 || (check_signatures && !tokens.contains(token))) {
    return Reply(401, R"({"code":"bad_auth_token"})");
  }
  boost::system::error_code ec;
  auto parsed = boost::json::parse(r.body, ec);
  if (ec || !parsed.is_object()) return Reply(400, R"({"code":"bad_request"})");
  auto& v = parsed.as_object();
  // A field that is absent or of the wrong type falls back to its default and is not an error.
  const auto* pfx_v = v.if_contains("prefix");
  const std::string pfx = pfx_v && pfx_v->is_string() ? std::string(pfx_v->as_string()) : "";
  std::string start;
  if (const auto* s = v.if_contains("startFileName"); s && s->is_string()) start = std::string(s->as_string());
  int max = 100;
  if (const auto* m = v.if_contains("maxFileCount"); m && m->is_int64()) max = static_cast<int>(m->as_int64());
  // The cap can make pages shorter than the client asked for, which makes it follow nextFileName.
  max = std::min(max, native_page_cap);
  std::string delim;
  if (const auto* d = v.if_contains("delimiter"); d && d->is_string()) delim = std::string(d->as_string());
  boost::json::array files;
  std::optional<std::string> next;
  std::string folder_seen;
  for (const auto& [k, versions] : objects) {
    // The start name is inclusive, matching nextFileName, which names the first entry not yet
    // sent: with a page size of 2 and keys a, b and c, the page holds a and b, and the next one
    // starts at c.
    if (!k.starts_with(pfx) || versions.empty() || k < start) continue;
    // With a delimiter, what lies deeper is one "folder" entry (keys under one folder
    // are contiguous in name order).
    const std::string rest = k.substr(pfx.size());
    // With prefix hosts/h1/ and delimiter /, the key hosts/h1/drivebackup/a.txt leaves
    // drivebackup/a.txt, the delimiter is found at 11, and the folder is hosts/h1/drivebackup/.
    const auto d = delim.empty() ? std::string::npos : rest.find(delim);
    if (d != std::string::npos) {
      const std::string folder = pfx + rest.substr(0, d + delim.size());
      // Tested before the page limit, so more keys under a folder already sent do not name it as
      // the next entry and list it twice.
      if (folder == folder_seen) continue;
      if (static_cast<int>(files.size()) == max) {
        next = folder;
        break;
      }
      folder_seen = folder;
      files.push_back(boost::json::object{{"fileName", folder},
                                          {"action", "folder"},
                                          {"contentLength", 0},
                                          {"fileInfo", boost::json::object{}},
                                          {"uploadTimestamp", 0}});
      continue;
    }
    if (static_cast<int>(files.size()) == max) {
      next = k;
      break;
    }
    boost::json::object info;
    for (const auto& [mk, mv] : versions.back().meta) info[mk] = mv;
    files.push_back(boost::json::object{{"fileName", k},
                                        {"action", "upload"},
                                        {"contentLength", versions.back().data.size()},
                                        {"fileInfo", info},
                                        {"uploadTimestamp", versions.back().uploaded_ms}});
  }
  boost::json::object out{{"files", files}};
  // A null name tells the client that this was the last page.
  out["nextFileName"] = next ? boost::json::value(*next) : boost::json::value(nullptr);
  return Reply(200, boost::json::serialize(out));
}

namespace {

// The digest of the customer's encryption key. It is stored with a version and has to be presented
// again to read or copy it; a request without such a key gives an empty text.
std::string KeyMD5(const RawRequest& r) { return r.headers.Get("x-amz-server-side-encryption-customer-key-MD5"); }

std::map<std::string, std::string> Meta(const RawRequest& r) {
  std::map<std::string, std::string> m;
  for (const auto& [k, v] : r.headers) {
    std::string lower = k;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Names are lower-cased first, as HTTP header names ignore case. The prefix is 11 characters
    // long, so X-Amz-Meta-Mode is stored as mode.
    if (lower.starts_with("x-amz-meta-")) m[lower.substr(11)] = v;
  }
  return m;
}

}  // namespace

// The order of the branches matters: multipart calls share their methods with plain ones and
// differ by query alone, so they are tested first. Otherwise a part would be stored as an object
// of its own.
std::string ObjectStore::ObjectCall(const RawRequest& r, const std::string& key,
                                    const std::map<std::string, std::string>& qs) {
  if (r.method == "POST" && qs.contains("uploads")) {
    const std::string id = fmt::format("u{}", next_id++);
    uploads[id] = key;
    return Reply(200, fmt::format("<InitiateMultipartUploadResult><UploadId>{}</UploadId></InitiateMultipartUploadResult>", id));
  }
  if (r.method == "PUT" && qs.contains("partNumber") && qs.contains("uploadId")) {
    if (!uploads.contains(qs.at("uploadId"))) return Err(404, "NoSuchUpload");
    // Parts are kept by number, so sending a part again replaces it. Nothing shows under the key
    // until the upload is completed.
    parts[qs.at("uploadId")][std::atoi(qs.at("partNumber").c_str())] = r.body;
    return Reply(200, "", {{"ETag", "\"etag\""}});
  }
  if (r.method == "POST" && qs.contains("uploadId")) {
    if (!uploads.contains(qs.at("uploadId"))) return Err(404, "NoSuchUpload");
    std::string data;
    for (const auto& [n, p] : parts[qs.at("uploadId")]) data += p;
    objects[key].push_back(Version{fmt::format("v{}", next_id++), data, {}, KeyMD5(r), 1700000000000});
    uploads.erase(qs.at("uploadId"));
    parts.erase(qs.at("uploadId"));
    return Reply(200, "<CompleteMultipartUploadResult/>");
  }
  if (r.method == "DELETE" && qs.contains("uploadId")) {
    // Erasing an id that is not there does nothing, so aborting twice also answers 204.
    uploads.erase(qs.at("uploadId"));
    parts.erase(qs.at("uploadId"));
    return Reply(204, "");
  }
  if (r.method == "DELETE") {
    auto it = objects.find(key);
    if (it == objects.end()) return Err(404, "NoSuchKey");
    auto& vs = it->second;
    const std::string vid = qs.contains("versionId") ? qs.at("versionId") : "";
    std::erase_if(vs, [&](const Version& v) { return v.id == vid; });
    // A key goes with its last version, so later reads and listings no longer find it.
    if (vs.empty()) objects.erase(it);
    return Reply(204, "");
  }
  if (r.method == "PUT") {
    const std::string src = r.headers.Get("x-amz-copy-source");
    if (!src.empty()) {
      // The source has the form /bucket/key, and the part before the key is two characters longer
      // than the bucket's name; the length test keeps substr from throwing.
      if (src.size() < bucket.size() + 2) return Err(400, "InvalidArgument", "bad copy source");
      std::string src_key = Decode(src.substr(bucket.size() + 2));
      auto it = objects.find(src_key);
      if (it == objects.end() || it->second.empty()) return Err(404, "NoSuchKey");
      // Copied by value because source and target can be the same key, where push_back may move
      // the versions a reference points into. The copy keeps data, metadata, time and key digest;
      // only its id is new.
      Version v = it->second.back();
      if (v.key_md5 != r.headers.Get("x-amz-copy-source-server-side-encryption-customer-key-MD5")) {
        return Err(403, "AccessDenied");
      }
      v.id = fmt::format("v{}", next_id++);
      objects[key].push_back(v);
      return Reply(200, "<CopyObjectResult/>");
    }
    const std::string length = r.headers.Get("Content-Length");
    // A body shorter or longer than announced is refused before anything is stored, so a broken
    // upload leaves no version behind.
    if (length.empty() || std::to_string(r.body.size()) != length) return Err(400, "IncompleteBody");
    objects[key].push_back(Version{fmt::format("v{}", next_id++), r.body, Meta(r), KeyMD5(r), 1700000000000 + next_id});
    return Reply(200, "", {{"ETag", "\"e\""}});
  }
  if (r.method == "GET" || r.method == "HEAD") {
    auto it = objects.find(key);
    if (it == objects.end() || it->second.empty()) {
      return r.method == "HEAD" ? Reply(404, "") : Err(404, "NoSuchKey", "The specified key does not exist.");
    }
    const Version& v = it->second.back();
    // The digests must be equal in both directions: an object stored without a key is also refused
    // when the request brings one.
    if (v.key_md5 != KeyMD5(r)) return r.method == "HEAD" ? Reply(403, "") : Err(403, "AccessDenied", "wrong key");
    std::string data = v.data;
    int status = 200;
    std::string content_range;
    if (const std::string range = r.headers.Get("Range"); !range.empty()) {
      const auto dash = range.find('-');
      if (!range.starts_with("bytes=") || dash == std::string::npos) return Err(416, "InvalidRange");
      const auto from = std::atoll(range.substr(6, dash - 6).c_str());
      const std::string to_text = range.substr(dash + 1);
      const auto last = static_cast<std::int64_t>(data.size()) - 1;
      // The end is inclusive and clipped to the last byte. For 10 bytes, bytes=2-5 gives 4 bytes
      // and the range 2-5/10, and bytes=7- gives the last 3.
      const auto to = to_text.empty() ? last : std::min<std::int64_t>(std::atoll(to_text.c_str()), last);
      if (from >= static_cast<std::int64_t>(data.size()) || to < from) return Err(416, "InvalidRange");
      data = data.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from + 1));
      status = 206;
      content_range = fmt::format("Content-Range: bytes {}-{}/{}\r\n", from, from + static_cast<std::int64_t>(data.size()) - 1,
                                  v.data.size());
    }
    // HEAD announces the length and metadata that GET would send but leaves the body out, so the
    // length comes from data and not from what is written.
    std::string out =
        fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\n{}Connection: close\r\n", status, data.size(), content_range);
    for (const auto& [mk, mv] : v.meta) out += fmt::format("x-amz-meta-{}: {}\r\n", mk, mv);
    out += "\r\n";
    if (r.method == "GET") out += data;
    return out;
  }
  return Err(405, "MethodNotAllowed");
}

// Answers the calls that name no key. Listings come in one piece and are marked as not truncated,
// so a client has no further page to ask for.
std::string ObjectStore::BucketCall(const RawRequest& r, const std::map<std::string, std::string>& qs) {
  const std::string pfx = qs.contains("prefix") ? qs.at("prefix") : "";
  if (r.method == "GET" && qs.contains("versions")) {
    std::string out = "<ListVersionsResult><IsTruncated>false</IsTruncated>";
    for (const auto& [k, vs] : objects) {
      if (!k.starts_with(pfx)) continue;
      // Stored oldest first, so the walk is backwards to list the newest version first.
      for (auto it = vs.rbegin(); it != vs.rend(); ++it) {
        out += fmt::format("<Version><Key>{}</Key><VersionId>{}</VersionId></Version>", XMLEscape(k), it->id);
      }
    }
    return Reply(200, out + "</ListVersionsResult>");
  }
  if (r.method == "GET" && qs.contains("uploads")) {
    std::string out = "<ListMultipartUploadsResult><IsTruncated>false</IsTruncated>";
    for (const auto& [id, k] : uploads) {
      if (k.starts_with(pfx)) out += fmt::format("<Upload><Key>{}</Key><UploadId>{}</UploadId></Upload>", XMLEscape(k), id);
    }
    return Reply(200, out + "</ListMultipartUploadsResult>");
  }
  if (r.method == "GET" && qs.contains("list-type")) {
    const std::string delim = qs.contains("delimiter") ? qs.at("delimiter") : "";
    std::string out = "<ListBucketResult><IsTruncated>false</IsTruncated>";
    std::set<std::string> prefixes;
    for (const auto& [k, vs] : objects) {
      if (!k.starts_with(pfx) || vs.empty()) continue;
      const std::string rest = k.substr(pfx.size());
      const auto d = delim.empty() ? std::string::npos : rest.find(delim);
      if (d != std::string::npos) {
        // Many keys can lie under one prefix; the set keeps each prefix once, and they are written
        // after the keys.
        prefixes.insert(pfx + rest.substr(0, d + delim.size()));
      } else {
        out += fmt::format("<Contents><Key>{}</Key></Contents>", XMLEscape(k));
      }
    }
    for (const auto& p : prefixes) out += fmt::format("<CommonPrefixes><Prefix>{}</Prefix></CommonPrefixes>", XMLEscape(p));
    return Reply(200, out + "</ListBucketResult>");
  }
  if (r.method == "POST" && qs.contains("delete")) {
    for (auto obj : XMLElements(r.body, "Object")) {
      const std::string k = XMLText(obj, "Key");
      const std::string vid = XMLText(obj, "VersionId");
      auto it = objects.find(k);
      if (it == objects.end()) continue;
      // Removes the named version and leaves the others. Unknown keys and versions are passed
      // over, and the answer is the same either way.
      std::erase_if(it->second, [&](const Version& v) { return v.id == vid; });
      if (it->second.empty()) objects.erase(it);
    }
    return Reply(200, "<DeleteResult/>");
  }
  return Err(405, "MethodNotAllowed");
}

}  // namespace tavsim::cloud
