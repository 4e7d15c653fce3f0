// Searching drives by name and type.
//
// Query is the search string of the file routes ("type:image case:sensitive holiday") parsed into
// type conditions and name terms. Stream walks folders beneath drive roots and hands what it
// finds to one consumer through a short buffer; Deliver drains a stream into batches up to a
// result limit.
//
// The walk runs as short steps on one pool of walkers shared by every search of the process
// (the executor's "search" pool), so any number of searches holds a fixed number of threads.
// A search reads at most `concurrency` folders at a time, each in batches, and never waits on
// a walker for its consumer: a step that finds the buffer full parks, and the consumer's next
// read starts it again. Memory follows the folders still to read, never a folder's size.
// A consumer that only writes the hits out has the walkers render them (Options::render)
// and reads whole blocks of text (NextBlock): nothing per hit crosses between threads.
//
//   auto s = search::Stream::Start(ctx, {{drive_root, "/Photos"}}, query.AsFilter(), {.concurrency = 4});
//   while (true) {
//     PX_ASSIGN_OR_RETURN(auto hit, s->Next(ctx));   // the error that ended the walk, after the hits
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
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/fileio/fd.h"

namespace pellix::executor {
class Pool;
}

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
  std::int64_t btime = 0;  // birth time, seconds since the epoch (0: unknown)
  std::int64_t btime_nsec = 0;
  // Filled by Options::describe when one is given.
  std::string type_class;
};

// Hits rendered by Options::render, as one walker handed them over: their texts one
// after the other, in the order that walker found them.
struct Block {
  std::string text;
  std::size_t hits = 0;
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

// Opens the folder `rel` ("" for the location itself) beneath the open location folder
// `location`, never following a link.
using OpenFolder = std::function<pellix::Result<pellix::fileio::UniqueFd>(int location, const std::string& rel)>;
// Adds what a caller shows beyond the status to a hit, with the folder holding it open.
using Describe = std::function<void(int dirfd, const std::string& name, const struct stat& st, Hit& hit)>;
// Renders a hit on the walker that found it, after Describe, appending its text to `out`
// (the block that walker hands over next): false hides the hit, and what it appended is
// dropped; a failure ends the walk with it. The hit is the walker's own and lives
// only for the call. Called from several walkers at once.
using Render = std::function<pellix::Result<bool>(const Hit& hit, std::string& out)>;

// Required: none (the arguments of one search).
struct Options {
  int concurrency = 1;              // folders read at the same time (at least 1)
  std::size_t queue_capacity = 50;  // found entries waiting for the consumer
  Describe describe;                // absent: a hit carries its status only
  // Given, the hits are read as rendered blocks (NextBlock) instead of one by one.
  Render render;
  OpenFolder open_folder;           // the guarded open beneath the location when empty
  // The walkers; the process's shared "search" pool when null.
  pellix::executor::Pool* pool = nullptr;
};

// Entries read from a folder in one go.
inline constexpr std::size_t kReadBatch = 512;
// Hits a walker gathers before it hands them to the consumer in one go (fewer at the end
// of a step), as hits or as one block; they count against the capacity while they wait.
inline constexpr std::size_t kHandOver = 256;

// The process's pool of search walkers, sized once before its first use (workers at least 1).
// False when it exists already.
bool ConfigureWalkers(std::size_t workers, std::size_t max_queued = 4096);
pellix::executor::Pool& Walkers();

class Stream {
 public:
  static std::unique_ptr<Stream> Start(const pellix::Context& ctx, std::vector<Root> roots, Filter filter,
                                       Options opts = {});
  ~Stream();  // cancels the walk and waits for the walkers
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // The next hit; nullopt once the walk has ended (finished or cancelled); the error that ended
  // the walk, once, after the hits found before it. A cancellation is never reported as an error.
  // A failure of ctx itself (the consumer's own end) is returned as it is.
  // With Options::render the hits come through NextBlock only, and this waits for the end.
  [[nodiscard]] pellix::Result<std::optional<Hit>> Next(const pellix::Context& ctx);
  // The same for rendered hits: the next block, each walker's hits in the order it found
  // them; blocks of different walkers in the order they were handed over.
  [[nodiscard]] pellix::Result<std::optional<Block>> NextBlock(const pellix::Context& ctx);
  // Stops the walkers; what is queued stays readable.
  void Cancel();

  struct State;

 private:
  explicit Stream(std::shared_ptr<State> st);
  std::shared_ptr<State> st_;
  template <typename T>
  pellix::Result<std::optional<T>> Take(const pellix::Context& ctx, std::deque<T>& taken);
  std::deque<Hit> taken_;  // hits taken from the walk, not handed out yet
  std::deque<Block> taken_blocks_;
};

// Result limits of a streamed search sent to a client.
struct Limits {
  std::size_t max_hits = 10000;
  std::size_t first_batch = 1000;
  std::size_t batch = 50;
};

// Decides whether a hit is delivered, and may change what it shows.
using Keep = std::function<bool(Hit& hit)>;

// Reads the stream and hands the hits to `send` in batches as they are found: the first of
// first_batch hits, then batch hits each, the last one partial. Hits `keep` refuses are dropped
// and not counted. At max_hits the stream is cancelled (the walk stops: the answer is complete)
// and nothing more is sent. A walk that failed has the hits found before the failure sent, then
// its error returned; a send failure, or the end of ctx, stops delivery (nothing more is sent)
// and is returned. Returns the number of hits sent.
[[nodiscard]] pellix::Result<std::size_t> Deliver(const pellix::Context& ctx, Stream& stream, const Limits& limits,
                                                  const std::function<pellix::Status(std::vector<Hit>)>& send,
                                                  const Keep& keep = {});

}  // namespace tavix::search
