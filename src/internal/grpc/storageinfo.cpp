/*
 * Streams the state of the storage system to gRPC clients, as full pictures and not as
 * differences. A storage event marks the service dirty and pokes a ticker, whose run reads the
 * storage once, builds one response and offers it to every open stream. Each stream sends one
 * response at a time and keeps only the newest one waiting, so a slow client skips pictures and
 * does not hold up the others. A new client gets a picture of its own as soon as it connects. The
 * service's lock is taken before a stream's lock, and a stream leaves the service's map before it
 * deletes itself.
 */
#include "internal/grpc/storageinfo.h"

#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "pellix/executor/timer.h"
#include "pellix/observer/subscriber/subscriber.h"
#include "pkg/tvorm/codec.h"

namespace tavix::grpcsvc {

namespace {

namespace ps = pkg::storage;
namespace fw = tavix::firmware::storage::v2;
namespace subscriber = pellix::observer::subscriber;
using Response = v1::StorageInfoResponse;

// A word missing from the table, the empty one included, gives UNSPECIFIED and no error.
fw::RaidLevel Level(const std::string& w) {
  static const std::map<std::string, fw::RaidLevel> kLevels = {
      {"raid0", fw::RAID_LEVEL_0},       {"raid1", fw::RAID_LEVEL_1},       {"raid4", fw::RAID_LEVEL_4},
      {"raid5", fw::RAID_LEVEL_5},       {"raid6", fw::RAID_LEVEL_6},       {"raid10", fw::RAID_LEVEL_10},
      {"raidz1", fw::RAID_LEVEL_RAIDZ1}, {"raidz2", fw::RAID_LEVEL_RAIDZ2}, {"raidz3", fw::RAID_LEVEL_RAIDZ3},
      {"mirror", fw::RAID_LEVEL_MIRROR}};
  auto it = kLevels.find(w);
  return it == kLevels.end() ? fw::RAID_LEVEL_UNSPECIFIED : it->second;
}

fw::PoolType Type(const std::string& w) {
  if (w == "lvm") return fw::POOL_TYPE_LVM;
  if (w == "zpool") return fw::POOL_TYPE_ZPOOL;
  return fw::POOL_TYPE_UNSPECIFIED;
}

// "noDataProtectionYet" → POOL_STATUS_NO_DATA_PROTECTION_YET; the found pool of this
// product never names itself.
v1::PoolStatus Status(const std::string& w) {
  // Each capital gets an underscore before it, the first letter too: "Normal" would become
  // POOL_STATUS__NORMAL with two underscores, so words are expected to start in lower case.
  std::string name = "POOL_STATUS_";
  for (char ch : w) {
    if (std::isupper(static_cast<unsigned char>(ch))) name += '_';
    name += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  }
  v1::PoolStatus out = v1::POOL_STATUS_UNSPECIFIED;
  if (w.empty() || !v1::PoolStatus_Parse(name, &out) || out == v1::POOL_STATUS_TAVIX_STORAGE_FOUND)
    return v1::POOL_STATUS_UNSPECIFIED;
  return out;
}

v1::InitializationStatus Initialization(multipool::ProvisionState s) {
  switch (s) {
    case multipool::ProvisionState::kProvisioning: return v1::INITIALIZATION_STATUS_IN_PROGRESS;
    case multipool::ProvisionState::kProvisioned: return v1::INITIALIZATION_STATUS_SUCCESSFUL;
    case multipool::ProvisionState::kFailed: return v1::INITIALIZATION_STATUS_FAILED;
    default: return v1::INITIALIZATION_STATUS_UNSPECIFIED;
  }
}

// Accepts only text that is a decimal number from end to end. "12" gives 12, while "12a", "-1",
// "+3", " 3", the empty text and "4294967296", which is one past the 32-bit range, all give none.
std::optional<std::uint32_t> Number(std::string_view text) {
  std::uint32_t n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || p != text.data() + text.size() || text.empty()) return std::nullopt;
  return n;
}

// Takes the number after the second dash of an id with exactly two dashes: "1-2-7" gives 7, while
// "1-7" and "1-2-3-4" are refused. The first two parts are not checked, and callers take the
// enclosure from the expansion's index, not from here.
pellix::Result<std::uint32_t> ExpansionSlot(const std::string& id) {
  auto first = id.find('-');
  auto second = first == std::string::npos ? std::string::npos : id.find('-', first + 1);
  if (second == std::string::npos || id.find('-', second + 1) != std::string::npos)
    return pellix::Failf("invalid slot ID: {}", id);
  auto n = Number(std::string_view(id).substr(second + 1));
  if (!n) return pellix::Failf("strconv.ParseUint: parsing {:?}: invalid syntax", id.substr(second + 1));
  return *n;
}

using Members = std::map<std::string, std::vector<std::uint32_t>>;

// The disks come from the members map, which the caller fills from the disks' own records, so a
// group that no disk names has an empty list. An estimate or progress of 0 leaves its field unset.
void FillGroup(v1::RaidGroup& out, const ps::RaidGroup& g, const Members& members) {
  out.set_id(g.id);
  out.set_number(static_cast<std::uint32_t>(g.number));
  out.set_is_ssd_cache(g.is_ssd_cache);
  out.set_current_level(Level(g.current_level));
  out.set_configured_level(Level(g.config_level));
  out.set_current_protection(g.current_protection);
  out.set_expected_protection(g.expected_protection);
  out.set_recommended_disk_size_bytes(g.recommended_disk_size);
  if (g.estimate != 0) out.set_estimate_seconds(static_cast<std::uint64_t>(g.estimate));
  if (g.progress != 0) out.set_progress_percent(static_cast<std::uint32_t>(g.progress));
  if (auto it = members.find(g.id); it != members.end())
    for (auto n : it->second) out.add_disk_ids(n);
}

// The latest-wins sender of one stream: at most one write in flight, and only the newest
// picture waits behind it.
class Stream final : public grpc::ServerWriteReactor<Response> {
 public:
  // on_write may be empty; otherwise it is called with true before a write starts and with false
  // once it has ended, both times under the stream's lock, so it must not call back into the
  // stream. done is called without a check and must be set.
  Stream(std::string id, std::function<void(const void*, bool)> on_write, std::function<void(const std::string&)> done)
      : id_(std::move(id)), on_write_(std::move(on_write)), done_(std::move(done)) {}

