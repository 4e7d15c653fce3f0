/*
 * Serves framed protobuf requests on a Unix socket and lets control commands delay, distort or
 * drop the replies. The accept thread gives each connection a reader thread, which cuts the stream
 * into frames and puts them on one shared queue. A fixed set of workers takes jobs from that
 * queue, so replies on one connection can leave in another order than their requests came. A
 * worker decodes the request, applies at most one armed fault, calls the service, journals the
 * outcome and writes the reply under the connection's write lock. Stop ends the threads in the
 * direction of the data: acceptor, readers, workers.
 */
#include "sim/configsvc/module.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include <boost/json/serialize.hpp>

#include "sim/configsvc/json.h"
#include "sim/core/socket.h"

namespace tavsim::configsvc {

namespace codec = tavix::drive_config::codec;
using boost::json::object;

namespace {
constexpr std::size_t kJournalKept = 100000;
}  // namespace

void Module::AddOptions(CLI::App& app) {
  app.add_option("--configsvc-socket", socket_, "configuration service socket (default <dir>/configsvc.sock)");
  app.add_option("--configsvc-workers", workers_count_, "requests the configuration service carries out at once")
      ->check(CLI::Range(1, 256))
      ->capture_default_str();
  app.add_option("--configsvc-samba-conf", samba_conf_,
                 "smb.conf of a running smbd: accounts, groups and shares are made with the real tools against it "
                 "(shares as include files beside it, listed in its shares.conf); unset records them only");
  app.add_option("--configsvc-mount-ns", mount_ns_,
                 "mount namespace (e.g. /proc/<pid>/ns/mnt) in which the real tools run, where the smbd and its "
                 "accounts are; unset: this process's own");
  app.add_option("--configsvc-rsyncd-conf", rsyncd_conf_,
                 "configuration file of a running rsync daemon: the daemon's rsync configuration and accounts are "
                 "served through it (secrets beside it); unset records them only");
  app.add_option("--configsvc-rsync-gate", rsync_gate_,
                 "address:port where rsync clients reach the rsync daemon through the sign-in gate, which slows "
                 "wrong passwords per client address (with --configsvc-rsync-upstream)");
  app.add_option("--configsvc-rsync-upstream", rsync_upstream_, "address:port of the rsync daemon behind the gate");
}

pellix::Status Module::Start() {
  // Held for the whole start, so that a Stop or a second Start from another thread waits instead
  // of seeing half of it.
  std::lock_guard lock(run_mu_);
  if (running_) return pellix::Failf("configsvc is running");
  if (socket_.empty()) socket_ = host_.SocketPath(Name());
  if (!samba_conf_.empty()) {
    service_.UseRealSamba(samba_conf_, mount_ns_);
    PX_TRY(WriteSambaFacts());
  }
  if (!rsyncd_conf_.empty()) service_.UseRealRsync(rsyncd_conf_);
  // Accounts and shares are put in place before the socket is opened, so no client meets a service
  // that is still being prepared.
  PX_TRY(service_.EnsureConsoleAccounts());
  PX_TRY(service_.WriteAccountFiles());
  PX_TRY(service_.ReapplyShares());
  // Comparing the two empty() results is true when exactly one of the options is given.
  if (rsync_gate_.empty() != rsync_upstream_.empty()) {
    return pellix::Failf("configsvc: --configsvc-rsync-gate and --configsvc-rsync-upstream go together");
  }
  if (!rsync_gate_.empty()) {
    gate_ = std::make_unique<RsyncGate>(rsync_gate_, rsync_upstream_, host_.log());
    PX_TRY(gate_->Start());
  }
  // The real server's domain SID is asked once, now, before anyone connects: the
  // daemon's start asks for it first thing and waited for the tool otherwise.
  service_.LoadMachineSid();
  PX_ASSIGN_OR_RETURN(listener_, core::ListenUnix(socket_));
  // The workers exist before the acceptor, so the first request read already has a thread to take
  // it.
  for (int i = 0; i < workers_count_; ++i) workers_.emplace_back([this](std::stop_token st) { WorkLoop(st); });
  acceptor_ = std::jthread([this] { AcceptLoop(); });
  running_ = true;
  return pellix::Ok();
}

pellix::Status Module::WriteSambaFacts() {
  // The tools' smbstatus and smbcontrol run against this server (see sim/tools).
  const std::string path = host_.paths().dir + "/samba.json";
  // Written beside the target and renamed over it, so a tool that reads samba.json at any moment
  // gets the old or the new text whole.
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << boost::json::serialize(object{{"conf", samba_conf_}, {"mountNs", mount_ns_}});
    // The flush brings a write error out here, where it can be reported, instead of in the
    // destructor. A file that did not open fails this test too.
    if (!out.flush()) return pellix::Failf("write {}", tmp);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) return pellix::Failf("rename {}: {}", tmp, std::strerror(errno));
  return pellix::Ok();
}

