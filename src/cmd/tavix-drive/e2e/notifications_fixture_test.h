// For end-to-end tests of the realtime notifications: a web client of the internal
// websocket ("/api/ws") opened as one console user, keeping every event it receives.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "brevane/pkg/yspv4/yspv4.h"
#include "pellix/logger/logger.h"
#include "pellix/websocket/client/client.h"

namespace tavix::cmd::e2e {

class EventInbox final : public pellix::websocket::client::MessageHandler {
 public:
  struct Got {
    std::string name;
    boost::json::value body;
  };
  void Handle(int, std::string_view data) override {
    auto m = brevane::yspv4::CreateMessage(data);
    if (!m || !m->Header() || m->Header()->type != "event") return;
    const auto* name = m->Header()->Extra("name");
    Got g{name && name->is_string() ? std::string(name->as_string()) : std::string(), nullptr};
    if (const auto* v = std::get_if<boost::json::value>(&m->Body())) g.body = *v;
    std::lock_guard lock(mu_);
    got_.push_back(std::move(g));
  }
  // The events of that name received so far.
  std::vector<Got> Named(const std::string& name) const {
    std::lock_guard lock(mu_);
    std::vector<Got> out;
    for (const auto& g : got_) {
      if (g.name == name) out.push_back(g);
    }
    return out;
  }
  std::vector<std::string> Names() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& g : got_) out.push_back(g.name);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Got> got_;
};

// A connected web client of `user` (on the event channel's socket when `path` says so);
// disconnects when destroyed.
class WebClient {
 public:
  WebClient(int port, const std::string& user, const std::string& path = "/api/ws")
      : inbox_(std::make_shared<EventInbox>()) {
    client_ = pellix::websocket::client::New(fmt::format("ws://127.0.0.1:{}{}", port, path), inbox_, pellix::logger::Discard());
    client_->Header()["X-UserId"] = user;
    loop_ = std::jthread([this] { (void)client_->Connect(); });
  }
  ~WebClient() {
    client_->Disconnect();
    loop_ = {};
  }
  WebClient(const WebClient&) = delete;
  WebClient& operator=(const WebClient&) = delete;
  const EventInbox& Inbox() const { return *inbox_; }

 private:
  std::shared_ptr<EventInbox> inbox_;
  std::unique_ptr<pellix::websocket::client::Client> client_;
  std::jthread loop_;
};

}  // namespace tavix::cmd::e2e
