// Test support: tavsim with its report collectors, one for a test suite, and the
// framework's analytics manager pointed at them.
//
//   static void SetUpTestSuite() { tracestest::Collectors::Start(); }
//   static void TearDownTestSuite() { tracestest::Collectors::Stop(); }
//   void SetUp() override { tracestest::Collectors::Reset(); }
//   auto framework = tracestest::ToCollectors("none");
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "brevane/internal/analytics/analytics.h"
#include "sim/testing/sim.h"

namespace tavsim::traces::tracestest {

class Collectors {
 public:
  // Starts the simulator (a failure is a test failure); Stop ends it and checks its exit.
  static void Start();
  static void Stop();
  // Forgets the recorded requests and the faults; a test failure when not started.
  static void Reset();
  static bool Running() { return sim_ != nullptr; }
  // The collectors' base URL.
  static const std::string& Address() { return address_; }
  // One control command (traces.fault, ...); a failure is a test failure.
  static void Ctl(const boost::json::object& request);
  // The requests since the last reset; with `ns`, only the traces of the namespace
  // "tavix:drive:application:<ns>".
  static boost::json::array Requests(std::string_view ns = "");
  // The decoded first payload of each trace of the namespace.
  static std::vector<boost::json::object> Payloads(std::string_view ns);

 private:
  static tavsim::testing::Sim* sim_;
  static std::string address_;
};

// The framework's manager sending to the collectors (production addresses), the console's
// diagnostics setting as given.
[[nodiscard]] std::unique_ptr<brevane::analytics::Manager> ToCollectors(std::string diagnostics = "anonymous");

}  // namespace tavsim::traces::tracestest
