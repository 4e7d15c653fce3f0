#include "repository.h"

#include "compaction.h"
#include "migration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include <boost/json.hpp>

namespace tavix::repository::v2 {

// ---- configuration ----

pellix::Status Config::Validate() const {
  if (magic != kConfigMagic) return pellix::Failf("invalid config magic: {}", magic);
  if (version != kConfigVersion) return pellix::Failf("unsupported config version: {}", version);
  return pellix::Ok();
}

std::string EncodeConfig(const Config& config) {
  auto str = [](std::string_view s) { return boost::json::serialize(boost::json::value(boost::json::string(s))); };
  return fmt::format("{{\n  \"magic\": {},\n  \"version\": {},\n  \"chunker_algorithm\": {},\n  \"compression\": {}\n}}",
                     str(config.magic), config.version, str(config.chunker_algorithm), str(config.compression));
}

pellix::Result<Config> DecodeConfig(std::string_view json) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(json, ec);
  if (ec) return pellix::Failf("{}", ec.message());
  const boost::json::object* o = v.if_object();
  if (o == nullptr) return pellix::Failf("configuration is not a JSON object");
  Config c;
  for (const auto& [key, val] : *o) {
    auto text = [&](std::string& out) -> pellix::Status {
      if (!val.is_string()) return pellix::Failf("{} is not a string", std::string_view(key));
      out = std::string(val.get_string());
      return pellix::Ok();
    };
    if (key == "magic") {
      PX_TRY(text(c.magic));
    } else if (key == "version") {
      if (val.is_int64() && val.get_int64() >= INT32_MIN && val.get_int64() <= INT32_MAX) {
        c.version = static_cast<int>(val.get_int64());
      } else if (val.is_uint64()) {
        return pellix::Failf("unsupported config version: {}", val.get_uint64());
      } else {
        return pellix::Failf("version is not an integer");
      }
    } else if (key == "chunker_algorithm") {
      PX_TRY(text(c.chunker_algorithm));
    } else if (key == "compression") {
      PX_TRY(text(c.compression));
    }
  }
  PX_TRY(c.Validate());
  return c;
}

namespace {

pellix::Error Errno(int err) { return pellix::Error(std::system_category().message(err)); }

pellix::Status MakeDir(const std::filesystem::path& p) {
  while (::mkdir(p.c_str(), 0755) != 0) {
    if (errno == EINTR) continue;
    if (errno == EEXIST) return pellix::Ok();
    return pellix::Fail(Errno(errno));
  }
  return pellix::Ok();
}

// Creates or truncates path (mode 0644, no link followed), writes text and syncs it.
pellix::Status WriteSyncedFile(const std::filesystem::path& path, std::string_view text) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return pellix::Fail(Errno(errno));
  auto fail = [&](int err) {
    ::close(fd);
    return pellix::Fail(Errno(err));
  };
  if (::fchmod(fd, 0644) != 0) return fail(errno);
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return fail(errno);
  }
  if (::close(fd) != 0) return pellix::Fail(Errno(errno));
  return pellix::Ok();
}

// Raises the stored pack counter above the highest pack file on disk, so that no pack id
// whose file exists is handed out (a lease lost to a crash hands them out again).
pellix::Status RaisePackCounter(Store& db, const std::filesystem::path& packs_dir) {
  const std::optional<std::uint64_t> highest = HighestPackFileID(packs_dir);
  if (!highest || *highest == UINT64_MAX) return pellix::Ok();
  return db.Update([&](Txn& txn) -> pellix::Status {
    auto v = txn.Get(kPackIDSeqKey);
    if (v) {
      if (v->size() != 8) return pellix::Failf("counter {} holds {} bytes, want 8", kPackIDSeqKey, v->size());
      if (ReadUint64(*v) > *highest) return pellix::Ok();
    } else if (!pellix::Is(v.error(), kErrKeyNotFound)) {
      return pellix::Fail(v.error());
    }
    std::string out;
    AppendUint64(out, *highest + 1);
    return txn.Set(kPackIDSeqKey, out);
  });
}

