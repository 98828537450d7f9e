#include <gk/server/SendQueue.h>

#include <algorithm>
#include <utility>

namespace gk::server {

namespace {
// A private buffer takes further small frames up to this size.
constexpr std::size_t OWNED_BUFFER_SIZE = 16 * 1024;
// ...starting small: most players are told a few dozen bytes a tick, and a
// buffer is made anew for each tick's news of each of them.
constexpr std::size_t OWNED_BUFFER_FIRST = 256;
// A written private buffer up to this size is kept for the next one.
constexpr std::size_t SPARE_BUFFER_LIMIT = 1024;
}  // namespace

void SendQueue::push(Shared buffer, std::size_t begin, std::size_t end) {
    if (begin >= end) return;
    bytes_ += end - begin;
    pieces_.push_back(Piece{std::move(buffer), nullptr, begin, end});
}

void SendQueue::push_copy(const char* data, std::size_t size) {
    if (size == 0) return;
    bytes_ += size;
    if (waiting_pieces() > writing_pieces_) {
        Piece& last = pieces_.back();
        if (last.owned && last.owned->size() + size <= std::max(OWNED_BUFFER_SIZE, last.owned->capacity())) {
            last.owned->append(data, size);
            last.end = last.owned->size();
            return;
        }
    }
    std::shared_ptr<std::string> owned = std::move(spare_);
    if (!owned) owned = std::make_shared<std::string>();
    owned->reserve(std::max(OWNED_BUFFER_FIRST, size));
    owned->append(data, size);
    pieces_.push_back(Piece{owned, owned, 0, owned->size()});
}

std::size_t SendQueue::start_write(std::vector<boost::asio::const_buffer>& out, std::size_t max_pieces,
                                   std::size_t max_bytes) {
    out.clear();
    writing_pieces_ = 0;
    writing_bytes_ = 0;
    for (std::size_t i = head_; i < pieces_.size(); ++i) {
        const Piece& piece = pieces_[i];
        if (writing_pieces_ == max_pieces || (writing_pieces_ > 0 && writing_bytes_ >= max_bytes)) break;
        out.emplace_back(piece.buffer->data() + piece.begin, piece.end - piece.begin);
        ++writing_pieces_;
        writing_bytes_ += piece.end - piece.begin;
    }
    return writing_bytes_;
}

void SendQueue::consume_written(std::size_t written) {
    written = std::min(written, writing_bytes_);
    bytes_ -= written;
    while (written > 0) {
        Piece& front = pieces_[head_];
        const std::size_t size = front.end - front.begin;
        if (written < size) {
            front.begin += written;
            break;
        }
        written -= size;
        // A private buffer written out, that nothing else refers to, is
        // kept for the next: most players are sent one every tick.
        if (front.owned && front.owned.use_count() == 2 && front.owned->capacity() <= SPARE_BUFFER_LIMIT) {
            front.owned->clear();
            spare_ = std::move(front.owned);
        }
        pop_front();
    }
    writing_pieces_ = 0;
    writing_bytes_ = 0;
}

void SendQueue::pop_front() {
    pieces_[head_++] = Piece{};
    if (head_ == pieces_.size()) {
        pieces_.clear();
        head_ = 0;
    } else if (head_ >= 64 && 2 * head_ >= pieces_.size()) {
        // The written half goes once it is the larger.
        pieces_.erase(pieces_.begin(), pieces_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
}

void SendQueue::drop_waiting() {
    pieces_.resize(head_ + writing_pieces_);
    bytes_ = writing_bytes_;
}

}  // namespace gk::server
