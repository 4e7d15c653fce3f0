// The view's reading side over the task manager: its open tasks and their repositories.

#include <boost/uuid/uuid_io.hpp>

#include "pkg/protect/m365backup/fuseview/fuseview.h"
#include "pkg/protect/m365backup/task/task_manager.h"
#include "pkg/protect/repository/v2/bucket.h"
#include "pkg/protect/repository/v2/reader.h"
#include "pkg/protect/repository/v2/repository.h"

namespace tavix::m365backup::fuseview {
namespace {

namespace v2 = repository::v2;

class RepoObjectReader final : public ObjectReader {
 public:
  explicit RepoObjectReader(std::unique_ptr<v2::SeekableObjectReader> r) : r_(std::move(r)) {}
  pellix::Result<std::size_t> ReadAt(std::span<std::byte> buf, std::int64_t offset) override {
    return r_->ReadAt(buf, offset);
  }
  pellix::Status Close() override { return r_->Close(); }

 private:
  std::unique_ptr<v2::SeekableObjectReader> r_;
};

// Holds the task, so its repository outlives the bucket handle.
class RepoBucket final : public BucketView {
 public:
  RepoBucket(std::shared_ptr<Task> task, v2::Bucket bucket) : task_(std::move(task)), bucket_(std::move(bucket)) {}
  pellix::Result<std::vector<std::string>> ListObjectIDs(const pellix::Context& ctx) override {
    return bucket_.ListObjectIDs(ctx);
  }
  pellix::Result<bool> Exists(const pellix::Context& ctx, std::string_view object_id) override {
    return bucket_.Exists(ctx, object_id);
  }
  pellix::Result<std::uint64_t> GetObjectSize(const pellix::Context& ctx, std::string_view object_id) override {
    return bucket_.GetObjectSize(ctx, object_id);
  }
  pellix::Result<std::unique_ptr<ObjectReader>> GetSeekableReader(std::string_view object_id) override {
    PX_ASSIGN_OR_RETURN(auto r, bucket_.GetSeekableReader(object_id));
    return std::unique_ptr<ObjectReader>(std::make_unique<RepoObjectReader>(std::move(r)));
  }

 private:
  std::shared_ptr<Task> task_;
  v2::Bucket bucket_;
};

class OpenTaskRepository final : public TaskRepository {
 public:
  explicit OpenTaskRepository(std::shared_ptr<Task> task) : task_(std::move(task)) {}
  pellix::Result<std::vector<std::string>> ListBuckets(const pellix::Context& ctx) override {
    PX_ASSIGN_OR_RETURN(auto* repo, Repo());
    PX_ASSIGN_OR_RETURN(auto infos, repo->ListBuckets(ctx));
    std::vector<std::string> names;
    names.reserve(infos.size());
    for (auto& i : infos) names.push_back(std::move(i.name));
    return names;
  }
  pellix::Result<std::unique_ptr<BucketView>> Bucket(const pellix::Context& ctx, std::string_view name) override {
    PX_ASSIGN_OR_RETURN(auto* repo, Repo());
    // Looked up only: a read-only view never creates a bucket.
    PX_ASSIGN_OR_RETURN(auto bucket, repo->GetBucket(ctx, name));
    return std::unique_ptr<BucketView>(std::make_unique<RepoBucket>(task_, std::move(bucket)));
  }

 private:
  pellix::Result<v2::Repository*> Repo() const {
    if (task_->Repo() == nullptr) return pellix::Failf("task {}: repository is not open", boost::uuids::to_string(task_->ID()));
    return task_->Repo();
  }
  std::shared_ptr<Task> task_;
};

class TaskManagerSource final : public TaskSource {
 public:
  explicit TaskManagerSource(TaskManager& tasks) : tasks_(tasks) {}
  std::vector<std::string> OpenTaskIDs() override {
    std::vector<std::string> ids;
    for (const auto& [id, task] : tasks_.OpenTasks()) ids.push_back(boost::uuids::to_string(id));
    return ids;
  }
  std::shared_ptr<TaskRepository> FindOpenTask(std::string_view task_id) override {
    for (auto& [id, task] : tasks_.OpenTasks()) {
      if (boost::uuids::to_string(id) == task_id) return std::make_shared<OpenTaskRepository>(task);
    }
    return nullptr;
  }

 private:
  TaskManager& tasks_;
};

}  // namespace

std::shared_ptr<TaskSource> NewTaskManagerSource(TaskManager& tasks) {
  return std::make_shared<TaskManagerSource>(tasks);
}

}  // namespace tavix::m365backup::fuseview
