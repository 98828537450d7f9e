// Fuzzes the game server's handling of the frame stream of one connection.
//
// A gk::server::GameServer listens on loopback over a world in memory with
// a fixed seed, so a run depends only on its input. A well-behaved player joins first and reads everything sent to
// it; then a second connection writes the fuzzer's bytes and reads
// everything sent to it.
//
// Checks:
//  - the server handles the whole stream within a bounded time, keeps the
//    well-behaved connection, and drops both once their peers reset them;
//  - both connections receive only well-formed frames (bodies within the
//    bound that parse, chunks of exactly 256 bytes);
//  - the world stays consistent: in every chunk the world holds in memory,
//    every square's number equals the count of mines among its eight
//    neighbours, as the world has them (squares past the ends of int count
//    as no mine).

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio.hpp>
#include <boost/log/core.hpp>

#include <gk/Chunk.h>
#include <gk/wire/Framing.h>
#include <gk/Square.h>
#include <gk/Utils.h>
#include <gk/server/GameServer.h>
#include <gk/local_world/LocalWorld.h>

#include "gridlark.pb.h"

namespace {

using boost::asio::ip::tcp;
using gk::message::MessageWrapper;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "gridlark_fuzz_server_stream: %s\n", what);
    std::abort();
}

bool is_mine_at(gk::server::LocalWorld& world, long long x, long long y) {
    if (x < INT_MIN || x > INT_MAX || y < INT_MIN || y > INT_MAX) return false;
    const gk::Coordinates c(static_cast<int>(x), static_cast<int>(y));
    const gk::Chunk chunk = world.inspect(gk::utils::to_chunk_coordinates(c));
    return chunk.get(gk::utils::to_local_coordinates(c)).is_mine;
}

void check_world(gk::server::LocalWorld& world) {
    std::vector<std::pair<gk::Coordinates, gk::Chunk>> held;
    world.cache().for_each_chunk([&held](const gk::Coordinates& c, const gk::Chunk& chunk) { held.emplace_back(c, chunk); });
    for (const auto& [cc, chunk] : held) {
        for (int i = 0; i < int(gk::Chunk::BYTE_SIZE); ++i) {
            const long long gx = 16LL * cc.x() + i % 16, gy = 16LL * cc.y() + i / 16;
            int mines = 0;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx)
                    if ((dx || dy) && is_mine_at(world, gx + dx, gy + dy)) ++mines;
            const int number = chunk.get(i % 16, i / 16).number;
            if (number != mines) {
                std::fprintf(stderr, "square (%lld, %lld) state %d: number %d, %d mines around\n", gx, gy,
                             int(chunk.get(i % 16, i / 16).state), number, mines);
                fail("a chunk holds a number that is not its mine count");
            }
        }
    }
}

// Reads everything arriving on `socket` and checks that it is a stream of
// well-formed frames: every body within the bound, parsing as a message,
// and every CHUNK_BYTES carrying exactly one chunk.
struct Drain {
    tcp::socket& socket;
    std::vector<char> buffer = std::vector<char>(64 * 1024);
    std::vector<char> pending{};
    bool closed = false;
    void start() {
        socket.async_read_some(boost::asio::buffer(buffer), [this](const boost::system::error_code& ec, std::size_t n) {
            if (ec) {
                closed = true;
                return;
            }
            pending.insert(pending.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
            check_frames();
            start();
        });
    }
    void check_frames() {
        std::size_t pos = 0;
        while (pending.size() - pos >= gk::FRAME_HEADER_SIZE) {
            const std::uint32_t length =
                gk::decode_frame_length(reinterpret_cast<const unsigned char*>(pending.data() + pos));
            if (length > gk::MAX_FRAME_BODY) fail("the server sent a frame over the body bound");
            if (pending.size() - pos - gk::FRAME_HEADER_SIZE < length) break;
            MessageWrapper m;
            if (!gk::decode_frame_body(pending.data() + pos + gk::FRAME_HEADER_SIZE, length, m))
                fail("the server sent a body that does not parse");
            if (m.type() == MessageWrapper::CHUNK_BYTES && m.chunkbytes().data().size() != gk::Chunk::BYTE_SIZE)
                fail("the server sent a CHUNK_BYTES without exactly 256 bytes");
            pos += gk::FRAME_HEADER_SIZE + length;
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(pos));
    }
};

template <typename Done>
bool run_until(boost::asio::io_service& io, Done done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        io.run_one_for(std::chrono::milliseconds(1));
    }
    return true;
}

