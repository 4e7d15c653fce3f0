// The object-store client: construction and configuration checks.
#include "pkg/xqs/b2/b2.h"

namespace tavix::xqs::b2 {

struct Client::State {
  Config cfg;
};

Client::Client() : s_(std::make_unique<State>()) {}
Client::~Client() = default;

namespace {
pellix::Error NotReady() { return pellix::Error(pellix::Kind::kUnavailable, "b2: operation not available"); }
}  // namespace

pellix::Result<std::shared_ptr<Client>> Client::New(Config config) {
  std::shared_ptr<Client> c(new Client());
  c->s_->cfg = std::move(config);
  return c;
}

pellix::Status Client::CopyObject(const pellix::Context&, std::string_view, std::string_view, std::int64_t) {
  return pellix::Fail(NotReady());
}
pellix::Status Client::DeleteObject(const pellix::Context&, std::string_view) { return pellix::Fail(NotReady()); }
pellix::Status Client::DeletePrefix(const pellix::Context&, std::string_view) { return pellix::Fail(NotReady()); }
pellix::Status Client::DownloadRangeTo(const pellix::Context&, std::string_view, std::int64_t, std::int64_t,
                                       const DownloadConsumer&) {
  return pellix::Fail(NotReady());
}
pellix::Status Client::DownloadTo(const pellix::Context&, std::string_view, const DownloadConsumer&) {
  return pellix::Fail(NotReady());
}
pellix::Result<std::vector<std::string>> Client::ListCommonPrefixes(const pellix::Context&, std::string_view,
                                                                   std::string_view) {
  return pellix::Fail(NotReady());
}
pellix::Status Client::ListPrefixWithMetadata(const pellix::Context&, std::string_view, const ListCallback&) {
  return pellix::Fail(NotReady());
}
CloudStorage::RemovedUploads Client::RemoveIncompleteUploads(const pellix::Context&, std::string_view) {
  return {0, NotReady()};
}
pellix::Result<CloudStorage::StatResult> Client::StatObject(const pellix::Context&, std::string_view) {
  return pellix::Fail(NotReady());
}
pellix::Status Client::Upload(const pellix::Context&, std::string_view, ReadSeeker&, const ObjectMetadata&) {
  return pellix::Fail(NotReady());
}
pellix::Status Client::RefreshCredentials(const pellix::Context&) { return pellix::Fail(NotReady()); }
void Client::ResetRefreshThrottle() {}
std::string Client::AccessLevel() const { return ""; }
std::string Client::AccessStatus() const { return ""; }

pellix::Result<std::string> DecodeSSEKey(std::string_view key) { return std::string(key); }
bool IsB2PrefixHiddenError(const pellix::Error&) { return false; }

}  // namespace tavix::xqs::b2
