/*
 * Builds an OpenAPI-style description of routes, with schemas derived from example values. Record
 * opens an operation for a verb and path and makes it current; the calls that follow, such as Tag,
 * Parameter or Response, fill that operation and do nothing when there is none. Copies made by
 * Child write into the same paths and components but keep their own prefix and current operation.
 * ToJSON puts the parts together.
 */
#include "pellix/http/router/doc.h"

#include <regex>
#include <set>

#include <boost/json.hpp>

#include "pellix/http/http.h"

namespace pellix::http::router {

// Derives the schema by recursion: {"id":7,"tags":["a"]} gives an object with an integer id and an
// array of strings. An array is described by its first element alone, so [1,"a"] counts as
// integers. Null and the items of an empty array give {}, which accepts any value.
json::value SchemaOf(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return json::object{};
    case json::kind::bool_: return json::object{{"type", "boolean"}};
    case json::kind::int64:
    case json::kind::uint64: return json::object{{"type", "integer"}};
    case json::kind::double_: return json::object{{"type", "number"}};
    case json::kind::string: return json::object{{"type", "string"}};
    case json::kind::array: {
      const auto& a = v.as_array();
      return json::object{{"type", "array"}, {"items", a.empty() ? json::value(json::object{}) : SchemaOf(a[0])}};
    }
    case json::kind::object: {
      json::object props;
      for (const auto& [k, m] : v.as_object()) props[k] = SchemaOf(m);
      return json::object{{"type", "object"}, {"properties", std::move(props)}};
    }
  }
  return json::object{};
}

Doc::Doc()
    : paths_(std::make_shared<json::object>()),
      components_(std::make_shared<json::object>()),
      info_(std::make_shared<json::value>(nullptr)) {}

// The prefix is joined as it stands, so path must bring its own slash. Without the reset, calls on
// the child before its first Record would change the parent's operation.
Doc Doc::Child(const std::string& path) const {
  Doc d = *this;
  d.prefix_ += path;
  d.current_.reset();
  return d;
}

void Doc::Record(const std::string& verb, const std::string& path, const std::vector<json::value>& examples) {
  static const std::set<std::string> slots = {"GET", "PUT", "HEAD", "POST", "PATCH", "TRACE", "DELETE", "CONNECT"};
  std::string full = prefix_ + path;
  // Path parameters are set once, by the first Record of a path, and are shared by its verbs.
  // Names and examples pair up by position: "/users/{id}/files/{name}" with 7 and "a" gives an
  // integer id and a string name. The prefix's variables count too, and if the numbers differ no
  // parameters are written. Names may hold only letters and digits.
  if (!paths_->contains(full)) {
    static const std::regex var = *CompileRegex(R"(\{([a-zA-Z0-9]+)\})");
    std::vector<std::string> names;
    for (std::sregex_iterator it(full.begin(), full.end(), var), end; it != end; ++it) names.push_back((*it)[1].str());
    json::array params;
    if (names.size() == examples.size()) {
      for (std::size_t i = 0; i < names.size(); ++i) {
        params.push_back(json::object{{"in", "path"}, {"name", names[i]}, {"required", true},
                                      {"schema", SchemaOf(examples[i])}, {"example", examples[i]}});
      }
    }
    json::object item;
    if (!params.empty()) item["parameters"] = std::move(params);
    (*paths_)[full] = std::move(item);
  }
  // A verb outside the list leaves the path entry but adds no operation. Recording a listed verb
  // again for the same path starts its operation afresh.
  if (!slots.contains(verb)) return;
  std::string slot = verb;
  for (char& c : slot) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  (*paths_)[full].as_object()[slot] = json::object{};
  current_ = {full, slot};
}

// Looks the operation up by its keys each time, because adding paths can move the stored values.
// For the same reason the pointer must not be kept across a Record.
json::object* Doc::Operation() {
  if (!current_) return nullptr;
  json::value* item = paths_->if_contains(current_->first);
  if (!item) return nullptr;
  json::value* op = item->as_object().if_contains(current_->second);
  return op ? &op->as_object() : nullptr;
}

