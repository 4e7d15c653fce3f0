// Status codes of the websocket RPC layer.
#pragma once

#include <cstdint>
#include <string>

namespace tavix::wss::rpc::code {

using Code = std::int64_t;

inline constexpr Code kOK = 0;
inline constexpr Code kCanceled = 1;
inline constexpr Code kUnknown = 2;
inline constexpr Code kInvalidArgument = 3;
inline constexpr Code kDeadlineExceeded = 4;
inline constexpr Code kNotFound = 5;
inline constexpr Code kAlreadyExists = 6;
inline constexpr Code kPermissionDenied = 7;
inline constexpr Code kResourceExhausted = 8;
inline constexpr Code kFailedPrecondition = 9;
inline constexpr Code kAborted = 10;
inline constexpr Code kOutOfRange = 11;
inline constexpr Code kUnimplemented = 12;
inline constexpr Code kInternal = 13;
inline constexpr Code kUnavailable = 14;
inline constexpr Code kDataLoss = 15;
inline constexpr Code kUnauthenticated = 16;

// The code's name ("NotFound"); "Code(<n>)" for a value outside the table.
std::string String(Code c);

}  // namespace tavix::wss::rpc::code
