#ifndef GK_BENCH_STORE_BENCHBOARD_H
#define GK_BENCH_STORE_BENCHBOARD_H

#include <string>

#include <gk/Game.h>

// A game of `chunks` chunks filling a near-square block around (0, 0), each
// seeded at 15 % mines, numbered within the chunk, about a third of its safe
// squares opened and a tenth of its mines flagged, so that every kind of
// square byte (and the bytes 0x80 and up of number-8 squares) occurs.
gk::Game make_bench_game(int chunks);

// Keeps the per-chunk log lines of seeding and saving off the console.
void silence_log();

// Size of a file in bytes.
long long file_size(const std::string& path);

#endif
