// Capture dates read from photos and videos.
#include "internal/photobackup/mediafiles/mediatime.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "brevane/pkg/util/rfc3339.h"
#include "internal/photobackup/mediafiles/scanstats.h"
#include "pellix/fileio/fd.h"
#include "pellix/process/process.h"
#include "pkg/ffmpeg/ffmpeg.h"

namespace tavix::photobackup {

namespace json = boost::json;

namespace {

// ---- MIME types by extension ----

std::string LowerExt(std::string_view path) {
  // Only the part after the last slash is searched, so a dot in a directory name does not count:
  // "/a.jpg/noext" gives "" and "/x/IMG_1.HEIC" gives ".heic".
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(name.substr(dot));
  for (char& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return ext;
}

// The built-in entries first; the system's database adds what they lack.
std::map<std::string, std::string> LoadMIMETable() {
  std::map<std::string, std::string> t{
      {".apng", "image/apng"}, {".avif", "image/avif"}, {".bmp", "image/bmp"},   {".gif", "image/gif"},
      {".ico", "image/vnd.microsoft.icon"}, {".jfif", "image/jpeg"}, {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},  {".pjp", "image/jpeg"},  {".pjpeg", "image/jpeg"}, {".png", "image/png"},
      {".svg", "image/svg+xml"}, {".tif", "image/tiff"}, {".tiff", "image/tiff"}, {".webp", "image/webp"},
      {".xbm", "image/x-xbitmap"}, {".mp4", "video/mp4"}, {".ogv", "video/ogg"},
      {".css", "text/css"},    {".htm", "text/html"},   {".html", "text/html"},  {".js", "text/javascript"},
      {".json", "application/json"}, {".pdf", "application/pdf"}, {".wasm", "application/wasm"},
      {".xml", "text/xml"},    {".mjs", "text/javascript"},
  };
  // Keys are lower-cased here just as LowerExt lowers its result, otherwise an entry for "*.C"
  // could not be found. try_emplace leaves an existing key alone, so the earliest entry for an
  // extension wins: built-in, then the files in the order they are read.
  auto add = [&t](std::string ext, const std::string& type) {
    for (char& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    t.try_emplace(std::move(ext), type);
  };
  // The shared MIME database: "weight:type:glob" lines.
  bool globs = false;
  // Both files are read, and one that opens sets globs even if no line in it is usable; mime.types
  // is then not consulted.
  for (const char* file : {"/usr/local/share/mime/globs2", "/usr/share/mime/globs2"}) {
    std::ifstream in(file);
    if (!in) continue;
    globs = true;
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      auto a = line.find(':');
      auto b = a == std::string::npos ? a : line.find(':', a + 1);
      if (b == std::string::npos) continue;
      std::string type = line.substr(a + 1, b - a - 1);
      std::string glob = line.substr(b + 1);
      if (auto c = glob.find(':'); c != std::string::npos) glob.resize(c);
      // Only a plain suffix can become a key, so "*.[0-9]" is passed over. A double suffix such as
      // "*.tar.gz" is stored but not matched, because LowerExt starts at the last dot.
      if (glob.size() > 2 && glob.starts_with("*.") && glob.find_first_of("*?[", 2) == std::string::npos)
        add(glob.substr(1), type);
    }
  }
  if (globs) return t;
  // Otherwise the first mime.types found: "type ext ext ..." lines.
  for (const char* file : {"/etc/mime.types", "/etc/apache2/mime.types", "/etc/apache/mime.types",
                           "/etc/httpd/conf/mime.types"}) {
    std::ifstream in(file);
    if (!in) continue;
    std::string line;
    while (std::getline(in, line)) {
      if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
      std::istringstream words(line);
      std::string type, ext;
      if (!(words >> type)) continue;
      while (words >> ext) add("." + ext, type);
    }
    break;
  }
  return t;
}

std::string MIMEOf(std::string_view path) {
  // Built on the first call and kept for the life of the process; the language makes this
  // initialisation run once even when threads race here. A change to the system's database is seen
  // after a restart.
  static const std::map<std::string, std::string> table = LoadMIMETable();
  std::string ext = LowerExt(path);
  if (ext.empty()) return {};
  auto it = table.find(ext);
  return it == table.end() ? std::string() : it->second;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::optional<json::object> ParseObject(std::string_view text, std::string& why) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) {
    why = ec.message();
    return std::nullopt;
  }
  if (!v.is_object()) {
    why = "not a JSON object";
    return std::nullopt;
  }
  return std::move(v.as_object());
}

// A member of the object as text: "" when absent or null; nullopt when of another kind.
std::optional<std::string> TextMember(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

std::optional<CreateTime> RFC3339(std::string_view text) {
  auto t = brevane::util::ParseRFC3339(text);
  if (!t) return std::nullopt;
  return *t;
}

// "YYYY-MM-DD" as midnight UTC.
std::optional<CreateTime> PlainDate(std::string_view s) {
  // The length is checked before any index is used, and the digit test below keeps std::stoi from
  // throwing or taking a sign, as in "+024-05-01".
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  int y = 0, m = 0, d = 0;
  for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u})
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
  y = std::stoi(std::string(s.substr(0, 4)));
  m = std::stoi(std::string(s.substr(5, 2)));
  d = std::stoi(std::string(s.substr(8, 2)));
  // Building the date does not check it; ok() below does, refusing 2024-02-30 or month 13. The
  // year limits must hold before the conversion to CreateTime, whose tick count would overflow far
  // outside them.
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(m)),
                                  std::chrono::day(static_cast<unsigned>(d))};
  // The clock holds the years 1678 to 2261 only.
  if (!ymd.ok() || y < 1678 || y > 2261) return std::nullopt;
  return CreateTime(std::chrono::sys_days(ymd));
}

