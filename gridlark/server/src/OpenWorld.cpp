/*
 * Opens the world a server plays on and carries worlds to and from save files. The address decides
 * the kind: empty for a world without a store, a Redis address, or else a database file. Import,
 * export, check and backup work on database files alone and turn Redis away first. Import reads
 * and checks the whole file before it writes a chunk, and counts the numbers again when the chunks
 * are laid on other ground. Database errors met while reading or writing become a StoreError that
 * names the world.
 */
#include <gk/server/OpenWorld.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include <unistd.h>

#include <boost/log/trivial.hpp>

#include <gk/SaveLoad.h>
#include <gk/savefile/ReplacingFile.h>
#include <gk/savefile/SaveFileReader.h>
#include <gk/savefile/SaveFileWriter.h>
#include <gk/server/SaveFileWorld.h>
#include <gk/world/Ground.h>
#include <gk/world/WorldRules.h>
#include <gk/local_world/LocalWorld.h>
#include <gk/redis_world/RedisPlayerBus.h>
#include <gk/redis_world/RedisWorld.h>
#include <gk/local_world/SqlitePlayerStore.h>
#include <gk/local_world/SqliteStore.h>
#include <gk/world/WorldUrl.h>

#include "ImportCheck.h"

namespace gk::server {

namespace {

// The background check is asked for only when the world has a name; an empty one is opened without
// a store.
LocalWorld::Limits limits_of(const ServerOptions& options) {
    LocalWorld::Limits limits;
    limits.check_in_background = !options.world.empty();
    limits.cache_chunks = options.cache_chunks;
    limits.max_chunks = options.max_chunks;
    return limits;
}

void refuse_redis(const std::string& world) {
    if (is_redis_world(world))
        throw StoreError("'" + shown_world(world) +
                         "': import and export work on a world database file, not on a Redis world");
}

// Takes off one line ending at most: "abc\r\n" gives "abc", but "abc\n\n" keeps a newline and is
// refused as more than one line. An empty file leaves the input stream good and so gets its own
// message further down.
std::string password_in_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    if (!in || in.bad())
        throw StoreError("cannot read the Redis password from '" + path + "': " + std::strerror(errno));
    std::string password = text.str();
    if (!password.empty() && password.back() == '\n') password.pop_back();
    if (!password.empty() && password.back() == '\r') password.pop_back();
    if (password.empty()) throw StoreError("the Redis password file '" + path + "' is empty");
    if (password.find_first_of("\r\n") != std::string::npos)
        throw StoreError("the Redis password file '" + path + "' holds more than one line");
    return password;
}

// The board of the save file at `path`, read as a game loads it; a file that
// cannot be read says why.
Board read_save_file(const std::string& path) {
    try {
        save_file::InputFile file(path);
        if (!file.is_open()) throw StoreError("cannot open save file '" + path + "': " + std::strerror(errno));
        save_file::Contents contents = save_file::read_contents(file);
        // Tested before the board is used, so a file of another format is refused by its version
        // number and not loaded.
        if (contents.version != GK_FORMAT_VERSION)
            throw StoreError("'" + path + "' is a save file of format version " + std::to_string(contents.version) +
                             "; this program reads version " + std::to_string(GK_FORMAT_VERSION));
        // A plain return would copy the board, because it is a member of a local object and not
        // the object itself.
        return std::move(contents.board);
    } catch (const StoreError&) {
        // Thrown on unchanged, as its message is already complete; the next handler would call the
        // file invalid.
        throw;
    } catch (const std::exception& e) {
        throw StoreError("'" + path + "' is not a valid save file: " + e.what());
    }
}

// Writes board to the save file at `path` as a game saves it (replacing the
// file only once the new one is complete); a file that cannot be written
// says why.
void write_save_file(const Board& board, const std::string& path) {
    // Each step runs only if those before it succeeded, so commit() is not reached after a failed
    // write and the old file stays in place.
    save_file::ReplacingFile file(path);
    const bool saved = file.is_open() &&
                       save_file::write_board(
                           board, [&file](const char* data, std::size_t size) { return file.write(data, size); },
                           save_file::log_chunk_progress) &&
                       file.commit();
    if (!saved) throw StoreError("cannot write save file '" + path + "': " + std::strerror(file.error()));
}

}  // namespace

