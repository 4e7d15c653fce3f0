/*
 * Checks a JSON value against a schema of the API document and, separately, prints a JSON value as
 * indented text. Validate starts Check at the value's root, named "$"; Check calls itself for
 * references, combined schemas, object members and array items, lengthening that name as it goes
 * down, so a failure tells where in the value it arose. The whole document travels along only so
 * that a "$ref" can be looked up in it. Pretty hands its string to PrettyInto, which appends to it
 * while walking the value. Nothing is kept between calls.
 */
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "internal/api/openapi/openapi.h"

namespace tavix::api::openapi {

namespace json = boost::json;

namespace {

void Indent(std::string& out, int depth) { out.append(static_cast<std::size_t>(depth) * 2, ' '); }

// Appends v to out, with depth the level of the line v begins on. The caller has already written
// that line's indentation and any key, so only the inner lines and the closing bracket are
// indented here. For {"a": [1]} at depth 0, "a" is indented by 2 spaces, the 1 by 4, and the "]"
// by 2.
void PrettyInto(std::string& out, const json::value& v, int depth) {
  if (const auto* o = v.if_object()) {
    // An empty object or array stays on one line; without this case it would print as an opening
    // bracket, a blank line and a closing bracket.
    if (o->empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    bool first = true;
    for (const auto& [k, e] : *o) {
      // The comma goes before each member but the first, so the last one has none after it, which
      // JSON would not allow.
      if (!first) out += ",\n";
      first = false;
      Indent(out, depth + 1);
      // The key goes through the serializer as a JSON string, which quotes it and escapes quotes,
      // backslashes and control characters in it.
      out += json::serialize(json::value(k));
      out += ": ";
      PrettyInto(out, e, depth + 1);
    }
    out += "\n";
    Indent(out, depth);
    out += "}";
  } else if (const auto* a = v.if_array()) {
    if (a->empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    bool first = true;
    for (const auto& e : *a) {
      if (!first) out += ",\n";
      first = false;
      Indent(out, depth + 1);
      PrettyInto(out, e, depth + 1);
    }
    out += "\n";
    Indent(out, depth);
    out += "]";
  } else {
    out += json::serialize(v);
  }
}

// Whether v is of the JSON Schema type named. A name outside these seven gives false, so a schema
// with a misspelt type refuses every value instead of letting it pass.
bool IsType(const json::value& v, std::string_view type) {
  if (type == "object") return v.is_object();
  if (type == "array") return v.is_array();
  if (type == "string") return v.is_string();
  if (type == "boolean") return v.is_bool();
  if (type == "null") return v.is_null();
  if (type == "number") return v.is_number();
  if (type == "integer") {
    // Boost.JSON holds a number as int64, uint64 or double depending on its text, so an integer
    // may arrive in any of the three. A double counts when it has no fraction: 5.0 fits "integer",
    // 5.5 does not.
    if (v.is_int64() || v.is_uint64()) return true;
    return v.is_double() && std::floor(v.as_double()) == v.as_double();
  }
  return false;
}

// Tests v against one schema and returns the first failure, its message opening with where. The
// keywords read are those looked up below; others, such as "format" or "description", have no
// effect on the result. Keywords are independent: each one present must hold, and those about
// members or items are skipped when v is not an object or array. So {"required": ["id"]} alone
// accepts the number 3; "type" is what demands an object.
pellix::Status Check(const json::value& schema, const json::value& v, const json::object& doc, const std::string& where,
                     int depth) {
  // Each nested call adds one, whether it goes deeper into the value or only follows a reference
  // or an alternative. A schema that refers to itself would otherwise recurse without end on the
  // same value; here it fails once depth reaches 65.
  if (depth > 64) return pellix::Failf("{}: schema nests too deep", where);
  const auto* s = schema.if_object();
  // A schema may also be a plain true or false: false refuses everything, which is how
  // "additionalProperties": false rejects an extra member. Anything else that is not an object
  // sets no condition.
  if (s == nullptr) {
    if (schema.is_bool() && !schema.as_bool()) return pellix::Failf("{}: nothing fits here", where);
    return pellix::Ok();
  }
  // A reference replaces the schema it stands in: the result is that of the target, and keywords
  // beside "$ref" are not read. To add conditions to a referenced schema, put both in an "allOf",
  // as in {"allOf": [{"$ref": …}, {"properties": …}]}.
  if (const auto* ref = s->if_contains("$ref")) {
    std::string_view r = ref->as_string();
    if (!r.starts_with("#/")) return pellix::Failf("{}: reference {} is not into the document", where, r);
    std::string_view rest = r.substr(2);
    const json::object* node = &doc;
    const json::value* cur = nullptr;
    // Walks the document one path segment at a time. "#/components/schemas/LegacyError" looks up
    // "components", then "schemas" in that, then "LegacyError". node is null once a step lands on
    // something that is not an object, so a further segment fails as leading nowhere; the last
    // step may land on any value.
    while (!rest.empty()) {
      auto slash = rest.find('/');
      std::string part(rest.substr(0, slash));
      rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
      cur = node ? node->if_contains(part) : nullptr;
      if (cur == nullptr) return pellix::Failf("{}: reference {} leads nowhere", where, r);
      node = cur->if_object();
    }
    // Reached with no target when the reference is just "#/", whose path has no segment to look
    // up.
    if (cur == nullptr) return pellix::Failf("{}: reference {} leads nowhere", where, r);
    return Check(*cur, v, doc, where, depth + 1);
  }
  if (const auto* t = s->if_contains("type")) {
    bool fits = false;
    if (t->is_string()) {
      fits = IsType(v, t->as_string());
    } else if (t->is_array()) {
      // A list of types is a choice: ["string", "null"] takes a string or null, and an empty list
      // takes nothing.
      for (const auto& e : t->as_array()) fits = fits || (e.is_string() && IsType(v, e.as_string()));
    }
    if (!fits) return pellix::Failf("{}: {} is not of type {}", where, json::serialize(v), json::serialize(*t));
  }
  if (const auto* c = s->if_contains("const"); c != nullptr && *c != v) {
    return pellix::Failf("{}: {} is not {}", where, json::serialize(v), json::serialize(*c));
  }
  if (const auto* e = s->if_contains("enum")) {
    bool found = false;
    for (const auto& x : e->as_array()) found = found || x == v;
    if (!found) return pellix::Failf("{}: {} is none of {}", where, json::serialize(v), json::serialize(*e));
  }
  if (const auto* all = s->if_contains("allOf")) {
    // Every part sees the same value under the same name, so a failure in a part reads like one of
    // the schema itself.
    for (const auto& part : all->as_array()) PX_TRY(Check(part, v, doc, where, depth + 1));
  }
  if (const auto* any = s->if_contains("anyOf")) {
    // Reasons are gathered from each alternative that fails and are used only when none fits; the
    // first that fits ends the search. An empty "anyOf" therefore fits nothing.
    std::string why;
    bool ok = false;
    for (const auto& alt : any->as_array()) {
      auto st = Check(alt, v, doc, where, depth + 1);
      if (st) {
        ok = true;
        break;
      }
      why += (why.empty() ? "" : "; ") + st.error().message();
    }
    if (!ok) return pellix::Failf("{}: fits no alternative ({})", where, why);
  }
  if (const auto* one = s->if_contains("oneOf")) {
    int fits = 0;
    // All alternatives are tried, without stopping at the first fit, because a second fit must
    // make the whole fail: 0 or 2 fits are both refused.
    for (const auto& alt : one->as_array()) fits += Check(alt, v, doc, where, depth + 1) ? 1 : 0;
    if (fits != 1) return pellix::Failf("{}: fits {} of the alternatives, not one", where, fits);
  }
  if (const auto* o = v.if_object()) {
    if (const auto* req = s->if_contains("required")) {
      // Only presence counts here; a required member whose value is null passes this step and is
      // judged by its own schema below.
      for (const auto& k : req->as_array()) {
        if (!o->contains(k.as_string())) return pellix::Failf("{}: the member {} is missing", where, json::serialize(k));
      }
    }
    const json::object* props = nullptr;
    if (const auto* p = s->if_contains("properties")) props = p->if_object();
    // Each member is checked by its entry in "properties" if it has one, and otherwise by
    // "additionalProperties". The continue keeps a listed member away from the latter; without it,
    // "additionalProperties": false would refuse the listed members too. With neither keyword
    // covering it, an unknown member is accepted.
    for (const auto& [k, e] : *o) {
      const std::string at = fmt::format("{}.{}", where, std::string_view(k));
      if (props != nullptr) {
        if (const auto* ps = props->if_contains(k)) {
          PX_TRY(Check(*ps, e, doc, at, depth + 1));
          continue;
        }
      }
      if (const auto* extra = s->if_contains("additionalProperties")) PX_TRY(Check(*extra, e, doc, at, depth + 1));
    }
  }
  if (const auto* a = v.if_array()) {
    if (const auto* items = s->if_contains("items")) {
      // One schema serves every element, and the index goes into the name, such as "$.data[2]". An
      // empty array passes.
      for (std::size_t i = 0; i < a->size(); ++i) PX_TRY(Check(*items, (*a)[i], doc, fmt::format("{}[{}]", where, i), depth + 1));
    }
  }
  return pellix::Ok();
}

}  // namespace

// The text ends with one newline, added here and not in PrettyInto, which also prints the nested
// values.
std::string Pretty(const json::value& v) {
  std::string out;
  PrettyInto(out, v, 0);
  out += "\n";
  return out;
}

// doc must be the document that the schema's "#/…" references point into, even when the schema
// itself was written elsewhere. Failure messages name places from "$", the root of v: a wrong id
// in the second drive of a list reads "$.drives[1].id".
pellix::Status Validate(const json::value& schema, const json::value& v, const json::object& doc) {
  return Check(schema, v, doc, "$", 0);
}

}  // namespace tavix::api::openapi