std::string SignalName(int sig) {
  const char* s = strsignal(sig);
  std::string name = s != nullptr ? s : fmt::format("signal {}", sig);
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return name;
}

// ---- Boxes ----

std::uint32_t BE32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint64_t BE64(const std::uint8_t* p) { return (std::uint64_t{BE32(p)} << 32) | BE32(p + 4); }

// The way to the date text takes five levels, moov, udta, meta, ilst and the day item, so 8 leaves
// room while bounding the recursion.
constexpr int kMaxDepth = 8;
// Counted over the whole walk and not per level, so a file of many tiny boxes cannot hold up a
// scan.
constexpr int kMaxBoxes = 100000;
constexpr std::size_t kMaxDateText = 256;

// Children and Box call each other: Children splits a range into boxes, Box reads one or hands its
// body back to Children. A false from either passes up through every level and ends the walk, and
// Run still returns what d_ held by then. The counter and the dates are not reset, hence one
// Walker per walk.
class Walker {
 public:
  explicit Walker(BoxSource& src) : src_(src) {}
  BoxDates Run() {
    Children(0, src_.Size(), 0, "");
    return d_;
  }

 private:
  // The boxes in [begin, end); false ends the whole walk.
  bool Children(std::uint64_t begin, std::uint64_t end, int depth, std::string_view parent) {
    std::uint64_t at = begin;
    while (at + 8 <= end) {
      if (++boxes_ > kMaxBoxes) return false;
      std::uint8_t h[16];
      if (src_.Read(at, h, 8) != 8) return false;
      std::uint64_t size = BE32(h);
      std::string type(reinterpret_cast<const char*>(h + 4), 4);
      std::uint64_t header = 8;
      // Size 1 means the real size follows the type as 64 bits, making the header 16 bytes; size 0
      // means the box runs to the end of its parent.
      if (size == 1) {
        if (at + 16 > end || src_.Read(at + 8, h + 8, 8) != 8) return false;
        size = BE64(h + 8);
        header = 16;
      } else if (size == 0) {
        size = end - at;
      }
      // A size below its own header would put body past stop, and a size of 0 from the 64-bit
      // field would leave the loop standing still. The other limit is a subtraction because at +
      // size could wrap for a size near the 64-bit maximum. After this line body <= stop <= end
      // holds, which the unsigned stop - body in Box relies on.
      if (size < header || size > end - at) return false;
      const std::uint64_t body = at + header, stop = at + size;
      if (!Box(type, body, stop, depth, parent)) return false;
      at = stop;
    }
    return true;
  }