void Module::Stop() {
  std::lock_guard lock(run_mu_);
  if (!running_) return;
  ::shutdown(listener_.get(), SHUT_RDWR);
  // The shutdown above makes the blocked accept fail, which ends AcceptLoop. The descriptor is
  // closed only after the join, as its number could otherwise be reused while the loop still calls
  // accept on it.
  acceptor_.join();
  listener_.Reset();
  ::unlink(socket_.c_str());
  std::list<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard conns_lock(conns_mu_);
    // Only the acceptor adds connections and it has ended, so the list taken here is complete.
    conns.swap(conns_);
  }
  for (auto& c : conns) ::shutdown(c->fd.get(), SHUT_RDWR);
  // The shutdown ends each reader's blocked read. Once the readers are joined nothing adds to the
  // queue any more, which is why the workers are stopped after them.
  for (auto& c : conns) c->reader.join();
  for (auto& w : workers_) w.request_stop();
  queue_cv_.notify_all();
  // Destroying the threads joins them. Workers carry out what is still queued before they leave,
  // except that a delay fault is cut short and its request gets no reply.
  workers_.clear();
  // Comes after the workers, because a destruction carried out by a late request would start the
  // freeing thread again.
  service_.freeing().Stop();
  if (gate_) {
    gate_->Stop();
    gate_.reset();
  }
  {
    std::lock_guard queue_lock(queue_mu_);
    queue_.clear();
  }
  running_ = false;
}

