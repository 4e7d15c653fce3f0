// The configuration-service module: serves the service's frame protocol on its socket,
// journals every request, and takes injected faults from the control API.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <fstream>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/array.hpp>

#include "sim/configsvc/rsyncgate.h"
#include "sim/configsvc/service.h"
#include "sim/core/fd.h"
#include "sim/core/host.h"
#include "sim/core/module.h"
#include "tavix-drive-config/internal/codec/codec.h"

namespace tavsim::configsvc {

class Module : public core::Module {
 public:
  explicit Module(core::Host& host) : host_(host), service_(host) {}
  ~Module() override { Stop(); }

  std::string_view Name() const override { return "configsvc"; }
  void AddOptions(CLI::App& app) override;
  void RegisterCommands(core::Commands& commands) override;
  [[nodiscard]] pellix::Status Start() override;
  void Stop() override;

 private:
  struct Conn {
    core::UniqueFd fd;
    std::atomic<bool> done{false};
    std::jthread reader;
    std::mutex write_mu;                 // guards the fields below and the writes
    std::uint64_t last_written = 0;      // arrival number of the latest reply written
    std::vector<std::pair<std::uint64_t, std::string>> held;  // replies held back by a batch fault, by arrival
  };
  // A fault applies to the next requests of its operation (or of any, "*").
  struct Fault {
    std::string op = "*";
    std::optional<int> status;  // answer with this status (and no result) instead of carrying the request out
    int delay_ms = 0;       // wait this long before answering
    bool drop = false;      // read the request, then close the connection without an answer
    int split_at = 0;       // write the reply in two parts split at this byte
    int batch = 0;          // hold replies until this many are ready, then write them newest first in one write
    std::optional<std::uint32_t> bad_length;  // write the reply with this length field instead of its own
    std::uint32_t pad_to = 0;  // pad the reply frame with zeros to this many bytes (the limit does not apply)
    int remaining = 1;      // requests left; 0 = until cleared
  };
  struct Job {
    std::shared_ptr<Conn> conn;
    tavix::drive_config::codec::Packet packet;
    std::uint64_t arrival = 0;
  };

  void AcceptLoop();
  void Serve(const std::shared_ptr<Conn>& conn);
  void WorkLoop(std::stop_token stop);
  void Process(Job& job, std::stop_token stop);
  [[nodiscard]] pellix::Status Handle(const v1::Request& request, v1::Reply& reply);
  std::optional<Fault> TakeFault(const std::string& op);
  void Write(Conn& conn, std::uint64_t arrival, std::string frame, const std::optional<Fault>& fault);
  // Notes that the reply to request number arrival goes out now (conn.write_mu held).
  void Sent(Conn& conn, std::uint64_t arrival);
  void Journal(boost::json::object entry);

  // <dir>/samba.json: the real server's smb.conf and mount namespace, for the tools.
  [[nodiscard]] pellix::Status WriteSambaFacts();

  core::Host& host_;
  Service service_;
  std::string socket_;
  int workers_count_ = 8;
  std::string samba_conf_;  // the real-Samba mode's smb.conf; empty: recorded mode
  std::string mount_ns_;     // where the real tools run; empty: this process's own namespace
  std::string rsyncd_conf_;  // the served rsync daemon configuration; empty: recorded only
  std::string rsync_gate_;      // where clients reach the rsync daemon through the sign-in gate; empty: no gate
  std::string rsync_upstream_;  // where the rsync daemon behind the gate listens
  std::unique_ptr<RsyncGate> gate_;

  std::mutex run_mu_;  // Start and Stop
  bool running_ = false;
  core::UniqueFd listener_;
  std::jthread acceptor_;
  std::mutex conns_mu_;
  std::list<std::shared_ptr<Conn>> conns_;

  std::mutex queue_mu_;
  std::condition_variable_any queue_cv_;
  std::deque<Job> queue_;
  std::vector<std::jthread> workers_;

  std::mutex faults_mu_;
  std::vector<Fault> faults_;

  std::mutex journal_mu_;
  std::ofstream journal_file_;  // <dir>/configsvc.journal, one JSON object per line
  boost::json::array journal_;
  std::uint64_t journal_seq_ = 0;

  std::atomic<std::uint64_t> accepted_{0};
  std::atomic<std::uint64_t> requests_{0};
  std::atomic<std::uint64_t> out_of_order_{0};
};

}  // namespace tavsim::configsvc
