#include "internal/wss/rpc/metadata/metadata.h"

namespace tavix::wss::rpc::metadata {
namespace {

// Private to this package, so no other value can pose as the metadata.
const pellix::Key<MD> kKey{"tavix.wss.rpc.metadata.incoming"};

}  // namespace

std::string MD::Get(const std::string& key) const {
  auto it = values_.find(key);
  return it == values_.end() ? std::string() : it->second;
}

MD New(std::map<std::string, std::string> values) { return MD(std::move(values)); }

pellix::Context NewIncomingContext(const pellix::Context& ctx, MD md) { return pellix::WithValue(ctx, kKey, std::move(md)); }

std::optional<MD> FromIncomingContext(const pellix::Context& ctx) {
  if (const MD* md = ctx.Value(kKey)) return *md;
  return std::nullopt;
}

}  // namespace tavix::wss::rpc::metadata
