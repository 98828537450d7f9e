/*
 * Builds synthetic boards for the store benchmarks: seeded chunks are numbered and partly played
 * in place, laid row by row into a block, and moved into a game. The engine that opens and flags
 * squares starts from a fixed seed and runs on from chunk to chunk, so its draws depend on chunk
 * order.
 */
#include "BenchBoard.h"

#include <cmath>
#include <random>

#include <sys/stat.h>

#include <boost/log/core.hpp>

#include <gk/FieldSeeder.h>

namespace {

void play_over(gk::Chunk& chunk, std::mt19937& engine) {
    std::uniform_int_distribution<int> percent(0, 99);
    for (int y = 0; y < gk::CHUNK_SIZE; ++y) {
        for (int x = 0; x < gk::CHUNK_SIZE; ++x) {
            gk::Square& square = chunk.get(x, y);
            int mines = 0;
            // Mines across the chunk's edge are not counted, so a corner square gets at most 3 and
            // an edge square at most 5.
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const int nx = x + dx, ny = y + dy;
                    if ((dx || dy) && nx >= 0 && ny >= 0 && nx < gk::CHUNK_SIZE && ny < gk::CHUNK_SIZE)
                        mines += chunk.get(nx, ny).is_mine;
                }
            square.number = static_cast<uint8_t>(mines);
            if (square.is_mine) {
                if (percent(engine) < 10) square.state = gk::FLAGGED;
            } else if (percent(engine) < 33) {
                square.state = gk::OPENED;
            }
        }
    }
}

}  // namespace

gk::Game make_bench_game(int chunks) {
    const gk::FieldSeeder seeder(0.15, 0.0);
    std::mt19937 engine(12345);
    // Rounding up can leave the last row short: 10 chunks give side 4, x from -2 to 1, and rows of
    // 4, 4 and 2.
    const int side = static_cast<int>(std::ceil(std::sqrt(chunks)));
    gk::Board board;
    int made = 0;
    for (int y = -side / 2; made < chunks; ++y) {
        for (int x = -side / 2; x < side - side / 2 && made < chunks; ++x, ++made) {
            gk::Chunk chunk = seeder.generate();
            play_over(chunk, engine);
            board.add_chunk({x, y}, chunk);
        }
    }
    return gk::Game(std::move(board));
}

void silence_log() { boost::log::core::get()->set_logging_enabled(false); }

// Gives -1 when stat fails, for instance on a path that does not exist.
long long file_size(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}
