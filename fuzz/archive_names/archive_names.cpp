// Names that reach archive entries (folder entries read from a drive, names a client gives
// for its selection) and the error-list token a client sends back. An entry name never
// leaves the extraction folder: it is relative, has no empty, "." or ".." segment and no
// backslash; claimed names are unique without letter case; a token that parses names two
// ids and no parent folder.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "internal/archive/archive.h"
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

  if (auto token = tavix::batchjobs::ParseErrorListToken(in)) {
    if (token->pool_id.empty() || token->async_id.empty() || in.find("..") != std::string_view::npos) __builtin_trap();
  }
  return 0;
}
