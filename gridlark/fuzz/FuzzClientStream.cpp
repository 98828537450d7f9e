// Fuzzes the client's handling of one incoming frame stream.
//
// A real gk::Client, connected over loopback TCP to a peer socket in this
// process, reads the fuzzer's bytes as the server's side of the connection.
// Its signals go where the game program sends them: a real RemoteMatch
// takes ev_update_chunk and ev_welcome (and repaints a view through
// RemoteMatch::get on every board update, as the board view does), and the
// player and cursor signals go to handlers that copy the messages the way
// the terminal interface keeps its cursors.
//
// The stream never ends: once every byte was written, none is left unread
// in the client's socket and the loop has no ready handler, the client is
// waiting for more and the run stops there (the client would end the
// process on the end of the stream, so the peer is never closed while the
// client runs). A client that ends the process (it does so for a body
// longer than gk::MAX_FRAME_BODY) is caught through the linker's exit
// wrapper and checked against the stream.
//
// Checks:
//  - no single allocation while the client handles the stream is larger
//    than gk::MAX_FRAME_BODY (ASan's allocation hook sees every one);
//  - the client ends the process exactly when the stream announces a body
//    over the bound at a frame boundary, and never otherwise;
//  - every WELCOME announces, through RemoteMatch, the players it lists up
//    to nplayers, in order;
//  - after the stream, RemoteMatch shows for every received chunk (that has
//    square coordinates inside int) the bytes of the last CHUNK_BYTES for
//    it, zero-padded when shorter than 256;
//  - the loop settles within a bounded time.

#include <sanitizer/allocator_interface.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/log/core.hpp>

#include <gk/Chunk.h>
#include <gk/Client.h>
#include <gk/wire/Framing.h>
#include <gk/RemoteMatch.h>
#include <gk/Square.h>

#include "gridlark.pb.h"

