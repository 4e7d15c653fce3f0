// The client's building blocks, reachable from its tests and the output-parser fuzz
// target: the input checks, source addresses and argument lists, the parsers of rsync's
// output, and the classifier of its failures.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/rsyncclient/rsyncclient.h"

namespace tavix::rsyncclient {

// Pattern checks (UTF-8 aware: letters, numbers and other symbols of any script).
[[nodiscard]] bool IsModuleName(std::string_view s);
[[nodiscard]] bool IsPathText(std::string_view s);
[[nodiscard]] bool IsGroupName(std::string_view s);
[[nodiscard]] bool IsHostName(std::string_view s);
[[nodiscard]] bool IsUserName(std::string_view s);
[[nodiscard]] bool IsMode(std::string_view s);
// True when one of the parts between "/" separators is exactly "..".
[[nodiscard]] bool HasDotDotSegment(std::string_view s);
[[nodiscard]] bool IsIPText(std::string_view s);

[[nodiscard]] pellix::Status ValidateSyncParams(const SyncParams& p, std::string_view transport);

// The host as it goes into a source address: IPv6 addresses in brackets.
[[nodiscard]] std::string RsyncHost(std::string_view host);
[[nodiscard]] std::string ModuleListSource(const RemoteConfig& cfg);
[[nodiscard]] std::string ModuleDirSource(const RemoteConfig& cfg, std::string_view module, std::string_view path);
[[nodiscard]] std::string AbsoluteDirSource(const RemoteConfig& cfg, std::string_view path);
[[nodiscard]] std::string PullSource(const RemoteConfig& cfg, const SyncParams& p);

// "rsync", "-aHv", ... , source, destination (before the transport's options go in).
[[nodiscard]] std::vector<std::string> SyncArgs(const RemoteConfig& cfg, const SyncParams& p);
// The remote-shell command given to rsync with -e.
[[nodiscard]] std::string RshCommand(std::string_view known_hosts_path, int conn_timeout_sec, int port);
// The port in force: 873 for "daemon", 22 otherwise, when cfg.port is 0.
[[nodiscard]] int EffectivePort(const RemoteConfig& cfg);

[[nodiscard]] std::vector<RemoteModule> ParseModuleList(std::string_view out);
[[nodiscard]] std::optional<DirEntry> ParseDirLine(std::string_view line);
[[nodiscard]] std::vector<DirEntry> ParseDirList(std::string_view out);
[[nodiscard]] std::optional<SyncProgress> ParseProgress(std::string_view segment);
[[nodiscard]] double ParseSpeedBps(std::string_view speed);
[[nodiscard]] std::int64_t ParseETA(std::string_view eta);

// Splits a byte stream into pieces: lines ended by "\n" (a "\r" before it dropped), or,
// for progress, segments ended by "\r" or "\n". A piece longer than kMaxPiece is handed
// over in parts of that size, so a stream is always read to its end.
class PieceSplitter {
 public:
  static constexpr std::size_t kMaxPiece = 64 * 1024;
  enum class Mode { kLines, kSegments };
  explicit PieceSplitter(Mode mode) : mode_(mode) {}
  // Calls on_piece for every piece completed by data.
  template <typename F>
  void Feed(std::string_view data, F&& on_piece) {
    for (char c : data) {
      const bool end = c == '\n' || (mode_ == Mode::kSegments && c == '\r');
      if (end) {
        Emit(on_piece);
        continue;
      }
      pending_.push_back(c);
      if (pending_.size() >= kMaxPiece) Emit(on_piece);
    }
  }
  // The rest at the end of the stream, when there is any.
  template <typename F>
  void Finish(F&& on_piece) {
    if (!pending_.empty()) Emit(on_piece);
  }

 private:
  template <typename F>
  void Emit(F& on_piece) {
    if (mode_ == Mode::kLines && !pending_.empty() && pending_.back() == '\r') pending_.pop_back();
    on_piece(std::string_view(pending_));
    pending_.clear();
  }
  Mode mode_;
  std::string pending_;
};

// The typed error for a command that exited with exit_code (-1: ended by a signal) after
// writing stderr_text to its error stream.
[[nodiscard]] pellix::Error ClassifyExit(int exit_code, const std::string& stderr_text, std::string_view transport);

}  // namespace tavix::rsyncclient