pellix::Result<Config> LoadOrCreateConfig(const std::filesystem::path& root) {
  const auto path = root / kConfigFileName;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) && !ec) {
    Config c{std::string(kConfigMagic), kConfigVersion, std::string(kDefaultChunkerAlgorithm),
             std::string(kDefaultCompression)};
    const std::string text = EncodeConfig(c);
    // Written to a synced temporary and renamed, then the folder synced, so neither a
    // crash nor a power cut leaves a half or missing file once the repository opened.
    const auto tmp = root / (std::string(kConfigFileName) + ".tmp");
    if (auto st = WriteSyncedFile(tmp, text); !st) return pellix::Fail(pellix::Wrap(st.error(), "write config file"));
    std::filesystem::rename(tmp, path, ec);
    if (ec) return pellix::Fail(pellix::Wrap(pellix::Error(ec.message()), "write config file"));
    if (auto st = SyncDir(root); !st) return pellix::Fail(pellix::Wrap(st.error(), "write config file"));
    return c;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return pellix::Fail(pellix::Wrap(Errno(errno), "read config file"));
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return pellix::Fail(pellix::Wrap(Errno(errno), "read config file"));
  auto c = DecodeConfig(ss.str());
  if (!c) return pellix::Fail(pellix::Wrap(c.error(), "unmarshal config"));
  if (auto st = c->Validate(); !st) return pellix::Fail(pellix::Wrap(st.error(), "invalid config"));
  return c;
}

std::mutex g_builders_mu;
CompactionWorkerBuilder g_compaction_builder;
MigrationWorkerBuilder g_migration_builder;

}  // namespace

void SetCompactionWorkerBuilder(CompactionWorkerBuilder builder) {
  std::lock_guard lock(g_builders_mu);
  g_compaction_builder = std::move(builder);
}

void SetMigrationWorkerBuilder(MigrationWorkerBuilder builder) {
  std::lock_guard lock(g_builders_mu);
  g_migration_builder = std::move(builder);
}

// ---- opening ----

pellix::Result<std::unique_ptr<Repository>> OpenRepository(const std::filesystem::path& path,
                                                           std::shared_ptr<ChunkerFactory> chunker_factory,
                                                           std::shared_ptr<CompressorFactory> compressor_factory,
                                                           std::shared_ptr<const Encryptor> encryptor,
                                                           pellix::logger::LoggerPtr logger,
                                                           const StoreOptions& store_options) {
  if (!chunker_factory) chunker_factory = NewTieredChunkerFactory();
  if (!compressor_factory) compressor_factory = NewLZ4CompressorFactory(0);
  const bool own_logger = !logger;
  if (!logger) logger = pellix::logger::Discard()->WithTopic("repository");

  std::unique_ptr<Repository> r(new Repository());
  r->repo_path_ = path;
  r->packs_dir_ = path / kPacksDirName;
  r->pack_path_ = PackPath(r->packs_dir_);
  r->chunker_factory_ = std::move(chunker_factory);
  r->compressor_factory_ = std::move(compressor_factory);
  r->compressor_ = r->compressor_factory_->NewCompressor();
  r->max_pack_size_ = kMaxPackSize;
  r->max_chunks_per_pack_ = kMaxChunksPerPack;
  r->encryptor_ = std::move(encryptor);
  r->logger_ = logger;

  auto cache = OffsetsCache::New(kOffsetsCacheSize, kOffsetsCacheRecentRatio, kOffsetsCacheGhostRatio);
  if (!cache) return pellix::Fail(pellix::Wrap(cache.error(), "build object offsets cache"));
  r->offsets_ = std::move(*cache);

  if (auto st = MakeDir(path); !st) return pellix::Fail(pellix::Wrap(st.error(), "create repo directory"));
  if (auto st = MakeDir(r->packs_dir_); !st) return pellix::Fail(pellix::Wrap(st.error(), "create packs directory"));

  auto db = OpenStore(path / kIndexDirName, store_options);
  if (!db) return pellix::Fail(pellix::Wrap(db.error(), "open index store"));
  r->db_ = std::move(*db);
  r->index_ = NewIndex(r->db_.get());
  r->commits_ = std::make_unique<CommitGroup>(r->db_.get(), &r->write_mu_);

  // From here on a failure releases what was obtained and closes the store.
  auto fail = [&](pellix::Error err) -> pellix::Result<std::unique_ptr<Repository>> {
    std::vector<pellix::Error> errs{std::move(err)};
    for (auto* seq : {&r->pack_id_seq_, &r->bucket_id_seq_, &r->release_seq_}) {
      if (*seq) {
        if (auto st = (*seq)->Release(); !st) errs.push_back(st.error());
        seq->reset();
      }
    }
    r->writer_manager_.reset();
    if (auto st = r->db_->Close(); !st) errs.push_back(st.error());
    r->closed_ = true;
    return pellix::Fail(pellix::Join(std::move(errs)));
  };

  auto config = LoadOrCreateConfig(path);
  if (!config) return fail(pellix::Wrap(config.error(), "load config"));
  r->config_ = std::move(*config);

  if (auto st = RaisePackCounter(*r->db_, r->packs_dir_); !st) return fail(pellix::Wrap(st.error(), "raise pack ID counter"));
  auto pack_seq = r->db_->GetSequence(kPackIDSeqKey, kPackIDLease);
  if (!pack_seq) return fail(pellix::Wrap(pack_seq.error(), "create pack ID sequence"));
  r->pack_id_seq_ = std::move(*pack_seq);
  auto bucket_seq = r->db_->GetSequence(kBucketIDSeqKey, kBucketIDLease);
  if (!bucket_seq) return fail(pellix::Wrap(bucket_seq.error(), "create bucket ID sequence"));
  r->bucket_id_seq_ = std::move(*bucket_seq);
  auto release_seq = r->db_->GetSequence(kReleaseSeqKey, kReleaseLease);
  if (!release_seq) return fail(pellix::Wrap(release_seq.error(), "create release sequence"));
  r->release_seq_ = std::move(*release_seq);

  auto manager = NewPackWriterManager(r->db_.get(), r->pack_id_seq_.get(), r->packs_dir_, r->max_pack_size_,
                                      r->max_chunks_per_pack_);
  if (!manager) return fail(pellix::Wrap(manager.error(), "initialize writer manager"));
  r->writer_manager_ = std::move(*manager);

  r->CleanupStaleTempFiles();

  CompactionWorkerBuilder compaction;
  MigrationWorkerBuilder migration;
  {
    std::lock_guard lock(g_builders_mu);
    compaction = g_compaction_builder;
    migration = g_migration_builder;
  }
  // Without a logger of the caller the workers log through the repository's own.
  pellix::logger::LoggerPtr base = own_logger ? pellix::logger::Discard() : logger;
  // Every repository drains its releases and reclaims packs: the worker of this package
  // unless another was installed.
  if (!compaction) compaction = NewCompactionWorker;
  if (compaction) {
    r->compaction_worker_ =
        compaction(r.get(), base->WithTopic("compaction-worker"), kCompactionInterval, kCompactionMaxPacksPerCycle);
  }
  // Every repository can migrate between encrypted and plaintext form on request.
  if (!migration) migration = NewMigrationWorker;
  r->migration_worker_ = migration(r.get(), base->WithTopic("migration-worker"));
  return r;
}

