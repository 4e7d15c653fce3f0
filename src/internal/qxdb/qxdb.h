// The device database: the maker's public JSON documents with each console model's
// product name, abbreviation and pictures, keyed by a device GUID. A model's GUID comes
// from the model table; its entry is looked up in the public list first, then in its own
// document, over HTTPS, and kept for a day. Failures are not kept.
//
//   qxdb::Lookup db({.base_url = "https://static.example", .guids = {{61712, "6c0e…"}}});
//   auto entry = db.Get(ctx, sysid);   // boost::json {guid, id, images{…}, product{…}}
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "pellix/context.h"
#include "pellix/error.h"

namespace pellix::restclient {
class Client;
}

namespace tavix::qxdb {

inline constexpr pellix::Sentinel kInvalidSysID{"invalid sysid", pellix::Kind::kNotFound};

struct Info {
  std::string guid, id;
  std::string image_default, image_nopadding, image_topology;
  std::string abbrev, name;
  bool operator==(const Info&) const = default;
};
// {"guid", "id", "images": {"default", "nopadding", "topology"}, "product": {"abbrev", "name"}}.
[[nodiscard]] boost::json::value ToJSON(const Info& info);

// The device of the public list ("public.devices") that lists the GUID; nullopt when none
// does. An error when the text is no such document.
[[nodiscard]] pellix::Result<std::optional<Info>> FindInPublic(std::string_view text, const std::string& guid);
// The device of a per-device document ("internal.device"), with the GUID asked for.
[[nodiscard]] pellix::Result<Info> ParseDevice(std::string_view text, const std::string& guid);

// Required: none (settings, each with its default; `now` is a test seam).
struct Options {
  std::string base_url;  // "https://host[:port]"
  std::string ca_file;   // CA bundle; the system's when empty
  std::chrono::seconds timeout{15};
  std::map<std::int64_t, std::string> guids;  // hardware system id -> device GUID
  std::chrono::hours ttl{24};
  std::function<std::chrono::steady_clock::time_point()> now;  // tests; the steady clock when empty
};

class Lookup {
 public:
  explicit Lookup(Options o);
  ~Lookup();
  // The model's entry; kInvalidSysID for a model the table does not list, without a request.
  [[nodiscard]] pellix::Result<Info> Get(const pellix::Context& ctx, std::int64_t sysid);

 private:
  pellix::Result<Info> Fetch(const pellix::Context& ctx, const std::string& guid) const;
  std::chrono::steady_clock::time_point Now() const;

  Options o_;
  std::unique_ptr<pellix::restclient::Client> client_;
  struct Entry {
    Info info;
    std::chrono::steady_clock::time_point at;
  };
  std::mutex mu_;
  std::map<std::string, Entry> cache_;  // by GUID, guarded by mu_
};

}  // namespace tavix::qxdb
