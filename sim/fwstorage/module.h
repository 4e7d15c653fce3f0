// The console firmware's storage service in tavsim, on one loopback gRPC port:
// - StorageAPI version 1: the storage settings stream (whether storage is configured,
//   from the state section "fwstorage", "isConfigured", true by default);
// - StorageAPI version 2: the disk-slot, cache-slot and space streams, built from the
//   state's disks and pools (picture.h), each message the complete list, sent at once and
//   again on every change, with the request's field mask applied to each element;
// - the accessory service: whether the console takes expansion enclosures
//   ("supportsExpansion", false by default) and the enclosures' state.
// Faults of any stream are armed through fwstorage.fault (sim/grpcstream).
//
// While statistics are on (every "statsIntervalMs" of the section, else every
// --fwstorage-stats-interval-ms; 0 switches them off), a sample of the disks' and pools'
// activity (activity.h, measured as meter.h tells) is taken at each interval, and the
// disks and spaces carry its figures: the streams send again after every sample.
// fwstorage.sample takes one at once, for the time a test says it stands for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include <boost/json/object.hpp>

#include "sim/core/host.h"
#include "sim/core/module.h"
#include "sim/fwstorage/activity.h"
#include "sim/fwstorage/meter.h"

namespace tavsim::fwstorage {

class Servers;

class Module final : public tavsim::core::Module {
 public:
  explicit Module(tavsim::core::Host& host);
  ~Module() override;

  std::string_view Name() const override { return "fwstorage"; }
  void AddOptions(CLI::App& app) override;
  void RegisterCommands(tavsim::core::Commands& commands) override;
  [[nodiscard]] pellix::Status Start() override;
  void Stop() override;

 private:
  // The sampling interval the state asks for (0: statistics off).
  std::chrono::milliseconds Interval(const boost::json::object& doc) const;
  // Under stats_mu_: takes a sample for the time elapsed (by default the time since the
  // last sample; none for the first) and returns it.
  Sample TakeSample(const boost::json::object& doc, std::optional<std::chrono::duration<double>> elapsed);
  // Under stats_mu_: hands the sample (or none) to the streams.
  void Publish(std::optional<Sample> sample);
  // The sampling thread: a sample every interval while statistics are on.
  void SampleLoop(std::stop_token stop);
  void Wake();

  tavsim::core::Host& host_;
  std::uint16_t port_ = 0;  // --fwstorage-port, then the port in use
  std::int64_t stats_interval_ms_ = 10000;  // --fwstorage-stats-interval-ms
  bool watching_ = false;
  std::mutex mu_;  // guards servers_ and watching_; taken after stats_mu_
  std::unique_ptr<Servers> servers_;

  std::mutex stats_mu_;  // guards what the sampling keeps, below
  Activity activity_;
  PoolMeter meter_;
  std::optional<std::chrono::steady_clock::time_point> last_sample_;
  std::optional<std::uint64_t> seed_;  // the section's "statsSeed" last applied
  bool reporting_ = false;             // the streams carry the last sample

  std::mutex wake_mu_;  // guards woken_
  std::condition_variable_any wake_;
  bool woken_ = false;
  std::jthread sampler_;
};

}  // namespace tavsim::fwstorage
