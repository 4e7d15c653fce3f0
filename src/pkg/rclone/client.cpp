#include "pkg/rclone/client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <boost/json/serialize.hpp>

#include "pellix/strconv/base64.h"

namespace tavix::pkg::rclone {
namespace {

namespace json = boost::json;
namespace rc = pellix::restclient;

// The inline form of a remote: its complete configuration as an object.
json::object Inline(const OverwriteRemote& remote) {
  json::object o;
  for (auto& [k, v] : remote.overwriteRemoteParameters()) o[k] = v;
  return o;
}

// Standard Base64 for the authorization header.
std::string Base64(std::string_view data) {
  std::string out = pellix::strconv::EncodeBase64URL(data);
  std::replace(out.begin(), out.end(), '-', '+');
  std::replace(out.begin(), out.end(), '_', '/');
  return out;
}

std::string BaseURL(std::string address) {
  if (address.starts_with("http://") || address.starts_with("https://")) {
    while (address.ends_with('/')) address.pop_back();
    return address;
  }
  return "http://" + address;
}

// A key or value with a line break or NUL could start a section of its own in the
// daemon's configuration file, so no such text reaches the daemon.
bool UnsafeConfigText(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

pellix::Status CheckConfigObject(std::string_view what, const json::object& o) {
  for (const auto& [k, v] : o) {
    if (UnsafeConfigText(k)) return pellix::Fail(pellix::Wrapf(pellix::Error(ErrUnsafeConfigText), "{} key", what));
    if (v.is_string() && UnsafeConfigText(v.get_string())) {
      return pellix::Fail(pellix::Wrapf(pellix::Error(ErrUnsafeConfigText), "parameter {}", std::string_view(k)));
    }
  }
  return pellix::Ok();
}

// The remote names and configurations of a call body: "name", "parameters" and the
// inline remotes of "fs", "srcFs" and "dstFs".
pellix::Status CheckConfigBody(const json::object& body) {
  if (const auto* name = body.if_contains("name"); name != nullptr && name->is_string() && UnsafeConfigText(name->get_string())) {
    return pellix::Fail(pellix::Wrapf(pellix::Error(ErrUnsafeConfigText), "remote name"));
  }
  for (std::string_view member : {"parameters", "fs", "srcFs", "dstFs"}) {
    const auto* v = body.if_contains(member);
    if (v == nullptr) continue;
    if (v->is_object()) PX_TRY(CheckConfigObject(member, v->get_object()));
    if (member != "parameters" && v->is_string() && UnsafeConfigText(v->get_string())) {
      return pellix::Fail(pellix::Wrapf(pellix::Error(ErrUnsafeConfigText), "{}", member));
    }
  }
  return pellix::Ok();
}

json::object StringMap(const std::map<std::string, std::string>& m) {
  json::object o;
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

class rcloneClient final : public RcloneClient {
 public:
  explicit rcloneClient(ClientOptions o) : client_(MakeOptions(std::move(o))) {}

  pellix::Result<rclone::About> About(const pellix::Context& ctx, std::string_view fs,
                                      const std::vector<AboutOption>& opts) override {
    return Call(ctx, "operations/about", ToJson(newAboutParameters(fs, opts)), DecodeAbout);
  }

  pellix::Status ClearFSCache(const pellix::Context& ctx) override {
    PX_TRY(Send(ctx, "fscache/clear", std::nullopt));
    return pellix::Ok();
  }

  pellix::Status Copy(const pellix::Context& ctx, std::string_view src, std::string_view dst,
                      const std::vector<SyncOption>& opts) override {
    return sync(ctx, "sync/copy", src, dst, opts);
  }

  pellix::Status CreateConfig(const pellix::Context& ctx, std::string_view name, const RawConfig& raw,
                              const std::vector<CreateConfigOption>& opts) override {
    PX_ASSIGN_OR_RETURN(auto req, newCreateConfig(name, raw, opts));
    return Post(ctx, "config/create", ToJson(req));
  }

  pellix::Status DeleteConfig(const pellix::Context& ctx, std::string_view name) override {
    return Post(ctx, "config/delete", {{"name", name}});
  }

  pellix::Result<std::map<std::string, RawConfig>> GetAllConfigs(const pellix::Context& ctx) override {
    return Call(ctx, "config/dump", {}, DecodeAllConfigs);
  }

  pellix::Result<RawConfig> GetConfig(const pellix::Context& ctx, std::string_view name) override {
    PX_ASSIGN_OR_RETURN(auto raw, Call(ctx, "config/get", {{"name", name}}, DecodeRawConfig));
    if (!raw) return pellix::Fail(ErrConfigNotFound);
    return *std::move(raw);
  }

  pellix::Status GroupJobsStop(const pellix::Context& ctx, std::string_view group) override {
    return Post(ctx, "job/stopgroup", {{"group", group}});
  }

  pellix::Result<std::vector<std::string>> GroupList(const pellix::Context& ctx) override {
    return Call(ctx, "core/group-list", {}, DecodeGroups, "decode group list");
  }

  pellix::Result<rclone::GroupStats> GroupStats(const pellix::Context& ctx, std::string_view group) override {
    return Call(ctx, "core/stats", {{"group", group}}, DecodeGroupStats, "decode status");
  }

  pellix::Status GroupStatsDelete(const pellix::Context& ctx, std::string_view group) override {
    return Post(ctx, "core/stats-delete", {{"group", group}});
  }

  pellix::Result<std::vector<std::int64_t>> JobList(const pellix::Context& ctx) override {
    return Call(ctx, "job/list", {}, DecodeJobIDs, "decode job list");
  }

  pellix::Result<rclone::JobStatus> JobStatus(const pellix::Context& ctx, std::int64_t id) override {
    return Call(ctx, "job/status", {{"jobid", id}}, DecodeJobStatus, "decode job status");
  }

  pellix::Status JobStop(const pellix::Context& ctx, std::int64_t id) override { return Post(ctx, "job/stop", {{"jobid", id}}); }

  pellix::Result<std::vector<DirEntry>> List(const pellix::Context& ctx, std::string_view fs, std::string_view remote,
                                             const std::vector<ListOption>& opts) override {
    return Call(ctx, "operations/list", ToJson(newListParameters(fs, remote, opts)), DecodeList);
  }

  pellix::Status Mkdir(const pellix::Context& ctx, std::string_view fs, std::string_view remote,
                       const std::vector<MkdirOption>& opts) override {
    return Post(ctx, "operations/mkdir", ToJson(newMkdirParameters(fs, remote, opts)));
  }

  pellix::Status Move(const pellix::Context& ctx, std::string_view src, std::string_view dst,
                      const std::vector<MoveOption>& opts) override {
    return Post(ctx, "sync/move", ToJson(newMoveParameters(src, dst, opts)));
  }

  pellix::Result<std::string> Obscure(const pellix::Context& ctx, std::string_view clear) override {
    return Call(ctx, "core/obscure", {{"clear", clear}}, DecodeObscured);
  }

  pellix::Result<std::optional<DirEntry>> Stat(const pellix::Context& ctx, std::string_view fs, std::string_view remote,
                                               const std::vector<ListOption>& opts) override {
    return Call(ctx, "operations/stat", ToJson(newListParameters(fs, remote, opts)), DecodeItem);
  }

  pellix::Status Sync(const pellix::Context& ctx, std::string_view src, std::string_view dst,
                      const std::vector<SyncOption>& opts) override {
    return sync(ctx, "sync/sync", src, dst, opts);
  }

  pellix::Status UpdateConfig(const pellix::Context& ctx, std::string_view name,
                              const std::vector<UpdateConfigOption>& opts) override {
    return Post(ctx, "config/update", ToJson(newUpdateConfig(name, opts)));
  }

 private:
  static rc::Options MakeOptions(ClientOptions o) {
    rc::Options opt;
    opt.base_url = BaseURL(std::move(o.address));
    opt.user_agent = "tavix-drive";
    // The caller's context bounds every call; sync and copy run as long as the daemon works.
    opt.timeout = rc::Duration(0);
    opt.connect_timeout = o.dial_timeout.count() > 0 ? o.dial_timeout : std::chrono::hours(24);
    opt.proxy = "";  // always straight to the daemon
    opt.transport = std::move(o.transport);
    if (!o.user.empty() || !o.password.empty()) {
      opt.default_headers.Set("Authorization", "Basic " + Base64(o.user + ":" + o.password));
    }
    return opt;
  }

  pellix::Status sync(const pellix::Context& ctx, std::string_view path, std::string_view src, std::string_view dst,
                      const std::vector<SyncOption>& opts) {
    return Post(ctx, path, ToJson(newSyncParameters(src, dst, opts)));
  }

  // Sends the call; the answer's body on status 200.
  pellix::Result<std::string> Send(const pellix::Context& ctx, std::string_view path, const std::optional<json::object>& body) {
    if (body) PX_TRY(CheckConfigBody(*body));
    rc::Request req;
    req.method = "POST";
    req.path = "/" + std::string(path);
    if (body) req.Json(*body);
    auto resp = client_.Do(ctx, std::move(req));
    if (!resp) return pellix::Fail(pellix::Wrap(std::move(resp).error(), "request"));
    if (resp->status != 200) return pellix::Fail(decodeRcloneErr(resp->body));
    return std::move(resp->body);
  }

  pellix::Status Post(const pellix::Context& ctx, std::string_view path, json::object body) {
    PX_TRY(Send(ctx, path, std::move(body)));
    return pellix::Ok();
  }

  // Sends the call and decodes the answer of a call that reads one; a failure to parse
  // or decode the answer is the decoder's error, wrapped with `what` when given.
  template <typename Decoder>
  auto Call(const pellix::Context& ctx, std::string_view path, json::object body, Decoder decode, std::string_view what = {})
      -> decltype(decode(std::declval<const json::value&>())) {
    PX_ASSIGN_OR_RETURN(auto text, Send(ctx, path, std::move(body)));
    auto wrap = [&](pellix::Error err) {
      return pellix::Fail(what.empty() ? std::move(err) : pellix::Wrap(std::move(err), std::string(what)));
    };
    auto v = ParseAnswer(text);
    if (!v) return wrap(std::move(v).error());
    auto out = decode(*v);
    if (!out) return wrap(std::move(out).error());
    return out;
  }

  rc::Client client_;
};

}  // namespace

pellix::Result<std::string> ReadCredentialsFile(const std::string& path) {
  auto invalid = [&](std::string_view why) {
    return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, fmt::format("rclone credentials file {}: {}", path, why)));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return invalid(std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0) return invalid(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return invalid("not a regular file");
  if ((st.st_mode & 077) != 0) return invalid(fmt::format("mode {:04o}: must be readable by its owner only (0600)", st.st_mode & 07777));
  constexpr std::size_t kMax = 4096;
  std::string text;
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return invalid(std::strerror(errno));
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kMax) return invalid("longer than 4096 bytes");
  }
  if (text.ends_with('\n')) text.pop_back();
  if (text.ends_with('\r')) text.pop_back();
  if (text.empty()) return invalid("empty");
  if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return invalid("more than one line");
  return text;
}

// ---- request bodies ----

json::object ToJson(const listParameters& p) {
  return {{"fs", p.fs}, {"remote", p.remote}, {"opt", p.opt}, {"_config", p.config}};
}

json::object ToJson(const mkdirParameters& p) { return {{"fs", p.fs}, {"remote", p.remote}, {"opt", p.opt}}; }

json::object ToJson(const moveParameters& p) {
  json::object o{{"srcFs", p.src_fs}, {"dstFs", p.dst_fs}, {"opt", p.opt}};
  if (p.create_empty_src_dirs) o["createEmptySrcDirs"] = *p.create_empty_src_dirs;
  if (p.delete_empty_src_dirs) o["deleteEmptySrcDirs"] = *p.delete_empty_src_dirs;
  return o;
}

json::object ToJson(const syncParameters& p) { return {{"srcFs", p.src_fs}, {"dstFs", p.dst_fs}}; }

json::object ToJson(const aboutParameters& p) { return {{"fs", p.fs}}; }

json::object ToJson(const createConfig& p) {
  json::object o{{"type", p.type}, {"name", p.name}, {"parameters", StringMap(p.parameters)}};
  if (!p.opt.empty()) o["opt"] = p.opt;
  return o;
}

json::object ToJson(const updateConfig& p) { return {{"name", p.name}, {"parameters", StringMap(p.parameters)}, {"opt", p.opt}}; }

// ---- options ----

void UpdateConfigOption::Apply(updateConfig& c) const {
  if (target_ == Target::kParameter) {
    c.parameters[key_] = val_.is_string() ? std::string(val_.get_string()) : json::serialize(val_);
  } else {
    c.opt[key_] = val_;
  }
}

ListOption WithListLowLevelRetries(int n) {
  return [n](listParameters& p) {
    if (n > 0) p.config["LowLevelRetries"] = n;
  };
}

ListOption WithListDirsOnly(bool dirs_only) {
  return [dirs_only](listParameters& p) { p.opt["dirsOnly"] = dirs_only; };
}

ListOption WithListOverwriteRemote(const OverwriteRemote& remote) {
  return [fs = Inline(remote)](listParameters& p) {
    if (!p.fs.is_object()) {
      p.fs = fs;
      return;
    }
    for (const auto& [k, v] : fs) p.fs.get_object()[k] = v;
  };
}

MkdirOption WithMkdirOverwriteRemote(const OverwriteRemote& remote) {
  return [fs = Inline(remote)](mkdirParameters& p) {
    if (!p.fs.is_object()) {
      p.fs = fs;
      return;
    }
    for (const auto& [k, v] : fs) p.fs.get_object()[k] = v;
  };
}

MoveOption WithMoveOverwriteRemote(const OverwriteRemote& src, const OverwriteRemote& dst) {
  return [s = Inline(src), d = Inline(dst)](moveParameters& p) {
    p.src_fs = s;
    p.dst_fs = d;
  };
}

MoveOption WithMoveCreateEmptySrcDirs(bool b) {
  return [b](moveParameters& p) { p.create_empty_src_dirs = b; };
}

MoveOption WithMoveDeleteEmptySrcDirs(bool b) {
  return [b](moveParameters& p) { p.delete_empty_src_dirs = b; };
}

SyncOption WithSyncOverwriteRemote(const OverwriteRemote& remote) {
  return [fs = Inline(remote)](syncParameters& p) { p.dst_fs = fs; };
}

AboutOption WithAboutOverwriteRemote(const OverwriteRemote& remote) {
  return [fs = Inline(remote)](aboutParameters& p) { p.fs = fs; };
}

CreateConfigOption WithCreateConfigParameter(std::string key, std::string value) {
  return [key = std::move(key), value = std::move(value)](createConfig& c) { c.parameters[key] = value; };
}

CreateConfigOption WithCreateConfigOpt(std::string key, json::value value) {
  return [key = std::move(key), value = std::move(value)](createConfig& c) { c.opt[key] = value; };
}

CreateConfigOption WithCreateConfigObscure() { return WithCreateConfigOpt("obscure", true); }
CreateConfigOption WithCreateConfigNoObscure() { return WithCreateConfigOpt("noObscure", true); }
CreateConfigOption WithCreateConfigNonInteractive() { return WithCreateConfigOpt("nonInteractive", true); }

UpdateConfigOption WithUpdateConfigParameter(std::string key, std::string value) {
  return {UpdateConfigOption::Target::kParameter, std::move(key), json::string(value)};
}

UpdateConfigOption WithUpdateConfigOpt(std::string key, json::value value) {
  return {UpdateConfigOption::Target::kOpt, std::move(key), std::move(value)};
}

UpdateConfigOption WithUpdateConfigObscure() { return WithUpdateConfigOpt("obscure", true); }
UpdateConfigOption WithUpdateConfigNoObscure() { return WithUpdateConfigOpt("noObscure", true); }
UpdateConfigOption WithUpdateConfigNonInteractive() { return WithUpdateConfigOpt("nonInteractive", true); }
UpdateConfigOption WithSMBUpdateHost(std::string host) { return WithUpdateConfigParameter("host", std::move(host)); }
UpdateConfigOption WithSMBUpdateUser(std::string user) { return WithUpdateConfigParameter("user", std::move(user)); }
UpdateConfigOption WithSMBUpdatePass(std::string password) { return WithUpdateConfigParameter("pass", std::move(password)); }
UpdateConfigOption WithSMBUpdatePort(int port) { return WithUpdateConfigParameter("port", std::to_string(port)); }

// ---- request records ----

pellix::Result<createConfig> newCreateConfig(std::string_view name, const RawConfig& raw,
                                             const std::vector<CreateConfigOption>& opts) {
  createConfig c;
  c.name = std::string(name);
  for (const auto& [key, value] : raw) {
    auto text = CastRawConfigValueToString(value);
    if (!text) return pellix::Fail(pellix::Wrapf(std::move(text).error(), "parameter {}", key));
    c.parameters[key] = *std::move(text);
  }
  auto type = c.parameters.find("type");
  if (type == c.parameters.end()) {
    return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "missing type in config"));
  }
  c.type = std::move(type->second);
  c.parameters.erase(type);
  for (const auto& o : opts) o(c);
  return c;
}

