// Answers of the rclone remote-control daemon: any body, with a success or a failure
// status, gives each call a decoded answer or a clear error, never a crash. A failed call
// is "rclone error: ..." carrying the daemon's record, or "json unmarshal error: ...".
//
// Input: the first byte picks the status (even: 200, odd: 500); the rest is the body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/rclone/client.h"

namespace rclone = tavix::pkg::rclone;

namespace {

template <typename R>
void Check(const R& r, long status, std::string_view decode_prefix = {}) {
  if (r) {
    if (status != 200) __builtin_trap();
    return;
  }
  const std::string msg = r.error().message();
  if (msg.empty()) __builtin_trap();
  if (status != 200) {
    const bool record = msg.starts_with("rclone error: rclone ");
    if (!record && !msg.starts_with("json unmarshal error: ")) __builtin_trap();
    if (record != (pellix::DetailOf<rclone::RcloneError>(r.error()) != nullptr)) __builtin_trap();
    return;
  }
  if (!decode_prefix.empty() && !msg.starts_with(decode_prefix)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const long status = (data[0] & 1) != 0 ? 500 : 200;
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto made = rclone::NewRcloneClient(
      {.address = "127.0.0.1:1",
       .user = "fuzz",
       .password = "fuzz",
       .transport = [&](const pellix::restclient::Request&, const std::string&) -> pellix::Result<pellix::restclient::Response> {
         pellix::restclient::Response resp;
         resp.status = status;
         resp.body = body;
         return resp;
       }});
  if (!made) __builtin_trap();  // a client with its user and password is always made
  const auto& rc = *made;
  const auto ctx = pellix::Context::Background();
  Check(rc->About(ctx, "r:"), status);
  Check(rc->GetAllConfigs(ctx), status);
  auto cfg = rc->GetConfig(ctx, "r");
  if (cfg && cfg->empty()) __builtin_trap();  // an empty configuration is "config not found"
  Check(cfg, status);
  Check(rc->GroupList(ctx), status, "decode group list: ");
  Check(rc->GroupStats(ctx, "g"), status, "decode status: ");
  Check(rc->JobList(ctx), status, "decode job list: ");
  Check(rc->JobStatus(ctx, 1), status, "decode job status: ");
  Check(rc->List(ctx, "r:", ""), status);
  Check(rc->Obscure(ctx, "x"), status);
  Check(rc->Stat(ctx, "r:", ""), status);
  Check(rc->Mkdir(ctx, "r:", "d"), status);
  return 0;
}
