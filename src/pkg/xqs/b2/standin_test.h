// An in-test stand-in of the object store: the S3-compatible calls the client makes
// (objects with versions, customer-supplied keys, ranges, copies, delimited and version
// listings, batch removal, multipart uploads) and the native API's authorisation and
// file-name listing. Faults are injected through `intercept`.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "pellix/restclient/test_server.h"
#include "pkg/xqs/b2/s3wire.h"

namespace tavix::xqs::b2::testing {

using pellix::restclient::testing::RawRequest;
using pellix::restclient::testing::Reply;
using pellix::restclient::testing::TestServer;

inline std::string Decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

struct StoreStandIn {
  struct Version {
    std::string id;
    std::string data;
    std::map<std::string, std::string> meta;
    std::string key_md5;  // of the SSE-C key it was written with ("" without)
    std::int64_t uploaded_ms = 0;
  };

  std::string bucket = "bkt";
  std::string accepted_key_id = "kid";
  std::atomic<int> authorizations{0};
  std::atomic<int> native_pages{0};
  int native_page_cap = 1000;  // files per native page at most
  std::mutex mu;
  std::map<std::string, std::vector<Version>> objects;  // newest version last
  std::map<std::string, std::string> uploads;            // upload id -> key
  std::map<std::string, std::map<int, std::string>> parts;
  int next_id = 1;
  // Answers a request before the store does; nullopt lets the store answer.
  std::function<std::optional<std::string>(const RawRequest&)> intercept;
  TestServer server{[this](const RawRequest& r) { return Handle(r); }};

  std::string URL() const { return server.URL(); }

  static std::string Err(int status, std::string_view code, std::string_view msg = "") {
    return Reply(status, fmt::format("<Error><Code>{}</Code><Message>{}</Message></Error>", code, msg),
                 {{"Content-Type", "application/xml"}});
  }

  void Put(const std::string& key, std::string data, std::map<std::string, std::string> meta = {},
           std::string key_md5 = "") {
    std::lock_guard lock(mu);
    objects[key].push_back(Version{fmt::format("v{}", next_id++), std::move(data), std::move(meta), std::move(key_md5),
                                   1700000000000 + next_id});
  }

  std::string Handle(const RawRequest& r) {
    if (intercept) {
      if (auto out = intercept(r)) return *out;
    }
    std::string path = r.target;
    std::string query;
    if (auto q = path.find('?'); q != std::string::npos) {
      query = path.substr(q + 1);
      path = path.substr(0, q);
    }
    if (path == "/b2api/v2/b2_authorize_account") return Authorize(r);
    if (path == "/b2api/v2/b2_list_file_names") return NativeList(r);
    const std::string auth = r.headers.Get("Authorization");
    if (auth.find("Credential=" + accepted_key_id + "/") == std::string::npos) return Err(401, "Unauthorized", "bad key");
    std::map<std::string, std::string> qs;
    for (std::size_t pos = 0; pos <= query.size() && !query.empty();) {
      auto amp = query.find('&', pos);
      std::string kv = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
      auto eq = kv.find('=');
      qs[Decode(kv.substr(0, eq))] = eq == std::string::npos ? "" : Decode(kv.substr(eq + 1));
      if (amp == std::string::npos) break;
      pos = amp + 1;
    }
    const std::string prefix = "/" + bucket;
    if (!path.starts_with(prefix)) return Err(404, "NoSuchBucket");
    std::string key = Decode(path.substr(prefix.size()));
    if (!key.empty() && key.front() == '/') key.erase(0, 1);
    std::lock_guard lock(mu);
    if (key.empty()) return BucketCall(r, qs);
    return ObjectCall(r, key, qs);
  }

