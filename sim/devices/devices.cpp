/*
 * Simulates a fleet of network devices on loopback addresses: each sends UDP beacons, serves an
 * adoption interface over TLS and plays through firmware updates, while a small controller
 * endpoint records what it is sent. Start brings up the shared sockets and threads and must come
 * before Add; Stop takes them down and drops the devices. Requests, threads and fleet calls meet
 * in one State behind the mutex mu. That mutex is not recursive, so Beacon, AnnounceLocked, Find
 * and Record expect it held, while SetUpdate, Fail and ServeAdoptionInterface take it themselves.
 * Fault settings make a device misbehave on demand.
 */
#include "sim/devices/devices.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "brevane/internal/service/http/engine.h"
#include "brevane/pkg/discovery/message.h"
#include "pellix/context.h"
#include "pellix/fileio/fd.h"
#include "pellix/restclient/restclient.h"
#include "pellix/strconv/base64.h"
#include "sim/core/commands.h"

namespace tavsim::devices {
namespace {

namespace json = boost::json;
namespace d = brevane::discovery;
using pellix::fileio::UniqueFd;
using Clock = std::chrono::steady_clock;

// Returns -1 for a character that is no hex digit; callers must test for it before they combine
// two digits.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

pellix::Result<d::HardwareAddr> ParseMac(const std::string& text) {
  d::HardwareAddr mac{};
  auto bad = [&] { return pellix::Fail(pellix::Errorf("{:?} is no hardware address (aa:bb:cc:dd:ee:ff)", text)); };
  // 17 is six pairs of digits and five colons. With the length fixed, the index i * 3 + 1 stays in
  // range for each i.
  if (text.size() != 17) return bad();
  for (std::size_t i = 0; i < 6; ++i) {
    const int hi = HexDigit(text[i * 3]), lo = HexDigit(text[i * 3 + 1]);
    // The last pair has no colon after it: for i = 5 the index would be 17, one past the text, so
    // i < 5 is tested first. A pair "7a" gives 7 * 16 + 10 = 122.
    if (hi < 0 || lo < 0 || (i < 5 && text[i * 3 + 2] != ':')) return bad();
    mac[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return mac;
}

// Turns pairs of hex digits into bytes, "0a20" into the two bytes 10 and 32. An odd length or a
// foreign character gives nullopt, while an empty text gives an empty string, which is a valid
// result.
std::optional<std::string> FromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = HexDigit(hex[i]), lo = HexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

sockaddr_in SockAddr(const std::array<std::uint8_t, 4>& ip, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  // The four bytes are already in network order (127 first), so they are copied as they stand; the
  // port is a host number and needs htons.
  std::memcpy(&sa.sin_addr.s_addr, ip.data(), 4);
  return sa;
}

// Port 0 leaves the choice to the kernel; LocalPort reads the chosen one back. Failure carries the
// system's error text, and the descriptor closes with fd on every return but the last.
pellix::Result<UniqueFd> BindUDP(const std::array<std::uint8_t, 4>& ip, std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return pellix::Fail(pellix::Errorf("udp socket: {}", std::strerror(errno)));
  const int one = 1;
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  sockaddr_in sa = SockAddr(ip, port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    return pellix::Fail(pellix::Errorf("bind udp {}.{}.{}.{}:{}: {}", ip[0], ip[1], ip[2], ip[3], port, std::strerror(errno)));
  }
  return fd;
}

std::uint16_t LocalPort(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  // 0 doubles as the failure value, since a bound socket does not report port 0.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

// A self-made certificate for `ip`, as a device carries: a fresh P-256 key, the host name
// as common name and the address as alternative name, valid ten years.
pellix::Status MakeCertificate(const std::string& cert_path, const std::string& key_path, const std::string& cn,
                               const std::string& ip) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // Frees both objects, on failure paths as well as at the end; OpenSSL's free functions accept
  // null, so it also serves when just one of the two was made.
  auto done = [&] {
    X509_free(x);
    EVP_PKEY_free(key);
  };
  if (key == nullptr || x == nullptr) {
    done();
    return pellix::Failf("device certificate: no key");
  }
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions
  // such as the alternative name below.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), static_cast<long>(std::time(nullptr)));
  // Starts an hour in the past, so that a peer whose clock runs a little behind does not reject
  // the certificate as not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 10L * 365 * 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Issuer equals subject, and the signature below is made with the certificate's own key: this is
  // what makes it self-signed.
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is given as issuer and as subject, in line with its being self-signed.
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  const std::string san = "IP:" + ip;
  if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str())) {
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers the fields and extensions set above; a change
  // after it would invalidate the signature.
  if (X509_sign(x, key, EVP_sha256()) == 0) {
    done();
    return pellix::Failf("device certificate: signing failed");
  }
  // Mode "w" empties an existing file, so a new certificate for the same device replaces the old
  // pair under the same names.
  FILE* c = std::fopen(cert_path.c_str(), "w");
  FILE* k = std::fopen(key_path.c_str(), "w");
  const bool ok = c && k && PEM_write_X509(c, x) == 1 && PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  if (c) std::fclose(c);
  if (k) std::fclose(k);
  done();
  if (!ok) return pellix::Failf("device certificate: cannot write {}", cert_path);
  return pellix::Ok();
}

// The SHA-256 of what went through it.
class Digest {
 public:
  Digest() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Digest() { EVP_MD_CTX_free(ctx_); }
  void Add(std::string_view b) { EVP_DigestUpdate(ctx_, b.data(), b.size()); }
  // Ends the computation: call it once, after the last Add. The result is the raw digest, 32 bytes
  // for SHA-256, not hex or base64.
  std::string Sum() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, md, &n);
    return std::string(reinterpret_cast<char*>(md), n);
  }

