#include "pkg/protect/m365backup/media/hls_manager.h"

namespace tavix::m365backup::media {

std::string BuildCacheKey(std::string_view, std::string_view, std::string_view, std::uint64_t) { return {}; }
std::string DefaultCacheDir() { return {}; }
std::unique_ptr<StreamingManager> NewStreamingManager(std::string, std::string, pellix::logger::LoggerPtr) {
  return nullptr;
}
std::unique_ptr<StreamingManager> NewStreamingManager(StreamingOptions) { return nullptr; }

}  // namespace tavix::m365backup::media
