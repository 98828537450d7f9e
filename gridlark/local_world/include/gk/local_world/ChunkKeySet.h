#ifndef GK_LOCAL_WORLD_CHUNKKEYSET_H
#define GK_LOCAL_WORLD_CHUNKKEYSET_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include <gk/Typedefs.h>
#include <gk/Utils.h>

namespace gk::server {

// The chunk coordinates of a world's stored chunks, at 16 bytes or less per
// chunk: an open-addressing table of 64-bit keys, linear probing, never
// shrinking. A world of millions of chunks keeps this in memory so that a
// look at untouched ground is answered without asking the disk.
class ChunkKeySet {
public:
    static std::uint64_t key_of(const Coordinates& c) {
        return (std::uint64_t(std::uint32_t(c.x())) << 32) | std::uint32_t(c.y());
    }
    static Coordinates coordinates_of(std::uint64_t key) {
        return Coordinates(int(std::uint32_t(key >> 32)), int(std::uint32_t(key)));
    }

    bool contains(const Coordinates& c) const {
        if (slots_.empty()) return false;
        const std::uint64_t key = key_of(c);
        for (std::size_t i = slot_of(key);; i = (i + 1) & mask_) {
            if (slots_[i] == key) return true;
            if (slots_[i] == EMPTY) return false;
        }
    }

    // True when c was not in the set before.
    bool insert(const Coordinates& c) {
        if ((size_ + 1) * 2 > slots_.size()) grow();
        const std::uint64_t key = key_of(c);
        for (std::size_t i = slot_of(key);; i = (i + 1) & mask_) {
            if (slots_[i] == key) return false;
            if (slots_[i] == EMPTY) {
                slots_[i] = key;
                ++size_;
                return true;
            }
        }
    }

    std::size_t size() const { return size_; }
    void clear() {
        slots_.clear();
        slots_.shrink_to_fit();
        size_ = 0;
        mask_ = 0;
    }
    void reserve(std::size_t n) {
        while (n * 2 > slots_.size()) grow();
    }

private:
    // No chunk has this key: its x lies beyond the last chunk of the board.
    static constexpr std::uint64_t EMPTY = 0x7fffffffffffffffULL;

    std::size_t slot_of(std::uint64_t key) const {
        return utils::SpreadCoordinatesHash()(coordinates_of(key)) & mask_;
    }

    void grow() {
        std::vector<std::uint64_t> old;
        old.swap(slots_);
        slots_.assign(old.empty() ? 64 : old.size() * 2, EMPTY);
        mask_ = slots_.size() - 1;
        for (std::uint64_t key : old) {
            if (key == EMPTY) continue;
            std::size_t i = slot_of(key);
            while (slots_[i] != EMPTY) i = (i + 1) & mask_;
            slots_[i] = key;
        }
    }

    std::vector<std::uint64_t> slots_;
    std::size_t size_ = 0;
    std::size_t mask_ = 0;
};

}  // namespace gk::server

#endif