  bool Box(const std::string& type, std::uint64_t body, std::uint64_t stop, int depth, std::string_view parent) {
    // The literal is split because a hex escape takes every hex digit after it, and the "da" of
    // "day" would be read as part of it.
    static const std::string kDay("\xA9" "day", 4);
    // The movie header starts with a version byte and three flag bytes; the creation time follows,
    // 32 bits wide in version 0 and 64 in version 1. Any other version stores 0, which
    // BoxCreationTime takes as no time. A body too short for its version ends the walk.
    if (type == "mvhd") {
      std::uint8_t b[12];
      if (stop - body < 4 || src_.Read(body, b, 4) != 4) return false;
      if (b[0] == 0) {
        if (stop - body < 8 || src_.Read(body + 4, b + 4, 4) != 4) return false;
        d_.mvhd_created = BE32(b + 4);
      } else if (b[0] == 1) {
        if (stop - body < 12 || src_.Read(body + 4, b + 4, 8) != 8) return false;
        d_.mvhd_created = BE64(b + 4);
      } else {
        d_.mvhd_created = 0;
      }
      return true;
    }
    if (type == "data" && parent == kDay) {
      std::uint8_t b[8];
      if (stop - body < 8 || src_.Read(body, b, 8) != 8) return false;
      // The low 24 bits of the first word give the kind of data, 1 being UTF-8 text. Another kind
      // is skipped without ending the walk. The second word is read but not used.
      if ((BE32(b) & 0xFFFFFF) != 1) return true;
      // The box may claim gigabytes, so the buffer is capped at 256 bytes and longer text is cut
      // there.
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(stop - body - 8, kMaxDateText));
      std::string text(n, '\0');
      if (src_.Read(body + 8, text.data(), n) != n) return false;
      d_.date_text = std::move(text);
      return true;
    }
    const bool container = type == "moov" || type == "udta" || type == "meta" || type == "ilst" || type == kDay;
    // The rest, tracks and media data among them, is stepped over by its size alone, so a large
    // video costs only small reads.
    if (!container) return true;
    if (depth + 1 > kMaxDepth) return false;
    std::uint64_t first = body;
    if (type == "meta" && stop - body >= 4) {
      // The ISO form carries version and flags before its children; the QuickTime form
      // does not, and its first child's size is never zero.
      std::uint8_t b[4];
      if (src_.Read(body, b, 4) != 4) return false;
      if (BE32(b) == 0) first = body + 4;
    }
    return Children(first, stop, depth + 1, type);
  }

  BoxSource& src_;
  BoxDates d_;
  int boxes_ = 0;
};

class FileSource final : public BoxSource {
 public:
  FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  std::uint64_t Size() const override { return size_; }
  std::size_t Read(std::uint64_t offset, void* out, std::size_t n) override {
    std::size_t got = 0;
    while (got < n) {
      // pread takes its own offset and may return less than asked, so the loop goes on until n
      // bytes are in. End of file and an error both stop it, and the caller sees only a short
      // count.
      ssize_t r = ::pread(fd_, static_cast<char*>(out) + got, n - got, static_cast<off_t>(offset + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    return got;
  }

 private:
  int fd_;
  std::uint64_t size_;
};

}  // namespace

bool IsImageMIME(std::string_view path) { return MIMEOf(path).starts_with("image/"); }
bool IsVideoMIME(std::string_view path) { return MIMEOf(path).starts_with("video/"); }
// Goes by the extension alone, not by the MIME table, which has no built-in ".mov" or ".m4v".
// MediaCreationTime asks IsVideoMIME first, so those two reach the box walk where the system's
// database lists them as video.
bool IsMP4OrMOV(std::string_view path) {
  std::string ext = LowerExt(path);
  return ext == ".mp4" || ext == ".mov" || ext == ".m4v";
}
std::string ExtensionKey(std::string_view path) {
  std::string ext = LowerExt(path);
  return ext.empty() ? "(no-ext)" : ext;
}

// Keeps two answers apart: a success holding nullopt means there is no date (blank output, or a
// member that is absent, null, "" or no RFC 3339 time), an error means the output broke the
// expected form. The caller logs only the latter.
pellix::Result<std::optional<CreateTime>> DecodeHelperDatetime(std::string_view out) {
  std::string text = Trim(out);
  if (text.empty()) return std::optional<CreateTime>();
  std::string why;
  auto o = ParseObject(text, why);
  if (!o) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, why));
  auto dt = TextMember(*o, "datetime");
  if (!dt) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "datetime: not a string"));
  if (dt->empty()) return std::optional<CreateTime>();
  return RFC3339(*dt);
}

