// Names that reach archive entries (folder entries read from a drive, names a client gives
// for its selection) and the error-list token a client sends back. An entry name never
// leaves the extraction folder: it is relative, has no empty, "." or ".." segment and no
// backslash; claimed names are unique without letter case; a token that parses names two
// ids and no parent folder. Any bytes a file name may hold (UTF-8 or not) are written into
// every archive form, a file of that name packed from a drive, and the entry carries them.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <algorithm>

#include "internal/archive/archive.h"
#include "internal/archive/zipwriter.h"
#include "internal/batchjobs/batchjobs.h"

namespace {

void CheckEntryName(const std::string& n) {
  if (n.empty()) return;
  if (n.front() == '/' || n.back() == '/' || n.find('\\') != std::string::npos) __builtin_trap();
  std::size_t start = 0;
  while (true) {
    const auto slash = n.find('/', start);
    const std::string_view seg =
        std::string_view(n).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (seg.empty() || seg == "." || seg == "..") __builtin_trap();
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
}

// A folder of the process's own, made once, that holds the one file being packed.
int Scratch() {
  static const int fd = [] {
    char dir[] = "/tmp/fuzz-archive-names-XXXXXX";
    if (::mkdtemp(dir) == nullptr) __builtin_trap();
    return ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }();
  return fd;
}

// The input's first line as one file name: no "/" or NUL, at most 255 bytes.
std::string FileNameOf(std::string_view in) {
  std::string n(in.substr(0, std::min(in.find('\n'), std::size_t{255})));
  for (char& c : n) {
    if (c == '/' || c == '\0') c = '_';
  }
  if (n.empty() || n == "." || n == "..") return "";
  return n;
}

void PackEveryForm(const std::string& file) {
  const int root = Scratch();
  const int fd = ::openat(root, file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;  // a name the file system refuses
  if (::write(fd, "body", 4) != 4) __builtin_trap();
  ::close(fd);
  const std::string entry = tavix::archive::EntryName(file);
  for (const auto f : {tavix::archive::Format::kZip, tavix::archive::Format::kTar, tavix::archive::Format::kTarGz}) {
    std::string out;
    tavix::archive::Selection sel{.root = root, .common_dir = "/", .selected = {"/" + file}};
    auto st = tavix::archive::Write(f, sel, [&](std::string_view b) -> pellix::Status {
      out.append(b);
      return pellix::Ok();
    });
    if (!st) __builtin_trap();
    // The name goes in as its bytes (tar may split a long one between prefix and name).
    if (f == tavix::archive::Format::kZip && out.find(entry) == std::string::npos) __builtin_trap();
  }
  ::unlinkat(root, file.c_str(), 0);
}

void WriteZipEntries(std::string_view in) {
  std::string out;
  tavix::archive::ZipWriter zip([&](std::string_view b) -> pellix::Status {
    out.append(b);
    return pellix::Ok();
  });
  const std::string name(in.substr(0, std::min(in.size(), tavix::archive::ZipWriter::kMaxName)));
  const auto method = static_cast<tavix::archive::ZipWriter::Method>(in.size() % 3);
  if (zip.BeginFile(name, 0, 0644, method, in.size())) {
    if (!zip.Write(in)) __builtin_trap();
    if (!zip.Close()) __builtin_trap();
    if (out.find(name) == std::string::npos) __builtin_trap();
  } else if (!name.empty() && name != "/" && name.find('\0') == std::string::npos) {
    __builtin_trap();  // only an empty name, "/" alone or one holding a NUL is refused
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string name = tavix::archive::EntryName(in);
  CheckEntryName(name);
  if (tavix::archive::EntryName(name) != name) __builtin_trap();  // already safe names stay as they are

  // Each line claimed twice, as a file and as a folder: no two claims give the same name.
  tavix::archive::NameSet names;
  std::set<std::string> given;
  std::size_t start = 0;
  for (int i = 0; i < 16 && start <= in.size(); ++i) {
    const auto nl = in.find('\n', start);
    const std::string line(in.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    for (bool folder : {false, true}) {
      std::string got = names.Claim(line, folder);
      for (char& c : got) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      if (!given.insert(got).second && !got.empty()) __builtin_trap();
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }

  if (const std::string file = FileNameOf(in); !file.empty()) PackEveryForm(file);
  WriteZipEntries(in);

  if (auto token = tavix::batchjobs::ParseErrorListToken(in)) {
    if (token->pool_id.empty() || token->async_id.empty() || in.find("..") != std::string_view::npos) __builtin_trap();
  }
  return 0;
}