  // The library may call OnWriteDone on the thread that starts a write, so writes and the
  // finish are started with no lock held.
  void Offer(std::shared_ptr<const Response> r) {
    // The write to start is chosen under the lock and started after it is released. While a write
    // is in flight the new response replaces the waiting one: if A is being sent and B then C
    // arrive, the client gets A and C.
    const Response* start = nullptr;
    {
      std::lock_guard lock(mu_);
      if (closing_) return;
      if (in_flight_) {
        pending_ = std::move(r);
        return;
      }
      start = Take(std::move(r));
    }
    StartWrite(start);
  }
  void Fail(const grpc::Status& st) {
    {
      std::lock_guard lock(mu_);
      if (closing_) return;
      // Set once and never cleared, so the first status wins and later offers are dropped.
      closing_ = true;
      if (in_flight_) {
        // gRPC takes the final status only after the write under way, so OnWriteDone picks it up
        // from here.
        end_ = st;
        return;
      }
    }
    Finish(st);
  }

  void OnWriteDone(bool ok) override {
    const Response* start = nullptr;
    std::optional<grpc::Status> finish;
    {
      std::lock_guard lock(mu_);
      if (on_write_) on_write_(this, false);
      in_flight_ = false;
      current_.reset();
      // A failed write means the stream can send nothing more. If Fail has already run, its status
      // is kept.
      if (!ok && !closing_) {
        closing_ = true;
        end_ = grpc::Status::OK;
      }
      if (closing_) {
        // Taking the status out leaves end_ empty, so it can be passed to Finish only once. A
        // response still waiting on a closing stream is not sent.
        finish = std::exchange(end_, std::nullopt);
      } else if (pending_) {
        start = Take(std::exchange(pending_, nullptr));
      }
    }
    if (finish) Finish(*finish);
    if (start) StartWrite(start);
  }
  // A cancelled call still has to be finished before gRPC calls OnDone, and OnDone is what frees
  // the stream.
  void OnCancel() override { Fail(grpc::Status::OK); }
  void OnDone() override {
    // Must come before the delete: it takes the stream out of the service's map, so no later push
    // can reach a freed pointer, and it reads id_, which is a member.
    done_(id_);
    delete this;
  }

 private:
  // Call only when no write is in flight. StartWrite gets a bare pointer, so current_ keeps the
  // response alive until OnWriteDone releases it.
  const Response* Take(std::shared_ptr<const Response> r) {  // under mu_
    in_flight_ = true;
    current_ = std::move(r);
    if (on_write_) on_write_(this, true);
    return current_.get();
  }

