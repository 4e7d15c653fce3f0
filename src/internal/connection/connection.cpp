#include "internal/connection/connection.h"

#include <set>

#include <boost/json.hpp>
#include <fmt/ranges.h>

#include "brevane/pkg/jsonwire/jsonwire.h"

namespace tavix::connection {

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const ActiveConnections& c) {
  brevane::jsonwire::Writer(v).Always("web", c.web).Always("identity", c.identity).Always("fileServices", c.file_services);
}

bool IsIdentityPlatform(std::string_view platform) {
  return platform == "tavcore-ios" || platform == "tavcore-macos" || platform == "tavcore-android" ||
         platform == "tavcore-windows";
}

Manager::Manager(Options options)
    : opt_(std::move(options)), clock_(opt_.clock != nullptr ? *opt_.clock : pellix::clock::System()) {
  if (!opt_.log) opt_.log = pellix::logger::Discard();
}

ActiveConnections Manager::Current() {
  std::lock_guard lock(mu_);
  const auto now = clock_.Now();
  if (!last_ || now - *last_ > std::chrono::seconds(5)) {
    cache_ = Count();
    last_ = now;
  }
  return cache_;
}

ActiveConnections Manager::Count() const {
  std::set<std::string> web, identity, smb, nfs;
  std::vector<std::string> bad_web, bad_identity;
  if (opt_.web) {
    for (const auto& key : opt_.web->Clients()) {
      auto info = opt_.web->GetClientInfoFromKey(key);
      if (!info) {
        // A key that does not read counts for neither figure; both report it.
        bad_web.push_back(fmt::format("bad ws key ({}): {}", key, info.error()));
        bad_identity.push_back(bad_web.back());
        continue;
      }
      auto& into = IsIdentityPlatform(info->platform) ? identity : web;
      into.insert(fmt::format("{}_{}", info->user_id, info->forwarded_for));
    }
  }
  opt_.log->Debug("web connection count: {}, keys: {}", web.size(), web);
  if (!bad_web.empty()) opt_.log->Error("get web connection count failed: {}", fmt::join(bad_web, "; "));
  opt_.log->Debug("identity connection count: {}, keys: {}", identity.size(), identity);
  if (!bad_identity.empty()) opt_.log->Error("get identity connection count failed: {}", fmt::join(bad_identity, "; "));
  if (opt_.smb) {
    for (const auto& s : opt_.smb->SambaSessionList().sessions) {
      if (s.user.empty()) continue;
      smb.insert(fmt::format("{}_{}", s.user, s.machine.substr(0, s.machine.find(' '))));
    }
  }
  opt_.log->Debug("samba connection count: {}, keys: {}", smb.size(), smb);
  if (opt_.nfs) {
    for (auto& host : opt_.nfs->NFSConnections()) nfs.insert(std::move(host));
  }
  opt_.log->Debug("nfs connection count: {}, keys: {}", nfs.size(), nfs);
  return {static_cast<std::int64_t>(web.size()), static_cast<std::int64_t>(identity.size()),
          static_cast<std::int64_t>(smb.size() + nfs.size())};
}

}  // namespace tavix::connection
