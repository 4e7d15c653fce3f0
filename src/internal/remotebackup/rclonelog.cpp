/*
 * Turns rclone's JSON log lines into messages and writes them out as a readable export log.
 * ParseRcloneLogLine fills a message from one line; WriteExportLog pops messages from a queue,
 * formats them, and replaces folder names on disk with the names to show. For encrypted
 * destinations it also spots errors caused by names that are too long, by recovering the real
 * target path from rclone's message text, and writes a line naming the source file instead. The
 * log is written under a temporary name and renamed once the queue has ended, so a failed export
 * leaves no partial log under the final name.
 */
#include "internal/remotebackup/rclonelog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "pellix/fileio/beneath.h"
#include "pellix/fileio/fileio.h"
#include "pellix/http/http.h"
#include "pellix/path/path.h"

namespace tavix::remotebackup {
namespace {

using pellix::http::EqualFold;

// Reads exactly n decimal digits at pos. The range is tested first, so callers may pass a position
// past the end. On a non-digit out keeps a partial value, so it is usable only after true.
bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// "2006-01-02T15:04:05[.fraction](Z|+07:00)".
pellix::Result<RcloneLogTime> ParseTime(std::string_view s) {
  RcloneLogTime t;
  // Quotes at most 64 characters, so an overlong field does not fill the error message.
  const auto bad = [&] { return pellix::Failf("time {:?} is not an RFC 3339 time", std::string(s.substr(0, 64))); };
  // The order matters: the size test comes before s[4] and the later direct indexing. 20 is the
  // shortest form, 19 characters up to the seconds plus "Z".
  if (!Digits(s, 0, 4, t.year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, t.month) || s[7] != '-' ||
      !Digits(s, 8, 2, t.day) || s[10] != 'T' || !Digits(s, 11, 2, t.hour) || s[13] != ':' ||
      !Digits(s, 14, 2, t.minute) || s[16] != ':' || !Digits(s, 17, 2, t.second))
    return bad();
  std::size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t n = 0;
    std::int64_t frac = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the ninth are read but dropped, so frac stays below one billion and cannot
      // overflow.
      if (n < 9) frac = frac * 10 + (s[i] - '0');
      ++n, ++i;
    }
    if (n == 0) return bad();
    // Scales a short fraction to nanoseconds: ".25" gives 25 after two digits, then seven zeros
    // make 250000000.
    for (std::size_t k = n; k < 9; ++k) frac *= 10;
    t.nanosecond = static_cast<std::int32_t>(frac);
  }
  if (i < s.size() && s[i] == 'Z' && i + 1 == s.size()) {
    t.offset_minutes = 0;
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    // The offset must be the last six characters, which also keeps s[i + 3] in range. "-05:30"
    // gives -(5 * 60 + 30) = -330 minutes.
    int h = 0, m = 0;
    if (!Digits(s, i + 1, 2, h) || !Digits(s, i + 4, 2, m) || h > 23 || m > 59) return bad();
    t.offset_minutes = (s[i] == '-' ? -1 : 1) * (h * 60 + m);
  } else {
    return bad();
  }
  const std::chrono::year_month_day ymd{std::chrono::year{t.year}, std::chrono::month{static_cast<unsigned>(t.month)},
                                        std::chrono::day{static_cast<unsigned>(t.day)}};
  // The digits alone would admit month 13 or 30 February; ok() checks the date as a whole. Second
  // 60 is refused too.
  if (!ymd.ok() || t.hour > 23 || t.minute > 59 || t.second > 59) return bad();
  return t;
}

// A JSON null counts as an empty text; any other type that is not a string is an error naming the
// field.
pellix::Result<std::string> Text(const boost::json::value& v, std::string_view key) {
  if (v.is_null()) return std::string();
  if (!v.is_string()) return pellix::Failf("log field {} is not text", key);
  return std::string(v.get_string());
}

// Makes both kinds of separator the same, so that BaseName and the prefix checks need to look for
// '/' alone.
std::string Slashes(std::string_view p) {
  std::string out(p);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

constexpr std::string_view kResponseError = ": response error";

// Lines of msg as '.' of a pattern sees them: a match never crosses a line feed.
std::vector<std::string_view> Lines(std::string_view msg) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const auto nl = msg.find('\n', start);
    out.push_back(msg.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    // The piece after the last line feed is added before returning, so an empty message still
    // gives one empty line.
    if (nl == std::string_view::npos) return out;
    start = nl + 1;
  }
}

