/*
 * Tracks running transfers and reports their progress. A Writer passes each piece of data to its
 * destination and counts it, while its own thread logs a progress table at each tick until the
 * shared Done signal closes. Outstanding maps a file name to the Writer of its running fetch, so a
 * second request can find it and wait on that signal. The byte counts are atomic because the
 * transfer and the reporter thread use them at once.
 */
#include "brevane/internal/firmware/downloads/downloads.h"

#include <algorithm>
#include <sstream>
#include <vector>

#include <fmt/format.h>

namespace brevane::internal::firmware::downloads {

void Done::Close() {
  // Setting the flag under the lock keeps a waiter from missing the wake-up between its check and
  // its sleep. Closing again changes nothing, so both Finish and the destructor may call it.
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

void Done::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_; });
}

bool Done::WaitFor(std::stop_token stop, std::chrono::milliseconds d) const {
  std::unique_lock lock(mu_);
  // False stands for a timeout as well as a stop, so the caller has to look at the stop token
  // itself to tell them apart.
  return cv_.wait_for(lock, stop, d, [&] { return closed_; });
}

bool Done::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

// A null `done` gets the writer a signal of its own, for transfers that no one else waits on.
Writer::Writer(Destination destination, pellix::logger::LoggerPtr logger, std::int64_t total_bytes,
               std::shared_ptr<Done> done, std::string version, std::chrono::milliseconds tick)
    : destination_(std::move(destination)),
      logger_(std::move(logger)),
      version_(std::move(version)),
      total_(total_bytes),
      tick_(tick),
      start_(std::chrono::steady_clock::now()),
      done_(done ? std::move(done) : std::make_shared<Done>()) {
  // The thread starts in the body, once the members Report reads are set. An exception leaving a
  // thread function would end the process, so it is caught and logged here.
  reporter_ = std::jthread([this](std::stop_token stop) {
    try {
      Report(stop);
    } catch (const std::exception& e) {
      logger_->Error("PANIC[{}] TRACE[{}]", e.what(), typeid(e).name());
    } catch (...) {
      logger_->Error("PANIC[unknown fault] TRACE[none]");
    }
  });
}

Writer::~Writer() {
  // Closing the signal first wakes the reporter at once instead of at its next tick, which keeps
  // the join short.
  Finish();
  reporter_.request_stop();
  if (reporter_.joinable()) reporter_.join();
}

pellix::Status Writer::Write(std::string_view data) {
  // A failed write returns here, before the count, so the total holds only pieces the destination
  // accepted.
  PX_TRY(destination_(data));
  transferred_.fetch_add(static_cast<std::int64_t>(data.size()));
  return pellix::Ok();
}

void Writer::Finish() { done_->Close(); }

namespace {

// Cells of each column padded to the column's widest cell plus one blank.
std::string Tabulate(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(text);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // getline gives no line after a final newline; the empty one added here keeps that newline in
  // the output.
  if (!text.empty() && text.back() == '\n') lines.emplace_back();
  for (const auto& line : lines) {
    std::vector<std::string> cells;
    std::size_t start = 0;
    for (std::size_t at; (at = line.find('\t', start)) != std::string::npos; start = at + 1) cells.push_back(line.substr(start, at - start));
    cells.push_back(line.substr(start));
    rows.push_back(std::move(cells));
  }
  std::vector<std::size_t> width;
  for (const auto& r : rows) {
    // The last cell of a row is left out, since nothing follows it that needs aligning. With
    // "Transferred" (11) above "1.00M" (5), the lower cell gets 11 - 5 + 1 = 7 blanks.
    for (std::size_t i = 0; i + 1 < r.size(); ++i) {
      if (width.size() <= i) width.resize(i + 1, 0);
      width[i] = std::max(width[i], r[i].size());
    }
  }
  std::string out;
  for (std::size_t li = 0; li < rows.size(); ++li) {
    const auto& r = rows[li];
    for (std::size_t i = 0; i < r.size(); ++i) {
      out += r[i];
      if (i + 1 < r.size()) out += std::string(width[i] - r[i].size() + 1, ' ');
    }
    if (li + 1 < rows.size()) out += '\n';
  }
  return out;
}

std::string DurationText(std::int64_t secs) {
  if (secs <= 0) return "0s";
  // 3725 seconds give h=1, m=2, s=5 and so "1h2m5s"; 60 gives "1m0s".
  const std::int64_t h = secs / 3600, m = (secs % 3600) / 60, s = secs % 60;
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, s);
  if (m > 0) return fmt::format("{}m{}s", m, s);
  return fmt::format("{}s", s);
}

}  // namespace

std::string Writer::Table() const {
  constexpr double kMiB = 1048576.0;
  const double moved = static_cast<double>(transferred_.load());
  const double total = static_cast<double>(total_.load());
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  const double speed = elapsed > 0 ? moved / kMiB / elapsed : 0;
  const double pct = total > 0 ? moved / total * 100 : 0;
  const double bps = speed * kMiB;
  // With 1 MiB of 2 MiB moved in 4 seconds the rate is 0.25 MiB/s and 4 seconds remain. More moved
  // than expected makes this negative, which DurationText shows as "0s".
  const std::int64_t remaining = bps > 0 ? static_cast<std::int64_t>((total - moved) / bps) : 0;
  return Tabulate(fmt::format("\nTransferred\tTotal\tPercentage\tElapsed\tSpeed\n{:.2f}M\t{:.2f}M\t{:.2f}%\t{:.2f}s\t{:.2f}M/s\t{} Remaining",
                              moved / kMiB, total / kMiB, pct, elapsed, speed, DurationText(remaining)));
}

void Writer::Report(std::stop_token stop) {
  for (;;) {
    // Wakes at each tick, at the end of the transfer, or at the writer's teardown.
    if (done_->WaitFor(stop, tick_) || stop.stop_requested()) break;
    if (logger_->Enabled(pellix::logger::Level::kDebug)) logger_->Debug("{}", Table());
  }
  logger_->Debug("final download report: [{}] of [{}] bytes transferred", transferred_.load(), total_.load());
}

void Outstanding::Add(const std::string& name, std::shared_ptr<Writer> writer) {
  std::unique_lock lock(mu_);
  cache_[name] = std::move(writer);
}

std::shared_ptr<Writer> Outstanding::AddIfAbsent(const std::string& name, std::shared_ptr<Writer> writer) {
  std::unique_lock lock(mu_);
  // try_emplace leaves an existing entry as it is, and lookup and insert share one exclusive lock,
  // so of two simultaneous requests for a name just one gets null and becomes the fetcher.
  auto [it, added] = cache_.try_emplace(name, std::move(writer));
  return added ? nullptr : it->second;
}

std::shared_ptr<Writer> Outstanding::Get(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = cache_.find(name);
  // The returned pointer shares ownership, so a waiter can go on using the writer after Remove.
  return it == cache_.end() ? nullptr : it->second;
}

void Outstanding::Remove(const std::string& name) {
  std::unique_lock lock(mu_);
  cache_.erase(name);
}

}  // namespace brevane::internal::firmware::downloads