 private:
  EVP_MD_CTX* ctx_;
};

// One simulated device. The fleet's map, a running update and any call working on it share
// ownership, so it outlives its removal from the map for as long as one of them still needs it.
struct Device {
  DeviceSpec spec;
  d::HardwareAddr mac{};
  std::array<std::uint8_t, 4> ip{};
  std::string ip_text;
  Clock::time_point started = Clock::now();
  UniqueFd udp;  // beacons and answers go out from the device's own address
  // Its handler holds a bare pointer back to this Device, so the engine must not outlive it.
  std::unique_ptr<brevane::service::http::Engine> engine;
  std::string cert_base;  // <dir>/device-N: its certificate and key files are <base>-cert.pem and <base>-key.pem

  // Guarded by State::mu.
  bool gone = false;
  json::object controller;  // what the adoption request said
  json::array adoption_requests;  // {path, status}
  // 0 means that no fault is set and adoption runs its normal course.
  int adoption_fault = 0;  // the status a refused adoption answers
  bool lie_checksum = false;
  std::optional<std::int64_t> vanish_after;  // bytes; -1: half the image
  json::object update;  // {state, version, bytes, total, percent, sha256, error}
  std::jthread worker;  // the firmware update under way
};

}  // namespace

// Everything the fleet shares among its threads. The threads hold it by shared_ptr, so it stays
// valid while one of them runs.
struct Fleet::State {
  FleetOptions o;
  pellix::logger::LoggerPtr log;

  mutable std::mutex mu;  // guards the fields below and the guarded fields of each device
  std::mutex rekey_mu;    // a device's engine is replaced under it
  std::map<std::string, std::shared_ptr<Device>> devices;
  std::optional<d::Addr> announce_to;
  json::array requests;  // discovery requests heard: {from}
  json::array controller_calls;
  int controller_status = 200;
  // Taken by each device that is added and not reset by Stop, so a later Start goes on with fresh
  // addresses.
  int next_index = 1;
  std::uint16_t adoption_port = 0;

  UniqueFd held_port;  // keeps the adoption port of 127.0.1.1 the fleet's while devices come and go
  UniqueFd discovery;  // hears discovery requests
  UniqueFd wake;       // eventfd: ends the listener's wait
  std::jthread listener;
  std::jthread announcer;
  std::condition_variable_any announce_cv;
  bool announce_now = false;
  std::unique_ptr<brevane::service::http::Engine> controller_engine;
  bool running = false;

