// A YSP4 response: type "response", the id of the request it answers, "errorCode"
// (0 on success) and "error" (the error text).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "brevane/pkg/yspv4/yspv4.h"

namespace brevane::yspv4::message::response {

class Response : public Message {
 public:
  explicit Response(Message m) : Message(std::move(m)) {}

  // "errorCode" truncated toward zero; none when it is absent or not a number.
  std::optional<std::int64_t> ReturnCode() const;
  // "error" as text; a list prints as "[a 2]"; empty for anything else.
  std::string ErrorMessage() const;
  void SetHeader(std::string_view key, boost::json::value value);
  const binme::segment::Content& Result() const { return Body(); }
  void SetResult(binme::segment::Content result) { SetBody(std::move(result)); }
};

Response New(std::string id, std::int64_t error_code, std::string_view error_text);

}  // namespace brevane::yspv4::message::response