  std::string id_;
  std::function<void(const void*, bool)> on_write_;
  std::function<void(const std::string&)> done_;
  std::mutex mu_;
  bool in_flight_ = false;
  bool closing_ = false;
  std::optional<grpc::Status> end_;
  std::shared_ptr<const Response> current_, pending_;
};

// mu_ guards the dirty and stopped flags, the last I/O event and the stream map. Storage is read
// and responses are built without it, so events and new clients do not wait for a slow read.
class Service final : public StorageInfoService {
 public:
  explicit Service(StorageInfoOptions o) : o_(std::move(o)) {
    // Pushes run on the shared timer's workers when an event pokes them.
    pusher_.Start({.name = "storage info push", .logger = o_.log}, [this](const pellix::Context&) { Push(); });
  }
  ~Service() override { Stop(); }

  void Subscribe(const std::shared_ptr<Service>& self) {
    std::weak_ptr<Service> weak = self;
    auto add = [&]<typename T>(ps::Event<T> ev) {
      // The service owns its subscribers through subs_, so a strong pointer in the callback would
      // form a cycle and keep the service alive for good. With the weak one, an event that arrives
      // after the service has gone does nothing.
      auto sub = subscriber::New<T>([weak](const T& e) {
        if (auto s = weak.lock()) s->Notify(e);
      });
      o_.storage->EventObservable(ev)->Register(sub);
      subs_.push_back(sub);
    };
    namespace e = ps::events;
    add(e::kPoolAdded);
    add(e::kPoolUpdated);
    add(e::kPoolRemoved);
    add(e::kPoolStatusChanged);
    add(e::kPoolUsageChanged);
    add(e::kPoolIOStatUpdated);
    add(e::kCacheAdded);
    add(e::kCacheUpdated);
    add(e::kCacheRemoved);
    add(e::kExpansionConnected);
    add(e::kExpansionDisconnected);
    add(e::kExpansionStatusChanged);
  }

  template <typename T>
  void Notify(const T& e) {
    std::lock_guard lock(mu_);
    dirty_ = true;
    // Speeds go out only when the latest event before the push was an I/O one. If a pool's usage
    // changes after an I/O event and before the push, the picture carries no speeds.
    if constexpr (std::is_same_v<T, ps::PoolIOStatUpdatedEvent>) {
      io_ = e;
    } else {
      io_.reset();
    }
    pusher_.Poke();
  }

  grpc::ServerWriteReactor<Response>* StorageInfo(grpc::CallbackServerContext*, const v1::StorageInfoRequest*) override {
    const auto id = tvorm::ToString(tvorm::NewUuid());
    o_.log->Info("grpc-stream: [StorageInfo] client {} connected", id);
    // The callback holds a bare pointer to the service, so the service has to outlive its streams.
    // The stream is not freed here; it deletes itself in OnDone.
    auto* s = new Stream(id, o_.on_write, [this](const std::string& gone) { Forget(gone); });
    {
      std::lock_guard lock(mu_);
      streams_[id] = s;
    }
    // The framework's registry holds the stream without owning it: the stream ends itself.
    if (o_.server) o_.server->RegisterClient(id, std::shared_ptr<void>(std::shared_ptr<void>(), s));
    auto storage = o_.storage->GetStorage();
    if (!storage) {
      o_.log->Error("grpc-stream: [StorageInfo] failed to get storage: {}", storage.error().message());
      // The client sees the read error as the status of its call. The reactor is returned all the
      // same, because gRPC needs it to carry out the finish.
      s->Fail(grpc::Status(grpc::StatusCode::UNKNOWN, storage.error().message()));
      return s;
    }
    // No I/O event belongs to this first picture, so its pools have no speeds set.
    s->Offer(std::make_shared<const Response>(BuildStorageInfo(*storage, o_.provision, std::nullopt, *o_.log)));
    return s;
  }

  void Stop() override {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    // Called with the lock released, because a push that is under way may need that lock to
    // finish.
    pusher_.Stop();
  }

 private:
  void Forget(const std::string& id) {
    {
      std::lock_guard lock(mu_);
      streams_.erase(id);
    }
    if (o_.server) o_.server->UnregisterClient(id);
    o_.log->Info("grpc-stream: [StorageInfo] client {} disconnected", id);
  }

