// Answers of an OAuth2 provider's token and device-code endpoints, and stored tokens: any
// body, with a success or a refusal status, gives a token, a device code or a clear error,
// never a crash. A token from an answer always has an access token and keeps the old
// refresh token when the answer has none; a device code always has its codes and address
// and a lifetime and interval of a day at most; an error text quotes at most a few hundred
// bytes of the answer; a refusal with an error code carries that code.
//
// Input: the first byte picks the status (even: 200, odd: 400); the rest is the body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/oauth2/protocol.h"

namespace oauth2 = tavix::oauth2;

namespace {

void CheckError(const pellix::Error& err) {
  const std::string msg = err.message();
  if (msg.empty() || msg.size() > 1200) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const long status = (data[0] & 1) != 0 ? 400 : 200;
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  oauth2::Client http(
      {.transport = [&](const pellix::restclient::Request&, const std::string&) -> pellix::Result<pellix::restclient::Response> {
        pellix::restclient::Response resp;
        resp.status = status;
        resp.body = body;
        return resp;
      }});
  const oauth2::Config cfg{
      .client_id = "id",
      .client_secret = "secret",
      .endpoint = {.device_auth_url = "https://example.com/device", .token_url = "https://example.com/token"}};
  const auto ctx = pellix::Context::Background();

  auto token = http.Refresh(ctx, cfg, "old-refresh");
  if (token) {
    if (status != 200 || token->access_token.empty() || token->refresh_token.empty()) __builtin_trap();
  } else {
    CheckError(token.error());
    if (pellix::Is(token.error(), oauth2::kErrProvider) && oauth2::ProviderCode(token.error()).empty()) __builtin_trap();
  }

  auto device = http.DeviceAuth(ctx, cfg);
  if (device) {
    if (status != 200 || device->device_code.empty() || device->user_code.empty() || device->verification_uri.empty())
      __builtin_trap();
    if (device->expires_in.count() < 0 || device->expires_in.count() > 86400) __builtin_trap();
    if (device->interval.count() < 0 || device->interval.count() > 86400) __builtin_trap();
  } else {
    CheckError(device.error());
  }

  auto stored = oauth2::ParseToken(body);
  if (stored) {
    auto back = oauth2::ParseToken(oauth2::FormatToken(*stored));
    if (!back || back->access_token != stored->access_token) __builtin_trap();
  }
  return 0;
}
