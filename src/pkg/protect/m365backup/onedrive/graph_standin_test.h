// A stand-in of the Graph drive API for the backup tests: a loopback HTTP server that
// serves one user's drive ("/v1.0/users/u1/drive") from items the test sets up: delta
// pages by token, single items (with "$expand=permissions" when asked) and content, and
// failures scripted per path. The real Graph client talks to it.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "pellix/restclient/test_server.h"
#include "pkg/protect/m365backup/backup/backup_context.h"
#include "pkg/protect/m365backup/onedrive/drive_source.h"
#include "pkg/protect/msgraph/client.h"
#include "pkg/protect/msgraph/drive.h"

namespace tavix::protect::m365backup::onedrive::testdata {

namespace json = boost::json;
using pellix::restclient::testing::RawRequest;
using pellix::restclient::testing::Reply;
using pellix::restclient::testing::TestServer;

inline constexpr std::string_view kDrivePrefix = "/v1.0/users/u1/drive";

inline json::object Folder(std::string id, std::string name, std::string parent, std::string etag,
                           std::string parent_path = "/drive/root:") {
  json::object o{{"id", id}, {"name", name}, {"eTag", etag}, {"cTag", "c" + etag}, {"size", 0}, {"folder", json::object{}}};
  if (!parent.empty()) o["parentReference"] = json::object{{"id", parent}, {"path", parent_path}};
  return o;
}

inline json::object File(std::string id, std::string name, std::string parent, std::string etag, std::string ctag,
                         std::int64_t size, std::string parent_path = "/drive/root:") {
  return json::object{{"id", id},
                      {"name", name},
                      {"eTag", etag},
                      {"cTag", ctag},
                      {"size", size},
                      {"file", json::object{{"mimeType", "application/octet-stream"}}},
                      {"createdDateTime", "2026-03-01T08:15:30Z"},
                      {"lastModifiedDateTime", "2026-03-02T08:15:30Z"},
                      {"parentReference", json::object{{"id", parent}, {"path", parent_path}}}};
}

inline json::object Deleted(std::string id, std::string parent) {
  return json::object{{"id", id}, {"deleted", json::object{{"state", "deleted"}}},
                      {"parentReference", json::object{{"id", parent}}}};
}

inline std::string GraphError(std::string_view code) {
  return json::serialize(json::object{{"error", json::object{{"code", code}, {"message", "stand-in says no"}}}});
}

class GraphStandIn {
 public:
  struct Page {
    std::vector<json::object> items;
    std::string next_token;   // "" for the last page
    std::string delta_token;  // the last page's delta token
  };
  struct Failure {
    int status;  // 0: the connection breaks off in the middle of the body
    std::string code;
    int times = 1 << 30;  // how many requests fail
  };

  GraphStandIn() : srv_([this](const RawRequest& r) { return Handle(r); }) {}

  std::string URL() const { return srv_.URL(); }
  // The full link of a delta token, as Graph gives next and delta links.
  std::string Link(std::string_view token) const {
    return fmt::format("{}{}/root/delta?token={}", srv_.URL(), kDrivePrefix, token);
  }

  // Pages by token; "" is the enumeration from the root.
  void SetPage(const std::string& token, Page page) {
    std::lock_guard lock(mu_);
    pages_[token] = std::move(page);
  }
  void SetItem(const json::object& item) {
    std::lock_guard lock(mu_);
    items_[std::string(item.at("id").as_string())] = item;
  }
  void SetContent(const std::string& id, std::string bytes) {
    std::lock_guard lock(mu_);
    content_[id] = std::move(bytes);
  }
  // Requests whose path (before "?") equals the key fail.
  void Fail(const std::string& path, Failure f) {
    std::lock_guard lock(mu_);
    failures_[path] = f;
  }
  void ClearFailures() {
    std::lock_guard lock(mu_);
    failures_.clear();
  }
  std::vector<std::string> Targets() const {
    std::vector<std::string> out;
    for (const auto& r : srv_.requests()) out.push_back(r.target);
    return out;
  }
  int Downloads(const std::string& id) const {
    int n = 0;
    for (const auto& t : Targets()) n += t == fmt::format("{}/items/{}/content", kDrivePrefix, id);
    return n;
  }

