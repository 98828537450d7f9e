#pragma once

// Frames on the game connection: a 4-byte big-endian body length, then the
// body, one serialized MessageWrapper. Client and server both use these
// helpers so the layout lives in one place.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "gridlark.pb.h"

namespace gk {

// Bytes in the length prefix.
constexpr std::size_t FRAME_HEADER_SIZE = 4;

// Largest body a reader accepts. The length field could announce up to 4 GiB;
// a peer announcing more than this is treated as a failed read instead of
// making the reader allocate it. The largest legitimate message (a Welcome
// listing many players) stays far below 4 MiB.
constexpr std::uint32_t MAX_FRAME_BODY = 4u * 1024u * 1024u;

// Whole frame (header + body) for one message.
std::vector<char> encode_frame(const message::MessageWrapper& msg);

// Appends the whole frame of msg to out (which may hold frames already).
void append_frame(std::string& out, const message::MessageWrapper& msg);

// Writes `body_length` big-endian into out[0..3].
void encode_frame_length(std::uint32_t body_length, unsigned char* out);

// Body length announced by the 4-byte header at `header`.
std::uint32_t decode_frame_length(const unsigned char* header);

// Parses a body of `size` bytes (size 0 is a valid, empty message).
// Returns false when the bytes are not a MessageWrapper.
bool decode_frame_body(const char* body, std::size_t size,
                       message::MessageWrapper& out);

}  // namespace gk
