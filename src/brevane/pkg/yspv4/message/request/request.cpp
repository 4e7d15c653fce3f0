/*
 * Builds request messages that carry their operation as an extra header entry, and reads it back
 * as empty text when it is missing or not a string.
 */
#include "brevane/pkg/yspv4/message/request/request.h"

namespace brevane::yspv4::message::request {

std::string Request::Action() const {
  const auto* h = Header();
  const auto* action = h ? h->Extra("action") : nullptr;
  return action && action->is_string() ? std::string(action->get_string()) : std::string();
}

Request New(std::string_view action) {
  Request r(yspv4::New(kRequest));
  r.Header()->Add("action", boost::json::string(action));
  return r;
}

}  // namespace brevane::yspv4::message::request