// A password in the address wins, then the password file, then the environment variable. A
// password file that is named but cannot be used throws and does not fall back to the variable.
// With neither user nor password the address is returned as it is.
RedisWorldAddress redis_world_of(const ServerOptions& options) {
    RedisWorldAddress address = parse_redis_world(options.world);
    RedisCredentials& credentials = address.credentials;
    if (!credentials.given()) {
        if (!options.redis_password_file.empty()) {
            credentials.password = password_in_file(options.redis_password_file);
        } else if (const char* variable = std::getenv(REDIS_PASSWORD_VARIABLE)) {
            credentials.password = variable;
        }
    }
    if (!credentials.user.empty() && !credentials.given())
        throw StoreError("'" + shown_world(options.world) + "' names the Redis user '" + credentials.user +
                         "' but no password: give it in the address, in --redis-password-file or in " +
                         REDIS_PASSWORD_VARIABLE);
    return address;
}

std::unique_ptr<World> open_world(boost::asio::io_service& io, const ServerOptions& options) {
    // Used for a world that is made now. A database file that already exists keeps its own
    // settings, and the log says so when they differ from the options.
    const WorldSettings fresh = new_world_settings(options.density, options.variation);
    if (options.world.empty()) return std::make_unique<LocalWorld>(io, fresh, limits_of(options));
    if (is_redis_world(options.world)) {
        RedisWorld::Limits limits;
        limits.max_chunks = options.max_chunks;
        return RedisWorld::open(io, redis_world_of(options), fresh, limits);
    }
    SqliteStore::Options open_options;
    open_options.accept_lost_log = options.accept_lost_log;
    std::unique_ptr<SqliteStore> store =
        SqliteStore::open(options.world, fresh, SqliteStore::Mode::play, open_options);
    const WorldSettings& kept = store->settings();
    if (store->created())
        BOOST_LOG_TRIVIAL(info) << "New world '" << options.world << "': density " << kept.density
                                << ", variation " << kept.variation;
    else if (kept.density != options.density || kept.variation != options.variation)
        BOOST_LOG_TRIVIAL(info) << "World '" << options.world << "' keeps the density " << kept.density
                                << " and variation " << kept.variation << " it was made with";
    return std::make_unique<LocalWorld>(io, std::move(store), limits_of(options));
}

// Null for any world but a Redis one; the server then plays without other servers.
std::unique_ptr<PlayerBus> open_player_bus(boost::asio::io_service& io, const ServerOptions& options) {
    if (!is_redis_world(options.world)) return nullptr;
    return std::make_unique<RedisPlayerBus>(io, redis_world_of(options));
}

namespace {

// Counts again the numbers of every chunk of `board` from the mines around
// it: the board's own chunks, or `ground` beyond them. Returns how many
// opened squares show another number now.
std::uint64_t renumber_on(Board& board, const Ground& ground) {
    std::uint64_t changed = 0;
    // The walk over the board hands out chunks as const, so the keys are gathered first and each
    // chunk is then looked up again to be changed.
    std::vector<Coordinates> keys;
    keys.reserve(board.chunk_count());
    board.for_each_chunk([&keys](const Coordinates& c, const Chunk&) { keys.push_back(c); });
    const Board& held = board;
    for (const Coordinates& c : keys) {
        Chunk& chunk = *board.find_chunk(c);
        const Chunk after = numbered(chunk, c, [&](const Coordinates& n, Chunk& scratch) -> const Chunk& {
            if (const Chunk* own = held.find_chunk(n)) return *own;
            // The callback returns a reference, so generated ground must be put in the caller's
            // scratch chunk; a reference to the temporary itself would dangle.
            scratch = ground.mines(n);
            return scratch;
        });
        // Compared before the new chunk replaces the old. An opened square going from 2 to 3
        // counts as one change, while a closed square is not counted whatever its number becomes.
        for (int y = 0; y < CHUNK_SIZE; ++y)
            for (int x = 0; x < CHUNK_SIZE; ++x)
                if (after.get(x, y).state != CLOSED && after.get(x, y).number != chunk.get(x, y).number) ++changed;
        chunk = after;
    }
    return changed;
}

}  // namespace

