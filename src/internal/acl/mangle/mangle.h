// The 8.3 aliases under which the console's SMB server shows names that SMB cannot carry
// (a byte below 0x20 or one of " * : < > ? | \): the ACL service reaches such a file or
// folder over SMB by its alias. Pure functions on UTF-8 bytes.
//
//   if (mangle::NeedsAlias("a:b.txt")) name = mangle::Alias("a:b.txt");  // "A" 5 digits "~" digit ".TXT"
//   auto [path, changed] = mangle::MapPath("dir/a:b.txt");
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace tavix::acl::mangle {

// True when a byte of the path component is below 0x20 or one of the forbidden characters.
bool NeedsAlias(std::string_view name);
// The base and the extension (one to three alias-safe bytes after the last dot), else the
// whole name and "".
std::pair<std::string_view, std::string_view> SplitExt(std::string_view name);
std::string Alias(std::string_view name);
// Each "/"-separated component that needs an alias replaced by it; the input and false
// when none did.
std::pair<std::string, bool> MapPath(std::string_view path);

// Appends the UTF-8 bytes of a code point (for the name codecs of the SMB side).
void AppendUTF8(std::string& out, std::uint32_t code_point);

}  // namespace tavix::acl::mangle