  // Builds the message from the device's current spec, so a change of firmware or adoption shows
  // in the next one sent. Answers and unprompted announcements carry the same fields and differ in
  // version and command (1 and 0, or 2 and 6). Call it with mu held, as it reads the spec and
  // adoption_port.
  d::Message Beacon(const Device& dev, bool response) const {
    d::Message m;
    m.SetVersion(response ? 1 : 2);
    m.SetCmd(response ? 0 : 6);
    m.SetBytes(d::kTypeMac, std::string_view(reinterpret_cast<const char*>(dev.mac.data()), 6));
    m.SetMacAndIPv4(dev.mac, d::IPv4Mapped(dev.ip[0], dev.ip[1], dev.ip[2], dev.ip[3]));
    m.SetFirmware(dev.spec.firmware);
    m.SetHostName(dev.spec.hostname);
    m.SetPlatform(dev.spec.platform);
    m.SetModel(dev.spec.model);
    m.SetAdopted(dev.spec.adopted);
    m.SetID(fmt::format("{}-{}", dev.spec.model, d::MacString(dev.mac)));
    m.SetPort(adoption_port);
    m.SetUptimeSeconds(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - dev.started).count());
    return m;
  }

  // Sends from the device's own socket, so the receiver sees the device's address as the source. A
  // failure is logged and goes no further: one unreachable target must not end the listener or an
  // announcement round.
  void SendFrom(const Device& dev, const std::string& bytes, const d::Addr& to) const {
    sockaddr_in sa = SockAddr(to.ip, to.port);
    if (::sendto(dev.udp.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
      log->Warn("device {}: send to {}: {}", dev.spec.mac, to.String(), std::strerror(errno));
    }
  }

  // Under mu.
  void AnnounceLocked(const Device& dev) const {
    // Without a target, or for a device that has gone, this quietly does nothing, so callers need
    // not test for either first.
    if (!announce_to || dev.gone) return;
    SendFrom(dev, Beacon(dev, false).Pack(), *announce_to);
  }

  // The listener thread: it sleeps until a datagram or the wake event arrives, and each discovery
  // request draws one answer from each device still present.
  void Listen(const std::stop_token& stop) {
    std::array<pollfd, 2> fds{pollfd{discovery.get(), POLLIN, 0}, pollfd{wake.get(), POLLIN, 0}};
    while (!stop.stop_requested()) {
      // There is no timeout, so a stop request alone would not be noticed here; Stop writes to
      // wake to end the wait.
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        log->Error("devices: discovery poll: {}", std::strerror(errno));
        return;
      }
      // Tested before the socket, so stopping takes precedence over datagrams still queued. The
      // event is left unread, as the loop ends here.
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      char buf[1500];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(discovery.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      d::Addr sender{.port = ntohs(from.sin_port), .valid = true};
      std::memcpy(sender.ip.data(), &from.sin_addr.s_addr, 4);
      auto msg = d::ParseMessage(std::string(buf, static_cast<std::size_t>(n)), sender);
      if (!msg || !msg->IsDiscoveryRequest()) {
        log->Info("devices: ignored a datagram of {} bytes from {}", n, sender.String());
        continue;
      }
      // Taken after receiving and parsing, so that the wait for a datagram does not block the rest
      // of the fleet. It is then held while all devices answer, which keeps the map from changing
      // under the loop.
      std::lock_guard lock(mu);
      requests.push_back(json::object{{"from", sender.String()}});
      for (const auto& [mac, dev] : devices) {
        if (!dev->gone) SendFrom(*dev, Beacon(*dev, true).Pack(), sender);
      }
    }
  }

  // The announcer thread. It holds mu except while it waits, when the condition variable releases
  // it.
  void Announce(const std::stop_token& stop) {
    std::unique_lock lock(mu);
    while (!stop.stop_requested()) {
      // With a positive interval a round goes out when it elapses or when announce_now is set;
      // with zero or less, just on announce_now. In both cases a stop request ends the wait at
      // once.
      if (o.announce_interval.count() > 0) {
        announce_cv.wait_for(lock, stop, o.announce_interval, [&] { return announce_now; });
      } else {
        announce_cv.wait(lock, stop, [&] { return announce_now; });
      }
      if (stop.stop_requested()) break;
      // Cleared under mu before the round, so a request made after it sets the flag anew and gets
      // a round of its own.
      announce_now = false;
      for (const auto& [mac, dev] : devices) AnnounceLocked(*dev);
    }
  }

  // Takes the steps of an adoption in a fixed order: path, body, credentials, protocol, hosts,
  // token, then the set fault, then the adopted state. A test that sets a fault thus sees it only
  // on a request that is otherwise well formed and has the right credentials.
  void ServeAdoption(Device& dev, pellix::http::ResponseWriter& w, pellix::http::Request& r) {
    // Records the request along with its status and then writes the answer. It takes mu, so no
    // caller may hold it; this is why the checks below copy what they need in short locked blocks
    // and answer after them.
    auto answer = [&](int status, std::string body) {
      std::lock_guard lock(mu);
      dev.adoption_requests.push_back(json::object{{"path", r.path}, {"status", status}});
      w.Header().Set("Content-Type", status == 200 ? "application/json" : "text/plain");
      w.WriteHeader(status);
      (void)w.Write(body);
    };
    if (r.method != "POST" || (r.path != "/api/adopt" && r.path != "/api/re-adopt")) return answer(404, "not found");
    auto body = r.ReadAll(64 << 10);
    boost::system::error_code ec;
    // The error_code form makes bad JSON an ordinary 400 and not an exception. A body that could
    // not be read ends in the same answer.
    json::value v = body ? json::parse(*body, ec) : json::value();
    if (!body || ec || !v.is_object()) return answer(400, "invalid body");
    const json::object& req = v.as_object();
    // A field that is missing or is no string reads as empty, so a missing token is refused just
    // like an empty one.
    auto text = [&](std::string_view k) {
      const json::value* f = req.if_contains(k);
      return f && f->is_string() ? std::string(f->as_string()) : std::string();
    };
    const json::value* hosts = req.if_contains("hosts");
    {
      std::lock_guard lock(mu);
      // A device that has gone neither answers nor records the request.
      if (dev.gone) return;
    }
    if (text("username") != dev.spec.username || text("password") != dev.spec.password) {
      return answer(401, "invalid credentials");
    }
    if (text("protocol") != "wss") return answer(400, "unsupported protocol");
    if (!hosts || !hosts->is_array() || hosts->as_array().empty()) return answer(400, "no controller hosts");
    if (text("token").empty()) return answer(400, "no token");
    int fault = 0;
    bool adopted = false;
    {
      std::lock_guard lock(mu);
      fault = dev.adoption_fault;
      adopted = dev.spec.adopted;
    }
    if (fault != 0) return answer(fault, "adoption failed");
    // A device that is already adopted refuses /api/adopt with 409, but /api/re-adopt passes and
    // replaces the controller it had.
    if (adopted && r.path == "/api/adopt") return answer(409, "already adopted");
    {
      std::lock_guard lock(mu);
      dev.spec.adopted = true;
      dev.controller = json::object{{"hosts", *hosts},
                                    {"consoleAppId", text("consoleAppId")},
                                    {"consoleApp", text("consoleApp")},
                                    {"endpoint", r.path}};
      // Sent in the same locked step as the change, so the beacon already carries the adopted
      // flag.
      AnnounceLocked(dev);
    }
    log->Info("device {}: adopted by {}", dev.spec.mac, json::serialize(*hosts));
    answer(200, "{}");
  }

  // Merges the given fields into the update record and leaves the others as they were: {"state",
  // "installing"} keeps bytes and percent. It takes mu, so it must not be called with mu held.
  void SetUpdate(Device& dev, json::object fields) {
    std::lock_guard lock(mu);
    for (auto& [k, v] : fields) dev.update[k] = v;
  }

  // The device's side of a firmware update: fetch, check, install.
  void RunUpdate(const std::stop_token& stop, const std::shared_ptr<Device>& dev, std::string url, std::string version,
                 std::string ca_file) {
    auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
    // Turns a stop request on the worker into a cancelled context, so that Stop need not wait for
    // a long download to finish.
    std::stop_callback on_stop(stop, [c = cancel] { c(); });
    pellix::restclient::Client client({.user_agent = "tavsim-device/" + dev->spec.model,
                                       .timeout = std::chrono::minutes(10),
                                       .ca_file = ca_file,
                                       // A device trusts the console it was adopted by without a CA.
                                       .insecure_skip_verify = ca_file.empty(),
                                       .proxy = ""});
    // Receives the image piece by piece: it hashes and counts each chunk and does not store it, so
    // the size of an image costs no memory.
    struct Sink final : pellix::restclient::Sink {
      State* s;
      Device* dev;
      std::optional<std::int64_t> vanish_after;
      std::int64_t total = -1, bytes = 0;
      int reported = -1;
      std::string checksum;
      Digest digest;
      bool vanished = false;
      pellix::Status Begin(long, const pellix::restclient::Headers& h) override {
        checksum = h.Get("X-SHA256-Checksum");
        const std::string len = h.Get("Content-Length");
        total = len.empty() ? -1 : std::stoll(len);
        // A negative limit becomes half the announced length, 500 for an image of 1000 bytes. With
        // the length unknown it becomes 0, and the first chunk that holds any data sets it off.
        if (vanish_after && *vanish_after < 0) vanish_after = total > 0 ? total / 2 : 0;
        s->SetUpdate(*dev, {{"total", total}});
        return pellix::Ok();
      }
      pellix::Status Write(std::string_view chunk) override {
        // The whole chunk is turned away if it would cross the limit: with a limit of 500 and 400
        // bytes received, a chunk of 200 ends the download and bytes stays at 400. Reaching
        // exactly 500 still passes.
        if (vanish_after && bytes + static_cast<std::int64_t>(chunk.size()) > *vanish_after) {
          vanished = true;
          return pellix::Failf("the device went away");
        }
        digest.Add(chunk);
        bytes += static_cast<std::int64_t>(chunk.size());
        // An unknown or zero total gives 0 percent, which also avoids a division by zero.
        const int percent = total > 0 ? static_cast<int>(bytes * 100 / total) : 0;
        s->SetUpdate(*dev, {{"bytes", bytes}, {"percent", percent}});
        // Logs once per step of ten percent and not per chunk: after a line at 37, 39 stays silent
        // (3 equals 3) and 40 is logged.
        if (percent / 10 != reported / 10) {
          reported = percent;
          s->log->Info("device {}: firmware {}% ({} of {} bytes)", dev->spec.mac, percent, bytes, total);
        }
        return pellix::Ok();
      }
    } sink;
    sink.s = this;
    sink.dev = dev.get();
    {
      std::lock_guard lock(mu);
      // Copied once before the download, so a vanish fault set later does not touch a transfer
      // already running.
      sink.vanish_after = dev->vanish_after;
    }
    pellix::restclient::Request req{.method = "GET", .path = url};
    req.sink = &sink;
    auto resp = client.Do(ctx, std::move(req));
    // Must be tested before the response: the sink's refusal also makes the request fail, and the
    // device would then be reported as a failed download although it has gone.
    if (sink.vanished) {
      log->Info("device {}: vanished in the middle of its update at {} bytes", dev->spec.mac, sink.bytes);
      {
        std::lock_guard lock(mu);
        dev->gone = true;
        dev->update["state"] = "gone";
      }
      // Called after mu is released, since the adoption handlers take mu and could not finish
      // while it is held here.
      if (dev->engine) (void)dev->engine->StopNow(Clock::now() + std::chrono::seconds(5));
      return;
    }
    if (!resp) return Fail(*dev, fmt::format("download failed: {}", resp.error().message()));
    if (!resp->Success()) return Fail(*dev, fmt::format("download failed: status {}: {}", resp->status, resp->body));
    // Only checked when a length was announced; without one, the checksum below is what remains to
    // show a cut-off image.
    if (sink.total >= 0 && sink.bytes != sink.total) {
      return Fail(*dev, fmt::format("download incomplete: {} of {} bytes", sink.bytes, sink.total));
    }
    // The checksum header is compared as base64 text, so the raw digest is encoded first. This
    // ends the digest and must follow the last chunk.
    std::string got = pellix::strconv::EncodeBase64(sink.digest.Sum());
    bool lie = false;
    {
      std::lock_guard lock(mu);
      lie = dev->lie_checksum;
    }
    // Under the checksum fault a made-up digest of SHA-256's length replaces the computed one
    // before it is recorded and compared.
    if (lie) got = pellix::strconv::EncodeBase64(std::string(32, '\0'));
    SetUpdate(*dev, {{"sha256", got}, {"expectedSha256", sink.checksum}});
    if (sink.checksum.empty()) return Fail(*dev, "no checksum came with the image");
    if (got != sink.checksum) return Fail(*dev, "checksum mismatch");
    // Done before the lock below because SetUpdate takes mu itself.
    SetUpdate(*dev, {{"state", "installing"}});
    // Held to the end, so that a listing shows the new firmware and the state "done" together, and
    // the beacon follows with both the new version and an uptime counted from zero.
    std::lock_guard lock(mu);
    dev->spec.firmware = version;
    dev->started = Clock::now();  // the device restarts on its new firmware
    dev->update["state"] = "done";
    log->Info("device {}: firmware {} installed", dev->spec.mac, version);
    AnnounceLocked(*dev);
  }

  // Ends an update as "failed" with the reason. That state also lets Update accept a new attempt.
  // Do not call it with mu held.
  void Fail(Device& dev, const std::string& why) {
    log->Info("device {}: update failed: {}", dev.spec.mac, why);
    SetUpdate(dev, {{"state", "failed"}, {"error", why}});
  }

  // Answers POST /element_adopt with the configured status and all else with 404, and records
  // every call, refused ones too. A body that cannot be read within 64 KiB is recorded as empty.
  void ServeController(pellix::http::ResponseWriter& w, pellix::http::Request& r) {
    auto body = r.ReadAll(64 << 10);
    int status = 404;
    {
      std::lock_guard lock(mu);
      if (r.method == "POST" && r.path == "/element_adopt") status = controller_status;
      controller_calls.push_back(json::object{{"method", r.method}, {"path", r.path}, {"body", body.value_or("")}});
    }
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(status);
    (void)w.Write(status == 200 ? "{}" : "refused");
  }

  // The device as the fleet's callers see it, as a copy that can be used after mu is released.
  // Call it with mu held.
  json::object Record(const Device& dev) const {
    return json::object{{"mac", dev.spec.mac},
                        {"ip", dev.ip_text},
                        {"model", dev.spec.model},
                        {"platform", dev.spec.platform},
                        {"firmware", dev.spec.firmware},
                        {"hostname", dev.spec.hostname},
                        {"adopted", dev.spec.adopted},
                        {"gone", dev.gone},
                        {"adoptionAddress", fmt::format("https://{}:{}", dev.ip_text, adoption_port)},
                        {"controller", dev.controller},
                        {"adoptionRequests", dev.adoption_requests},
                        {"update", dev.update}};
  }

  // Makes the device a new certificate (its files replaced) and serves its adoption
  // interface with it on the fleet's adoption port.
  pellix::Result<std::unique_ptr<brevane::service::http::Engine>> ServeAdoptionInterface(Device& dev) {
    // Must be called without mu, which is taken below just to read the port; making a key and
    // opening a listener would otherwise hold up the whole fleet.
    const std::string cert = dev.cert_base + "-cert.pem", key = dev.cert_base + "-key.pem";
    PX_TRY(MakeCertificate(cert, key, dev.spec.hostname, dev.ip_text));
    std::uint16_t port = 0;
    {
      std::lock_guard lock(mu);
      port = adoption_port;
    }
    brevane::service::http::EngineOptions opts{.host = dev.ip_text, .port = port, .loop_threads = 1};
    opts.worker_threads = 4;
    opts.tls_cert = cert;
    opts.tls_key = key;
    // The handler gets a bare pointer because the device owns the engine it runs in; a shared one
    // would make the two keep each other alive.
    Device* raw = &dev;
    auto engine = std::make_unique<brevane::service::http::Engine>(
        opts, [this, raw](pellix::http::ResponseWriter& w, pellix::http::Request& r) { ServeAdoption(*raw, w, r); }, log);
    // Listening comes first so that an address that cannot be bound is returned as an error and no
    // engine is handed out.
    PX_TRY(engine->Listen());
    engine->Serve();
    return engine;
  }

  // Call it with mu held. The shared_ptr keeps the device valid after the lock is released, even
  // if Stop empties the map. The address must be spelled as the listing shows it, since the map is
  // keyed by that form.
  std::shared_ptr<Device> Find(const std::string& mac) const {
    auto it = devices.find(mac);
    return it == devices.end() ? nullptr : it->second;
  }
};

