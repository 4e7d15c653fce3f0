#include "pellix/websocket/server/server.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <vector>

#include "pellix/executor/executor.h"
#include "pellix/thread/reaper.h"

namespace pellix::websocket::server {
namespace {

class ServerImpl;

// One registered connection; an event-driven one runs on its I/O loop, another has its
// receive and ping threads on the server's reaper.
struct Client {
  std::string key;
  std::unique_ptr<Connection> conn;
  std::mutex write_mu;  // one data writer at a time; pings go beside it
  std::atomic<bool> ended = false;
  std::atomic<bool> evented = false;
  std::stop_source stop;  // ends the ping thread's wait
};

class ServerImpl final : public Server {
 public:
  ServerImpl(logger::LoggerPtr logger, Options options)
      : log_(std::move(logger)), options_(options),
        // Each client has at most one message waiting (its reads pause until the message is
        // handled), so the queue holds at most one task per client.
        pool_({.name = "websocket", .workers = options.handler_threads, .max_queued = std::size_t{1} << 20, .logger = log_}),
        handlers_(pool_) {}

  ~ServerImpl() override {
    {
      // Callbacks of the I/O loop that come later find the server gone.
      std::unique_lock lock(alive_->mu);
      alive_->gone = true;
    }
    std::vector<std::shared_ptr<Client>> all;
    {
      std::lock_guard lock(all_mu_);
      all.swap(all_);
    }
    for (auto& c : all) End(*c);
    threads_.JoinAll();
    handlers_.Stop();  // waits for the message functions running
  }

  logger::LoggerPtr Logger() const override { return log_; }

  void Register(const std::string& key, std::unique_ptr<Connection> conn) override {
    auto client = std::make_shared<Client>();
    client->key = key;
    client->conn = std::move(conn);
    std::shared_ptr<Client> replaced;
    {
      std::unique_lock lock(mu_);
      auto& slot = clients_[key];
      replaced = std::exchange(slot, client);
    }
    log_->Info("register websocket client: {}", key);
    if (replaced) End(*replaced);
    Start(client);
  }

  void Unregister(const std::string& key) override {
    {
      std::unique_lock lock(mu_);
      clients_.erase(key);
    }
    log_->Info("unregister websocket client: {}", key);
  }

  Status Send(const std::string& key, std::string_view data) override {
    std::shared_ptr<Client> client;
    {
      std::shared_lock lock(mu_);
      auto it = clients_.find(key);
      if (it == clients_.end()) return Fail(Error("client is not found"));
      client = it->second;
    }
    if (client->evented) {
      return client->conn->Queue(kBinary, std::string(data), std::chrono::steady_clock::now() + options_.send_wait);
    }
    std::lock_guard write(client->write_mu);
    return client->conn->WriteMessage(kBinary, data);
  }

  std::vector<std::string> Clients() const override {
    std::shared_lock lock(mu_);
    std::vector<std::string> keys;
    keys.reserve(clients_.size());
    for (const auto& [key, _] : clients_) keys.push_back(key);
    return keys;
  }

  void SetMessageHandleFunc(HandleFunc fn) override {
    std::unique_lock lock(mu_);
    handle_ = std::make_shared<const HandleFunc>(std::move(fn));
  }

 private:
  void Start(const std::shared_ptr<Client>& client) {
    {
      std::lock_guard lock(all_mu_);
      std::erase_if(all_, [](const std::shared_ptr<Client>& c) { return c->ended.load(); });
      all_.push_back(client);
    }
    std::weak_ptr<Client> weak = client;
    Connection::Events events{
        .on_message =
            [this, weak, alive = alive_](Message msg, std::function<void()> resume) {
              std::shared_lock lock(alive->mu);
              if (alive->gone) return;
              OnMessage(weak, std::move(msg), std::move(resume));
            },
        .on_end =
            [this, weak, alive = alive_](const Error& why) {
              std::shared_lock lock(alive->mu);
              if (alive->gone) return;
              auto c = weak.lock();
              if (!c) return;
              if (!c->ended.load()) log_->Error("failed to read message from ws client {}: {}", c->key, why);
              End(*c);
            },
    };
    client->evented = true;
    if (client->conn->Start(std::move(events), options_.ping_interval, options_.ping_write_timeout, options_.pong_wait)) return;
    client->evented = false;
    client->conn->SetPongHandler([conn = client->conn.get(), wait = options_.pong_wait] {
      conn->SetReadDeadline(std::chrono::steady_clock::now() + wait);
    });
    threads_.Start([this, client] { Guard(*client, "receive", [&] { Receive(*client); }); });
    threads_.Start([this, client] { Guard(*client, "ping", [&] { Ping(*client, client->stop.get_token()); }); });
  }

