/*
 * Turns a message into length-prefixed bytes and back. Both encoders size the body first, write
 * the prefix through encode_frame_length and serialize directly behind it, so no separate body
 * buffer is needed. A reader takes the length from decode_frame_length, then passes that many
 * bytes to decode_frame_body.
 */
#include <gk/wire/Framing.h>

namespace gk {

void encode_frame_length(std::uint32_t body_length, unsigned char* out) {
  out[0] = static_cast<unsigned char>(body_length >> 24);
  out[1] = static_cast<unsigned char>(body_length >> 16);
  out[2] = static_cast<unsigned char>(body_length >> 8);
  out[3] = static_cast<unsigned char>(body_length);
}

std::uint32_t decode_frame_length(const unsigned char* header) {
  // Widening to 32 unsigned bits comes before the shift, since 0xFF moved up 24 bits does not fit
  // a signed int.
  return (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
         (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
}

std::vector<char> encode_frame(const message::MessageWrapper& msg) {
  const std::size_t body_size = msg.ByteSizeLong();
  std::vector<char> frame(FRAME_HEADER_SIZE + body_size);
  encode_frame_length(static_cast<std::uint32_t>(body_size),
                      reinterpret_cast<unsigned char*>(frame.data()));
  if (body_size > 0)
    msg.SerializeToArray(frame.data() + FRAME_HEADER_SIZE,
                         static_cast<int>(body_size));
  return frame;
}

void append_frame(std::string& out, const message::MessageWrapper& msg) {
  const std::size_t body_size = msg.ByteSizeLong();
  // The old size is where the new frame starts; resize may reallocate, so pointers into out are
  // taken only afterwards.
  const std::size_t at = out.size();
  out.resize(at + FRAME_HEADER_SIZE + body_size);
  encode_frame_length(static_cast<std::uint32_t>(body_size),
                      reinterpret_cast<unsigned char*>(&out[at]));
  if (body_size > 0)
    msg.SerializeToArray(&out[at + FRAME_HEADER_SIZE],
                         static_cast<int>(body_size));
}

bool decode_frame_body(const char* body, std::size_t size,
                       message::MessageWrapper& out) {
  // Checked before the cast, so the size also fits an int.
  if (size > MAX_FRAME_BODY) return false;
  return out.ParseFromArray(body, static_cast<int>(size));
}

}  // namespace gk
