#ifndef GK_LOAD_WIRE_H
#define GK_LOAD_WIRE_H

// What every client of the load program shares: the messages it sends, the
// frames it reads, the servers it connects to and the loopback addresses
// it connects from.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio.hpp>

#include <gk/Square.h>
#include <gk/wire/Framing.h>

#include "gridlark.pb.h"

namespace gk::load {

namespace asio = boost::asio;
using gk::message::MessageWrapper;
using Clock = std::chrono::steady_clock;

MessageWrapper join_message(int x, int y);
// The same join asking for the players extension, as player `index` (its
// name and token follow from the index, so a second run finds the first
// run's players again).
MessageWrapper named_join_message(int x, int y, int index);
MessageWrapper cursor_message(int x, int y);
MessageWrapper chunk_request_message(int chunk_x, int chunk_y);
MessageWrapper open_message(int x, int y);
MessageWrapper flag_message(int x, int y);
MessageWrapper clear_at_message(int x, int y);

// The type of a frame body without parsing it: the type is field 1,
// serialized first. 0 when the body does not start with it.
inline int peek_type(const char* body, std::size_t size) {
    return size >= 2 && body[0] == 0x08 ? body[1] : 0;
}

// The parts of a square byte of the 256-byte chunk form.
inline gk::SquareState square_state(char byte) { return gk::from_byte(static_cast<std::uint8_t>(byte)).state; }
inline int square_number(char byte) { return gk::from_byte(static_cast<std::uint8_t>(byte)).number; }
inline bool square_mine(char byte) { return gk::from_byte(static_cast<std::uint8_t>(byte)).is_mine; }

// Cuts a byte stream into frames. Bytes go in with append(); next() hands
// out each whole frame's body in turn.
class FrameSplitter {
public:
    void append(const char* data, std::size_t size);
    // The next whole frame: its body and size. False when none is complete.
    bool next(const char*& body, std::uint32_t& size);
    // A header announced more than gk::MAX_FRAME_BODY: the stream is not
    // frames of this protocol and nothing more comes out of it.
    bool broken() const { return broken_; }

private:
    std::vector<char> buffer_;
    std::size_t start_ = 0;
    bool broken_ = false;
};

// The running servers the clients connect to, in turn.
struct Targets {
    std::vector<asio::ip::tcp::endpoint> endpoints;
    const asio::ip::tcp::endpoint& for_client(std::size_t index) const {
        return endpoints[index % endpoints.size()];
    }
};

// Source addresses for the clients: 127.0.A.B (A from 1, B 1 to 254), a
// new one every `per_address` clients, so that a server's limit on
// connections from one address does not refuse the load. With per_address
// 0 every client connects from 127.0.0.1. Thread-safe.
class SourceAddresses {
public:
    explicit SourceAddresses(int per_address) : per_address_(per_address) {}
    asio::ip::address_v4 next();
    // Addresses handed out so far.
    int used() const;
    int per_address() const { return per_address_; }

    static asio::ip::address_v4 nth(int k);

private:
    int per_address_;
    std::atomic<int> clients_{0};
};

// Opens `socket` (IPv4) bound to `source`, port chosen at connect time so
// that the ports of every source address stay available.
void open_bound(asio::ip::tcp::socket& socket, const asio::ip::address_v4& source,
                boost::system::error_code& ec);

// A connected blocking socket from `source` to `server`, or -1 (errno set)
// when the connection is refused or not made within `timeout`.
int connect_blocking(const asio::ip::tcp::endpoint& server, const asio::ip::address_v4& source,
                     std::chrono::milliseconds timeout);

// Raises the soft limit on open descriptors to the hard one: every client
// holds one.
void raise_open_file_limit();

}  // namespace gk::load

#endif