  // One storage read per burst: events that come while a push is built are folded into
  // the next one (a poke during a run asks for one more run).
  void Push() {
    std::optional<ps::PoolIOStatUpdatedEvent> io;
    {
      std::unique_lock lock(mu_);
      // The ticker may run with nothing new to send; the flag turns such a run into a no-op.
      if (stopped_ || !dirty_) return;
      // Cleared before the storage is read, so an event that arrives during the read sets it again
      // and the next run picks it up. Cleared afterwards, that event would be lost. When the read
      // fails nothing is sent until another event comes.
      dirty_ = false;
      io = std::exchange(io_, std::nullopt);
    }
    auto storage = o_.storage->GetStorage();
    if (!storage) {
      o_.log->Error("grpc-stream: [StorageInfo] failed to get storage: {}", storage.error().message());
      return;
    }
    auto r = std::make_shared<const Response>(BuildStorageInfo(*storage, o_.provision, io, *o_.log));
    // Held over the whole loop: a stream that ends meanwhile waits in Forget for this lock, so
    // none of the pointers is freed while it is being used. All streams share the one response,
    // which is never changed after it is built.
    std::lock_guard lock(mu_);
    for (auto& [id, s] : streams_) {
      o_.log->Debug("grpc-stream: [StorageInfo] pushing storage info to client");
      s->Offer(r);
    }
  }

  StorageInfoOptions o_;
  std::mutex mu_;
  bool dirty_ = false;
  bool stopped_ = false;
  std::optional<ps::PoolIOStatUpdatedEvent> io_;
  std::map<std::string, Stream*> streams_;  // alive until their OnDone, which forgets them first
  std::vector<std::shared_ptr<void>> subs_;
  pellix::executor::Ticker pusher_;  // last: stopped first
};

}  // namespace

// The reasons count only for "atRisk". Two or more give MULTIPLE_RISKS without being looked up, a
// single known one gives its own status, and a single unknown one or none gives UNSPECIFIED. Any
// other state is looked up by its word alone.
v1::DiskStatus DiskStatusOf(const std::string& state, const std::vector<std::string>& risk_reasons) {
  static const std::map<std::string, v1::DiskStatus> kStates = {
      {"empty", v1::DISK_STATUS_EMPTY_SLOT},
      {"scanning", v1::DISK_STATUS_PROBING},
      {"failed", v1::DISK_STATUS_BROKEN},
      {"optimal", v1::DISK_STATUS_OPTIMAL},
      {"processing", v1::DISK_STATUS_OPTIMAL},
      {"foreign", v1::DISK_STATUS_FOREIGN},
      {"awaitingExpansion", v1::DISK_STATUS_AWAITING_EXPANSION},
      {"expanding", v1::DISK_STATUS_EXPANDING},
      {"initializing", v1::DISK_STATUS_INITIALIZING},
      {"repairing", v1::DISK_STATUS_REPAIRING},
      {"converting", v1::DISK_STATUS_CONVERTING},
      {"erasing", v1::DISK_STATUS_ERASING},
      {"replacing", v1::DISK_STATUS_REPLACING},
      {"syncing", v1::DISK_STATUS_SYNCING},
      {"offline", v1::DISK_STATUS_OFFLINE},
      {"unusable", v1::DISK_STATUS_UNUSABLE}};
  static const std::map<std::string, v1::DiskStatus> kRisks = {
      {"DISK_RISK_REASON_SMART_CHECK_FAILED", v1::DISK_STATUS_SMART_CHECK_FAILED},
      {"DISK_RISK_REASON_TOO_MANY_READ_ERRORS", v1::DISK_STATUS_TOO_MANY_READ_ERRORS},
      {"DISK_RISK_REASON_TOO_MANY_BAD_SECTORS", v1::DISK_STATUS_TOO_MANY_BAD_SECTORS},
      {"DISK_RISK_REASON_TOO_SHORT_LIFE_SPAN", v1::DISK_STATUS_TOO_SHORT_LIFE_SPAN},
      {"DISK_RISK_REASON_TOO_MANY_UNCORRECTABLE_SECTORS", v1::DISK_STATUS_TOO_MANY_UNCORRECTABLE_SECTORS},
      {"DISK_RISK_REASON_SMART_QUERY_FAILED", v1::DISK_STATUS_SMART_QUERY_FAILED}};
  if (state == "atRisk") {
    if (risk_reasons.size() >= 2) return v1::DISK_STATUS_MULTIPLE_RISKS;
    if (risk_reasons.size() == 1)
      if (auto it = kRisks.find(risk_reasons[0]); it != kRisks.end()) return it->second;
    return v1::DISK_STATUS_UNSPECIFIED;
  }
  auto it = kStates.find(state);
  return it == kStates.end() ? v1::DISK_STATUS_UNSPECIFIED : it->second;
}

