#include "sim/fwstorage/module.h"

#include <atomic>
#include <cmath>
#include <map>
#include <random>
#include <string>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "sim/grpcstream/grpcstream.h"
#include "sim/fwstorage/picture.h"
#include "tavix/firmware/accessory/v1/api.grpc.pb.h"
#include "tavix/firmware/storage/v1/api.grpc.pb.h"
#include "tavix/firmware/storage/v2/api.grpc.pb.h"

namespace tavsim::fwstorage {

namespace json = boost::json;
namespace v1 = tavix::firmware::storage::v1;
using grpcstream::Fault;
using grpcstream::Latest;

inline constexpr std::string_view kSection = "fwstorage";

namespace {

const json::object& SectionOf(const json::object& doc) {
  static const json::object kEmpty;
  const json::value* s = doc.if_contains(kSection);
  return s && s->is_object() ? s->as_object() : kEmpty;
}

bool SectionFlag(const json::object& doc, std::string_view key, bool fallback) {
  const json::value* v = SectionOf(doc).if_contains(key);
  return v && v->is_bool() ? v->as_bool() : fallback;
}

bool IsZfsStack(const json::object& doc) {
  const json::value* v = SectionOf(doc).if_contains("stack");
  return v && v->is_string() && v->as_string() == "zfs";
}

// A figure of the section that must be a whole number from 0: nullopt when absent.
pellix::Result<std::optional<std::int64_t>> SectionCount(const json::object& doc, std::string_view key) {
  const json::value* v = SectionOf(doc).if_contains(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (v->is_int64() && v->as_int64() >= 0) return v->as_int64();
  if (v->is_uint64() && v->as_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(v->as_uint64());
  return pellix::Failf("{} must be a whole number from 0", key);
}

json::object FiguresJSON(const Figures& f, bool disk) {
  json::object o{{"readBytes", f.total.read_bytes},
                 {"writeBytes", f.total.write_bytes},
                 {"readOps", f.total.read_ops},
                 {"writeOps", f.total.write_ops},
                 {"readBytesPerSec", f.read_bytes_per_sec},
                 {"writeBytesPerSec", f.write_bytes_per_sec},
                 {"readOpsPerSec", f.read_ops_per_sec},
                 {"writeOpsPerSec", f.write_ops_per_sec}};
  if (disk) o["temperature"] = f.temperature;
  return o;
}

json::object SampleJSON(const Sample& s) {
  json::object disks, pools;
  for (const auto& [id, f] : s.disks) disks[id] = FiguresJSON(f, true);
  for (const auto& [id, f] : s.pools) pools[id] = FiguresJSON(f, false);
  return {{"samples", s.number}, {"disks", std::move(disks)}, {"pools", std::move(pools)}};
}

v1::StorageSettingsResponse Settings(const json::object& doc) {
  v1::StorageSettingsResponse msg;
  msg.mutable_is_configured()->set_value(SectionFlag(doc, "isConfigured", true));
  return msg;
}

}  // namespace

class SettingsService final : public v1::StorageAPI::Service {
 public:
  grpc::Status StorageSettings(grpc::ServerContext* ctx, const v1::StorageSettingsRequest*,
                               grpc::ServerWriter<v1::StorageSettingsResponse>* writer) override {
    return feed.Stream(ctx, writer);
  }
  Latest<v1::StorageSettingsResponse> feed;
};

class StateService final : public v2::StorageAPI::Service {
 public:
  grpc::Status DiskState(grpc::ServerContext* ctx, const v2::DiskStateRequest* req,
                         grpc::ServerWriter<v2::DiskStateResponse>* writer) override {
    return disks.Stream(ctx, writer, [&](v2::DiskStateResponse& m) { return ApplyMask(req->mask(), m); });
  }
  grpc::Status CacheSlotState(grpc::ServerContext* ctx, const v2::CacheSlotStateRequest* req,
                              grpc::ServerWriter<v2::CacheSlotStateResponse>* writer) override {
    return cache_slots.Stream(ctx, writer, [&](v2::CacheSlotStateResponse& m) { return ApplyMask(req->mask(), m); });
  }
  grpc::Status SpaceState(grpc::ServerContext* ctx, const v2::SpaceStateRequest* req,
                          grpc::ServerWriter<v2::SpaceStateResponse>* writer) override {
    // A console of ZFS pools reports no spaces: its pools come from the storage-core tool.
    if (zfs) {
      return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "SpaceState is not served on a ZFS console");
    }
    return spaces.Stream(ctx, writer, [&](v2::SpaceStateResponse& m) { return ApplyMask(req->mask(), m); });
  }
  Latest<v2::DiskStateResponse> disks;
  Latest<v2::CacheSlotStateResponse> cache_slots;
  Latest<v2::SpaceStateResponse> spaces;
  std::atomic<bool> zfs{false};  // the section's "stack" is "zfs"
};

// Paths begin with "peripheral"; those under "peripheral.expansions." name fields of each
// enclosure ("info", "status"), whose index and presence are always kept.
pellix::Status TrimPeripherals(const google::protobuf::FieldMask& mask, accessory::PeripheralStateResponse& m) {
  if (mask.paths_size() == 0) return pellix::Ok();
  bool info = false, status = false, whole = false;
  for (const auto& p : mask.paths()) {
    if (p == "peripheral" || p == "peripheral.expansions") {
      whole = true;
    } else if (p == "peripheral.expansions.info") {
      info = true;
    } else if (p == "peripheral.expansions.status") {
      status = true;
    } else if (p.starts_with("peripheral.expansions.index") || p.starts_with("peripheral.expansions.is_present")) {
      continue;
    } else {
      return pellix::Failf("mask path {:?} names no field", p);
    }
  }
  if (whole) return pellix::Ok();
  for (auto& e : *m.mutable_peripheral()->mutable_expansions()) {
    if (!info) e.clear_info();
    if (!status) e.clear_status();
  }
  return pellix::Ok();
}

class AccessoryService final : public accessory::AccessoryAPI::Service {
 public:
  grpc::Status PeripheralExpandabilityStatus(grpc::ServerContext*, const accessory::PeripheralExpandabilityStatusRequest*,
                                             accessory::PeripheralExpandabilityStatusResponse* resp) override {
    std::lock_guard lock(mu_);
    resp->set_supports_storage_expansion(supports_);
    return grpc::Status::OK;
  }
  grpc::Status PeripheralState(grpc::ServerContext* ctx, const accessory::PeripheralStateRequest* req,
                               grpc::ServerWriter<accessory::PeripheralStateResponse>* writer) override {
    return peripherals.Stream(ctx, writer, [&](accessory::PeripheralStateResponse& m) -> pellix::Status {
      return TrimPeripherals(req->mask(), m);
    });
  }
  void SetSupports(bool supports) {
    std::lock_guard lock(mu_);
    supports_ = supports;
  }
  Latest<accessory::PeripheralStateResponse> peripherals;

