// The maker's report collectors in tavsim, on one loopback HTTP port: PUT "/traces"
// answers 202 and POST "/v1/crash" answers 200, as the trace-collection and crash-report
// services do. Every request is recorded (traces.list, traces.reset); traces.fault makes
// the next requests to a path answer another status, or answer late.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/json/array.hpp>

#include "sim/core/host.h"
#include "sim/core/module.h"

namespace brevane::service::http {
class Engine;
}
namespace pellix::http {
class ResponseWriter;
struct Request;
}  // namespace pellix::http

namespace tavsim::traces {

// The largest request body recorded; longer ones are refused with 413.
inline constexpr std::size_t kMaxBody = 4u << 20;
// The most recent requests kept.
inline constexpr std::size_t kMaxRecorded = 10'000;

class Module final : public tavsim::core::Module {
 public:
  explicit Module(tavsim::core::Host& host);
  ~Module() override;

  std::string_view Name() const override { return "traces"; }
  void AddOptions(CLI::App& app) override;
  void RegisterCommands(tavsim::core::Commands& commands) override;
  [[nodiscard]] pellix::Status Start() override;
  void Stop() override;

 private:
  struct Fault {
    std::string path;
    int status = 500;
    int times = 1;  // negative: every request from now on
    int delay_ms = 0;
  };
  void Serve(pellix::http::ResponseWriter& w, pellix::http::Request& r);
  // The fault that applies to the next request of a path, used up by one.
  std::optional<Fault> TakeFault(const std::string& path);

  tavsim::core::Host& host_;
  std::uint16_t port_ = 0;  // --traces-port, then the port in use
  std::mutex mu_;           // everything below
  std::unique_ptr<brevane::service::http::Engine> engine_;
  std::deque<boost::json::object> requests_;
  std::vector<Fault> faults_;
};

}  // namespace tavsim::traces
