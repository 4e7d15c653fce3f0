#include <vector>

#include "internal/batchjobs/batchjobs.h"
#include "pellix/fileio/beneath.h"
#include "pellix/fileio/fileio.h"
#include "pellix/path/path.h"
#include "pkg/tvorm/codec.h"
#include "pkg/util/errorlog/errorlog.h"

namespace tavix::batchjobs {
namespace {

constexpr std::string_view kLogsDir = ".file_batch_logs";
constexpr std::string_view kListName = "errors.csv";

}  // namespace

std::string ErrorListCSV(const std::vector<model::ResourceBatchOperationError>& failures) {
  std::string out = "\xEF\xBB\xBF" "Path,Code\n";
  for (const auto& f : failures) {
    out += util::errorlog::CSVRow({util::errorlog::NeutralizeFormula(f.url_path), f.error_code}) + "\n";
  }
  return out;
}

std::string ErrorListRelPath(const std::string& async_id) {
  return pellix::path::Join({kLogsDir, pellix::path::SafeSegment(async_id), kListName});
}

pellix::Result<std::string> WriteErrorList(const std::string& service_dir, const std::string& pool_id,
                                           const std::string& async_id,
                                           const std::vector<model::ResourceBatchOperationError>& failures) {
  if (!tvorm::ParseUuid(async_id)) return pellix::Failf("error list: operation id {:?} is not a UUID", async_id);
  PX_ASSIGN_OR_RETURN(auto root, pellix::fileio::OpenRoot(service_dir));
  PX_ASSIGN_OR_RETURN(auto dir, pellix::fileio::MkdirAllBeneath(root.get(), fmt::format("{}/{}", kLogsDir, async_id),
                                                                0750));
  PX_TRY(pellix::fileio::WriteFileAtomicAt(dir.get(), std::string(kListName), ErrorListCSV(failures), 0640));
  return fmt::format("{}/{}/{}", pool_id, async_id, kListName);
}

std::optional<ErrorListToken> ParseErrorListToken(std::string_view text) {
  if (text.find("..") != std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto slash = text.find('/', start);
    parts.push_back(text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.size() != 3 || parts[2] != kListName) return std::nullopt;
  if (!tvorm::ParseUuid(parts[0]) || !tvorm::ParseUuid(parts[1])) return std::nullopt;
  return ErrorListToken{std::string(parts[0]), std::string(parts[1])};
}

}  // namespace tavix::batchjobs