 private:
  std::mutex mu_;
  bool supports_ = false;
};

class Servers {
 public:
  pellix::Result<std::uint16_t> Start(std::uint16_t port, const json::object& doc, std::optional<Sample> sample) {
    sample_ = std::move(sample);
    Update(doc);
    PX_ASSIGN_OR_RETURN(auto started, grpcstream::Start({&settings_, &state_, &accessory_}, port));
    server_ = std::move(started.server);
    return started.port;
  }

  void Stop() {
    settings_.feed.Stop();
    state_.disks.Stop();
    state_.cache_slots.Stop();
    state_.spaces.Stop();
    accessory_.peripherals.Stop();
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    server_.reset();
  }

  void Update(const json::object& doc) {
    doc_ = doc;
    spaces_doc_ = WithGonePools(doc);
    Render();
  }

  // The disks and spaces carry the sample's figures from now on (none: no statistics).
  // Each sample is sent, as the firmware reports at every interval, changed or not.
  void SetSample(std::optional<Sample> sample) {
    const bool report = sample.has_value();
    sample_ = std::move(sample);
    Render(report);
  }

  // A pool taken out of the state goes on being reported, as a removed space (the way the
  // firmware reports a space that went away), until a pool of its id comes back.
  json::object WithGonePools(const json::object& doc) {
    std::map<std::string, json::object> now;
    if (const auto* pools = doc.if_contains("pools"); pools != nullptr && pools->is_array()) {
      for (const auto& p : pools->as_array()) {
        const json::value* id = p.is_object() ? p.as_object().if_contains("id") : nullptr;
        if (id != nullptr && id->is_string()) now.emplace(std::string(id->as_string()), p.as_object());
      }
    }
    for (const auto& [id, p] : last_pools_) {
      if (!now.contains(id)) gone_[id] = p;
    }
    for (const auto& [id, p] : now) gone_.erase(id);
    last_pools_ = std::move(now);
    if (gone_.empty()) return doc;
    json::object out = doc;
    json::value& pools = out["pools"];
    if (!pools.is_array()) pools = json::array();
    for (const auto& [id, p] : gone_) {
      json::object removed = p;
      removed["state"] = "removed";
      pools.as_array().push_back(std::move(removed));
    }
    return out;
  }

