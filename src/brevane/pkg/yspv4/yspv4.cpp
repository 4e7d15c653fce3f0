/*
 * Writes and reads YSP4 messages on top of the binme segments. New fills a header record,
 * Serialize turns it into a JSON object and Binme joins it with the body; CreateMessage goes the
 * other way through CreateHeader. A missing header is a null pointer throughout and is written as
 * a JSON null.
 */
#include "brevane/pkg/yspv4/yspv4.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <map>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace brevane::yspv4 {

namespace json = boost::json;

json::object Header::Serialize() const {
  // The map does the sorting, and the JSON object keeps the order of insertion. Its keys are views
  // of literals and of the keys in extra, which both outlive it.
  std::map<std::string_view, json::value> sorted{{"id", json::string(id)}, {"type", json::string(type)}, {"timestamp", timestamp}};
  for (const auto& [key, value] : extra) sorted[key] = value;
  json::object out;
  out.reserve(sorted.size());
  for (auto& [key, value] : sorted) out.emplace(key, std::move(value));
  return out;
}

binme::Message Message::Binme() const {
  binme::Message m;
  m.SetHeader(header_ ? json::value(header_->Serialize()) : json::value(), false);
  m.SetBody(body_, false);
  return m;
}

std::string Message::Bytes() const { return Binme().Build(); }

Message New(std::string_view type, std::initializer_list<Message::Option> options) {
  // One generator per thread needs no lock and is set up only once in each.
  thread_local boost::uuids::random_generator uuids;
  auto header = std::make_shared<yspv4::Header>();
  header->id = boost::uuids::to_string(uuids());
  header->type = std::string(type);
  header->timestamp =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  Message m(std::move(header), json::value());
  for (const auto& option : options) option(m);
  return m;
}

Message::Option WithID(std::string id) {
  // The id is copied, not moved, so the same option can be applied to several messages.
  return [id = std::move(id)](Message& m) { m.Header()->id = id; };
}

std::optional<std::int64_t> TruncatedInteger(const json::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) {
    auto u = v->get_uint64();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(u);
  }
  if (v->is_double()) {
    // Truncation comes first, so 1.9 gives 1 and -2.5 gives -2. The upper bound's literal rounds
    // to 2^63 as a double, which is why equality already saturates.
    double d = std::trunc(v->get_double());
    if (std::isnan(d)) return 0;
    // Out-of-range values saturate instead of overflowing.
    if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

std::shared_ptr<Header> CreateHeader(const binme::segment::Content& content) {
  const auto* v = std::get_if<json::value>(&content);
  if (v == nullptr || !v->is_object()) return nullptr;
  auto h = std::make_shared<Header>();
  for (const auto& [key, value] : v->as_object()) {
    if (key == "id") {
      // An id of another kind is dropped, not moved to extra, and the field stays empty.
      if (value.is_string()) h->id = value.get_string();
    } else if (key == "type") {
      if (value.is_string()) h->type = value.get_string();
    } else if (key == "timestamp") {
      h->timestamp = TruncatedInteger(&value).value_or(0);
    } else {
      h->extra[key] = value;
    }
  }
  return h;
}

std::shared_ptr<Header> ReadHeader(std::string_view bytes, std::size_t max_inflated) {
  auto s = binme::ReadHeader(bytes, max_inflated);
  return s ? CreateHeader(s->content()) : nullptr;
}

std::optional<Message> CreateMessage(std::string_view bytes, std::size_t max_inflated) {
  auto m = binme::CreateMessage(bytes, max_inflated);
  if (!m) return std::nullopt;
  // The result may hold a null header; only the body is moved out of the decoded message.
  return Message(CreateHeader(m->header().content()), std::move(m->body().content()));
}

}  // namespace brevane::yspv4