void Repository::CleanupStaleTempFiles() {
  std::error_code ec;
  int migration = 0;
  int compaction = 0;
  // Counts and removes one leftover; true when a file went.
  auto sweep = [&](const std::filesystem::path& p) {
    const std::string name = p.filename().string();
    int* count = name.ends_with(kMigrationTmpSuffix)   ? &migration
                 : name.ends_with(kCompactTmpSuffix) ? &compaction
                                                      : nullptr;
    std::error_code e;
    if (count == nullptr || !std::filesystem::remove(p, e)) return false;
    ++*count;
    return true;
  };
  std::filesystem::directory_iterator top(packs_dir_, ec);
  if (ec) return;
  bool top_changed = false;
  for (const auto& entry : top) {
    std::error_code e2;
    if (entry.is_directory(e2)) {
      std::filesystem::directory_iterator group(entry.path(), e2);
      if (e2) continue;
      bool changed = false;
      for (const auto& f : group) {
        std::error_code e3;
        if (!f.is_directory(e3) && sweep(f.path())) changed = true;
      }
      if (changed) (void)SyncDir(entry.path());
    } else if (sweep(entry.path())) {
      top_changed = true;
    }
  }
  if (top_changed) (void)SyncDir(packs_dir_);
  if (migration > 0) logger_->Info("cleaned up {} stale migration temp files", migration);
  if (compaction > 0) logger_->Info("cleaned up {} stale compaction temp files", compaction);
}

Repository::~Repository() {
  if (!closed_) (void)Close();
}

// ---- buckets ----

pellix::Result<std::uint32_t> Repository::GetBucketID(std::string_view name) {
  std::uint32_t id = 0;
  auto st = db_->View([&](ReadTxn& txn) -> pellix::Status {
    auto v = txn.Get(BucketKey(name));
    if (!v) {
      if (pellix::Is(v.error(), kErrKeyNotFound)) return pellix::Fail(kErrBucketNotFound);
      return pellix::Fail(pellix::Wrap(v.error(), "get bucket"));
    }
    pb::BucketValue val;
    if (auto s = DecodeValue(*v, val); !s) return pellix::Fail(pellix::Wrap(s.error(), "unmarshal bucket value"));
    id = val.bucket_id();
    return pellix::Ok();
  });
  if (!st) return pellix::Fail(st.error());
  return id;
}

