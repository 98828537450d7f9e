/*
 * Checks the frame layout byte by byte and as a round trip through the encoder and decoder. The
 * cases cover a small request, the length prefix alone, an empty message, a payload holding each
 * byte value, and a truncated body. append_frame and the body size limit are not exercised here.
 */
#include <gk/wire/Framing.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <gk/testing/NetTestSupport.h>

namespace gk {
namespace {

using message::MessageWrapper;

TEST(Framing, ChunkRequestFramesAsLengthThenBody) {
    MessageWrapper msg;
    msg.set_type(MessageWrapper::CHUNK_REQUEST);
    msg.mutable_chunkrequest()->set_x(-1);
    msg.mutable_chunkrequest()->set_y(2);

    const std::vector<char> frame = encode_frame(msg);
    const std::string body = msg.SerializeAsString();
    // An empty body would reduce the comparison below to a bare header.
    ASSERT_FALSE(body.empty());
    EXPECT_EQ(std::string(frame.begin(), frame.end()), test::frame_of_body(body));

    MessageWrapper decoded;
    ASSERT_TRUE(decode_frame_body(frame.data() + FRAME_HEADER_SIZE,
                                  frame.size() - FRAME_HEADER_SIZE, decoded));
    // The literal pins the enum's number on the wire, so renumbering the message types fails here.
    EXPECT_EQ(decoded.type(), 8);
    EXPECT_EQ(decoded.chunkrequest().x(), -1);
    EXPECT_EQ(decoded.chunkrequest().y(), 2);
}

// One length and the header bytes it must match in both directions.
struct LengthCase {
    unsigned char header[4];
    std::uint32_t length;
};

TEST(Framing, LengthIsBigEndianBothWays) {
    // The first two rows mirror each other: 00 00 01 0A is 1 * 256 + 10 = 266, while the same
    // bytes reversed give 167837696, so swapped byte order cannot pass.
    const LengthCase cases[] = {
        {{0x00, 0x00, 0x01, 0x0A}, 266},
        {{0x0A, 0x01, 0x00, 0x00}, 167837696},
        {{0x00, 0x00, 0x00, 0x00}, 0},
        {{0x12, 0x34, 0x56, 0x78}, 0x12345678},
        {{0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFF},
    };
    for (const LengthCase& c : cases) {
        EXPECT_EQ(decode_frame_length(c.header), c.length);
        unsigned char out[4] = {};
        encode_frame_length(c.length, out);
        // Building the strings from ranges keeps zero bytes in the comparison; the streamed length
        // identifies the failing row.
        EXPECT_EQ(std::string(out, out + 4), std::string(c.header, c.header + 4)) << c.length;
    }
}

TEST(Framing, EmptyMessageIsAnEmptyBody) {
    const std::vector<char> frame = encode_frame(MessageWrapper());
    EXPECT_EQ(frame, std::vector<char>(4, '\0'));

    MessageWrapper decoded;
    decoded.set_type(MessageWrapper::WELCOME);  // must be cleared by the parse
    // The body pointer is one past the frame's end, which is fine because size 0 means nothing is
    // read.
    ASSERT_TRUE(decode_frame_body(frame.data() + FRAME_HEADER_SIZE, 0, decoded));
    EXPECT_FALSE(decoded.has_type());
    EXPECT_EQ(decoded.ByteSizeLong(), 0u);
}

TEST(Framing, ChunkBytesCarriesAll256Bytes) {
    std::string data(256, '\0');
    // Includes zero and values above 127, which would expose handling that stops at a terminator
    // or treats the data as text.
    for (int i = 0; i < 256; ++i) data[i] = static_cast<char>(i);
    MessageWrapper msg;
    msg.set_type(MessageWrapper::CHUNK_BYTES);
    msg.mutable_chunkbytes()->set_x(-7);
    msg.mutable_chunkbytes()->set_y(123456);
    msg.mutable_chunkbytes()->set_data(data);

    const std::vector<char> frame = encode_frame(msg);
    // The data alone is 256 bytes, so the length needs more than the prefix's lowest byte.
    EXPECT_EQ(decode_frame_length(reinterpret_cast<const unsigned char*>(frame.data())),
              frame.size() - FRAME_HEADER_SIZE);
    MessageWrapper decoded;
    ASSERT_TRUE(decode_frame_body(frame.data() + FRAME_HEADER_SIZE,
                                  frame.size() - FRAME_HEADER_SIZE, decoded));
    EXPECT_EQ(decoded.chunkbytes().x(), -7);
    EXPECT_EQ(decoded.chunkbytes().y(), 123456);
    EXPECT_EQ(decoded.chunkbytes().data(), data);
}

TEST(Framing, GarbageBodyIsReported) {
    // A field header announcing a 100-byte string with nothing after it.
    const char body[] = {0x22, 0x64};
    MessageWrapper decoded;
    // The announced string runs past the two bytes supplied, so parsing must fail.
    EXPECT_FALSE(decode_frame_body(body, sizeof body, decoded));
}

}  // namespace
}  // namespace gk
