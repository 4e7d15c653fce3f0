// Path values, browse information, cursor tokens and content delivery of the browse
// routes.
#include "internal/api/m365backup/browse_params.h"

namespace tavix::api::m365backup {

pellix::Result<std::uint64_t> ParseVersion(std::string_view) { return pellix::Failf("not implemented"); }
std::optional<TaskUser> ParseTaskUserParams(tree::Context&, const Aborter&) { return std::nullopt; }
std::optional<TaskUserVersion> ParseVersionParams(tree::Context&, const Aborter&) { return std::nullopt; }
std::string FormatSeconds(Time) { return {}; }
boost::json::object BrowseInfoJSON(const m3::browse::BrowseInfo&) { return {}; }
std::string EncodeCursorToken(const boost::json::value&) { return {}; }
pellix::Result<boost::json::object> DecodeCursorToken(std::string_view) { return pellix::Fail(kErrTokenFormat); }
std::string DetectContentType(std::string_view, eta::ReadSeeker&) { return "application/octet-stream"; }
std::string AttachmentDisposition(std::string_view) { return {}; }
void ServeReadSeeker(tree::Context&, std::string_view, std::chrono::system_clock::time_point, std::string_view,
                     eta::ReadSeeker&) {}
void ServeContent(tree::Context&, const Aborter&, std::int64_t, std::string_view, std::chrono::system_clock::time_point,
                  std::string_view, const filestore::StreamFactory&) {}
void ServeLocalFile(tree::Context&, const std::string&) {}
std::unique_ptr<filestore::Stream> AsStream(std::unique_ptr<m3::browse::mailbox::ReadCloser>) { return nullptr; }
std::shared_ptr<BrowseBackend> BrowseBackendOf(const std::shared_ptr<m3::service::Service>&,
                                               const std::shared_ptr<Backend>&) {
  return nullptr;
}

}  // namespace tavix::api::m365backup
