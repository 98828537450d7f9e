#ifndef GK_SERVER_SENDQUEUE_H
#define GK_SERVER_SENDQUEUE_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>

namespace gk::server {

// The bytes waiting to be written to one connection, as pieces of buffers.
// A buffer may be shared by many connections: a relay tick's news is
// serialised once for all who receive it. Frames of this connection alone
// are copied into a private buffer at the back, so many small frames make
// few pieces.
class SendQueue {
public:
    using Shared = std::shared_ptr<const std::string>;

    // Appends bytes [begin, end) of a shared buffer.
    void push(Shared buffer, std::size_t begin, std::size_t end);
    void push(const Shared& buffer) { push(buffer, 0, buffer->size()); }
    // Appends a copy of `size` bytes.
    void push_copy(const char* data, std::size_t size);

    std::size_t bytes() const { return bytes_; }
    bool empty() const { return bytes_ == 0; }

    // Hands out the pieces at the front, at most max_pieces of them and
    // about max_bytes, for one gathering write, and returns their total.
    // They stay as they are until consume_written().
    std::size_t start_write(std::vector<boost::asio::const_buffer>& out, std::size_t max_pieces,
                            std::size_t max_bytes);
    // The write started last is done, `written` bytes of it: forgets them.
    // The rest stays at the front, to be written next.
    void consume_written(std::size_t written);
    // Forgets what no write refers to (the connection is closing).
    void drop_waiting();

private:
    struct Piece {
        Shared buffer;
        // Private buffers may still grow at the back.
        std::shared_ptr<std::string> owned;
        std::size_t begin;
        std::size_t end;
    };
    // From `head_` on: a vector, not a deque, whose empty blocks alone cost
    // more than most connections have waiting.
    std::vector<Piece> pieces_;
    std::size_t head_ = 0;
    std::size_t waiting_pieces() const { return pieces_.size() - head_; }
    void pop_front();
    std::size_t bytes_ = 0;
    // Pieces at the front that a write in flight refers to.
    std::size_t writing_pieces_ = 0;
    std::size_t writing_bytes_ = 0;
    // A small private buffer already written, for the next push_copy.
    std::shared_ptr<std::string> spare_;
};

}  // namespace gk::server

#endif
