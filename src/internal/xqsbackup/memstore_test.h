// An in-memory object store for the tests of this package: objects with their metadata,
// a call log, and faults to plant (an error per operation, a stat that lies about the
// size, a body that changes between stat and download).
#pragma once

#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/xqs/xqs.h"

namespace tavix::xqsbackup::testing {

// Keeps the objects in a sorted map behind one mutex. Each storage operation first goes through
// Log, which records the call and may answer with a planted error, and only then takes the mutex
// itself, because the mutex is not recursive. Download consumers and list callbacks run with the
// mutex free, so they may call the store again. The fault fields are plain public members that
// tests write without the mutex, so they have to be set before other threads use the store.
class MemStore : public xqs::CloudStorage {
 public:
  struct Object {
    std::string body;
    xqs::ObjectMetadata meta;
  };

  void Put(const std::string& key, std::string body, xqs::ObjectMetadata meta = {}) {
    std::lock_guard lock(mu_);
    objects_[key] = Object{std::move(body), std::move(meta)};
  }
  std::optional<Object> Get(const std::string& key) const {
    std::lock_guard lock(mu_);
    auto it = objects_.find(key);
    if (it == objects_.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Counts failed calls too, since Log records a call before it looks for a fault. The appended
  // space makes the name match whole: asking for "Download" counts neither "DownloadTo k" nor
  // "DownloadRangeTo k".
  int CallCount(const std::string& op) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& c : calls_) n += c.starts_with(op + " ") ? 1 : 0;
    return n;
  }

  // Faults: an error returned by the named operation ("Upload", "StatObject", ...).
  std::map<std::string, pellix::Error> fail;
  // A stat answers this size instead of the body's.
  std::optional<std::int64_t> stat_size;
  // The download serves this body instead of the stored one.
  std::optional<std::string> download_body;
  // How often the download consumer is called (a retrying store calls it again).
  int download_repeats = 1;

  pellix::Status CopyObject(const pellix::Context&, std::string_view src, std::string_view dst,
                            std::int64_t) override {
    if (auto e = Log("CopyObject", src)) return pellix::Fail(*e);
    std::lock_guard lock(mu_);
    // A missing source changes nothing and still gives Ok. Inserting into a std::map leaves other
    // iterators valid, so `it` can still be read while the destination is created.
    if (auto it = objects_.find(std::string(src)); it != objects_.end()) objects_[std::string(dst)] = it->second;
    return pellix::Ok();
  }
  pellix::Status DeleteObject(const pellix::Context&, std::string_view key) override {
    if (auto e = Log("DeleteObject", key)) return pellix::Fail(*e);
    std::lock_guard lock(mu_);
    objects_.erase(std::string(key));
    return pellix::Ok();
  }
  pellix::Status DeletePrefix(const pellix::Context&, std::string_view prefix) override {
    if (auto e = Log("DeletePrefix", prefix)) return pellix::Fail(*e);
    std::lock_guard lock(mu_);
    // An empty prefix matches every key and so clears the store.
    std::erase_if(objects_, [&](const auto& kv) { return kv.first.starts_with(prefix); });
    return pellix::Ok();
  }
  pellix::Status DownloadRangeTo(const pellix::Context& ctx, std::string_view key, std::int64_t, std::int64_t,
                                 const xqs::DownloadConsumer& consumer) override {
    if (auto e = Log("DownloadRangeTo", key)) return pellix::Fail(*e);
    // The two range numbers are not used: the consumer gets the whole body, as with DownloadTo.
    return Serve(ctx, key, consumer);
  }
  pellix::Status DownloadTo(const pellix::Context& ctx, std::string_view key,
                            const xqs::DownloadConsumer& consumer) override {
    if (auto e = Log("DownloadTo", key)) return pellix::Fail(*e);
    return Serve(ctx, key, consumer);
  }
  pellix::Result<std::vector<std::string>> ListCommonPrefixes(const pellix::Context&, std::string_view prefix,
                                                             std::string_view delimiter) override {
    if (auto e = Log("ListCommonPrefixes", prefix)) return pellix::Fail(*e);
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [k, v] : objects_) {
      if (!k.starts_with(prefix)) continue;
      // With prefix "p/" and delimiter "/", the keys "p/a/1", "p/a/2", "p/b" and "p/c/3" give "a"
      // and "c": the names come without prefix or delimiter, and "p/b" is left out because no
      // delimiter follows.
      const auto rest = std::string_view(k).substr(prefix.size());
      const auto pos = rest.find(delimiter);
      if (pos == std::string_view::npos) continue;
      std::string name(rest.substr(0, pos));
      // Keys that share a name up to the delimiter are neighbours in the sorted map, so comparing
      // with the last name is enough to drop duplicates.
      if (out.empty() || out.back() != name) out.push_back(name);
    }
    return out;
  }
  pellix::Status ListPrefixWithMetadata(const pellix::Context&, std::string_view prefix,
                                        const xqs::ListCallback& callback) override {
    if (auto e = Log("ListPrefixWithMetadata", prefix)) return pellix::Fail(*e);
    std::vector<xqs::ObjectInfo> infos;
    {
      // The matches are copied under the lock and handed out after it is released; a callback that
      // deletes or uploads would otherwise block on the same mutex. The sizes are those of the
      // bodies, whatever stat_size says.
      std::lock_guard lock(mu_);
      for (const auto& [k, v] : objects_) {
        if (k.starts_with(prefix)) infos.push_back({k, static_cast<std::int64_t>(v.body.size()), v.meta, 1});
      }
    }
    for (const auto& info : infos) {
      // The first failing callback ends the listing and its error becomes the result.
      if (auto st = callback(info); !st) return st;
    }
    return pellix::Ok();
  }
  RemovedUploads RemoveIncompleteUploads(const pellix::Context&, std::string_view prefix) override {
    if (auto e = Log("RemoveIncompleteUploads", prefix)) return RemovedUploads{0, *e};
    return RemovedUploads{};
  }
  pellix::Result<StatResult> StatObject(const pellix::Context&, std::string_view key) override {
    if (auto e = Log("StatObject", key)) return pellix::Fail(*e);
    std::lock_guard lock(mu_);
    auto it = objects_.find(std::string(key));
    // A missing key is an ordinary result here, not an error, while a download of it fails with
    // 404. It also comes before stat_size, which therefore has no effect on missing keys.
    if (it == objects_.end()) return StatResult{};
    StatResult r;
    r.found = true;
    r.info.key = std::string(key);
    r.info.size = stat_size.value_or(static_cast<std::int64_t>(it->second.body.size()));
    r.info.file_info = it->second.meta;
    return r;
  }
  pellix::Status Upload(const pellix::Context&, std::string_view key, xqs::ReadSeeker& content,
                        const xqs::ObjectMetadata& metadata) override {
    if (auto e = Log("Upload", key)) return pellix::Fail(*e);
    std::string body;
    std::byte buf[4096];
    while (true) {
      auto n = content.Read(buf);
      // A read error returns before Put, so an object already stored under the key stays as it
      // was.
      if (!n) return pellix::Fail(n.error());
      if (*n == 0) break;
      body.append(reinterpret_cast<const char*>(buf), *n);
    }
    // Put takes the mutex itself, so it must not be held here.
    Put(std::string(key), std::move(body), metadata);
    return pellix::Ok();
  }

