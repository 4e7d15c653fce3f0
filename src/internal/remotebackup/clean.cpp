/*
 * Clears out rclone remotes and task run rows that are no longer needed, and sorts export logs
 * into removable and kept. For remotes the name decides: GetConfigLifetime classes it, and
 * cleanManager then deletes unknown remotes, outdated temporary ones and task remotes without a
 * task row. Cleanup handles remotes first and runs second, and a failure in the first step is
 * logged without stopping the second. RetentionCollector works apart from this: Collect fills its
 * lists, ItemMaps reports them afterwards, and neither deletes a log.
 */
#include "internal/remotebackup/clean.h"

#include <sys/random.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>
#include <filesystem>
#include <random>
#include <regex>

#include "internal/remotebackup/errors.h"
#include "pkg/tvorm/codec.h"

namespace tavix::remotebackup {
namespace {

using pellix::Context;
using pellix::Error;
using pellix::Status;
namespace fs = std::filesystem;

const std::regex& TempNamePattern() {
  // Built once, on first use. Group 1 is the time in seconds and group 2 the nonce in lower-case
  // hex. The prefix is inserted unescaped, so any regex metacharacter in it would act as one.
  static const std::regex re("^" + std::string(kTempConfigPrefix) + "([0-9]+)-([0-9a-f]+)$");
  return re;
}

// Gives -1 for a character that is no hex digit, which callers test for before using the value.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The canonical form, 32 digits without hyphens, and either of them in braces or after
// "urn:uuid:".
bool ParsesAsUuid(std::string_view s) {
  static constexpr std::string_view kUrn = "urn:uuid:";
  // The prefix is compared in lower case, so "URN:UUID:" is accepted too. It is removed before the
  // braces are looked at, so both may be present: 9 + 2 + 36 = 47 characters still parse.
  if (s.size() > kUrn.size()) {
    std::string head(s.substr(0, kUrn.size()));
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    if (head == kUrn) s.remove_prefix(kUrn.size());
  }
  if (s.size() >= 2 && s.front() == '{' && s.back() == '}') s = s.substr(1, s.size() - 2);
  if (s.size() == 36) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      // These positions split the 36 characters into groups of 8, 4, 4, 4 and 12. The version and
      // variant digits are not checked.
      const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
      if (hyphen ? s[i] != '-' : HexDigit(s[i]) < 0) return false;
    }
    return true;
  }
  if (s.size() == 32) return std::all_of(s.begin(), s.end(), [](char c) { return HexDigit(c) >= 0; });
  return false;
}

std::string Hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    // High half first, and two digits for each byte even when it is small: 0x0a becomes "0a".
    // ParseTempConfigName relies on that even length.
    out += kDigits[b >> 4];
    out += kDigits[b & 0xf];
  }
  return out;
}

}  // namespace

std::string TempConfigName::String() const {
  // The fraction of a second is cut off, so a name parsed back gives a creation time up to one
  // second earlier than the original.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(created.time_since_epoch()).count();
  return std::string(kTempConfigPrefix) + std::to_string(secs) + "-" + Hex(nonce);
}

TempConfigName GenTempConfigName() {
  TempConfigName n;
  n.created = std::chrono::system_clock::now();
  // Four random bytes, eight hex digits in the name, keep apart names generated within the same
  // second.
  n.nonce.resize(4);
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
  // carries on from got and simply retries on EINTR.
  while (got < n.nonce.size()) {
    const ssize_t r = ::getrandom(n.nonce.data() + got, n.nonce.size() - got, 0);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
    } else if (r < 0 && errno != EINTR) {
      // A kernel without the call: the library's device reads the same source.
      std::random_device dev;
      while (got < n.nonce.size()) n.nonce[got++] = static_cast<std::uint8_t>(dev());
    }
  }
  return n;
}

