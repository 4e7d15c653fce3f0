// A stand-in of the Graph drive API for the restore tests: a loopback HTTP server that
// keeps one target user's drive ("/v1.0/users/u2/drive") in memory and answers what a
// restore asks of it: path lookups, child listings, folder creation and simple uploads
// with their conflict behaviour ("fail" answers 409 "nameAlreadyExists"), upload
// sessions fed in ranges, and the item's permissions (list, delete, invite). Failures
// are scripted per request path. The real Graph client talks to it.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "pellix/restclient/test_server.h"
#include "pkg/protect/msgraph/client.h"

namespace tavix::protect::m365backup::onedrive::testdata {

class TargetDrive {
 public:
  static constexpr std::string_view kPrefix = "/v1.0/users/u2/drive";

  struct Node {
    std::string id;
    std::string name;
    std::string parent;  // "root" for the drive's top level
    bool folder = false;
    std::string content;
    boost::json::array permissions;
  };
  struct Failure {
    int status = 500;
    std::string code = "generalException";
  };

  TargetDrive() : srv_([this](const pellix::restclient::testing::RawRequest& r) { return Handle(r); }) {}

  msgraph::Client Client() const {
    return msgraph::NewClient(msgraph::Endpoints{.graph_root = srv_.URL(), .identity_root = srv_.URL()});
  }

  std::string AddFolder(const std::string& parent, const std::string& name) { return Add(parent, name, true, ""); }
  std::string AddFile(const std::string& parent, const std::string& name, std::string content) {
    return Add(parent, name, false, std::move(content));
  }
  void AddPermission(const std::string& id, boost::json::object perm) {
    std::lock_guard lock(mu_);
    nodes_.at(id).permissions.push_back(std::move(perm));
  }
  // Requests whose path (before "?") starts with `path` fail.
  void Fail(const std::string& path, Failure f) {
    std::lock_guard lock(mu_);
    failures_[path] = f;
  }
  // The node at a "/"-separated path below the root.
  std::optional<Node> At(const std::string& path) const {
    std::lock_guard lock(mu_);
    return AtLocked(path);
  }
  std::vector<std::string> Targets() const {
    std::vector<std::string> out;
    for (const auto& r : srv_.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
  int Count(std::string_view method, std::string_view needle) const {
    int n = 0;
    for (const auto& r : srv_.requests()) n += r.method == method && r.target.find(needle) != std::string::npos;
    return n;
  }
  // The Content-Range headers of the range uploads, in order.
  std::vector<std::string> RangeHeaders() const {
    std::vector<std::string> out;
    for (const auto& r : srv_.requests()) {
      if (r.target.starts_with("/upload/")) out.emplace_back(r.headers.Get("Content-Range"));
    }
    return out;
  }
  std::vector<boost::json::object> Invites() const {
    std::lock_guard lock(mu_);
    return invites_;
  }

 private:
  using Raw = pellix::restclient::testing::RawRequest;

  static std::string Decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '%' && i + 2 < s.size()) {
        out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
        i += 2;
      } else {
        out.push_back(s[i]);
      }
    }
    return out;
  }
  static std::string Reply(int status, const boost::json::value& body) {
    return pellix::restclient::testing::Reply(status, boost::json::serialize(body),
                                              {{"Content-Type", "application/json"}});
  }
  static std::string Error(int status, std::string_view code) {
    return Reply(status, boost::json::object{{"error", boost::json::object{{"code", code}, {"message", "no"}}}});
  }
  std::string Add(const std::string& parent, const std::string& name, bool folder, std::string content) {
    std::lock_guard lock(mu_);
    return AddLocked(parent, name, folder, std::move(content));
  }
  std::string AddLocked(const std::string& parent, const std::string& name, bool folder, std::string content) {
    std::string id = fmt::format("t{}", ++next_);
    nodes_[id] = Node{.id = id, .name = name, .parent = parent, .folder = folder, .content = std::move(content)};
    return id;
  }
  std::optional<std::string> ChildNamed(const std::string& parent, const std::string& name) const {
    for (const auto& [id, n] : nodes_) {
      if (n.parent == parent && n.name == name) return id;
    }
    return std::nullopt;
  }
  boost::json::object JSON(const Node& n) const {
    boost::json::object o{{"id", n.id}, {"name", n.name}, {"size", static_cast<std::int64_t>(n.content.size())}};
    if (n.folder) {
      o["folder"] = boost::json::object{};
    } else {
      o["file"] = boost::json::object{};
    }
    return o;
  }
  // Creates or replaces `name` in `parent` under the conflict behaviour.
  std::string Put(const std::string& parent, const std::string& name, bool folder, std::string content,
                  const std::string& behaviour) {
    if (parent != "root" && !nodes_.contains(parent)) return Error(404, "itemNotFound");
    if (auto existing = ChildNamed(parent, name)) {
      if (behaviour == "fail") return Error(409, "nameAlreadyExists");
      if (behaviour == "replace" && nodes_.at(*existing).folder == folder) {
        nodes_.at(*existing).content = std::move(content);
        return Reply(200, JSON(nodes_.at(*existing)));
      }
      return Error(409, "nameAlreadyExists");
    }
    std::string id = AddLocked(parent, name, folder, std::move(content));
    return Reply(201, JSON(nodes_.at(id)));
  }
  // "/items/{id}:/{name}:" or "/root:/{name}:" before `tail`: the parent and name.
  static bool ParentAndName(std::string_view rest, std::string_view tail, std::string& parent, std::string& name) {
    if (!rest.ends_with(tail)) return false;
    rest.remove_suffix(tail.size());
    std::size_t colon = rest.find(":/");
    if (colon == std::string_view::npos) return false;
    std::string_view head = rest.substr(0, colon);
    name = Decode(rest.substr(colon + 2));
    if (head == "/root") {
      parent = "root";
    } else if (head.starts_with("/items/")) {
      parent = Decode(head.substr(7));
    } else {
      return false;
    }
    return true;
  }

