/*
 * Finds rotated log files by the shape of their names, groups them by the log they came from and
 * deletes all but the newest few of each group. StorageClean is the logged entry point and hands
 * the work to CleanRotatedLogs, which reads the whole folder before it removes anything. A folder
 * that cannot be opened fails the call, while trouble with a single file is logged and passed
 * over.
 */
#include "internal/storageclean/storageclean.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

namespace tavix::storageclean {

namespace fs = std::filesystem;

namespace {

// The log a rotated file belongs to: "app" for "app-2025-01-31T23-59-59.123.log"
// (optionally followed by ".gz"); nullopt for any other name.
std::optional<std::string> RotatedBase(std::string_view name) {
  // The name is taken apart from its end: "app-2025-01-31T23-59-59.123.log.gz" loses ".gz",
  // ".log", "123", the dot, the stamp and the hyphen, and "app" is left. A base may therefore
  // contain hyphens and dots itself.
  if (name.ends_with(".gz")) name.remove_suffix(3);
  if (!name.ends_with(".log")) return std::nullopt;
  name.remove_suffix(4);
  std::size_t digits = 0;
  while (digits < name.size() && std::isdigit(static_cast<unsigned char>(name[name.size() - 1 - digits]))) ++digits;
  // The fraction may have any length, but at least one digit and something before it.
  if (digits == 0 || name.size() < digits + 1) return std::nullopt;
  name.remove_suffix(digits);
  if (!name.ends_with('.')) return std::nullopt;
  name.remove_suffix(1);
  static constexpr std::string_view kStamp = "dddd-dd-ddTdd-dd-dd";
  // The 19 characters of the stamp need two more before them, a hyphen and at least one character
  // of base, so the result is not empty.
  if (name.size() < kStamp.size() + 2) return std::nullopt;
  std::string_view stamp = name.substr(name.size() - kStamp.size());
  for (std::size_t i = 0; i < kStamp.size(); ++i) {
    // The shape is checked, not the calendar: month 99 would pass. The cast is needed because
    // isdigit is undefined for negative char values.
    bool ok = kStamp[i] == 'd' ? std::isdigit(static_cast<unsigned char>(stamp[i])) != 0 : stamp[i] == kStamp[i];
    if (!ok) return std::nullopt;
  }
  name.remove_suffix(kStamp.size());
  if (!name.ends_with('-')) return std::nullopt;
  name.remove_suffix(1);
  return std::string(name);
}

}  // namespace

Service::Service(pellix::logger::LoggerPtr log, std::string log_folder, int max_backups)
    : log_(std::move(log)), folder_(std::move(log_folder)), max_backups_(std::max(max_backups, 1)) {}

pellix::Status Service::StorageClean() {
  log_->Info("storage clean triggered by tavcore");
  auto out = CleanRotatedLogs();
  if (!out) {
    log_->Error("failed to clean rotated logs: {}", out.error());
    return pellix::Fail(out.error());
  }
  log_->Info("storage clean completed: removed {} rotated log files, freed {} bytes", out->files, out->bytes);
  return pellix::Ok();
}

pellix::Result<Outcome> Service::CleanRotatedLogs() {
  Outcome out;
  // An unset folder counts as success with nothing removed.
  if (folder_.empty()) {
    log_->Warn("log folder not configured, skipping log cleanup");
    return out;
  }
  struct Rotated {
    std::string name;
    std::uint64_t size;
  };
  std::map<std::string, std::vector<Rotated>> groups;
  std::error_code ec;
  fs::directory_iterator it(folder_, ec);
  if (ec) return pellix::Failf("open {}: {}", folder_, ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return pellix::Failf("read {}: {}", folder_, ec.message());
    std::string name = it->path().filename().string();
    auto base = RotatedBase(name);
    if (!base || it->is_directory(ec)) continue;
    std::uint64_t size = it->file_size(ec);
    if (ec) {
      log_->Warn("failed to stat {}: {}", name, ec.message());
      continue;
    }
    groups[*base].push_back({name, size});
  }
  for (auto& [base, files] : groups) {
    // Names in a group share their base and the stamp has fixed width with the largest unit first,
    // so descending name order puts the newest first. File times are not consulted.
    std::sort(files.begin(), files.end(), [](const Rotated& a, const Rotated& b) { return a.name > b.name; });
    if (files.size() <= static_cast<std::size_t>(max_backups_)) {
      log_->Debug("keeping all {} rotated files for {}", files.size(), base);
      continue;
    }
    // With a limit of 2 and four files, indexes 2 and 3 go, the two oldest.
    for (std::size_t i = static_cast<std::size_t>(max_backups_); i < files.size(); ++i) {
      // remove returns false without an error when the file is already gone. Either way the file
      // stays out of the totals and the loop goes on.
      if (!fs::remove(fs::path(folder_) / files[i].name, ec) || ec) {
        log_->Warn("failed to remove {}: {}", files[i].name, ec ? ec.message() : "no such file");
        continue;
      }
      log_->Info("removed rotated log: {} ({} bytes)", files[i].name, files[i].size);
      ++out.files;
      out.bytes += files[i].size;
    }
  }
  return out;
}

}  // namespace tavix::storageclean
