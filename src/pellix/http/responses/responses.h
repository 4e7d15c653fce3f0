// The JSON envelopes of the legacy routes: a single item or a collection, with an error
// part, a type, the data and an optional trace id.
//
//   {"err":null,"type":"single","data":"OK"}
//   {"err":{"msg":"Forbidden","data":[],"metadata":null},"type":"single","data":null}
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "pellix/error.h"

namespace pellix::http::responses {

namespace json = boost::json;

// Views a record presents of itself.
inline constexpr std::string_view kBrief = "brief";
inline constexpr std::string_view kDetail = "detail";

inline constexpr std::string_view kSingle = "single";
inline constexpr std::string_view kCollection = "collection";

class DataTransfer {
 public:
  virtual ~DataTransfer() = default;
  [[nodiscard]] virtual Result<json::value> ToBrief() const = 0;
  [[nodiscard]] virtual Result<json::value> ToDetail() const = 0;
};

struct Error {
  std::string message;
  json::array data;                       // always written, [] when empty
  std::optional<json::object> metadata;   // null when absent
};

struct BaseResponse {
  std::optional<Error> err;
  std::string type;
  json::value data;       // null when absent
  std::string trace_id;   // left out when empty

  bool IsType(std::string_view name) const { return type == name; }
};

struct Single : BaseResponse {};

struct Collection : BaseResponse {
  std::uint32_t offset = 0;
  std::uint32_t limit = 0;
  std::uint32_t total = 0;
  void SetPaging(std::uint32_t o, std::uint32_t l, std::uint32_t t) {
    offset = o;
    limit = l;
    total = t;
  }
};

using Transform = std::function<Result<json::value>(json::value)>;

// The item in the given view ("brief" or "detail"), optionally transformed.
[[nodiscard]] Result<Single> NewSingleResponse(const DataTransfer& item, std::string_view view, Transform transform = {});
// Every item in the given view; total is the number of items, offset and limit 0.
[[nodiscard]] Result<Collection> NewCollectionResponse(const std::vector<const DataTransfer*>& items, std::string_view view,
                                                       Transform transform = {});

Error NewError(std::string message, std::optional<json::object> metadata = std::nullopt);
Single NewSingleArbitraryResponse(json::value data);
Collection NewCollectionArbitraryResponse(json::array data);

// The envelope as a JSON object, members in the order "err", "type", "data", "trace_id"
// (then "offset", "limit", "total" for a collection).
json::object ToJSON(const BaseResponse& r);
json::object ToJSON(const Collection& r);
json::value ToJSON(const Error& e);

// The payloads of the plain success answers.
namespace payload {
struct OK final : DataTransfer {
  Result<json::value> ToBrief() const override { return json::value("OK"); }
  Result<json::value> ToDetail() const override { return json::value("OK"); }
};
struct Accepted final : DataTransfer {
  Result<json::value> ToBrief() const override { return json::value("Accepted"); }
  Result<json::value> ToDetail() const override { return json::value("Accepted"); }
};
}  // namespace payload

}  // namespace pellix::http::responses
