// The bodies of the rsync server's settings routes as the routes read them: bytes past
// the limit are never parsed; a switch that binds is the body's flag (false when absent);
// an account that binds has a user name that is not blank and a password of 12 to 64
// characters, and written back it binds to the same account; a body that is no object
// (or null) binds nothing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/json.hpp>

#include "internal/api/rsyncsettings/bodies.h"
#include "pellix/jsonlimit/jsonlimit.h"
#include "pellix/strconv/strconv.h"

namespace api = tavix::api::rsyncsettings;
namespace json = boost::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > api::kMaxBodyBytes) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  boost::system::error_code ec;
  const json::value body = pellix::jsonlimit::Parse(text, ec);
  if (ec) return 0;
  const bool object_like = body.is_object() || body.is_null();

  const auto enable = api::BindUpdate(body);
  if (enable && !object_like) __builtin_trap();
  if (enable) {
    const auto again = api::BindUpdate(json::object{{"enable", *enable}});
    if (!again || *again != *enable) __builtin_trap();
  }

  const auto patch = api::BindPatch(body);
  if (patch && !object_like) __builtin_trap();
  if (!patch || !patch->has_value()) return 0;
  const auto& account = **patch;
  if (account.username.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos) __builtin_trap();
  const std::size_t n = pellix::strconv::CountChars(account.password);
  if (n < api::kMinPassword || n > api::kMaxPassword) __builtin_trap();
  const json::value back =
      json::object{{"rsyncAccount", json::object{{"username", account.username}, {"password", account.password}}}};
  const auto again = api::BindPatch(json::parse(json::serialize(back)));
  if (!again || !again->has_value() || **again != account) __builtin_trap();
  return 0;
}
