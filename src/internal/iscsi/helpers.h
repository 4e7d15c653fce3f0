// Small helpers shared by the service's files: id texts, the LUN answer built from its row,
// the lock release on every way out, and text trimming.
#pragma once

#include <fcntl.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/iscsi/errors.h"
#include "internal/iscsi/oplock.h"
#include "internal/iscsi/service.h"
#include "internal/iscsi/tables.h"
#include "pellix/fileio/fd.h"
#include "pellix/fileio/fileio.h"
#include "pkg/tvorm/orm.h"

namespace tavix::iscsi::detail {

inline std::string Text(const Uuid& id) { return tvorm::ToString(id); }

// "[id id ...]" for the logs and the unknown-ids error.
inline std::string Ids(const std::vector<Uuid>& ids) {
  std::vector<std::string> t;
  for (const auto& id : ids) t.push_back(Text(id));
  return fmt::format("[{}]", fmt::join(t, " "));
}

// Writes why a change failed: at info level when the caller's request was refused (a
// name taken, a LUN shrink, an unknown LUN or host group, a change while another runs),
// which the answer tells and is no fault of the service; at error level otherwise.
template <typename... Args>
void LogFailed(const pellix::logger::Logger& log, const pellix::Error& e, fmt::format_string<Args...> f, Args&&... args) {
  const pellix::Kind kind = pellix::KindOf(e);
  const bool refused = kind == pellix::Kind::kInvalid || kind == pellix::Kind::kNotFound ||
                       kind == pellix::Kind::kConflict || kind == pellix::Kind::kPermission ||
                       pellix::Is(e, kErrISCSIBusy);
  const auto level = refused ? pellix::logger::Level::kInfo : pellix::logger::Level::kError;
  if (log.Writes(level)) log.Log(level, fmt::format(f, std::forward<Args>(args)...));
}

inline std::string Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

// The stored fields of a LUN; the figures and lists start empty.
inline LUN FromRow(const ISCSILun& r) {
  LUN l;
  l.id = r.id;
  l.name = r.name;
  l.storage_pool_id = r.storage_pool_id;
  l.quota_gb = r.quota_gb;
  l.provision_type = r.provision_type;
  l.data_sync = r.data_sync;
  l.record_size = r.record_size;
  l.compression_level = r.compression_level;
  return l;
}

// Gives the operation lock back when the holder leaves, on every way out.
struct Unlock {
  OpLock::Release& release;
  ~Unlock() { release(); }
};

// Reads a whole file (through the toolkit's bounded read); false with the reason in ec.
inline bool ReadAll(const std::string& path, std::string& out, std::error_code& ec) {
  pellix::fileio::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    ec = std::error_code(errno, std::generic_category());
    return false;
  }
  errno = 0;
  auto data = pellix::fileio::ReadAll(fd.get());
  if (!data) {
    ec = std::error_code(errno != 0 ? errno : EFBIG, std::generic_category());
    return false;
  }
  out = std::move(*data);
  return true;
}

// The row with the given id: `not_found` when there is none, else the read's failure
// under "db get <what> failed".
template <typename Row>
pellix::Result<Row> RowByID(pellix::database::Querier& q, const tvorm::Table<Row>& table, const Uuid& id,
                            const pellix::Sentinel& not_found, std::string_view what) {
  auto got = tvorm::First(q, table, "WHERE id = $1", id);
  if (!got && pellix::Is(got.error(), tvorm::kRecordNotFound)) return pellix::Fail(not_found);
  if (!got) return pellix::Fail(pellix::Wrapf(got.error(), "db get {} failed", what));
  return got;
}

inline pellix::Status InsertPortalRow(pellix::database::Querier& q, const Uuid& target_id, const std::string& ip, int port) {
  ISCSITargetPortal row;
  row.target_id = target_id;
  row.ip_address = ip;
  row.port = port;
  if (auto st = tvorm::Insert(q, ISCSITargetPortalTable(), row); !st) {
    return pellix::Fail(pellix::Wrapf(st.error(), "db create iSCSI target portal failed"));
  }
  return pellix::Ok();
}

inline pellix::Status InsertACLRow(pellix::database::Querier& q, const Uuid& target_id, const HostInitiator& i) {
  ISCSITargetACL row;
  row.target_id = target_id;
  row.iqn = i.iqn;
  row.os_type = i.os_type;
  if (auto st = tvorm::Insert(q, ISCSITargetACLTable(), row); !st) {
    return pellix::Fail(pellix::Wrapf(st.error(), "db create iSCSI target ACL failed"));
  }
  return pellix::Ok();
}

}  // namespace tavix::iscsi::detail
