// Distinguished names as LDAP writes them: components separated by unescaped commas
// (or "+" inside one multi-valued component), each a type, "=" and a value in which a
// backslash escapes one character or gives two hexadecimal digits.
#include <cctype>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/userservice/ad/ad.h"

namespace tavix::userservice::ad {

namespace {

struct Attribute {
  std::string type;  // lower case
  std::string value;
};

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return std::string(s);
}

pellix::Result<std::vector<Attribute>> ParseDN(std::string_view dn) {
  std::vector<Attribute> out;
  if (Trim(dn).empty()) return out;
  std::size_t i = 0;
  while (true) {
    const std::size_t eq = dn.find('=', i);
    if (eq == std::string_view::npos) return pellix::Failf("DN {:?}: component without \"=\"", std::string(dn));
    Attribute a;
    for (char c : Trim(dn.substr(i, eq - i))) a.type.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (a.type.empty()) return pellix::Failf("DN {:?}: component without a type", std::string(dn));
    i = eq + 1;
    while (i < dn.size() && dn[i] == ' ') ++i;
    std::size_t kept = 0;  // length of a.value up to its last escaped character
    bool end = true;
    while (i < dn.size()) {
      const char c = dn[i];
      if (c == '\\') {
        if (i + 1 >= dn.size()) return pellix::Failf("DN {:?}: escape at the end", std::string(dn));
        const int hi = Hex(dn[i + 1]);
        const int lo = i + 2 < dn.size() ? Hex(dn[i + 2]) : -1;
        if (hi >= 0 && lo >= 0) {
          a.value.push_back(static_cast<char>(hi * 16 + lo));
          i += 3;
        } else {
          a.value.push_back(dn[i + 1]);
          i += 2;
        }
        kept = a.value.size();
        continue;
      }
      if (c == ',' || c == ';' || c == '+') {
        ++i;
        end = false;
        break;
      }
      a.value.push_back(c);
      ++i;
    }
    // Unescaped trailing blanks are not part of the value.
    while (a.value.size() > kept && a.value.back() == ' ') a.value.pop_back();
    out.push_back(std::move(a));
    if (end) break;
  }
  return out;
}

}  // namespace

pellix::Result<std::string> DomainFromDN(std::string_view dn) {
  PX_ASSIGN_OR_RETURN(auto attrs, ParseDN(dn));
  std::string domain;
  for (const auto& a : attrs) {
    if (a.type != "dc") continue;
    if (!domain.empty()) domain += '.';
    domain += a.value;
  }
  return domain;
}

std::string UsernameFromDN(std::string_view dn) {
  auto attrs = ParseDN(dn);
  if (!attrs) return std::string(dn);
  for (const auto& a : *attrs) {
    if (a.type == "cn") return a.value;
  }
  return std::string(dn);
}

}  // namespace tavix::userservice::ad
