// Bounded host-name lookups for the host-name test and the connection matching.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tavix::service::nfs {

// The lookups that run at once.
inline constexpr std::size_t kMaxLookups = 8;

// The address texts of a name, empty when it does not resolve.
using ResolveFn = std::function<std::vector<std::string>(const std::string& name)>;

// The system resolver (any family), addresses in their canonical text form.
[[nodiscard]] std::vector<std::string> SystemResolve(const std::string& name);

// Looks every name up, at most kMaxLookups at once, all within one deadline. A name
// missing from the answer was not looked up or did not answer in time; resolve null is
// the system resolver.
[[nodiscard]] std::map<std::string, std::vector<std::string>> LookupAll(const std::set<std::string>& names,
                                                                        std::chrono::milliseconds deadline,
                                                                        const ResolveFn& resolve);

}  // namespace tavix::service::nfs
