// The OpenAPI 3 document a router keeps of its routes. Every verb registration records
// an empty operation under the route's full path; calls made right after it describe
// that operation. Sub-routers share their parent's path table and components.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace pellix::http::router {

namespace json = boost::json;

// A JSON schema generated from an example value.
json::value SchemaOf(const json::value& example);

class Doc {
 public:
  Doc();
  // A copy for a sub-router: shares paths, components and info, extends the prefix.
  Doc Child(const std::string& path) const;

  // Records an operation for `verb` at prefix + path; path parameters come from the
  // examples when their number matches the template's {name} variables.
  void Record(const std::string& verb, const std::string& path, const std::vector<json::value>& examples);

  void Tag(std::vector<std::string> tags);
  void Summary(std::string text);
  void Description(std::string text);
  void OperationID(std::string text);
  void Header(const std::string& name, const json::value& example, bool required);
  void Query(const std::string& name, const json::value& example, bool required);
  void Cookie(const std::string& name, const json::value& example, bool required);
  void RequestBody(const std::string& content_type, const json::value& example);
  void ResponseJSON(int status, const std::string& description, const json::value& example);
  void ResponseJSONRef(int status, const std::string& description, const std::string& schema_name);

  void Configure(std::string description, std::string version, std::string title,
                 const std::vector<std::pair<std::string, json::value>>& examples);

  // The document: {"openapi":"","components":{...},"info":...,"paths":{...}}.
  json::value ToJSON() const;
  const std::string& prefix() const { return prefix_; }

 private:
  json::object* Operation();
  void Response(int status, const std::string& description, json::object media);
  void Parameter(const char* in, const std::string& name, const json::value& example, bool required);

  std::shared_ptr<json::object> paths_;
  std::shared_ptr<json::object> components_;
  std::shared_ptr<json::value> info_;
  std::string prefix_;
  std::optional<std::pair<std::string, std::string>> current_;  // full path, verb slot
};

}  // namespace pellix::http::router
