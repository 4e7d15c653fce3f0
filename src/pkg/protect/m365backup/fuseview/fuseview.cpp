#include "pkg/protect/m365backup/fuseview/fuseview.h"

namespace tavix::m365backup::fuseview {

class FUSEManager::Server {};

std::shared_ptr<TaskSource> NewTaskManagerSource(TaskManager&) { return nullptr; }
std::string EncodeName(std::string_view name) { return std::string(name); }
std::string DecodeName(std::string_view name) { return std::string(name); }
std::string DefaultBaseDir() { return {}; }

FUSEManager::FUSEManager(std::shared_ptr<TaskSource> source, pellix::logger::LoggerPtr logger, FUSEOptions options)
    : source_(std::move(source)), logger_(std::move(logger)), options_(std::move(options)) {}
FUSEManager::~FUSEManager() = default;
pellix::Status FUSEManager::Mount(const std::string&) { return pellix::Ok(); }
pellix::Status FUSEManager::Unmount() { return pellix::Ok(); }
bool FUSEManager::IsMounted() const { return false; }
std::string FUSEManager::GetMountPoint() const { return {}; }
std::string FUSEManager::GetItemPath(std::string_view, std::string_view, std::string_view) const { return {}; }
void FUSEManager::MountFUSE() {}
void FUSEManager::UnmountFUSE() {}
std::optional<std::string> FUSEManager::GetFUSEItemPath(std::string_view, std::string_view, std::string_view) const {
  return std::nullopt;
}

}  // namespace tavix::m365backup::fuseview
