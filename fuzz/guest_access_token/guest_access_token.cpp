// Guest access tokens as guests present them in the "JWT" header: any text is checked
// without fault and never passes; a token this service signs for the link named by the
// input passes for that link and its current version only.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/common/rs256_service.h"
#include "internal/filesharing/access_manager.h"
#include "internal/filesharing/errors.h"
#include "pkg/tvorm/codec.h"

namespace {

namespace fs = tavix::filesharing;

// The shared service behind the access manager's own handle.
class Borrowed final : public tavix::auth::Service {
 public:
  explicit Borrowed(tavix::auth::Service& s) : s_(s) {}
  pellix::Result<tavix::auth::Claims> CheckToken(std::string_view t) const override { return s_.CheckToken(t); }
  pellix::Result<std::string> CreateToken(std::string_view sub, std::chrono::seconds ttl,
                                          const tavix::auth::Claims& extra) const override {
    return s_.CreateToken(sub, ttl, extra);
  }
  std::optional<tavix::auth::Claims> ParseToken(std::string_view t) const override { return s_.ParseToken(t); }

 private:
  tavix::auth::Service& s_;
};

tavix::model::FileSharing& Link() {
  static tavix::model::FileSharing l = [] {
    tavix::model::FileSharing x;
    x.token = "link-token";
    x.type = "public";
    x.updated_at = std::chrono::time_point_cast<std::chrono::milliseconds>(tavix::tvorm::Now());
    return x;
  }();
  return l;
}

fs::AccessManager& Access() {
  static fs::AccessManager m = [] {
    fs::LinkAccess la;
    la.by_token = [](const pellix::Context&, const std::string& t) -> pellix::Result<tavix::model::FileSharing> {
      if (t != Link().token) return pellix::Fail(fs::kErrFileSharingNotFound);
      return Link();
    };
    la.verify_and_access = [](const pellix::Context&, const std::string&, const fs::Challenge&) {
      return pellix::Result<tavix::model::FileSharing>(Link());
    };
    return fs::AccessManager(pellix::logger::Discard(), {.expiration = std::chrono::hours(1)},
                             std::make_unique<Borrowed>(tavix::fuzz::RS256Service()), std::move(la));
  }();
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto ctx = pellix::Context::Background();
  if (Access().Validate(ctx, Link().token, text)) __builtin_trap();
  // A real token of the link passes; presented with the input as the link token it
  // passes only when the input is that token.
  auto jwt = Access().Issue(ctx, Link().token, {}, false);
  if (!jwt) __builtin_trap();
  if (!Access().Validate(ctx, Link().token, *jwt)) __builtin_trap();
  if (Access().Validate(ctx, text, *jwt).has_value() != (text == Link().token)) __builtin_trap();
  return 0;
}