void Doc::Tag(std::vector<std::string> tags) {
  if (auto* op = Operation()) {
    auto& list = (*op)["tags"];
    // A key that was just created holds null and has to become an array before tags are appended.
    // Repeated tags are kept.
    if (!list.is_array()) list = json::array{};
    for (auto& t : tags) list.as_array().push_back(json::value(t));
  }
}

void Doc::Summary(std::string text) {
  if (auto* op = Operation()) (*op)["summary"] = text;
}

void Doc::Description(std::string text) {
  if (auto* op = Operation()) (*op)["description"] = text;
}

void Doc::OperationID(std::string text) {
  if (auto* op = Operation()) (*op)["operationId"] = text;
}

void Doc::Parameter(const char* in, const std::string& name, const json::value& example, bool required) {
  auto* op = Operation();
  if (!op) return;
  auto& list = (*op)["parameters"];
  if (!list.is_array()) list = json::array{};
  list.as_array().push_back(json::object{
      {"in", in}, {"name", name}, {"required", required}, {"schema", SchemaOf(example)}, {"example", example}});
}

void Doc::Header(const std::string& name, const json::value& example, bool required) {
  Parameter("header", name, example, required);
}
void Doc::Query(const std::string& name, const json::value& example, bool required) {
  Parameter("query", name, example, required);
}
void Doc::Cookie(const std::string& name, const json::value& example, bool required) {
  Parameter("cookie", name, example, required);
}

void Doc::RequestBody(const std::string& content_type, const json::value& example) {
  auto* op = Operation();
  if (!op) return;
  auto& body = (*op)["requestBody"];
  if (!body.is_object()) body = json::object{{"content", json::object{}}};
  auto& content = body.as_object()["content"].as_object();
  // The first example for a content type stays; other content types are added beside it.
  if (content.contains(content_type)) return;
  content[content_type] = json::object{{"schema", SchemaOf(example)}, {"example", example}};
}

void Doc::Response(int status, const std::string& description, json::object media) {
  auto* op = Operation();
  if (!op) return;
  auto& responses = (*op)["responses"];
  if (!responses.is_object()) responses = json::object{{"default", json::object{{"description", ""}}}};
  std::string key = std::to_string(status);
  // The first response recorded for a status stays, and later ones for it are ignored. Keys are
  // strings, so 200 is stored as "200" next to "default".
  if (responses.as_object().contains(key)) return;
  responses.as_object()[key] =
      json::object{{"description", description}, {"content", json::object{{"application/json", std::move(media)}}}};
}

void Doc::ResponseJSON(int status, const std::string& description, const json::value& example) {
  Response(status, description, json::object{{"schema", SchemaOf(example)}, {"example", example}});
}

// The reference is only text and is not checked; schema_name has to equal a name given to
// Configure, which may run before or after this.
void Doc::ResponseJSONRef(int status, const std::string& description, const std::string& schema_name) {
  Response(status, description, json::object{{"schema", json::object{{"$ref", "#/components/schemas/" + schema_name}}}});
}

void Doc::Configure(std::string description, std::string version, std::string title,
                    const std::vector<std::pair<std::string, json::value>>& examples) {
  info_ = std::make_shared<json::value>(
      json::object{{"description", description}, {"version", version}, {"title", title}});
  // The new set replaces all earlier schemas; of two examples with the same name, the last counts.
  json::object schemas;
  for (const auto& [name, v] : examples) schemas[name] = SchemaOf(v);
  (*components_)["schemas"] = std::move(schemas);
}

// The parts are copied, so routes recorded later do not show in a value already returned.
json::value Doc::ToJSON() const {
  return json::object{{"openapi", ""}, {"components", *components_}, {"info", *info_}, {"paths", *paths_}};
}

}  // namespace pellix::http::router
