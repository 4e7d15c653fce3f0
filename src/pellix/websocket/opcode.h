// Websocket opcodes, the message types the websocket client and server hand out and take.
#pragma once

namespace pellix::websocket {

inline constexpr int kText = 1;
inline constexpr int kBinary = 2;
inline constexpr int kClose = 8;
inline constexpr int kPing = 9;
inline constexpr int kPong = 10;

}  // namespace pellix::websocket