  // With `report`, the streams that carry the sample send it even when nothing changed.
  void Render(bool report = false) {
    const Sample* sample = sample_ ? &*sample_ : nullptr;
    auto put = [report](auto& latest, auto msg) { report ? latest.Send(std::move(msg)) : latest.Set(std::move(msg)); };
    settings_.feed.Set(Settings(doc_));
    put(state_.disks, DiskSlots(doc_, sample));
    put(state_.cache_slots, CacheSlots(doc_, sample));
    state_.zfs = IsZfsStack(doc_);
    put(state_.spaces, Spaces(spaces_doc_, sample));
    put(accessory_.peripherals, Peripherals(doc_, sample));
    accessory_.SetSupports(SectionFlag(doc_, "supportsExpansion", false));
  }

  pellix::Status Arm(std::string_view stream, Fault fault) {
    if (stream == "DiskState") return state_.disks.Arm(std::move(fault)), pellix::Ok();
    if (stream == "CacheSlotState") return state_.cache_slots.Arm(std::move(fault)), pellix::Ok();
    if (stream == "SpaceState") return state_.spaces.Arm(std::move(fault)), pellix::Ok();
    if (stream == "StorageSettings") return settings_.feed.Arm(std::move(fault)), pellix::Ok();
    if (stream == "PeripheralState") return accessory_.peripherals.Arm(std::move(fault)), pellix::Ok();
    return pellix::Failf("no stream {:?} (DiskState, CacheSlotState, SpaceState, StorageSettings, PeripheralState)",
                         stream);
  }

  json::object Open() const {
    return {{"DiskState", state_.disks.Open()},
            {"CacheSlotState", state_.cache_slots.Open()},
            {"SpaceState", state_.spaces.Open()},
            {"StorageSettings", settings_.feed.Open()},
            {"PeripheralState", accessory_.peripherals.Open()}};
  }
  json::object Calls() const {
    return {{"DiskState", state_.disks.Calls()},
            {"CacheSlotState", state_.cache_slots.Calls()},
            {"SpaceState", state_.spaces.Calls()},
            {"StorageSettings", settings_.feed.Calls()},
            {"PeripheralState", accessory_.peripherals.Calls()}};
  }

 private:
  SettingsService settings_;
  StateService state_;
  AccessoryService accessory_;
  std::unique_ptr<grpc::Server> server_;
  std::map<std::string, json::object> last_pools_;  // by id, as last reported
  std::map<std::string, json::object> gone_;        // taken out since, by id
  json::object doc_;                                // the state last given
  json::object spaces_doc_;                         // the same with the pools gone since
  std::optional<Sample> sample_;                    // the disks' and pools' figures
};

Module::Module(tavsim::core::Host& host) : host_(host), activity_(std::random_device{}()) {}

Module::~Module() { Stop(); }

void Module::AddOptions(CLI::App& app) {
  app.add_option("--fwstorage-port", port_, "firmware storage service gRPC port on 127.0.0.1 (0: a free one)");
  app.add_option("--fwstorage-stats-interval-ms", stats_interval_ms_,
                 "how often the disks and spaces report their I/O statistics, in milliseconds (0: never; "
                 "the section's statsIntervalMs wins)")
      ->check(CLI::NonNegativeNumber);
}

std::chrono::milliseconds Module::Interval(const json::object& doc) const {
  auto own = SectionCount(doc, "statsIntervalMs");
  return std::chrono::milliseconds(own && *own ? **own : stats_interval_ms_);
}

Sample Module::TakeSample(const json::object& doc, std::optional<std::chrono::duration<double>> elapsed) {
  if (auto seed = SectionCount(doc, "statsSeed"); seed && *seed && seed_ != static_cast<std::uint64_t>(**seed)) {
    seed_ = static_cast<std::uint64_t>(**seed);
    activity_.Reseed(*seed_);
  }
  std::vector<PoolSource> sources;
  if (auto pools = host_.Pools()) {
    for (const auto& p : *pools) sources.push_back({p.id, p.mount_point, p.image ? host_.ImagePath(p.id) : ""});
  } else {
    host_.log()->Warn("disk statistics: {}", pools.error().message());
  }
  auto measured = meter_.Measure(host_.sandbox(), sources);
  const auto now = std::chrono::steady_clock::now();
  const std::chrono::duration<double> since =
      reporting_ && last_sample_ ? now - *last_sample_ : std::chrono::duration<double>::zero();
  Sample sample = activity_.Take(doc, measured, elapsed.value_or(since));
  last_sample_ = now;
  reporting_ = true;
  return sample;
}

void Module::Publish(std::optional<Sample> sample) {
  std::lock_guard lock(mu_);
  if (servers_) servers_->SetSample(std::move(sample));
}

void Module::Wake() {
  {
    std::lock_guard lock(wake_mu_);
    woken_ = true;
  }
  wake_.notify_all();
}

void Module::SampleLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    auto wait = std::chrono::steady_clock::duration(std::chrono::hours(1));
    {
      std::lock_guard stats(stats_mu_);
      const auto doc = host_.state().Snapshot();
      const auto interval = Interval(doc);
      const auto now = std::chrono::steady_clock::now();
      if (interval.count() <= 0) {
        if (reporting_) {
          reporting_ = false;
          Publish(std::nullopt);
        }
      } else {
        auto due = reporting_ && last_sample_ ? *last_sample_ + interval : now;
        if (now >= due) {
          Publish(TakeSample(doc, std::nullopt));
          due = now + interval;
        }
        wait = due - now;
      }
    }
    std::unique_lock lock(wake_mu_);
    wake_.wait_for(lock, stop, wait, [&] { return woken_; });
    woken_ = false;
  }
}