void Module::AcceptLoop() {
  for (;;) {
    auto fd = core::Accept(listener_.get());
    if (!fd) return;
    // Shared by the list, the reader and each queued job, so the descriptor stays open until the
    // last job of an ended connection is through.
    auto conn = std::make_shared<Conn>();
    conn->fd = std::move(*fd);
    ++accepted_;
    std::lock_guard lock(conns_mu_);
    // Ended connections are joined and dropped here.
    for (auto it = conns_.begin(); it != conns_.end();) {
      // The sweep runs only when a new connection arrives; until then an ended one stays in the
      // list. done is set at the very end of Serve, so the join here does not wait long.
      if ((*it)->done) {
        (*it)->reader.join();
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
    // The thread is assigned before the connection enters the list, so whoever finds it there can
    // join it.
    conn->reader = std::jthread([this, conn] { Serve(conn); });
    conns_.push_back(conn);
  }
}

void Module::Serve(const std::shared_ptr<Conn>& conn) {
  // An exception that left this function would end the whole process, so it costs only this
  // connection.
  try {
    codec::Stream stream;
    std::string buf(64 * 1024, '\0');
    std::uint64_t arrival = 0;
    for (;;) {
      ssize_t n = ::read(conn->fd.get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      stream.Append(std::string_view(buf.data(), static_cast<std::size_t>(n)));
      // One read may hold several frames or part of one. With two and a half frames in the buffer,
      // two jobs are queued and the stream keeps the rest for the next read.
      for (std::string frame = stream.Slice(); !frame.empty(); frame = stream.Slice()) {
        // arrival counts from 1 on each connection; Sent compares these numbers to see whether a
        // reply overtook another.
        Job job{conn, codec::Packet(), ++arrival};
        job.packet.Set(frame);
        ++requests_;
        {
          std::lock_guard lock(queue_mu_);
          queue_.push_back(std::move(job));
        }
        queue_cv_.notify_one();
      }
      if (stream.Malformed()) {
        host_.log()->Warn("configsvc: a frame that cannot be read; closing the connection");
        break;
      }
    }
  } catch (const std::exception& e) {
    host_.log()->Error("configsvc connection: {}", e.what());
  }
  ::shutdown(conn->fd.get(), SHUT_RDWR);
  // Must stay the last step, since AcceptLoop may join and drop the connection as soon as it sees
  // it.
  conn->done = true;
}

void Module::WorkLoop(std::stop_token stop) {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(queue_mu_);
      // Returns false only when a stop is requested and the queue is empty, so jobs already queued
      // are still taken after the request.
      if (!queue_cv_.wait(lock, stop, [&] { return !queue_.empty(); })) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      Process(job, stop);
    } catch (const std::exception& e) {
      host_.log()->Error("configsvc request: {}", e.what());
    }
  }
}

std::optional<Module::Fault> Module::TakeFault(const std::string& op) {
  std::lock_guard lock(faults_mu_);
  // Faults are tried in the order they were armed, so an earlier one for "*" is used before a
  // later one for the exact operation.
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->op != "*" && it->op != op) continue;
    Fault f = *it;
    // A count of 2 goes to 1 and stays, then to 0 and is erased. A fault armed with 0 fails the
    // first test and stays until cleared. The copy is made before this, as erasing destroys the
    // element.
    if (it->remaining > 0 && --it->remaining == 0) faults_.erase(it);
    return f;
  }
  return std::nullopt;
}

void Module::Process(Job& job, std::stop_token stop) {
  v1::Request request;
  v1::Reply reply;
  object entry;
  const bool decoded = job.packet.Validate() && request.ParseFromString(job.packet.msg());
  const std::string op = decoded ? v1::Op_Name(request.op()) : "";
  // The name is empty when the request did not decode or its number is not in the schema; the
  // journal then gets the number.
  entry["op"] = op.empty() ? boost::json::value(static_cast<int>(request.op())) : boost::json::value(op);
  // The request's member as it came (fields at their zero value are not on the wire
  // and do not show); "member" is absent when the request carries none.
  const auto* member = decoded ? request.GetReflection()->GetOneofFieldDescriptor(
                                     request, v1::Request::descriptor()->FindOneofByName("msg"))
                               : nullptr;
  if (member != nullptr) entry["member"] = member->name();
  entry["request"] = member != nullptr ? JournalJson(request.GetReflection()->GetMessage(request, member))
                                       : boost::json::value(object());

  // A request that did not decode has an empty op, so only a fault for "*" matches it. The fault
  // is used up here even if the bad-request answer below takes the place of its status.
  std::optional<Fault> fault = TakeFault(op);
  if (fault && fault->delay_ms > 0) {
    // Cut short when the module stops.
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // Nobody notifies this local variable and the predicate is never true, so only the elapsed
    // time or the stop token ends the wait.
    cv.wait_for(lock, stop, std::chrono::milliseconds(fault->delay_ms), [] { return false; });
    if (stop.stop_requested()) return;
  }
  if (fault && fault->drop) {
    entry["fault"] = "drop";
    // Journaled before the connection is shut down, so a client that notices the end can already
    // find the entry.
    Journal(std::move(entry));
    ::shutdown(job.conn->fd.get(), SHUT_RDWR);
    return;
  }
  if (!decoded) {
    reply.set_status_code(v1::STATUS_CODE_BAD_REQUEST);
    entry["error"] = "the request does not decode";
  } else if (fault && fault->status) {
    // The service is not called on this path, so a forced status leaves its state untouched.
    // Delay, padding, batch and split faults still let the request be carried out.
    reply.set_status_code(static_cast<v1::StatusCode>(*fault->status));
    entry["fault"] = "status";
  } else if (auto st = Handle(request, reply); !st) {
    // The handler may have filled part of the reply before it failed; an error reply carries the
    // status alone.
    reply.clear_msg();
    reply.set_status_code(StatusFor(st.error()));
    entry["error"] = st.error().message();
  } else {
    reply.set_status_code(v1::STATUS_CODE_OK);
  }
  const int code = reply.status_code();
  // A fault can force a number the schema has no name for; it is journaled as the number.
  entry["status"] = v1::StatusCode_IsValid(code) ? boost::json::value(v1::StatusCode_Name(reply.status_code()))
                                                 : boost::json::value(code);
  // Journaled before the reply is written, so a caller that has its reply finds the entry in the
  // journal.
  Journal(std::move(entry));
  // The reply takes the id of the request's packet, by which a client can match replies that
  // arrive out of order.
  auto frame = codec::Frame(job.packet.id(), reply.SerializeAsString());
  if (!frame) {
    host_.log()->Error("configsvc reply: {}", frame.error());
    return;
  }
  Write(*job.conn, job.arrival, std::move(*frame), fault);
}

