/*
 * Collects rows in memory and writes them to one file that comes into being with the first row.
 * Append is the way in: under mu_ it runs the one-time set-up in EnsureInit, then hands the row to
 * WriteBuffered, which passes full buffers on to fd_. Flush, Close and the destructor go through
 * FlushLocked while a file is open. Failures are kept in init_err_ and write_err_ for a later call
 * to return, since logging a row returns nothing. The free functions at the end build the text of
 * a row and touch no shared state.
 */
#include "pkg/util/errorlog/errorlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "pellix/fileio/beneath.h"
#include "pellix/fileio/fileio.h"
#include "pellix/path/path.h"

namespace tavix::util::errorlog {
namespace {

namespace fs = std::filesystem;
using pellix::fileio::WriteAll;

// Reads errno, so it has to run before another call can change it.
pellix::Error Errno(std::string_view op, const std::string& path) {
  return pellix::Errorf("{} {}: {}", op, path, std::strerror(errno));
}

// Creates `dir` and its missing parents with mode 0750.
pellix::Status MkdirAll(const fs::path& dir) {
  if (dir.empty()) return pellix::Ok();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return pellix::Ok();
    return pellix::Failf("mkdir {}: not a directory", dir.string());
  }
  // Parents come first because mkdir makes one level only. The recursion ends at an existing
  // folder, an empty path, or "/", which is its own parent.
  if (dir.has_parent_path() && dir.parent_path() != dir) PX_TRY(MkdirAll(dir.parent_path()));
  // EEXIST is accepted because another thread or process may make the folder between the stat
  // above and this call.
  if (::mkdir(dir.c_str(), 0750) != 0 && errno != EEXIST) return pellix::Fail(Errno("mkdir", dir.string()));
  return pellix::Ok();
}

// Unicode white space, as the first character of a field.
bool StartsWithSpace(std::string_view s) {
  if (s.empty()) return false;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return b0 == ' ' || (b0 >= '\t' && b0 <= '\r');
  char32_t cp = 0;
  std::size_t len = 0;
  // Decodes a two- or three-byte UTF-8 character. C2 A0 gives 0x02, then (0x02 << 6) | 0x20 =
  // 0xA0, the no-break space.
  if ((b0 & 0xE0) == 0xC0) {
    cp = b0 & 0x1F;
    len = 2;
  } else if ((b0 & 0xF0) == 0xE0) {
    cp = b0 & 0x0F;
    len = 3;
  } else {
    return false;  // no white space beyond U+3000
  }
  // A cut-off or malformed sequence does not count as white space.
  if (s.size() < len) return false;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (b & 0x3F);
  }
  return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
         cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

bool NeedsQuotes(std::string_view field) {
  if (field.empty()) return false;
  if (field == "\\.") return true;
  if (field.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  return StartsWithSpace(field);
}

}  // namespace

Logger::Logger(std::string file_path, pellix::logger::LoggerPtr log)
    : file_path_(std::move(file_path)), log_(std::move(log)) {}

// file_path_ is built from root_ and rel_, so both must stay declared before it in the class:
// members are initialised in declaration order.
Logger::Logger(std::string root, std::string rel, pellix::logger::LoggerPtr log)
    : root_(std::move(root)), rel_(pellix::path::Clean(rel)), file_path_(pellix::path::Join({root_, rel_})),
      log_(std::move(log)) {}

// Takes no lock, as no other thread may still use the object here. A negative fd_ means the file
// was never opened or Close has already released it.
Logger::~Logger() {
  if (fd_ < 0) return;
  if (auto st = FlushLocked(); !st && log_) log_->Error("errorlog: flush {} on release: {}", file_path_, st.error());
  ::close(fd_);
}

// Called with mu_ held. init_done_ is set before the attempt, so a failure is neither retried nor
// logged again; fd_ then stays -1 and Append drops the rows.
void Logger::EnsureInit() {
  if (init_done_) return;
  init_done_ = true;
  if (!root_.empty()) {
    if (auto fd = OpenBeneath(); !fd) {
      init_err_ = fd.error();
    } else {
      // Ownership of the descriptor passes to fd_; Close or the destructor closes it.
      fd_ = fd->Release();
      file_created_ = true;
      buffer_.reserve(kBufferSize);
    }
    if (init_err_ && log_) log_->Error("errorlog: lazy init failed for {}: {}", file_path_, *init_err_);
    return;
  }
  const fs::path path(file_path_);
  if (auto st = MkdirAll(path.parent_path()); !st) {
    init_err_ = pellix::Wrap(st.error(), "create log directory");
  } else {
    // No link is followed at the file itself: the list is truncated in place.
    const int fd = ::open(file_path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
      init_err_ = pellix::Wrap(Errno("open", file_path_), "create log file");
    } else {
      fd_ = fd;
      file_created_ = true;
      buffer_.reserve(kBufferSize);
    }
  }
  if (init_err_ && log_) log_->Error("errorlog: lazy init failed for {}: {}", file_path_, *init_err_);
}

pellix::Result<pellix::fileio::UniqueFd> Logger::OpenBeneath() const {
  if (rel_.starts_with("..") || rel_.starts_with('/') || rel_ == ".") {
    return pellix::Failf("create log file: {:?} is not a path beneath {}", rel_, root_);
  }
  PX_ASSIGN_OR_RETURN(auto root, pellix::fileio::OpenRoot(root_));
  // "logs/job-1/errors.csv" splits into "logs/job-1" and "errors.csv". Without a slash dir is
  // empty and the file goes straight into the root.
  const auto slash = rel_.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : rel_.substr(0, slash);
  const std::string name = slash == std::string::npos ? rel_ : rel_.substr(slash + 1);
  // Declared outside the block so that the folder's descriptor is still open when CreateBeneath
  // uses it.
  pellix::fileio::UniqueFd parent;
  if (!dir.empty()) {
    auto made = pellix::fileio::MkdirAllBeneath(root.get(), dir, 0750);
    if (!made) return pellix::Fail(pellix::Wrap(made.error(), "create log directory"));
    parent = std::move(*made);
  }
  auto fd = pellix::fileio::CreateBeneath(dir.empty() ? root.get() : parent.get(), name, 0640,
                                          pellix::fileio::Links::kNone);
  if (!fd) return pellix::Fail(pellix::Wrap(fd.error(), "create log file"));
  // The mode asked for, whatever the process's umask.
  if (::fchmod(fd->get(), 0640) != 0) return pellix::Fail(pellix::Wrap(Errno("chmod", file_path_), "create log file"));
  return std::move(*fd);
}

// The line feed joins the row before it is buffered under the lock, so rows from several threads
// never mix. An empty row becomes a blank line.
void Logger::Append(std::string row) {
  if (row.empty() || row.back() != '\n') row += '\n';
  std::lock_guard lock(mu_);
  // Tested before EnsureInit, so a row after Close cannot create a file.
  if (closed_) return;
  EnsureInit();
  if (fd_ < 0) return;
  WriteBuffered(row);
}

void Logger::WriteBuffered(std::string_view data) {
  if (write_err_) return;
  // A row that fits exactly stays in memory: 65,000 bytes held plus 536 make 65,536 and are kept,
  // while 537 more would send the held bytes out first.
  if (buffer_.size() + data.size() > kBufferSize) {
    if (auto st = WriteAll(fd_, buffer_); !st) {
      write_err_ = st.error();
      return;
    }
    buffer_.clear();
  }
  // The buffer is empty by now, because a row this large cannot fit beside held bytes. Writing it
  // directly therefore keeps the order.
  if (data.size() >= kBufferSize) {
    if (auto st = WriteAll(fd_, data); !st) write_err_ = st.error();
    return;
  }
  buffer_ += data;
}

pellix::Status Logger::FlushLocked() {
  if (!write_err_ && !buffer_.empty()) {
    if (auto st = WriteAll(fd_, buffer_); !st) write_err_ = st.error();
    else buffer_.clear();
  }
  // A write error is returned again on each later call, and fsync is skipped. An fsync error is
  // not stored, so the next call tries again.
  if (write_err_) return pellix::Fail(pellix::Wrap(*write_err_, "flush buffer"));
  if (::fsync(fd_) != 0) return pellix::Fail(pellix::Wrap(Errno("fsync", file_path_), "sync file"));
  return pellix::Ok();
}

bool Logger::HasErrors() const {
  std::lock_guard lock(mu_);
  return file_created_;
}

pellix::Status Logger::Flush() {
  std::lock_guard lock(mu_);
  // No descriptor has three causes, told apart in this order: closed after use, failed set-up, or
  // no row yet.
  if (fd_ < 0) {
    if (file_created_) return pellix::Failf("sync file: {}: file already closed", file_path_);
    if (init_err_) return pellix::Fail(*init_err_);
    return pellix::Ok();
  }
  return FlushLocked();
}

pellix::Status Logger::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  if (fd_ < 0) {
    if (file_created_) return pellix::Failf("sync file: {}: file already closed", file_path_);
    return pellix::Ok();
  }
  // The descriptor is closed even when the flush failed, and fd_ is reset before any return so
  // that the destructor does not close the same number again. A flush error takes precedence over
  // a close error.
  auto flushed = FlushLocked();
  const int rc = ::close(fd_);
  fd_ = -1;
  if (!flushed) return flushed;
  if (rc != 0) return pellix::Fail(pellix::Wrap(Errno("close", file_path_), "close file"));
  return pellix::Ok();
}

std::shared_ptr<Logger> New(std::string file_path, pellix::logger::LoggerPtr log) {
  return std::make_shared<Logger>(std::move(file_path), std::move(log));
}

std::shared_ptr<Logger> NewBeneath(std::string root, std::string rel, pellix::logger::LoggerPtr log) {
  return std::make_shared<Logger>(std::move(root), std::move(rel), std::move(log));
}

std::string CSVRow(const std::vector<std::string>& fields) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    const std::string& field = fields[i];
    if (!NeedsQuotes(field)) {
      out += field;
      continue;
    }
    out += '"';
    // The field say "hi" comes out as "say ""hi""".
    for (char c : field) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

// Has to run before CSVRow: once a field such as =A,1 is quoted, its first character is a quote
// and the switch no longer matches.
std::string NeutralizeFormula(std::string_view value) {
  if (!value.empty()) {
    switch (value.front()) {
      case '=': case '+': case '-': case '@': case '\t': case '\r':
        return "'" + std::string(value);
      default: break;
    }
  }
  return std::string(value);
}

}  // namespace tavix::util::errorlog
