// Holds an answer the routes write by hand (or through an encoder of their own) to the
// answer record the API document describes it by: it fits the record's schema, and every
// key it writes is one the record describes.
#pragma once

#include <string>
#include <string_view>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "internal/api/openapi/openapi.h"
#include "pellix/http/router/answer.h"

namespace tavix::api::files::testing {

inline void ExpectKeysDescribed(const boost::json::value& v, const boost::json::object& schema, const std::string& at,
                                std::string_view what) {
  if (const auto* o = v.if_object()) {
    const auto* props = schema.if_contains("properties");
    if (props == nullptr) return;  // an object of any keys
    for (const auto& [k, e] : *o) {
      const auto* s = props->as_object().if_contains(k);
      EXPECT_TRUE(s != nullptr) << what << ": " << at << "/" << std::string_view(k) << " is not described";
      if (s != nullptr && s->is_object()) ExpectKeysDescribed(e, s->as_object(), at + "/" + std::string(k), what);
    }
  } else if (const auto* a = v.if_array()) {
    const auto* items = schema.if_contains("items");
    if (items == nullptr || !items->is_object()) return;
    for (std::size_t i = 0; i < a->size(); ++i) ExpectKeysDescribed((*a)[i], items->as_object(), at + "/" + std::to_string(i), what);
  }
}

template <typename Record>
void ExpectFitsRecord(const boost::json::value& answer, std::string_view what) {
  static const boost::json::object schema = pellix::http::router::AnswerSchemaOf<Record>();
  auto fits = openapi::Validate(schema, answer, boost::json::object{});
  EXPECT_TRUE(fits) << what << ": " << (fits ? "" : fits.error().message()) << "\n" << boost::json::serialize(answer).substr(0, 400);
  ExpectKeysDescribed(answer, schema, "", what);
}

}  // namespace tavix::api::files::testing
