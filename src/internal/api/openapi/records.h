// The request records the handlers bind, by the rows (family and handler) that bind them.
#pragma once

#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

namespace tavix::api::openapi {

struct Record {
  std::string_view family;
  std::vector<std::string_view> handlers;
  std::string_view name;  // the schema's name in the document
  boost::json::object schema;
  // The handler reads the keys exactly as the schema writes them (BindBody matches them
  // without regard to case).
  bool exact_keys = false;
};

const std::vector<Record>& Records();
// The records of records_more.cpp, appended to Records().
void AppendMoreRecords(std::vector<Record>& r);

// Rows that take a POST, PUT or PATCH without a body: their handlers read none (what they
// act on is in the path, the query or a header).
struct Bodiless {
  std::string_view family;
  std::vector<std::string_view> handlers;
};
const std::vector<Bodiless>& BodilessRows();
bool IsBodiless(std::string_view family, std::string_view handler);
// The rows of records_more.cpp, appended to BodilessRows().
void AppendMoreBodiless(std::vector<Bodiless>& rows);

// Rows whose handler itself refuses a drive that reads locked (encrypted, its key not
// loaded) with 423 "E_DRIVE_LOCKED", beyond the rows whose file permission filters
// ("perm:view", "perm:upload", "perm:delete") do.
bool AnswersDriveLocked(std::string_view family, std::string_view handler);

// Rows whose body is bytes as they are (a file's content), not JSON.
struct RawBody {
  std::string_view family;
  std::vector<std::string_view> handlers;
  std::string_view media;  // the media type the document names
  std::string_view about;  // what the bytes are
  bool required = true;
};
const RawBody* RawBodyOf(std::string_view family, std::string_view handler);
// The rows of records_more.cpp, appended to the raw-body rows.
void AppendMoreRawBodies(std::vector<RawBody>& rows);
// The record a row's handler binds; null when it reads its body by hand (or takes none).
const Record* RecordOf(std::string_view family, std::string_view handler);

}  // namespace tavix::api::openapi
