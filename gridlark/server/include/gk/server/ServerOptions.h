#ifndef GK_SERVER_SERVEROPTIONS_H
#define GK_SERVER_SERVEROPTIONS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace gk::server {

// Bounds that keep one misbehaving connection from costing the server or
// the other players anything. Every limit acts on that one connection only.
struct ServerLimits {
    // Largest frame body accepted from a client. Client messages are a few
    // dozen bytes; a larger announced length closes the connection.
    std::uint32_t max_inbound_body = 1024;
    // Bytes queued for a client that it has not read yet. Other players'
    // news never fills it (see below): only answers to its own requests
    // can, and a client that asks for more than it reads is closed.
    std::size_t max_outgoing_bytes = 1024 * 1024;
    // What a player is told of the others at most, in bytes a second and a
    // burst, whatever they do: updates of the chunks it holds, and other
    // players' joins, cursors and quits. In all 48,000 bytes a second
    // after a burst of 9,600. News that does not fit waits, merged: a chunk
    // goes out in its newest form, a cursor at its last position, the
    // nearest players first and the farther ones in turn.
    double chunk_news_rate = 32000;
    double chunk_news_burst = 8000;
    double player_news_rate = 16000;
    double player_news_burst = 1600;
    // A player with more than this waiting unwritten is not told news until
    // it has read (the news waits, merged), so a slow reader falls behind
    // on news only, never out of its connection.
    std::size_t behind_bytes = 16 * 1024;
    // With this many reads waiting for the server's loop, it hands its
    // connection loops their next reads and writes a turn at a time rather
    // than one by one (each a wake-up of a loop); tests set 0 for always.
    int hand_over_in_turns_at = 128;
    // CHUNK_REQUEST farther than this many chunks (Chebyshev distance) from
    // the chunk under the player's cursor is dropped. Generous enough for a
    // view of several hundred squares either way.
    int chunk_request_radius = 32;
    // SQUARE_OPEN, SQUARE_FLAG and CLEAR_AT farther than this many squares
    // (Chebyshev distance) from the player's cursor are dropped.
    int action_radius = 32;
    // Token buckets per connection: burst size and refill per second.
    double chunk_request_burst = 1024;
    double chunk_request_rate = 512;
    double action_burst = 100;
    double action_rate = 50;
    // Dropped requests (too far, over budget, out of order) a connection
    // may accumulate before it is closed as abusive.
    int max_dropped_requests = 256;
    // The tick: joins, quits and cursor moves reach the players near them
    // once a tick, each player's moves at their last position; a chunk is
    // sent to its holders at most once a tick (the first change at once,
    // later ones of the same tick at its end, as one).
    int relay_tick_ms = 50;
    // A connection that has not joined this long after connecting, or whose
    // client has taken nothing of what waits for it for this long (the
    // drain time-out), is closed.
    int join_timeout_seconds = 10;
    int stalled_reader_seconds = 60;
    // A joined player that has sent nothing for this long is closed, so
    // that its seat goes to someone who plays.
    int idle_seconds = 30 * 60;
    // Players from one address that the others are told of (their joins
    // and quits): a burst, then a rate per second. Those past it play
    // unseen until the budget allows.
    double announce_burst = 10;
    double announce_rate = 0.5;
    // Chunks a player is kept up to date on. The client asks for each chunk
    // once and is sent its changes from then on; past this many the chunk
    // it got first is no longer updated (about twice what a player may see
    // around the cursor), so that a player roaming the world costs the
    // server a bounded amount of memory.
    std::size_t max_held_chunks = 8192;
};

struct ServerOptions {
    static constexpr std::uint16_t DEFAULT_PORT = 7750;
    static constexpr std::size_t MIN_CACHE_CHUNKS = 1024;

    std::string host = "127.0.0.1";
    std::uint16_t port = DEFAULT_PORT;
    // The mines of a new world; a world that exists keeps its own.
    double density = 0.15;
    double variation = 0.05;
    // Where the world is kept: an SQLite database file (created when
    // missing), or "redis://[USER[:PASSWORD]@]HOST:PORT[/NAME]" for a world
    // shared by several servers (see WorldUrl.h). Empty: in memory only,
    // lost at the end. May hold a password: show it through shown_world().
    std::string world;
    // A file whose one line is the Redis password, so that it need not be
    // on the command line (see redis_world_of in OpenWorld.h).
    std::string redis_password_file;
    // Maintenance runs instead of serving, each on `world`: load a JSON save
    // file into it (refused when it already holds chunks, unless `replace`;
    // refused when the file is of another world, unless
    // `into_other_world`), write all of it out as one, check every stored
    // chunk, or copy it (while a server plays on it) to a backup file.
    std::string import_file;
    bool replace = false;
    // Import what the game's loader reads instead of refusing a file with
    // keys that are not two integers, repeated chunks or over-long chunk
    // strings (see ImportCheck.h).
    bool import_lenient = false;
    bool into_other_world = false;
    std::string export_file;
    bool check = false;
    std::string backup_file;
    // Open a world that did not stop cleanly and lost its write-ahead log.
    bool accept_lost_log = false;
    // Chunks kept in memory (about 300 bytes each).
    std::size_t cache_chunks = 65536;
    // Changed chunks the world stores at most; past it, play goes on over
    // the ground that exists.
    std::uint64_t max_chunks = 50000000;
    // Connections at once, in all (lowered to what the open file limit
    // allows) and from one IP address.
    int max_players = 10000;
    int max_per_address = 16;
    // Per IP address (an IPv6 address with its /64), a minute's worth at
    // once at most: new connections, and actions on ground the world does
    // not store yet (each may store a chunk or a few), so that one address
    // cannot fill the world's max_chunks.
    double connections_per_minute = 120;
    double new_chunks_per_minute = 600;
    // "ADDRESS:PORT" to serve Prometheus metrics on at /metrics (port 0:
    // any free one); empty: no metrics.
    std::string metrics;
    // Threads serving the game: one runs the world, the others the
    // connections' reads and writes. 0: one per core the process may run on, at most 16.
    int threads = 0;
    // Points a player of the players extension loses for opening a mine.
    int mine_penalty = 50;
    // Empty: warnings and errors go to stderr.
    std::string log_file;
    // Least severity logged: trace, debug, info, warning or error.
    std::string log_level = "info";
    ServerLimits limits;
};

// The options of a command line that does not ask for help; with --config
// FILE, the options of FILE first (see read_config_file in
// gk/cli/CommandLine.h), so the command line wins. Throws UsageError.
ServerOptions parse_server_options(int argc, const char* const* argv);

// Every option's long name, as --help lists them.
std::vector<std::string> server_option_names();

// The --help text: the options with their defaults, and what the `limits`
// protect, in the players' terms.
std::string server_usage(const ServerLimits& limits = ServerLimits());

}  // namespace gk::server

#endif