pellix::Status Module::Handle(const v1::Request& request, v1::Reply& reply) {
  // Caught here rather than in WorkLoop so that the client still gets an error reply; there the
  // exception would only be logged.
  try {
    return service_.Handle(request, reply);
  } catch (const std::exception& e) {  // a state record of the wrong shape, edited by hand
    return pellix::Failf("{}", e.what());
  }
}

// Applies the faults that change the bytes: first the length, then the batching, then the split.
// The lock keeps replies of several workers from mixing on the socket and also guards held and
// last_written.
void Module::Write(Conn& conn, std::uint64_t arrival, std::string frame, const std::optional<Fault>& fault) {
  std::lock_guard lock(conn.write_mu);
  const int fd = conn.fd.get();
  if (fault && fault->pad_to > frame.size()) {
    frame.resize(fault->pad_to, '\0');
    // The length is written lowest byte first and counts the whole padded frame: for padTo 300
    // (0x12c) the first two bytes are 0x2c and 0x01. A padTo no larger than the frame changes
    // nothing.
    for (std::size_t i = 0; i < codec::kLengthSize; ++i) frame[i] = static_cast<char>((fault->pad_to >> (8 * i)) & 0xff);
  }
  if (fault && fault->bad_length) {
    // Runs after the padding, so this length wins when both are set. Only the header changes; the
    // number of bytes sent stays the same.
    for (std::size_t i = 0; i < codec::kLengthSize; ++i) frame[i] = static_cast<char>((*fault->bad_length >> (8 * i)) & 0xff);
  }
  if (fault && fault->batch > 1) {
    conn.held.emplace_back(arrival, std::move(frame));
    // Each reply is held by its own use of the fault, so the fault's count must reach the batch
    // size (or be 0) for the write to happen.
    if (conn.held.size() < static_cast<std::size_t>(fault->batch)) return;
    std::string all;
    // Sent newest first in one write. If arrivals 1, 2 and 3 were held in that order, they leave
    // as 3, 2, 1 and Sent counts two as out of order.
    for (auto it = conn.held.rbegin(); it != conn.held.rend(); ++it) {
      Sent(conn, it->first);
      all += it->second;
    }
    conn.held.clear();
    (void)core::WriteAll(fd, all);
    return;
  }
  Sent(conn, arrival);
  if (fault && fault->split_at > 0 && static_cast<std::size_t>(fault->split_at) < frame.size()) {
    auto cut = static_cast<std::size_t>(fault->split_at);
    if (!core::WriteAll(fd, std::string_view(frame).substr(0, cut))) return;
    // A short pause so the two parts reach the reader in separate reads.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    (void)core::WriteAll(fd, std::string_view(frame).substr(cut));
    return;
  }
  (void)core::WriteAll(fd, frame);
}