Fleet::Fleet(FleetOptions options, pellix::logger::LoggerPtr log) : s_(std::make_shared<State>()) {
  s_->o = std::move(options);
  s_->log = std::move(log);
}

Fleet::~Fleet() { Stop(); }

// Does nothing when already running. It brings up the sockets first and the threads last, as the
// listener polls discovery and wake from its first moment.
pellix::Status Fleet::Start() {
  auto& s = *s_;
  {
    std::lock_guard lock(s.mu);
    if (s.running) return pellix::Ok();
  }
  // Also sets announce_now, so the announcer's first wait returns at once and does not sit out an
  // interval.
  if (!s.o.announce_to.empty()) PX_TRY(SetAnnounceTo(s.o.announce_to));
  PX_ASSIGN_OR_RETURN(s.discovery, BindUDP({127, 0, 0, 1}, s.o.discovery_port));
  // Every device serves on the same port of its own address. The port is held (bound, not
  // listening, like the devices' listeners with SO_REUSEADDR), so no other run is given it.
  s.held_port = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.held_port) return pellix::Fail(pellix::Errorf("tcp socket: {}", std::strerror(errno)));
  const int one = 1;
  ::setsockopt(s.held_port.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in held = SockAddr({127, 0, 1, 1}, s.o.adoption_port);
  if (::bind(s.held_port.get(), reinterpret_cast<sockaddr*>(&held), sizeof held) != 0) {
    return pellix::Fail(pellix::Errorf("bind the adoption port 127.0.1.1:{}: {}", s.o.adoption_port, std::strerror(errno)));
  }
  // Read back from the socket, because with a configured port of 0 the kernel picks one; devices
  // added later serve on this number.
  s.adoption_port = LocalPort(s.held_port.get());
  s.wake = UniqueFd(::eventfd(0, EFD_CLOEXEC));
  if (!s.wake) return pellix::Fail(pellix::Errorf("eventfd: {}", std::strerror(errno)));
  brevane::service::http::EngineOptions opts{.host = "127.0.0.1", .port = s.o.controller_port, .loop_threads = 1};
  opts.worker_threads = 8;
  // The handler holds a plain pointer: the state owns this engine, and a shared_ptr here would
  // keep the state alive through itself.
  s.controller_engine = std::make_unique<brevane::service::http::Engine>(
      opts, [st = s_.get()](pellix::http::ResponseWriter& w, pellix::http::Request& r) { st->ServeController(w, r); }, s.log);
  PX_TRY(s.controller_engine->Listen());
  s.controller_engine->Serve();
  {
    std::lock_guard lock(s.mu);
    s.running = true;
  }
  s.listener = std::jthread([st = s_](std::stop_token stop) {
    // An exception that leaves a thread's function ends the whole process, so it is caught and
    // logged here; the same holds for the announcer.
    try {
      st->Listen(stop);
    } catch (const std::exception& e) {
      st->log->Error("devices: discovery listener stopped: {}", e.what());
    } catch (...) {
      st->log->Error("devices: discovery listener stopped: unknown exception");
    }
  });
  s.announcer = std::jthread([st = s_](std::stop_token stop) {
    try {
      st->Announce(stop);
    } catch (const std::exception& e) {
      st->log->Error("devices: announcer stopped: {}", e.what());
    } catch (...) {
      st->log->Error("devices: announcer stopped: unknown exception");
    }
  });
  s.log->Info("devices: discovery requests on 127.0.0.1:{}, controller on 127.0.0.1:{}", LocalPort(s.discovery.get()),
              s.controller_engine->port());
  return pellix::Ok();
}