pellix::Result<TempConfigName> ParseTempConfigName(std::string_view name) {
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_match(name.begin(), name.end(), m, TempNamePattern())) return pellix::Fail(kErrNotTempConfigName);
  const std::string_view secs_text(m[1].first, m[1].second);
  const std::string_view nonce_text(m[2].first, m[2].second);
  std::int64_t secs = 0;
  // The pattern allows any number of digits, so a long run of them can exceed 64 bits; from_chars
  // reports that instead of wrapping.
  auto [p, ec] = std::from_chars(secs_text.data(), secs_text.data() + secs_text.size(), secs);
  if (ec != std::errc() || p != secs_text.data() + secs_text.size()) {
    return pellix::Fail(pellix::Errorf("parse time: {} is out of range", secs_text));
  }
  // A count of seconds the clock cannot hold is no time either.
  constexpr std::int64_t kMaxSecs = std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::duration::max())
                                        .count();
  // With a clock that counts nanoseconds in 64 bits the limit is 9223372036. A value such as
  // 9999999999 fits secs but would overflow when converted to a time_point below.
  if (secs > kMaxSecs) {
    return pellix::Fail(pellix::Errorf("parse time: {} is out of range", secs_text));
  }
  if (nonce_text.size() % 2 != 0) {
    return pellix::Fail(pellix::Errorf("parse nonce: odd number of hexadecimal digits: {}", nonce_text));
  }
  TempConfigName out;
  out.created = std::chrono::system_clock::time_point(std::chrono::seconds(secs));
  // Stops after four bytes, so the nonce "0a0b0c0d0e" yields 0a 0b 0c 0d. The result's String()
  // can therefore differ from the name parsed, and the clean-up deletes by the original name.
  for (std::size_t i = 0; i + 1 < nonce_text.size() && out.nonce.size() < 4; i += 2) {
    out.nonce.push_back(static_cast<std::uint8_t>(HexDigit(nonce_text[i]) << 4 | HexDigit(nonce_text[i + 1])));
  }
  return out;
}

// The class decides whether the clean-up may delete a remote, so a new kind of name must be
// recognised here. "task-" followed by something that is no UUID falls through to the later tests
// and usually ends as kOther, which is deleted regardless of age. The pattern test does not check
// ranges, so a temporary name may still be refused by ParseTempConfigName.
ConfigLifetime GetConfigLifetime(std::string_view name) {
  static constexpr std::string_view kTaskPrefix = "task-";
  if (name.starts_with(kTaskPrefix) && ParsesAsUuid(name.substr(kTaskPrefix.size()))) return ConfigLifetime::kTaskRemote;
  if (name.starts_with(kRsyncTempConfigPrefix)) return ConfigLifetime::kTemporary;
  if (std::regex_match(name.begin(), name.end(), TempNamePattern())) return ConfigLifetime::kTemporary;
  return ConfigLifetime::kOther;
}

namespace {

// All remotes of the rclone daemon by class.
struct serverConfigCollection {
  std::map<std::string, pkg::rclone::RawConfig> static_configs;
  std::map<std::string, pkg::rclone::RawConfig> temp;
  std::map<std::string, pkg::rclone::RawConfig> unknown;
};

// A context bounded by the operation time-out (none when it is zero).
std::pair<Context, pellix::CancelFunc> OpContext(std::chrono::nanoseconds timeout) {
  // A negative time-out counts as none as well. The context starts from Background, so it does not
  // inherit a caller's cancellation, and the caller must run the returned cancel function.
  if (timeout <= std::chrono::nanoseconds::zero()) return pellix::WithCancel(Context::Background());
  return pellix::WithDeadline(Context::Background(),
                              Context::Clock::now() + std::chrono::duration_cast<Context::Clock::duration>(timeout));
}

class cleanManager final : public CleanManager {
 public:
  // A missing logger is replaced by one that discards, so the methods use log_ without a null
  // check. log_ reads o_, which is why o_ is declared first.
  explicit cleanManager(CleanManagerOptions o) : o_(std::move(o)), log_(o_.log ? o_.log : pellix::logger::Discard()) {}

  void Cleanup() override {
    log_->Info("cleaning up remote backup artifacts");
    const Context ctx = Context::Background();
    CleanRcloneConfigs(ctx);
    CleanTaskRuns(ctx);
  }

 private:
  std::chrono::system_clock::time_point Now() const { return o_.now ? o_.now() : std::chrono::system_clock::now(); }

  pellix::Result<serverConfigCollection> GetAllConfigs() {
    auto [ctx, cancel] = OpContext(o_.config.rclone_operation_timeout);
    auto all = o_.rclone->GetAllConfigs(ctx);
    // Called before the result is looked at, so the context is released on failure as well.
    cancel();
    if (!all) return pellix::Fail(ParseRcloneError(all.error()));
    serverConfigCollection out;
    for (auto& [name, raw] : *all) {
      switch (GetConfigLifetime(name)) {
        case ConfigLifetime::kTaskRemote: out.static_configs.emplace(name, std::move(raw)); break;
        case ConfigLifetime::kTemporary: out.temp.emplace(name, std::move(raw)); break;
        case ConfigLifetime::kOther: out.unknown.emplace(name, std::move(raw)); break;
      }
    }
    return out;
  }