// "failed to make parent directories: mkdir (.+?): response error": the folder's path.
std::optional<std::string> MatchMkdir(std::string_view msg) {
  constexpr std::string_view kPrefix = "failed to make parent directories: mkdir ";
  for (const auto line : Lines(msg)) {
    // Without the closing text there can be no match. Its last position also guarantees that the
    // forward searches below find an end.
    const auto last = line.rfind(kResponseError);
    if (last == std::string_view::npos) continue;
    const auto p = line.find(kPrefix);
    // The folder needs at least one character between the prefix and the closing text.
    if (p == std::string_view::npos || p + kPrefix.size() + 1 > last) continue;
    const auto g = p + kPrefix.size();
    // Starts one character in, because the path may not be empty, and takes the first closing text
    // after that, as the lazy group does.
    const auto end = line.find(kResponseError, g + 1);
    return std::string(line.substr(g, end - g));
  }
  return std::nullopt;
}

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// ".*rename (.+?\.[0-9a-f]{8}\.partial) (.+?): response error": the temporary name and
// the path the rename aimed at, from the last "rename " of the first line that matches.
std::optional<std::pair<std::string, std::string>> MatchRename(std::string_view msg) {
  constexpr std::string_view kRename = "rename ";
  constexpr std::string_view kPartial = ".partial ";
  for (const auto line : Lines(msg)) {
    const auto last = line.rfind(kResponseError);
    if (last == std::string_view::npos) continue;
    // Ends of a temporary name: positions of the blank after ".xxxxxxxx.partial".
    std::vector<std::size_t> ends;
    for (auto q = line.find(kPartial); q != std::string_view::npos; q = line.find(kPartial, q + 1)) {
      // The nine characters before ".partial " must be a dot and eight lower-case hex digits; q <
      // 9 keeps the index inside the line.
      if (q < 9 || line[q - 9] != '.') continue;
      if (!std::all_of(line.begin() + static_cast<std::ptrdiff_t>(q - 8), line.begin() + static_cast<std::ptrdiff_t>(q),
                       IsLowerHex))
        continue;
      // Stores the position of the blank: q plus the 9 characters of ".partial " less one. The
      // search runs forward, so ends is sorted, as lower_bound below requires.
      ends.push_back(q + kPartial.size() - 1);
    }
    if (ends.empty()) continue;
    // Walks the "rename " positions from the right. The step at r == 0 ends the loop before r - 1
    // would wrap around.
    for (auto r = line.rfind(kRename); r != std::string_view::npos; r = r == 0 ? std::string_view::npos : line.rfind(kRename, r - 1)) {
      const auto g1 = r + kRename.size();
      // The name needs one character before its ".xxxxxxxx.partial".
      const auto it = std::lower_bound(ends.begin(), ends.end(), g1 + 1 + 17);
      if (it == ends.end()) continue;
      const auto blank = *it;
      // The target path needs one character between the blank and the last closing text. A later
      // end leaves even less room, so the search moves on to an earlier "rename ".
      if (blank + 2 > last) continue;
      const auto end = line.find(kResponseError, blank + 2);
      return std::pair{std::string(line.substr(g1, blank - g1)), std::string(line.substr(blank + 1, end - blank - 1))};
    }
  }
  return std::nullopt;
}

bool IsErrorLevel(std::string_view level) { return level == "error" || level == "fatal" || level == "panic"; }

// Creates every missing folder of the absolute or relative path dir with the mode.
pellix::Status MkdirAll(const std::string& dir, mode_t mode) {
  // Stops at each '/' and at the end: "/a/b" makes "/a", then "/a/b". Starting at 1 skips the
  // leading slash of an absolute path.
  for (std::size_t i = 1; i <= dir.size(); ++i) {
    if (i != dir.size() && dir[i] != '/') continue;
    const std::string part = dir.substr(0, i);
    // A folder that exists already is fine, which also covers another process making it at the
    // same moment.
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return pellix::Failf("mkdir {}: {}", part, std::strerror(errno));
  }
  // EEXIST is also reported for a plain file, so the end of the path is checked to be a folder. An
  // empty dir makes no folder above and fails here.
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return pellix::Failf("mkdir {}: not a folder", dir);
  return {};
}