// The order matters: the file is checked, the store opened, and the questions of other ground and
// of chunks already held are settled before anything is replaced. Opening comes early because only
// the store can tell its settings and its chunk count.
ImportReport import_world(const std::string& world, const std::string& save_file, const ServerOptions& options) {
    refuse_redis(world);
    const ImportSource source(save_file, options.import_lenient);
    std::optional<CarriedWorld> carried;
    // A file that cannot be read leaves this empty instead of failing here; read_save_file below
    // then gives the reason.
    if (::access(source.path().c_str(), R_OK) == 0) carried = read_save_file_world(source.path());
    // Null when the file carries no world settings. A new store is made with the file's settings
    // if there are any, and from the options otherwise.
    const WorldSettings* file_world = carried ? &carried->settings : nullptr;
    SqliteStore::Options open_options;
    open_options.accept_lost_log = options.accept_lost_log;
    std::unique_ptr<SqliteStore> store =
        SqliteStore::open(world, file_world ? *file_world : new_world_settings(options.density, options.variation),
                          SqliteStore::Mode::play, open_options);
    ImportReport report;
    report.made_from_file = file_world && store->created();
    // A file without settings counts as other ground too, so its numbers are counted again. It is
    // not refused below, though, since that needs settings that contradict the store's.
    report.on_other_ground = !file_world || !file_world->same_ground(store->settings());
    if (file_world && report.on_other_ground && !options.into_other_world)
        throw StoreError("'" + save_file + "' is a save file of another world than '" + world +
                         "' (other mines beneath its untouched ground); import it into a new world, or add "
                         "--into-other-world to lay its chunks on this world's ground");
    const std::uint64_t held = store->chunk_count();
    // An empty world takes the import without --replace, as there is nothing to lose.
    if (held > 0 && !options.replace)
        throw StoreError("world '" + world + "' already holds " + std::to_string(held) +
                         " chunks; add --replace to replace them with those of " + save_file);

    Board loaded = read_save_file(source.path());
    if (report.on_other_ground) report.renumbered = renumber_on(loaded, Ground(store->settings()));

    std::vector<ChunkRecord> records;
    records.reserve(loaded.chunk_count());
    loaded.for_each_chunk([&records](const Coordinates& c, const Chunk& chunk) {
        ChunkRecord record;
        record.chunk = c;
        // serialize() gives an array that the caller must free with delete[], so the bytes are
        // copied into the record first.
        char* bytes = chunk.serialize();
        std::copy(bytes, bytes + Chunk::BYTE_SIZE, record.bytes.begin());
        delete[] bytes;
        records.push_back(record);
    });
    // The records hold their own bytes, so the board's memory is released before the write begins.
    loaded = Board();
    // Players come with the world they played on; laid on another world's
    // ground, the chunks leave that world's players as they are.
    const bool with_players = carried && carried->players && !report.on_other_ground;
    try {
        store->open_writer().write(records, /*replace_all=*/true);
        if (with_players) SqlitePlayerStore(world).replace_all(*carried->players);
    } catch (const SqliteError& e) {
        throw StoreError("cannot write world '" + world + "': " + e.what());
    }
    report.chunks = records.size();
    if (with_players) report.players = carried->players->size();
    return report;
}

// The store is opened for reading, and the settings written to the file are the store's own, not
// the default ones passed to open(). Chunks and players are both read before the save file is
// touched, so a damaged world does not replace an earlier export.
ExportReport export_world(const std::string& world, const std::string& save_file) {
    refuse_redis(world);
    std::unique_ptr<SqliteStore> store = SqliteStore::open(world, WorldSettings(), SqliteStore::Mode::read);
    Board board;
    try {
        board.reserve(store->chunk_count());
        store->for_each_chunk([&board](const Coordinates& c, const Chunk& chunk) { board.add_chunk(c, chunk); });
    } catch (const SqliteError& e) {
        throw StoreError("cannot read world '" + world + "': " + e.what() + " (--check lists every damaged chunk)");
    }
    std::vector<PlayerRecord> players;
    try {
        players = SqlitePlayerStore::all_in(world);
    } catch (const SqliteError& e) {
        throw StoreError("cannot read the players of world '" + world + "': " + e.what());
    }
    write_save_file(board, save_file);
    // Must follow write_save_file, which puts a whole new file in place; anything appended earlier
    // would be lost with the old one.
    append_world_to_save_file(save_file, store->settings(), players);
    return ExportReport{board.chunk_count(), players.size()};
}

// Problems found in the world come back in the result; an exception means that the check itself
// could not be carried out.
StoreCheck check_world(const std::string& world) {
    refuse_redis(world);
    std::unique_ptr<SqliteStore> store = SqliteStore::open(world, WorldSettings(), SqliteStore::Mode::read);
    try {
        return store->check();
    } catch (const SqliteError& e) {
        throw StoreError("cannot check world '" + world + "': " + e.what());
    }
}

void backup_world(const std::string& world, const std::string& target) {
    refuse_redis(world);
    // The store is a temporary that lives to the end of this statement, so it stays open for the
    // whole backup and closes right after.
    SqliteStore::open(world, WorldSettings(), SqliteStore::Mode::read)->backup(target);
}

}  // namespace gk::server
