// The mode list file: reading, checking and the whole-file replacement.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <boost/json.hpp>

#include "internal/encryption/migration/mode/mode.h"
#include "internal/encryption/system/utils.h"
#include "pkg/tvorm/codec.h"

namespace tavix::encryption::migration::mode {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

json::object SetObject(const IDSet& ids) {
  json::object o;
  for (const auto& id : ids) o.emplace(tvorm::ToString(id), json::object());  // a set is ordered: keys sorted
  return o;
}

json::object SnapshotsObject(const std::map<Uuid, IDSet>& by_drive) {
  json::object o;
  for (const auto& [drive, ids] : by_drive) o.emplace(tvorm::ToString(drive), SetObject(ids));
  return o;
}

// A set of ids: an object of ids (values ignored); null or absent is empty.
bool ReadSet(const json::value* v, IDSet& out) {
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_object()) return false;
  for (const auto& [key, _] : v->get_object()) {
    auto id = tvorm::ParseUuid(std::string_view(key));
    if (!id) return false;
    out.insert(*id);
  }
  return true;
}

bool ReadSnapshotSets(const json::value* v, std::map<Uuid, IDSet>& out) {
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_object()) return false;
  for (const auto& [key, ids] : v->get_object()) {
    auto id = tvorm::ParseUuid(std::string_view(key));
    if (!id) return false;
    if (!ReadSet(&ids, out[*id])) return false;
  }
  return true;
}

const json::value* Member(const json::value* v, std::string_view key) {
  if (v == nullptr || !v->is_object()) return nullptr;
  return v->get_object().if_contains(key);
}

pellix::Error Errno(std::string_view what) { return pellix::Errorf("{}: {}", what, std::strerror(errno)); }

}  // namespace

std::string EncodeModeList(const ModeList& list) {
  json::object drives;
  drives.emplace("Personal", SetObject(list.hybrid_mode_drives.personal));
  drives.emplace("Shared", SetObject(list.hybrid_mode_drives.shared));
  json::object snapshots;
  snapshots.emplace("Personal", SnapshotsObject(list.hybrid_mode_snapshots.personal));
  snapshots.emplace("Shared", SnapshotsObject(list.hybrid_mode_snapshots.shared));
  json::object root;
  root.emplace("HybridModeDrives", std::move(drives));
  root.emplace("HybridModeSnapshots", std::move(snapshots));
  return json::serialize(root) + "\n";
}

pellix::Result<ModeList> DecodeModeList(std::string_view text) {
  std::error_code ec;
  json::value root = json::parse(text, ec);
  if (ec || !root.is_object()) return pellix::Fail(kErrMigrationListNotSet);
  const json::value* drives = Member(&root, "HybridModeDrives");
  if (drives == nullptr) return pellix::Fail(kErrMigrationListNotSet);
  const json::value* snapshots = Member(&root, "HybridModeSnapshots");
  if ((!drives->is_object() && !drives->is_null()) ||
      (snapshots != nullptr && !snapshots->is_object() && !snapshots->is_null())) {
    return pellix::Fail(kErrMigrationListNotSet);
  }
  ModeList list;
  if (!ReadSet(Member(drives, "Personal"), list.hybrid_mode_drives.personal) ||
      !ReadSet(Member(drives, "Shared"), list.hybrid_mode_drives.shared) ||
      !ReadSnapshotSets(Member(snapshots, "Personal"), list.hybrid_mode_snapshots.personal) ||
      !ReadSnapshotSets(Member(snapshots, "Shared"), list.hybrid_mode_snapshots.shared)) {
    return pellix::Fail(kErrMigrationListNotSet);
  }
  return list;
}

pellix::Result<ModeList> ReadModeList(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return pellix::Fail(kErrMigrationListNotSet);
    return pellix::Fail(Errno("stat " + path));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return pellix::Fail(Errno("open " + path));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return pellix::Fail(Errno("read " + path));
  return DecodeModeList(text.str());
}

pellix::Status WriteModeList(const std::string& path, const ModeList& list) {
  const fs::path target(path);
  const fs::path dir = target.parent_path();
  if (auto st = system::MakeDirs(dir.string(), 0700); !st) return pellix::Fail(pellix::Wrap(std::move(st).error(), "create mode list dir"));
  std::string tmp = (dir / "tmpfile-XXXXXX").string();
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return pellix::Fail(pellix::Wrap(Errno("mkstemp"), "create temp file"));
  // On every way out: the descriptor closed and the temporary name gone.
  struct Cleanup {
    int& fd;
    const std::string& tmp;
    bool renamed = false;
    ~Cleanup() {
      if (fd >= 0) ::close(fd);
      if (!renamed) ::unlink(tmp.c_str());
    }
  } cleanup{fd, tmp};
  const std::string text = EncodeModeList(list);
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return pellix::Fail(pellix::Wrap(Errno("write"), "encode"));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fchmod(fd, 0600) != 0) return pellix::Fail(pellix::Wrap(Errno("fchmod"), "create temp file"));
  if (::fsync(fd) != 0) return pellix::Fail(pellix::Wrap(Errno("fsync"), "sync"));
  const int closing = fd;
  fd = -1;
  if (::close(closing) != 0) return pellix::Fail(pellix::Wrap(Errno("close"), "close"));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return pellix::Fail(pellix::Wrap(Errno("rename"), "rename"));
  cleanup.renamed = true;
  // The rename is only lasting once the folder is on disk too: without it a power cut can
  // bring back the list from before, and a migrated drive would read as hybrid again. The
  // new list is in place whatever this answers, so a failure here is not the write's.
  if (const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir_fd >= 0) {
    (void)::fsync(dir_fd);
    ::close(dir_fd);
  }
  return pellix::Ok();
}

}  // namespace tavix::encryption::migration::mode
