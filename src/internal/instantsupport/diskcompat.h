// The disk-compatibility detector (issue key "wd_drive_compatibility"): on the console
// models and earlier boards that have the problem, it reads SMART attribute 192
// ("Power-Off_Retract_Count") of every affected disk every 30 minutes (the first check at
// the first disk-state event, if that comes sooner) and flags a disk whose counter rose by
// more than 5 since it was first seen in its slot. Flagged serials are the issue's
// parameters; the administrators are mailed once.
//
// The board-identity tool ("tsrn-tools id") and smartctl run under sudo as argv lists from
// the configured tool folders only, with their time limits; a device name must be a plain
// disk name before it is put into "/dev/<name>". smartctl's JSON is read from standard
// output alone: a warning it prints on standard error would otherwise break the decoding.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/instantsupport/instantsupport.h"
#include "pellix/required.h"
#include "pellix/process/process.h"
#include "pkg/storage/events.h"
#include "pkg/storage/records.h"

namespace tavix::instantsupport {

inline constexpr std::string_view kDiskCompatKey = "wd_drive_compatibility";
inline constexpr std::string_view kDiskCompatMail = "drive-app-potential-drive-compatibility-monitored";
inline constexpr std::uint64_t kRetractThreshold = 5;
inline constexpr std::size_t kEventBuffer = 32;

// Whether the model text, white space removed, holds one of the affected model codes.
[[nodiscard]] bool IsAffectedDiskModel(std::string_view model);
// The identifier of a "tsrn-tools id" output: the rest of its first "board.bom=" line,
// trimmed; empty when there is none.
[[nodiscard]] std::string BoardBOM(std::string_view output);
// Three dash-separated decimal segments compared as numbers: -1, 0 or 1.
[[nodiscard]] pellix::Result<int> CompareBOM(std::string_view a, std::string_view b);
// Whether a device name may be put after "/dev/".
[[nodiscard]] bool ValidDeviceName(std::string_view name);
// The raw value of attribute 192 in smartctl's JSON ("-a -j").
[[nodiscard]] pellix::Result<std::uint64_t> ParseRetractCount(std::string_view json_text);

// Required: backend, storage, sys_id (Check, when the detector is made); the others say what
// their absence means or are settings.
struct DiskCompatOptions {
  pellix::logger::LoggerPtr log;  // absent: nothing is logged
  Backend* backend = nullptr;  // outlives the detector
  std::function<pellix::Result<pkg::storage::Storage>()> storage;  // the disks
  // Subscribes to disk-state events; returns the unsubscription. Absent: the disks are
  // checked on the period alone.
  std::function<std::function<void()>(std::function<void(const pkg::storage::DiskStateChangedEvent&)>)> subscribe;
  // The console's hardware system id; nullopt while the hardware record is not loaded.
  std::function<std::optional<std::int64_t>()> sys_id;
  // The affected console models and the reference board identifier: boards below it
  // are affected (settings).
  std::vector<std::int64_t> affected_sys_ids;
  std::string reference_bom;
  // The folders "sudo" is taken from (never $PATH).
  std::vector<std::string> tool_dirs;
  // How a command runs; null: the child-process runner (a test seam).
  std::function<pellix::Result<pellix::process::Finished>(const pellix::Context&, const pellix::process::Command&,
                                                          pellix::process::Streams)>
      run;
  std::chrono::milliseconds period{std::chrono::minutes(30)};

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("instantsupport::DiskCompatOptions",
                                  {PX_MEMBER(backend), PX_MEMBER(storage), PX_MEMBER(sys_id)});
  }
};

class DiskCompatDetector final : public Detector {
 public:
  explicit DiskCompatDetector(DiskCompatOptions options);
  ~DiskCompatDetector() override;

  pellix::Result<std::optional<IssueDTO>> Enrich(const pellix::Context& ctx, const IssueRecord& record) override;
  pellix::Result<bool> IsEligible(const pellix::Context& ctx) override;
  void Start() override;
  void Stop() override;

  // One check (the watch loop's; tests call it directly): true when the issue is
  // submitted and the detector is done.
  [[nodiscard]] pellix::Result<bool> Tick(const pellix::Context& ctx);
  // A disk-state event of a slot: its baselines are forgotten.
  void ForgetSlot(const std::string& slot_id);
  // The raw retract count of a disk.
  [[nodiscard]] pellix::Result<std::uint64_t> ReadRetractCount(const pellix::Context& ctx, const std::string& device);

 private:
  pellix::Result<pellix::process::Finished> Run(const pellix::Context& ctx, std::vector<std::string> args,
                                                std::chrono::milliseconds limit);
  void Loop(std::stop_token stop);

  DiskCompatOptions opt_;
  struct Baseline {
    std::string slot_id;
    std::uint64_t value = 0;
  };
  // The watch loop's (or a test's) alone.
  std::map<std::string, Baseline> baselines_;
  std::set<std::string> flagged_;

  std::mutex mu_;  // guards events_ and the thread's start and stop
  std::condition_variable_any cv_;
  std::vector<std::string> events_;  // slots of disk-state events not handled yet
  std::jthread loop_;
};

}  // namespace tavix::instantsupport
