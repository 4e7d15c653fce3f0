// The stand-in object store: the S3-compatible calls the object-store client makes
// (objects with versions, customer-supplied keys, ranges, copies, delimited and version
// listings, batch removal, multipart uploads) and the native API's authorisation and
// file-name listing (with a delimiter, what lies deeper is one "folder" entry), answered
// as raw HTTP/1.1 replies. Tests serve it on a loopback
// test server (`StoreStandIn` beside the client); tavsim's cloud module serves it on its
// port. Faults are injected through `intercept`.
//
// Every S3 call must carry the accepted key id; with `check_signatures` its signature
// must also be the one the accepted secret gives over what was sent (and the payload
// hash that of the body), and native calls must carry the Basic credentials of that key
// or a token the store issued.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pellix/restclient/test_server.h"

namespace tavsim::cloud {

using pellix::restclient::testing::RawRequest;

// Percent-decoding of a path or query part.
std::string Decode(std::string_view s);

class ObjectStore {
 public:
  struct Version {
    std::string id;
    std::string data;
    std::map<std::string, std::string> meta;
    std::string key_md5;  // of the SSE-C key it was written with ("" without)
    std::int64_t uploaded_ms = 0;
  };

  std::string bucket = "bkt";
  std::string accepted_key_id = "kid";
  std::string accepted_secret = "secret";
  bool check_signatures = false;
  std::string self_url;  // the store's own address, handed out as the native apiUrl
  std::atomic<int> authorizations{0};
  std::atomic<int> native_pages{0};
  int native_page_cap = 1000;  // files per native page at most
  std::mutex mu;               // guards what follows, and the key and secret above
  std::map<std::string, std::vector<Version>> objects;  // newest version last
  std::map<std::string, std::string> uploads;            // upload id -> key
  std::map<std::string, std::map<int, std::string>> parts;
  std::set<std::string> tokens;  // native tokens issued
  int next_id = 1;
  // Answers a request before the store does; nullopt lets the store answer.
  std::function<std::optional<std::string>(const RawRequest&)> intercept;

  static std::string Err(int status, std::string_view code, std::string_view msg = "");

  void Put(const std::string& key, std::string data, std::map<std::string, std::string> meta = {},
           std::string key_md5 = "");
  // Replaces the accepted key (what the cloud API issued last).
  void Accept(std::string key_id, std::string secret);

  // The raw reply to one request.
  std::string Handle(const RawRequest& r);

 private:
  std::string Authorize(const RawRequest& r);
  std::string NativeList(const RawRequest& r);
  // Nullopt when the request is signed by the accepted key, else the refusal.
  std::optional<std::string> CheckSigned(const RawRequest& r, const std::string& raw_path,
                                         const std::string& raw_query);
  std::string ObjectCall(const RawRequest& r, const std::string& key, const std::map<std::string, std::string>& qs);
  std::string BucketCall(const RawRequest& r, const std::map<std::string, std::string>& qs);
};

}  // namespace tavsim::cloud