pellix::Result<std::string> DecodeHelperError(std::string_view out) {
  std::string why;
  auto o = ParseObject(Trim(out), why);
  if (!o) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, why));
  auto e = TextMember(*o, "error");
  if (!e) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "error: not a string"));
  return *e;
}

std::optional<CreateTime> DecodeExiftool(std::string_view out) {
  boost::system::error_code ec;
  json::value v = json::parse(Trim(out), ec);
  if (ec || !v.is_array() || v.as_array().empty() || !v.as_array()[0].is_object()) return std::nullopt;
  const auto& first = v.as_array()[0].as_object();
  auto when = TextMember(first, "DateTimeOriginal");
  auto offset = TextMember(first, "OffsetTimeOriginal");
  if (!when || !offset || when->empty()) return std::nullopt;
  // The requested form, "YYYY-MM-DDTHH:MM:SS", and an offset "+HH:MM".
  auto shaped = [](const std::string& s) {
    return s.size() == 19 && s[4] == '-' && s[7] == '-' && s[10] == 'T' && s[13] == ':' && s[16] == ':';
  };
  if (!shaped(*when)) return std::nullopt;
  // "2024-05-01T10:20:30" with "+02:00" is 08:20:30 UTC. With no offset, one of another shape, or
  // one the parser refuses, the wall time is read as UTC below, 7200 seconds later in this
  // example.
  if (!offset->empty() && offset->size() == 6 && ((*offset)[0] == '+' || (*offset)[0] == '-') && (*offset)[3] == ':') {
    if (auto t = RFC3339(*when + *offset)) return t;
  }
  return RFC3339(*when + "Z");
}

CreateTime DecodeFfprobe(std::string_view out) {
  boost::system::error_code ec;
  json::value v = json::parse(Trim(out), ec);
  if (ec || !v.is_object()) return {};
  const json::value* format = v.as_object().if_contains("format");
  if (format == nullptr || !format->is_object()) return {};
  const json::value* tags = format->as_object().if_contains("tags");
  if (tags == nullptr || !tags->is_object()) return {};
  auto apple = TextMember(tags->as_object(), "com.apple.quicktime.creationdate");
  auto created = TextMember(tags->as_object(), "creation_time");
  // A tag that is present but not text discards the other one too. Absent tags arrive here as ""
  // and go on.
  if (!apple || !created) return {};
  if (!apple->empty()) {
    if (auto t = RFC3339(*apple)) return *t;
  }
  if (!created->empty()) {
    if (auto t = RFC3339(*created)) return *t;
  }
  return {};
}

BoxDates WalkBoxes(BoxSource& src) { return Walker(src).Run(); }

