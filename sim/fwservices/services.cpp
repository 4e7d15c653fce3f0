#include "sim/fwservices/services.h"

#include <algorithm>
#include <cctype>
#include <map>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "brevane/internal/service/http/engine.h"

namespace tavsim::fwservices {
namespace {

namespace json = boost::json;

std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

std::string Unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!q.empty()) {
    auto amp = q.find('&');
    auto part = q.substr(0, amp);
    auto eq = part.find('=');
    out.emplace_back(Unescape(part.substr(0, eq)), eq == std::string_view::npos ? "" : Unescape(part.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace

struct Services::State {
  pellix::logger::LoggerPtr log;
  mutable std::mutex mu;  // guards the fields below
  std::vector<Release> releases;
  std::map<std::string, std::string> files;  // "<product>/<file>" -> bytes
  std::map<std::string, std::string> digests;  // file -> digest served instead
  std::map<std::string, std::size_t> truncated;
  std::map<std::string, int> downloads;
  std::vector<Query> queries;
  std::unique_ptr<brevane::service::http::Engine> engine;

  void ServeQuery(pellix::http::ResponseWriter& w, const pellix::http::Request& r) {
    Query q{.values = ParseQuery(r.raw_query), .authorization = r.headers.Get("Authorization")};
    std::map<std::string, std::string> filter;
    for (const auto& [k, v] : q.values) {
      if (k != "filter") continue;
      // "eq~~<field>~~<value>"
      auto a = v.find("~~"), b = v.find("~~", a + 2);
      if (a == std::string::npos || b == std::string::npos) continue;
      filter[v.substr(a + 2, b - a - 2)] = v.substr(b + 2);
    }
    json::array list;
    {
      std::lock_guard lock(mu);
      queries.push_back(q);
      std::vector<Release> sorted = releases;
      std::stable_sort(sorted.begin(), sorted.end(), [](const Release& x, const Release& y) { return x.created > y.created; });
      for (const auto& rel : sorted) {
        if (filter.contains("product") && filter["product"] != rel.product) continue;
        if (filter.contains("platform") && filter["platform"] != rel.platform) continue;
        if (filter.contains("channel") && filter["channel"] != rel.channel) continue;
        const std::string key = rel.product + "/" + rel.file;
        const std::string bytes = files.contains(key) ? files[key] : std::string();
        std::string digest = digests.contains(rel.file) ? digests[rel.file] : Sha256Hex(bytes);
        auto parts = std::vector<std::string>{};
        for (std::size_t s = 0, e; s <= rel.version.size(); s = e + 1) {
          e = rel.version.find_first_of(".-+", s);
          if (e == std::string::npos) e = rel.version.size();
          parts.push_back(rel.version.substr(s, e - s));
          if (parts.size() == 3) break;
        }
        auto num = [&](std::size_t i) -> std::int64_t {
          try {
            return i < parts.size() ? std::stoll(parts[i]) : 0;
          } catch (const std::exception&) {
            return 0;
          }
        };
        list.push_back(json::object{
            {"channel", rel.channel},
            {"created", rel.created},
            {"file_size", static_cast<std::int64_t>(bytes.size())},
            {"id", rel.id},
            {"md5", ""},
            {"sha256_checksum", digest},
            {"platform", rel.platform},
            {"product", rel.product},
            {"updated", rel.created},
            {"tags", json::object{{"channel", rel.channel}, {"restricted", false}}},
            {"version", rel.version},
            {"version_major", num(0)},
            {"version_minor", num(1)},
            {"version_patch", num(2)},
            {"_links",
             json::object{{"self", json::object{{"href", "/api/firmware/" + rel.id}}},
                          {"upload", json::array{}},
                          {"data", json::object{{"href", fmt::format("https://127.0.0.1/data/{}/{}", rel.product, rel.file)}}},
                          {"changelog", json::object{{"href", ""}}}}},
        });
      }
    }
    const std::string body = json::serialize(json::object{{"_embedded", json::object{{"firmware", list}}}, {"_links", json::object{}}});
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write(body);
  }

  void ServeData(pellix::http::ResponseWriter& w, const pellix::http::Request& r) {
    const std::string key = r.path.substr(std::string_view("/data/").size());
    std::string bytes;
    std::size_t extra = 0;
    {
      std::lock_guard lock(mu);
      auto it = files.find(key);
      if (it == files.end()) {
        w.Header().Set("Content-Type", "text/plain");
        w.WriteHeader(404);
        (void)w.Write("no such firmware file");
        return;
      }
      bytes = it->second;
      const std::string file = key.substr(key.find('/') + 1);
      ++downloads[file];
      if (auto t = truncated.find(file); t != truncated.end()) extra = t->second;
    }
    w.Header().Set("Content-Type", "application/octet-stream");
    w.Header().Set("Content-Length", std::to_string(bytes.size() + extra));
    w.WriteHeader(200);
    (void)w.Write(bytes);
  }
};

Services::Services(pellix::logger::LoggerPtr log) : s_(std::make_unique<State>()) { s_->log = std::move(log); }

Services::~Services() { Stop(); }

pellix::Status Services::Start(std::uint16_t port, const std::string& cert, const std::string& key) {
  brevane::service::http::EngineOptions opts;
  opts.host = "127.0.0.1";
  opts.port = port;
  opts.tls_cert = cert;
  opts.tls_key = key;
  auto engine = std::make_unique<brevane::service::http::Engine>(
      opts,
      [this](pellix::http::ResponseWriter& w, pellix::http::Request& r) {
        if (r.method == "GET" && r.path == "/api/firmware") return s_->ServeQuery(w, r);
        if (r.method == "GET" && r.path.starts_with("/data/")) return s_->ServeData(w, r);
        w.WriteHeader(404);
        (void)w.Write("not found");
      },
      s_->log);
  PX_TRY(engine->Listen());
  engine->Serve();
  std::lock_guard lock(s_->mu);
  s_->engine = std::move(engine);
  return pellix::Ok();
}

void Services::Stop() {
  std::unique_ptr<brevane::service::http::Engine> engine;
  {
    std::lock_guard lock(s_->mu);
    engine = std::move(s_->engine);
  }
  if (engine) (void)engine->StopNow(std::chrono::steady_clock::now() + std::chrono::seconds(5));
}

std::uint16_t Services::port() const {
  std::lock_guard lock(s_->mu);
  return s_->engine ? s_->engine->port() : 0;
}

void Services::AddRelease(Release r) {
  std::lock_guard lock(s_->mu);
  s_->releases.push_back(std::move(r));
}

void Services::AddFile(const std::string& product, const std::string& file, std::string bytes) {
  std::lock_guard lock(s_->mu);
  s_->files[product + "/" + file] = std::move(bytes);
}

void Services::SetDigest(const std::string& file, std::string sha256_hex) {
  std::lock_guard lock(s_->mu);
  if (sha256_hex.empty()) {
    s_->digests.erase(file);
  } else {
    s_->digests[file] = std::move(sha256_hex);
  }
}

void Services::Truncate(const std::string& file, std::size_t extra) {
  std::lock_guard lock(s_->mu);
  if (extra == 0) {
    s_->truncated.erase(file);
  } else {
    s_->truncated[file] = extra;
  }
}

std::vector<Query> Services::Queries() const {
  std::lock_guard lock(s_->mu);
  return s_->queries;
}

int Services::Downloads(const std::string& file) const {
  std::lock_guard lock(s_->mu);
  auto it = s_->downloads.find(file);
  return it == s_->downloads.end() ? 0 : it->second;
}

}  // namespace tavsim::fwservices
