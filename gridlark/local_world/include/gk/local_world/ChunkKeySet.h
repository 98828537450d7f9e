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

    // Brings the slot where a look for c starts towards the cache: the
    // looks for a chunk's neighbours, made one after another, then wait
    // for memory once rather than once each.
    void prefetch(const Coordinates& c) const {
        if (!slots_.empty()) __builtin_prefetch(&slots_[slot_of(key_of(c))]);
    }

    // True when c was not in the set before.
    bool insert(const Coordinates& c) {
        if ((size_ + 1) * 2 > slots_.size()) grow();
        return place(key_of(c));
    }

    // Inserts every key (key_of) at once: the table grows once, and the
    // slots of the keys a few places on are fetched from memory while one
    // is placed, since a million keys land all over a table larger than
    // the caches.
    void insert_keys(const std::vector<std::uint64_t>& keys) {
        reserve(size_ + keys.size());
        constexpr std::size_t AHEAD = 8;
        for (std::size_t k = 0; k < keys.size(); ++k) {
            if (k + AHEAD < keys.size()) __builtin_prefetch(&slots_[slot_of(keys[k + AHEAD])], 1);
            place(keys[k]);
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
        std::size_t size = slots_.empty() ? 64 : slots_.size();
        while (n * 2 > size) size *= 2;
        if (size > slots_.size()) rehash(size);
    }

private:
    // No chunk has this key: its x lies beyond the last chunk of the board.
    static constexpr std::uint64_t EMPTY = 0x7fffffffffffffffULL;

    // With room for it already.
    bool place(std::uint64_t key) {
        for (std::size_t i = slot_of(key);; i = (i + 1) & mask_) {
            if (slots_[i] == key) return false;
            if (slots_[i] == EMPTY) {
                slots_[i] = key;
                ++size_;
                return true;
            }
        }
    }

    std::size_t slot_of(std::uint64_t key) const {
        return utils::SpreadCoordinatesHash()(coordinates_of(key)) & mask_;
    }

    void grow() { rehash(slots_.empty() ? 64 : slots_.size() * 2); }

    void rehash(std::size_t size) {
        std::vector<std::uint64_t> old;
        old.swap(slots_);
        slots_.assign(size, EMPTY);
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