// Does nothing unless running, so the destructor may call it after an explicit Stop. Requests
// heard, controller calls and the announce address are kept for a later Start.
void Fleet::Stop() {
  auto& s = *s_;
  std::vector<std::shared_ptr<Device>> devices;
  {
    std::lock_guard lock(s.mu);
    if (!s.running) return;
    s.running = false;
    // The devices are taken out under mu and shut down without it, since their workers and
    // handlers need mu to finish.
    for (auto& [mac, dev] : s.devices) devices.push_back(dev);
    s.devices.clear();
  }
  if (s.wake) {
    const std::uint64_t one = 1;
    (void)!::write(s.wake.get(), &one, sizeof one);
  }
  s.announcer.request_stop();
  // Both threads are joined before any device or descriptor goes away, as they send through the
  // devices' sockets and poll discovery and wake.
  if (s.announcer.joinable()) s.announcer.join();
  if (s.listener.joinable()) s.listener.join();
  for (auto& dev : devices) {
    // The worker ends before the engine is stopped, because a vanishing device's worker stops that
    // engine itself.
    dev->worker.request_stop();
    if (dev->worker.joinable()) dev->worker.join();
    if (dev->engine) (void)dev->engine->StopNow(Clock::now() + std::chrono::seconds(5));
  }
  if (s.controller_engine) (void)s.controller_engine->StopNow(Clock::now() + std::chrono::seconds(5));
  s.controller_engine.reset();
  s.discovery.Reset();
  s.wake.Reset();
  s.held_port.Reset();
  s.adoption_port = 0;
}