// Works in passes, because pools list their disks while disks need facts of their groups: first
// the disk numbers are collected by pool and group, then the pools are written and their groups
// indexed, then disks, expansions and cache slots. The indexes point into storage, which must not
// change during the call. provision may be empty.
v1::StorageInfoResponse BuildStorageInfo(const ps::Storage& storage,
                                         const std::function<multipool::ProvisionState(const std::string&)>& provision,
                                         const std::optional<ps::PoolIOStatUpdatedEvent>& io,
                                         const pellix::logger::Logger& log) {
  v1::StorageInfoResponse out;
  Members by_pool, by_group, by_meta;
  std::map<std::string, std::uint32_t> enclosure_of;
  auto note = [&](const ps::Disk& d, std::uint32_t n) {
    if (!d.pool_id.empty()) by_pool[d.pool_id].push_back(n);
    if (!d.raid_group_id.empty()) by_group[d.raid_group_id].push_back(n);
    if (!d.metadata_group_id.empty()) by_meta[d.metadata_group_id].push_back(n);
  };
  // An id that is no number is passed over in silence here; the later pass over the same disks
  // logs it.
  for (const auto& d : storage.disks)
    if (auto n = Number(d.slot_id)) note(d, *n);
  for (const auto& e : storage.expansions)
    for (const auto& d : e.disks) {
      auto n = ExpansionSlot(d.slot_id);
      if (!n) {
        log.Error("grpc-stream: [StorageInfo] failed to parse expansion slot id: {}", n.error().message());
        continue;
      }
      note(d, *n);
      // Only expansion disks set this, so a pool with none of them gets no enclosure index. For a
      // pool spread over several expansions, the last disk visited decides.
      if (!d.pool_id.empty()) enclosure_of[d.pool_id] = e.index;
    }
  std::map<std::string, std::uint32_t> pool_numbers;
  std::map<std::string, const ps::RaidGroup*> groups, cache_groups, metas;
  for (const auto& p : storage.pools) {
    auto* pool = out.add_pools();
    pool->set_id(p.id);
    pool->set_number(static_cast<std::uint32_t>(p.number));
    pool->set_preferred_level(Level(p.prefer_level));
    pool->set_status(Status(p.status));
    pool->set_type(Type(p.type));
    pool->set_used_bytes(p.usage);
    pool->set_total_bytes(p.capacity);
    pool->set_active_raid_group_id(p.active_raid_group_id);
    for (const auto& g : p.raid_groups) {
      FillGroup(*pool->add_raid_groups(), g, by_group);
      groups[g.id] = &g;
      if (g.is_ssd_cache) cache_groups[g.id] = &g;
    }
    // Without a provision callback the state is unknown, which becomes UNSPECIFIED.
    pool->set_initialization_status(
        Initialization(provision ? provision(p.id) : multipool::ProvisionState::kUnknown));
    for (const auto& g : p.metadata_groups) {
      FillGroup(*pool->add_metadata_groups(), g, by_meta);
      metas[g.id] = &g;
    }
    if (auto it = enclosure_of.find(p.id); it != enclosure_of.end()) pool->set_enclosure_index(it->second);
    if (auto it = by_pool.find(p.id); it != by_pool.end())
      for (auto n : it->second) pool->add_disk_ids(n);
    // The event describes one pool, so the other pools keep their speeds unset. Converting a
    // negative double to an unsigned integer is undefined, hence the floor at 0; fractions are
    // cut, so 12.9 becomes 12.
    if (io && io->pool_id == p.id) {
      pool->set_read_speed_kilobytes_per_second(static_cast<std::uint64_t>(std::max(0.0, io->io_stat.read_kbps)));
      pool->set_write_speed_kilobytes_per_second(static_cast<std::uint64_t>(std::max(0.0, io->io_stat.write_kbps)));
    }
    // Cache slots refer to pools by number while storage names them by id, so this has to be
    // complete before the slots are written.
    pool_numbers[p.id] = static_cast<std::uint32_t>(p.number);
  }
  auto fill_disk = [&](v1::Disk& out_disk, const ps::Disk& d, std::uint32_t n, std::uint32_t enclosure) {
    out_disk.set_slot_id(n);
    out_disk.set_status(DiskStatusOf(d.state, d.risk_reasons));
    out_disk.set_enclosure_index(enclosure);
    out_disk.set_is_global_hot_spare(d.is_global_hot_spare);
    const ps::RaidGroup* g = nullptr;
    // The data group comes first; the metadata group is consulted only when the disk's raid group
    // id is not found.
    if (auto it = groups.find(d.raid_group_id); it != groups.end()) {
      g = it->second;
    } else if (auto m = metas.find(d.metadata_group_id); m != metas.end()) {
      g = m->second;
    }
    if (g && g->estimate != 0) out_disk.set_action_complete_estimate_seconds(static_cast<std::uint64_t>(g->estimate));
    // A grouped disk counts with the size its group recommends: a 4 TB disk in a group that
    // recommends 2 TB reports 2 TB. With no group, or a recommendation of 0, it reports its own
    // size.
    out_disk.set_used_size_bytes(g && g->recommended_disk_size != 0 ? g->recommended_disk_size : d.size);
  };
  for (const auto& d : storage.disks) {
    auto n = Number(d.slot_id);
    if (!n) {
      log.Error("grpc-stream: [StorageInfo] failed to convert slot id to uint32: invalid slot id {:?}", d.slot_id);
      continue;
    }
    // The entry is added only once the slot id has parsed, so a bad id leaves no blank disk
    // behind. Enclosure 0 stands for the disks outside the expansions.
    fill_disk(*out.add_disks(), d, *n, 0);
  }
  // Both entries are always sent, in order, and an expansion that is not connected is one without
  // is_present. The pointers stay valid after the second add, because protobuf allocates the
  // messages of a repeated field separately.
  v1::Expansion* expansions[2];
  for (std::uint32_t i = 1; i <= 2; ++i) {
    expansions[i - 1] = out.add_expansions();
    expansions[i - 1]->set_index(i);
  }
  for (const auto& e : storage.expansions) {
    // The index selects one of the two entries, so any other value would reach outside the array.
    if (e.index != 1 && e.index != 2) {
      log.Error("grpc-stream: [StorageInfo] invalid expansion index: {}", e.index);
      continue;
    }
    auto* x = expansions[e.index - 1];
    x->set_is_present(true);
    for (const auto& d : e.disks) {
      auto n = ExpansionSlot(d.slot_id);
      if (!n) {
        log.Error("grpc-stream: [StorageInfo] failed to parse expansion slot id: {}", n.error().message());
        continue;
      }
      fill_disk(*x->add_disks(), d, *n, e.index);
    }
  }
  log.Debug("grpc-stream: [StorageInfo] expansions: {}", out.expansions_size());
  for (const auto& c : storage.cache_slots) {
    // Added before the id is parsed, unlike the disks: a slot with a bad id stays as a blank
    // entry, so the response has as many cache slots as the storage lists.
    auto* slot = out.add_cache_slots();
    auto n = Number(c.slot_id);
    if (!n) continue;
    slot->set_slot_id(*n);
    slot->set_status(DiskStatusOf(c.state, c.risk_reasons));
    // A slot that lists several pools reports its full size. One with a single pool takes the size
    // recommended by its SSD cache group, if that group is known and the value is not 0. Pool ids
    // without a known number are left out: with only "a" known as pool 1, {"a", "x"} gives just 1.
    if (!c.pool_ids.empty()) {
      for (const auto& id : c.pool_ids)
        if (auto it = pool_numbers.find(id); it != pool_numbers.end()) slot->add_pool_ids(it->second);
      slot->set_used_size_bytes(c.size);
    } else {
      if (auto it = pool_numbers.find(c.pool_id); it != pool_numbers.end()) slot->add_pool_ids(it->second);
      auto g = cache_groups.find(c.raid_group_id);
      slot->set_used_size_bytes(g != cache_groups.end() && g->second->recommended_disk_size != 0
                                    ? g->second->recommended_disk_size
                                    : c.size);
    }
  }
  return out;
}

std::shared_ptr<StorageInfoService> NewStorageInfo(StorageInfoOptions options) {
  pellix::MustHave(options.Check());
  auto s = std::make_shared<Service>(std::move(options));
  // Cannot be done in the constructor, since the subscribers need a weak pointer and that exists
  // only once a shared pointer owns the service.
  s->Subscribe(s);
  return s;
}

}  // namespace tavix::grpcsvc
