// A file layer for the index store that behaves like a disk losing power: PowerCut
// freezes it (later writes, renames and removals reach nothing), and once the store is
// closed, Settle cuts every file back to the bytes that were synced before the cut.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <rocksdb/file_system.h>

namespace tavix::repository::v2::testdata {

class UnsyncedFS final : public rocksdb::FileSystemWrapper {
 public:
  UnsyncedFS() : rocksdb::FileSystemWrapper(rocksdb::FileSystem::Default()) {}
  const char* Name() const override { return "UnsyncedFS"; }

  // From now on nothing reaches the disk.
  void PowerCut() {
    std::lock_guard lock(mu_);
    cut_ = true;
  }
  // After the store closed: every file written since it opened keeps only its synced bytes.
  void Settle() {
    std::lock_guard lock(mu_);
    for (const auto& [name, f] : files_) {
      if (f->size > f->synced) (void)::truncate(name.c_str(), static_cast<off_t>(f->synced));
    }
    files_.clear();
  }

  rocksdb::IOStatus NewWritableFile(const std::string& fname, const rocksdb::FileOptions& opts,
                                    std::unique_ptr<rocksdb::FSWritableFile>* result,
                                    rocksdb::IODebugContext* dbg) override {
    return Open(fname, result, false, [&](std::unique_ptr<rocksdb::FSWritableFile>* base) {
      return target()->NewWritableFile(fname, opts, base, dbg);
    });
  }

  rocksdb::IOStatus ReopenWritableFile(const std::string& fname, const rocksdb::FileOptions& opts,
                                       std::unique_ptr<rocksdb::FSWritableFile>* result,
                                       rocksdb::IODebugContext* dbg) override {
    return Open(fname, result, true, [&](std::unique_ptr<rocksdb::FSWritableFile>* base) {
      return target()->ReopenWritableFile(fname, opts, base, dbg);
    });
  }

  rocksdb::IOStatus DeleteFile(const std::string& fname, const rocksdb::IOOptions& opts,
                               rocksdb::IODebugContext* dbg) override {
    if (Cut()) return rocksdb::IOStatus::OK();
    {
      std::lock_guard lock(mu_);
      files_.erase(fname);
    }
    return target()->DeleteFile(fname, opts, dbg);
  }

  rocksdb::IOStatus RenameFile(const std::string& src, const std::string& dst, const rocksdb::IOOptions& opts,
                               rocksdb::IODebugContext* dbg) override {
    if (Cut()) return rocksdb::IOStatus::OK();
    {
      std::lock_guard lock(mu_);
      auto it = files_.find(src);
      if (it != files_.end()) {
        files_[dst] = it->second;
        files_.erase(src);
      }
    }
    return target()->RenameFile(src, dst, opts, dbg);
  }

  rocksdb::IOStatus LinkFile(const std::string& src, const std::string& dst, const rocksdb::IOOptions& opts,
                             rocksdb::IODebugContext* dbg) override {
    if (Cut()) return rocksdb::IOStatus::OK();
    return target()->LinkFile(src, dst, opts, dbg);
  }

  rocksdb::IOStatus Truncate(const std::string& fname, size_t size, const rocksdb::IOOptions& opts,
                             rocksdb::IODebugContext* dbg) override {
    if (Cut()) return rocksdb::IOStatus::OK();
    return target()->Truncate(fname, size, opts, dbg);
  }

 private:
  struct State {
    std::uint64_t size = 0;    // bytes appended
    std::uint64_t synced = 0;  // bytes on disk for sure
  };

  // A writable file that counts what was appended and what was synced; after the cut
  // (or when made after it) it writes nothing.
  class File final : public rocksdb::FSWritableFile {
   public:
    File(UnsyncedFS* fs, std::unique_ptr<rocksdb::FSWritableFile> base, std::shared_ptr<State> state)
        : fs_(fs), base_(std::move(base)), state_(std::move(state)) {}

