// What the cloud stand-in of the simulator reads from the daemon. The first byte picks
// the reader, the rest is a request written as "METHOD TARGET", header lines "Name: value",
// an empty line and the body:
//   0: an object-store request as sent, unsigned or signed with a key the sender cannot
//      know: answered below 500, and it changes no stored object;
//   1: a cloud API call under the host's own path, with the host's device token when the
//      input has none: answered below 500 with a JSON body;
//   2: a drive-cloud report of the host: answered 200 or 400, and recorded exactly when 200;
//   3: an object-store request signed with the accepted key, as the daemon's client signs
//      (host, date and payload hash): answered below 500, in a store of its own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "pellix/http/httptest/httptest.h"
#include "pellix/logger/logger.h"
#include "pkg/xqs/b2/s3wire.h"
#include "sim/cloud/service.h"

namespace {

namespace json = boost::json;
using tavsim::cloud::Service;

constexpr std::string_view kHost = "h1";
constexpr std::string_view kToken = "device-token";
constexpr std::string_view kDate = "20260101T000000Z";

struct Cloud {
  std::unique_ptr<Service> service;
  std::string key_id;
  std::string key;
};

int Serve(Service& s, pellix::http::Request r, std::string* body) {
  pellix::http::httptest::ResponseRecorder w;
  s.Serve(w, r);
  if (body != nullptr) *body = w.body();
  return w.code();
}

// A stand-in with the host seeded, and the bucket key its credentials call hands out.
Cloud NewCloud() {
  Cloud c;
  c.service = std::make_unique<Service>("http://127.0.0.1:1", "http://127.0.0.1:2", pellix::logger::Discard());
  auto seeded = c.service->Seed(json::object{{"hostId", kHost}, {"deviceToken", kToken}});
  if (!seeded) std::abort();
  auto r = pellix::http::httptest::NewRequest("POST", "/v1/drive/hosts/" + std::string(kHost) + "/credentials");
  r.headers.Set("QX-Device-Token", std::string(kToken));
  std::string body;
  if (Serve(*c.service, std::move(r), &body) != 200) std::abort();
  const auto creds = json::parse(body).as_object();
  c.key_id = std::string(creds.at("applicationKeyId").as_string());
  c.key = std::string(creds.at("applicationKey").as_string());
  c.service->Reset();
  return c;
}

Cloud& Shared() {
  static Cloud* c = new Cloud(NewCloud());
  return *c;
}

struct Parsed {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

Parsed ParseInput(std::string_view in) {
  Parsed p;
  auto line = [&in]() {
    const auto nl = in.find('\n');
    std::string_view l = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    return l;
  };
  const std::string_view first = line();
  const auto sp = first.find(' ');
  if (sp != std::string_view::npos && sp > 0) {
    p.method = std::string(first.substr(0, sp));
    p.target = std::string(first.substr(sp + 1));
  } else if (!first.empty()) {
    p.method = std::string(first);
  }
  if (p.target.empty() || p.target.front() != '/') p.target.insert(0, "/");
  while (!in.empty()) {
    const std::string_view l = line();
    if (l.empty()) break;
    const auto colon = l.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = l.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    p.headers.emplace_back(std::string(l.substr(0, colon)), std::string(value));
  }
  p.body = std::string(in);
  return p;
}

pellix::http::Request ToRequest(const Parsed& p) {
  auto r = pellix::http::httptest::NewRequest(p.method, p.target, p.body);
  for (const auto& [k, v] : p.headers) r.headers.Add(k, v);
  return r;
}

std::size_t StoredVersions(Service& s) {
  std::size_t n = 0;
  for (const auto& o : s.Objects("")) n += static_cast<std::size_t>(o.at("versions").to_number<std::int64_t>());
  return n;
}

// The query pairs as the store reads them for the signature: split on "&" and "=", decoded.
std::vector<std::pair<std::string, std::string>> QueryPairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  if (query.empty()) return out;
  for (std::size_t pos = 0;;) {
    const auto amp = query.find('&', pos);
    const std::string_view kv = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    const auto eq = kv.find('=');
    out.emplace_back(tavsim::cloud::Decode(kv.substr(0, eq)),
                     eq == std::string_view::npos ? "" : tavsim::cloud::Decode(kv.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return out;
}

void Signed(Parsed p) {
  Cloud c = NewCloud();
  const auto q = p.target.find('?');
  tavix::xqs::b2::SigV4Input in;
  in.method = p.method;
  in.canonical_uri = p.target.substr(0, q);
  in.query = QueryPairs(q == std::string::npos ? std::string_view() : std::string_view(p.target).substr(q + 1));
  in.payload_hash = tavix::xqs::b2::SHA256Hex(p.body);
  in.access_key = c.key_id;
  in.secret_key = c.key;
  in.region = "us-east-1";
  in.amz_date = std::string(kDate);
  in.headers = {{"host", "127.0.0.1:1"}, {"x-amz-date", in.amz_date}, {"x-amz-content-sha256", in.payload_hash}};
  auto r = ToRequest(p);
  for (const auto& [k, v] : in.headers) r.headers.Set(k, v);
  r.headers.Set("Authorization", tavix::xqs::b2::SignV4(in));
  std::string body;
  if (Serve(*c.service, std::move(r), &body) >= 500) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  Parsed p = ParseInput(rest);
  Cloud& c = Shared();
  std::string body;
  switch (data[0] % 4) {
    case 0: {
      if (p.target.starts_with("/v1/drive/hosts/") || p.target.starts_with("/api/v1/cloud-storage/devices/")) break;
      const std::size_t before = StoredVersions(*c.service);
      if (Serve(*c.service, ToRequest(p), &body) >= 500) __builtin_trap();
      if (StoredVersions(*c.service) != before) __builtin_trap();
      break;
    }
    case 1: {
      p.target = "/v1/drive/hosts/" + std::string(kHost) + p.target;
      auto r = ToRequest(p);
      if (r.headers.Get("QX-Device-Token").empty()) r.headers.Set("QX-Device-Token", std::string(kToken));
      if (Serve(*c.service, std::move(r), &body) >= 500) __builtin_trap();
      boost::system::error_code ec;
      (void)json::parse(body, ec);
      if (ec) __builtin_trap();
      break;
    }
    case 2: {
      p.target = "/api/v1/cloud-storage/devices/" + std::string(kHost) + p.target;
      auto r = ToRequest(p);
      r.headers.Set("QX-Device-Token", std::string(kToken));
      const int status = Serve(*c.service, std::move(r), &body);
      if (status != 200 && status != 400) __builtin_trap();
      if (c.service->Reports().size() != (status == 200 ? 1u : 0u)) __builtin_trap();
      break;
    }
    case 3:
      Signed(std::move(p));
      break;
  }
  c.service->Reset();
  return 0;
}
