// Per-task error lists: CSV files of the items a long operation failed on, offered to
// users for download.
//
//   auto errors = errorlog::New(path, log);
//   errors->Log("{}", errorlog::CSVRow({errorlog::NeutralizeFormula(name), reason}));
//   ...
//   if (auto st = errors->Close(); !st) log->Error("close error list: {}", st.error());
//   if (errors->HasErrors()) OfferDownload(errors->FilePath());
//
// The file is created (or truncated) by the first row only; rows are buffered and reach
// the disk when the buffer fills, on Flush and on Close. Rows logged after Close are dropped.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "pellix/error.h"
#include "pellix/fileio/fd.h"
#include "pellix/logger/logger.h"

namespace tavix::util::errorlog {

class Logger {
 public:
  static constexpr std::size_t kBufferSize = 65536;

  // `log` (may be null) receives the one report of a failed set-up.
  Logger(std::string file_path, pellix::logger::LoggerPtr log);
  // A list at `rel` beneath the folder `root`: its folders are made 0750 and the file 0640
  // without following a link on the way (a planted link or an existing file fails the
  // set-up). FilePath() is root and rel joined.
  Logger(std::string root, std::string rel, pellix::logger::LoggerPtr log);
  // Writes what is still buffered when the owner did not close the list.
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Appends one row, adding a line feed when it has none. Never fails: rows that cannot
  // be written surface as the error of Flush or Close.
  template <typename... Args>
  void Log(fmt::format_string<Args...> f, Args&&... args) {
    Append(fmt::format(f, std::forward<Args>(args)...));
  }

  // True once a row created the file; stays true after Close.
  bool HasErrors() const;
  // Writes the buffer and forces the file to disk; without a file, the set-up error if any.
  [[nodiscard]] pellix::Status Flush();
  // Flushes, forces to disk and closes. Later rows are dropped.
  [[nodiscard]] pellix::Status Close();
  const std::string& FilePath() const { return file_path_; }

 private:
  void Append(std::string row);
  void EnsureInit();
  [[nodiscard]] pellix::Result<pellix::fileio::UniqueFd> OpenBeneath() const;
  pellix::Status FlushLocked();
  void WriteBuffered(std::string_view data);

  const std::string root_;  // empty: file_path_ is opened as given
  const std::string rel_;
  const std::string file_path_;
  const pellix::logger::LoggerPtr log_;
  bool init_done_ = false;
  std::optional<pellix::Error> init_err_;
  mutable std::mutex mu_;
  int fd_ = -1;
  bool file_created_ = false;
  std::string buffer_;
  std::optional<pellix::Error> write_err_;  // sticky, as for a buffered writer
  bool closed_ = false;
};

std::shared_ptr<Logger> New(std::string file_path, pellix::logger::LoggerPtr log);
std::shared_ptr<Logger> NewBeneath(std::string root, std::string rel, pellix::logger::LoggerPtr log);

// One CSV record without its line ending. A field is quoted when it holds a comma, a
// double quote, a carriage return or a line feed, when it starts with white space, or
// when it is exactly "\."; quotes inside are doubled.
std::string CSVRow(const std::vector<std::string>& fields);

// The value with an apostrophe in front when it starts with = + - @, a tab or a
// carriage return, so that spreadsheets do not run it as a formula.
std::string NeutralizeFormula(std::string_view value);

}  // namespace tavix::util::errorlog