  std::string Handle(const Raw& r) {
    std::lock_guard lock(mu_);
    const std::string path = r.target.substr(0, r.target.find('?'));
    const std::string query = r.target.find('?') == std::string::npos ? "" : r.target.substr(r.target.find('?') + 1);
    for (const auto& [p, f] : failures_) {
      if (path.starts_with(p)) return Error(f.status, f.code);
    }
    if (path.starts_with("/upload/")) return UploadRange(path.substr(8), r);
    if (!path.starts_with(kPrefix)) return Error(404, "itemNotFound");
    std::string rest = path.substr(kPrefix.size());
    std::string parent, name;
    if (r.method == "PUT" && ParentAndName(rest, ":/content", parent, name)) {
      std::string behaviour = Decode(query.substr(query.find('=') + 1));
      return Put(parent, name, false, r.body, behaviour);
    }
    if (r.method == "POST" && ParentAndName(rest, ":/createUploadSession", parent, name)) {
      auto body = boost::json::parse(r.body).as_object();
      std::string behaviour(body["item"].as_object()["@microsoft.graph.conflictBehavior"].as_string());
      if (auto existing = ChildNamed(parent, name); existing && behaviour == "fail") return Error(409, "nameAlreadyExists");
      std::string sid = fmt::format("s{}", ++next_);
      sessions_[sid] = Session{parent, name, behaviour, ""};
      return Reply(200, boost::json::object{{"uploadUrl", fmt::format("{}/upload/{}", srv_.URL(), sid)}});
    }
    if (rest.starts_with("/root:")) {
      auto node = AtLocked(Decode(rest.substr(6)));
      if (!node) return Error(404, "itemNotFound");
      return Reply(200, JSON(*node));
    }
    if (rest == "/root/children" || (rest.starts_with("/items/") && rest.ends_with("/children"))) {
      std::string id = rest == "/root/children" ? "root" : Decode(rest.substr(7, rest.size() - 7 - 9));
      if (r.method == "POST") {
        auto body = boost::json::parse(r.body).as_object();
        return Put(id, std::string(body["name"].as_string()), true, "",
                   std::string(body["@microsoft.graph.conflictBehavior"].as_string()));
      }
      boost::json::array value;
      for (const auto& [cid, n] : nodes_) {
        if (n.parent == id) value.push_back(JSON(n));
      }
      return Reply(200, boost::json::object{{"value", value}});
    }
    if (rest.starts_with("/items/")) {
      std::string tail = rest.substr(7);
      std::size_t slash = tail.find('/');
      std::string id = Decode(tail.substr(0, slash));
      std::string op = slash == std::string::npos ? "" : tail.substr(slash);
      auto it = nodes_.find(id);
      if (it == nodes_.end()) return Error(404, "itemNotFound");
      if (op == "/permissions" && r.method == "GET") {
        return Reply(200, boost::json::object{{"value", it->second.permissions}});
      }
      if (op.starts_with("/permissions/") && r.method == "DELETE") {
        std::string pid = Decode(op.substr(13));
        auto& perms = it->second.permissions;
        for (auto p = perms.begin(); p != perms.end(); ++p) {
          if (p->as_object().at("id").as_string() == pid) {
            perms.erase(p);
            return pellix::restclient::testing::Reply(204, "");
          }
        }
        return Error(404, "itemNotFound");
      }
      if (op == "/invite" && r.method == "POST") {
        auto body = boost::json::parse(r.body).as_object();
        invites_.push_back(body);
        boost::json::object perm{{"id", fmt::format("p{}", ++next_)}, {"roles", body["roles"]}};
        it->second.permissions.push_back(perm);
        return Reply(200, boost::json::object{{"value", boost::json::array{perm}}});
      }
      if (op.empty()) return Reply(200, JSON(it->second));
    }
    return Error(404, "itemNotFound");
  }