  void CleanRcloneConfigs(const Context& ctx) {
    // An error here ends the step before anything is deleted. Going on with an incomplete set
    // would make remotes of existing tasks look ownerless.
    auto ids = TaskIDs(ctx);
    if (!ids) {
      log_->Error("failed to get remote backup tasks: {}", ids.error());
      return;
    }
    auto configs = GetAllConfigs();
    if (!configs) {
      log_->Error("failed to get rclone configs: {}", configs.error());
      return;
    }
    std::vector<std::string> doomed;
    for (const auto& [name, _] : configs->unknown) doomed.push_back(name);
    const auto now = Now();
    for (const auto& [name, _] : configs->temp) {
      auto parsed = ParseTempConfigName(name);
      // Without a readable time there is no age to compare, so the remote is deleted right away.
      if (!parsed) {
        log_->Warn("bad temp config name: {}", parsed.error());
        doomed.push_back(name);
        continue;
      }
      // Strictly older: with a lifetime of 24 hours, a remote exactly 24 hours old stays. A
      // creation time in the future gives a negative age and stays too.
      if (now - parsed->created > o_.config.temp_config_lifetime) doomed.push_back(name);
    }
    // With no task rows at all the table may have been lost: task remotes stay.
    if (!ids->empty()) {
      for (const auto& [name, _] : configs->static_configs) {
        if (!ids->contains(name)) doomed.push_back(name);
      }
    }
    std::vector<Error> failures;
    for (const auto& name : doomed) {
      // Each deletion gets its own time-out, and a failure is collected rather than ending the
      // loop, so one bad remote does not hold up the rest.
      auto [op, cancel] = OpContext(o_.config.rclone_operation_timeout);
      auto st = o_.rclone->DeleteConfig(op, name);
      cancel();
      if (!st) failures.push_back(ParseRcloneError(st.error()));
    }
    if (!failures.empty()) {
      log_->Error("failed to delete rclone configs: {}", pellix::Join(std::move(failures)));
      return;
    }
    log_->Info("finished cleaning rclone configs");
  }

  // "task-" and the id of every task row, deleted tasks included.
  pellix::Result<std::set<std::string>> TaskIDs(const Context& ctx) {
    PX_ASSIGN_OR_RETURN(auto rows, o_.db->Query(ctx, "SELECT id::text FROM remote_backup_tasks"));
    std::set<std::string> out;
    for (const auto& r : rows) {
      // An unreadable id fails the whole set; skipping the row would leave its remote open to
      // deletion.
      PX_ASSIGN_OR_RETURN(auto id, r[0].String());
      out.insert("task-" + id);
    }
    return out;
  }

  void CleanTaskRuns(const Context& ctx) {
    // The query counts in microseconds, so finer parts of the configured history are cut off. A
    // run goes only if it is past the limit and its task has a newer run, so the newest one stays
    // at any age. With a limit of 30 days and runs 90, 40 and 35 days old, the first two go and
    // the last stays.
    const auto limit = std::chrono::duration_cast<std::chrono::microseconds>(o_.config.task_run_max_history).count();
    auto st = o_.db->Query(ctx,
                           "DELETE FROM remote_backup_task_runs r USING remote_backup_task_runs newer "
                           "WHERE newer.task_id = r.task_id AND newer.created_at > r.created_at "
                           "AND r.created_at <= now() - $1::bigint * interval '1 microsecond'",
                           static_cast<std::int64_t>(limit));
    if (!st) {
      log_->Error("failed to delete task runs: {}", st.error());
      return;
    }
    log_->Info("finished cleaning task runs");
  }

  CleanManagerOptions o_;
  pellix::logger::LoggerPtr log_;
};

}  // namespace

std::shared_ptr<CleanManager> NewCleanManager(CleanManagerOptions options) {
  pellix::MustHave(options.Check());
  return std::make_shared<cleanManager>(std::move(options));
}

// Uses lstat, so a symbolic link is not followed and counts as 0, like other special files. A
// failed stat also gives 0, so 0 does not prove that the path is empty. The logger may be null
// here.
std::int64_t SizeOf(const pellix::logger::LoggerPtr& log, const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (log) log->Error("failed to stat file {}: {}", path, std::system_category().message(errno));
    return 0;
  }
  if (S_ISREG(st.st_mode)) return st.st_size;
  if (!S_ISDIR(st.st_mode)) return 0;
  std::int64_t total = 0;
  std::error_code ec;
  // Directories that may not be opened are passed over without an error. Any other error ends the
  // walk, is logged, and leaves the total reached so far as the answer.
  fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec);
  const fs::recursive_directory_iterator end;
  while (!ec && it != end) {
    // Kept apart from ec, so a file that vanishes during the walk is left out without ending it.
    std::error_code entry_ec;
    const auto status = it->symlink_status(entry_ec);
    if (!entry_ec && fs::is_regular_file(status)) {
      const auto size = it->file_size(entry_ec);
      if (!entry_ec) total += static_cast<std::int64_t>(size);
    }
    it.increment(ec);
  }
  if (ec && log) log->Error("failed to calculate size of dir {}: {}", path, ec.message());
  return total;
}

