// The file-activity records waiting for the writer: first in, first out, held in memory
// up to a bound and past it appended to a spill file, read back in order once the
// records in memory are taken. A reporter never waits for room and no record is dropped:
// should the spill file fail or reach its own bound, later records stay in memory, behind
// those spilled before them.
// Not locked: the service's lock guards it.
//
//   RecordQueue q({.memory_capacity = 4096, .spill_dir = "/var/tmp"});
//   q.Push(std::move(record));
//   while (auto r = q.Pop()) ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "internal/fileactivity/record.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"

namespace tavix::fileactivity {

// Required: none (each member says what its absence means).
struct RecordQueueOptions {
  std::size_t memory_capacity = 4096;  // records held in memory before later ones spill; 0: 1
  std::string spill_dir;               // where the (unnamed) spill file is made; empty: the temporary directory
  std::uint64_t spill_limit = std::uint64_t{1} << 30;  // bytes the spill file may hold
  std::size_t read_back = 256;         // records read back from the spill file at a time
  pellix::logger::LoggerPtr log;       // null: nothing is logged
};

class RecordQueue {
 public:
  explicit RecordQueue(RecordQueueOptions options);
  ~RecordQueue();
  RecordQueue(const RecordQueue&) = delete;
  RecordQueue& operator=(const RecordQueue&) = delete;

  void Push(FileActivity record);
  // The oldest record, or nothing when none waits.
  [[nodiscard]] std::optional<FileActivity> Pop();
  [[nodiscard]] bool Empty() const { return memory_.empty() && spilled_ == 0 && overflow_.empty(); }
  [[nodiscard]] std::size_t Size() const { return memory_.size() + spilled_ + overflow_.size(); }
  // Records in the spill file now, and ever written to it.
  [[nodiscard]] std::size_t Spilled() const { return spilled_; }
  [[nodiscard]] std::uint64_t SpilledEver() const { return spilled_ever_; }

 private:
  [[nodiscard]] pellix::Status spill(const FileActivity& record);
  [[nodiscard]] pellix::Status readBack();
  [[nodiscard]] pellix::Status open();
  [[nodiscard]] pellix::Status readAt(std::uint64_t off, std::string& buf) const;

  RecordQueueOptions opts_;
  std::deque<FileActivity> memory_;  // the oldest records, taken before the spilled ones
  std::deque<FileActivity> overflow_;  // those the spill file could not take, taken after it
  int fd_ = -1;
  std::uint64_t read_off_ = 0;
  std::uint64_t write_off_ = 0;
  std::size_t spilled_ = 0;
  std::uint64_t spilled_ever_ = 0;
  bool spill_failed_logged_ = false;
};

// The spill file's form of a record, and back; nothing when the bytes are no record.
[[nodiscard]] std::string EncodeRecord(const FileActivity& r);
[[nodiscard]] std::optional<FileActivity> DecodeRecord(std::string_view bytes);

}  // namespace tavix::fileactivity
