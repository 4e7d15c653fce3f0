/*
 * Adds up lstat sizes in the callback of one tree walk, where returning false ends the walk and
 * the outcome leaves through the captured total.
 */
#include "internal/filesize/filesize.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "pkg/osext/walk.h"

namespace tavix::filesize {

Total Size(const std::string& path) {
  Total total;
  osext::WalkDir(pellix::Context::Background(), path,
                 [&](const std::string& p, const osext::DirEntry* e, const pellix::Error* err) {
                   if (err != nullptr) {
                     total.error = *err;
                     return false;
                   }
                   // Spares a folder the lstat when the walk's entry already tells.
                   if (e != nullptr && e->IsDir()) return true;
                   struct stat st{};
                   if (const int err = osext::LstatItem(p, e, st); err != 0) {
                     total.error = pellix::Errorf("lstat {}: {}", p, std::strerror(err));
                     return false;
                   }
                   // Adds the file's length, not its disk blocks; a file with two hard links below
                   // the path adds twice.
                   if (!S_ISDIR(st.st_mode)) total.bytes += static_cast<std::int64_t>(st.st_size);
                   return true;
                 });
  return total;
}

}  // namespace tavix::filesize