  std::shared_ptr<DriveSource> Source() const {
    msgraph::Client client = msgraph::NewClient(msgraph::Endpoints{.graph_root = srv_.URL(), .identity_root = srv_.URL()});
    return NewGraphDriveSource(std::make_shared<const msgraph::DriveClient>(client.UserDrive("u1")));
  }

 private:
  std::string Handle(const RawRequest& r) {
    std::lock_guard lock(mu_);
    std::string path = r.target.substr(0, r.target.find('?'));
    std::string query = r.target.find('?') == std::string::npos ? "" : r.target.substr(r.target.find('?') + 1);
    if (auto it = failures_.find(path); it != failures_.end() && it->second.times > 0) {
      --it->second.times;
      if (it->second.status == 0) return "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\npartial";
      return Reply(it->second.status, GraphError(it->second.code), {{"Content-Type", "application/json"}});
    }
    if (!path.starts_with(kDrivePrefix)) return Reply(404, GraphError("itemNotFound"));
    std::string rest = path.substr(kDrivePrefix.size());
    if (rest == "/root/delta") {
      std::string token = query.starts_with("token=") ? query.substr(6) : "";
      auto it = pages_.find(token);
      if (it == pages_.end()) return Reply(410, GraphError("resyncRequired"), {{"Content-Type", "application/json"}});
      json::array value;
      for (const auto& i : it->second.items) value.push_back(i);
      json::object body{{"value", value}};
      if (!it->second.next_token.empty()) body["@odata.nextLink"] = Link(it->second.next_token);
      if (!it->second.delta_token.empty()) body["@odata.deltaLink"] = Link(it->second.delta_token);
      return Reply(200, json::serialize(body), {{"Content-Type", "application/json"}});
    }
    if (rest.starts_with("/items/")) {
      std::string id = rest.substr(7);
      bool content = false;
      if (id.ends_with("/content")) {
        id.resize(id.size() - 8);
        content = true;
      }
      if (content) {
        auto c = content_.find(id);
        if (c == content_.end()) return Reply(404, GraphError("itemNotFound"), {{"Content-Type", "application/json"}});
        return Reply(200, c->second, {{"Content-Type", "application/octet-stream"}});
      }
      auto it = items_.find(id);
      if (it == items_.end()) return Reply(404, GraphError("itemNotFound"), {{"Content-Type", "application/json"}});
      json::object body = it->second;
      if (query.find("permissions") != std::string::npos) {
        body["@odata.context"] = "stand-in";
        if (!body.contains("permissions")) body["permissions"] = json::array{};
      }
      return Reply(200, json::serialize(body), {{"Content-Type", "application/json"}});
    }
    return Reply(404, GraphError("itemNotFound"), {{"Content-Type", "application/json"}});
  }

  mutable std::mutex mu_;
  std::map<std::string, Page> pages_;
  std::map<std::string, json::object> items_;
  std::map<std::string, std::string> content_;
  std::map<std::string, Failure> failures_;
  TestServer srv_;  // last: stops before the maps go
};

// The backup core's per-run context, counting what the run reports.
class CountingContext final : public backup::BackupContext {
 public:
  explicit CountingContext(pellix::Context ctx = pellix::Context::Background()) : ctx_(std::move(ctx)) {}
  const pellix::Context& Context() const override { return ctx_; }
  void IncrementErrors(std::int64_t n) override { errors += n; }
  void IncrementItems(std::int64_t n) override { items += n; }
  std::atomic<std::int64_t> errors{0};
  std::atomic<std::int64_t> items{0};

 private:
  pellix::Context ctx_;
};

}  // namespace tavix::protect::m365backup::onedrive::testdata