// Parts that are not up read as an empty string, so the same fields are present before Start and
// after Stop.
json::object Fleet::Info() const {
  std::lock_guard lock(s_->mu);
  return json::object{
      {"discoveryAddress", s_->discovery ? fmt::format("127.0.0.1:{}", LocalPort(s_->discovery.get())) : ""},
      {"adoptionPort", s_->adoption_port},
      {"controllerAddress", s_->controller_engine ? fmt::format("127.0.0.1:{}", s_->controller_engine->port()) : ""},
      {"announceTo", s_->announce_to ? s_->announce_to->String() : ""},
      {"requests", s_->requests}};
}

pellix::Status Fleet::SetAnnounceTo(const std::string& address) {
  // Parsed before anything changes, so a bad address leaves the earlier target in force.
  PX_ASSIGN_OR_RETURN(auto to, d::ParseAddr(address));
  std::lock_guard lock(s_->mu);
  s_->announce_to = to;
  // Makes the announcer send a round to the new address at once. If it is not running yet, the
  // flag waits for it.
  s_->announce_now = true;
  s_->announce_cv.notify_all();
  return pellix::Ok();
}

// Adds the specs in order and stops at the first that fails; devices added before it stay in the
// fleet although the call returns an error.
pellix::Result<json::array> Fleet::Add(std::vector<DeviceSpec> specs) {
  auto& s = *s_;
  json::array out;
  for (auto& spec : specs) {
    if (spec.model.empty()) return pellix::Failf("a device needs a model");
    if (spec.firmware.empty()) return pellix::Failf("a device needs a firmware version");
    if (spec.refuse_adoption != 0 && (spec.refuse_adoption < 400 || spec.refuse_adoption > 599)) {
      return pellix::Failf("refuseAdoption {} is no failure status", spec.refuse_adoption);
    }
    auto dev = std::make_shared<Device>();
    int index = 0;
    {
      std::lock_guard lock(s.mu);
      if (!s.running) return pellix::Failf("the devices are not running");
      // Drawn under mu, so two calls at the same time get different addresses. A spec that fails
      // further down has still used up its number.
      index = s.next_index++;
    }
    if (index > 250) return pellix::Failf("no more device addresses");
    if (spec.mac.empty()) {
      std::random_device rd;
      // 02 marks a locally administered unicast address. The last byte is the index, at most 250,
      // so generated addresses differ within a fleet even if the random bytes coincide.
      spec.mac = fmt::format("02:7a:{:02x}:{:02x}:{:02x}:{:02x}", rd() & 0xff, rd() & 0xff, rd() & 0xff, index);
    }
    PX_ASSIGN_OR_RETURN(dev->mac, ParseMac(spec.mac));
    // Written back from the bytes, so "AA:..." and "aa:..." become one key and the duplicate check
    // below catches them.
    spec.mac = d::MacString(dev->mac);
    // The name ends in the address's last two bytes: model "m" with an address ending in 3f:04
    // gives "m-3f04".
    if (spec.hostname.empty()) spec.hostname = fmt::format("{}-{:02x}{:02x}", spec.model, dev->mac[4], dev->mac[5]);
    dev->ip = {127, 0, 1, static_cast<std::uint8_t>(index)};
    dev->ip_text = fmt::format("127.0.1.{}", index);
    dev->adoption_fault = spec.refuse_adoption;
    dev->spec = std::move(spec);
    {
      std::lock_guard lock(s.mu);
      if (s.devices.contains(dev->spec.mac)) return pellix::Failf("device {} exists", dev->spec.mac);
    }
    PX_ASSIGN_OR_RETURN(dev->udp, BindUDP(dev->ip, 0));
    dev->cert_base = fmt::format("{}/device-{}", s.o.dir, index);
    PX_ASSIGN_OR_RETURN(dev->engine, s.ServeAdoptionInterface(*dev));
    // The device enters the map once its socket and interface are up, so the listener and the
    // announcer do not meet a half-made one.
    std::lock_guard lock(s.mu);
    s.devices[dev->spec.mac] = dev;
    s.AnnounceLocked(*dev);
    out.push_back(s.Record(*dev));
    s.log->Info("device {} ({} {}, firmware {}) at {}", dev->spec.mac, dev->spec.model, dev->spec.platform, dev->spec.firmware,
                dev->ip_text);
  }
  return out;
}

