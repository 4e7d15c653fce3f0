// A YSP4 request: type "request" with the operation in the header key "action".
#pragma once

#include <string>
#include <string_view>

#include "brevane/pkg/yspv4/yspv4.h"

namespace brevane::yspv4::message::request {

class Request : public Message {
 public:
  explicit Request(Message m) : Message(std::move(m)) {}

  // The "action" header entry when it is a text; empty otherwise.
  std::string Action() const;
  const binme::segment::Content& Payload() const { return Body(); }
  void SetPayload(binme::segment::Content payload) { SetBody(std::move(payload)); }
};

Request New(std::string_view action);

}  // namespace brevane::yspv4::message::request