updateConfig newUpdateConfig(std::string_view name, const std::vector<UpdateConfigOption>& opts) {
  updateConfig c;
  c.name = std::string(name);
  for (const auto& o : opts) o.Apply(c);
  return c;
}

listParameters newListParameters(std::string_view fs, std::string_view remote, const std::vector<ListOption>& opts) {
  listParameters p;
  p.fs = json::string(fs);
  p.remote = std::string(remote);
  for (const auto& o : opts) o(p);
  return p;
}

mkdirParameters newMkdirParameters(std::string_view fs, std::string_view remote, const std::vector<MkdirOption>& opts) {
  mkdirParameters p;
  p.fs = json::string(fs);
  p.remote = std::string(remote);
  for (const auto& o : opts) o(p);
  return p;
}

moveParameters newMoveParameters(std::string_view src, std::string_view dst, const std::vector<MoveOption>& opts) {
  moveParameters p;
  p.src_fs = json::string(src);
  p.dst_fs = json::string(dst);
  for (const auto& o : opts) o(p);
  return p;
}

syncParameters newSyncParameters(std::string_view src, std::string_view dst, const std::vector<SyncOption>& opts) {
  syncParameters p;
  p.src_fs = std::string(src);
  p.dst_fs = json::string(dst);
  for (const auto& o : opts) o(p);
  return p;
}

