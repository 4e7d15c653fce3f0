#include "pellix/websocket/server/server.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <vector>

#include "pellix/thread/reaper.h"

namespace pellix::websocket::server {
namespace {

class ServerImpl;

// One registered connection; its receive and ping threads run on the server's reaper.
struct Client {
  std::string key;
  std::unique_ptr<Connection> conn;
  std::mutex write_mu;  // one data writer at a time; pings go beside it
  std::atomic<bool> ended = false;
  std::stop_source stop;  // ends the ping thread's wait
};

class ServerImpl final : public Server {
 public:
  ServerImpl(logger::LoggerPtr logger, Options options) : log_(std::move(logger)), options_(options) {}

  ~ServerImpl() override {
    std::vector<std::shared_ptr<Client>> all;
    {
      std::lock_guard lock(all_mu_);
      all.swap(all_);
    }
    for (auto& c : all) End(*c);
    threads_.JoinAll();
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
    client->conn->SetPongHandler([conn = client->conn.get(), wait = options_.pong_wait] {
      conn->SetReadDeadline(std::chrono::steady_clock::now() + wait);
    });
    threads_.Start([this, client] { Guard(*client, "receive", [&] { Receive(*client); }); });
    threads_.Start([this, client] { Guard(*client, "ping", [&] { Ping(*client, client->stop.get_token()); }); });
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
  thread::Reaper threads_;                    // every client's receive and ping threads
};

}  // namespace

std::unique_ptr<Server> New(logger::LoggerPtr logger, Options options) {
  return std::make_unique<ServerImpl>(std::move(logger), options);
}

}  // namespace pellix::websocket::server
