/*
 * Builds the messages a load client sends, cuts received bytes back into frames, and opens TCP
 * connections from chosen loopback addresses. Each builder sets the type together with the
 * submessage that belongs to it. A FrameSplitter is fed with append() and then drained with next()
 * until that returns false. SourceAddresses shares one running client count between next() and
 * used(), and the address it hands out is what open_bound() and connect_blocking() bind to before
 * connecting.
 */
#include "Wire.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace gk::load {

MessageWrapper join_message(int x, int y) {
    MessageWrapper msg;
    msg.set_type(MessageWrapper::PLAYER_JOIN);
    msg.mutable_playerjoin()->set_x(x);
    msg.mutable_playerjoin()->set_y(y);
    return msg;
}

// A join that also carries a name and a token. The bytes of `index` overwrite the start of the
// 32-byte token, so different indexes give different tokens and the same index gives the same one
// again.
MessageWrapper named_join_message(int x, int y, int index) {
    MessageWrapper msg = join_message(x, y);
    auto* hello = msg.mutable_hello();
    hello->set_features(gk::message::FEATURE_PLAYERS);
    hello->set_name("load-" + std::to_string(index));
    std::string token(32, 'L');
    std::memcpy(&token[0], &index, sizeof index);
    hello->set_token(token);
    return msg;
}

MessageWrapper cursor_message(int x, int y) {
    MessageWrapper msg;
    msg.set_type(MessageWrapper::CURSOR_MOVE);
    msg.mutable_cursormove()->set_x(x);
    msg.mutable_cursormove()->set_y(y);
    return msg;
}

MessageWrapper chunk_request_message(int chunk_x, int chunk_y) {
    MessageWrapper msg;
    msg.set_type(MessageWrapper::CHUNK_REQUEST);
    msg.mutable_chunkrequest()->set_x(chunk_x);
    msg.mutable_chunkrequest()->set_y(chunk_y);
    return msg;
}

MessageWrapper open_message(int x, int y) {
    MessageWrapper msg;
    msg.set_type(MessageWrapper::SQUARE_OPEN);
    msg.mutable_squareopen()->set_x(x);
    msg.mutable_squareopen()->set_y(y);
    return msg;
}

MessageWrapper flag_message(int x, int y) {
    MessageWrapper msg;
    msg.set_type(MessageWrapper::SQUARE_FLAG);
    msg.mutable_squareflag()->set_x(x);
    msg.mutable_squareflag()->set_y(y);
    return msg;
}

MessageWrapper clear_at_message(int x, int y) {
    MessageWrapper msg;
    msg.set_type(MessageWrapper::CLEAR_AT);
    msg.mutable_clearat()->set_x(x);
    msg.mutable_clearat()->set_y(y);
    return msg;
}

// Invalidates the body pointers handed out by next(), since the buffer may be shifted or
// reallocated.
void FrameSplitter::append(const char* data, std::size_t size) {
    // Consumed bytes are dropped before the buffer grows, not on every frame.
    if (start_ > 0 && (start_ == buffer_.size() || start_ >= 64 * 1024)) {
        // Waiting for 64 KiB of consumed bytes, or for an empty remainder, keeps the cost of
        // moving the unread tail small.
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(start_));
        start_ = 0;
    }
    buffer_.insert(buffer_.end(), data, data + size);
}

// False means either that the frame is still incomplete, in which case nothing is consumed and a
// later call tries again, or that the stream is broken. `body` points into the buffer and holds
// until the next append(). An empty body is a valid frame with size 0.
bool FrameSplitter::next(const char*& body, std::uint32_t& size) {
    const std::size_t available = buffer_.size() - start_;
    if (available < gk::FRAME_HEADER_SIZE) return false;
    const std::uint32_t n = gk::decode_frame_length(reinterpret_cast<const unsigned char*>(buffer_.data() + start_));
    // Judged from the header alone, without waiting for the body. It is final: after a bad length
    // the next frame's start is unknown.
    if (n > gk::MAX_FRAME_BODY) broken_ = true;
    if (broken_ || available - gk::FRAME_HEADER_SIZE < n) return false;
    body = buffer_.data() + start_ + gk::FRAME_HEADER_SIZE;
    size = n;
    start_ += gk::FRAME_HEADER_SIZE + n;
    return true;
}

asio::ip::address_v4 SourceAddresses::nth(int k) {
    // Both parts start at 1, and b stays within 1 to 254: k = 0 gives a = 1, b = 1; k = 253 gives
    // 1 and 254; k = 254 gives 2 and 1.
    const int a = 1 + k / 254, b = 1 + k % 254;
    return asio::ip::address_v4((127u << 24) | (static_cast<unsigned>(a & 0xff) << 8) | static_cast<unsigned>(b));
}

asio::ip::address_v4 SourceAddresses::next() {
    const int client = clients_++;
    if (per_address_ <= 0) return asio::ip::address_v4::loopback();
    // With 3 clients per address, clients 0 to 2 get address 0 and client 3 gets address 1.
    return nth(client / per_address_);
}

int SourceAddresses::used() const {
    const int clients = clients_.load();
    if (per_address_ <= 0) return clients > 0 ? 1 : 0;
    // Rounds up, as a partly filled address is in use too: 7 clients at 3 each make (7 + 2) / 3 =
    // 3.
    return (clients + per_address_ - 1) / per_address_;
}

void open_bound(asio::ip::tcp::socket& socket, const asio::ip::address_v4& source, boost::system::error_code& ec) {
    socket.open(asio::ip::tcp::v4(), ec);
    if (ec) return;
    // Leaves the choice of local port to connect(). Otherwise bind() would reserve one at once,
    // and many connections from one address would run out of ports sooner.
    int one = 1;
    ::setsockopt(socket.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    socket.bind(asio::ip::tcp::endpoint(source, 0), ec);
}

// Returns a blocking socket that the caller must close, or -1 with errno set. The socket is
// non-blocking only while connecting, so that poll() can enforce the timeout.
int connect_blocking(const asio::ip::tcp::endpoint& server, const asio::ip::address_v4& source,
                     std::chrono::milliseconds timeout) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    const auto fail = [fd] {
        // close() may change errno, and the caller needs the original cause.
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    };
    int one = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(source.to_uint());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return fail();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(server.port());
    to.sin_addr.s_addr = htonl(server.address().to_v4().to_uint());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        if (errno != EINPROGRESS) return fail();
        pollfd p{fd, POLLOUT, 0};
        // A failed poll() is reported as a timeout too.
        if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) {
            errno = ETIMEDOUT;
            return fail();
        }
        // The socket also becomes writable when the connection fails, so only SO_ERROR tells how
        // it went.
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) {
            errno = error;
            return fail();
        }
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Lifts the soft limit to the hard one, which needs no privileges. Each connection takes a
// descriptor, so call it before opening many. A failure is ignored and leaves the limit as it was.
void raise_open_file_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace gk::load