json::array Fleet::List() const {
  std::lock_guard lock(s_->mu);
  json::array out;
  for (const auto& [mac, dev] : s_->devices) out.push_back(s_->Record(*dev));
  return out;
}

// Sets how a device misbehaves. The kinds are independent and add up, and each stays set until
// "none" clears all three.
pellix::Status Fleet::Fault(const json::object& req) {
  PX_ASSIGN_OR_RETURN(auto mac, tavsim::core::GetString(req, "mac"));
  PX_ASSIGN_OR_RETURN(auto kind, tavsim::core::GetString(req, "kind"));
  PX_ASSIGN_OR_RETURN(auto status, tavsim::core::GetInt(req, "status", 500));
  // By default -1, which the download turns into half the image once its length is known.
  PX_ASSIGN_OR_RETURN(auto after, tavsim::core::GetInt(req, "afterBytes", -1));
  std::lock_guard lock(s_->mu);
  auto dev = s_->Find(mac);
  if (!dev) return pellix::Failf("no device {}", mac);
  if (kind == "adoption") {
    if (status < 400 || status > 599) return pellix::Failf("status {} is no failure", status);
    dev->adoption_fault = static_cast<int>(status);
  } else if (kind == "checksum") {
    dev->lie_checksum = true;
  } else if (kind == "vanish") {
    dev->vanish_after = after;
  } else if (kind == "none") {
    dev->adoption_fault = 0;
    dev->lie_checksum = false;
    dev->vanish_after.reset();
  } else {
    return pellix::Failf("unknown fault {:?} (adoption, checksum, vanish, none)", kind);
  }
  return pellix::Ok();
}

