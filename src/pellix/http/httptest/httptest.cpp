/*
 * Lets tests run a handler against memory or call a live server through libcurl. A built request
 * carries its body in a StringBodyReader, and the recorder gathers status, headers and body as the
 * handler writes. In Do, libcurl calls back into the response's string and headers while
 * curl_easy_perform runs, so whatever the callbacks point at must outlive that call.
 */
#include "pellix/http/httptest/httptest.h"

#include <unistd.h>

#include <cstring>

#include <curl/curl.h>

namespace pellix::http::httptest {

void ResponseRecorder::WriteHeader(int status) {
  // The first status wins: a 500 after a 200 changes neither the code nor the header copy.
  if (code_ != 0) return;
  code_ = status;
  // A copy, so what the handler does to Header() afterwards doesn't show in sent_headers().
  sent_ = header_;
}

Status ResponseRecorder::Write(std::string_view data) {
  if (code_ == 0) WriteHeader(200);
  body_.append(data);
  return Ok();
}

Status ResponseRecorder::WriteFile(int fd, std::uint64_t offset, std::uint64_t length) {
  if (code_ == 0) WriteHeader(200);
  std::string buf(length, '\0');
  // pread leaves the descriptor's own offset alone. Asking for 10 bytes at offset 5 of a 12-byte
  // file gives 7 and fails: the status is then already recorded, but no body bytes are added.
  ssize_t n = ::pread(fd, buf.data(), length, static_cast<off_t>(offset));
  if (n < 0 || static_cast<std::uint64_t>(n) != length) return Failf("short read from file");
  body_.append(buf);
  return Ok();
}

Request NewRequest(std::string method, std::string target, std::string body) {
  Request r;
  r.method = std::move(method);
  r.target = target;
  auto q = target.find('?');
  // "/a?x=1" splits at 2 into "/a" and "x=1"; without a "?", npos as the length takes the whole
  // target.
  r.raw_path = target.substr(0, q);
  r.path = r.raw_path;
  if (q != std::string::npos) r.raw_query = target.substr(q + 1);
  // The size is taken before the body is moved into its reader below.
  r.content_length = body.size();
  r.remote_addr = "127.0.0.1:50000";
  r.remote_ip = "127.0.0.1";
  r.host = "localhost";
  r.SetBody(std::make_unique<StringBodyReader>(std::move(body)));
  return r;
}

namespace {

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// Returning any other count than the one received makes libcurl abort the transfer.
std::size_t OnBody(char* p, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

std::size_t OnHeader(char* p, std::size_t size, std::size_t n, void* out) {
  std::string_view line(p, size * n);
  auto* h = static_cast<Headers*>(out);
  if (line.starts_with("HTTP/")) {
    *h = Headers{};  // a new response (after 100 Continue or a redirect)
    return size * n;
  }
  // Only the first colon splits, so "Host: a:80" keeps "a:80" as its value; the blank line that
  // ends the headers has no colon and is passed over.
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
    h->Add(line.substr(0, colon), v);
  }
  return size * n;
}

struct ChunkSource {
  std::string_view data;
  std::size_t pos = 0;
};

// Hands out at most what is left: 10 bytes through a 4-byte buffer go as 4, 4, 2 and then 0, which
// tells libcurl that the body has ended.
std::size_t OnRead(char* buf, std::size_t size, std::size_t n, void* in) {
  auto* src = static_cast<ChunkSource*>(in);
  std::size_t len = std::min(size * n, src->data.size() - src->pos);
  std::memcpy(buf, src->data.data() + src->pos, len);
  src->pos += len;
  return len;
}

}  // namespace

Result<ClientResponse> Do(const std::string& method, const std::string& url, const ClientOptions& opts) {
  // Initialized once, by the first call, even when several threads arrive together.
  static CurlGlobal global;
  CURL* c = curl_easy_init();
  if (!c) return Failf("curl init failed");
  ClientResponse resp;
  curl_slist* hdrs = nullptr;
  for (const auto& [k, v] : opts.headers) hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
  ChunkSource src{opts.body};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  // CUSTOMREQUEST changes only the method word; without NOBODY libcurl would wait for the body a
  // HEAD answer announces but never sends.
  if (method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(opts.timeout.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &resp.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &resp.headers);
  if (opts.chunked) {
    hdrs = curl_slist_append(hdrs, "Transfer-Encoding: chunked");
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(c, CURLOPT_READDATA, &src);
  } else if (!opts.body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    // libcurl keeps this pointer without copying, so the body must stay alive until the transfer
    // ends. The explicit size lets it hold NUL bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, opts.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(opts.body.size()));
  }
  if (hdrs) curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
  if (opts.insecure_tls) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (!opts.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, opts.ca_file.c_str());
  if (!opts.cert_file.empty()) {
    curl_easy_setopt(c, CURLOPT_SSLCERT, opts.cert_file.c_str());
    curl_easy_setopt(c, CURLOPT_SSLKEY, opts.key_file.c_str());
  }
  CURLcode rc = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
  // The list is in use during the transfer and can be freed only after it.
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) return Failf("{} {}: {}", method, url, curl_easy_strerror(rc));
  return resp;
}

}  // namespace pellix::http::httptest
