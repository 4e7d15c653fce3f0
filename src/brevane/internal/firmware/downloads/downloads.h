// Firmware transfers under way: the table of running fetches keyed by file name (one
// fetch per name at a time; other requests for the name wait for it), and the writer
// that counts what a transfer moved and reports its progress once a second in the
// debug log.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include "pellix/error.h"
#include "pellix/logger/logger.h"

namespace brevane::internal::firmware::downloads {

// Closed once when a transfer is over; Wait blocks until then.
class Done {
 public:
  void Close();
  void Wait() const;
  // Waits at most `d`, or until the stop; whether it is closed.
  bool WaitFor(std::stop_token stop, std::chrono::milliseconds d) const;
  bool Closed() const;

 private:
  mutable std::mutex mu_;  // guards closed_
  mutable std::condition_variable_any cv_;
  bool closed_ = false;
};

using Destination = std::function<pellix::Status(std::string_view)>;

class Writer {
 public:
  // Starts the progress reporting; `tick` is one second outside tests.
  Writer(Destination destination, pellix::logger::LoggerPtr logger, std::int64_t total_bytes, std::shared_ptr<Done> done,
         std::string version, std::chrono::milliseconds tick = std::chrono::seconds(1));
  // Ends the transfer if nobody did and joins the reporter.
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Writes to the destination and counts what was written.
  [[nodiscard]] pellix::Status Write(std::string_view data);
  // Ends the transfer: closes the done signal, which stops the reporter.
  void Finish();
  // Blocks until the transfer is over.
  void Wait() const { done_->Wait(); }
  std::int64_t BytesTransferred() const { return transferred_.load(); }
  // The expected length, when it is known only after the writer was registered.
  void SetTotal(std::int64_t total) { total_.store(total); }
  const std::string& version() const { return version_; }

 private:
  void Report(std::stop_token stop);
  std::string Table() const;

  Destination destination_;
  pellix::logger::LoggerPtr logger_;
  std::string version_;
  std::atomic<std::int64_t> total_;
  std::atomic<std::int64_t> transferred_{0};
  std::chrono::milliseconds tick_;
  std::chrono::steady_clock::time_point start_;
  std::shared_ptr<Done> done_;
  std::jthread reporter_;
};

// The running fetches by file name.
class Outstanding {
 public:
  void Add(const std::string& name, std::shared_ptr<Writer> writer);
  // Registers `writer` unless a fetch of the name runs; the running one otherwise.
  std::shared_ptr<Writer> AddIfAbsent(const std::string& name, std::shared_ptr<Writer> writer);
  std::shared_ptr<Writer> Get(const std::string& name) const;
  void Remove(const std::string& name);

 private:
  mutable std::shared_mutex mu_;  // guards cache_
  std::map<std::string, std::shared_ptr<Writer>> cache_;
};

}  // namespace brevane::internal::firmware::downloads