 private:
  // Reads through a view without owning the bytes, so the string behind it must outlive the
  // reader.
  class StringReader : public xqs::Reader {
   public:
    explicit StringReader(std::string_view s) : s_(s) {}
    pellix::Result<std::size_t> Read(std::span<std::byte> buf) override {
      // Zero marks the end, which is what Upload's loop stops on too. A 5000-byte body read
      // through a 4096-byte buffer gives 4096, then 904, then 0.
      const std::size_t n = std::min(buf.size(), s_.size());
      std::memcpy(buf.data(), s_.data(), n);
      s_.remove_prefix(n);
      return n;
    }

   private:
    std::string_view s_;
  };

  std::optional<pellix::Error> Log(const std::string& op, std::string_view key) {
    std::lock_guard lock(mu_);
    calls_.push_back(op + " " + std::string(key));
    // The fault stays planted: every later call of the same operation fails as well, until the
    // test removes it from the map.
    if (auto it = fail.find(op); it != fail.end()) return it->second;
    return std::nullopt;
  }

  pellix::Status Serve(const pellix::Context&, std::string_view key, const xqs::DownloadConsumer& consumer) {
    std::string body;
    {
      std::lock_guard lock(mu_);
      auto it = objects_.find(std::string(key));
      if (it == objects_.end()) return pellix::Fail(xqs::MakeCloudStorageError(404, "not found"));
      // The replacement body is served only for a key that exists. The copy lets the consumer run
      // without the lock, and every repeat sees the same bytes.
      body = download_body.value_or(it->second.body);
    }
    for (int i = 0; i < download_repeats; ++i) {
      // A new reader for each round, so that a repeated consumer starts again at the first byte.
      // The first failing round ends the loop.
      StringReader r(body);
      if (auto st = consumer(r); !st) return st;
    }
    return pellix::Ok();
  }

  mutable std::mutex mu_;
  std::map<std::string, Object> objects_;
  std::vector<std::string> calls_;
};

}  // namespace tavix::xqsbackup::testing