namespace {

// exit() while armed throws this instead of ending the process.
struct ProcessExit {
    int status;
};
std::atomic<bool> exit_armed{false};

std::atomic<bool> alloc_armed{false};
std::atomic<std::size_t> largest_alloc{0};

void malloc_hook(const volatile void*, std::size_t size) {
    if (!alloc_armed.load(std::memory_order_relaxed)) return;
    std::size_t seen = largest_alloc.load(std::memory_order_relaxed);
    while (size > seen && !largest_alloc.compare_exchange_weak(seen, size)) {
    }
}
void free_hook(const volatile void*) {}

[[noreturn]] void fail(const char* what) {
    exit_armed = false;
    alloc_armed = false;
    std::fprintf(stderr, "gridlark_fuzz_client_stream: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" [[noreturn]] void __real_exit(int status);
extern "C" [[noreturn]] void __wrap_exit(int status) {
    if (exit_armed.exchange(false)) throw ProcessExit{status};
    __real_exit(status);
}

namespace gk {
struct ClientTestAccess {
    static void connect_to(Client& client, const boost::asio::ip::tcp::endpoint& ep) {
        const std::vector<boost::asio::ip::tcp::endpoint> eps{ep};
        using results = boost::asio::ip::tcp::resolver::results_type;
        client.handle_resolve(boost::system::error_code(), results::create(eps.begin(), eps.end(), "fuzz", "0"));
    }
    static std::size_t unread(Client& client) {
        boost::system::error_code ec;
        const std::size_t n = client.socket_.available(ec);
        return ec ? 0 : n;
    }
};
}  // namespace gk

namespace {

using boost::asio::ip::tcp;
using gk::message::MessageWrapper;

// What the stream should do, worked out from the bytes alone.
struct StreamPlan {
    bool oversize = false;  // a header at a frame boundary announces > bound
};

StreamPlan plan(const std::uint8_t* data, std::size_t size) {
    StreamPlan p;
    std::size_t pos = 0;
    while (size - pos >= gk::FRAME_HEADER_SIZE) {
        const std::uint32_t length = gk::decode_frame_length(data + pos);
        if (length > gk::MAX_FRAME_BODY) {
            p.oversize = true;
            break;
        }
        if (size - pos - gk::FRAME_HEADER_SIZE < length) break;
        pos += gk::FRAME_HEADER_SIZE + length;
    }
    return p;
}

struct Cursor {
    int x = 0, y = 0;
};

// The cursors of the other players, kept as the terminal interface keeps
// them: joins add, moves update (adding unknown ids), quits remove.
struct Cursors {
    std::map<int, Cursor> by_id;
    void join(const gk::message::Player& p) { by_id[p.id()] = Cursor{p.x(), p.y()}; }
    void move(const gk::message::CursorMove& m) {
        Cursor& c = by_id[m.id()];
        c.x = m.x();
        c.y = m.y();
    }
    void quit(const gk::message::Player& p) { by_id.erase(p.id()); }
};

// The board view's repaint: every square of a view around the origin.
unsigned repaint(gk::RemoteMatch& match) {
    unsigned sum = 0;
    for (int y = -12; y < 12; ++y)
        for (int x = -24; x < 24; ++x) sum += gk::to_byte(match.get(x, y));
    return sum;
}

bool square_coordinates_fit(int cx, int cy) {
    const long long lo = -(1LL << 27), hi = (1LL << 27) - 1;
    return cx >= lo && cx <= hi && cy >= lo && cy <= hi;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    boost::log::core::get()->set_logging_enabled(false);
    __sanitizer_install_malloc_and_free_hooks(malloc_hook, free_hook);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const StreamPlan expected = plan(data, size);

    boost::asio::io_service io;
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    tcp::socket peer(io);

    std::map<std::pair<int, int>, std::string> last_chunk;
    Cursors cursors;
    bool exited = false;
    {
        gk::Client client(io);
        gk::RemoteMatch match(client);
        client.ev_update_chunk.connect(
            [&match](const gk::message::ChunkBytes& m) { match.chunk_update_handler(m); });
        client.ev_update_chunk.connect([&last_chunk](const gk::message::ChunkBytes& m) {
            last_chunk[{m.x(), m.y()}] = m.data();
        });
        client.ev_player_join.connect([&cursors](const gk::message::Player& p) { cursors.join(p); });
        client.ev_player_quit.connect([&cursors](const gk::message::Player& p) { cursors.quit(p); });
        client.ev_cursor_move.connect([&cursors](const gk::message::CursorMove& m) { cursors.move(m); });
        std::vector<gk::message::Player> announced;
        match.ev_new_player.connect([&](gk::message::Player& p) {
            cursors.join(p);
            announced.push_back(p);
        });
        // Runs after RemoteMatch's own slot, which its constructor connected
        // first: the match announces the listed players up to nplayers, in
        // order.
        client.ev_welcome.connect([&announced](const gk::message::Welcome& w) {
            const int expected = std::max(0, std::min(w.nplayers(), w.players_size()));
            if (static_cast<int>(announced.size()) != expected)
                fail("a WELCOME announced another number of players than it lists up to nplayers");
            for (int i = 0; i < expected; ++i) {
                const gk::message::Player& want = w.players(i);
                const gk::message::Player& got = announced[static_cast<std::size_t>(i)];
                if (got.id() != want.id() || got.x() != want.x() || got.y() != want.y())
                    fail("a WELCOME announced a player other than the one it lists");
            }
            announced.clear();
        });
        unsigned painted = 0;
        match.ev_board_update.connect([&] { painted += repaint(match); });

        bool connected = false;
        client.ev_connected.connect([&connected] { connected = true; });
        // Everything goes through the loop: libFuzzer's timer signal would
        // interrupt a blocking accept.
        bool accepted = false;
        acceptor.async_accept(peer, [&accepted](const boost::system::error_code& ec) {
            if (ec) fail("accepting the client failed");
            accepted = true;
        });
        gk::ClientTestAccess::connect_to(client, acceptor.local_endpoint());
        for (int i = 0; i < 1000 && !(connected && accepted); ++i) io.run_one_for(std::chrono::milliseconds(10));
        if (!connected || !accepted) fail("the client did not connect over loopback");

        // Whatever the client sends is read and dropped.
        std::vector<char> sink(64 * 1024);
        std::function<void(const boost::system::error_code&, std::size_t)> drain =
            [&](const boost::system::error_code& ec, std::size_t) {
                if (!ec) peer.async_read_some(boost::asio::buffer(sink), drain);
            };
        peer.async_read_some(boost::asio::buffer(sink), drain);

        bool written = false;
        boost::asio::async_write(peer, boost::asio::buffer(data, size),
                                 [&written](const boost::system::error_code& ec, std::size_t) {
                                     if (ec) fail("writing the stream to the client failed");
                                     written = true;
                                 });

        largest_alloc = 0;
        alloc_armed = true;
        exit_armed = true;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        try {
            for (;;) {
                const std::size_t ran = io.poll();
                if (ran == 0 && written && gk::ClientTestAccess::unread(client) == 0) break;
                if (std::chrono::steady_clock::now() > deadline) fail("the client did not settle within 10 s");
                if (ran == 0) io.run_one_for(std::chrono::milliseconds(1));
            }
            // The refusal of an oversize length may still be on its way.
            for (int i = 0; i < 100 && expected.oversize; ++i) io.run_one_for(std::chrono::milliseconds(10));
        } catch (const ProcessExit& e) {
            if (e.status != 1) fail("the client ended the process with a status other than 1");
            exited = true;
        }
        exit_armed = false;
        alloc_armed = false;

        if (largest_alloc > gk::MAX_FRAME_BODY) {
            std::fprintf(stderr, "largest allocation: %zu bytes\n", largest_alloc.load());
            fail("the client allocated more than the body bound");
        }
        if (exited && !expected.oversize) fail("the client ended the process on a stream it should read on");
        if (!exited && expected.oversize) fail("the client accepted a body longer than the bound");

        if (!exited) {
            for (const auto& [xy, bytes] : last_chunk) {
                if (!square_coordinates_fit(xy.first, xy.second)) continue;
                std::string want = bytes.substr(0, gk::Chunk::BYTE_SIZE);
                want.resize(gk::Chunk::BYTE_SIZE, '\0');
                for (int i = 0; i < int(gk::Chunk::BYTE_SIZE); ++i) {
                    const gk::Square s = match.get(xy.first * 16 + i % 16, xy.second * 16 + i / 16);
                    if (gk::to_byte(s) != static_cast<std::uint8_t>(want[i]))
                        fail("a received chunk does not read back as its last CHUNK_BYTES");
                }
            }
        }
        (void)painted;
        // The peer leaves with a reset, before the client closes: no
        // TIME_WAIT is left behind, so millions of runs do not use up the
        // loopback ports. The client's pending read is dropped with the loop.
        boost::system::error_code ignored;
        peer.set_option(boost::asio::socket_base::linger(true, 0), ignored);
        peer.close(ignored);
    }
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return 0;
}
