// A YSP4 event: type "event" with the event name in the header key "name".
#pragma once

#include <string_view>

#include "brevane/pkg/yspv4/yspv4.h"

namespace brevane::yspv4::message::event {

class Event : public Message {
 public:
  explicit Event(Message m) : Message(std::move(m)) {}

  // The "name" header entry as received; nullptr when absent.
  const boost::json::value* Name() const { return Header() ? Header()->Extra("name") : nullptr; }
  void SetPayload(binme::segment::Content payload) { SetBody(std::move(payload)); }
};

Event New(std::string_view name);

}  // namespace brevane::yspv4::message::event
