/*
 * Checks the written bytes of YSP4 messages and what is read back from them. Split cuts a written
 * message into its header text and body, while Raw builds messages around hand-written header JSON
 * that the normal constructors would not produce. The tests cover requests, responses and events,
 * plus headers with missing or mistyped keys.
 */
#include "brevane/pkg/yspv4/yspv4.h"

#include <cctype>
#include <string>
#include <string_view>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "brevane/pkg/yspv4/message/event/event.h"
#include "brevane/pkg/yspv4/message/request/request.h"
#include "brevane/pkg/yspv4/message/response/response.h"

namespace brevane::yspv4 {
namespace {

namespace json = boost::json;
namespace request = message::request;
namespace response = message::response;
namespace event = message::event;

// The header segment's JSON text and the body segment's bytes of a written message.
struct Written {
  std::string header_json;
  std::string body_header;
  std::string body;
};

// A random version-4 UUID in its 36-character lower-case hyphenated form.
bool IsUUIDv4(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // A hyphen must stand at exactly these four places: one missing there and one found elsewhere
    // both fail.
    if (dash != (s[i] == '-')) return false;
    if (!dash && !std::isdigit(static_cast<unsigned char>(s[i])) && (s[i] < 'a' || s[i] > 'f')) return false;
  }
  // Index 14 holds the version digit and index 19 the variant, which is 8, 9, a or b in a random
  // UUID.
  return s[14] == '4' && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

// Each segment starts with eight bytes, the last four being its length in big-endian order. With a
// header text of 50 bytes, the body's own eight bytes start at 58 and the body at 66. The input
// must be a complete message, as the length bytes are read without a bounds check.
Written Split(const std::string& bytes) {
  auto len = [&](std::size_t at) {
    return (static_cast<unsigned char>(bytes[at + 4]) << 24) | (static_cast<unsigned char>(bytes[at + 5]) << 16) |
           (static_cast<unsigned char>(bytes[at + 6]) << 8) | static_cast<unsigned char>(bytes[at + 7]);
  };
  std::size_t l1 = len(0);
  return {bytes.substr(8, l1), bytes.substr(8 + l1, 8), bytes.substr(16 + l1)};
}

// A message with the given raw header JSON and a text body.
std::string Raw(const std::string& header_json) {
  binme::Message m;
  m.SetHeader(json::parse(header_json), false);
  m.SetBody(std::string("b"), false);
  return m.Build();
}

TEST(Yspv4, RequestBytes) {
  auto r = request::New("info");
  r.SetPayload(json::object{});
  auto w = Split(r.Bytes());
  EXPECT_TRUE(IsUUIDv4(r.ID())) << r.ID();
  // Keys are expected in ascending order, so the extra key "action" comes before "id".
  EXPECT_EQ(w.header_json,
            fmt::format(R"({{"action":"info","id":"{}","timestamp":{},"type":"request"}})", r.ID(), r.Header()->timestamp));
  // The explicit length of 8 keeps the zero bytes in the string. The final 2 is the length of
  // "{}".
  EXPECT_EQ(w.body_header, std::string("\x02\x01\x00\x00\x00\x00\x00\x02", 8));
  EXPECT_EQ(w.body, "{}");
  EXPECT_EQ(r.Action(), "info");
  // Two requests for the same action must still get different ids.
  EXPECT_NE(request::New("info").ID(), r.ID());
}

TEST(Yspv4, ResponseKeepsRequestID) {
  auto r = response::New("8d3e4f1a-0000-4000-8000-000000000001", 0, "");
  auto w = Split(r.Bytes());
  auto header = json::parse(w.header_json).as_object();
  EXPECT_EQ(header.at("id"), "8d3e4f1a-0000-4000-8000-000000000001");
  EXPECT_EQ(header.at("errorCode"), 0);
  EXPECT_EQ(header.at("error"), "");
  EXPECT_EQ(header.at("type"), "response");
  // A response without a result carries a JSON null as its body.
  EXPECT_EQ(w.body, "null");

  // SetHeader("id") changes the written id, not the record's.
  r.SetHeader("id", "other");
  EXPECT_EQ(json::parse(Split(r.Bytes()).header_json).at("id"), "other");
  EXPECT_EQ(r.ID(), "8d3e4f1a-0000-4000-8000-000000000001");
}

TEST(Yspv4, ReadingHeaders) {
  struct Case {
    std::string header;
    std::string id;
    std::string type;
    std::int64_t timestamp;
  };
  // Mistyped values fall back to defaults: the number 7 as id gives an empty id and the text "12"
  // as timestamp gives 0. Fractions are cut toward zero.
  const std::vector<Case> cases = {
      {R"({"id":"a","type":"event","timestamp":1700000000})", "a", "event", 1700000000},
      {R"({"id":7,"type":"event","timestamp":1.9})", "", "event", 1},
      {R"({"id":"a","type":["x"],"timestamp":"12"})", "a", "", 0},
      {R"({"timestamp":-2.5})", "", "", -2},
  };
  for (const auto& c : cases) {
    auto m = CreateMessage(Raw(c.header));
    ASSERT_TRUE(m) << c.header;
    ASSERT_NE(m->Header(), nullptr);
    EXPECT_EQ(m->Header()->id, c.id) << c.header;
    EXPECT_EQ(m->Header()->type, c.type) << c.header;
    EXPECT_EQ(m->Header()->timestamp, c.timestamp) << c.header;
    // The three fixed keys must not turn up among the extra entries, even when their value had the
    // wrong kind and was ignored.
    EXPECT_EQ(m->Header()->Extra("id"), nullptr);
    EXPECT_EQ(m->Header()->Extra("type"), nullptr);
    EXPECT_EQ(m->Header()->Extra("timestamp"), nullptr);
  }

  // A list as header still makes a readable message, only one without a header record and with an
  // empty id.
  binme::Message list_header;
  list_header.SetHeader(json::array{}, false);
  auto headless = CreateMessage(list_header.Build());
  ASSERT_TRUE(headless);
  EXPECT_EQ(headless->Header(), nullptr);
  EXPECT_EQ(headless->ID(), "");

  // Far too short for even one segment's eight leading bytes.
  EXPECT_FALSE(CreateMessage("\x01\x01\x00"));
}

TEST(Yspv4, ResponseCodesAndErrorTexts) {
  struct Case {
    std::string header;
    std::optional<std::int64_t> code;
    std::string error;
  };
  // The code 3.7 is cut to 3, while the text "5" is no number and gives none. A list of errors is
  // joined with spaces, and an object gives empty text.
  const std::vector<Case> cases = {
      {R"({"type":"response","errorCode":0,"error":""})", 0, ""},
      {R"({"type":"response","errorCode":3.7,"error":"busy"})", 3, "busy"},
      {R"({"type":"response","errorCode":-1,"error":["a",2,2.5,true,null]})", -1, "[a 2 2.5 true <nil>]"},
      {R"({"type":"response","errorCode":"5","error":{"k":1}})", std::nullopt, ""},
      {R"({"type":"response"})", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto m = CreateMessage(Raw(c.header));
    ASSERT_TRUE(m);
    response::Response r(std::move(*m));
    EXPECT_EQ(r.ReturnCode(), c.code) << c.header;
    EXPECT_EQ(r.ErrorMessage(), c.error) << c.header;
  }
}

TEST(Yspv4, EventsAndRoundTrip) {
  auto e = event::New("userUpdated");
  // An entry the protocol does not know must survive the trip unchanged, nested object included.
  e.Header()->Add("extraKey", json::object{{"n", 1}});
  e.SetPayload(json::object{{"id", "u1"}, {"size", 5}});
  auto read = CreateMessage(e.Bytes());
  ASSERT_TRUE(read);
  event::Event back(std::move(*read));
  EXPECT_EQ(back.ID(), e.ID());
  EXPECT_EQ(back.Header()->type, "event");
  EXPECT_EQ(back.Header()->timestamp, e.Header()->timestamp);
  EXPECT_EQ(back.Header()->extra, e.Header()->extra);
  ASSERT_NE(back.Name(), nullptr);
  EXPECT_EQ(*back.Name(), "userUpdated");
  EXPECT_EQ(back.Body(), e.Body());

  auto text = request::New("sendWelcomeEmail");
  text.SetPayload(std::string("plain"));
  auto text_back = CreateMessage(text.Bytes());
  ASSERT_TRUE(text_back);
  // A text payload must come back as a string, not as a JSON value.
  EXPECT_EQ(std::get<std::string>(text_back->Body()), "plain");
  EXPECT_EQ(request::Request(std::move(*text_back)).Action(), "sendWelcomeEmail");
}

TEST(Yspv4, WithIDOption) {
  // The type is free text and not limited to the three named constants.
  auto m = New("cancel", {WithID("fixed")});
  EXPECT_EQ(m.ID(), "fixed");
  EXPECT_EQ(m.Header()->type, "cancel");
  EXPECT_TRUE(m.Header()->extra.empty());
}

}  // namespace
}  // namespace brevane::yspv4