aboutParameters newAboutParameters(std::string_view fs, const std::vector<AboutOption>& opts) {
  aboutParameters p;
  p.fs = json::string(fs);
  for (const auto& o : opts) o(p);
  return p;
}

// ---- errors ----

pellix::Error decodeRcloneErr(std::string_view body) {
  auto parsed = ParseAnswer(body);
  if (!parsed) return pellix::Wrap(std::move(parsed).error(), "json unmarshal error");
  auto rec = DecodeRcloneError(*parsed);
  if (!rec) return pellix::Wrap(std::move(rec).error(), "json unmarshal error");
  const bool token = rec->err_msg.find("couldn't fetch token") != std::string::npos;
  pellix::Error inner = token ? pellix::Error(ErrAccessTokenExpired, rec->Text()) : pellix::Error(rec->Text());
  return pellix::Wrap(pellix::WithDetail(std::move(inner), *std::move(rec)), "rclone error");
}

pellix::Result<std::shared_ptr<RcloneClient>> NewRcloneClient(ClientOptions options) {
  if (options.user.empty() || options.password.empty()) return pellix::Fail(ErrNoCredentials);
  return std::shared_ptr<RcloneClient>(std::make_shared<rcloneClient>(std::move(options)));
}

}  // namespace tavix::pkg::rclone