// Sends at once on the caller's thread, for one device or, without a mac, for all that are
// present. "malformed" replaces the beacon by raw bytes; false means an ordinary beacon.
pellix::Status Fleet::Announce(const json::object& req) {
  PX_ASSIGN_OR_RETURN(auto mac, tavsim::core::GetString(req, "mac", ""));
  std::optional<std::string> malformed;
  if (const json::value* m = req.if_contains("malformed")) {
    if (m->is_bool() && m->as_bool()) {
      // A header that declares more body than the datagram holds.
      malformed = std::string("\x02\x06\x00\x20\x02\x00\x0a", 7);
    } else if (m->is_string()) {
      malformed = FromHex(m->as_string());
      if (!malformed) return pellix::Failf("malformed: {:?} is no hex text", std::string(m->as_string()));
    } else if (!m->is_bool()) {
      return pellix::Failf("malformed: true or a hex text");
    }
  }
  std::lock_guard lock(s_->mu);
  if (!s_->announce_to) return pellix::Failf("no announce address: set it with devices.announce {{\"to\": \"ip:port\"}}");
  for (const auto& [m, dev] : s_->devices) {
    if (!mac.empty() && m != mac) continue;
    // A device that has gone is passed over, so a call that names it runs out of the loop and
    // reports "no device".
    if (dev->gone) continue;
    if (malformed) {
      s_->SendFrom(*dev, *malformed, *s_->announce_to);
    } else {
      s_->AnnounceLocked(*dev);
    }
    if (!mac.empty()) return pellix::Ok();
  }
  if (!mac.empty()) return pellix::Failf("no device {}", mac);
  return pellix::Ok();
}

// Starts an update and returns at once; its progress and outcome are read from the device's
// "update" record.
pellix::Status Fleet::Update(const json::object& req) {
  PX_ASSIGN_OR_RETURN(auto mac, tavsim::core::GetString(req, "mac"));
  PX_ASSIGN_OR_RETURN(auto url, tavsim::core::GetString(req, "url"));
  PX_ASSIGN_OR_RETURN(auto version, tavsim::core::GetString(req, "version"));
  PX_ASSIGN_OR_RETURN(auto ca_file, tavsim::core::GetString(req, "caFile", ""));
  if (!url.starts_with("https://") && !url.starts_with("http://")) return pellix::Failf("url {:?} is no http(s) address", url);
  std::shared_ptr<Device> dev;
  std::jthread previous;
  {
    std::lock_guard lock(s_->mu);
    dev = s_->Find(mac);
    if (!dev) return pellix::Failf("no device {}", mac);
    if (dev->gone) return pellix::Failf("device {} is gone", mac);
    const json::value* state = dev->update.if_contains("state");
    if (state && (*state == "downloading" || *state == "installing")) return pellix::Failf("device {} is updating", mac);
    // Claimed here, so an update asked for meanwhile is refused.
    dev->update = json::object{{"state", "downloading"}, {"version", version}, {"url", url}, {"bytes", 0}, {"total", -1}, {"percent", 0}};
    // Moved out so that it can be joined without mu; assigning a new jthread over one still
    // joinable would join it under the lock.
    previous = std::move(dev->worker);
  }
  if (previous.joinable()) previous.join();  // the last update's thread, already at its end
  std::lock_guard lock(s_->mu);
  dev->worker = std::jthread([st = s_, dev, url, version, ca_file](std::stop_token stop) {
    try {
      st->RunUpdate(stop, dev, url, version, ca_file);
    } catch (const std::exception& e) {
      st->log->Error("device {}: update stopped: {}", dev->spec.mac, e.what());
      // Without this the record would stay at "downloading" and each later update would be refused
      // as still running.
      st->Fail(*dev, e.what());
    } catch (...) {
      st->log->Error("device {}: update stopped: unknown exception", dev->spec.mac);
      st->Fail(*dev, "unknown exception");
    }
  });
  return pellix::Ok();
}

// The device stays in the map marked as gone: it is still listed and its address stays taken until
// Stop. Removing it again succeeds as well.
pellix::Status Fleet::Remove(const std::string& mac) {
  std::shared_ptr<Device> dev;
  {
    std::lock_guard lock(s_->mu);
    dev = s_->Find(mac);
    if (!dev) return pellix::Failf("no device {}", mac);
    // Set before the interface stops, so requests still under way and beacons due meanwhile
    // already find the device gone.
    dev->gone = true;
  }
  if (dev->engine) (void)dev->engine->StopNow(Clock::now() + std::chrono::seconds(5));
  s_->log->Info("device {} went away", mac);
  return pellix::Ok();
}

pellix::Status Fleet::Rekey(const std::string& mac) {
  std::shared_ptr<Device> dev;
  {
    std::lock_guard lock(s_->mu);
    dev = s_->Find(mac);
    if (!dev) return pellix::Failf("no device {}", mac);
    if (dev->gone) return pellix::Failf("device {} is gone", mac);
  }
  // One rekey at a time per fleet: the interface goes down and comes back on its port.
  std::lock_guard rekey(s_->rekey_mu);
  // The old engine must release the address and port before the new one can listen there, so the
  // interface is down for a moment. This runs without mu, which the handlers need.
  if (dev->engine) (void)dev->engine->StopNow(Clock::now() + std::chrono::seconds(5));
  PX_ASSIGN_OR_RETURN(auto engine, s_->ServeAdoptionInterface(*dev));
  dev->engine = std::move(engine);
  s_->log->Info("device {}: a new certificate ({}-cert.pem)", mac, dev->cert_base);
  return pellix::Ok();
}

json::array Fleet::ControllerCalls() const {
  std::lock_guard lock(s_->mu);
  return s_->controller_calls;
}

// Takes effect from the next POST to /element_adopt; other paths go on answering 404.
void Fleet::SetControllerStatus(int status) {
  std::lock_guard lock(s_->mu);
  s_->controller_status = status;
}

}  // namespace tavsim::devices
