// Searching drives by name and type.
//
// Query is the search string of the file routes ("type:image case:sensitive holiday") parsed into
// type conditions and name terms. Stream walks folders beneath drive roots on a few threads and
// hands what it finds to one consumer through a short queue, so the walkers wait for a slow
// reader instead of piling results up; Deliver drains a stream into batches up to a result limit.
//
//   auto s = search::Stream::Start(ctx, {{drive_root, "/Photos"}}, query.AsFilter(), {.concurrency = 4});
//   while (true) {
//     PX_ASSIGN_OR_RETURN(auto hit, s->Next(ctx));   // the error that ended the walk, if any
//     if (!hit) break;                               // finished
//     ...
//   }
//
// Every folder is opened beneath its drive root: a location is cleaned as a rooted path, so ".."
// stops at the drive root, relative links inside the drive are followed to reach the location,
// and below it no link is ever followed or reported.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/context.h"
#include "pellix/error.h"

namespace tavix::search {

// One entry found.
struct Hit {
  std::size_t root = 0;  // index of the root it was found under
  std::string path;      // in-drive path: the root's location joined with the entry's path below it
  std::string name;
  bool is_dir = false;
  std::int64_t size = 0;
  mode_t mode = 0;
  std::int64_t mtime = 0;  // seconds since the epoch
  std::int64_t mtime_nsec = 0;
  uid_t uid = 0;  // the owner
};

// Decides whether an entry is reported (folders are entered either way). Only the type bits of
// st.st_mode are sure to be set: the rest of the status is read for the entries it accepts.
using Filter = std::function<bool(std::string_view name, const struct stat& st)>;

// A search string: "type:<word>" conditions, "case:sensitive" / "case:insensitive", and name
// terms (split at single blanks, or one term in double quotes).
struct Query {
  bool case_sensitive = false;
  std::vector<std::string> types;  // the words after "type:", as written
  std::vector<std::string> terms;  // lower-cased unless case-sensitive

  static Query Parse(std::string_view text);
  // The name terms of a text, blanks trimmed: one term in double quotes, or the words between
  // single blanks (two blanks give an empty term, which every name contains); none when empty.
  static std::vector<std::string> Terms(std::string_view text);
  // The string the file routes search with: "type:<type> <query>".
  static std::string Build(std::string_view type, std::string_view query);

  // True when no condition is given or one holds, and no term is given or the name contains one.
  bool Matches(std::string_view name, bool is_dir) const;
  Filter AsFilter() const;
};

// A folder to search: a drive root and the in-drive location below it ("/", "/Photos/2024").
struct Root {
  std::string drive_root;
  std::string location;
};

struct Options {
  int concurrency = 1;            // folders read at the same time (at least 1)
  std::size_t queue_capacity = 50;  // found entries waiting for the consumer
};

class Stream {
 public:
  static std::unique_ptr<Stream> Start(const pellix::Context& ctx, std::vector<Root> roots, Filter filter,
                                       Options opts = {});
  ~Stream();  // cancels the walk and waits for the walkers
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // The next hit; nullopt once the walk has ended (finished or cancelled); the error that ended
  // the walk, once, after the hits found before it. A cancellation is never reported as an error.
  [[nodiscard]] pellix::Result<std::optional<Hit>> Next(const pellix::Context& ctx);
  // Stops the walkers; what is queued stays readable.
  void Cancel();

  struct State;

 private:
  explicit Stream(std::shared_ptr<State> st);
  std::shared_ptr<State> st_;
  bool error_reported_ = false;
};

// Result limits of a streamed search sent to a client.
struct Limits {
  std::size_t max_hits = 10000;
  std::size_t first_batch = 1000;
  std::size_t batch = 50;
};

// Decides whether a hit is delivered, and may change what it shows.
using Keep = std::function<bool(Hit& hit)>;

// Reads the stream and hands the hits to `send` in batches: the first of first_batch hits, then
// batch hits each, the last one partial. An error result is skipped (the walk has ended). Hits
// `keep` refuses are dropped and not counted. At max_hits the stream is cancelled and nothing
// more is sent. A send failure, or the end of ctx, stops delivery (nothing more is sent) and is
// returned. Returns the number of hits sent.
[[nodiscard]] pellix::Result<std::size_t> Deliver(const pellix::Context& ctx, Stream& stream, const Limits& limits,
                                                  const std::function<pellix::Status(std::vector<Hit>)>& send,
                                                  const Keep& keep = {});

}  // namespace tavix::search
