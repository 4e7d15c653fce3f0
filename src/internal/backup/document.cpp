#include "internal/backup/document.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include <boost/json.hpp>

#include "pellix/fileio/beneath.h"
#include "pellix/fileio/fd.h"
#include "pellix/fileio/fileio.h"
#include "pellix/jsonlimit/jsonlimit.h"

namespace tavix::backup {

namespace json = boost::json;

namespace {

// "<", ">" and "&" only occur inside strings of serialised JSON.
std::string EscapeMarkup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

pellix::Result<json::value> ParseFirst(std::string_view text) {
  json::stream_parser p({}, pellix::jsonlimit::Options());
  boost::system::error_code ec;
  p.write_some(text.data(), text.size(), ec);
  if (!ec && !p.done()) p.finish(ec);
  if (ec) return pellix::Fail(pellix::Errorf("{}", ec.message()));
  return p.release();
}

// Numbers too large for a double read as infinities, which JSON cannot carry back.
bool AllFinite(const json::value& v) {
  if (const auto* d = v.if_double()) return std::isfinite(*d);
  if (const auto* o = v.if_object()) {
    for (const auto& kv : *o)
      if (!AllFinite(kv.value())) return false;
  } else if (const auto* a = v.if_array()) {
    for (const auto& item : *a)
      if (!AllFinite(item)) return false;
  }
  return true;
}

pellix::Result<pellix::fileio::UniqueFd> FolderFd(int dir_fd, const std::string& dir) {
  if (dir_fd >= 0) {
    pellix::fileio::UniqueFd dup(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
    if (dup.get() < 0) return pellix::Fail(pellix::Errorf("{}: {}", dir, std::strerror(errno)));
    return dup;
  }
  return pellix::fileio::OpenRoot(dir);
}

}  // namespace

pellix::Result<std::string> EncodeDocument(const Backup& doc) {
  std::string out = "{\"version\":" + std::to_string(doc.version) +
                    ",\"migration_version\":" + std::to_string(doc.migration_version) + ",\"records\":{";
  bool first = true;
  for (const auto& [key, raw] : doc.records) {  // std::map: ascending byte order
    auto value = ParseFirst(raw);
    if (!value) return pellix::Fail(pellix::Wrapf(std::move(value).error(), "encode: section {}", key));
    if (!first) out += ',';
    first = false;
    out += json::serialize(json::string(key));
    out += ':';
    out += json::serialize(*value);
  }
  out += "}}";
  return EscapeMarkup(out) + "\n";
}

pellix::Result<Backup> DecodeDocument(std::string_view text) {
  auto parsed = ParseFirst(text);
  if (!parsed) return pellix::Fail(pellix::Wrap(std::move(parsed).error(), "decode"));
  Backup doc;
  if (parsed->is_null()) return doc;
  const auto* obj = parsed->if_object();
  if (!obj) return pellix::Fail(pellix::Error("decode: the document is not an object"));
  if (const auto* v = obj->if_contains("version"); v && !v->is_null()) {
    if (v->is_int64()) {
      doc.version = v->get_int64();
    } else if (v->is_uint64()) {
      return pellix::Fail(pellix::Error("decode: \"version\" is out of range"));
    } else {
      return pellix::Fail(pellix::Error("decode: \"version\" is not an integer"));
    }
  }
  if (const auto* v = obj->if_contains("migration_version"); v && !v->is_null()) {
    if (v->is_uint64()) {
      doc.migration_version = v->get_uint64();
    } else if (v->is_int64() && v->get_int64() >= 0) {
      doc.migration_version = static_cast<std::uint64_t>(v->get_int64());
    } else {
      return pellix::Fail(pellix::Error("decode: \"migration_version\" is not an unsigned integer"));
    }
  }
  if (const auto* v = obj->if_contains("records"); v && !v->is_null()) {
    const auto* records = v->if_object();
    if (!records) return pellix::Fail(pellix::Error("decode: \"records\" is not an object"));
    for (const auto& [key, section] : *records) {
      if (!AllFinite(section)) return pellix::Fail(pellix::Errorf("decode: a number of section {} is out of range", std::string(key)));
      doc.records[std::string(key)] = json::serialize(section);
    }
  }
  return doc;
}

pellix::Status WriteDocument(const Backup& doc, int dir_fd, const std::string& dir) {
  auto folder = FolderFd(dir_fd, dir);
  if (!folder) return pellix::Fail(pellix::Wrap(std::move(folder).error(), "create"));
  // Encoded first, so a document that cannot be encoded leaves an old file alone.
  auto text = EncodeDocument(doc);
  if (!text) return pellix::Fail(std::move(text).error());
  auto fd = pellix::fileio::OpenBeneath(folder->get(), kConfigFile, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW,
                                        pellix::fileio::Links::kNone, 0600);
  if (!fd) return pellix::Fail(pellix::Wrap(std::move(fd).error(), "create"));
  if (auto w = pellix::fileio::WriteAll(fd->get(), *text); !w) return pellix::Fail(pellix::Wrap(std::move(w).error(), "encode"));
  const int raw = fd->Release();
  if (::close(raw) != 0) return pellix::Fail(pellix::Errorf("close: {}", std::strerror(errno)));
  return pellix::Ok();
}

pellix::Result<Backup> ReadDocument(int dir_fd, const std::string& dir) {
  auto folder = FolderFd(dir_fd, dir);
  if (!folder) return pellix::Fail(pellix::Wrap(std::move(folder).error(), "open"));
  auto fd = pellix::fileio::OpenBeneath(folder->get(), kConfigFile, O_RDONLY | O_NONBLOCK,
                                        pellix::fileio::Links::kNone);
  if (!fd) return pellix::Fail(pellix::Wrap(std::move(fd).error(), "open"));
  auto text = pellix::fileio::ReadAll(fd->get(), kMaxDocument);
  if (!text) return pellix::Fail(pellix::Wrap(std::move(text).error(), "decode"));
  return DecodeDocument(*text);
}

}  // namespace tavix::backup
