/*
 * Folds a request's decoded query into its path variables, first gathering it in a separate map so
 * that only repeated query keys are skipped, not names the path already uses.
 */
#include "pellix/http/requests/requests.h"

#include <set>

#include <boost/url/parse_query.hpp>

namespace pellix::http::requests {

std::map<std::string, std::string>& ParseParams(Request& r) {
  auto params = boost::urls::parse_query(r.raw_query);
  if (!params) return r.vars;
  std::map<std::string, std::string> query;
  for (auto p : *params) {
    // Form encoding: "+" stands for a blank.
    boost::urls::encoding_opts opts;
    opts.space_as_plus = true;
    std::string key = p.key.decode(opts);
    if (query.contains(key)) continue;
    // "a" and "a=" both give an empty value.
    query[key] = p.has_value ? p.value.decode(opts) : std::string();
  }
  for (auto& [k, v] : query) r.vars[k] = std::move(v);
  return r.vars;
}

}  // namespace pellix::http::requests