// The export log file: lines go to a temporary file beside it, which Commit syncs and
// renames into place; a file never committed is removed.
class PendingLogFile {
 public:
  // Takes over the folder's descriptor, and the file is created, renamed and removed relative to
  // it. Both names lie in the same folder, so the rename stays within one file system.
  static pellix::Result<PendingLogFile> Create(pellix::fileio::UniqueFd dir, std::string name) {
    std::mt19937_64 rng{std::random_device{}()};
    for (int attempt = 0; attempt < 16; ++attempt) {
      std::string tmp = fmt::format(".{}.{:016x}.tmp", name, rng());
      // O_EXCL makes an existing name fail with EEXIST, which leads to another random name, up to
      // 16 attempts. Other errors end the search at once.
      const int fd = ::openat(dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
      if (fd >= 0) return PendingLogFile(std::move(dir), std::move(name), std::move(tmp), pellix::fileio::UniqueFd(fd));
      if (errno != EEXIST) return pellix::Failf("create {}: {}", name, std::strerror(errno));
    }
    return pellix::Failf("create {}: no free temporary name", name);
  }
  PendingLogFile(PendingLogFile&&) = default;
  ~PendingLogFile() {
    // The test of dir_ covers an object that was moved from: the file belongs to its successor and
    // must not be removed here.
    if (!committed_ && dir_) (void)::unlinkat(dir_.get(), tmp_.c_str(), 0);
  }
  pellix::Status Write(std::string_view data) { return pellix::fileio::WriteAll(fd_.get(), data); }
  pellix::Status Commit() {
    // The data is synced before the rename, so that the final name does not appear on disk ahead
    // of its content.
    if (::fsync(fd_.get()) != 0) return pellix::Failf("sync: {}", std::strerror(errno));
    // Release gives up ownership before the close, so the destructor does not close the same
    // number again after it may have been reused.
    if (::close(fd_.Release()) != 0) return pellix::Failf("close: {}", std::strerror(errno));
    if (::renameat(dir_.get(), tmp_.c_str(), dir_.get(), name_.c_str()) != 0)
      return pellix::Failf("rename into {}: {}", name_, std::strerror(errno));
    // Set once the rename has succeeded; after any earlier failure the destructor still removes
    // the temporary file. A failed sync of the folder afterwards is not reported.
    committed_ = true;
    (void)::fsync(dir_.get());
    return {};
  }

 private:
  PendingLogFile(pellix::fileio::UniqueFd dir, std::string name, std::string tmp, pellix::fileio::UniqueFd fd)
      : dir_(std::move(dir)), name_(std::move(name)), tmp_(std::move(tmp)), fd_(std::move(fd)) {}
  pellix::fileio::UniqueFd dir_;
  std::string name_, tmp_;
  pellix::fileio::UniqueFd fd_;
  bool committed_ = false;
};

}  // namespace

pellix::Result<RcloneLogMessage> ParseRcloneLogLine(std::string_view line) {
  // Checked before parsing, so an oversized line costs no parse.
  if (line.size() > kMaxRcloneLogLineBytes) return pellix::Failf("log line longer than {} bytes", kMaxRcloneLogLineBytes);
  boost::system::error_code ec;
  boost::json::parse_options opts;
  // Bounds the nesting; a deeper line comes back as a parse error.
  opts.max_depth = 64;
  const boost::json::value v = boost::json::parse(line, ec, {}, opts);
  if (ec) return pellix::Failf("log line is not JSON: {}", ec.message());
  if (!v.is_object()) return pellix::Fail(pellix::Error("log line is not a JSON object"));
  RcloneLogMessage m;
  // Keys match without regard to case and unknown ones are passed over. When two spellings of a
  // key occur, such as "msg" and "Msg", the later one wins.
  for (const auto& kv : v.get_object()) {
    const std::string_view key = kv.key();
    const auto& val = kv.value();
    if (EqualFold(key, "level")) {
      PX_ASSIGN_OR_RETURN(m.level, Text(val, key));
    } else if (EqualFold(key, "msg")) {
      PX_ASSIGN_OR_RETURN(m.msg, Text(val, key));
    } else if (EqualFold(key, "object")) {
      PX_ASSIGN_OR_RETURN(m.object, Text(val, key));
    } else if (EqualFold(key, "objecttype")) {
      PX_ASSIGN_OR_RETURN(m.object_type, Text(val, key));
    } else if (EqualFold(key, "size")) {
      // Null leaves the field as it is, here and for time; for stats it clears the value.
      if (val.is_null()) continue;
      // A number written with a fraction or exponent is parsed as a double and refused, even 1.0.
      if (!val.is_int64() && !(val.is_uint64() && val.get_uint64() <= INT64_MAX))
        return pellix::Failf("log field {} is not a whole number", key);
      m.size = val.is_int64() ? val.get_int64() : static_cast<std::int64_t>(val.get_uint64());
    } else if (EqualFold(key, "time")) {
      if (val.is_null()) continue;
      if (!val.is_string()) return pellix::Failf("log field {} is not text", key);
      PX_ASSIGN_OR_RETURN(m.time, ParseTime(val.get_string()));
    } else if (EqualFold(key, "stats")) {
      if (val.is_null()) {
        m.stats.reset();
        continue;
      }
      auto stats = pkg::rclone::DecodeGroupStats(val);
      if (!stats) return pellix::Fail(pellix::Wrap(std::move(stats.error()), "log field stats"));
      m.stats = std::move(*stats);
    }
  }
  return m;
}