// The date text outranks the movie header: first as a full RFC 3339 time, then as a bare date.
// Text in neither form is ignored and the header decides. The epoch doubles as no date, so a
// header that names exactly 1970-01-01 00:00:00 UTC counts as unknown.
CreateTime BoxCreationTime(const BoxDates& d) {
  if (!d.date_text.empty()) {
    if (auto t = RFC3339(d.date_text)) return *t;
    if (auto t = PlainDate(d.date_text)) return *t;
  }
  if (d.mvhd_created != 0) {
    // 1904-01-01 is 2082844800 seconds before the Unix epoch; a time past what the clock
    // holds (the year 2262) is no date.
    constexpr std::uint64_t kMaxSeconds = 9'000'000'000ull + 2082844800ull;
    // 9,000,000,000 seconds are 9.0e18 nanoseconds, just under the 9.22e18 a signed 64-bit count
    // holds, so the conversion below does not overflow. A header of 3797366400 gives 1714521600,
    // which is 2024-05-01; one below 2082844800 gives a time before 1970.
    if (d.mvhd_created > kMaxSeconds) return {};
    return CreateTime(std::chrono::seconds(static_cast<std::int64_t>(d.mvhd_created) - 2082844800));
  }
  return {};
}

namespace {

// One run of a capture-date tool under the tools' deadline. `timed_out` tells a run the
// deadline ended from one the caller's context ended.
pellix::Result<pellix::process::Finished> RunTool(const pellix::Context& ctx, const MediaTools& tools,
                                                 pellix::process::Command cmd, bool* timed_out = nullptr) {
  cmd.output_limit = 1 << 20;
  cmd.grace = std::chrono::milliseconds(0);  // a tool past its deadline is killed at once
  auto [dctx, cancel] = pellix::WithTimeout(ctx, tools.deadline);
  auto ran = pellix::process::Run(dctx, cmd);
  // Must be read before cancel(), while the deadline and the caller are the only things that can
  // have ended dctx. If the caller's context is done as well, the run is not put down to the tool
  // and nothing is logged.
  const bool deadline = dctx.Done() && !ctx.Done();
  cancel();
  if (deadline) tools.log->Warn("photo backup: {} took longer than {} ms, killed", cmd.name, tools.deadline.count());
  if (timed_out != nullptr) *timed_out = deadline;
  return ran;
}

}  // namespace

HelperAnswer ImageDateTimeViaHelper(const pellix::Context& ctx, const MediaTools& tools, const std::string& path,
                                    ScanStats* stats) {
  if (tools.metaprobe.empty()) return {};
  const auto& log = tools.log;
  bool timed_out = false;
  auto ran = RunTool(ctx, tools, {.name = tools.metaprobe, .args = {path}}, &timed_out);
  // Tested before ran and its status: a killed tool would otherwise be taken for a failed start or
  // a crash, and the caller would go on to exiftool.
  if (timed_out) return {HelperOutcome::kTimedOut, {}};
  if (!ran) {
    log->Warn("photo backup: imagemeta helper exec {}: {}", path, ran.error());
    return {};
  }
  // A run the caller's context ended says nothing about the file.
  if (ran->stopped) return {};
  const std::string ext = ExtensionKey(path);
  const auto& st = ran->status;
  if (st.code == 0) {
    auto t = DecodeHelperDatetime(ran->out);
    if (!t) {
      log->Warn("photo backup: imagemeta helper JSON {}: {}", path, t.error());
      return {};
    }
    if (!*t) return {};
    return {HelperOutcome::kFound, **t};
  }
  // Exit 1 is the tool declining the file. The text in its output only chooses what is logged and
  // counted: the outcome is kRefused even when the body is blank or no JSON.
  if (st.code == 1) {
    if (!Trim(ran->out).empty()) {
      auto msg = DecodeHelperError(ran->out);
      if (!msg) {
        log->Warn("photo backup: imagemeta helper rc=1 body unparseable for {}: {}", path, msg.error());
      } else if (msg->starts_with("runtime error")) {
        log->Error("photo backup: imagemeta runtime error on {}: {}", path, *msg);
        if (stats != nullptr) {
          ScanStats::RecordRuntimeError(stats, ext, *msg);
        } else if (tools.report_general_error) {
          tools.report_general_error(fmt::format("[photoBackup] metaprobe {} on {}", *msg, ext));
        }
      } else if (!msg->empty()) {
        log->Warn("photo backup: imagemeta decode {}: {}", path, *msg);
      }
    }
    return {HelperOutcome::kRefused, {}};
  }
  const std::string reason = st.signal != 0 ? "signal " + SignalName(st.signal) : fmt::format("exit {}", st.code);
  log->Error("photo backup: imagemeta helper crashed on {} ({})", path, reason);
  if (stats != nullptr) {
    ScanStats::RecordCrash(stats, ext, reason);
  } else if (tools.report_general_error) {
    tools.report_general_error(fmt::format("[photoBackup] metaprobe killed by {} on {}", reason, ext));
  }
  return {HelperOutcome::kCrashed, {}};
}