void connect(boost::asio::io_service& io, tcp::socket& socket, const tcp::endpoint& at) {
    bool done = false;
    socket.async_connect(at, [&](const boost::system::error_code& ec) {
        if (ec) fail("cannot connect to the server over loopback");
        done = true;
    });
    if (!run_until(io, [&] { return done; }, std::chrono::milliseconds(5000)))
        fail("connecting to the server timed out");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    boost::log::core::get()->set_logging_enabled(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace std::chrono_literals;
    boost::asio::io_service io;
    {
        auto owned = std::make_unique<gk::server::LocalWorld>(io, gk::server::WorldSettings{12345, 0.18, 0.0},
                                                              gk::server::LocalWorld::Limits());
        gk::server::LocalWorld& world = *owned;
        gk::server::GameServer server(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0),
                                      gk::server::ServerOptions(), std::move(owned));
        const tcp::endpoint at(boost::asio::ip::address_v4::loopback(), server.port());

        // Everything goes through the loop: libFuzzer's timer signal would
        // interrupt blocking socket calls.
        tcp::socket good(io);
        connect(io, good, at);
        MessageWrapper join;
        join.set_type(MessageWrapper::PLAYER_JOIN);
        join.mutable_playerjoin()->set_x(0);
        join.mutable_playerjoin()->set_y(0);
        MessageWrapper request;
        request.set_type(MessageWrapper::CHUNK_REQUEST);
        request.mutable_chunkrequest()->set_x(0);
        request.mutable_chunkrequest()->set_y(0);
        std::vector<char> hello = gk::encode_frame(join);
        const std::vector<char> req = gk::encode_frame(request);
        hello.insert(hello.end(), req.begin(), req.end());
        bool hello_sent = false;
        boost::asio::async_write(good, boost::asio::buffer(hello),
                                 [&](const boost::system::error_code& ec, std::size_t) {
                                     if (ec) fail("writing to the server failed");
                                     hello_sent = true;
                                 });
        if (!run_until(io, [&] { return hello_sent; }, 5000ms)) fail("writing to the server timed out");
        Drain good_drain{good};
        good_drain.start();
        if (!run_until(io, [&] { return server.connection_count() == 1; }, 5000ms))
            fail("the server did not accept the first connection");

        tcp::socket fuzzed(io);
        connect(io, fuzzed, at);
        Drain fuzzed_drain{fuzzed};
        fuzzed_drain.start();
        if (!run_until(io, [&] { return server.connection_count() == 2; }, 5000ms))
            fail("the server did not accept the second connection");

        bool written = false;
        boost::asio::async_write(fuzzed, boost::asio::buffer(data, size),
                                 [&](const boost::system::error_code&, std::size_t) {
                                     // A server that closed early makes this fail; that is fine.
                                     written = true;
                                 });
        // Loopback hands the bytes over at once: when they are all written
        // and two turns of the loop find nothing to do, the server has read
        // and handled all of them.
        const auto deadline = std::chrono::steady_clock::now() + 10000ms;
        for (int idle_turns = 0; idle_turns < 2;) {
            const std::size_t ran = io.poll();
            idle_turns = written && ran == 0 ? idle_turns + 1 : 0;
            if (std::chrono::steady_clock::now() > deadline) fail("the server did not settle within 10 s of the stream");
            if (!written && ran == 0) io.run_one_for(1ms);
        }
        if (good_drain.closed) fail("the server closed the well-behaved connection");

        check_world(world);

        // Both players leave with a reset: no TIME_WAIT is left behind, so
        // millions of runs do not use up the loopback ports.
        for (tcp::socket* s : {&good, &fuzzed}) {
            boost::system::error_code ignored;
            s->set_option(boost::asio::socket_base::linger(true, 0), ignored);
            s->close(ignored);
        }
        if (!run_until(io, [&] { return server.connection_count() == 0; }, 10000ms))
            fail("the server kept a connection whose peer was gone");

        server.stop();
        io.poll();
    }
    return 0;
}