// The caller holds write_mu. last_written keeps the highest arrival so far, so each reply that
// leaves after a later one is counted once.
void Module::Sent(Conn& conn, std::uint64_t arrival) {
  if (arrival < conn.last_written) ++out_of_order_;
  conn.last_written = std::max(conn.last_written, arrival);
}

void Module::Journal(object entry) {
  std::lock_guard lock(journal_mu_);
  // Numbered under the lock that also covers the file write, so the lines of the file are in seq
  // order. Clearing the journal does not restart the numbers.
  entry["seq"] = ++journal_seq_;
  if (!journal_file_.is_open()) journal_file_.open(host_.paths().dir + "/configsvc.journal", std::ios::app);
  // std::endl flushes each entry, so the file can be followed while the module runs.
  journal_file_ << boost::json::serialize(entry) << std::endl;
  // The control API keeps the latest entries; the file keeps them all.
  if (journal_.size() >= kJournalKept) journal_.erase(journal_.begin());
  journal_.push_back(std::move(entry));
}

// The handlers keep a pointer to this module, so it must outlive the commands. They run beside the
// workers and take the lock of the list they touch.
void Module::RegisterCommands(core::Commands& commands) {
  commands.Add("configsvc.fault",
               "{op?, status?, delayMs?, drop?, splitAt?, batch?, badLength?, padTo?, count?}: a fault for the next count requests "
               "(default 1; 0 = until cleared) of op (default any)",
               [this](const object& req) -> pellix::Result<object> {
                 Fault f;
                 PX_ASSIGN_OR_RETURN(f.op, core::GetString(req, "op", "*"));
                 if (f.op != "*") {
                   v1::Op op;
                   if (!v1::Op_Parse(f.op, &op)) return pellix::Failf("unknown operation {}", f.op);
                 }
                 PX_ASSIGN_OR_RETURN(std::int64_t status, core::GetInt(req, "status", 0));
                 PX_ASSIGN_OR_RETURN(std::int64_t delay, core::GetInt(req, "delayMs", 0));
                 PX_ASSIGN_OR_RETURN(f.drop, core::GetBool(req, "drop", false));
                 PX_ASSIGN_OR_RETURN(std::int64_t split, core::GetInt(req, "splitAt", 0));
                 PX_ASSIGN_OR_RETURN(std::int64_t batch, core::GetInt(req, "batch", 0));
                 PX_ASSIGN_OR_RETURN(std::int64_t count, core::GetInt(req, "count", 1));
                 PX_ASSIGN_OR_RETURN(std::int64_t bad_length, core::GetInt(req, "badLength", -1));
                 if (bad_length > 0xffffffffLL) return pellix::Failf("badLength must fit 32 bits");
                 // Negative values, the default -1 among them, leave the length alone, while 0 is
                 // a length that can be forced.
                 if (bad_length >= 0) f.bad_length = static_cast<std::uint32_t>(bad_length);
                 PX_ASSIGN_OR_RETURN(std::int64_t pad_to, core::GetInt(req, "padTo", 0));
                 if (pad_to < 0 || pad_to > 0xffffffffLL) return pellix::Failf("padTo must fit 32 bits");
                 f.pad_to = static_cast<std::uint32_t>(pad_to);
                 // All values are checked before the fault is stored, so a refused command arms
                 // nothing.
                 if (status < 0 || status > 999 || delay < 0 || delay > 600000 || split < 0 || batch < 0 ||
                     batch > 4096 || count < 0) {
                   return pellix::Failf("fault values out of range");
                 }
                 // Tested by presence because 0 can be forced too; taking the default 0 would turn
                 // a plain delay into a status fault.
                 if (req.contains("status")) f.status = static_cast<int>(status);
                 f.delay_ms = static_cast<int>(delay);
                 f.split_at = static_cast<int>(split);
                 f.batch = static_cast<int>(batch);
                 f.remaining = static_cast<int>(count);
                 std::lock_guard lock(faults_mu_);
                 faults_.push_back(f);
                 return object{};
               });
  commands.Add("configsvc.fault.clear", "removes every fault", [this](const object&) -> pellix::Result<object> {
    std::lock_guard lock(faults_mu_);
    faults_.clear();
    return object{};
  });
  commands.Add("configsvc.journal", "{op?}: the requests served so far (secrets redacted)",
               [this](const object& req) -> pellix::Result<object> {
                 PX_ASSIGN_OR_RETURN(std::string op, core::GetString(req, "op", ""));
                 std::lock_guard lock(journal_mu_);
                 boost::json::array entries;
                 for (const auto& e : journal_) {
                   // An entry whose op is a bare number is not a string and so matches no filter.
                   if (op.empty() || e.as_object().at("op") == op.c_str()) entries.push_back(e);
                 }
                 return object{{"entries", std::move(entries)}};
               });
  commands.Add("configsvc.journal.clear", "forgets the requests served so far", [this](const object&) -> pellix::Result<object> {
    std::lock_guard lock(journal_mu_);
    journal_.clear();
    return object{};
  });
  commands.Add("configsvc.freeing",
               "{hold?}: holds (true) or resumes (false) the freeing of datasets destroyed on ZFS pools; the "
               "datasets destroyed and freed so far",
               [this](const object& req) -> pellix::Result<object> {
                 DatasetFreeing::Figures f = service_.freeing().Get();
                 if (req.contains("hold")) {
                   PX_ASSIGN_OR_RETURN(bool hold, core::GetBool(req, "hold", false));
                   f = service_.freeing().Hold(hold);
                 }
                 return object{{"held", f.held}, {"destroyed", f.destroyed}, {"freed", f.freed}};
               });
  commands.Add("configsvc.stats", "connections accepted, requests read, replies written out of order",
               [this](const object&) -> pellix::Result<object> {
                 return object{{"connections", accepted_.load()},
                               {"requests", requests_.load()},
                               {"outOfOrder", out_of_order_.load()}};
               });
  commands.Add("configsvc.account",
               "{username, password?}: makes the system and SMB account a console brings with it (such as the "
               "daemon's service account \"tavix-drive-admin\"), as a user addition with SMB access would; an "
               "account that exists keeps what it has but takes the password when one is given",
               [this](const object& req) -> pellix::Result<object> {
                 PX_ASSIGN_OR_RETURN(std::string name, core::GetString(req, "username"));
                 PX_ASSIGN_OR_RETURN(std::string password, core::GetString(req, "password", ""));
                 v1::Request request;
                 request.set_op(v1::OP_LINUX_USERADD);
                 auto* add = request.mutable_user_add();
                 add->set_username(name);
                 add->set_password(password);
                 add->set_with_samba_access(true);
                 v1::Reply reply;
                 if (auto st = service_.Handle(request, reply); !st) {
                   // A conflict means the account exists, which is no error here: a given password
                   // is set by a second request and the answer is made = false. Other errors are
                   // passed on.
                   if (!pellix::Is(st.error(), kConflict)) return pellix::Fail(st.error());
                   if (!password.empty()) {
                     v1::Request set;
                     set.set_op(v1::OP_LINUX_USERPASSWD);
                     set.mutable_user_passwd()->set_username(name);
                     set.mutable_user_passwd()->set_password(password);
                     v1::Reply ignored;
                     PX_TRY(service_.Handle(set, ignored));
                   }
                   return object{{"made", false}};
                 }
                 return object{{"made", true}};
               });
  commands.Add("configsvc.set",
               "{key, value}: sets a record of the service's state (\"services\": unit states, "
               "\"nfsConnections\": connected NFS clients)",
               [this](const object& req) -> pellix::Result<object> {
                 PX_ASSIGN_OR_RETURN(std::string key, core::GetString(req, "key"));
                 PX_ASSIGN_OR_RETURN(boost::json::value value, core::GetValue(req, "value"));
                 // The shape of the value is not checked by this command. A record the service
                 // cannot read shows up later as an exception, which Handle turns into an error
                 // reply.
                 PX_TRY(host_.state().SetEntry(kSection, key, std::move(value)));
                 return object{};
               });
}

}  // namespace tavsim::configsvc