pellix::Result<v2::Bucket> Repository::GetBucket(const pellix::Context&, std::string_view name) {
  auto id = GetBucketID(name);
  if (!id) return pellix::Fail(id.error());
  return v2::Bucket(std::string(name), *id, this);
}

pellix::Result<v2::Bucket> Repository::Bucket(const pellix::Context& ctx, std::string_view name) {
  auto b = GetBucket(ctx, name);
  if (b || !pellix::Is(b.error(), kErrBucketNotFound)) return b;
  if (auto st = CreateBucket(ctx, name); !st && !pellix::Is(st.error(), kErrBucketAlreadyExists)) {
    // A bucket made at the same moment by another caller is the one asked for.
    return pellix::Fail(pellix::Wrap(st.error(), "create bucket failed"));
  }
  return GetBucket(ctx, name);
}

pellix::Status Repository::CreateBucket(const pellix::Context&, std::string_view name) {
  if (name.empty() || name.size() > kMaxBucketNameLength) return pellix::Fail(kErrInvalidBucketName);
  auto seq = bucket_id_seq_->Next();
  if (!seq) return pellix::Fail(pellix::Wrap(seq.error(), "get bucket ID"));
  const auto id = static_cast<std::uint32_t>(*seq & 0xffffffffu);
  const std::string key = BucketKey(name);
  pellix::Status st;
  // A conflict means another creation of the same name committed in between; the next
  // round then sees its record.
  for (int attempt = 0; attempt < 3; ++attempt) {
    st = db_->Update([&](Txn& txn) -> pellix::Status {
      auto v = txn.Get(key);
      if (v) return pellix::Fail(kErrBucketAlreadyExists);
      if (!pellix::Is(v.error(), kErrKeyNotFound)) return pellix::Fail(pellix::Wrap(v.error(), "check bucket existence"));
      pb::BucketValue val;
      val.set_bucket_id(id);
      val.set_created_at(
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
      auto enc = EncodeValue(val);
      if (!enc) return pellix::Fail(pellix::Wrap(enc.error(), "marshal bucket value"));
      if (auto s = txn.Set(key, *enc); !s) return pellix::Fail(pellix::Wrap(s.error(), "create bucket"));
      return pellix::Ok();
    });
    if (st || !pellix::Is(st.error(), kErrTxnConflict)) break;
  }
  if (!st && pellix::Is(st.error(), kErrTxnConflict)) return pellix::Fail(pellix::Wrap(st.error(), "create bucket"));
  return st;
}

pellix::Result<bool> Repository::BucketExists(const pellix::Context&, std::string_view name) {
  bool exists = false;
  auto st = db_->View([&](ReadTxn& txn) -> pellix::Status {
    auto v = txn.Get(BucketKey(name));
    if (v) {
      exists = true;
      return pellix::Ok();
    }
    if (pellix::Is(v.error(), kErrKeyNotFound)) return pellix::Ok();
    return pellix::Fail(pellix::Wrap(v.error(), "check bucket existence"));
  });
  if (!st) return pellix::Fail(st.error());
  return exists;
}

pellix::Result<std::vector<BucketInfo>> Repository::ListBuckets(const pellix::Context&) {
  std::vector<BucketInfo> out;
  auto st = db_->View([&](ReadTxn& txn) {
    return txn.IteratePrefix(BucketPrefix(), false, [&](std::string_view key, std::string_view value) -> pellix::Status {
      BucketEntry e;
      if (auto s = e.UnmarshalKey(key); !s) return pellix::Fail(pellix::Wrap(s.error(), "unmarshal bucket key"));
      if (auto s = DecodeValue(value, e.value); !s) return pellix::Fail(pellix::Wrap(s.error(), "unmarshal bucket value"));
      out.push_back(BucketInfo{std::move(e.name), e.value.bucket_id(),
                               std::chrono::sys_seconds(std::chrono::seconds(e.value.created_at()))});
      return pellix::Ok();
    });
  });
  if (!st) return pellix::Fail(st.error());
  return out;
}

pellix::Status Repository::DeleteBucket(const pellix::Context& ctx, std::string_view name) {
  auto b = GetBucket(ctx, name);
  if (!b) return pellix::Fail(b.error());
  auto ids = b->ListObjectIDs(ctx);
  if (!ids) return pellix::Fail(pellix::Wrap(ids.error(), "list objects for deletion"));
  for (const auto& id : *ids) {
    if (auto st = b->Delete(ctx, id); !st) return pellix::Fail(pellix::Wrapf(st.error(), "delete object {}", id));
  }
  auto st = db_->Update([&](Txn& txn) { return txn.Delete(BucketKey(name)); });
  if (!st) return pellix::Fail(pellix::Wrap(st.error(), "delete bucket"));
  return pellix::Ok();
}

// ---- writers, encryptor, sealing ----

pellix::Result<std::unique_ptr<PackWriter>> Repository::GetChunkWriter(const pellix::Context& ctx) {
  return writer_manager_->GetWriter(ctx);
}

void Repository::SetEncryptor(std::shared_ptr<const Encryptor> encryptor) {
  // Without a time limit the wait cannot fail.
  const bool slots = writer_manager_->AcquireAllWriterSlots(pellix::Context::Background()).has_value();
  {
    std::lock_guard write_lock(write_mu_);
    std::unique_lock enc_lock(encryptor_mu_);
    encryptor_ = std::move(encryptor);
  }
  if (slots) writer_manager_->ReleaseAllWriterSlots();
}

std::shared_ptr<const Encryptor> Repository::GetEncryptor() const {
  std::shared_lock lock(encryptor_mu_);
  return encryptor_;
}

Repository::SealResult Repository::SealAllActivePacks() {
  if (auto st = writer_manager_->AcquireAllWriterSlots(pellix::Context::Background()); !st) {
    return SealResult{0, pellix::Wrap(st.error(), "acquire writer slots")};
  }
  SealResult res;
  {
    std::lock_guard write_lock(write_mu_);
    res = writer_manager_->SealAllActivePacks();
  }
  writer_manager_->ReleaseAllWriterSlots();
  return res;
}

// ---- workers ----

void Repository::TriggerCompaction() {
  if (compaction_worker_) compaction_worker_->Trigger();
}

pellix::Status Repository::StartEncryptionMigration(bool target_encrypted, std::shared_ptr<const Encryptor> encryptor) {
  if (!migration_worker_) return pellix::Fail(kErrWorkerUnavailable);
  return migration_worker_->Start(target_encrypted, std::move(encryptor));
}

void Repository::StopEncryptionMigration() {
  if (migration_worker_) migration_worker_->Stop();
}

bool Repository::IsMigrationRunning() const { return migration_worker_ && migration_worker_->IsRunning(); }

void Repository::SetMigrationCompleteCallback(MigrationCompleteCallback cb) {
  if (migration_worker_) migration_worker_->SetOnComplete(std::move(cb));
}

void Repository::SetMigrationProgressCallback(MigrationProgressCallback cb) {
  if (migration_worker_) migration_worker_->SetOnProgress(std::move(cb));
}

void Repository::SetMigrationFailedCallback(MigrationFailedCallback cb) {
  if (migration_worker_) migration_worker_->SetOnFailed(std::move(cb));
}

// ---- closing ----

pellix::Status Repository::Close() {
  if (closed_) return pellix::Ok();
  closed_ = true;
  std::vector<pellix::Error> errs;
  if (migration_worker_) migration_worker_->Stop();
  if (compaction_worker_) compaction_worker_->Stop();
  if (writer_manager_) {
    if (auto st = writer_manager_->Close(); !st) errs.push_back(pellix::Wrap(st.error(), "close writer manager"));
  }
  if (index_) {
    if (auto st = index_->Close(); !st) errs.push_back(pellix::Wrap(st.error(), "close index"));
  }
  struct Seq {
    std::unique_ptr<Sequence>* seq;
    const char* step;
  };
  for (const Seq& s : {Seq{&pack_id_seq_, "release pack ID sequence"}, Seq{&bucket_id_seq_, "release bucket ID sequence"},
                       Seq{&release_seq_, "release pending release sequence"}}) {
    if (*s.seq) {
      if (auto st = (*s.seq)->Release(); !st) errs.push_back(pellix::Wrap(st.error(), s.step));
    }
  }
  if (db_) {
    if (auto st = db_->Close(); !st) errs.push_back(pellix::Wrap(st.error(), "close db"));
  }
  if (!errs.empty()) return pellix::Fail(pellix::Wrap(pellix::Join(std::move(errs)), "close errors"));
  return pellix::Ok();
}

}  // namespace tavix::repository::v2