// Shows the clock time as logged: the fraction is left out and the offset is neither applied nor
// printed.
std::string RcloneLogMessage::FormatTime() const {
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", time.year, time.month, time.day, time.hour, time.minute,
                     time.second);
}

void RcloneLogMessage::WriteTime(std::string& out) const {
  out += FormatTime();
  out += ' ';
}

std::string RcloneLogMessage::FormatObjectType() const {
  if (object_type.empty()) return "";
  std::string_view t = object_type;
  // Keeps the part before the first dot, then strips stars at both ends: "*local.Object" becomes
  // "*local" and then "local". Without a dot the whole text is kept.
  t = t.substr(0, t.find('.'));
  while (!t.empty() && t.front() == '*') t.remove_prefix(1);
  while (!t.empty() && t.back() == '*') t.remove_suffix(1);
  return std::string(t);
}

// Adds "(local, a/b.txt): " before the message. It adds nothing if the object or its shortened
// type is empty.
void RcloneLogMessage::WriteObject(std::string& out) const {
  if (object.empty()) return;
  const auto type = FormatObjectType();
  if (type.empty()) return;
  out += '(';
  out += type;
  out += ", ";
  out += object;
  out += "): ";
}

std::string RcloneLogMessage::Line() const {
  std::string out;
  WriteTime(out);
  WriteObject(out);
  out += msg;
  out += '\n';
  return out;
}

std::string RcloneLogMessage::ErrorString() const {
  std::string out = "[" + level + "] ";
  WriteObject(out);
  out += msg;
  return out;
}

std::string RcloneLogMessage::EncryptedNameTooLongLine(std::string_view display_path) const {
  return fmt::format("{} {}: name is too long (over {} bytes)\n", FormatTime(), display_path, kEncryptedNameMaxBytes);
}