std::optional<CreateTime> ImageDateTimeFromExiftool(const pellix::Context& ctx, const MediaTools& tools,
                                                    const std::string& path) {
  if (tools.exiftool.empty()) return std::nullopt;
  // The -d format yields the 19 characters that shaped() in DecodeExiftool expects, so the two
  // must change together. "--" ends the options, so a path starting with a dash is still a file
  // name.
  auto ran = RunTool(ctx, tools,
                     {.name = tools.exiftool,
                      .args = {"-q", "-q", "-json", "-fast2", "-d", "%Y-%m-%dT%H:%M:%S", "-DateTimeOriginal",
                               "-OffsetTimeOriginal", "--", path}});
  if (!ran) {
    tools.log->Warn("photo backup: exiftool exec {}: {}", path, ran.error());
    return std::nullopt;
  }
  if (ran->stopped || !ran->status.Success()) return std::nullopt;
  return DecodeExiftool(ran->out);
}

CreateTime VideoDateTimeFromLibrary(const std::string& path) {
  // O_NOFOLLOW refuses a path whose last part is a symbolic link. O_NONBLOCK keeps open() from
  // waiting on a named pipe with no writer; the S_ISREG test below then turns it away. O_CLOEXEC
  // keeps the descriptor out of tools started meanwhile.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return {};
  pellix::fileio::UniqueFd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};
  FileSource src(fd, static_cast<std::uint64_t>(st.st_size));
  return BoxCreationTime(WalkBoxes(src));
}

std::vector<std::string> FfprobeDateArgs(const std::string& path) {
  std::vector<std::string> a{"-v", "quiet", "-print_format", "json", "-show_entries",
                             "format_tags=creation_time,com.apple.quicktime.creationdate"};
  const auto in = ffmpeg::InputArgs(ffmpeg::Input(path).Arg());
  a.insert(a.end(), in.begin(), in.end());
  return a;
}

CreateTime VideoDateTimeFromFfprobe(const pellix::Context& ctx, const MediaTools& tools, const std::string& path) {
  if (tools.ffprobe.empty()) return {};
  auto ran = RunTool(ctx, tools, {.name = tools.ffprobe, .args = FfprobeDateArgs(path)});
  if (!ran || ran->stopped || !ran->status.Success()) return {};
  return DecodeFfprobe(ran->out);
}

CreateTime MediaCreationTime(const pellix::Context& ctx, const std::string& path, const MediaTools& tools,
                             ScanStats* stats) {
  tools.log->Debug("photo backup: mediaCreationTime: {}", path);
  if (IsImageMIME(path)) {
    auto helper = ImageDateTimeViaHelper(ctx, tools, path, stats);
    if (helper.outcome == HelperOutcome::kFound) return helper.time;
    // The file has already cost a full deadline, so exiftool is not started and cannot add a
    // second.
    if (helper.outcome == HelperOutcome::kTimedOut) return {};
    return ImageDateTimeFromExiftool(ctx, tools, path).value_or(CreateTime{});
  }
  if (IsVideoMIME(path)) {
    if (IsMP4OrMOV(path)) {
      if (auto t = VideoDateTimeFromLibrary(path); t != CreateTime{}) return t;
    }
    return VideoDateTimeFromFfprobe(ctx, tools, path);
  }
  return {};
}

}  // namespace tavix::photobackup
