#ifndef GK_BENCH_STORE_BENCHBOARD_H
#define GK_BENCH_STORE_BENCHBOARD_H

#include <string>

#include <boost/optional.hpp>
#include <nlohmann/json.hpp>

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

// A copy of the save file `path` with a blank before its text, which the
// loader's fast path declines: loading it takes the library path. Returns
// the copy's path, `path` with ".blank-first" added.
std::string blank_first_copy(const std::string& path);

// The references the save file's own writer and reader are measured
// against, all through the JSON library:
//
// The document of a board, as built for the library's serializer.
nlohmann::json library_document(const gk::Board& board);
// The document streamed out with operator<< into a file (no fsync), the
// bytes narrowed back as the saver needs them.
bool dump_library_document(const nlohmann::json& document, const std::string& path);
// save_file::write_board into a file the same way (no fsync).
bool write_with_our_writer(const gk::Board& board, const std::string& path);
// The loader as it was before its fast path: the whole file parsed into one
// document, the chunk list built from it, then the board.
boost::optional<gk::Game> load_through_document(const std::string& path);

#endif
