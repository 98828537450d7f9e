// Client: frames decoded and dispatched per second from a loopback peer
// that streams CHUNK_BYTES. RemoteMatch::get: one redraw of a 19 x 24 view
// with few and with many known chunks.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/log/trivial.hpp>

#include <gk/Client.h>
#include <gk/wire/Framing.h>
#include <gk/RemoteMatch.h>

namespace {

using gk::message::MessageWrapper;

// Accepts one connection on a loopback port and writes the same block of
// frames to it until stopped.
class StreamingPeer {
public:
    explicit StreamingPeer(std::string block) : block_(std::move(block)) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listen_fd_, 1) != 0)
            throw std::runtime_error("listen");
        socklen_t len = sizeof addr;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        writer_ = std::thread([this] { write_loop(); });
    }
    ~StreamingPeer() {
        stop_ = true;
        // Unblocks accept() or send().
        ::shutdown(listen_fd_, SHUT_RDWR);
        const int conn = conn_fd_.load();
        if (conn >= 0) ::shutdown(conn, SHUT_RDWR);
        writer_.join();
        if (conn >= 0) ::close(conn);
        ::close(listen_fd_);
    }
    std::string port() const { return std::to_string(port_); }

private:
    void write_loop() {
        const int conn = ::accept(listen_fd_, nullptr, nullptr);
        if (conn < 0) return;
        conn_fd_ = conn;
        while (!stop_) {
            if (::send(conn, block_.data(), block_.size(), MSG_NOSIGNAL) < 0) return;
        }
    }

    std::string block_;
    int listen_fd_ = -1;
    std::atomic<int> conn_fd_{-1};
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread writer_;
};

using TextSink = boost::log::sinks::synchronous_sink<boost::log::sinks::text_ostream_backend>;

// A sink with no stream: records it accepts are formatted and discarded.
boost::shared_ptr<TextSink> add_discarding_sink(bool accept_info) {
    auto sink = boost::make_shared<TextSink>(boost::make_shared<boost::log::sinks::text_ostream_backend>());
    if (!accept_info) sink->set_filter(boost::log::trivial::severity >= boost::log::trivial::warning);
    boost::log::core::get()->add_sink(sink);
    return sink;
}

// Arg 0: the sink filters info records out; arg 1: it accepts them.
void BM_ClientDispatchChunkBytes(benchmark::State& state) {
    const bool log_accepted = state.range(0) != 0;
    auto sink = add_discarding_sink(log_accepted);

    MessageWrapper chunk;
    chunk.set_type(MessageWrapper::CHUNK_BYTES);
    chunk.mutable_chunkbytes()->set_x(-3);
    chunk.mutable_chunkbytes()->set_y(12);
    chunk.mutable_chunkbytes()->set_data(std::string(256, '\x21'));
    const std::vector<char> frame = gk::encode_frame(chunk);
    std::string block;
    for (int i = 0; i < 256; ++i) block.append(frame.begin(), frame.end());

    {
        boost::asio::io_service io;
        StreamingPeer peer(block);
        gk::Client client(io);
        bool connected = false;
        std::uint64_t frames = 0, data_bytes = 0;
        client.ev_connected.connect([&] { connected = true; });
        client.ev_update_chunk.connect([&](const gk::message::ChunkBytes& c) {
            ++frames;
            data_bytes += c.data().size();
        });
        client.connect("127.0.0.1", peer.port());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!connected && std::chrono::steady_clock::now() < deadline)
            io.run_for(std::chrono::milliseconds(5));
        if (!connected) {
            state.SkipWithError("no connection");
            boost::log::core::get()->remove_sink(sink);
            return;
        }

        constexpr std::uint64_t kBatch = 1000;
        for (auto _ : state) {
            const std::uint64_t target = frames + kBatch;
            while (frames < target) {
                if (io.run_one_for(std::chrono::seconds(1)) == 0) {
                    state.SkipWithError("peer stalled");
                    break;
                }
            }
        }
        state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
        if (data_bytes != frames * 256) state.SkipWithError("corrupt chunk data");
        // The loop is not run again, so the client never sees the peer go.
    }
    boost::log::core::get()->remove_sink(sink);
}
BENCHMARK(BM_ClientDispatchChunkBytes)->Arg(0)->Arg(1)->ArgName("log_accepted")->UseRealTime();

// One redraw: get() for each square of a 19 x 24 view straddling four
// chunks, all of them known. Arg: how many chunks the match knows.
void BM_RemoteMatchRedraw(benchmark::State& state) {
    const int known = static_cast<int>(state.range(0));
    auto sink = add_discarding_sink(false);
    boost::asio::io_service io;
    gk::Client client(io);  // never connected: nothing is sent in the loop
    gk::RemoteMatch match(client);

    gk::message::ChunkBytes chunk;
    chunk.set_data(std::string(256, '\x01'));
    // Chunks fill a square block around the origin, so the view's four
    // chunks are always among them.
    int side = 1;
    while (side * side < known) ++side;
    for (int i = 0; i < known; ++i) {
        chunk.set_x(i % side - side / 2);
        chunk.set_y(i / side - side / 2);
        match.chunk_update_handler(chunk);
    }

    for (auto _ : state) {
        for (int y = -12; y < 12; ++y)
            for (int x = -9; x < 10; ++x) benchmark::DoNotOptimize(match.get(x, y));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 19 * 24));
    boost::log::core::get()->remove_sink(sink);
}
BENCHMARK(BM_RemoteMatchRedraw)->Arg(10)->Arg(100000)->ArgName("known_chunks");

}  // namespace

BENCHMARK_MAIN();
