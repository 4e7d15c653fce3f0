// The request records the handlers bind, by the rows (family and handler) that bind them.
#pragma once

#include <string>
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

// An answer schema of the walk-through made general: each "const" of one answer becomes
// its type with the value as an example (a null stays the only value of its kind).
boost::json::value GeneralAnswer(const boost::json::value& schema);
// A success in the legacy envelope whose schema says what "data" holds: "data" is required
// there too (the envelope always carries it).
boost::json::value EnvelopeAnswer(boost::json::value schema);
// The schema of an answer in the legacy envelope whose "data" `data` says.
boost::json::object Enveloped(boost::json::object data);

// `text` with each "%XX" decoded once: the value a client passes for a path parameter whose
// URL form a step shows (its client encodes the value again as it sends it).
std::string DecodeOnce(std::string_view text);

// Rows whose success sends bytes, not JSON: a file's content (the file's own type, ranges),
// an archive, a thumbnail or preview image, a stream's manifest or media.
enum class ContentKind { kNone, kFile, kArchive, kThumbnail, kStream };
ContentKind ContentOf(std::string_view method, std::string_view handler);

// A query parameter a row's handler reads.
struct QueryParam {
  std::string_view name;
  bool required = false;
  std::string_view schema;  // JSON Schema text
  std::string_view about;
};
const std::vector<QueryParam>& QueryParamsOf(std::string_view family, std::string_view handler);

// The record a row's handler writes as its answer of one status (its schema made from
// the record, pellix/http/router/answer.h).
struct AnswerRecord {
  std::string_view family;
  std::vector<std::string_view> handlers;
  int status = 200;
  std::string_view name;  // the schema's name in the document
  boost::json::object schema;  // empty: the answer has no body
  std::string_view about;
  bool envelope = false;  // written as "data" of the legacy envelope
};
const std::vector<AnswerRecord>& AnswerRecords();
// The answer records of a row, by status.
std::vector<const AnswerRecord*> AnswerRecordsOf(std::string_view family, std::string_view handler);

// Whether the row answers some refusals by their status alone, with the body null (the
// legacy file rows: a missing item, a path outside the drive, a failed step).
bool RefusesWithNull(std::string_view family, std::string_view handler);
// Whether the row hands its request to the resumable upload's own creation, whose refusals
// ("upload not found", a wrong offset) are plain text.
bool HandsToResumableUpload(std::string_view family, std::string_view handler);

// What a client must know to use a row right, beyond its role, body and answers (empty: nothing).
std::string_view AboutRow(std::string_view family, std::string_view handler);

}  // namespace tavix::api::openapi