// Trailing slashes do not count: "a/b/" gives "b". An empty path gives "." and a path of slashes
// alone gives "/", so the result is never empty.
std::string BaseName(std::string_view path) {
  std::string p = Slashes(path);
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/') p.pop_back();
  if (p.empty()) return "/";
  const auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

bool IsPartialName(std::string_view path) {
  const auto base = BaseName(path);
  return base.size() >= 8 && base.ends_with(".partial");
}

ResolvedPath ResolveRealPath(const RcloneLogMessage& m) {
  // A failed mkdir names the folder at fault, which need not be the object, so it takes priority
  // over the object's own name.
  if (auto dir = MatchMkdir(m.msg)) return {Slashes(*dir), true};
  if (IsPartialName(m.object)) {
    // The rename must be about this very object; the names are compared without folders. If it is
    // not, the temporary path is returned as unresolved, because its length says nothing sure
    // about the real name.
    if (auto rn = MatchRename(m.msg); rn && BaseName(rn->first) == BaseName(m.object)) return {Slashes(rn->second), true};
    return {Slashes(m.object), false};
  }
  return {Slashes(m.object), true};
}

ResolvedPath ResolveRealName(const RcloneLogMessage& m) {
  auto r = ResolveRealPath(m);
  return {BaseName(r.path), r.resolved};
}

EncryptedNameFinding ClassifyEncryptedNameLine(const RcloneLogMessage& m) {
  // The length is judged for error levels with an object; warnings and general messages are left
  // alone.
  if (!IsErrorLevel(m.level) || m.object.empty()) return EncryptedNameFinding::kNone;
  const auto name = ResolveRealName(m);
  if (!name.resolved) return EncryptedNameFinding::kNone;
  // Size counts bytes, not characters. A short real name behind a partial object is reported
  // apart, as an effect of the longer temporary name.
  if (name.path.size() <= kEncryptedNameMaxBytes)
    return IsPartialName(m.object) ? EncryptedNameFinding::kPartialRenameArtefact : EncryptedNameFinding::kNone;
  // Length alone is not enough: the message must also say that the name is invalid, so that
  // another error on a long name keeps its own text.
  return m.msg.find("The object name is invalid") != std::string::npos ? EncryptedNameFinding::kNameTooLong
                                                                        : EncryptedNameFinding::kNone;
}

bool LooksSharePrefixed(std::string_view path, std::string_view prefix) {
  const auto first = prefix.substr(0, prefix.find('/'));
  if (first.empty()) return false;
  if (path == first) return true;
  // The first folder must end at a slash: with the prefix "share/b", "share/x" matches and
  // "shared/x" does not.
  return path.size() > first.size() && path.starts_with(first) && path[first.size()] == '/';
}

std::string DeriveSourceDisplayPath(std::string_view target_path, std::string_view fs_root_prefix,
                                    std::string_view source_dir) {
  std::string_view rel = target_path;
  if (!fs_root_prefix.empty()) {
    if (target_path.size() > fs_root_prefix.size() && target_path.starts_with(fs_root_prefix) &&
        target_path[fs_root_prefix.size()] == '/') {
      rel = target_path.substr(fs_root_prefix.size() + 1);
    } else if (target_path == fs_root_prefix) {
      rel = {};
    } else if (LooksSharePrefixed(target_path, fs_root_prefix)) {
      // The path starts in the same first folder but lies outside the prefix, as "share/x/a.txt"
      // does. Joining it to the source would invent a path, so the name alone is shown.
      return BaseName(target_path);
    }
  }
  if (source_dir.empty()) return BaseName(rel);
  // The target is the root itself, which corresponds to the source folder.
  if (rel.empty()) return pellix::path::Clean(source_dir);
  return pellix::path::Clean(std::string(source_dir) + "/" + std::string(rel));
}

ExportLogContext BuildExportLogContext(const std::vector<std::string>& source_dirs, std::string_view dst_fs,
                                       bool dest_encrypted, std::size_t index) {
  ExportLogContext ctx;
  ctx.dest_encrypted = dest_encrypted;
  // An index past the list is allowed and leaves the source folder unset; DeriveSourceDisplayPath
  // then falls back to the bare name.
  if (index < source_dirs.size()) ctx.source_dir = source_dirs[index];
  if (const auto colon = dst_fs.find(':'); colon != std::string_view::npos) {
    const auto rest = dst_fs.substr(colon + 1);
    // Drops the first folder after the colon: "remote:bucket/dir/x" gives "dir/x". Without a
    // slash, as in "remote:bucket", the prefix is left unset.
    if (const auto slash = rest.find('/'); slash != std::string_view::npos) ctx.fs_root_prefix = rest.substr(slash + 1);
  }
  return ctx;
}

// Places are applied in list order to text already changed, so a nested folder has to come before
// its parent; otherwise the parent's replacement hides it.
std::string ShowPlaces(std::string text, const std::vector<ShownPlace>& places) {
  for (const auto& place : places) {
    std::string_view disk = place.on_disk;
    while (disk.size() > 1 && disk.back() == '/') disk.remove_suffix(1);
    if (disk.size() <= 1) continue;  // the root would match every path
    std::size_t at = 0;
    while ((at = text.find(disk, at)) != std::string::npos) {
      const std::size_t end = at + disk.size();
      // The match must end where a path part ends, so "/vol1" is replaced in "/vol1/a" and "/vol1:
      // denied" but not in "/vol10/a".
      const bool whole = end == text.size() || text[end] == '/' || text[end] == ':' || text[end] == '"' ||
                         text[end] == '\'' || std::isspace(static_cast<unsigned char>(text[end]));
      if (!whole) {
        at = end;
        continue;
      }
      text.replace(at, disk.size(), place.shown);
      // Continues behind the inserted text. If the shown name contains the disk name, searching it
      // again would never finish.
      at += place.shown.size();
    }
  }
  return text;
}

// Runs until the queue gives no more messages. Returns false if none came, in which case no file
// or folder is made, and true once the log is in place.
pellix::Result<bool> WriteExportLog(const std::string& log_dir, std::string_view relative_path,
                                    const ExportLogContext& ctx, RcloneLogQueue& queue) {
  const std::string full = log_dir + "/" + std::string(relative_path);
  std::optional<PendingLogFile> file;
  std::optional<pellix::Error> failed;
  const auto fail = [&](pellix::Error e) {
    failed = std::move(e);
    // Destroying the pending file removes its temporary file at once, while the remaining messages
    // are still being drained.
    file.reset();
  };
  const auto ctx_background = pellix::Context::Background();
  while (auto m = queue.Pop(ctx_background)) {
    if (failed) continue;  // drain: the reader never waits on a writer that gave up
    // Folders and file are made at the first message. Each failure below records the error and
    // continues, so the loop goes on emptying the queue.
    if (!file) {
      const std::string rel = std::string(relative_path);
      const auto slash = rel.rfind('/');
      const std::string rel_dir = slash == std::string::npos ? "" : rel.substr(0, slash);
      const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
      // Refuses an empty or absolute path, one that is not in its cleaned form, one starting with
      // "../", and one without a file name. This comes before any folder is made.
      if (rel.empty() || rel.front() == '/' || pellix::path::Clean(rel) != rel || rel.starts_with("../") || name.empty()) {
        fail(pellix::Wrapf(pellix::Error("path leaves the log folder"), "create folder of log file {} failed", full));
        continue;
      }
      if (auto st = MkdirAll(log_dir, 0750); !st) {
        fail(pellix::Wrapf(std::move(st.error()), "create folder of log file {} failed", full));
        continue;
      }
      const int root = ::open(log_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (root < 0) {
        fail(pellix::Wrapf(pellix::Errorf("open {}: {}", log_dir, std::strerror(errno)), "create folder of log file {} failed", full));
        continue;
      }
      pellix::fileio::UniqueFd root_fd(root);
      pellix::fileio::UniqueFd dir_fd;
      if (rel_dir.empty()) {
        dir_fd = std::move(root_fd);
      } else {
        // The folders below the log folder are made relative to its open descriptor, not by a path
        // looked up again from the root.
        auto d = pellix::fileio::MkdirAllBeneath(root_fd.get(), rel_dir, 0750);
        if (!d) {
          fail(pellix::Wrapf(std::move(d.error()), "create folder of log file {} failed", full));
          continue;
        }
        dir_fd = std::move(*d);
      }
      auto f = PendingLogFile::Create(std::move(dir_fd), name);
      if (!f) {
        fail(pellix::Wrap(std::move(f.error()), "create log file writer failed"));
        continue;
      }
      file.emplace(std::move(*f));
    }
    std::string line = ShowPlaces(m->Line(), ctx.places);
    // For such an error the whole line is replaced, so the reader sees the source file's path in
    // place of rclone's message.
    if (ctx.dest_encrypted && ClassifyEncryptedNameLine(*m) == EncryptedNameFinding::kNameTooLong) {
      if (auto target = ResolveRealPath(*m); target.resolved)
        line = m->EncryptedNameTooLongLine(DeriveSourceDisplayPath(target.path, ctx.fs_root_prefix, ctx.source_dir));
    }
    if (auto st = file->Write(line); !st) fail(pellix::Wrap(std::move(st.error()), "write log message failed"));
  }
  // The first failure is the one returned: after it messages are only popped, so nothing can
  // overwrite it.
  if (failed) return std::unexpected(std::move(*failed));
  if (!file) return false;
  // A failed commit leaves the file uncommitted, so it is removed when this function returns.
  if (auto st = file->Commit(); !st) return std::unexpected(pellix::Wrap(std::move(st.error()), "close file writer failed"));
  return true;
}

}  // namespace tavix::remotebackup
