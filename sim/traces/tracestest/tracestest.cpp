/*
 * Keeps one simulator in static members for a group of tests and reads back what its report
 * collectors received. Start has to run first, as it fills the address that ToCollectors hands to
 * the analytics manager; Reset between tests drops earlier requests and faults, and Stop ends the
 * simulator.
 */
#include "sim/traces/tracestest/tracestest.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace tavsim::traces::tracestest {

namespace json = boost::json;

tavsim::testing::Sim* Collectors::sim_ = nullptr;
std::string Collectors::address_;

void Collectors::Start() {
  auto sim = tavsim::testing::Sim::Start();
  ASSERT_TRUE(sim) << sim.error().message();
  // Ownership passes to sim_ before the status call, so Stop still ends and deletes the simulator
  // when a check below fails.
  sim_ = std::move(*sim).release();
  auto status = sim_->Ctl({{"cmd", "traces.status"}});
  ASSERT_TRUE(status) << status.error().message();
  address_ = std::string(status->at("address").as_string());
}

void Collectors::Stop() {
  // Nothing to do when Start failed early or Stop has already run.
  if (sim_ == nullptr) return;
  auto st = sim_->Stop();
  EXPECT_TRUE(st) << st.error().message();
  delete sim_;
  sim_ = nullptr;
}

void Collectors::Reset() {
  ASSERT_NE(sim_, nullptr) << "the collectors did not start";
  Ctl({{"cmd", "traces.reset"}});
}

void Collectors::Ctl(const json::object& request) {
  ASSERT_NE(sim_, nullptr);
  auto r = sim_->Ctl(request);
  ASSERT_TRUE(r) << r.error().message();
}

json::array Collectors::Requests(std::string_view ns) {
  if (sim_ == nullptr) return {};
  json::object req{{"cmd", "traces.list"}};
  // The collectors compare the whole name, so the short one is completed: "x" becomes
  // "tavix:drive:application:x". An empty ns asks for all requests.
  if (!ns.empty()) req["namespace"] = fmt::format("tavix:drive:application:{}", ns);
  auto list = sim_->Ctl(req);
  EXPECT_TRUE(list) << list.error().message();
  return list ? list->at("requests").as_array() : json::array();
}

std::vector<json::object> Collectors::Payloads(std::string_view ns) {
  std::vector<json::object> out;
  // Takes only the first payload of each request; at() throws for a record without one, such as a
  // crash report.
  for (const auto& r : Requests(ns)) out.push_back(r.at("payloads").at(0).as_object());
  return out;
}

std::unique_ptr<brevane::analytics::Manager> ToCollectors(std::string diagnostics) {
  return brevane::analytics::NewManager({.log = pellix::logger::Discard(),
                                         .release = {.env = "prod", .trace_url = Collectors::Address(),
                                                     .crash_url = Collectors::Address()},
                                         // A console without a name, version or application id yet.
                                         .sources = {.facts =
                                                         [diagnostics] {
                                                           // diagnostics is captured by value, since the
                                                           // manager may call this after ToCollectors has
                                                           // returned.
                                                           brevane::tavcore::system::Info i;
                                                           i.send_diagnostics = diagnostics;
                                                           return i;
                                                         },
                                                     .app_name = [] { return std::string(); },
                                                     .app_version = [] { return std::string(); },
                                                     .application_id = [] { return std::string(); }}});
}

}  // namespace tavsim::traces::tracestest