  // A message of an event-driven client: handled on a handler thread, after which the
  // client's reads resume.
  void OnMessage(const std::weak_ptr<Client>& weak, Message msg, std::function<void()> resume) {
    auto client = weak.lock();
    if (!client) return;
    log_->Trace("client: {}, incoming message: {} bytes", client->key, msg.data.size());
    std::shared_ptr<const HandleFunc> handle;
    {
      std::shared_lock lock(mu_);
      handle = handle_;
    }
    if (!handle) {
      log_->Warn("MessageHandler is not implemented");
      resume();
      return;
    }
    auto queued = handlers_.Go([this, client, handle, msg = std::move(msg), resume = std::move(resume)](const Context&) {
      bool ok = false;
      try {
        (*handle)(client->key, msg.type, msg.data);
        ok = true;
      } catch (const std::exception& e) {
        log_->Error("websocket client {} receive task: {}", client->key, e.what());
      } catch (...) {
        log_->Error("websocket client {} receive task: unknown exception", client->key);
      }
      if (!ok) {
        End(*client);
        return;
      }
      resume();
    });
    if (!queued) {
      log_->Error("websocket client {}: message not handled: {}", client->key, queued.error().message());
      End(*client);
    }
  }

  template <typename Fn>
  void Guard(Client& client, std::string_view task, Fn fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      log_->Error("websocket client {} {} task: {}", client.key, task, e.what());
    } catch (...) {
      log_->Error("websocket client {} {} task: unknown exception", client.key, task);
    }
    End(client);
  }

  void Receive(Client& client) {
    for (;;) {
      auto msg = client.conn->ReadMessage();
      if (!msg) {
        if (!client.ended.load()) log_->Error("failed to read message from ws client {}: {}", client.key, msg.error());
        return;
      }
      // The payload may carry credentials: only its size is logged.
      log_->Trace("client: {}, incoming message: {} bytes", client.key, msg->data.size());
      std::shared_ptr<const HandleFunc> handle;
      {
        std::shared_lock lock(mu_);
        handle = handle_;
      }
      if (!handle) {
        log_->Warn("MessageHandler is not implemented");
        continue;
      }
      (*handle)(client.key, msg->type, msg->data);
    }
  }

  void Ping(Client& client, std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    for (;;) {
      {
        std::unique_lock lock(mu);
        cv.wait_for(lock, stop, options_.ping_interval, [] { return false; });
        if (stop.stop_requested()) return;
      }
      if (auto st = client.conn->Ping(options_.ping_write_timeout); !st) {
        if (!client.ended.load()) log_->Error("failed to ping: {}", st.error());
        return;
      }
    }
  }

  // The first end of either thread: forget the key (unless a newer connection holds it)
  // and close the connection, which ends the other thread.
  void End(Client& client) {
    if (client.ended.exchange(true)) return;
    bool removed = false;
    {
      std::unique_lock lock(mu_);
      auto it = clients_.find(client.key);
      if (it != clients_.end() && it->second.get() == &client) {
        clients_.erase(it);
        removed = true;
      }
    }
    if (removed) log_->Info("unregister websocket client: {}", client.key);
    client.stop.request_stop();
    client.conn->Close();
  }

  const logger::LoggerPtr log_;
  const Options options_;
  mutable std::shared_mutex mu_;  // clients_ and handle_
  std::map<std::string, std::shared_ptr<Client>> clients_;
  std::shared_ptr<const HandleFunc> handle_;
  std::mutex all_mu_;
  std::vector<std::shared_ptr<Client>> all_;  // every client not ended yet
  thread::Reaper threads_;                    // the receive and ping threads of clients that are not event-driven
  // The message functions of event-driven clients run on the server's own bounded pool.
  executor::Pool pool_;
  executor::TaskGroup handlers_;
  // Whether the server still exists, for the callbacks its connections keep.
  struct Alive {
    std::shared_mutex mu;
    bool gone = false;
  };
  std::shared_ptr<Alive> alive_ = std::make_shared<Alive>();
};

}  // namespace

std::unique_ptr<Server> New(logger::LoggerPtr logger, Options options) {
  return std::make_unique<ServerImpl>(std::move(logger), options);
}

}  // namespace pellix::websocket::server