void Module::RegisterCommands(tavsim::core::Commands& commands) {
  commands.Add("fwstorage.info", "the firmware storage service's address", [this](const json::object&) -> pellix::Result<json::object> {
    std::lock_guard lock(mu_);
    if (!servers_) return pellix::Failf("the firmware storage service is not running");
    return json::object{{"address", fmt::format("127.0.0.1:{}", port_)}};
  });
  commands.Add("fwstorage.set",
               "{key, value}: sets one entry of the fwstorage section (isConfigured, supportsExpansion, bays, cacheSlots, "
               "statsIntervalMs, statsSeed, ...)",
               [this](const json::object& req) -> pellix::Result<json::object> {
                 PX_ASSIGN_OR_RETURN(std::string key, tavsim::core::GetString(req, "key"));
                 PX_ASSIGN_OR_RETURN(boost::json::value value, tavsim::core::GetValue(req, "value"));
                 if (key == "statsIntervalMs" || key == "statsSeed") {
                   PX_TRY(SectionCount(json::object{{kSection, json::object{{key, value}}}}, key));
                 }
                 PX_TRY(host_.state().SetEntry(kSection, key, std::move(value)));
                 return json::object{};
               });
  commands.Add("fwstorage.stats",
               "the disks' and pools' statistics as last reported: intervalMs, samples, disks and pools by id "
               "(readBytes, writeBytes, readOps, writeOps, the rates per second, a disk's temperature)",
               [this](const json::object&) -> pellix::Result<json::object> {
                 std::lock_guard stats(stats_mu_);
                 json::object out = reporting_ ? SampleJSON(activity_.latest()) : SampleJSON(Sample{});
                 out["intervalMs"] = Interval(host_.state().Snapshot()).count();
                 return out;
               });
  commands.Add("fwstorage.sample",
               "{elapsedMs?}: takes a sample of the disks' and pools' statistics now, standing for elapsedMs (by "
               "default the time since the last one), and answers it as fwstorage.stats does",
               [this](const json::object& req) -> pellix::Result<json::object> {
                 std::optional<std::chrono::duration<double>> elapsed;
                 if (req.contains("elapsedMs")) {
                   PX_ASSIGN_OR_RETURN(std::int64_t ms, tavsim::core::GetInt(req, "elapsedMs"));
                   if (ms < 0) return pellix::Failf("elapsedMs must not be negative");
                   elapsed = std::chrono::milliseconds(ms);
                 }
                 json::object out;
                 {
                   std::lock_guard stats(stats_mu_);
                   const auto doc = host_.state().Snapshot();
                   const auto interval = Interval(doc);
                   if (interval.count() <= 0) return pellix::Failf("disk statistics are off (statsIntervalMs is 0)");
                   const Sample sample = TakeSample(doc, elapsed);
                   Publish(sample);
                   out = SampleJSON(sample);
                   out["intervalMs"] = interval.count();
                 }
                 Wake();  // the next interval counts from this sample
                 return out;
               });
  commands.Add("fwstorage.io",
               "{pool, readBytes?, writeBytes?}: I/O that the pool's next statistics sample adds, spread over its disks",
               [this](const json::object& req) -> pellix::Result<json::object> {
                 PX_ASSIGN_OR_RETURN(std::string pool, tavsim::core::GetString(req, "pool"));
                 PX_ASSIGN_OR_RETURN(std::int64_t read, tavsim::core::GetInt(req, "readBytes", 0));
                 PX_ASSIGN_OR_RETURN(std::int64_t write, tavsim::core::GetInt(req, "writeBytes", 0));
                 if (read < 0 || write < 0) return pellix::Failf("readBytes and writeBytes must not be negative");
                 PX_ASSIGN_OR_RETURN(auto pools, host_.Pools());
                 if (std::none_of(pools.begin(), pools.end(), [&](const auto& p) { return p.id == pool; }))
                   return pellix::Failf("no pool {:?}", pool);
                 constexpr std::uint64_t kOp = 128 * 1024;
                 const Io io{.read_bytes = static_cast<std::uint64_t>(read),
                             .write_bytes = static_cast<std::uint64_t>(write),
                             .read_ops = (static_cast<std::uint64_t>(read) + kOp - 1) / kOp,
                             .write_ops = (static_cast<std::uint64_t>(write) + kOp - 1) / kOp};
                 std::lock_guard stats(stats_mu_);
                 activity_.Add(pool, io);
                 return json::object{};
               });
  commands.Add("fwstorage.fault",
               "{stream, action: end|error|unimplemented|stall|none, code?, times?}: the next streams of that call "
               "fail so",
               [this](const json::object& req) -> pellix::Result<json::object> {
                 PX_ASSIGN_OR_RETURN(std::string stream, tavsim::core::GetString(req, "stream"));
                 PX_ASSIGN_OR_RETURN(Fault fault, grpcstream::FaultOf(req));
                 std::lock_guard lock(mu_);
                 if (!servers_) return pellix::Failf("the firmware storage service is not running");
                 PX_TRY(servers_->Arm(stream, std::move(fault)));
                 return json::object{};
               });
  commands.Add("fwstorage.streams", "the number of open streams of each call (streams) and of calls made (calls)",
               [this](const json::object&) -> pellix::Result<json::object> {
                 std::lock_guard lock(mu_);
                 if (!servers_) return pellix::Failf("the firmware storage service is not running");
                 return json::object{{"streams", servers_->Open()}, {"calls", servers_->Calls()}};
               });
}