RetentionCollector::RetentionCollector(pellix::logger::LoggerPtr log, std::shared_ptr<pellix::database::Service> db,
                                       std::string log_dir, PoolOfPath pool_of_path)
    : log_(log ? std::move(log) : pellix::logger::Discard()),
      db_(std::move(db)),
      log_dir_(std::move(log_dir)),
      pool_of_path_(std::move(pool_of_path)) {}

// The lists are filled after the last step that can fail, so an error return adds no items. They
// are appended to and not cleared, so a second call on the same object adds to the first result.
Status RetentionCollector::Collect(const Context& ctx, const std::set<model::Uuid>& running) {
  log_->Info("collecting retention data");
  std::error_code ec;
  // Links are resolved because the pool is looked up from the real path. The listing below uses
  // log_dir_ as configured, so item names keep that form.
  const fs::path resolved = fs::canonical(log_dir_, ec);
  if (ec) return pellix::Fail(pellix::Errorf("eval remotebackup export log dir: {}: {}", log_dir_, ec.message()));
  auto pool = pool_of_path_(resolved.string());
  if (!pool) return pellix::Fail(pellix::Wrap(pool.error(), "parse service path"));
  pool_id_ = *pool;

  std::vector<std::string> candidates;
  fs::directory_iterator it(log_dir_, ec);
  if (ec) return pellix::Fail(pellix::Errorf("open {}: {}", log_dir_, ec.message()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return pellix::Fail(pellix::Errorf("read {}: {}", log_dir_, ec.message()));
    const std::string name = it->path().filename().string();
    auto id = tvorm::ParseUuid(name);
    // Logs of running ids land in neither list. Names that are no UUID stay candidates.
    if (id && running.contains(*id)) continue;
    candidates.push_back(name);
  }
  // On an error, increment turns the iterator into the end iterator, so the loop stops before its
  // own check can run. Without this test a cut-off listing would pass for a complete one.
  if (ec) return pellix::Fail(pellix::Errorf("read {}: {}", log_dir_, ec.message()));

  log_->Info("validating remote backup export log files");
  // Finds one run for each task, the latest by created_at; its log is the one to keep.
  auto rows = db_->Query(ctx,
                         "SELECT newest.id::text FROM (SELECT DISTINCT task_id FROM remote_backup_task_runs) t "
                         "CROSS JOIN LATERAL (SELECT id FROM remote_backup_task_runs r WHERE r.task_id = t.task_id "
                         "ORDER BY r.created_at DESC LIMIT 1) newest ORDER BY t.task_id");
  if (!rows) return pellix::Fail(pellix::Wrap(rows.error(), "get latest task run"));
  std::set<model::Uuid> newest;
  for (const auto& r : *rows) {
    auto text = r[0].String();
    if (!text) return pellix::Fail(pellix::Wrap(text.error(), "get latest task run"));
    auto id = tvorm::ParseUuid(*text);
    if (!id) return pellix::Fail(pellix::Wrap(id.error(), "get latest task run"));
    newest.insert(*id);
  }

  for (const auto& name : candidates) {
    const std::string path = (fs::path(log_dir_) / name).string();
    HousekeepItem item{.name = path, .size = SizeOf(log_, path)};
    auto id = tvorm::ParseUuid(name);
    // A name that is no UUID can never match a newest run, so stray entries in the directory end
    // up removable.
    if (id && newest.contains(*id)) {
      kept_.push_back(std::move(item));
    } else {
      removable_.push_back(std::move(item));
    }
  }
  log_->Info("collected retention data successfully");
  return pellix::Ok();
}

// Meaningful after a successful Collect, which sets the pool id used as the key. Both item lists
// are copied and both keys are present even when a list is empty.
std::map<std::string, HousekeepItemMap> RetentionCollector::ItemMaps() const {
  log_->Info("found {} records to be removed", removable_.size());
  HousekeepItemMap items;
  items[kItemRemovable] = removable_;
  items[kItemKept] = kept_;
  return {{pool_id_, std::move(items)}};
}

}  // namespace tavix::remotebackup
