#ifndef GK_LOCAL_WORLD_STOREFAULTS_H
#define GK_LOCAL_WORLD_STOREFAULTS_H

#include <array>

#include <gk/Chunk.h>
#include <gk/Typedefs.h>

namespace gk::server {

// What a disk can do to a store besides working: every chunk a store writes
// or reads passes through here when one is given to SqliteStore::open, so
// tests bring failed writes, damaged rows and slow disks into the process
// (as LevelDB's test Env does) instead of provoking them from outside. The
// default does nothing; a store without one pays nothing.
class StoreFaults {
public:
    virtual ~StoreFaults() = default;

    // Chunk c is about to be written, on the writing thread: may wait (a
    // slow disk) or throw SqliteError (a failed write; the transaction is
    // rolled back).
    virtual void on_write(const Coordinates& c) { (void)c; }

    // Chunk c's row was read: may wait, throw SqliteError, or change the
    // bytes (a damaged row, which the checksum must then catch).
    virtual void on_read(const Coordinates& c, std::array<char, Chunk::BYTE_SIZE>& squares) {
        (void)c;
        (void)squares;
    }
};

}  // namespace gk::server

#endif