pellix::Status Module::Start() {
  {
    std::lock_guard stats(stats_mu_);
    std::lock_guard lock(mu_);
    if (servers_) return pellix::Ok();
    if (!watching_) {
      host_.state().Watch([this](const json::object&, const json::object& after) {
        {
          std::lock_guard lock(mu_);
          if (servers_) servers_->Update(after);
        }
        Wake();  // the interval may have changed
      });
      watching_ = true;
    }
    // The streams carry statistics from their first message on.
    const auto doc = host_.state().Snapshot();
    std::optional<Sample> first;
    if (Interval(doc).count() > 0) first = TakeSample(doc, std::nullopt);
    auto servers = std::make_unique<Servers>();
    PX_ASSIGN_OR_RETURN(port_, servers->Start(port_, doc, std::move(first)));
    servers_ = std::move(servers);
    host_.log()->Info("firmware storage service on 127.0.0.1:{}", port_);
  }
  sampler_ = std::jthread([this](std::stop_token stop) {
    try {
      SampleLoop(stop);
    } catch (const std::exception& e) {
      host_.log()->Error("disk statistics stopped: {}", e.what());
    } catch (...) {
      host_.log()->Error("disk statistics stopped: unknown exception");
    }
  });
  return pellix::Ok();
}

void Module::Stop() {
  if (sampler_.joinable()) {
    sampler_.request_stop();
    sampler_.join();
  }
  {
    // Started again, the streams begin with a fresh sample.
    std::lock_guard stats(stats_mu_);
    reporting_ = false;
  }
  std::unique_ptr<Servers> servers;
  {
    std::lock_guard lock(mu_);
    servers = std::move(servers_);
  }
  if (servers) servers->Stop();
}

}  // namespace tavsim::fwstorage
