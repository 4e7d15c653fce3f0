/*
 * Turns a system id into a device entry, from the cache while the entry is fresh and otherwise
 * over the network. Get maps the id to a GUID, looks in cache_ under mu_, and on a miss calls
 * Fetch, which reads the public list and then the device's own document. Both documents go through
 * Parse and end in DeviceInfo, so the two sources yield the same Info. The lock is not held while
 * a request runs.
 */
#include "internal/qxdb/qxdb.h"

#include <boost/json.hpp>

#include "pellix/restclient/restclient.h"

namespace tavix::qxdb {
namespace {

namespace json = boost::json;

// Documents are small; a deeper or larger one is no device document.
constexpr std::size_t kMaxDocument = 4u << 20;

// The error_code overload reports bad text as a value instead of throwing. Size is not checked
// here: the client is told to cap a body at 4 << 20 = 4194304 bytes.
pellix::Result<json::value> Parse(std::string_view text) {
  boost::system::error_code ec;
  json::parse_options opts;
  opts.max_depth = 16;
  json::value v = json::parse(text, ec, {}, opts);
  if (ec) return pellix::Failf("{}", ec.message());
  return v;
}

// A missing key and a value of another type both give an empty string, so callers cannot tell them
// apart.
std::string Text(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Only a non-object fails; absent images or product leave their fields empty. The GUID is the one
// asked for, since a device may list several.
pellix::Result<Info> DeviceInfo(const json::value& d, const std::string& guid) {
  const auto* o = d.if_object();
  if (o == nullptr) return pellix::Failf("device is no object");
  Info info{.guid = guid, .id = Text(*o, "id")};
  if (const auto* images = o->if_contains("images"); images && images->is_object()) {
    info.image_default = Text(images->as_object(), "default");
    info.image_nopadding = Text(images->as_object(), "nopadding");
    info.image_topology = Text(images->as_object(), "topology");
  }
  if (const auto* product = o->if_contains("product"); product && product->is_object()) {
    info.abbrev = Text(product->as_object(), "abbrev");
    info.name = Text(product->as_object(), "name");
  }
  return info;
}

}  // namespace

json::value ToJSON(const Info& i) {
  return json::object{{"guid", i.guid},
                      {"id", i.id},
                      {"images", {{"default", i.image_default}, {"nopadding", i.image_nopadding}, {"topology", i.image_topology}}},
                      {"product", {{"abbrev", i.abbrev}, {"name", i.name}}}};
}

pellix::Result<std::optional<Info>> FindInPublic(std::string_view text, const std::string& guid) {
  PX_ASSIGN_OR_RETURN(json::value v, Parse(text));
  const auto* pub = v.is_object() ? v.as_object().if_contains("public") : nullptr;
  const auto* devices = pub && pub->is_object() ? pub->as_object().if_contains("devices") : nullptr;
  // A missing path is a miss, not an error, so Fetch goes on to the device's own document. A
  // devices value of another type is an error and ends Fetch.
  if (devices == nullptr || devices->is_null()) return std::optional<Info>{};
  if (!devices->is_array()) return pellix::Failf("devices is no list");
  for (const auto& d : devices->as_array()) {
    const auto* guids = d.is_object() ? d.as_object().if_contains("guids") : nullptr;
    // One malformed entry is passed over and does not hide the devices after it.
    if (guids == nullptr || !guids->is_array()) continue;
    for (const auto& g : guids->as_array()) {
      if (g.is_string() && g.as_string() == guid) {
        PX_ASSIGN_OR_RETURN(Info info, DeviceInfo(d, guid));
        return std::optional<Info>(std::move(info));
      }
    }
  }
  return std::optional<Info>{};
}

pellix::Result<Info> ParseDevice(std::string_view text, const std::string& guid) {
  PX_ASSIGN_OR_RETURN(json::value v, Parse(text));
  const auto* in = v.is_object() ? v.as_object().if_contains("internal") : nullptr;
  const auto* device = in && in->is_object() ? in->as_object().if_contains("device") : nullptr;
  if (device == nullptr) return pellix::Failf("no internal.device");
  return DeviceInfo(*device, guid);
}

Lookup::Lookup(Options o) : o_(std::move(o)) {
  client_ = std::make_unique<pellix::restclient::Client>(pellix::restclient::Options{
      .base_url = o_.base_url, .timeout = o_.timeout, .max_body_bytes = kMaxDocument, .ca_file = o_.ca_file, .proxy = std::nullopt});
}

// Defined here because the header only forward-declares Client, and unique_ptr needs the complete
// type to delete it.
Lookup::~Lookup() = default;

std::chrono::steady_clock::time_point Lookup::Now() const { return o_.now ? o_.now() : std::chrono::steady_clock::now(); }

pellix::Result<Info> Lookup::Get(const pellix::Context& ctx, std::int64_t sysid) {
  auto g = o_.guids.find(sysid);
  if (g == o_.guids.end()) return pellix::Fail(pellix::Error(kInvalidSysID));
  const std::string& guid = g->second;
  {
    std::lock_guard lock(mu_);
    if (auto it = cache_.find(guid); it != cache_.end()) {
      // With the default of 24 hours, an entry aged 23 hours is answered and one aged exactly 24
      // is dropped.
      if (Now() - it->second.at < o_.ttl) return it->second.info;
      cache_.erase(it);
    }
  }
  // Runs unlocked, so callers missing the same GUID at once may each fetch it; the last to finish
  // leaves its entry.
  PX_ASSIGN_OR_RETURN(Info info, Fetch(ctx, guid));
  std::lock_guard lock(mu_);
  cache_[guid] = {info, Now()};
  return info;
}

pellix::Result<Info> Lookup::Fetch(const pellix::Context& ctx, const std::string& guid) const {
  auto pub = client_->Do(ctx, {.method = "GET", .path = "/fingerprint/qx/public.json"});
  if (!pub) return pellix::Fail(pellix::Wrapf(pub.error(), "fetch public devices"));
  // Another status falls through to the per-device document, while a transport error or an
  // undecodable 200 body ends the lookup.
  if (pub->status == 200) {
    auto found = FindInPublic(pub->body, guid);
    if (!found) return pellix::Fail(pellix::Wrapf(found.error(), "decode public"));
    if (*found) return **found;
  }
  auto dev = client_->Do(ctx, {.method = "GET", .path = "/fingerprint/qx/guids/" + pellix::restclient::EscapeSegment(guid) + ".json"});
  if (!dev) return pellix::Fail(pellix::Wrapf(dev.error(), "get internal device"));
  if (dev->status != 200) return pellix::Failf("device with GUID {} not found", guid);
  auto info = ParseDevice(dev->body, guid);
  if (!info) return pellix::Fail(pellix::Wrapf(info.error(), "decode device"));
  return info;
}

}  // namespace tavix::qxdb