  std::optional<Node> AtLocked(const std::string& path) const {
    std::string cur = "root";
    std::size_t i = 0;
    while (i < path.size()) {
      std::size_t j = path.find('/', i);
      if (j == std::string::npos) j = path.size();
      std::string seg = path.substr(i, j - i);
      i = j + 1;
      if (seg.empty()) continue;
      auto c = ChildNamed(cur, seg);
      if (!c) return std::nullopt;
      cur = *c;
    }
    if (cur == "root") return Node{.id = "root", .name = "", .parent = "", .folder = true};
    return nodes_.at(cur);
  }

  std::string UploadRange(const std::string& sid, const Raw& r) {
    auto it = sessions_.find(sid);
    if (it == sessions_.end()) return Error(404, "itemNotFound");
    // "bytes first-last/total"
    std::string range = r.headers.Get("Content-Range");
    std::size_t dash = range.find('-'), slash = range.find('/');
    std::size_t first = std::stoull(range.substr(6, dash - 6));
    std::size_t total = std::stoull(range.substr(slash + 1));
    if (first != it->second.data.size()) return Error(416, "invalidRange");
    it->second.data += r.body;
    if (it->second.data.size() < total) {
      return Reply(202, boost::json::object{{"nextExpectedRanges", boost::json::array{fmt::format("{}-", it->second.data.size())}}});
    }
    Session s = std::move(it->second);
    sessions_.erase(it);
    return Put(s.parent, s.name, false, std::move(s.data), s.behaviour);
  }

  struct Session {
    std::string parent, name, behaviour, data;
  };
  mutable std::mutex mu_;
  int next_ = 0;
  std::map<std::string, Node> nodes_;
  std::map<std::string, Session> sessions_;
  std::map<std::string, Failure> failures_;
  std::vector<boost::json::object> invites_;
  pellix::restclient::testing::TestServer srv_;  // last: stops before the maps go
};

}  // namespace tavix::protect::m365backup::onedrive::testdata
