/*
 * Looks up a name's extension in a fixed table to get its type; the preview check reuses that
 * lookup and accepts four of the types.
 */
#include "internal/utils/file_type.h"

#include <cctype>
#include <map>

namespace tavix::utils {

std::string FileNameToFileType(std::string_view name) {
  // Filled once on the first call and only read afterwards, so callers need no lock.
  static const std::map<std::string, std::string, std::less<>> kTypes = [] {
    std::map<std::string, std::string, std::less<>> m;
    auto add = [&](std::string_view type, std::initializer_list<const char*> exts) {
      for (const char* e : exts) m.emplace(e, type);
    };
    add("image", {"jpg", "jpeg", "png", "gif", "bmp", "webp", "heic", "heif", "tif", "tiff", "svg", "ico", "raw",
                  "cr2", "nef", "arw", "dng", "avif"});
    add("video", {"mp4", "mkv", "mov", "avi", "wmv", "flv", "webm", "m4v", "mpg", "mpeg", "3gp", "ts", "m2ts"});
    add("audio", {"mp3", "wav", "flac", "aac", "ogg", "m4a", "wma", "opus", "aiff", "ape"});
    add("document", {"doc", "docx", "odt", "rtf", "txt", "md", "pages", "tex"});
    add("pdf", {"pdf"});
    add("spreadsheet", {"xls", "xlsx", "ods", "csv", "numbers", "tsv"});
    add("presentation", {"ppt", "pptx", "odp", "key"});
    add("compressed", {"zip", "rar", "7z", "tar", "gz", "tgz", "bz2", "xz", "lz4", "zst", "sz"});
    return m;
  }();
  // Only the text after the last dot counts: "a.tar.GZ" gives "gz" and thus "compressed". A
  // trailing dot leaves an empty extension, which the table lacks.
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(name.substr(dot + 1));
  // The cast matters because tolower is undefined for negative values, which bytes above 0x7F have
  // where char is signed.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? std::string() : it->second;
}

bool SupportsThumbnailPreview(std::string_view extension) {
  // Refuses "png" and a lone ".", since a leading dot and something after it are required.
  if (extension.size() < 2 || extension.front() != '.') return false;
  const std::string type = FileNameToFileType(extension);
  return type == "image" || type == "video" || type == "audio" || type == "pdf";
}

}  // namespace tavix::utils
