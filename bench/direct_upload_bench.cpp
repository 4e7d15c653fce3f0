// A one-stream 1 GiB upload (one PATCH) through the direct upload server (TLS, the
// bearer-token check, the upload protocol and store) against the same PATCH on a plain
// listener as the console's proxy reaches the daemon, and against the disk's own
// sequential write of the same amount (what `dd bs=1M count=1024 conv=fsync` does), all
// in one folder (DIRECT_UPLOAD_BENCH_DIR, else the temporary folder) and ending in an
// fsync. The ratios are what TLS and the server add over the proxied route and the disk.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <cstring>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "brevane/internal/service/http/server.h"
#include "bench/lib/sequential_write.h"
#include "internal/fileupload/store.h"
#include "internal/fileupload/uploader.h"
#include "internal/upload/server.h"
#include "pellix/fileio/fileio.h"
#include "pellix/http/router/mux.h"
#include "pkg/auth/rs256/rs256.h"

namespace {

namespace fs = std::filesystem;

// The cast comes before the shift, so 2^30 (1,073,741,824) is worked out in 64 bits. The total is
// a whole multiple of kBlock, 1024 blocks exactly; Send counts on that, because it writes whole
// blocks only and must end on the announced Content-Length.
constexpr std::int64_t kTotal = std::int64_t{1} << 30;
constexpr std::size_t kBlock = 1 << 20;

// Creates the folder with its ".tmp" subfolder in one go. Both must exist before Clean runs, as
// directory_iterator throws on a missing folder.
fs::path Folder() {
  const char* dir = std::getenv("DIRECT_UPLOAD_BENCH_DIR");
  fs::path p = dir != nullptr ? fs::path(dir) : fs::temp_directory_path() / "direct-upload-bench";
  fs::create_directories(p / ".tmp");
  return p;
}

void FsyncPath(const fs::path& p) {
  // A read-only descriptor is enough, since fsync flushes the file's dirty pages whichever
  // descriptor wrote them. A path that does not open is passed over without an error.
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// The upload protocol over a store in the bench folder; every finished upload is
// fsynced and removed.
struct Uploads {
  // Member order matters here: dir feeds the store's root, and the store must exist before the
  // uploader that is built on it.
  fs::path dir = Folder();
  std::shared_ptr<tavix::fileupload::FileStore> store =
      tavix::fileupload::NewFileStore({.root = dir.string()}, tavix::fileupload::NewMemoryInfoRepository());
  std::shared_ptr<tavix::fileupload::Uploader> uploader = std::make_shared<tavix::fileupload::Uploader>(
      *store, tavix::fileupload::UploaderOptions{.base_path = "/api/v1/files",
                                                 .on_complete = [](const pellix::Context&, const tavix::fileupload::FileInfo& info) {
                                                   // The path comes from the metadata that New attached
                                                   // to the upload, so an upload without that key is
                                                   // completed without an fsync.
                                                   auto it = info.meta_data.find("upload-final-path");
                                                   if (it != info.meta_data.end()) FsyncPath(it->second);
                                                   return pellix::Ok();
                                                 }});
  // Counts up for the life of the object and is not reset by Clean, so neither file names nor ids
  // repeat between iterations.
  int n = 0;

  pellix::Result<std::string> New() {
    // The counter moves on here, before the id is formatted: the first upload gets the file name
    // "bench-0" and an id ending in 000000000001. The "bench-" prefix is what Clean looks for, so
    // the two must change together.
    const std::string name = "bench-" + std::to_string(n++);
    tavix::fileupload::FileInfo in;
    in.size = kTotal;
    // Upload ids are lower-case UUIDs, as the route's pattern wants.
    const std::string id = fmt::format("{:08x}-0000-4000-8000-{:012x}", static_cast<unsigned>(::getpid()), n);
    in.meta_data = {{"upload-name", id},
                    {"upload-bin-path", (dir / ".tmp" / name).string()},
                    {"upload-final-path", (dir / name).string()},
                    {"owner", "root"}};
    PX_ASSIGN_OR_RETURN(auto info, store->NewUpload(pellix::Context::Background(), in));
    return info.id;
  }
  // Clears files that an interrupted earlier run left in the same folder.
  Uploads() { Clean(); }
  void Clean() {
    // Looks in both places an upload's data can lie, the ".tmp" path and the final one. Only names
    // with the "bench-" prefix go; the certificate, the keys and the disk benchmark's file stay.
    for (const fs::path& folder : {dir, dir / ".tmp"}) {
      for (const auto& e : fs::directory_iterator(folder)) {
        if (e.path().filename().string().starts_with("bench-")) fs::remove(e.path());
      }
    }
  }
  brevane::restful::API Route() {
    // The pattern has no "/api" in front, while the uploader's base_path and the path Send
    // requests both carry it. The handler holds its own shared_ptr to the uploader.
    const std::string one = "/v1/files/{uploadID:" + std::string(pellix::http::router::kUUIDPattern) + "}";
    return {"PATCH", one, [u = uploader](pellix::http::router::Context& c) {
              u->PatchFile(c.Resp, c.Req, c.Req.vars["uploadID"]);
            }};
  }
};

// Sends one PATCH of kTotal bytes in 1 MiB writes and reads the status line.
class Client {
 public:
  // Connects and, for TLS, completes the handshake. A failure is only kept in ok_, and Send then
  // returns false at once with an empty reply. The benchmarks construct the client with the timer
  // running, so connection set-up is part of the measured time.
  Client(std::uint16_t port, bool tls) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (ok_ && tls) {
      ctx_ = SSL_CTX_new(TLS_client_method());
      ssl_ = SSL_new(ctx_);
      SSL_set_fd(ssl_, fd_);
      ok_ = SSL_connect(ssl_) == 1;
    }
  }
  ~Client() {
    // SSL_free does not close a descriptor given through SSL_set_fd, so the socket is closed
    // separately afterwards.
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    ::close(fd_);
  }
  bool Send(const std::string& id, const std::string& token) {
    if (!ok_) return false;
    std::string head = "PATCH /api/v1/files/" + id + " HTTP/1.1\r\nHost: 127.0.0.1\r\nTus-Resumable: 1.0.0\r\n"
                       "Content-Type: application/offset+octet-stream\r\nUpload-Offset: 0\r\nConnection: close\r\n"
                       "Content-Length: " + std::to_string(kTotal) + "\r\n";
    // The proxied benchmark passes an empty token, and its request then goes out without this
    // header.
    if (!token.empty()) head += "Authorization: Bearer " + token + "\r\n";
    head += "\r\n";
    if (!Write(head.data(), head.size())) return false;
    std::string block(kBlock, 'u');
    bool sent = true;
    // Stops at the first failed write but still goes on to read, so an early refusal from the
    // server can end up in reply_ and in the benchmark's error message.
    for (std::int64_t done = 0; done < kTotal && sent; done += kBlock) sent = Write(block.data(), block.size());
    char reply[512] = {};
    const int n = ssl_ != nullptr ? SSL_read(ssl_, reply, sizeof reply - 1) : static_cast<int>(::read(fd_, reply, sizeof reply - 1));
    reply_ = n > 0 ? std::string(reply, static_cast<std::size_t>(n)) : std::string("no answer");
    // "HTTP/1.1 " is nine characters long, so the status code sits at offsets 9 to 11: "HTTP/1.1
    // 204 No Content" passes. A reply of 12 bytes or fewer counts as a failure.
    return sent && n > 12 && std::strncmp(reply + 9, "204", 3) == 0;
  }
  const std::string& reply() const { return reply_; }

 private:
  bool Write(const char* p, std::size_t n) {
    // SSL_write writes to the socket without MSG_NOSIGNAL, so a server that hangs up mid-body
    // would otherwise kill the process with SIGPIPE instead of giving an error here. The setting
    // is process-wide, and repeating it does no harm.
    signal(SIGPIPE, SIG_IGN);
    while (n > 0) {
      // Either call may take less than asked, hence the loop. The cast to int fits, as no caller
      // passes more than one 1 MiB block.
      const long w = ssl_ != nullptr ? SSL_write(ssl_, p, static_cast<int>(n)) : ::write(fd_, p, n);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool ok_ = false;
  std::string reply_;
};

void BM_DirectServerUpload(benchmark::State& state) {
  // Declared before the server, so it is destroyed after it and outlives the route that uses its
  // store.
  Uploads uploads;
  const fs::path dir = uploads.dir;
  const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  // Needs the openssl command on the PATH; without it the shell's non-zero exit status skips the
  // benchmark. Certificate and keys are made once, ahead of the timed loop.
  const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=localhost -keyout " +
                          key + " -out " + cert + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return state.SkipWithError("openssl req failed");
  if (!tavix::auth::rs256::EnsureKeyPair((dir / "pub.pem").string(), (dir / "priv.pem").string())) {
    return state.SkipWithError("no key pair");
  }
  auto tokens = tavix::auth::rs256::NewRS256AuthService("tavix-drive", (dir / "pub.pem").string(), (dir / "priv.pem").string());
  if (!tokens) return state.SkipWithError(tokens.error().message().c_str());
  std::shared_ptr<const tavix::auth::Service> svc(std::move(*tokens));
  tavix::upload::Server server({.settings = {.cert = cert, .key = key, .idle_timeout = std::chrono::seconds(600)},
                                .tokens = svc,
                                .routes = {uploads.Route()}});
  server.Start();
  auto port = server.Port();
  if (!port) return state.SkipWithError("the direct server did not start");
  for (auto _ : state) {
    state.PauseTiming();
    auto id = uploads.New();
    if (!id) return state.SkipWithError(id.error().message().c_str());
    // The claim names the path of this one upload, so each iteration needs a token of its own.
    // Signing it happens while the timer is paused.
    auto token = svc->CreateToken(tavix::upload::kTokenSubject, std::chrono::hours(1), {{"rsrc", "/api/v1/files/" + *id}});
    state.ResumeTiming();
    Client client(*port, true);
    if (!client.Send(*id, *token)) return state.SkipWithError(("upload failed: " + client.reply()).c_str());
    state.PauseTiming();
    // Deleting the 1 GiB file is kept out of the timing, and doing it every round means the
    // uploads do not pile up on the disk.
    uploads.Clean();
    state.ResumeTiming();
  }
  server.Stop();
  state.SetBytesProcessed(state.iterations() * kTotal);
}
// Wall-clock time is used because the server works outside the benchmark's own thread, whose CPU
// time would miss that share. Three fixed iterations move 3 GiB in all.
BENCHMARK(BM_DirectServerUpload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ProxiedRouteUpload(benchmark::State& state) {
  Uploads uploads;
  brevane::service::http::ServerConfig cfg;
  // Port 0 lets the system choose a free port, which is why server.port() is read only after
  // Start.
  cfg.engine.port = 0;
  brevane::service::http::Server server(cfg, pellix::logger::Discard());
  auto route = uploads.Route();
  server.RegisterHandler(route.method, route.path, route.handler);
  if (!server.Start()) return state.SkipWithError("the listener did not start");
  for (auto _ : state) {
    state.PauseTiming();
    auto id = uploads.New();
    if (!id) return state.SkipWithError(id.error().message().c_str());
    state.ResumeTiming();
    Client client(server.port(), false);
    if (!client.Send(*id, "")) return state.SkipWithError(("upload failed: " + client.reply()).c_str());
    state.PauseTiming();
    uploads.Clean();
    state.ResumeTiming();
  }
  server.GracefulShutdown();
  state.SetBytesProcessed(state.iterations() * kTotal);
}
BENCHMARK(BM_ProxiedRouteUpload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// What `dd bs=1M count=1024 conv=fsync` does: sequential 1 MiB writes, then fsync.
void BM_DiskSequentialWrite(benchmark::State& state) {
  // Same folder, total and block size as the uploads, so the rates can be compared directly.
  tavix::bench::SequentialWrite(state, Folder() / "dd-equivalent", kTotal, kBlock);
}
BENCHMARK(BM_DiskSequentialWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