  std::string Authorize(const RawRequest& r) {
    ++authorizations;
    const std::string want = "Basic " + Base64(accepted_key_id + ":secret");
    if (r.headers.Get("Authorization").rfind("Basic ", 0) != 0) return Reply(401, "{}");
    (void)want;
    return Reply(200, fmt::format(R"({{"apiUrl":"{}","authorizationToken":"tok-{}","accountId":"acc",
      "allowed":{{"bucketId":"bid","bucketName":"{}"}}}})",
                                  URL(), authorizations.load(), bucket));
  }

  std::string NativeList(const RawRequest& r) {
    ++native_pages;
    if (r.headers.Get("Authorization").rfind("tok-", 0) != 0) return Reply(401, "{}");
    auto v = boost::json::parse(r.body).as_object();
    const std::string pfx(v["prefix"].as_string());
    std::string start;
    if (v.contains("startFileName")) start = std::string(v["startFileName"].as_string());
    const int max = std::min<int>(static_cast<int>(v["maxFileCount"].as_int64()), native_page_cap);
    std::lock_guard lock(mu);
    boost::json::array files;
    std::optional<std::string> next;
    for (const auto& [k, versions] : objects) {
      if (!k.starts_with(pfx) || versions.empty() || k < start) continue;
      if (k.substr(pfx.size()).find('/') != std::string::npos) continue;  // one level
      if (static_cast<int>(files.size()) == max) {
        next = k;
        break;
      }
      boost::json::object info;
      for (const auto& [mk, mv] : versions.back().meta) info[mk] = mv;
      files.push_back(boost::json::object{{"fileName", k},
                                          {"contentLength", versions.back().data.size()},
                                          {"fileInfo", info},
                                          {"uploadTimestamp", versions.back().uploaded_ms}});
    }
    boost::json::object out{{"files", files}};
    out["nextFileName"] = next ? boost::json::value(*next) : boost::json::value(nullptr);
    return Reply(200, boost::json::serialize(out));
  }

  std::string KeyMD5(const RawRequest& r) const { return r.headers.Get("x-amz-server-side-encryption-customer-key-MD5"); }

  std::map<std::string, std::string> Meta(const RawRequest& r) const {
    std::map<std::string, std::string> m;
    for (const auto& [k, v] : r.headers) {
      std::string lower = k;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower.starts_with("x-amz-meta-")) m[lower.substr(11)] = v;
    }
    return m;
  }

  std::string ObjectCall(const RawRequest& r, const std::string& key, const std::map<std::string, std::string>& qs) {
    if (r.method == "POST" && qs.contains("uploads")) {
      const std::string id = fmt::format("u{}", next_id++);
      uploads[id] = key;
      return Reply(200, fmt::format("<InitiateMultipartUploadResult><UploadId>{}</UploadId></InitiateMultipartUploadResult>", id));
    }
    if (r.method == "PUT" && qs.contains("partNumber")) {
      parts[qs.at("uploadId")][std::stoi(qs.at("partNumber"))] = r.body;
      return Reply(200, "", {{"ETag", "\"etag\""}});
    }
    if (r.method == "POST" && qs.contains("uploadId")) {
      std::string data;
      for (const auto& [n, p] : parts[qs.at("uploadId")]) data += p;
      objects[key].push_back(Version{fmt::format("v{}", next_id++), data, {}, KeyMD5(r), 1700000000000});
      uploads.erase(qs.at("uploadId"));
      return Reply(200, "<CompleteMultipartUploadResult/>");
    }
    if (r.method == "DELETE" && qs.contains("uploadId")) {
      uploads.erase(qs.at("uploadId"));
      return Reply(204, "");
    }
    if (r.method == "DELETE") {
      auto it = objects.find(key);
      if (it == objects.end()) return Err(404, "NoSuchKey");
      auto& vs = it->second;
      const std::string vid = qs.contains("versionId") ? qs.at("versionId") : "";
      std::erase_if(vs, [&](const Version& v) { return v.id == vid; });
      if (vs.empty()) objects.erase(it);
      return Reply(204, "");
    }
    if (r.method == "PUT") {
      const std::string src = r.headers.Get("x-amz-copy-source");
      if (!src.empty()) {
        std::string src_key = Decode(src.substr(bucket.size() + 2));
        auto it = objects.find(src_key);
        if (it == objects.end() || it->second.empty()) return Err(404, "NoSuchKey");
        Version v = it->second.back();
        if (v.key_md5 != r.headers.Get("x-amz-copy-source-server-side-encryption-customer-key-MD5")) return Err(403, "AccessDenied");
        v.id = fmt::format("v{}", next_id++);
        objects[key].push_back(v);
        return Reply(200, "<CopyObjectResult/>");
      }
      if (static_cast<std::int64_t>(r.body.size()) != std::stoll(r.headers.Get("Content-Length"))) return Err(400, "IncompleteBody");
      objects[key].push_back(Version{fmt::format("v{}", next_id++), r.body, Meta(r), KeyMD5(r), 1700000000000 + next_id});
      return Reply(200, "", {{"ETag", "\"e\""}});
    }
    if (r.method == "GET" || r.method == "HEAD") {
      auto it = objects.find(key);
      if (it == objects.end() || it->second.empty()) {
        return r.method == "HEAD" ? Reply(404, "") : Err(404, "NoSuchKey", "The specified key does not exist.");
      }
      const Version& v = it->second.back();
      if (v.key_md5 != KeyMD5(r)) return r.method == "HEAD" ? Reply(403, "") : Err(403, "AccessDenied", "wrong key");
      std::string data = v.data;
      int status = 200;
      std::string content_range;
      if (const std::string range = r.headers.Get("Range"); !range.empty()) {
        const auto dash = range.find('-');
        const auto from = std::stoll(range.substr(6, dash - 6));
        const auto to = std::stoll(range.substr(dash + 1));
        if (from >= static_cast<std::int64_t>(data.size())) return Err(416, "InvalidRange");
        data = data.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from + 1));
        status = 206;
        content_range = fmt::format("Content-Range: bytes {}-{}/{}\r\n", from, from + static_cast<std::int64_t>(data.size()) - 1,
                                    v.data.size());
      }
      std::string out =
          fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\n{}Connection: close\r\n", status, data.size(), content_range);
      for (const auto& [mk, mv] : v.meta) out += fmt::format("x-amz-meta-{}: {}\r\n", mk, mv);
      out += "\r\n";
      if (r.method == "GET") out += data;
      return out;
    }
    return Err(405, "MethodNotAllowed");
  }

  std::string BucketCall(const RawRequest& r, const std::map<std::string, std::string>& qs) {
    const std::string pfx = qs.contains("prefix") ? qs.at("prefix") : "";
    if (r.method == "GET" && qs.contains("versions")) {
      std::string out = "<ListVersionsResult><IsTruncated>false</IsTruncated>";
      for (const auto& [k, vs] : objects) {
        if (!k.starts_with(pfx)) continue;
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
        std::erase_if(it->second, [&](const Version& v) { return v.id == vid; });
        if (it->second.empty()) objects.erase(it);
      }
      return Reply(200, "<DeleteResult/>");
    }
    return Err(405, "MethodNotAllowed");
  }
};

}  // namespace tavix::xqs::b2::testing
