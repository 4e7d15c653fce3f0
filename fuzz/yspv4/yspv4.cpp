// YSP4 messages from the core service: the header record and the request, response and
// event views over whatever bytes arrive.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "brevane/pkg/yspv4/message/event/event.h"
#include "brevane/pkg/yspv4/message/request/request.h"
#include "brevane/pkg/yspv4/message/response/response.h"
#include "brevane/pkg/yspv4/yspv4.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace y = brevane::yspv4;
  auto m = y::CreateMessage(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!m) return 0;
  (void)m->ID();
  if (auto* h = m->Header()) {
    (void)h->Serialize();
    (void)y::TruncatedInteger(h->Extra("timestamp"));
  }
  y::message::request::Request req(*m);
  (void)req.Action();
  y::message::response::Response resp(*m);
  (void)resp.ReturnCode();
  (void)resp.ErrorMessage();
  y::message::event::Event ev(*m);
  (void)ev.Name();
  // A message that was read can be written again, and its bytes read.
  if (!y::CreateMessage(m->Bytes())) __builtin_trap();
  return 0;
}