    using rocksdb::FSWritableFile::Append;
    rocksdb::IOStatus Append(const rocksdb::Slice& data, const rocksdb::IOOptions& opts,
                             rocksdb::IODebugContext* dbg) override {
      if (Dead()) return rocksdb::IOStatus::OK();
      auto s = base_->Append(data, opts, dbg);
      if (s.ok()) {
        std::lock_guard lock(fs_->mu_);
        state_->size += data.size();
      }
      return s;
    }
    rocksdb::IOStatus Truncate(uint64_t size, const rocksdb::IOOptions& opts, rocksdb::IODebugContext* dbg) override {
      if (Dead()) return rocksdb::IOStatus::OK();
      auto s = base_->Truncate(size, opts, dbg);
      if (s.ok()) {
        std::lock_guard lock(fs_->mu_);
        state_->size = size;
        if (state_->synced > size) state_->synced = size;
      }
      return s;
    }
    rocksdb::IOStatus Close(const rocksdb::IOOptions& opts, rocksdb::IODebugContext* dbg) override {
      if (!base_) return rocksdb::IOStatus::OK();
      return base_->Close(opts, dbg);
    }
    rocksdb::IOStatus Flush(const rocksdb::IOOptions& opts, rocksdb::IODebugContext* dbg) override {
      if (Dead()) return rocksdb::IOStatus::OK();
      return base_->Flush(opts, dbg);
    }
    rocksdb::IOStatus Sync(const rocksdb::IOOptions& opts, rocksdb::IODebugContext* dbg) override {
      const std::uint64_t before = Size();
      return Synced(before, base_ ? base_->Sync(opts, dbg) : rocksdb::IOStatus::OK());
    }
    rocksdb::IOStatus Fsync(const rocksdb::IOOptions& opts, rocksdb::IODebugContext* dbg) override {
      const std::uint64_t before = Size();
      return Synced(before, base_ ? base_->Fsync(opts, dbg) : rocksdb::IOStatus::OK());
    }
    uint64_t GetFileSize(const rocksdb::IOOptions& opts, rocksdb::IODebugContext* dbg) override {
      if (!base_) return 0;
      return base_->GetFileSize(opts, dbg);
    }
    // A flush while appends go on counts what was appended before it began.
    bool IsSyncThreadSafe() const override { return !base_ || base_->IsSyncThreadSafe(); }
    bool use_direct_io() const override { return false; }

   private:
    bool Dead() const { return !base_ || fs_->Cut(); }
    std::uint64_t Size() {
      if (!state_) return 0;
      std::lock_guard lock(fs_->mu_);
      return state_->size;
    }
    // The bytes appended before the flush began are on disk (a truncation meanwhile keeps
    // the mark at or below the size).
    rocksdb::IOStatus Synced(std::uint64_t before, rocksdb::IOStatus s) {
      if (!Dead() && s.ok()) {
        std::lock_guard lock(fs_->mu_);
        state_->synced = std::max(state_->synced, std::min(before, state_->size));
      }
      return s;
    }

    UnsyncedFS* fs_;
    std::unique_ptr<rocksdb::FSWritableFile> base_;
    std::shared_ptr<State> state_;
  };

  // A writable file through open_base, counted from its present size (bytes already
  // there count as synced); after the cut, one that writes nothing.
  template <typename OpenBase>
  rocksdb::IOStatus Open(const std::string& fname, std::unique_ptr<rocksdb::FSWritableFile>* result, bool existing,
                         OpenBase&& open_base) {
    if (Cut()) {
      *result = std::make_unique<File>(this, nullptr, nullptr);
      return rocksdb::IOStatus::OK();
    }
    std::unique_ptr<rocksdb::FSWritableFile> base;
    auto s = open_base(&base);
    if (!s.ok()) return s;
    auto state = std::make_shared<State>();
    if (existing) {
      std::uint64_t size = 0;
      (void)target()->GetFileSize(fname, rocksdb::IOOptions(), &size, nullptr);
      state->size = state->synced = size;
    }
    {
      std::lock_guard lock(mu_);
      files_[fname] = state;
    }
    *result = std::make_unique<File>(this, std::move(base), state);
    return s;
  }

  bool Cut() {
    std::lock_guard lock(mu_);
    return cut_;
  }

  std::mutex mu_;
  bool cut_ = false;
  std::map<std::string, std::shared_ptr<State>> files_;
};

}  // namespace tavix::repository::v2::testdata
